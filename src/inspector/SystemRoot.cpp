/*
 * Prefixes kernel file paths with a process-wide root, "/" unless a test sets another; trailing
 * slashes are stripped, so "/" leaves "/proc/stat" unchanged.
 */
#include "SystemRoot.h"

namespace Inspector {

namespace {
std::string& root() {
    static std::string value = "/";
    return value;
}
} // namespace

std::string systemPath(const std::string& path) {
    std::string base = root();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + path;
}

void setSystemRootForTests(const std::string& root_) {
    root() = root_.empty() ? "/" : root_;
}

} // namespace Inspector

#pragma once

#include <string>

namespace Inspector {

// The kernel file at `path` ("/proc/stat"), under the system root.
std::string systemPath(const std::string& path);

// For tests only: read /proc and /sys from under `root` instead of "/".
// Not thread-safe; set it before any reader runs.
void setSystemRootForTests(const std::string& root);

} // namespace Inspector

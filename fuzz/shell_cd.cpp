// The remote shell's "cd": the command's words and the directory they lead
// to. Only "cd" commands are fed, which the shell serves itself; nothing
// reaches /bin/sh. A directory reached is a real, absolute, plain path, and
// going there again changes nothing.

#include "FuzzSupport.h"
#include "Shell.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

void makeScratchTree() {
    static const bool made = [] {
        std::filesystem::create_directories(fuzz::scratchDir() + "/a/b");
        std::filesystem::create_directories(fuzz::scratchDir() + "/.hidden");
        fuzz::writeScratchFile("file", "not a directory\n");
        std::error_code ignored;
        std::filesystem::create_directory_symlink(fuzz::scratchDir() + "/a",
                                                  fuzz::scratchDir() + "/link", ignored);
        return true;
    }();
    (void)made;
}

int cd(Shell& shell, const std::string& where) {
    shell.execute("cd " + where);
    return shell.wait(10000);
}

void fail(const char* what, const std::string& input, const std::string& cwd) {
    std::fprintf(stderr, "cd \"%s\": %s (cwd \"%s\")\n", input.c_str(), what, cwd.c_str());
    std::abort();
}

bool plain(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return false;
    if (path == "/")
        return true;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string input(reinterpret_cast<const char*>(data), size);
    makeScratchTree();
    // One shell an input, gone (its last worker joined) before the next: a
    // worker still running at exit would hide its memory from the leak check.
    Shell shell;
    if (cd(shell, fuzz::scratchDir()) != 0 || shell.cwd() != fuzz::scratchDir())
        fail("the scratch directory is not reached", fuzz::scratchDir(), shell.cwd());
    (void)shell.output();

    const std::string before = shell.cwd();
    const int rc = cd(shell, input);
    const std::string after = shell.cwd();
    const std::string output = shell.output();
    if (rc != 0) {
        if (rc != -1 || after != before || output != "No such file or directory")
            fail("a refused cd moved or said something else", input, after);
        return 0;
    }
    if (!plain(after))
        fail("not a plain absolute path", input, after);
    std::error_code error;
    if (!std::filesystem::is_directory(after, error))
        fail("not a directory", input, after);
    if (cd(shell, after) != 0 || shell.cwd() != after)
        fail("going there again moved", input, shell.cwd());
    return 0;
}

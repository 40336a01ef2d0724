// What the checksum tools print, as the checksum functions read it. Stand-in
// tools on PATH print the input's line: the digest comes back for every file
// name the tool may print after it (escaped, with the leading backslash the
// tools then add); any one printable line gives its first field without that
// backslash, and no output gives a result that ends in a blank.
// Input: one byte choosing the tool and the form, then the name or output.

#include "Crypto.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

const char* const kAlgorithms[] = {"MD5", "SHA256", "SHA384", "SHA512"};
const char* const kTools[] = {"md5sum", "sha256sum", "sha384sum", "sha512sum"};
const size_t kLengths[] = {32, 64, 96, 128};

void setUp() {
    static const bool done = [] {
        const std::string bin = fuzz::scratchDir() + "/bin";
        std::filesystem::create_directories(bin);
        for (const char* tool : kTools) {
            fuzz::writeScratchFile(std::string("bin/") + tool,
                                   "#!/bin/sh\nexec cat \"$WENDRO_FUZZ_OUTPUT\"\n");
            std::filesystem::permissions(bin + "/" + tool, std::filesystem::perms::owner_all);
        }
        const char* path = std::getenv("PATH");
        setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        setenv("WENDRO_FUZZ_OUTPUT", (fuzz::scratchDir() + "/output").c_str(), 1);
        return true;
    }();
    (void)done;
}

// A file name as the tools print it: backslash and newline escaped, and then
// the line starts with a backslash.
std::string line(const std::string& digest, const std::string& name) {
    std::string escaped;
    bool marked = false;
    for (char c : name) {
        if (c == '\\' || c == '\n' || c == '\r') {
            escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\r";
            marked = true;
        } else {
            escaped += c;
        }
    }
    return (marked ? "\\" : "") + digest + "  " + escaped + "\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    setUp();
    if (size == 0)
        return 0;
    const size_t tool = data[0] % 4;
    const bool raw = data[0] & 4;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string digest;
    for (size_t i = 0; i < kLengths[tool]; ++i)
        digest += "0123456789abcdef"[(i * 7 + tool) % 16];
    fuzz::writeScratchFile("output", raw ? rest : line(digest, rest));
    const std::string result = Crypto::hash(kAlgorithms[tool], "/no/such/file");

    if (!raw && result != digest) {
        std::fprintf(stderr, "%s of a file named \"%s\" read as \"%s\"\n", kTools[tool],
                     rest.c_str(), result.c_str());
        std::abort();
    }
    if (!raw)
        return 0;
    // One printable line: the digest is its first field, without the marker.
    const std::string only =
        !rest.empty() && rest.back() == '\n' ? rest.substr(0, rest.size() - 1) : rest;
    bool printable = true;
    for (char c : only)
        printable = printable && (c == '\t' || (c >= 0x20 && c < 0x7f));
    if (printable) {
        const size_t start = std::min(only.find_first_not_of(" \t"), only.size());
        std::string field = only.substr(start, only.find_first_of(" \t", start) - start);
        if (!field.empty() && field[0] == '\\')
            field.erase(0, 1);
        if (result != field) {
            std::fprintf(stderr, "output \"%s\" read as \"%s\"\n", rest.c_str(), result.c_str());
            std::abort();
        }
    }
    // Whatever else the tool printed, the end of the result is no blank.
    if (!result.empty() && std::string(" \t\r\n\v\f").find(result.back()) != std::string::npos)
        std::abort();
    return 0;
}

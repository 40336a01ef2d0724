// The traffic statistics file (tb-stats.json) as the statistics load it at
// start: what they save is read back the same, and saved again unchanged.

#include "FuzzSupport.h"
#include "Statistics.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Loads the file and writes back what was kept.
std::string loadAndSave(const std::string& path) {
    {
        Thingsboard::Statistics stats(path);
        stats.save();
    }
    return read(path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    fuzz::clearScratch();
    // Days are read in local time; one fixed zone keeps runs repeatable.
    static const bool zone = [] { return setenv("TZ", "UTC", 1) == 0 && (tzset(), true); }();
    (void)zone;

    const std::string path = fuzz::writeScratchFile(
        "tb-stats.json", std::string(reinterpret_cast<const char*>(data), size));
    const std::string first = loadAndSave(path);
    const std::string second = loadAndSave(path);
    if (first != second) {
        std::fprintf(stderr, "saved:\n%s\nsaved again:\n%s\n", first.c_str(), second.c_str());
        std::abort();
    }
    return 0;
}

// The configuration file given on the command line, whatever it holds.

#include "ConfigSupport.h"
#include "FuzzSupport.h"
#include "Json.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    fuzz::clearScratch();
    const std::string path = fuzz::writeScratchFile(
        "wendro.conf", std::string(reinterpret_cast<const char*>(data), size));

    std::string first;
    {
        tuvik::Config config(path);
        first = fuzz::readBack(config);
    }
    // A file longer than the limit is refused unread: the defaults, with the
    // file kept aside.
    if (size > Json::MaxOrderedBytes) {
        const tuvik::Config defaults(fuzz::scratchDir() + "/defaults.conf");
        std::ifstream kept(path + ".invalid", std::ios::binary);
        const std::string aside((std::istreambuf_iterator<char>(kept)),
                                std::istreambuf_iterator<char>());
        if (first != fuzz::readBack(defaults) ||
            aside != std::string(reinterpret_cast<const char*>(data), size)) {
            std::fprintf(stderr, "a file of %zu bytes was read\n", size);
            std::abort();
        }
    }
    // The next start reads what this one left: the same file, or the
    // defaults written over a broken one.
    tuvik::Config next(path);
    const std::string second = fuzz::readBack(next);
    if (second != first) {
        std::fprintf(stderr, "first start:\n%s\nnext start:\n%s\n", first.c_str(), second.c_str());
        std::abort();
    }
    return 0;
}

// /etc/timezone as the clock reads it: the zone name is the first line
// without the blanks that end it, and written back as the file holds it,
// it reads the same.

#include "Clock.h"
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string zone = Clock::timezone(fuzz::writeScratchFile("timezone", text));

    const std::string line = text.substr(0, text.find('\n'));
    if (line.compare(0, zone.size(), zone) != 0 ||
        line.find_first_not_of(" \t\r", zone.size()) != std::string::npos) {
        std::fprintf(stderr, "\"%s\" read as \"%s\"\n", text.c_str(), zone.c_str());
        std::abort();
    }
    if (!zone.empty() && std::string(" \t\r\n").find(zone.back()) != std::string::npos)
        std::abort();
    if (Clock::timezone(fuzz::writeScratchFile("timezone", zone + "\n")) != zone)
        std::abort();
    return 0;
}

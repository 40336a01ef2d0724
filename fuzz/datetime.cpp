// Time stamps read back from text (traffic statistics periods and the like),
// in every pattern the daemon writes them with.

#include "DateTime.h"
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const char* const kPatterns[] = {
    "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M:%SZ",
    "%Y%m%d_%H%M%S",     "%Y-%m-%d",          "%H:%M:%S",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    // Local time is read through TZ; one fixed zone keeps runs repeatable.
    static const bool zone = [] { return setenv("TZ", "UTC", 1) == 0 && (tzset(), true); }();
    (void)zone;

    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* pattern : kPatterns) {
        const DateTime first = DateTime::fromString(text, pattern);
        const std::string written = first.toString(pattern);
        (void)first.toUnixTime();
        const tm fields = first.toCTime();
        // Years of four digits read back as they were written; whatever was
        // read, normalised, is a value the same pattern reproduces.
        if (fields.tm_year + 1900 < 1000 || fields.tm_year + 1900 > 9999)
            continue;
        const DateTime second = DateTime::fromString(written, pattern);
        // A pattern without the date cannot give back the day a time such as
        // "23:59:60" rolls over into; only its text comes back.
        const bool dated = std::strstr(pattern, "%Y") != nullptr;
        if (second.toString(pattern) != written || (dated && DateTime::diff(first, second) != 0)) {
            std::fprintf(stderr, "\"%s\" with \"%s\" reads as \"%s\", which reads as \"%s\"\n",
                         text.c_str(), pattern, written.c_str(), second.toString(pattern).c_str());
            std::abort();
        }
    }
    return 0;
}

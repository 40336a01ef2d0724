// The traffic statistics file (tb-stats.json) as the statistics load it at
// start: a day they keep has the counts the file gave, and what they save is
// read back the same, and saved again unchanged.

#include "FuzzSupport.h"
#include "Json.h"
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

    // A day kept holds the counts its file gave, not a number converted
    // into something else.
    nlohmann::json given, kept;
    if (Json::parse(std::string(reinterpret_cast<const char*>(data), size), given) &&
        given.is_object() && Json::parse(first, kept) && kept.is_object()) {
        for (const auto& day : kept.items()) {
            const auto source = given.find(day.key());
            if (source == given.end() || !source->is_object())
                continue;
            for (const char* counter : {"txBytes", "rxBytes", "disconnections", "failedConnect"}) {
                const auto read = source->find(counter);
                if (read != source->end() && read->is_number() &&
                    (!day.value().contains(counter) || day.value()[counter] != *read)) {
                    std::fprintf(stderr, "%s of %s: the file gave %s, the statistics kept %s\n",
                                 counter, day.key().c_str(), read->dump().c_str(),
                                 day.value().value(counter, nlohmann::json()).dump().c_str());
                    std::abort();
                }
            }
        }
    }
    const std::string second = loadAndSave(path);
    if (first != second) {
        std::fprintf(stderr, "saved:\n%s\nsaved again:\n%s\n", first.c_str(), second.c_str());
        std::abort();
    }
    return 0;
}

// ThingsBoard shared attributes turned into settings, as the attribute
// handler applies them: the update, inspector and clock sections. Input: one
// attribute message; or a configuration file followed by messages, each after
// a line "--". A section refused changes nothing, one taken reads back as
// given, each message applied a second time changes nothing, and what was
// stored is what the next start reads.

#include "ConfigSupport.h"
#include "FuzzSupport.h"
#include "Json.h"
#include "Manager.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// A section's setter as the handler calls it: a refusal, by the JSON
// library's exception, std::invalid_argument (what the next start would
// read otherwise) or std::length_error (a file past the size limit), leaves
// the configuration as it was.
template <typename Set>
bool stored(tuvik::Config& config, const char* section, Set&& set) {
    const std::string before = fuzz::readBack(config);
    try {
        set();
        return true;
    } catch (const std::invalid_argument&) {
    } catch (const std::length_error&) {
    } catch (const nlohmann::json::exception&) {
    }
    if (fuzz::readBack(config) != before) {
        std::fprintf(stderr, "a refused %s change changed\n%s\ninto\n%s\n", section, before.c_str(),
                     fuzz::readBack(config).c_str());
        std::abort();
    }
    return false;
}

void taken(bool readsBack, const char* section) {
    if (!readsBack) {
        std::fprintf(stderr, "the %s settings taken read back otherwise\n", section);
        std::abort();
    }
}

// A section's attributes read into its record: refused, as the handler
// refuses them, by the JSON library's exception or std::invalid_argument (a
// value its setting would not run on as sent).
template <typename Read>
bool readable(Read&& read) {
    try {
        return fuzz::accepted(read);
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// What the handler does with one message: each section on its own, a
// section's refusal leaving the others be. What a section takes reads back
// as given.
void applyAttributes(tuvik::Config& config, const nlohmann::json& attributes) {
    nlohmann::json copy;
    if (!fuzz::accepted([&] { copy = tuvik::Manager::withDeleted(attributes); }))
        return;
    tuvik::Config::UpdateSettings u = config.update();
    if (readable([&] { tuvik::Manager::readUpdateConfig(copy, u); }) &&
        stored(config, "update", [&] { config.setUpdate(u); }))
        taken(config.update() == u, "update");
    tuvik::Config::InspectorSettings i = config.inspector();
    if (readable([&] { tuvik::Manager::readInspectorConfig(copy, i); }) &&
        stored(config, "inspector", [&] { config.setInspector(i); }))
        taken(config.inspector() == i, "inspector");
    tuvik::Config::ClockSettings c = config.clock();
    if (fuzz::accepted([&] { tuvik::Manager::readClockConfig(copy, c); }) &&
        stored(config, "clock", [&] { config.setClock(c); }))
        taken(config.clock().toString() == c.toString(), "clock");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    fuzz::clearScratch();
    fuzz::ConfigInput input(data, size);
    tuvik::Config& config = input.config;
    for (const std::string& text : input.messages) {
        nlohmann::json attributes;
        if (!Json::parse(text, attributes))
            continue;
        applyAttributes(config, attributes);
        // The server sends its attributes again at each connection: the same
        // values are no change, so nothing is emitted and nothing rebuilt.
        const std::string before = fuzz::readBack(config);
        fuzz::emissions() = 0;
        applyAttributes(config, attributes);
        if (fuzz::emissions() != 0 || fuzz::readBack(config) != before) {
            std::fprintf(stderr, "applying %s again emitted %d changes\n", text.c_str(),
                         fuzz::emissions());
            std::abort();
        }
    }

    input.checkNextStart();
    return 0;
}

// ThingsBoard shared attributes turned into settings, as the attribute
// handler applies them: the update, inspector and clock sections. Input: one
// attribute message; or a configuration file followed by messages, each after
// a line "--". Each message applied a second time changes nothing, and what
// was stored is what the next start reads.

#include "ConfigSupport.h"
#include "FuzzSupport.h"
#include "Json.h"
#include "Manager.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Stores a section as the handler does; a change that would make the file
// longer than the next start reads is refused whole.
template <typename Store>
void store(tuvik::Config& config, const Store& set) {
    const std::string before = fuzz::readBack(config);
    try {
        set();
    } catch (const std::length_error&) {
        if (fuzz::readBack(config) != before) {
            std::fprintf(stderr, "a refused change stayed\n");
            std::abort();
        }
    }
}

// What the handler does with one message: each section on its own, a
// section's refusal (the JSON library's exception) leaving the others be.
void applyAttributes(tuvik::Config& config, const nlohmann::json& attributes) {
    nlohmann::json copy;
    if (!fuzz::accepted([&] { copy = tuvik::Manager::withDeleted(attributes); }))
        return;
    tuvik::Config::UpdateSettings u = config.update();
    if (fuzz::accepted([&] { tuvik::Manager::readUpdateConfig(copy, u); }))
        store(config, [&] { config.setUpdate(u); });
    tuvik::Config::InspectorSettings i = config.inspector();
    if (fuzz::accepted([&] { tuvik::Manager::readInspectorConfig(copy, i); }))
        store(config, [&] { config.setInspector(i); });
    tuvik::Config::ClockSettings c = config.clock();
    if (fuzz::accepted([&] { tuvik::Manager::readClockConfig(copy, c); }))
        store(config, [&] { config.setClock(c); });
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

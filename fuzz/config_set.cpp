// "config/set" payloads as they arrive on the management bus, applied to a
// configuration. Input: one payload; or a configuration file followed by
// payloads, each after a line "--".

#include "ConfigSupport.h"
#include "FuzzSupport.h"
#include "Manager.h"

#include <cstdio>
#include <cstdlib>

namespace {

// What the Manager does with the payload: a throw becomes an error reply.
bool apply(tuvik::Config& config, const std::string& payload) {
    try {
        config.setJson(tuvik::Manager::readConfigSet(payload));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    fuzz::clearScratch();
    fuzz::ConfigInput input(data, size);
    tuvik::Config& config = input.config;
    for (const std::string& payload : input.messages) {
        // A refusal (one past the size limit among them) changes nothing.
        const std::string before = fuzz::readBack(config);
        fuzz::emissions() = 0;
        if (!apply(config, payload)) {
            if (fuzz::emissions() != 0 || fuzz::readBack(config) != before) {
                std::fprintf(stderr, "refusing %.200s changed the configuration\n",
                             payload.c_str());
                std::abort();
            }
            continue;
        }
        // The same values again are no change: nothing emitted, nothing written.
        fuzz::emissions() = 0;
        apply(config, payload);
        if (fuzz::emissions() != 0) {
            std::fprintf(stderr, "repeating %s emitted %d changes\n", payload.c_str(),
                         fuzz::emissions());
            std::abort();
        }
    }

    input.checkNextStart();
    return 0;
}

// "config/set" payloads as they arrive on the management bus, applied to a
// configuration. Input: one payload; or a configuration file followed by
// payloads, each after a line "--".

#include "ConfigSupport.h"
#include "FuzzSupport.h"
#include "MQTTMessage.h"

#include <cstdio>
#include <cstdlib>

namespace {

// What the Manager does with the message: a throw becomes an error reply.
bool apply(tuvik::Config& config, const MQTT::Message& message) {
    try {
        config.setJson(message.json());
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
        const MQTT::Message message("tuvik/device/config/set/request/1", payload, 0, false,
                                    "tuvik/device");
        if (!apply(config, message))
            continue;
        // The same values again are no change: nothing emitted, nothing written.
        fuzz::emissions() = 0;
        apply(config, message);
        if (fuzz::emissions() != 0) {
            std::fprintf(stderr, "repeating %s emitted %d changes\n", payload.c_str(),
                         fuzz::emissions());
            std::abort();
        }
    }

    input.checkNextStart();
    return 0;
}

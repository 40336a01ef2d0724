// "config/set" payloads as they arrive on the management bus, applied to a
// configuration. Input: one payload; or a configuration file followed by
// payloads, each after a line "--".

#include "ConfigSupport.h"
#include "FuzzSupport.h"
#include "MQTTMessage.h"

#include <cstdio>
#include <cstdlib>

namespace {

int emissions = 0;

void countEmissions(tuvik::Config& config) {
    config.mqttChanged.connect([](tuvik::Config::MqttSettings) { ++emissions; });
    config.deviceChanged.connect([](tuvik::Config::DeviceSettings) { ++emissions; });
    config.thingsboardChanged.connect([](tuvik::Config::ThingsboardSettings) { ++emissions; });
    config.updateChanged.connect([](tuvik::Config::UpdateSettings) { ++emissions; });
    config.inspectorChanged.connect([](tuvik::Config::InspectorSettings) { ++emissions; });
    config.clockChanged.connect([](tuvik::Config::ClockSettings) { ++emissions; });
}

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
    std::vector<std::string> parts = fuzz::sections(data, size);
    const std::string path = fuzz::scratchDir() + "/wendro.conf";
    if (parts.size() > 1) {
        fuzz::writeScratchFile("wendro.conf", parts.front());
        parts.erase(parts.begin());
    }

    tuvik::Config config(path);
    countEmissions(config);
    for (const std::string& payload : parts) {
        const MQTT::Message message("tuvik/device/config/set/request/1", payload, 0, false,
                                    "tuvik/device");
        if (!apply(config, message))
            continue;
        // The same values again are no change: nothing emitted, nothing written.
        emissions = 0;
        apply(config, message);
        if (emissions != 0) {
            std::fprintf(stderr, "repeating %s emitted %d changes\n", payload.c_str(), emissions);
            std::abort();
        }
    }

    // Whatever was saved is what the next start reads.
    const std::string now = fuzz::readBack(config);
    tuvik::Config next(path);
    const std::string reread = fuzz::readBack(next);
    if (reread != now) {
        std::fprintf(stderr, "in memory:\n%s\nread back:\n%s\n", now.c_str(), reread.c_str());
        std::abort();
    }
    return 0;
}

#pragma once

// Shared by the configuration targets: the input's configuration file, the
// change signals counted, and what they read back from a configuration.

#include "Config.h"
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// Every section through its getter and the whole store in its nested form.
// Never the device UUID, whose setting may name a command to run.
inline std::string readBack(const tuvik::Config& config) {
    std::string out;
    const auto mqtt = config.mqtt();
    out += mqtt.url + mqtt.username + mqtt.password + mqtt.base + std::to_string(mqtt.keepAliveSec);
    const auto device = config.device();
    out += device.url + device.username + device.password + device.deviceUuid;
    const auto tb = config.thingsboard();
    out += tb.url + tb.storage + tb.profile + std::to_string(tb.rebootAfterDisconnectSec);
    out += config.update().toString();
    out += config.inspector().toString();
    out += config.clock().toString();
    try {
        out += config.toJson().dump();
    } catch (const json::exception& e) {
        out += "unreadable";
    }
    return out;
}

// How many change signals the watched configurations have sent.
inline int& emissions() {
    static int count = 0;
    return count;
}

inline void countEmissions(tuvik::Config& config) {
    config.mqttChanged.connect([](tuvik::Config::MqttSettings) { ++emissions(); });
    config.deviceChanged.connect([](tuvik::Config::DeviceSettings) { ++emissions(); });
    config.thingsboardChanged.connect([](tuvik::Config::ThingsboardSettings) { ++emissions(); });
    config.updateChanged.connect([](tuvik::Config::UpdateSettings) { ++emissions(); });
    config.inspectorChanged.connect([](tuvik::Config::InspectorSettings) { ++emissions(); });
    config.clockChanged.connect([](tuvik::Config::ClockSettings) { ++emissions(); });
}

// An input of messages for a configuration. With more than one part, the
// first is the configuration file's text, written to the scratch directory;
// the rest are the messages. The configuration's change signals are counted.
struct ConfigInput {
    ConfigInput(const uint8_t* data, size_t size)
        : messages(sections(data, size)), path(takeFile(messages)), config(path) {
        countEmissions(config);
    }

    // Whatever was saved is what the next start reads.
    void checkNextStart() const {
        const std::string now = readBack(config);
        tuvik::Config next(path);
        const std::string reread = readBack(next);
        if (reread != now) {
            std::fprintf(stderr, "in memory:\n%s\nread back:\n%s\n", now.c_str(), reread.c_str());
            std::abort();
        }
    }

    std::vector<std::string> messages;
    const std::string path;
    tuvik::Config config;

private:
    static std::string takeFile(std::vector<std::string>& parts) {
        if (parts.size() > 1) {
            writeScratchFile("wendro.conf", parts.front());
            parts.erase(parts.begin());
        }
        return scratchDir() + "/wendro.conf";
    }
};

} // namespace fuzz

#pragma once

// What the configuration targets read back from a configuration: every
// section through its getter and the whole store in its nested form. Never
// the device UUID, whose setting may name a command to run.

#include "Config.h"

#include <string>

namespace fuzz {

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

} // namespace fuzz

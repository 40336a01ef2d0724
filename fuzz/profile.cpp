// The device profile file, and the device messages, shared attributes and
// server RPCs it turns into the other side's form. Input: the profile file,
// then messages, each after a line "--": a topic line and a JSON payload.
// A message on the topic "profile/set" changes the profile instead, as that
// management command does.

#include "DeviceData.h"
#include "DeviceProfile.h"
#include "FuzzSupport.h"
#include "MQTTMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

void fromDevice(const Device::Profile& profile, Device::Data& data, const MQTT::Message& message) {
    if (message.isRpcResponse())
        return;
    // The device client drops a message that fails here and goes on.
    try {
        json update = profile.transform(message.topic(), message.json());
        if (!update.is_null())
            data.set(update);
    } catch (const std::exception&) {
    }
}

void toDevice(const Device::Profile& profile, const MQTT::Message& message) {
    try {
        const json messages = profile.transform(message.json());
        if (!messages.is_null() && !messages.is_object())
            std::abort();
    } catch (const std::exception&) {
    }
    try {
        const json requests = profile.transformRpc(message.topic(), "7", message.json());
        if (!requests.is_null() && (!requests.is_object() || requests.size() != 1))
            std::abort();
    } catch (const std::exception&) {
    }
}

void change(Device::Profile& profile, const MQTT::Message& message) {
    int changes = 0;
    const int id = profile.changed.connect([&changes] { ++changes; });
    try {
        profile.fromJson(message.json());
    } catch (const std::exception&) {
    }
    profile.changed.disconnect(id);
    if (changes == 0)
        return;
    // Taken means taken as sent: no member cut, held to a range or dropped.
    const json now = profile.toJson();
    for (auto it = message.json().begin(); it != message.json().end(); ++it) {
        const bool noRows = it.key() == "data" && it.value().empty();
        if (noRows ? now.contains("data") : now.value(it.key(), json()) != it.value()) {
            std::fprintf(stderr, "sent %s, running %s\n", it.value().dump().c_str(),
                         now.value(it.key(), json()).dump().c_str());
            std::abort();
        }
    }
    // Every subscription is a filter a broker takes.
    for (const std::string& filter : profile.topics()) {
        if (filter.empty() || filter.find('\0') != std::string::npos)
            std::abort();
        for (size_t at = 0; at <= filter.size();) {
            size_t end = std::min(filter.find('/', at), filter.size());
            const std::string level = filter.substr(at, end - at);
            if ((level.find_first_of("+#") != std::string::npos && level.size() > 1) ||
                (level == "#" && end != filter.size()))
                std::abort();
            at = end + 1;
        }
    }
    // A change is saved at once: the next start reads the same profile.
    const Device::Profile reread(profile.path, profile.deviceUuid());
    if (reread.toJson() != profile.toJson()) {
        std::fprintf(stderr, "in memory:\n%s\nread back:\n%s\n", profile.toJson().dump().c_str(),
                     reread.toJson().dump().c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    fuzz::clearScratch();
    std::vector<std::string> parts = fuzz::sections(data, size);
    const std::string path = fuzz::writeScratchFile("profile.json", parts.front());

    Device::Profile profile(path, "A1");
    (void)profile.topics();
    Device::Data document;
    for (size_t i = 1; i < parts.size(); ++i) {
        const auto message = fuzz::firstLine(parts[i]);
        const MQTT::Message received(message.first, message.second, 0, false, "");
        if (message.first == "profile/set") {
            change(profile, received);
            continue;
        }
        fromDevice(profile, document, received);
        toDevice(profile, received);
        (void)profile.matchAttrb(message.first);
        (void)profile.replaceVariables(message.first, received.json());
    }
    (void)document.keys();
    return 0;
}

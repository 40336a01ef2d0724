#include "Manager.h"

#include "Json.h"
#include "ProfileFields.h"
#include "Secret.h"
#include "String.h"
#include "Utils.h"

#include <stdexcept>

namespace tuvik {

namespace {
const char* const kNoClock = "No clock instance. Cannot complete request.";
// Cut short, too deep, empty or of another kind: never taken for "no change".
const char* const kNotAnObject = "payload is not a JSON object";
// RPC requests of commands of one to four levels, each answered, an unknown
// one as unsupported.
const char* const kRpcSubscriptions[] = {"+/request/+", "+/+/request/+", "+/+/+/request/+",
                                         "+/+/+/+/request/+"};
} // namespace

void Manager::subscribeToTopics() {
    std::shared_ptr<MQTT::Client> client = management();
    if (!client)
        return;
    for (const auto& command : commands)
        client->subscribe(command.first, 0);
    if (!client->base().empty()) {
        for (const char* topic : kRpcSubscriptions)
            client->subscribe(topic, 0);
        return;
    }
    // Under the empty base the device application's topics share the broker:
    // only the table's own requests, for a request of the application's
    // ("app/led/request/1") is never the daemon's to answer.
    for (const auto& command : commands)
        client->subscribe(command.first + "/request/+", 0);
}

Manager::CommandTable::const_iterator Manager::matchTopic(const std::string& command) const {
    for (auto it = commands.begin(); it != commands.end(); ++it) {
        std::string pattern = String::replace(String::replace(it->first, "+", "*"), "#", "*");
        if (Utils::match(command, pattern))
            return it;
    }
    return commands.end();
}

void Manager::onMessage(const MQTT::Message& message) {
    if (Log::enabled(Log::Info))
        log(Log::Info, "Management MQTT message received (rpcId=%s, isRpc=%s) : %s",
            String::printable(message.rpcId()).c_str(), message.isRpc() ? "yes" : "no",
            String::printable(message.topic()).c_str());
    std::string command = message.command();
    auto entry = matchTopic(command);
    if (entry == commands.end()) {
        handleError(message, -1, "Unsupported command");
        return;
    }
    try {
        entry->second(message);
    } catch (const std::exception& e) {
        handleError(message, -1, e.what());
    }
}

void Manager::handleError(const MQTT::Message& message, int code, const std::string& text) {
    log(Log::Error, "ERROR: (%d) %s", code, String::printable(Secret::parseError(text)).c_str());
    std::shared_ptr<MQTT::Client> client = management();
    if (!client)
        return;
    json error = {{"code", code}, {"desc", text}};
    if (message.isRpcRequest())
        client->publishReply(message, json{{"completed", false}, {"error", error}});
    else
        client->publish("error", error, 0, false);
}

bool Manager::publish(const std::string& topic, const json& document, bool retained) {
    std::shared_ptr<MQTT::Client> client = management();
    if (!client)
        return false;
    return client->publish(topic, document, 0, retained);
}

void Manager::answer(const MQTT::Message& message, const json& data, const std::string& stateTopic,
                     bool retained) {
    if (message.isRpc()) {
        std::shared_ptr<MQTT::Client> client = management();
        if (client)
            client->publishReply(message, json{{"completed", true}, {"data", data}});
        return;
    }
    publish(stateTopic, data, retained);
}

void Manager::acknowledge(const MQTT::Message& message) {
    if (!message.isRpc())
        return;
    std::shared_ptr<MQTT::Client> client = management();
    if (client)
        client->publishReply(message, json{{"completed", true}, {"data", nullptr}});
}

void Manager::handleInfoGetCommand(const MQTT::Message& message) {
    answer(message, makeInfoMessage(), "info", true);
}

void Manager::handleStatusGetCommand(const MQTT::Message& message) {
    answer(message, makeStatusMessage(), "status", true);
}

void Manager::handleConfigGetCommand(const MQTT::Message& message) {
    answer(message, config.toJson(), "config", true);
}

nlohmann::ordered_json Manager::readConfigSet(const std::string& payload) {
    // Of two members that flatten to one key the later one wins, so the
    // payload is read once more in order.
    nlohmann::ordered_json document;
    std::string error;
    if (!Json::parse(payload, document, &error) && payload.size() > Json::MaxOrderedBytes)
        throw std::length_error("Invalid configuration: " + error);
    if (!document.is_object())
        throw std::invalid_argument(kNotAnObject);
    // What the parsed document lost of the text would be taken otherwise than sent.
    const std::string twice = Json::duplicateKey(payload);
    if (!twice.empty())
        throw std::invalid_argument("Invalid configuration: '" + String::printable(twice) +
                                    "' is given twice");
    std::string at, number;
    if (Json::inexactInteger(payload, at, number))
        throw std::invalid_argument("Invalid configuration: '" + String::printable(at) +
                                    "' cannot be stored as written");
    return document;
}

const json& Manager::objectPayload(const MQTT::Message& message, bool optional) {
    if (!message.json().is_object() && !(optional && message.payload().empty()))
        throw std::invalid_argument(kNotAnObject);
    return message.json();
}

void Manager::handleConfigSetCommand(const MQTT::Message& message) {
    // A new management connection waits for the answer (see m_holdMqttChange),
    // and is made even when the request fails after the change was taken.
    struct Release {
        Manager& manager;
        ~Release() {
            manager.m_holdMqttChange = false;
            if (!manager.m_mqttChangeHeld)
                return;
            manager.m_mqttChangeHeld = false;
            manager.guarded("mqtt configuration",
                            [this] { manager.onMqttChanged(manager.config.mqtt()); });
        }
    } release{*this};
    m_holdMqttChange = true;
    config.setJson(readConfigSet(message.payload()));
    answer(message, config.toJson(), "config", true);
}

void Manager::handleProfileGetCommand(const MQTT::Message& message) {
    if (!profile) {
        handleError(message, -1, "Profile does not exist");
        return;
    }
    answer(message, profile->toJson(), "profile", true);
}

void Manager::handleProfileSetCommand(const MQTT::Message& message) {
    if (!profile) {
        handleError(message, -1, "Profile does not exist");
        return;
    }
    const json& update = objectPayload(message);
    // The parsed payload keeps the last of two equal keys: not what was sent.
    const std::string twice = Json::duplicateKey(message.payload());
    if (!twice.empty())
        throw std::invalid_argument("Invalid profile: '" + String::printable(twice) +
                                    "' written twice");
    profile->fromJson(update);
    answer(message, profile->toJson(), "profile", true);
}

void Manager::handleClockGetCommand(const MQTT::Message& message) {
    if (!clockInstance()) {
        handleError(message, -1, kNoClock);
        return;
    }
    log(Log::Info, "Getting Clock status");
    answer(message, makeClockMessage(), "clock", false);
}

} // namespace tuvik

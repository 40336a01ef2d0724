#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace MQTT {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Whether a broker delivers a message on `topic` to a subscription on the
// topic filter `filter`: '+' takes one level, '#' (the last level) the rest,
// the level before it included ("a/#" takes "a"); a wildcard in the first
// level takes no topic that begins with '$'. No other character is special.
bool topicMatches(const std::string& filter, const std::string& topic);

// One received message as the application sees it, with the RPC topic
// conventions: a request travels on {base}/{command}/request/{id} and its reply
// on {base}/{command}/response/{id}.
class Message {
public:
    Message(std::string topic, const std::string& payload, int qos, bool retained,
            const std::string& base);

    void setPayload(const std::string& text);
    void setPayload(const MQTT::json& value);

    const std::string& topic() const { return m_topic; }
    const std::string& payload() const { return m_payload; }
    const MQTT::json& json() const { return m_json; }
    // The payload is valid JSON nested deeper than Json::MaxDepth: json() is
    // null, as for a payload that is no JSON at all.
    bool tooDeep() const { return m_tooDeep; }
    int qos() const { return m_qos; }
    bool retained() const { return m_retained; }

    bool hasBaseTopic() const;
    std::string rpcId() const;
    bool isRpc() const;
    bool isRpcRequest() const;
    bool isRpcResponse() const;
    std::string command() const;

    static std::string regexExtract(const std::string& text, const std::string& pattern, int group);
    static std::string rpcRespTopic(const Message& request);
    static Message makeError(const Message& request, const std::string& text);

private:
    std::string relativeTopic() const;

    std::string m_topic;
    std::string m_payload;
    int m_qos;
    bool m_retained;
    bool m_tooDeep = false;
    MQTT::json m_json;
    std::string m_base;
};

} // namespace MQTT

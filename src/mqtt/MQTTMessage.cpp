#include "MQTTMessage.h"

#include "Json.h"
#include "Utils.h"

#include <regex>
#include <utility>

namespace MQTT {

namespace {

const char kRequestMarker[] = "/request/";
const char kResponseMarker[] = "/response/";

// The RPC marker of a relative topic: the last "/request/" or "/response/"
// with at least one character before it and one after it, the one that the
// greedy patterns ".+/(request|response)/(.+)" and "(.+)/(request|response)/.+"
// pick. Found by scanning: the regex engine recurses once per character and
// overflows the stack on topics of a few ten thousand characters.
struct RpcMarker {
    bool found = false;
    size_t begin = 0; // where the command ends
    size_t end = 0;   // where the id begins
};

RpcMarker findRpcMarker(const std::string& relative) {
    RpcMarker marker;
    // '.' stops at line terminators, so no such topic matches the patterns.
    if (relative.find_first_of("\n\r") != std::string::npos)
        return marker;
    static const std::string markers[] = {kRequestMarker, kResponseMarker};
    const size_t size = relative.size();
    size_t pos = size;
    while (pos > 1) {
        pos = relative.rfind('/', pos - 1);
        if (pos == std::string::npos || pos == 0)
            break;
        for (const std::string& text : markers) {
            if (pos + text.size() < size && relative.compare(pos, text.size(), text) == 0) {
                marker.found = true;
                marker.begin = pos;
                marker.end = pos + text.size();
                return marker;
            }
        }
    }
    return marker;
}

// Null for text that is no JSON and for JSON nested too deep to handle; the
// second is told apart (valid, but refused) so receivers can drop it.
MQTT::json parseOrNull(const std::string& text, bool& tooDeep) {
    MQTT::json value;
    tooDeep = !Json::parse(text, value) && MQTT::json::accept(text);
    return value;
}

} // namespace

bool topicMatches(const std::string& filter, const std::string& topic) {
    if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
        (filter[0] == '+' || filter[0] == '#'))
        return false;
    // Level by level, in place: every device message is matched against every row.
    size_t f = 0;
    size_t t = 0;
    bool topicEnded = false;
    for (;;) {
        size_t fEnd = filter.find('/', f);
        const bool fLast = fEnd == std::string::npos;
        if (fLast)
            fEnd = filter.size();
        const size_t fSize = fEnd - f;
        if (fSize == 1 && filter[f] == '#')
            return fLast;
        if (topicEnded)
            return false;
        size_t tEnd = topic.find('/', t);
        const bool tLast = tEnd == std::string::npos;
        if (tLast)
            tEnd = topic.size();
        if (!(fSize == 1 && filter[f] == '+') &&
            (fSize != tEnd - t || filter.compare(f, fSize, topic, t, fSize) != 0))
            return false;
        if (fLast)
            return tLast;
        f = fEnd + 1;
        if (tLast)
            topicEnded = true;
        else
            t = tEnd + 1;
    }
}

Message::Message(std::string topic, const std::string& payload, int qos, bool retained,
                 const std::string& base)
    : m_topic(std::move(topic)), m_payload(payload), m_qos(qos), m_retained(retained),
      m_json(parseOrNull(payload, m_tooDeep)), m_base(base) {}

void Message::setPayload(const std::string& text) {
    m_payload = text;
    m_json = parseOrNull(text, m_tooDeep);
}

// Error texts may carry bytes that are not UTF-8: they are replaced, so the
// reply still goes out.
void Message::setPayload(const MQTT::json& value) {
    m_payload = value.dump(-1, ' ', false, MQTT::json::error_handler_t::replace);
    m_json = value;
    m_tooDeep = false;
}

bool Message::hasBaseTopic() const {
    return !m_base.empty() && m_topic.compare(0, m_base.size(), m_base) == 0;
}

std::string Message::relativeTopic() const {
    if (!hasBaseTopic())
        return m_topic;
    const size_t skip = m_base.size() + 1;
    return m_topic.size() > skip ? m_topic.substr(skip) : std::string();
}

std::string Message::regexExtract(const std::string& text, const std::string& pattern, int group) {
    try {
        std::regex re(pattern, std::regex::ECMAScript);
        std::smatch match;
        if (!std::regex_match(text, match, re))
            return "";
        if (group < 0 || static_cast<size_t>(group) >= match.size() || !match[group].matched)
            return "";
        return match[group].str();
    } catch (const std::regex_error&) {
        return "";
    }
}

std::string Message::rpcId() const {
    const std::string relative = relativeTopic();
    const RpcMarker marker = findRpcMarker(relative);
    return marker.found ? relative.substr(marker.end) : std::string();
}

bool Message::isRpc() const {
    return !rpcId().empty();
}

// The plain search first: most topics hold neither marker.
bool Message::isRpcRequest() const {
    return m_topic.find(kRequestMarker) != std::string::npos && isRpc();
}

bool Message::isRpcResponse() const {
    return m_topic.find(kResponseMarker) != std::string::npos && isRpc();
}

std::string Message::command() const {
    const std::string relative = relativeTopic();
    const RpcMarker marker = findRpcMarker(relative);
    return marker.found ? relative.substr(0, marker.begin) : relative;
}

std::string Message::rpcRespTopic(const Message& request) {
    if (request.isRpc()) {
        std::string topic = Utils::combinePath(request.m_base, request.command());
        topic = Utils::combinePath(topic, kResponseMarker);
        return Utils::combinePath(topic, request.rpcId());
    }
    return Utils::combinePath(request.m_base, request.command());
}

Message Message::makeError(const Message& request, const std::string& text) {
    if (request.isRpc()) {
        Message reply(rpcRespTopic(request), "", 0, false, request.m_base);
        reply.setPayload(MQTT::json{{"completed", false}, {"error", text}});
        return reply;
    }
    Message reply("error", "", 0, false, request.m_base);
    reply.setPayload(text);
    return reply;
}

} // namespace MQTT

// The RPC topic conventions of received messages: id and command against the
// two regular expressions they are defined by, on topics short enough for
// std::regex. Input: the client's base topic, a newline, the topic.

#include "FuzzSupport.h"
#include "MQTTMessage.h"
#include "Utils.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace {

std::string relativeTopic(const std::string& topic, const std::string& base) {
    if (base.empty() || topic.compare(0, base.size(), base) != 0)
        return topic;
    return topic.size() > base.size() + 1 ? topic.substr(base.size() + 1) : std::string();
}

const std::regex idPattern(".+/(request|response)/(.+)", std::regex::ECMAScript);
const std::regex commandPattern("(.+)/(request|response)/.+", std::regex::ECMAScript);

std::string group(const std::string& text, const std::regex& re, size_t number) {
    std::smatch match;
    if (!std::regex_match(text, match, re) || !match[number].matched)
        return "";
    return match[number].str();
}

void check(bool ok, const char* what, const std::string& topic, const std::string& got,
           const std::string& want) {
    if (ok)
        return;
    std::fprintf(stderr, "%s of \"%s\": got \"%s\", want \"%s\"\n", what, topic.c_str(),
                 got.c_str(), want.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    auto parts = fuzz::firstLine(std::string(reinterpret_cast<const char*>(data), size));
    const std::string& base = parts.first;
    const std::string& topic = parts.second;

    MQTT::Message message(topic, "", 0, false, base);
    const std::string id = message.rpcId();
    const std::string command = message.command();

    // The regex engine recurses per character; beyond this the scanner alone runs.
    if (topic.size() <= 512) {
        const std::string relative = relativeTopic(topic, base);
        const std::string wantId = group(relative, idPattern, 2);
        check(id == wantId, "rpcId", topic, id, wantId);
        const std::string wantCommand =
            wantId.empty() ? relative : group(relative, commandPattern, 1);
        check(command == wantCommand, "command", topic, command, wantCommand);
    }

    const bool rpc = message.isRpc();
    check(rpc == !id.empty(), "isRpc", topic, rpc ? "true" : "false", id);
    check(message.isRpcRequest() == (rpc && topic.find("/request/") != std::string::npos),
          "isRpcRequest", topic, "", "");
    check(message.isRpcResponse() == (rpc && topic.find("/response/") != std::string::npos),
          "isRpcResponse", topic, "", "");

    const std::string reply = MQTT::Message::rpcRespTopic(message);
    const std::string wantReply =
        rpc ? Utils::combinePath(
                  Utils::combinePath(Utils::combinePath(base, command), "/response/"), id)
            : Utils::combinePath(base, command);
    check(reply == wantReply, "rpcRespTopic", topic, reply, wantReply);

    // An ASCII text: replies with texts that are not UTF-8 are a matter of their own.
    MQTT::Message error = MQTT::Message::makeError(message, "failed");
    check(error.topic() == (rpc ? reply : std::string("error")), "makeError topic", topic,
          error.topic(), reply);
    return 0;
}

/*
 * Tests MQTT::Message, which splits a topic below a base prefix into an RPC command and id, parses
 * its payload as JSON, and builds reply and error messages. Table cases pin the topic rules, and a
 * seeded random sweep compares the marker scan with the two regular expressions below. Very long
 * inputs check that topic splitting and JSON depth handling hold at extreme sizes. Each Message
 * here is built as (topic, payload, qos, retained, base).
 */
#include "MQTTMessage.h"

#include <gtest/gtest.h>

#include <random>

using MQTT::json;
using MQTT::Message;

namespace {

// Reference patterns for the topic part after the base. The greedy leading .+ makes the last
// /request/ or /response/ marker the split point, so "x/request/a/request/b" gives id "b". Both
// sides of the marker need at least one character.
const char kIdPattern[] = ".+/(request|response)/(.+)";
const char kCommandPattern[] = "(.+)/(request|response)/.+";

} // namespace

TEST(MqttMessage, RpcTopicConventions) {
    struct Case {
        const char* base;
        const char* topic;
        const char* id;
        const char* command;
        bool request;
        bool response;
        const char* reply; // rpcRespTopic
    };
    // Each row gives the expected id, command, request and response flags, and reply topic. An
    // empty id means the topic is not an RPC. In that case the command is the whole remaining
    // topic and the reply topic is the topic itself.
    const Case cases[] = {
        {"tuvik/device", "tuvik/device/a/b/request/17", "17", "a/b", true, false,
         "tuvik/device/a/b/response/17"},
        {"tuvik/device", "tuvik/device/status", "", "status", false, false, "tuvik/device/status"},
        {"tuvik/device", "tuvik/device/x/request/a/request/b", "b", "x/request/a", true, false,
         "tuvik/device/x/request/a/response/b"},
        {"tuvik/device", "tuvik/device/x/request/1/2", "1/2", "x", true, false,
         "tuvik/device/x/response/1/2"},
        {"tuvik/device", "tuvik/device/request/5", "", "request/5", false, false,
         "tuvik/device/request/5"},
        {"tuvik/device", "tuvik/device/x/request/", "", "x/request/", false, false,
         "tuvik/device/x/request/"},
        {"tuvik/device", "tuvik/device", "", "", false, false, "tuvik/device"},
        {"tuvik/device", "tuvik/device/x/request/1/response/2", "2", "x/request/1", true, true,
         "tuvik/device/x/request/1/response/2"},
        {"tuvik/device", "tuvik/device/a/response/9", "9", "a", false, true,
         "tuvik/device/a/response/9"},
        // Plain text comparison: the base is a prefix of this topic too.
        {"tuvik/device", "tuvik/devicex/a/request/3", "3", "/a", true, false,
         "tuvik/device/a/response/3"},
        // Outside the base the whole topic counts.
        {"tuvik/device", "other/x/request/4", "4", "other/x", true, false,
         "tuvik/device/other/x/response/4"},
        {"", "a/request/9", "9", "a", true, false, "a/response/9"},
        {"", "status", "", "status", false, false, "status"},
        // The patterns' '.' stops at line ends.
        {"", "a\n/request/1", "", "a\n/request/1", false, false, "a\n/request/1"},
    };
    for (const Case& c : cases) {
        Message m(c.topic, "{}", 1, false, c.base);
        SCOPED_TRACE(std::string(c.base) + " | " + c.topic);
        EXPECT_EQ(m.rpcId(), c.id);
        // isRpc must be exactly "has a non-empty id".
        EXPECT_EQ(m.isRpc(), std::string(c.id) != "");
        EXPECT_EQ(m.command(), c.command);
        // The request and response flags are not exclusive: "x/request/1/response/2" expects both,
        // and such a topic keeps itself as the reply topic.
        EXPECT_EQ(m.isRpcRequest(), c.request);
        EXPECT_EQ(m.isRpcResponse(), c.response);
        EXPECT_EQ(Message::rpcRespTopic(m), c.reply);
    }
}

// The marker is found by scanning; the patterns stay the reference. Random
// topics built from the pieces that matter must give the same id and command.
TEST(MqttMessage, ScanningAgreesWithThePatterns) {
    // The pieces mix whole markers, bare marker words, a shared prefix ("re"), slashes and a
    // newline. Random joins therefore put markers at the ends, double them, split them, or break
    // them across a line.
    const std::vector<std::string> pieces = {"/",          "a",  "request", "response", "/request/",
                                             "/response/", "re", "\n",      "x/y"};
    // A fixed seed keeps the 5000 topics the same on each run, so a failure reproduces from the
    // printed relative topic.
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), length(0, 7);
    for (int i = 0; i < 5000; ++i) {
        std::string relative;
        for (size_t n = length(generator); n > 0; --n)
            relative += pieces[pick(generator)];
        for (const std::string& base : {std::string(), std::string("b/c")}) {
            // Each relative topic is tried alone and under base "b/c". The base must be stripped
            // before the scan and must not change the result.
            Message m(base.empty() ? relative : base + "/" + relative, "", 0, false, base);
            std::string id = Message::regexExtract(relative, kIdPattern, 2);
            ASSERT_EQ(m.rpcId(), id) << relative;
            // With no id, the command is the whole relative topic. Otherwise it must equal the
            // part before the last marker.
            ASSERT_EQ(m.command(),
                      id.empty() ? relative : Message::regexExtract(relative, kCommandPattern, 1))
                << relative;
        }
    }
}

// A 100000-character command must follow the same rules as short topics, including the reply
// topic, at a length the test name ties to the regex stack limit.
TEST(MqttMessage, TopicsFarBeyondTheRegexStackLimit) {
    const std::string command(100000, 'c');
    Message m("tuvik/device/" + command + "/request/7", "", 0, false, "tuvik/device");
    EXPECT_EQ(m.rpcId(), "7");
    EXPECT_EQ(m.command(), command);
    EXPECT_TRUE(m.isRpcRequest());
    EXPECT_EQ(Message::rpcRespTopic(m), "tuvik/device/" + command + "/response/7");

    // A topic made only of slashes has no marker with text on both sides, so it must not count as
    // an RPC.
    Message plain(std::string(100000, '/'), "", 0, false, "");
    EXPECT_FALSE(plain.isRpc());
}

// regexExtract matches the whole text and returns group n. It returns an empty string when n is
// past the last group, the group did not take part, the pattern does not match, or the pattern
// cannot be compiled.
TEST(MqttMessage, RegexExtractGroups) {
    EXPECT_EQ(Message::regexExtract("a/request/1", kIdPattern, 2), "1");
    EXPECT_EQ(Message::regexExtract("a/request/1", kIdPattern, 1), "request");
    EXPECT_EQ(Message::regexExtract("a/request/1", kIdPattern, 3), "");
    EXPECT_EQ(Message::regexExtract("x", "(a)|x", 1), ""); // group did not take part
    EXPECT_EQ(Message::regexExtract("xa/request/1", "a/request/1", 0), ""); // whole text only
    EXPECT_EQ(Message::regexExtract("text", "(unclosed", 1), "");           // bad pattern
}

TEST(MqttMessage, PayloadParsing) {
    struct Case {
        std::string payload;
        json expected;
        bool tooDeep;
    };
    // Builds depth levels of empty arrays; for example, nested(2) is "[[]]".
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The depth limit sits between 64 and 65 levels. 130000 unclosed brackets is not valid JSON,
    // so it gives null without tooDeep, while the same depth closed is flagged.
    const Case cases[] = {
        {"plain text", json(), false},
        {"", json(), false},
        {"{\"b\":1,\"a\":[true]}", json{{"a", {true}}, {"b", 1}}, false},
        {"17", json(17), false},
        {"{\"open\":", json(), false},
        {nested(64), json::parse(nested(64)), false},
        // Valid JSON, but copying or dumping it would recurse once per level.
        {nested(65), json(), true},
        {nested(130000), json(), true},
        {std::string(130000, '['), json(), false},
    };
    // In every case the raw payload must come back byte for byte, whatever json() returned.
    for (const Case& c : cases) {
        Message m("t", c.payload, 0, false, "");
        EXPECT_EQ(m.json(), c.expected) << c.payload.substr(0, 20);
        EXPECT_EQ(m.tooDeep(), c.tooDeep) << c.payload.substr(0, 20);
        EXPECT_EQ(m.payload(), c.payload);
    }

    // setPayload replaces and reparses the payload, while the qos 2 and retained flag set at
    // construction must survive.
    Message m("t", "x", 2, true, "");
    m.setPayload(std::string("[1, 2]"));
    EXPECT_EQ(m.json(), json({1, 2}));
    m.setPayload(std::string("not json"));
    EXPECT_TRUE(m.json().is_null());
    // A json value is serialized compactly with sorted keys, so "a" precedes "z" and "x" precedes
    // "y". UTF-8 text such as "é" stays unescaped.
    m.setPayload(json{{"z", "é"}, {"a", {{"y", 1}, {"x", nullptr}}}});
    EXPECT_EQ(m.payload(), "{\"a\":{\"x\":null,\"y\":1},\"z\":\"é\"}");
    EXPECT_EQ(m.json()["z"], "é");
    m.setPayload(json{{"k", "a\xff"}}); // bytes that are not UTF-8 are replaced
    // EF BF BD is the UTF-8 form of U+FFFD.
    EXPECT_EQ(m.payload(), "{\"k\":\"a\xEF\xBF\xBD\"}");
    EXPECT_EQ(m.qos(), 2);
    EXPECT_TRUE(m.retained());
}

TEST(MqttMessage, ErrorReplies) {
    struct Case {
        const char* base;
        const char* topic;
        const char* text;
        const char* replyTopic;
        const char* replyPayload;
    };
    // For an RPC request, the error goes to the reply topic as {"completed":false,"error":text}
    // with the text JSON-escaped. Otherwise it goes to topic "error" with the text unchanged.
    const Case cases[] = {
        {"tuvik/device", "tuvik/device/a/b/request/17", "oops", "tuvik/device/a/b/response/17",
         "{\"completed\":false,\"error\":\"oops\"}"},
        {"", "a/request/9", "bad \"quote\"", "a/response/9",
         "{\"completed\":false,\"error\":\"bad \\\"quote\\\"\"}"},
        {"tuvik/device", "tuvik/device/status", "oops", "error", "oops"},
        // A text that happens to be JSON is kept as JSON.
        {"tuvik/device", "tuvik/device/status", "{\"k\": 1}", "error", "{\"k\": 1}"},
        // The requester still gets an answer when the text is not UTF-8.
        {"tuvik/device", "tuvik/device/x\xff/request/1", "no x\xff",
         "tuvik/device/x\xff/response/1", "{\"completed\":false,\"error\":\"no x\xEF\xBF\xBD\"}"},
        {"tuvik/device", "tuvik/device/status", "no x\xff", "error", "no x\xff"},
    };
    for (const Case& c : cases) {
        Message request(c.topic, "{}", 1, true, c.base);
        Message reply = Message::makeError(request, c.text);
        EXPECT_EQ(reply.topic(), c.replyTopic) << c.topic;
        EXPECT_EQ(reply.payload(), c.replyPayload) << c.topic;
        // Error replies are qos 0 and not retained, even though each request here is qos 1 and
        // retained.
        EXPECT_EQ(reply.qos(), 0);
        EXPECT_FALSE(reply.retained());
    }
    // A non-RPC error whose text is JSON yields a payload that json() parses.
    Message jsonText = Message::makeError(Message("s", "", 0, false, ""), "[1]");
    EXPECT_EQ(jsonText.json(), json({1}));
}

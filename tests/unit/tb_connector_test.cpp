/*
 * Tests the Connector against a local MQTT peer that plays the server. A test wires every
 * connector signal into an Events log through record, then points the connector at the peer and
 * connects it through connect. It then checks four things: what the peer saw subscribed or
 * published, which signals fired and in what order, which lines were logged, and what the
 * connector's daily statistics counted. expectCountsMatchThePeer compares today's tx/rx byte
 * counts with the peer's tallies for token-A, so several tests end by proving each byte was
 * counted once. The tests rely on ThingsboardTest for peer(), logs(), subscriptions(),
 * statisticsFile() and today().
 */
#include "Connector.h"

#include "thingsboard_support.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace tbtest;
using mqtttest::Events;
using Thingsboard::Connector;

namespace {

class ConnectorTest : public ThingsboardTest {
protected:
    // Every signal of the connector as an event; the events outlive it.
    static void record(Connector& connector, Events& events) {
        // Connection signals get their own event names so waitCount can wait on them. Every
        // payload-bearing signal goes under the single name "all", so one ordered list shows how
        // attributes, RPC and firmware/software messages interleave.
        connector.connected.connect([&events] { events.add("connected"); });
        connector.disconnected.connect([&events] { events.add("disconnected"); });
        connector.connectFailed.connect(
            [&events](const std::string& reason) { events.add("connectFailed", reason); });
        connector.attributesReceived.connect([&events](const json& attributes) {
            events.add("all", "attributes " + attributes.dump());
        });
        connector.rpcRequestReceived.connect(
            [&events](const std::string& method, const std::string& id, const json& params) {
                events.add("all", "request " + method + " " + id + " " + params.dump());
            });
        connector.rpcResponseReceived.connect(
            [&events](const std::string& method, const std::string& id, const json& params) {
                events.add("all", "response " + method + " " + id + " " + params.dump());
            });
        connector.firmwareChunkReceived.connect(
            [&events](const std::string& payload) { events.add("all", "fw chunk " + payload); });
        connector.firmwareErrorReceived.connect(
            [&events](const std::string& payload) { events.add("all", "fw error " + payload); });
        connector.softwareChunkReceived.connect(
            [&events](const std::string& payload) { events.add("all", "sw chunk " + payload); });
        connector.softwareErrorReceived.connect(
            [&events](const std::string& payload) { events.add("all", "sw error " + payload); });
    }

    // Signals are wired before connect() so an early connected or connectFailed is not missed. The
    // default token-A is the one the peer's byte tallies and the other helpers look up.
    void connect(Connector& connector, Events& events, const std::string& token = "token-A") {
        record(connector, events);
        connector.setUrl(peer().address());
        connector.setToken(token);
        connector.connect();
    }

    // Counted today against what the server saw.
    void expectCountsMatchThePeer(const Connector& connector) {
        // This polls because counting happens on the MQTT thread and the peer's tallies can lag
        // behind. On timeout the message shows today's entry and both peer byte counts, so a
        // mismatch can be read off the output.
        EXPECT_TRUE(rig::waitUntil([&] {
            Thingsboard::Statistics::Entry_ e = connector.stats().day(Date::currentDate());
            return e.txBytes == peer().bytesSentBy("token-A") &&
                   e.rxBytes == peer().bytesReceivedBy("token-A");
        })) << connector.stats().day(Date::currentDate()).toJson().dump()
            << " sent " << peer().bytesSentBy("token-A") << " received "
            << peer().bytesReceivedBy("token-A");
    }
};

} // namespace

// After a server-side drop the connector reconnects by itself and subscribes again. Each of the
// four topics is therefore seen twice, while the RPC-response and software-error topics are never
// subscribed.
TEST_F(ConnectorTest, SubscribesFourTopicsOnEveryConnection) {
    Events events;
    {
        Connector connector;
        connect(connector, events);
        ASSERT_TRUE(events.waitCount("connected", 1));
        EXPECT_TRUE(connector.isConnected());
        ASSERT_TRUE(peer().waitConnected("token-A"));

        // The server drops the device; the connection comes back by itself.
        ASSERT_TRUE(peer().drop("token-A"));
        ASSERT_TRUE(events.waitCount("disconnected", 1));
        EXPECT_FALSE(connector.isConnected());
        // The longer wait leaves room for the reconnect, which takes longer than the default wait.
        ASSERT_TRUE(events.waitCount("connected", 2, 20s));
        EXPECT_TRUE(connector.isConnected());
        for (const char* topic : {"v1/devices/me/attributes", "v1/devices/me/attributes/response/+",
                                  "v1/devices/me/rpc/request/+", "v2/fw/error"}) {
            // A count of 2 means one subscription on the first connection and one on the
            // reconnection.
            EXPECT_TRUE(rig::waitUntil([&] { return subscriptions(topic) == 2; })) << topic;
        }
        // Nothing subscribes to RPC responses, yet an answer to sendRpcRequest still arrives (see
        // the getTime case further down).
        EXPECT_EQ(subscriptions("v1/devices/me/rpc/response/+"), 0);
        EXPECT_EQ(subscriptions("v2/sw/error"), 0);
        // The drop counts as one disconnection, and the reconnection that follows adds nothing to
        // it.
        EXPECT_EQ(connector.stats().day(Date::currentDate()).disconnections, 1u);
    }
    // The counts go to the file under the home directory when the connector goes.
    json saved = json::parse(rig::readFile(statisticsFile()));
    EXPECT_EQ(saved[today()]["disconnections"], 1);
    EXPECT_EQ(saved[today()]["failedConnect"], 0);
}

// An empty url or an empty token stops connect() before any attempt. Only an error line is logged:
// no connectFailed signal is sent and failedConnect stays 0.
TEST_F(ConnectorTest, ConnectNeedsUrlAndToken) {
    struct Case {
        std::string url, token, error;
    } cases[] = {
        {"", "token-A", "ERROR: Cannot connect without valid url."},
        {"tcp://127.0.0.1:1", "", "ERROR: Cannot connect without valid token."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Events events;
        Connector connector;
        record(connector, events);
        connector.setUrl(c.url);
        connector.setToken(c.token);
        connector.connect();
        // Polling keeps the check independent of when the error line is written.
        EXPECT_TRUE(rig::waitUntil([&] { return logs().contains(c.error); }));
        EXPECT_EQ(events.count("connectFailed"), 0u);
        EXPECT_EQ(connector.stats().day(Date::currentDate()).failedConnect, 0u);
    }
}

// The peer refuses an unknown token. The reason comes through connectFailed and also appears in
// the logged error.
TEST_F(ConnectorTest, RefusedTokenIsAFailedConnect) {
    Events events;
    Connector connector;
    connect(connector, events, "token-unknown");
    ASSERT_TRUE(events.waitCount("connectFailed", 1));
    EXPECT_EQ(events.details("connectFailed").front(), "Not authorized");
    EXPECT_TRUE(logs().contains("ERROR: Failed to connect : Not authorized"));
    EXPECT_FALSE(connector.isConnected());
    // The failed connect is counted just after the signal, on the MQTT thread.
    EXPECT_TRUE(rig::waitUntil(
        [&] { return connector.stats().day(Date::currentDate()).failedConnect >= 1; }));
    // This ends the session explicitly before the connector goes out of scope.
    connector.disconnect();
}

TEST_F(ConnectorTest, PublishesOnTheDeviceApiAndCountsWhatItSends) {
    Events events;
    Connector connector;
    connect(connector, events);
    ASSERT_TRUE(events.waitCount("connected", 1));
    // Fixing the peer's clock makes the getTime answer checked at the end exact.
    ASSERT_TRUE(peer().setTime(1700000000));

    // Cases run in order. An empty topic means the call must put nothing on the wire. Empty, array
    // and null telemetry are skipped with a log line, while an empty attributes object is still
    // published as "{}".
    struct Case {
        std::function<void(Connector&)> send;
        std::string topic, payload; // no topic: nothing is sent
    } cases[] = {
        {[](Connector& c) {
             c.sendTelemetry({{"x", 1}});
         },
         "v1/devices/me/telemetry", R"({"x":1})"},
        {[](Connector& c) { c.sendTelemetry(json::object()); }, "", ""},
        {[](Connector& c) { c.sendTelemetry(json::array()); }, "", ""},
        {[](Connector& c) { c.sendTelemetry(nullptr); }, "", ""},
        {[](Connector& c) {
             c.sendAttributes({{"fw", "1.0"}});
         },
         "v1/devices/me/attributes", R"({"fw":"1.0"})"},
        {[](Connector& c) { c.sendAttributes(json::object()); }, "v1/devices/me/attributes", "{}"},
        {[](Connector& c) {
             // An RPC response goes to the id the caller gives and takes no number from the
             // request counter.
             c.sendRpcResponse("17", {{"ok", true}});
         },
         "v1/devices/me/rpc/response/17", R"({"ok":true})"},
        {[](Connector& c) { c.requestAttributes({}); }, "v1/devices/me/attributes/request/1", "{}"},
        {[](Connector& c) { c.sendRpcRequest("getTime", nullptr); }, "v1/devices/me/rpc/request/2",
         R"({"method":"getTime","params":null})"},
        {[](Connector& c) {
             // Ids 1, 2 and 3 on the attribute-request and RPC-request topics show that both kinds
             // draw from one counter, in call order, so reordering the cases changes these ids.
             // Keys are joined with commas under sharedKeys. A chunk request puts the request id
             // and chunk index in the topic and the chunk size as decimal text in the payload.
             c.requestAttributes({"a", "b"});
         },
         "v1/devices/me/attributes/request/3", R"({"sharedKeys":"a,b"})"},
        {[](Connector& c) { c.sendFirmwareChunkRequest(5, 2, 300); }, "v2/fw/request/5/chunk/2",
         "300"},
        {[](Connector& c) { c.sendSoftwareChunkRequest(6, 0, 524288); }, "v2/sw/request/6/chunk/0",
         "524288"},
        {[](Connector& c) {
             // The byte 0xff is not valid UTF-8. The expected payload has it replaced by the UTF-8
             // replacement character, rather than the send failing.
             c.sendTelemetry({{"text", std::string("bad \xff byte")}});
         },
         "v1/devices/me/telemetry", "{\"text\":\"bad \xEF\xBF\xBD byte\"}"},
    };
    // Only the cases with a topic are expected, in call order.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const Case& c : cases) {
        c.send(connector);
        if (!c.topic.empty())
            expected.emplace_back(c.topic, c.payload);
    }
    // The wait ends once enough publications have arrived. The comparison then takes the whole
    // list, so a wrong order or an extra publish already seen fails it.
    ASSERT_TRUE(
        rig::waitUntil([&] { return peer().published("token-A").size() >= expected.size(); }));
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& m : peer().published("token-A"))
        seen.emplace_back(m.topic, m.payload);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(logs().contains("Skipping telemetry send, empty message"));

    // The server answered the getTime request to the unsubscribed topic.
    ASSERT_TRUE(rig::waitUntil([&] { return events.count("all") == 1; }));
    // Id 2 is the one the request counter gave the getTime request above.
    EXPECT_EQ(events.details("all").front(), R"(response getTime 2 {"time":1700000000})");
    // Tx must equal exactly the publishes the peer received, including the skipped sends adding
    // nothing.
    expectCountsMatchThePeer(connector);
}

TEST_F(ConnectorTest, RoutesWhatTheServerSendsByTopic) {
    Events events;
    Connector connector;
    connect(connector, events);
    ASSERT_TRUE(events.waitCount("connected", 1));
    // An empty event means the message must be dropped without any signal. Invalid JSON, duplicate
    // keys (even nested), invalid UTF-8 and a lone surrogate drop attributes, and "null" passes
    // through as is. An attributes response is unwrapped from "shared", with "client" alone or a
    // non-object dropped. RPC requests need a string method, and params default to null. Firmware
    // and software errors and chunks pass the raw payload on, including binary or empty bytes.
    // Unknown subtopics and topics are dropped.
    struct Case {
        std::string topic, payload, event; // no event: dropped
    } cases[] = {
        {"v1/devices/me/attributes", R"({"interval":30})", R"(attributes {"interval":30})"},
        // Attributes not as the server sent them are dropped, each with an error line.
        {"v1/devices/me/attributes", "not json", ""},
        {"v1/devices/me/attributes", R"({"a":1,"b":{"c":1,"c":2}})", ""},
        {"v1/devices/me/attributes", "{\"a\":\"\xff\",\"b\":1}", ""},
        {"v1/devices/me/attributes", R"({"a":"\ud800","b":1})", ""},
        {"v1/devices/me/attributes/response/2", R"({"shared":{"a":1,"a":2}})", ""},
        {"v1/devices/me/attributes", "null", "attributes null"},
        {"v1/devices/me/attributes/response/3", R"({"client":{"a":1}})", ""},
        {"v1/devices/me/attributes/response/3", R"({"shared":{"a":1}})", R"(attributes {"a":1})"},
        {"v1/devices/me/attributes/response/4", "[1]", ""},
        {"v1/devices/me/attributes/x", R"({"a":1})", ""},
        {"v1/devices/me/rpc/request/17", R"({"method":"reboot"})", "request reboot 17 null"},
        {"v1/devices/me/rpc/request/18", R"({"params":{}})", ""},
        {"v1/devices/me/rpc/request/19", R"({"method":5})", ""},
        {"v1/devices/me/rpc/request/20", "{oops", ""},
        {"v1/devices/me/rpc/request/21", R"({"method":"x","params":{"p":[1]}})",
         R"(request x 21 {"p":[1]})"},
        {"v1/devices/me/rpc/response/7", R"({"method":"getTime","params":{"time":5}})",
         R"(response getTime 7 {"time":5})"},
        {"v1/devices/me/rpc/response/8", R"({"params":1})", ""},
        {"v1/devices/me/rpc/foo", R"({"method":"reboot"})", ""},
        {"v2/fw/error", "No firmware", "fw error No firmware"},
        {"v2/fw/response/1/chunk/0", "\x01\x02 bytes", "fw chunk \x01\x02 bytes"},
        {"v2/sw/error", "Bad request", "sw error Bad request"},
        {"v2/sw/response/2/chunk/1", "", "sw chunk "},
        {"other/topic", "anything", ""},
        {"v1/devices/me/attributes", R"({"end":true})", R"(attributes {"end":true})"},
    };
    // The last case, {"end":true}, acts as a marker. Signals arrive in order, so once the expected
    // count is reached every earlier message has been handled.
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        // The peer sends each message to the device as if it came from the server.
        ASSERT_TRUE(peer().send("token-A", c.topic, c.payload)) << c.topic;
        if (!c.event.empty())
            expected.push_back(c.event);
    }
    ASSERT_TRUE(events.waitCount("all", expected.size()));
    EXPECT_EQ(events.details("all"), expected);
    // The message text comes from the nlohmann::json exception. A missing method reads as null and
    // a numeric one as a number, both failing the conversion to string.
    EXPECT_TRUE(
        logs().contains("ERROR: Could not process RPC request : [json.exception.type_error.302] "
                        "type must be string, but is null"));
    EXPECT_TRUE(
        logs().contains("ERROR: Could not process RPC request : [json.exception.type_error.302] "
                        "type must be string, but is number"));
    EXPECT_TRUE(
        logs().contains("ERROR: Could not process RPC request : [json.exception.parse_error"));
    EXPECT_TRUE(logs().contains("ERROR: Could not process RPC response : "));
    // Dropped attributes are each logged with the reason: a parse error, the JSON path given
    // twice, or the UTF-8 fault.
    for (const char* line :
         {"ERROR: Dropped message on v1/devices/me/attributes : not valid JSON "
          "([json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
          "parsing value - invalid literal",
          "ERROR: Dropped message on v1/devices/me/attributes : 'b/c' is given twice",
          "ill-formed UTF-8 byte", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
          "ERROR: Dropped message on v1/devices/me/attributes/response/2 : 'shared/a' is given "
          "twice"})
        EXPECT_TRUE(logs().contains(line)) << line;
    // Nothing goes back to the server for the malformed ones.
    EXPECT_TRUE(peer().published("token-A").empty());
    // Every received byte must be counted, including those of the dropped messages.
    expectCountsMatchThePeer(connector);
}

TEST_F(ConnectorTest, SlotThatThrowsLeavesTheConnectionWorking) {
    Events events;
    Connector connector;
    connect(connector, events);
    // This slot is connected after record's slot, so the recording still happens for each push.
    // The exception is then caught and logged instead of ending the connection.
    connector.attributesReceived.connect(
        [](const json&) { throw std::runtime_error("slot broke"); });
    ASSERT_TRUE(events.waitCount("connected", 1));
    ASSERT_TRUE(peer().pushAttributes("token-A", {{"a", 1}}));
    ASSERT_TRUE(peer().pushAttributes("token-A", {{"b", 2}}));
    // Both pushes are recorded, so the first throw did not stop delivery of the second.
    ASSERT_TRUE(events.waitCount("all", 2));
    EXPECT_TRUE(logs().contains("slot broke"));
    // No error reply was published to the server.
    EXPECT_TRUE(peer().published("token-A").empty());
    EXPECT_TRUE(connector.isConnected());
}

// The library refuses publishes it cannot take: once its buffer of waiting
// commands is full (the server stopped reading, the socket backed up) and while
// there is no connection. What it refused never reaches the server and must not
// count as sent.
TEST_F(ConnectorTest, RefusedPublishesAreNotCounted) {
    Events events;
    Connector connector;
    connect(connector, events);
    ASSERT_TRUE(events.waitCount("connected", 1));
    ASSERT_TRUE(peer().waitConnected("token-A"));

    // A 16 KiB blob makes each publish large. size is the exact number of bytes one such publish
    // adds to txBytes.
    const json big = {{"blob", std::string(16 * 1024, 'x')}};
    const std::uint64_t size = big.dump().size();
    // Far more than the socket buffers and the library's 1000 commands hold.
    const std::uint64_t most = 2000;
    // offered counts the publishes attempted.
    std::uint64_t offered = 0;
    auto sent = [&] { return connector.stats().day(Date::currentDate()).txBytes; };
    // The test stops the broker process itself, not just the peer's bookkeeping.
    const pid_t server = peer().broker().pid();
    {
        // With the broker stopped it reads nothing, so the socket buffers fill and then the
        // library's command buffer fills.
        ASSERT_EQ(kill(server, SIGSTOP), 0);
        // The destructor resumes the broker on every way out of this scope, including a failed
        // ASSERT, so the broker is never left stopped.
        struct Resume {
            pid_t pid;
            ~Resume() { kill(pid, SIGCONT); }
        } resume{server};
        // A few refusals make the point: a stall past one and a half times
        // the keep-alive (a slow machine) would have the server drop the
        // connection, and with it what waits unread in its socket.
        std::uint64_t refused = 0;
        // The loop ends after 2000 offers or 20 refusals, whichever comes first.
        while (offered < most && refused < 20) {
            const std::uint64_t before = sent();
            connector.sendTelemetry(big);
            ++offered;
            // A publish that left txBytes unchanged counts as refused.
            refused += sent() == before;
        }
    }
    const std::uint64_t counted = sent();
    // At least one publish must have been refused and left uncounted.
    EXPECT_LT(counted, offered * size) << "the library took every publish";
    // Each accepted publish adds exactly size bytes, so there are no partial counts. For example,
    // 120 accepted publishes give 120 * size.
    EXPECT_EQ(counted % size, 0u);
    expectCountsMatchThePeer(connector);

    // Without a connection nothing is taken, so nothing is counted.
    peer().stop();
    ASSERT_TRUE(events.waitCount("disconnected", 1));
    connector.sendTelemetry(big);
    connector.sendAttributes({{"a", 1}});
    connector.sendFirmwareChunkRequest(1, 0, 300);
    // Telemetry, attributes and a chunk request made while disconnected all leave txBytes where it
    // stood.
    EXPECT_EQ(connector.stats().day(Date::currentDate()).txBytes, counted);
}

#include "MQTTAppClient.h"

#include "Relay.h"
#include "mqtt_support.h"

#include <MQTTAsync.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mqtttest;
using MQTT::json;
using MQTT::ordered_json;

namespace {

class MqttClientTest : public rig::RigTest {
protected:
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        rig::RigTest::TearDown();
    }

    std::unique_ptr<rig::Broker> startBroker(rig::Broker::Options options = {}) {
        auto broker = std::make_unique<rig::Broker>(path("broker"), options);
        EXPECT_TRUE(broker->start()) << broker->log();
        return broker;
    }

    // The client's signals as events; the events must outlive the client.
    static void record(MQTT::Client& client, Events& events) {
        client.connected.connect([&events] { events.add("connected"); });
        client.disconnected.connect([&events] { events.add("disconnected"); });
        client.connectFailed.connect(
            [&events](const std::string& reason) { events.add("connectFailed", reason); });
        client.subscribed.connect(
            [&events](const std::string& topic) { events.add("subscribed", topic); });
        client.unsubscribed.connect(
            [&events](const std::string& topic) { events.add("unsubscribed", topic); });
        client.messageSent.connect([&events](int id) { events.add("sent", std::to_string(id)); });
        client.messageReceived.connect([&events](const MQTT::Message& m) {
            events.add("message", m.topic() + "|" + m.payload());
        });
    }

    static bool connectAndWait(MQTT::Client& client, Events& events) {
        client.connect();
        return events.waitCount("connected", 1, std::chrono::seconds(20));
    }
};

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A server that never answers: a listening socket on 127.0.0.1 that never
// accepts, so a connect either hangs in the queue or is never answered.
class SilentServer {
public:
    SilentServer() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(addr);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            listen(m_fd, 0) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            return;
        m_port = ntohs(addr.sin_port);
    }
    ~SilentServer() {
        if (m_fd >= 0)
            close(m_fd);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return m_port; }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace

TEST(MqttClientRandom, BoundsIncludedAndEmptyRanges) {
    EXPECT_EQ(MQTT::Client::random(0, 0), 0);
    EXPECT_EQ(MQTT::Client::random(3, -1), 0);
    EXPECT_EQ(MQTT::Client::random(5, 5), 5);
    std::set<int> seen;
    for (int i = 0; i < 400; ++i) {
        int value = MQTT::Client::random(0, 3);
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 3);
        seen.insert(value);
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3}));
    int swapped = MQTT::Client::random(7, 2); // reversed bounds stay in range
    EXPECT_GE(swapped, 2);
    EXPECT_LE(swapped, 7);
}

TEST_F(MqttClientTest, BasePrefixesTopicsAndFiltersMessages) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("#"));

    Events events;
    MQTT::Client client;
    record(client, events);
    client.setUrl(broker->address());
    client.setClientId("base-client");
    client.setBase("tuvik/device");
    ASSERT_TRUE(connectAndWait(client, events));

    client.subscribe("status", 0);
    ASSERT_TRUE(events.waitCount("subscribed", 1));
    EXPECT_EQ(events.details("subscribed")[0], "tuvik/device/status");

    EXPECT_TRUE(client.publish("info", "hi", 0, false));
    EXPECT_TRUE(client.publish("doc", json{{"b", 1}, {"a", "é"}}, 0, false));
    EXPECT_TRUE(client.publish("ordered", ordered_json{{"b", 1}, {"a", 2}}, 1, false));
    ASSERT_TRUE(peer.waitFor("tuvik/device/ordered"));
    ASSERT_TRUE(events.waitCount("sent", 1)); // the QoS 1 publication was acknowledged
    ASSERT_TRUE(peer.waitFor("tuvik/device/info"));
    EXPECT_EQ(peer.on("tuvik/device/info")[0].payload, "hi");
    EXPECT_EQ(peer.on("tuvik/device/doc")[0].payload, "{\"a\":\"é\",\"b\":1}");
    EXPECT_EQ(peer.on("tuvik/device/ordered")[0].payload, "{\"b\":1,\"a\":2}");

    // Subscriptions made without a base reach outside it; with the base back,
    // what arrives from there is dropped, and a plain-text prefix still passes.
    client.setBase("");
    client.subscribe("other/#", 0);
    client.subscribe("tuvik/devicex/#", 0);
    ASSERT_TRUE(events.waitCount("subscribed", 3));
    EXPECT_TRUE(contains(events.details("subscribed"), "other/#"));
    client.setBase("tuvik/device");

    ASSERT_TRUE(peer.publish("other/x", "dropped"));
    ASSERT_TRUE(peer.publish("tuvik/devicex/a", "prefix"));
    ASSERT_TRUE(peer.publish("tuvik/device/status", "inside"));
    ASSERT_TRUE(events.waitCount("message", 2));
    EXPECT_EQ(events.details("message"),
              (std::vector<std::string>{"tuvik/devicex/a|prefix", "tuvik/device/status|inside"}));
}

TEST_F(MqttClientTest, HandlersTakeTheirExactTopicOnly) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());

    Events events;
    MQTT::Client client;
    record(client, events);
    client.setUrl(broker->address());
    client.setBase("h");
    ASSERT_TRUE(connectAndWait(client, events));

    client.subscribe(
        "a/b", [&](const MQTT::Message& m) { events.add("handler a/b", m.payload()); }, 0);
    client.subscribe(
        "a/+", [&](const MQTT::Message& m) { events.add("handler a/+", m.topic()); }, 0);
    client.subscribe("end", 0);
    ASSERT_TRUE(events.waitCount("subscribed", 3));

    ASSERT_TRUE(peer.publish("h/a/b", "1"));
    ASSERT_TRUE(peer.publish("h/a/c", "2"));
    ASSERT_TRUE(peer.publish("h/end", "3"));
    ASSERT_TRUE(events.waitCount("message", 2));
    EXPECT_EQ(events.details("message"), (std::vector<std::string>{"h/a/c|2", "h/end|3"}));
    EXPECT_GE(events.count("handler a/b"), 1u);
    EXPECT_EQ(events.count("handler a/+"), 0u);
}

TEST_F(MqttClientTest, HandlerUnsubscribingItself) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());

    Events events;
    MQTT::Client client;
    record(client, events);
    client.setUrl(broker->address());
    ASSERT_TRUE(connectAndWait(client, events));

    client.subscribe(
        "self",
        [&](const MQTT::Message& m) {
            events.add("handler", m.payload());
            client.unsubscribe("self");
        },
        0);
    client.subscribe("end", 0);
    ASSERT_TRUE(events.waitCount("subscribed", 2));

    ASSERT_TRUE(peer.publish("self", "1"));
    ASSERT_TRUE(events.waitCount("unsubscribed", 1));
    EXPECT_EQ(events.details("unsubscribed")[0], "self");
    ASSERT_TRUE(peer.publish("self", "2"));
    ASSERT_TRUE(peer.publish("end", "a"));
    ASSERT_TRUE(events.waitCount("message", 1));
    EXPECT_EQ(events.details("handler"), std::vector<std::string>{"1"});
    EXPECT_EQ(events.details("message"), std::vector<std::string>{"end|a"});

    // Once another subscription covers the topic, it goes to messageReceived.
    client.subscribe("#", 0);
    ASSERT_TRUE(events.waitCount("subscribed", 3));
    ASSERT_TRUE(peer.publish("self", "3"));
    ASSERT_TRUE(events.waitCount("message", 2));
    EXPECT_EQ(events.details("message")[1], "self|3");
    EXPECT_EQ(events.count("handler"), 1u);
}

TEST_F(MqttClientTest, UnsubscribeWithoutHandlerSendsNothing) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());

    Events events;
    MQTT::Client client;
    record(client, events);
    client.setUrl(broker->address());
    client.setClientId("no-unsubscribe");
    ASSERT_TRUE(connectAndWait(client, events));

    client.subscribe("plain", 0);
    ASSERT_TRUE(events.waitCount("subscribed", 1));
    client.unsubscribe("plain");
    client.unsubscribe("never-subscribed");
    client.subscribe("sync", 0); // the broker handles a client's packets in order
    ASSERT_TRUE(events.waitCount("subscribed", 2));

    EXPECT_EQ(broker->log().find("Received UNSUBSCRIBE from no-unsubscribe"), std::string::npos);
    ASSERT_TRUE(peer.publish("plain", "still"));
    ASSERT_TRUE(events.waitCount("message", 1));
    EXPECT_EQ(events.details("message")[0], "plain|still");
}

TEST_F(MqttClientTest, HandlerSubscribedBeforeConnectingMustBeRenewed) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());

    Events events;
    MQTT::Client client;
    record(client, events);
    client.setUrl(broker->address());
    auto handler = [&](const MQTT::Message& m) { events.add("handler", m.payload()); };
    client.subscribe("early", handler, 0); // no broker connection object yet
    ASSERT_TRUE(connectAndWait(client, events));

    client.subscribe("end", 0);
    ASSERT_TRUE(events.waitCount("subscribed", 1));
    ASSERT_TRUE(peer.publish("early", "lost"));
    ASSERT_TRUE(peer.publish("end", "x"));
    ASSERT_TRUE(events.waitCount("message", 1));
    EXPECT_EQ(events.count("subscribed"), 1u);
    EXPECT_EQ(events.count("handler"), 0u);

    client.subscribe("early", handler, 0);
    ASSERT_TRUE(events.waitCount("subscribed", 2));
    ASSERT_TRUE(peer.publish("early", "heard"));
    ASSERT_TRUE(events.waitCount("handler", 1));
    EXPECT_EQ(events.details("handler")[0], "heard");
}

TEST_F(MqttClientTest, RpcRepliesAndErrorReplies) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("tuvik/device/#"));

    LogCopy log(path("log"));
    Events events;
    MQTT::Client client;
    record(client, events);
    client.setUrl(broker->address());
    client.setBase("tuvik/device");
    client.messageReceived.connect([](const MQTT::Message& m) {
        if (m.command() == "status" || m.isRpcResponse())
            throw std::runtime_error("oops");
    });
    ASSERT_TRUE(connectAndWait(client, events));
    client.subscribe("status", 0);
    client.subscribe("a/response/5", 0);
    client.subscribe(
        "a/b/request/17", [](const MQTT::Message&) { throw std::runtime_error("oops"); }, 0);
    client.subscribe(
        "c/request/1", [](const MQTT::Message&) { throw std::runtime_error("bad \xff"); }, 0);
    ASSERT_TRUE(events.waitCount("subscribed", 4));

    struct Case {
        const char* name;
        std::function<void()> act;
        const char* topic;
        const char* payload;
    };
    const Case cases[] = {
        {"ok reply",
         [&] {
             client.publishRPCOk("a/b", "17", json{{"x", 1}});
         },
         "tuvik/device/a/b/response/17", "{\"completed\":true,\"data\":{\"x\":1}}"},
        {"error reply", [&] { client.publishRPCError("a/b", "17", 3, "failed"); },
         "tuvik/device/a/b/response/17",
         "{\"completed\":false,\"error\":{\"cmd\":\"a/b\",\"code\":3,\"desc\":\"failed\"}}"},
        {"throwing handler", [&] { peer.publish("tuvik/device/a/b/request/17", "{}"); },
         "tuvik/device/a/b/response/17", "{\"completed\":false,\"error\":\"oops\"}"},
        {"throwing slot", [&] { peer.publish("tuvik/device/status", "{}"); }, "tuvik/device/error",
         "oops"},
        {"text that is not UTF-8", [&] { peer.publish("tuvik/device/c/request/1", "{}"); },
         "tuvik/device/c/response/1", "{\"completed\":false,\"error\":\"bad \xEF\xBF\xBD\"}"},
    };
    for (const Case& c : cases) {
        size_t before = peer.on(c.topic).size();
        c.act();
        ASSERT_TRUE(peer.waitFor(c.topic, before + 1)) << c.name;
        Received reply = peer.on(c.topic)[before];
        EXPECT_EQ(reply.payload, c.payload) << c.name;
        EXPECT_EQ(reply.qos, 0) << c.name;
    }
    EXPECT_TRUE(log.contains("[MQTT] ERROR: Invalid JSON received : oops")) << log.text();

    // A response whose slot throws gets no reply: the error reply that comes
    // after it proves the client handled it.
    ASSERT_TRUE(peer.publish("tuvik/device/a/response/5", "{}"));
    size_t errors = peer.on("tuvik/device/error").size();
    ASSERT_TRUE(peer.publish("tuvik/device/status", "{}"));
    ASSERT_TRUE(peer.waitFor("tuvik/device/error", errors + 1));
    EXPECT_EQ(peer.on("tuvik/device/a/response/5").size(), 1u); // the peer's own
}

TEST_F(MqttClientTest, TopicOfSixtyThousandCharacters) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("tuvik/device/#"));

    Events events;
    MQTT::Client client;
    record(client, events);
    client.setUrl(broker->address());
    client.setBase("tuvik/device");
    client.messageReceived.connect([&client](const MQTT::Message& m) {
        if (!m.isRpcRequest())
            return;
        if (m.payload() == "fail")
            throw std::runtime_error("oops");
        client.publishRPCOk(m.command(), m.rpcId(), json{{"length", m.command().size()}});
    });
    ASSERT_TRUE(connectAndWait(client, events));
    client.subscribe("#", 0);
    ASSERT_TRUE(events.waitCount("subscribed", 1));

    const std::string command(59980, 'c');
    const std::string request = "tuvik/device/" + command + "/request/7";
    const std::string response = "tuvik/device/" + command + "/response/7";
    ASSERT_GE(request.size(), 60000u);
    ASSERT_TRUE(peer.publish(request, "ok"));
    ASSERT_TRUE(peer.waitFor(response));
    EXPECT_EQ(peer.on(response)[0].payload, "{\"completed\":true,\"data\":{\"length\":59980}}");
    ASSERT_TRUE(peer.publish(request, "fail"));
    ASSERT_TRUE(peer.waitFor(response, 2));
    EXPECT_EQ(peer.on(response)[1].payload, "{\"completed\":false,\"error\":\"oops\"}");
}

// The broker crashes and comes back: the client retries every 5 s plus up to
// the maximum extra delay, and stops retrying once disconnect() is called.
TEST_F(MqttClientTest, ReconnectsWithBackOffAfterBrokerCrash) {
    auto broker = startBroker();
    Events events;
    MQTT::Client client;
    record(client, events);
    client.setUrl(broker->address());
    client.setMqttReconnectDelayMaxSec(2);
    ASSERT_TRUE(connectAndWait(client, events));

    broker->kill9();
    ASSERT_TRUE(events.waitCount("disconnected", 1));
    ASSERT_TRUE(events.waitCount("connectFailed", 2, std::chrono::seconds(30)));
    ASSERT_TRUE(broker->restart());
    ASSERT_TRUE(events.waitCount("connected", 2, std::chrono::seconds(30)));

    // Bounds only: a timer never fires early, and 5 s slack covers a slow
    // machine; the library notices a refused connect within a poll cycle.
    auto lost = events.times("disconnected")[0];
    auto failed = events.times("connectFailed");
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_GE(seconds(failed[0] - lost), 4.5);
    EXPECT_LE(seconds(failed[0] - lost), 12.0);
    EXPECT_GE(seconds(failed[1] - failed[0]), 4.5);
    EXPECT_LE(seconds(failed[1] - failed[0]), 12.0);
    EXPECT_GE(seconds(events.times("connected")[1] - failed[1]), 4.5);
    EXPECT_EQ(events.details("connectFailed")[0], "Connection timeout");

    // A disconnect while the retry timer runs: the waiter still hears
    // `disconnected`, and no attempt follows.
    broker->kill9();
    ASSERT_TRUE(events.waitCount("disconnected", 2));
    EXPECT_FALSE(client.disconnect());
    ASSERT_TRUE(events.waitCount("disconnected", 3));
    ASSERT_TRUE(broker->restart());
    size_t attempts = events.count("connected") + events.count("connectFailed");
    EXPECT_FALSE(events.waitCount("connected", 3, std::chrono::seconds(9)));
    EXPECT_EQ(events.count("connected") + events.count("connectFailed"), attempts);
}

TEST_F(MqttClientTest, DisconnectWithoutConnectionStillSignals) {
    Events events;
    MQTT::Client client;
    record(client, events);
    EXPECT_FALSE(client.disconnect());
    EXPECT_TRUE(client.disconnected.semaphore.Wait(5000));
    EXPECT_EQ(events.count("disconnected"), 1u);
}

// disconnect() before the broker has answered CONNECT: the owner has already
// been told the client is down, so the connection that comes up late is
// closed at once and never announced; a later connect() works as usual.
TEST_F(MqttClientTest, DisconnectWhileTheConnectIsUnderWay) {
    auto broker = startBroker();
    rig::Relay slow(broker->port(), std::chrono::milliseconds(0));
    slow.holdAnswers(); // CONNACK, until the disconnect has been made
    ASSERT_TRUE(slow.start());

    Events events;
    MQTT::Client client;
    record(client, events);
    client.setUrl(slow.address());
    client.setClientId("late-connack");
    client.connect();
    ASSERT_TRUE(rig::waitUntil([&] {
        return broker->log().find("as late-connack") != std::string::npos;
    })) << broker->log();
    ASSERT_EQ(slow.bytesToClient(), 0u) << "the relay let CONNACK through early";

    EXPECT_FALSE(client.disconnect());
    ASSERT_TRUE(events.waitCount("disconnected", 1));
    slow.letAnswersGo();
    ASSERT_TRUE(rig::waitUntil([&] {
        return broker->log().find("Received DISCONNECT from late-connack") != std::string::npos;
    })) << "the late connection was left open";
    EXPECT_FALSE(client.isConnected());

    client.connect();
    ASSERT_TRUE(events.waitCount("connected", 1, std::chrono::seconds(20)));
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(events.count("connected"), 1u);
    EXPECT_EQ(events.count("disconnected"), 1u);
}

namespace {

// How a connection goes down and comes back up again.
struct Bounce {
    const char* name;
    std::function<void(MQTT::Client&, rig::Broker&)> drop;
    std::function<void(MQTT::Client&, rig::Broker&)> restore;
};

void PrintTo(const Bounce& bounce, std::ostream* out) {
    *out << bounce.name;
}

} // namespace

class MqttClientBounce : public MqttClientTest, public ::testing::WithParamInterface<Bounce> {};

// Owners track the connection from `connected` and `disconnected`: while a
// slot of the end of one connection is still running, the next connection's
// `connected` must wait for it, or the owner ends up taking a live connection
// for lost.
TEST_P(MqttClientBounce, ConnectedWaitsForTheSlotsOfTheEarlierEnd) {
    auto broker = startBroker();
    Events events;
    std::atomic<bool> up{false};
    MQTT::Client client;
    // Lets the held slot go however the test ends, before the client goes.
    struct Release {
        Events& events;
        ~Release() { events.add("release"); }
    } release{events};
    client.connected.connect([&] {
        up = true;
        events.add("connected");
    });
    client.disconnected.connect([&] {
        events.add("held");
        events.waitCount("release", 1, std::chrono::seconds(60));
        up = false;
        events.add("disconnected");
    });
    client.setUrl(broker->address());
    client.connect();
    ASSERT_TRUE(events.waitCount("connected", 1, std::chrono::seconds(20)));

    GetParam().drop(client, *broker);
    ASSERT_TRUE(events.waitCount("held", 1));
    GetParam().restore(client, *broker);
    ASSERT_TRUE(rig::waitUntil([&] { return client.isConnected(); }, std::chrono::seconds(30)));
    // Time for a `connected` that does not wait to show itself.
    events.waitCount("connected", 2, std::chrono::seconds(3));
    events.add("release");

    ASSERT_TRUE(events.waitCount("connected", 2, std::chrono::seconds(20)));
    ASSERT_TRUE(events.waitCount("disconnected", 1));
    EXPECT_TRUE(events.times("disconnected")[0] < events.times("connected")[1])
        << "the end of the first connection reached its slots after the second connection";
    EXPECT_TRUE(up);
    EXPECT_TRUE(client.isConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, MqttClientBounce,
    ::testing::Values(
        // Lost, and found again by the client's own retry 5 s later.
        Bounce{"BrokerCrashes", [](MQTT::Client&, rig::Broker& broker) { broker.kill9(); },
               [](MQTT::Client&, rig::Broker& broker) { ASSERT_TRUE(broker.restart()); }},
        Bounce{"OwnerDisconnectsAndConnects",
               [](MQTT::Client& client, rig::Broker&) { client.disconnect(); },
               [](MQTT::Client& client, rig::Broker&) { client.connect(); }}),
    [](const ::testing::TestParamInfo<Bounce>& info) { return info.param.name; });

// The daemon dies with kill -9: the broker publishes its last will, retained,
// on the status topic under the base.
TEST_F(MqttClientTest, LastWillWhenTheProcessIsKilled) {
    auto broker = startBroker();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child never returns into the test framework.
        close(ready[0]);
        MQTT::Client client;
        client.setUrl(broker->address());
        client.setClientId("will-child");
        client.setBase("tuvik/device");
        client.setWill("status", "{\"state\":\"offline\"}");
        client.connected.connect([&] {
            if (write(ready[1], "c", 1) != 1)
                _exit(2);
        });
        client.connect();
        for (;;)
            pause();
    }
    close(ready[1]);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{child};

    pollfd fd{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 20000), 1) << broker->log();
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    Peer live(broker->address(), "live-peer");
    ASSERT_TRUE(live.connect());
    ASSERT_TRUE(live.subscribe("tuvik/device/#"));
    kill(child, SIGKILL);
    ASSERT_TRUE(live.waitFor("tuvik/device/status"));
    EXPECT_EQ(live.on("tuvik/device/status")[0].payload, "{\"state\":\"offline\"}");
    EXPECT_EQ(live.on("tuvik/device/status")[0].qos, 0);

    Peer late(broker->address(), "late-peer");
    ASSERT_TRUE(late.connect());
    ASSERT_TRUE(late.subscribe("tuvik/device/status"));
    ASSERT_TRUE(late.waitFor("tuvik/device/status"));
    EXPECT_TRUE(late.on("tuvik/device/status")[0].retained);
}

TEST_F(MqttClientTest, SslUrlVerifiesTheServer) {
    rig::TlsFiles trusted, stranger;
    ASSERT_TRUE(rig::makeTlsFiles(dir(), trusted, "trusted"));
    ASSERT_TRUE(rig::makeTlsFiles(dir(), stranger, "stranger"));
    rig::Broker::Options options;
    options.certFile = trusted.certFile;
    options.keyFile = trusted.keyFile;
    options.caFile = trusted.caFile;
    auto broker = startBroker(options);

    for (bool trust : {true, false}) {
        setenv("SSL_CERT_FILE", (trust ? trusted.caFile : stranger.caFile).c_str(), 1);
        Events events;
        MQTT::Client client;
        record(client, events);
        client.setUrl(broker->sslAddress());
        client.connect();
        ASSERT_TRUE(rig::waitUntil(
            [&] { return events.count("connected") + events.count("connectFailed") > 0; },
            std::chrono::seconds(20)));
        EXPECT_EQ(events.count("connected"), trust ? 1u : 0u) << trust;
        client.disconnect();
    }
}

TEST_F(MqttClientTest, CredentialsFromTheClient) {
    ASSERT_TRUE(rig::makePasswordFile(path("passwd"), "dev", "s3cret"));
    rig::Broker::Options options;
    options.anonymous = false;
    options.passwordFile = path("passwd");
    auto broker = startBroker(options);

    for (const char* password : {"s3cret", "wrong"}) {
        Events events;
        MQTT::Client client;
        record(client, events);
        client.setUrl(broker->address());
        client.setUsername("dev");
        client.setPassword(password);
        client.connect();
        ASSERT_TRUE(rig::waitUntil(
            [&] { return events.count("connected") + events.count("connectFailed") > 0; },
            std::chrono::seconds(20)));
        if (std::string(password) == "s3cret")
            EXPECT_EQ(events.count("connected"), 1u);
        else
            EXPECT_EQ(events.details("connectFailed"), std::vector<std::string>{"Not authorized"});
    }
}

// Owners rebuild clients often: a client going away at any moment must not be
// touched afterwards by its emission threads, timer or library callbacks.
TEST_F(MqttClientTest, ClientsGoingAwayMidEvent) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());

    // From inside its own `connected` slot.
    {
        Events events;
        auto client = std::make_unique<MQTT::Client>();
        MQTT::Client* raw = client.get();
        raw->connected.connect([&] {
            client.reset();
            events.add("gone");
        });
        raw->setUrl(broker->address());
        raw->connect();
        ASSERT_TRUE(events.waitCount("gone", 1, std::chrono::seconds(20)));
    }

    // While a slow `connected` slot runs on another thread: the destructor
    // waits for it.
    {
        Events events;
        auto client = std::make_unique<MQTT::Client>();
        client->connected.connect([&] {
            events.add("entered");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            events.add("left");
        });
        client->setUrl(broker->address());
        client->connect();
        ASSERT_TRUE(events.waitCount("entered", 1, std::chrono::seconds(20)));
        client.reset();
        EXPECT_EQ(events.count("left"), 1u);
    }

    // From inside a message handler, on the library's thread, which must stay
    // free for the other connections.
    {
        Events events;
        auto client = std::make_unique<MQTT::Client>();
        record(*client, events);
        client->setUrl(broker->address());
        client->setClientId("handler-destroyed");
        ASSERT_TRUE(connectAndWait(*client, events));
        client->subscribe(
            "go", [&](const MQTT::Message&) { client.reset(); }, 0);
        ASSERT_TRUE(events.waitCount("subscribed", 1));
        ASSERT_TRUE(peer.subscribe("after"));
        ASSERT_TRUE(peer.publish("go", "now"));
        ASSERT_TRUE(rig::waitUntil([&] {
            return broker->log().find("Received DISCONNECT from handler-destroyed") !=
                   std::string::npos;
        }));
        ASSERT_TRUE(peer.publish("after", "served"));
        ASSERT_TRUE(peer.waitFor("after"));
    }

    // Right after connect(), while the connect thread may still run, and
    // while the retry timer waits after a failed connect.
    for (int i = 0; i < 10; ++i) {
        MQTT::Client client;
        client.setUrl(broker->address());
        client.connect();
    }
    {
        Events events;
        MQTT::Client client;
        record(client, events);
        client.setUrl("tcp://127.0.0.1:" + std::to_string(rig::freePort()));
        client.connect();
        ASSERT_TRUE(events.waitCount("connectFailed", 1, std::chrono::seconds(20)));
    }
}

// A connect beside a live connection sends a few UNSUBSCRIBE packets on that
// connection to wake the library's receive thread. A server that never answers
// must not turn that into a stream of packets to the other broker (a real
// ThingsBoard records each as device activity): a few in the first attempt's
// quick rounds at most, none on the retries after it failed.
TEST_F(MqttClientTest, WakeUpPacketsAreBoundedWhileAServerNeverAnswers) {
    auto broker = startBroker();
    Events live;
    MQTT::Client sibling;
    record(sibling, live);
    sibling.setUrl(broker->address());
    sibling.setClientId("live-sibling");
    ASSERT_TRUE(connectAndWait(sibling, live));

    SilentServer silent;
    ASSERT_GT(silent.port(), 0);
    Events events;
    MQTT::Client client;
    record(client, events);
    client.setUrl(silent.address());
    const std::string wake = "Received UNSUBSCRIBE from live-sibling";
    client.connect();
    ASSERT_TRUE(events.waitCount("connectFailed", 1, std::chrono::seconds(20)));
    const size_t firstAttempt = occurrences(broker->log(), wake);
    EXPECT_LE(firstAttempt, 10u) << broker->log();

    // The retry, 5 s later, fails the same way without a single wake-up.
    ASSERT_TRUE(events.waitCount("connectFailed", 2, std::chrono::seconds(30)));
    client.disconnect();
    EXPECT_EQ(occurrences(broker->log(), wake), firstAttempt);
    EXPECT_EQ(events.count("connected"), 0u);
    EXPECT_TRUE(sibling.isConnected());
}

namespace {

std::atomic<int> g_traceBelowError{0};

// Entries of the trace start with their date; the banner the library prints
// whenever it sets itself up anew does not count.
void countTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
    const std::string text = message ? message : "";
    const bool entry =
        text.size() > 9 && text[8] == ' ' && std::all_of(text.begin(), text.begin() + 8, ::isdigit);
    if (entry && level < MQTTASYNC_TRACE_ERROR)
        ++g_traceBelowError;
}

} // namespace

// The library's trace of every function entry and exit costs a third of each
// message: only errors are kept unless someone asks for more.
TEST_F(MqttClientTest, LibraryTraceKeepsOnlyErrors) {
    auto broker = startBroker();
    auto traffic = [&] {
        Events events;
        MQTT::Client client;
        record(client, events);
        client.setUrl(broker->address());
        EXPECT_TRUE(connectAndWait(client, events));
        EXPECT_TRUE(client.publish("t", "x", 1, false));
        EXPECT_TRUE(events.waitCount("sent", 1));
    };
    MQTTAsync_setTraceCallback(countTrace);
    traffic();
    EXPECT_EQ(g_traceBelowError.load(), 0);

    // The library's own default level would have reported it all.
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_MINIMUM);
    traffic();
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    MQTTAsync_setTraceCallback(nullptr);
    EXPECT_GT(g_traceBelowError.load(), 0);
}

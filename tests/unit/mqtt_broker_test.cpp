/*
 * Tests MQTTClient, a listener-based wrapper over the Paho async client. Pure helpers are checked
 * without a broker: connect return-code reasons, the in-memory persistence store, server URI
 * splitting and address substitution. All other tests start a local broker through the rig and
 * drive the wrapper against it: round trips, credentials, TLS, name lookups kept off the library's
 * threads, destruction from inside callbacks, reconnect storms and requests left unsent. Recorder
 * turns each listener callback into a named event, and connectOutcome waits for the first
 * connected or connectFailed. A Peer is an independent connection used to publish and to watch
 * what the wrapper sends.
 */
#include "MQTTClient.h"

#include "Dns.h"
#include "Relay.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

using namespace mqtttest;

namespace {

// Records every report of the broker connection as an event.
class Recorder : public MQTTClientListener {
public:
    // Written from the library's callback threads and read by the test thread through count,
    // details and waitCount.
    Events events;

    void onConnected() override { events.add("connected"); }
    void onDisconnected() override { events.add("disconnected"); }
    void onSubscribed(const std::string& topic) override { events.add("subscribed", topic); }
    void onUnsubscribed(const std::string& topic) override { events.add("unsubscribed", topic); }
    void onMessageSent(int id) override { events.add("sent", std::to_string(id)); }
    void onMessageDelivered(int id) override { events.add("delivered", std::to_string(id)); }
    // Packs topic, payload, QoS and retained flag into one string, so a single comparison checks
    // all four.
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override {
        events.add("message", topic + "|" + payload + "|" + std::to_string(qos) + "|" +
                                  (retained ? "retained" : "live"));
    }
    void onConnectFailed(const std::string& reason) override {
        events.add("connectFailed", reason);
    }
    void onSubscribeFailed(const std::string& topic) override {
        events.add("subscribeFailed", topic);
    }
    void onUnsubscribeFailed(const std::string& topic) override {
        events.add("unsubscribeFailed", topic);
    }
    void onMessageSendFailed(int id) override { events.add("sendFailed", std::to_string(id)); }
};

class MqttBrokerTest : public rig::RigTest {
protected:
    // TLS tests set SSL_CERT_FILE; unsetting it here keeps it from reaching later tests in the
    // same process.
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        rig::RigTest::TearDown();
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. The
    // broker is returned even if it failed to start, and its log shows why.
    std::unique_ptr<rig::Broker> startBroker(rig::Broker::Options options = {}) {
        auto broker = std::make_unique<rig::Broker>(path("broker"), options);
        EXPECT_TRUE(broker->start()) << broker->log();
        return broker;
    }

    // Connects and waits for the outcome: "" when connected, else the reason.
    static std::string connectOutcome(MQTTClient& client, Recorder& recorder) {
        // connect() returns at once; the result only arrives later through the recorder.
        client.connect();
        bool done = rig::waitUntil(
            [&] {
                // Either event ends the wait. If both are present, the connected check below takes
                // priority.
                return recorder.events.count("connected") + recorder.events.count("connectFailed") >
                       0;
            },
            std::chrono::seconds(20));
        if (!done)
            return "no outcome";
        if (recorder.events.count("connected") > 0)
            return "";
        // Returns the first failure's reason, which is the one for this connect.
        return recorder.events.details("connectFailed").front();
    }
};

} // namespace

TEST(MqttConnectReasons, ReturnCodeTable) {
    // Codes 0 to 5 get their CONNACK names, and -1 means a timeout. Anything else, above 5 or
    // below -1, is "Unknown reason".
    const std::pair<int, const char*> cases[] = {
        {0, "Connection accepted"},       {1, "Unacceptable protocol version"},
        {2, "Identifier rejected"},       {3, "Service unavailable"},
        {4, "Bad user name or password"}, {5, "Not authorized"},
        {-1, "Connection timeout"},       {6, "Unknown reason"},
        {-14, "Unknown reason"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MQTTConnectListener::reason(c.first), c.second) << c.first;
}

TEST(MqttPersistence, MemoryStore) {
    MQTTMemoryPersistence store;
    const std::string a = "ab", empty, c = "c", x = "x";
    // put concatenates its buffers and an empty buffer adds nothing: "ab" + "" + "c" gives "abc".
    store.put("k2", {mqtt::string_view(a), mqtt::string_view(empty), mqtt::string_view(c)});
    EXPECT_EQ(store.get("k2"), "abc");
    store.put("k1", {mqtt::string_view(x)});
    // Putting an existing key replaces its value rather than appending to it.
    store.put("k2", {mqtt::string_view(c)});
    EXPECT_EQ(store.get("k2"), "c");

    // k2 was stored first, yet k1 is listed first.
    mqtt::string_collection keys = store.keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], "k1");
    EXPECT_EQ(keys[1], "k2");
    EXPECT_TRUE(store.contains_key("k1"));
    EXPECT_FALSE(store.contains_key("k3"));

    // A missing key makes both get and remove throw persistence_exception with return code -2.
    try {
        store.get("k3");
        ADD_FAILURE() << "a missing key was found";
    } catch (const mqtt::persistence_exception& e) {
        EXPECT_EQ(e.get_return_code(), -2);
        EXPECT_EQ(e.get_message(), "MQTTMemoryPersistance::get(): Key not found.");
    }
    try {
        store.remove("k3");
        ADD_FAILURE() << "a missing key was removed";
    } catch (const mqtt::persistence_exception& e) {
        EXPECT_EQ(e.get_return_code(), -2);
    }

    store.remove("k1");
    EXPECT_FALSE(store.contains_key("k1"));
    store.clear();
    EXPECT_EQ(store.keys().size(), 0u);
}

// Before connect() the wrapper has no library client and no token, so every request returns false
// and wait fails even with -1. disconnect reports nothing to the listener.
TEST_F(MqttBrokerTest, RequestsBeforeAnyConnectAreRefused) {
    Recorder recorder;
    MQTTClient client(&recorder);
    EXPECT_FALSE(client.disconnect(0));
    EXPECT_FALSE(client.subscribe("a", 0));
    EXPECT_FALSE(client.unsubscribe("a"));
    EXPECT_FALSE(client.publish("a", "x", 0, false));
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.wait(100));
    EXPECT_FALSE(client.wait(-1)); // no token: nothing to wait for
    EXPECT_EQ(recorder.events.count("disconnected"), 0u);
}

TEST_F(MqttBrokerTest, RoundTripThroughTheBroker) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());
    // The retained message is published before the wrapper subscribes, so it comes back with the
    // retained flag set and QoS 1.
    ASSERT_TRUE(peer.publish("t/r", "kept", 1, true));
    ASSERT_TRUE(peer.subscribe("out/#"));

    Recorder recorder;
    MQTTClient client(&recorder);
    client.setUrl(broker->address());
    client.setClientId("wrapper-1");
    ASSERT_EQ(connectOutcome(client, recorder), "");
    EXPECT_TRUE(client.isConnected());

    ASSERT_TRUE(client.subscribe("t/#", 1));
    ASSERT_TRUE(recorder.events.waitCount("subscribed", 1));
    EXPECT_EQ(recorder.events.details("subscribed").front(), "t/#");
    ASSERT_TRUE(recorder.events.waitCount("message", 1));
    EXPECT_EQ(recorder.events.details("message")[0], "t/r|kept|1|retained");

    ASSERT_TRUE(peer.publish("t/live", "now", 0, false));
    ASSERT_TRUE(recorder.events.waitCount("message", 2));
    EXPECT_EQ(recorder.events.details("message")[1], "t/live|now|0|live");

    ASSERT_TRUE(client.publish("out/1", "hello", 1, false));
    // Waits up to 10 s for the publish token just issued.
    EXPECT_TRUE(client.wait(10000));
    ASSERT_TRUE(recorder.events.waitCount("sent", 1));
    ASSERT_TRUE(recorder.events.waitCount("delivered", 1));
    // For QoS 1, sent and delivered carry the same message id. The id is nonzero because MQTT
    // packet identifiers start at 1.
    EXPECT_EQ(recorder.events.details("sent"), recorder.events.details("delivered"));
    EXPECT_NE(recorder.events.details("sent").front(), "0");
    ASSERT_TRUE(peer.waitFor("out/1"));
    EXPECT_EQ(peer.on("out/1").front().payload, "hello");

    ASSERT_TRUE(client.unsubscribe("t/#"));
    ASSERT_TRUE(recorder.events.waitCount("unsubscribed", 1));
    EXPECT_EQ(recorder.events.details("unsubscribed").front(), "t/#");

    // A clean disconnect with a 1 s timeout is reported to the listener.
    ASSERT_TRUE(client.disconnect(1000));
    ASSERT_TRUE(recorder.events.waitCount("disconnected", 1));
    EXPECT_FALSE(client.isConnected());
    // A second disconnect is refused by the library: no report.
    EXPECT_FALSE(client.disconnect(0));
}

TEST_F(MqttBrokerTest, CredentialsAreCheckedByTheBroker) {
    // The broker accepts only user dev with password s3cret and refuses anonymous clients.
    ASSERT_TRUE(rig::makePasswordFile(path("passwd"), "dev", "s3cret"));
    rig::Broker::Options options;
    options.anonymous = false;
    options.passwordFile = path("passwd");
    auto broker = startBroker(options);

    struct Case {
        const char* user; // null: no credentials at all
        const char* password;
        const char* outcome;
    };
    // A wrong password, an unknown user and no credentials at all each get return code 5 from the
    // broker.
    const Case cases[] = {
        {"dev", "s3cret", ""},
        {"dev", "wrong", "Not authorized"},
        {"nobody", "s3cret", "Not authorized"},
        {nullptr, nullptr, "Not authorized"},
    };
    // A fresh client and recorder for each case keeps events apart. The shared client id is safe
    // because each client is destroyed before the next case starts.
    for (const Case& c : cases) {
        Recorder recorder;
        MQTTClient client(&recorder);
        client.setUrl(broker->address());
        client.setClientId("cred-client");
        if (c.user) {
            client.setUsername(c.user);
            client.setPassword(c.password);
        }
        EXPECT_EQ(connectOutcome(client, recorder), c.outcome) << (c.user ? c.user : "(none)");
    }
}

TEST_F(MqttBrokerTest, TlsOnlyWithServerCertificateVerification) {
    rig::TlsFiles trusted, stranger;
    // Two separate authorities. The broker uses the trusted one, and SSL_CERT_FILE chooses which
    // one the client trusts in each case.
    ASSERT_TRUE(rig::makeTlsFiles(dir(), trusted, "trusted"));
    ASSERT_TRUE(rig::makeTlsFiles(dir(), stranger, "stranger"));
    rig::Broker::Options options;
    options.certFile = trusted.certFile;
    options.keyFile = trusted.keyFile;
    options.caFile = trusted.caFile;
    auto broker = startBroker(options);

    struct Case {
        const char* name;
        bool ssl;       // ssl:// rather than tcp://
        bool verify;    // setEnableServerCertAuth(true)
        bool trustGood; // the trusted authority in SSL_CERT_FILE
        bool connects;
    };
    const Case cases[] = {
        {"verified", true, true, true, true},
        {"unknown authority", true, true, false, false},
        {"no TLS options", true, false, true, false},
        {"plain TCP to TLS", false, false, true, false},
    };
    for (const Case& c : cases) {
        setenv("SSL_CERT_FILE", (c.trustGood ? trusted.caFile : stranger.caFile).c_str(), 1);
        Recorder recorder;
        MQTTClient client(&recorder);
        client.setUrl(c.ssl ? broker->sslAddress() : broker->address());
        client.setClientId("tls-client");
        if (c.verify)
            client.setEnableServerCertAuth(true);
        std::string outcome = connectOutcome(client, recorder);
        // Each case must reach an outcome within 20 s rather than hang.
        EXPECT_NE(outcome, "no outcome") << c.name;
        EXPECT_EQ(outcome.empty(), c.connects) << c.name << ": " << outcome;
    }
}

TEST_F(MqttBrokerTest, ConnectsThatCannotEvenStart) {
    struct Case {
        std::string url;
        const char* reason;
    };
    // An unknown scheme fails as "Unknown reason". A free port with no listener fails as
    // "Connection timeout".
    const Case cases[] = {
        {"foo://127.0.0.1:1", "Unknown reason"},
        {"tcp://127.0.0.1:" + std::to_string(rig::freePort()), "Connection timeout"},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        MQTTClient client(&recorder);
        client.setUrl(c.url);
        EXPECT_EQ(connectOutcome(client, recorder), c.reason) << c.url;
    }
}

// splitServerUri puts the scheme (with any opening bracket) in head, the name or address in host,
// and the rest in tail. named is set when host is not an IP literal, and keepName for ssl, mqtts,
// ws and wss.
TEST(MqttServerUri, CutWhereTheLibraryCutsIt) {
    struct Case {
        const char* uri;
        const char* head;
        const char* host;
        const char* tail;
        bool named;    // the library would look the host up
        bool keepName; // the library must still get the name
    };
    // A scheme the splitter does not know, including an upper-case one, leaves the whole URI in
    // head with an empty host. An unbracketed "::1:1883" splits at the last colon into host ::1
    // and port 1883.
    const Case cases[] = {
        {"tcp://broker:1883", "tcp://", "broker", ":1883", true, false},
        {"mqtt://broker.example.org:1884", "mqtt://", "broker.example.org", ":1884", true, false},
        {"tcp://broker", "tcp://", "broker", "", true, false},
        {"broker:1883", "", "broker", ":1883", true, false},
        {"tcp://127.0.0.1:1883", "tcp://", "127.0.0.1", ":1883", false, false},
        {"tcp://[::1]:1883", "tcp://[", "::1", "]:1883", false, false},
        {"tcp://[::1]", "tcp://[", "::1", "]", false, false},
        {"tcp://[broker]:1883", "tcp://[", "broker", "]:1883", true, false},
        {"tcp://::1:1883", "tcp://", "::1", ":1883", false, false},
        {"tcp://broker:1883/x", "tcp://", "broker", ":1883/x", true, false},
        {"ssl://broker:8883", "ssl://", "broker", ":8883", true, true},
        {"mqtts://broker:8883", "mqtts://", "broker", ":8883", true, true},
        {"ws://broker:80/mqtt", "ws://", "broker", ":80/mqtt", true, true},
        {"wss://broker/mqtt", "wss://", "broker", "/mqtt", true, true},
        {"tcp://:1883", "tcp://", "", ":1883", false, false},
        {"foo://broker:1", "foo://broker:1", "", "", false, false},
        {"TCP://broker:1", "TCP://broker:1", "", "", false, false},
        {"", "", "", "", false, false},
    };
    for (const Case& c : cases) {
        MQTTClient::ServerUri parts = MQTTClient::splitServerUri(c.uri);
        EXPECT_EQ(parts.head, c.head) << c.uri;
        EXPECT_EQ(parts.host, c.host) << c.uri;
        EXPECT_EQ(parts.tail, c.tail) << c.uri;
        EXPECT_EQ(parts.named, c.named) << c.uri;
        EXPECT_EQ(parts.keepName, c.keepName) << c.uri;
    }
}

TEST(MqttServerUri, AddressInPlaceOfTheName) {
    struct Case {
        const char* uri;
        const char* address;
        const char* result; // "" when refused
    };
    const Case cases[] = {
        {"tcp://broker:1883", "10.0.0.1", "tcp://10.0.0.1:1883"},
        {"broker:1883", "10.0.0.1", "10.0.0.1:1883"},
        {"tcp://broker:1883/x", "10.0.0.1", "tcp://10.0.0.1:1883/x"},
        {"tcp://broker:1883", "2001:db8::1", "tcp://[2001:db8::1]:1883"},
        {"tcp://broker", "2001:db8::1", "tcp://[2001:db8::1]"},
        {"tcp://[broker]:1883", "2001:db8::1", "tcp://[2001:db8::1]:1883"},
        {"tcp://broker]:1883", "10.0.0.1", "tcp://10.0.0.1:1883"},
        {"tcp://[broker:1883", "2001:db8::1", "tcp://[2001:db8::1:1883"},
    };
    for (const Case& c : cases) {
        std::string uri;
        const bool taken =
            MQTTClient::withAddress(MQTTClient::splitServerUri(c.uri), c.address, uri);
        // A refused substitution is compared as "", so one table covers both outcomes.
        EXPECT_EQ(taken ? uri : "", c.result) << c.uri;
    }
}

// A broker name whose server never answers: the library would look it up on
// its one send thread, under the lock of every connection. The attempt fails
// once the connect timeout has passed, while other connections come up and
// carry messages; once the name answers, the next attempt connects, also
// through TLS, which still gets the name.
TEST_F(MqttBrokerTest, BrokerNamesAreLookedUpOffTheLibrarysThreads) {
    // A local DNS server that holds queries until answer() is called. held() counts the queries
    // waiting.
    rig::DnsServer dns;
    ASSERT_TRUE(dns.ok()) << "no UDP port 53 on a loopback address";
    // The client is pointed at that server through a mount namespace of the test's own; the test
    // is skipped where none can be made.
    if (!rig::useNameServer(dns.address(), 30, dir()))
        GTEST_SKIP() << "no mount namespace of our own here";
    rig::TlsFiles tls;
    ASSERT_TRUE(rig::makeTlsFiles(dir(), tls));
    // Lets the TLS client at the end trust the test authority.
    setenv("SSL_CERT_FILE", tls.caFile.c_str(), 1);
    auto broker = startBroker();
    rig::Broker::Options tlsOptions;
    tlsOptions.certFile = tls.certFile;
    tlsOptions.keyFile = tls.keyFile;
    tlsOptions.caFile = tls.caFile;
    auto tlsBroker = std::make_unique<rig::Broker>(path("tls-broker"), tlsOptions);
    ASSERT_TRUE(tlsBroker->start()) << tlsBroker->log();

    const std::string port = std::to_string(broker->port());
    Recorder named;
    MQTTClient namedClient(&named);
    namedClient.setUrl("tcp://broker.wendro.test:" + port);
    namedClient.setClientId("named-client");
    namedClient.connect();
    // The named client's lookup has reached the DNS server and is stuck there.
    ASSERT_TRUE(rig::waitUntil([&] { return dns.held() > 0; }));

    Recorder other;
    MQTTClient otherClient(&other);
    otherClient.setUrl(broker->address());
    otherClient.setClientId("other-client");
    // While that lookup hangs, another client connects, subscribes and gets its own message, so
    // the library's threads were not blocked.
    EXPECT_EQ(connectOutcome(otherClient, other), "");
    ASSERT_TRUE(otherClient.subscribe("held/#", 0));
    ASSERT_TRUE(other.events.waitCount("subscribed", 1));
    ASSERT_TRUE(otherClient.publish("held/x", "through", 0, false));
    EXPECT_TRUE(other.events.waitCount("message", 1));
    // If the lookup had been answered by now, the traffic above would prove nothing.
    EXPECT_GT(dns.held(), 0u) << "the name answered meanwhile: nothing shown";

    // The held lookup ends as a connect timeout within 20 s, without any connected event.
    ASSERT_TRUE(named.events.waitCount("connectFailed", 1, std::chrono::seconds(20)));
    EXPECT_EQ(named.events.details("connectFailed")[0], "Connection timeout");
    EXPECT_EQ(named.events.count("connected"), 0u);

    // From here on queries are answered, so the next connect resolves the name. The failure count
    // stays at 1.
    dns.answer();
    namedClient.connect();
    EXPECT_TRUE(named.events.waitCount("connected", 1, std::chrono::seconds(20)));
    EXPECT_EQ(named.events.count("connectFailed"), 1u);

    Recorder secure;
    MQTTClient secureClient(&secure);
    secureClient.setUrl("ssl://tls.wendro.test:" + std::to_string(tlsBroker->port()));
    secureClient.setEnableServerCertAuth(true);
    secureClient.setClientId("secure-client");
    EXPECT_EQ(connectOutcome(secureClient, secure), "");
}

TEST_F(MqttBrokerTest, DestructionDisconnectsCleanly) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("will/#"));
    {
        Recorder recorder;
        MQTTClient client(&recorder);
        client.setUrl(broker->address());
        client.setClientId("wrapper-will");
        // With a clean disconnect the broker discards the will, so will/w must never be published.
        client.setWill("will/w", "gone", 1, false);
        ASSERT_EQ(connectOutcome(client, recorder), "");
    }
    // The destructor has waited for the disconnect: the broker saw it.
    ASSERT_TRUE(rig::waitUntil([&] {
        // Seeing DISCONNECT in the broker log shows the destructor sent it before returning.
        return broker->log().find("Received DISCONNECT from wrapper-will") != std::string::npos;
    }));
    // The broker's log line comes before its handling of the marker. So once the marker arrives
    // with no will/w, no will was published.
    ASSERT_TRUE(peer.publish("will/marker", "m"));
    ASSERT_TRUE(peer.waitFor("will/marker"));
    EXPECT_TRUE(peer.on("will/w").empty());
}

// The listener goes away from inside a report, on the library's thread: the
// wrapper must close the connection without holding that thread, which also
// serves every other connection of the process (the peer here).
TEST_F(MqttBrokerTest, DestroyedFromInsideItsOwnReport) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("after/#"));

    struct SelfDestroying : Recorder {
        std::unique_ptr<MQTTClient> client;
        void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                               bool retained) override {
            // Destroys the client from inside its own callback on the library's thread. The
            // recorder part still runs afterwards because the listener outlives the client.
            client.reset();
            Recorder::onMessageReceived(topic, payload, qos, retained);
        }
    } listener;
    listener.client = std::make_unique<MQTTClient>(&listener);
    // This raw pointer is only used until the message arrives; after that the client is gone.
    MQTTClient* client = listener.client.get();
    client->setUrl(broker->address());
    client->setClientId("self-destroying");
    client->connect();
    ASSERT_TRUE(listener.events.waitCount("connected", 1));
    ASSERT_TRUE(client->subscribe("go", 0));
    ASSERT_TRUE(listener.events.waitCount("subscribed", 1));
    ASSERT_TRUE(peer.publish("go", "now"));
    ASSERT_TRUE(listener.events.waitCount("message", 1));

    // The peer still being served shows the library thread was not held by the destruction.
    ASSERT_TRUE(peer.publish("after/1", "still served"));
    ASSERT_TRUE(peer.waitFor("after/1"));
    ASSERT_TRUE(rig::waitUntil([&] {
        return broker->log().find("Received DISCONNECT from self-destroying") != std::string::npos;
    }));
}

TEST_F(MqttBrokerTest, NullListenerHearsNothingButFailedDisconnectsAreLogged) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("out"));
    {
        // A null listener must not stop the client from connecting, subscribing and publishing.
        MQTTClient client(nullptr);
        client.setUrl(broker->address());
        client.connect();
        ASSERT_TRUE(rig::waitUntil([&] { return client.isConnected(); }));
        ASSERT_TRUE(client.subscribe("in", 1));
        EXPECT_TRUE(client.wait(10000));
        ASSERT_TRUE(peer.publish("in", "x", 1));
        ASSERT_TRUE(client.publish("out", "y", 1, false));
        ASSERT_TRUE(peer.waitFor("out"));
    }

    LogCopy log(path("log"));
    // The idle client is never connected; it only provides a disconnect token for the direct calls
    // below.
    mqtt::async_client idle("tcp://127.0.0.1:1", "idle");
    mqtt::token tok(mqtt::token::Type::DISCONNECT, idle);
    // Each listener is invoked with a null owner and must return without a report. A disconnect
    // failure is still written to the log.
    MQTTDisconnectListener(nullptr).on_failure(tok);
    MQTTDisconnectListener(nullptr).on_success(tok);
    MQTTConnectListener(nullptr).on_failure(tok);
    MQTTSubscribeListener(nullptr).on_success(tok);
    MQTTPublishListener(nullptr).on_failure(tok);
    EXPECT_TRUE(log.contains("[MQTTClient] Disconnect failed.")) << log.text();
}

// Owners call connect() again on a live connection (a reconnect timer racing a
// manual connect): the old library client still has requests in flight when
// the new one takes over, and the process must survive it with a usable
// connection at the end.
TEST_F(MqttBrokerTest, ReconnectWhileRequestsAreInFlight) {
    auto broker = startBroker();
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());

    Recorder recorder;
    MQTTClient client(&recorder);
    client.setUrl(broker->address());
    client.setClientId("reconnecting");
    ASSERT_EQ(connectOutcome(client, recorder), "");

    // The request thread ignores return values, since requests may be refused while the client is
    // being replaced.
    std::atomic<bool> stop{false};
    std::thread requests([&] {
        while (!stop) {
            client.subscribe("storm/a", 1);
            client.publish("storm/b", "x", 1, false);
            client.unsubscribe("storm/a");
        }
    });
    // 40 connects, one every 50 ms, replace the client for about 2 s while requests are in flight.
    for (int i = 0; i < 40; ++i) {
        client.connect();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    requests.join();

    // Counts connections so far, so that the wait below needs the final connect's own success.
    size_t connects = recorder.events.count("connected");
    client.connect();
    ASSERT_TRUE(recorder.events.waitCount("connected", connects + 1, std::chrono::seconds(20)));
    // The storm's connects take turns and may still replace the connection
    // for a while (each new one starts a clean session): it is usable once
    // one takes a subscription and carries a message on it.
    auto carries = [&] {
        const auto subscribedAfter = [&] {
            auto topics = recorder.events.details("subscribed");
            return std::count(topics.begin(), topics.end(), "after");
        };
        const auto subscribed = subscribedAfter();
        if (!client.isConnected() || !client.subscribe("after", 1) ||
            !rig::waitUntil([&] { return subscribedAfter() > subscribed; },
                            std::chrono::seconds(5)))
            return false;
        size_t messages = recorder.events.count("message");
        return peer.publish("after", "heard", 1) &&
               recorder.events.waitCount("message", messages + 1, std::chrono::seconds(5));
    };
    // Retried for up to 60 s, because storm connects may still be replacing the connection.
    EXPECT_TRUE(rig::waitUntil(carries, std::chrono::seconds(60)));
}

// A request the library took but had not sent when its client was replaced
// stays in the shared store, and the next library client takes it over and
// sends it once connected. An unsubscribe is the one the library could not
// read back: its send thread crashed on it.
TEST_F(MqttBrokerTest, ARequestLeftUnsentIsSentByTheNextConnection) {
    auto broker = startBroker();
    // A relay with no added delay between the client and the broker. hold() stops it forwarding,
    // so the client's writes back up.
    rig::Relay relay(broker->port(), std::chrono::milliseconds(0));
    ASSERT_TRUE(relay.start());
    Peer peer(broker->address());
    ASSERT_TRUE(peer.connect());

    Recorder recorder;
    MQTTClient client(&recorder);
    client.setUrl(relay.address());
    client.setClientId("replaced");
    ASSERT_EQ(connectOutcome(client, recorder), "");

    relay.hold();
    // More than the sockets take in: the library waits to write the rest, and
    // the unsubscribe waits behind it.
    ASSERT_TRUE(client.publish("big", std::string(8 << 20, 'x'), 0, false));
    ASSERT_TRUE(client.unsubscribe("left"));
    const size_t connects = recorder.events.count("connected");
    // Replaces the library client while the publish and unsubscribe are still unsent.
    client.connect(); // the held client is given up and replaced
    ASSERT_TRUE(recorder.events.waitCount("connected", connects + 1, std::chrono::seconds(30)));
    // The unsubscribe left in the store reaches the broker only through the replacement
    // connection.
    ASSERT_TRUE(rig::waitUntil(
        [&] {
            return broker->log().find("Received UNSUBSCRIBE from replaced") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << broker->log();

    size_t subscribed = recorder.events.count("subscribed");
    ASSERT_TRUE(client.subscribe("after", 1));
    ASSERT_TRUE(recorder.events.waitCount("subscribed", subscribed + 1));
    // A fresh subscribe and message round trip shows the replacement connection works after taking
    // over the old request.
    size_t messages = recorder.events.count("message");
    ASSERT_TRUE(peer.publish("after", "heard", 1));
    ASSERT_TRUE(recorder.events.waitCount("message", messages + 1));
}

/*
 * Runs a ThingsboardPeer, a broker that acts as the server side of a ThingsBoard device link, and
 * drives it through plain MQTT clients to check logins, provisioning, getTime, OTA chunks, shared
 * attributes, pushes, drops and restarts. Device wraps a Paho async client and records every
 * message it receives under a mutex, so tests wait on that record and use a getTime round trip as
 * a barrier before checking that nothing else arrived. ThingsboardPeerTest starts a peer with
 * tokens token-A and token-B for each test and owns every Device it creates, destroying them
 * before the peer. StandInTest restarts the same fixture with plugin options for a built-in
 * provisioning key, secret and token, consoles and a reserved daemon client id.
 */
#include "Rig.h"
#include "ThingsboardPeer.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

using nlohmann::json;
using rig::ThingsboardPeer;

namespace {

// One delivered message as the client saw it, in order of arrival.
struct Received {
    std::string topic, payload;
};

// A device as the daemon is one: a plain MQTT 3.1.1 client that subscribes
// only what a test asks for.
class Device {
public:
    // Both callbacks run on Paho's own thread, so they take the mutex before touching the record
    // and then wake any waiter.
    Device(const std::string& address, const std::string& clientId) : m_client(address, clientId) {
        m_client.set_message_callback([this](mqtt::const_message_ptr message) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back({message->get_topic(), message->get_payload_str()});
            m_changed.notify_all();
        });
        m_client.set_connection_lost_handler([this](const std::string&) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lost = true;
            m_changed.notify_all();
        });
    }

    // Waits up to 5 seconds for a clean disconnect and swallows errors, since a destructor must
    // not throw.
    ~Device() {
        try {
            if (m_client.is_connected())
                m_client.disconnect()->wait_for(std::chrono::seconds(5));
        } catch (const std::exception&) {
        }
    }

    // Connects start at once and are waited for later, since Paho notices a
    // new socket only at its next poll round.
    void startConnect(const std::string& user, const std::string& password = "") {
        auto options = mqtt::connect_options_builder()
                           .mqtt_version(MQTTVERSION_3_1_1)
                           .clean_session(true)
                           .user_name(user)
                           .password(password)
                           .finalize();
        m_connect = m_client.connect(options);
    }

    // The CONNACK code: 0 when accepted, the refusal otherwise; -1 without an answer.
    int connectResult() {
        try {
            // A timeout gives -1, and so does a Device whose connect was never started. A refusal
            // throws, and its return code is the CONNACK code, which is 5 in the refusals these
            // tests expect.
            return m_connect && m_connect->wait_for(std::chrono::seconds(10)) ? 0 : -1;
        } catch (const mqtt::exception& e) {
            return e.get_return_code();
        }
    }

    int connect(const std::string& user, const std::string& password = "") {
        startConnect(user, password);
        return connectResult();
    }

    void subscribe(const std::string& filter) {
        // Subscribes at QoS 1 and only marks a failure, so the test goes on.
        EXPECT_TRUE(m_client.subscribe(filter, 1)->wait_for(std::chrono::seconds(10))) << filter;
    }

    void publish(const std::string& topic, const std::string& payload, int qos = 0) {
        // Publishes without the retain flag, so nothing stays on the broker for clients that
        // subscribe later.
        EXPECT_TRUE(m_client.publish(topic, payload.data(), payload.size(), qos, false)
                        ->wait_for(std::chrono::seconds(10)))
            << topic;
    }

    // Scans the whole record, so it also finds a message that came before the call, and it returns
    // the first one on the topic. Nothing is removed, so a later wait on the same topic returns
    // that same message until forget clears the record. With a zero limit the predicate is checked
    // once against what has already arrived.
    std::optional<Received> waitFor(const std::string& topic,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<Received> found;
        m_changed.wait_for(lock, limit, [&] {
            for (const Received& r : m_received) {
                if (r.topic == topic) {
                    found = r;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // A getTime round trip: whatever the peer sent before its reply has arrived by then.
    bool sync() {
        // Each sync uses a new id, so it waits for its own reply and never an earlier one.
        std::string id = "sync" + std::to_string(++m_syncs);
        publish("v1/devices/me/rpc/request/" + id, R"({"method":"getTime","params":{}})");
        return waitFor("v1/devices/me/rpc/response/" + id).has_value();
    }

    // Returns a copy taken under the lock, so the caller can read it while messages keep arriving.
    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    void forget() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.clear();
    }

    // What arrived besides the sync replies.
    std::vector<Received> receivedBesidesSync() {
        std::vector<Received> result;
        for (const Received& r : received()) {
            // Sync replies are told apart only by the "sync" prefix of their request id.
            if (r.topic.find("/rpc/response/sync") == std::string::npos)
                result.push_back(r);
        }
        return result;
    }

    bool waitLost() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // m_lost is never reset, so once a connection is lost this returns true at once.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_lost; });
    }

    bool connected() { return m_client.is_connected(); }

private:
    mqtt::async_client m_client;
    // Null until startConnect runs; connectResult then reports -1.
    mqtt::token_ptr m_connect;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Received> m_received;
    bool m_lost = false;
    int m_syncs = 0;
};

// Each test gets its own peer under the rig's path, with token-A and token-B accepted.
class ThingsboardPeerTest : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        m_peer = std::make_unique<ThingsboardPeer>(path("peer"), pluginOptions());
        ASSERT_TRUE(m_peer->start()) << m_peer->log();
        // Fails the test before its body when the tokens cannot be set.
        ASSERT_TRUE(m_peer->setTokens({"token-A", "token-B"}));
    }

    void TearDown() override {
        // Devices go first so their disconnects reach a broker that is still running.
        m_devices.clear();
        m_peer.reset();
        rig::RigTest::TearDown();
    }

    // Plugin option lines for the peer; derived fixtures override this to run it differently.
    virtual std::string pluginOptions() const { return ""; }
    ThingsboardPeer& peer() { return *m_peer; }

    // Connected devices, by user name and client id; an empty client id lets
    // the broker choose one, as the daemon does.
    std::vector<Device*> devices(const std::vector<std::pair<std::string, std::string>>& logins) {
        // All connects start before any is waited for, so a batch costs one poll round rather than
        // one per device. The pointers stay owned by the fixture and stay valid until TearDown.
        std::vector<Device*> result;
        for (const auto& [user, clientId] : logins) {
            m_devices.push_back(std::make_unique<Device>(m_peer->address(), clientId));
            m_devices.back()->startConnect(user);
            result.push_back(m_devices.back().get());
        }
        for (std::size_t i = 0; i < result.size(); ++i)
            EXPECT_EQ(result[i]->connectResult(), 0) << logins[i].first;
        return result;
    }

    Device& device(const std::string& user, const std::string& clientId = "") {
        return *devices({{user, clientId}}).front();
    }

private:
    std::unique_ptr<ThingsboardPeer> m_peer;
    std::vector<std::unique_ptr<Device>> m_devices;
};

// The peer as script/server runs it: it provisions one key and secret by
// itself and lets people in as consoles.
class StandInTest : public ThingsboardPeerTest {
protected:
    std::string pluginOptions() const override {
        // One option per line; each pair is a plugin option name and its value.
        return "plugin_opt_provision_key key-1\nplugin_opt_provision_secret secret-1\n"
               "plugin_opt_provision_token token-S\nplugin_opt_console true\n"
               "plugin_opt_device_client_id the-daemon\n";
    }

    Device& console(const std::string& clientId) {
        m_consoles.push_back(std::make_unique<Device>(peer().address(), clientId));
        // A console logs in with an empty user name and must be accepted.
        EXPECT_EQ(m_consoles.back()->connect(""), 0);
        m_consoles.back()->subscribe("tbpeer/watch/#");
        return *m_consoles.back();
    }

    void TearDown() override {
        // Consoles are connected to the same peer, so they too are destroyed before it.
        m_consoles.clear();
        ThingsboardPeerTest::TearDown();
    }

private:
    std::vector<std::unique_ptr<Device>> m_consoles;
};

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) % 251);
    return bytes;
}

} // namespace

TEST_F(ThingsboardPeerTest, LoginsNeedAKnownTokenOrTheProvisioningUser) {
    // The token added at run time must log in, and the removed one must be refused.
    ASSERT_TRUE(peer().addToken("token-late"));
    ASSERT_TRUE(peer().removeToken("token-B"));
    struct Case {
        std::string user, password;
        int connack;
        std::string clientId;
    } cases[] = {
        {"token-A", "", 0, ""},
        {"token-late", "anything", 0, ""}, // the server ignores the password
        {"provision", "", 0, ""},
        {"token-B", "", 5, ""}, // removed at run time
        {"token-a", "", 5, ""},
        {"unknown", "", 5, ""},
        {"tbpeer-controller", "guess", 5, ""},
        {"token-A", "", 5, "tbpeer-controller"}, // would take the controller's session over
    };
    std::vector<std::unique_ptr<Device>> devices;
    for (const Case& c : cases) {
        // Each login uses its own client id unless the case names one, so no two sessions take
        // each other over.
        std::string clientId = "login-" + std::to_string(devices.size());
        devices.push_back(
            std::make_unique<Device>(peer().address(), c.clientId.empty() ? clientId : c.clientId));
        devices.back()->startConnect(c.user, c.password);
    }
    for (std::size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(devices[i]->connectResult(), cases[i].connack) << cases[i].user;
    // The peer hears of a refusal on its own connection, maybe after the device.
    EXPECT_TRUE(rig::waitUntil([&] { return peer().refused().size() >= 4; }));
    std::vector<std::string> refused = peer().refused();
    // Refusals arrive in any order, so the record is sorted before comparing.
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, (std::vector<std::string>{"token-A", "token-B", "token-a", "unknown"}));
    // A login without a user name is refused here, unlike a console in StandInTest.
    Device anonymous(peer().address(), "login-anonymous");
    EXPECT_EQ(anonymous.connect(""), 5);
}

TEST_F(ThingsboardPeerTest, ProvisioningIsAnsweredAsTheTestSays) {
    const std::string request =
        R"({"deviceName":"dev-1","provisionDeviceKey":"key","provisionDeviceSecret":"secret"})";
    struct Case {
        std::string name;
        std::function<bool(ThingsboardPeer&)> arrange;
        std::optional<std::string> answer;
    } cases[] = {
        {"success", [](ThingsboardPeer& p) { return p.provisionSucceeds("token-new"); },
         json{{"status", "SUCCESS"},
              {"credentialsType", "ACCESS_TOKEN"},
              {"credentialsValue", "token-new"}}
             .dump()},
        {"failure", [](ThingsboardPeer& p) { return p.provisionFails("Bad secret"); },
         json{{"status", "FAILURE"}, {"errorMsg", "Bad secret"}}.dump()},
        {"garbage", [](ThingsboardPeer& p) { return p.provisionAnswers("<html>oops"); },
         "<html>oops"},
        {"empty", [](ThingsboardPeer& p) { return p.provisionAnswers(""); }, ""},
        {"silence", [](ThingsboardPeer& p) { return p.provisionSilent(); }, std::nullopt},
    };
    // One provisioning session per case, all connected in one batch, so each case reads only its
    // own answers.
    std::vector<Device*> sessions = devices(
        std::vector<std::pair<std::string, std::string>>(std::size(cases), {"provision", ""}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer is set before the request is sent, so the peer answers the way this case
        // says.
        ASSERT_TRUE(c.arrange(peer()));
        // The case's index, found from its address in the array, picks its session.
        Device& provisioning = *sessions[&c - cases];
        provisioning.publish("/provision/request", request);
        // After the round trip any answer the peer sent has arrived, so silence can be told from a
        // slow answer.
        ASSERT_TRUE(provisioning.sync());
        std::vector<Received> got = provisioning.receivedBesidesSync();
        if (c.answer) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].topic, "/provision/response");
            EXPECT_EQ(got[0].payload, *c.answer);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    // The peer records the provisioning request under the user name "provision", exactly as sent.
    auto seen = peer().waitForPublication("provision", "/provision/request");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->payload, request);

    // A token handed out by provisioning logs in.
    Device provisioned(peer().address(), "provisioned");
    // The token handed out by provisioning is accepted although it was never passed to setTokens.
    EXPECT_EQ(provisioned.connect("token-new"), 0);
}

TEST_F(ThingsboardPeerTest, GetTimeIsAnsweredToAnUnsubscribedDevice) {
    Device& dev = device("token-A"); // no subscription at all, a broker-chosen client id
    struct Case {
        std::string name, id, request;
        std::optional<long long> fixed;
        bool answered;
    } cases[] = {
        {"fixed time", "42", R"({"method":"getTime","params":{}})", 1700000000LL, true},
        {"blanks in the request", "43", "{ \"method\" : \"getTime\" }", 86400LL, true},
        {"clock time", "44", R"({"method":"getTime","params":{}})", std::nullopt, true},
        {"another method", "45", R"({"method":"getTimeZone","params":{}})", std::nullopt, false},
        {"method named elsewhere", "46", R"({"params":{"x":"getTime"},"method":"reboot"})",
         std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case either fixes the time or returns to the clock, so a fixed time does not carry
        // over into the next case.
        ASSERT_TRUE(c.fixed ? peer().setTime(*c.fixed) : peer().useClockTime());
        // The clock is read on each side of the round trip, so a clock-time answer must fall
        // between the two readings.
        long long before = static_cast<long long>(std::time(nullptr));
        dev.publish("v1/devices/me/rpc/request/" + c.id, c.request);
        ASSERT_TRUE(dev.sync());
        long long after = static_cast<long long>(std::time(nullptr));
        // The sync has already passed, so the reply is looked for without waiting.
        auto reply = dev.waitFor("v1/devices/me/rpc/response/" + c.id, std::chrono::seconds(0));
        ASSERT_EQ(reply.has_value(), c.answered);
        if (!reply)
            continue;
        json answer = json::parse(reply->payload);
        EXPECT_EQ(answer["method"], "getTime");
        // The time must be a JSON integer, not a string or a fraction.
        ASSERT_TRUE(answer["params"]["time"].is_number_integer()) << reply->payload;
        long long time = answer["params"]["time"];
        if (c.fixed) {
            EXPECT_EQ(time, *c.fixed);
        } else {
            EXPECT_GE(time, before);
            EXPECT_LE(time, after);
        }
    }
}

TEST_F(ThingsboardPeerTest, OtaChunksAreServedByByteRange) {
    std::string firmware = pattern(1000, 3), software = pattern(700, 11);
    ASSERT_TRUE(rig::writeFile(path("firmware.bin"), firmware));
    ASSERT_TRUE(rig::writeFile(path("software.bin"), software));
    ASSERT_TRUE(peer().serveFirmware(path("firmware.bin")));
    ASSERT_TRUE(peer().serveSoftware(path("software.bin")));
    Device& dev = device("token-A");
    struct Case {
        std::string kind;
        int request, chunk;
        // Chunk n of size s starts at byte n * s: chunk 2 of 300 is bytes 600 to 899, chunk 3 is
        // the last 100, and chunk 4 starts at 1200, past the end, so it is empty. Software chunk 1
        // of 512 holds bytes 512 to 699, and a size past the file returns all 700.
        std::string size, expected;
    } cases[] = {
        {"fw", 0, 0, "300", firmware.substr(0, 300)},
        {"fw", 7, 2, "300", firmware.substr(600, 300)},
        {"fw", 8, 3, "300", firmware.substr(900)}, // the short last chunk
        {"fw", 9, 4, "300", ""},                   // past the end: empty
        {"fw", 10, 5, "", firmware},               // no size: the whole file
        {"sw", 11, 1, "512", software.substr(512)},
        {"sw", 12, 0, "524288", software},
    };
    for (const Case& c : cases) {
        std::string id = std::to_string(c.request) + "/chunk/" + std::to_string(c.chunk);
        SCOPED_TRACE(c.kind + " " + id);
        // The request payload is the chunk size as text, and the topic carries the request number
        // and the chunk number.
        dev.publish("v2/" + c.kind + "/request/" + id, c.size, 1);
        auto chunk = dev.waitFor("v2/" + c.kind + "/response/" + id);
        ASSERT_TRUE(chunk.has_value());
        EXPECT_EQ(chunk->payload, c.expected);
    }
}

TEST_F(ThingsboardPeerTest, OtaFailuresGoToTheErrorTopic) {
    ASSERT_TRUE(rig::writeFile(path("software.bin"), pattern(100, 1)));
    Device& dev = device("token-A");
    struct Case {
        std::string name;
        std::function<bool(ThingsboardPeer&)> arrange;
        std::string kind, size, error; // no error: a chunk is expected
    } cases[] = {
        {"server error", [](ThingsboardPeer& p) { return p.failFirmware("No firmware assigned"); },
         "fw", "10", "No firmware assigned"},
        {"other kind unaffected",
         [this](ThingsboardPeer& p) { return p.serveSoftware(path("software.bin")); }, "sw", "10",
         ""},
        {"missing file", [this](ThingsboardPeer& p) { return p.serveFirmware(path("none.bin")); },
         "fw", "10", "File not found"},
        {"bad size", [this](ThingsboardPeer& p) { return p.serveFirmware(path("software.bin")); },
         "fw", "ten", "Invalid chunk size"},
        {"software error", [](ThingsboardPeer& p) { return p.failSoftware("Bad request"); }, "sw",
         "10", "Bad request"},
        {"served again",
         [this](ThingsboardPeer& p) { return p.serveSoftware(path("software.bin")); }, "sw", "10",
         ""},
    };
    // Every case sends a new request number, so replies to earlier cases cannot be taken for this
    // one.
    int request = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings stay for later cases: firmware is made to fail and served again while software
        // keeps its own setting.
        ASSERT_TRUE(c.arrange(peer()));
        // Earlier errors are cleared first, since waitFor would otherwise return the first error
        // ever received.
        dev.forget();
        std::string id = std::to_string(++request) + "/chunk/0";
        dev.publish("v2/" + c.kind + "/request/" + id, c.size, 1);
        ASSERT_TRUE(dev.sync());
        // Both are looked for after the sync without waiting. A failure must give an error and no
        // chunk; success needs only the chunk.
        auto error = dev.waitFor("v2/" + c.kind + "/error", std::chrono::seconds(0));
        auto chunk = dev.waitFor("v2/" + c.kind + "/response/" + id, std::chrono::seconds(0));
        if (c.error.empty()) {
            EXPECT_TRUE(chunk.has_value());
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->payload, c.error);
            EXPECT_FALSE(chunk.has_value());
        }
    }
}

TEST_F(ThingsboardPeerTest, DevicePublicationsReachTheControllerOnly) {
    std::vector<Device*> both = devices({{"token-A", "device-a"}, {"token-B", "device-b"}});
    Device &a = *both[0], &b = *both[1];
    // Both subscribe to everything, so any publication passed from one device to another would be
    // seen.
    a.subscribe("#");
    b.subscribe("#");
    a.publish("v1/devices/me/telemetry", R"({"temperature":21.5})");
    a.publish("v1/devices/me/attributes", R"({"firmware":"1.0"})", 1);

    auto seen = peer().waitForPublication("token-A", "v1/devices/me/attributes");
    ASSERT_TRUE(seen.has_value());
    // The record keeps the client id the publication came with, along with topic and payload.
    EXPECT_EQ(seen->clientId, "device-a");
    EXPECT_EQ(seen->payload, R"({"firmware":"1.0"})");
    auto published = peer().published("token-A");
    // Both publications are recorded under token-A, the QoS 0 telemetry first.
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].topic, "v1/devices/me/telemetry");
    EXPECT_EQ(published[0].payload, R"({"temperature":21.5})");

    // The round trips make sure anything passed between the devices would have arrived before the
    // checks.
    ASSERT_TRUE(a.sync());
    ASSERT_TRUE(b.sync());
    EXPECT_TRUE(a.receivedBesidesSync().empty());
    EXPECT_TRUE(b.receivedBesidesSync().empty());
}

// On a loaded machine the controller falls behind the server's events: the
// record must still hold every publication, in order, once it catches up.
TEST_F(ThingsboardPeerTest, ControllerThatFallsBehindMissesNoPublication) {
    // Payloads are the numbers 0 to 1499, one per line, so order and gaps can be checked.
    const std::size_t count = 1500; // past the 1000 waiting messages a broker keeps by default
    std::string lines;
    for (std::size_t i = 0; i < count; ++i)
        lines += std::to_string(i) + "\n";
    ASSERT_TRUE(rig::writeFile(path("lines"), lines));
    // Counts the log lines that name a denied publish from device-a; the test treats each line as
    // one publication the server has handled.
    auto taken = [&] {
        const std::string log = peer().log();
        const std::string line = "Denied PUBLISH from device-a";
        std::size_t n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    // The controller stops reading the server's events until resumeEvents.
    peer().pauseEvents();
    // The device is another process: no client of this one sends while the
    // controller is held.
    const std::string publish =
        "timeout 60 mosquitto_pub -h 127.0.0.1 -p " + std::to_string(peer().port()) +
        " -i device-a -u token-A -t v1/devices/me/telemetry -l < " + rig::shellQuote(path("lines"));
    // The publish command must finish with status 0.
    EXPECT_EQ(std::system(publish.c_str()), 0);
    // The server has every one before the controller reads again.
    EXPECT_TRUE(rig::waitUntil([&] { return taken() == count; })) << taken();
    peer().resumeEvents();

    EXPECT_TRUE(rig::waitUntil([&] { return peer().published("token-A").size() >= count; }));
    std::vector<std::string> payloads;
    for (const ThingsboardPeer::Message& m : peer().published("token-A"))
        payloads.push_back(m.payload);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i)
        expected.push_back(std::to_string(i));
    // Every payload must be there, once and in order, after the controller catches up.
    EXPECT_EQ(payloads, expected);
}

TEST_F(ThingsboardPeerTest, PushesReachOneDeviceOnly) {
    // Both devices let the broker choose their client ids.
    std::vector<Device*> both = devices({{"token-A", ""}, {"token-B", ""}});
    Device &a = *both[0], &b = *both[1];
    b.subscribe("#"); // a broadcast would reach it
    // The peer must know both sessions before anything is pushed to token-A.
    ASSERT_TRUE(peer().waitConnected("token-A"));
    ASSERT_TRUE(peer().waitConnected("token-B"));
    struct Case {
        std::string name;
        std::function<bool(ThingsboardPeer&)> push;
        std::string topic, payload;
    } cases[] = {
        {"attributes",
         [](ThingsboardPeer& p) {
             return p.pushAttributes("token-A", {{"interval", 30}});
         },
         "v1/devices/me/attributes", R"({"interval":30})"},
        {"server RPC",
         [](ThingsboardPeer& p) {
             return p.pushRpcRequest("token-A", "17", "reboot", {{"delay", 5}});
         },
         "v1/devices/me/rpc/request/17", R"({"method":"reboot","params":{"delay":5}})"},
        {"attribute response",
         [](ThingsboardPeer& p) {
             return p.pushAttributeResponse("token-A", "3", {{"shared", {{"a", 1}}}});
         },
         "v1/devices/me/attributes/response/3", R"({"shared":{"a":1}})"},
        {"any topic", [](ThingsboardPeer& p) { return p.send("token-A", "x/y", ""); }, "x/y", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.push(peer()));
        auto got = a.waitFor(c.topic);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->payload, c.payload);
    }
    ASSERT_TRUE(b.sync());
    EXPECT_TRUE(b.receivedBesidesSync().empty());
    // Sending to a token with no session fails.
    EXPECT_FALSE(peer().send("token-unknown", "x/y", "z"));

    // The peer's byte counts agree with what the device itself saw and sent.
    ASSERT_TRUE(a.sync());
    // Sums the payload bytes a received, including its sync reply.
    std::uint64_t received = 0;
    for (const Received& r : a.received())
        received += r.payload.size();
    // Loops until the peer's count for the token catches up with the device's own sum.
    EXPECT_TRUE(rig::waitUntil([&] { return peer().bytesReceivedBy("token-A") == received; }))
        << peer().bytesReceivedBy("token-A") << " != " << received;
    EXPECT_TRUE(rig::waitUntil([&] {
        // Device a published nothing but the getTime request of its sync, so the peer must count
        // exactly its 32 bytes.
        return peer().bytesSentBy("token-A") ==
               std::string(R"({"method":"getTime","params":{}})").size();
    }));
}

TEST_F(ThingsboardPeerTest, AttributeRequestsAreAnsweredFromSharedAttributes) {
    Device& dev = device("token-A");
    dev.publish("v1/devices/me/attributes/request/1", R"({"sharedKeys":"fw_version"})");
    ASSERT_TRUE(dev.sync());
    // Before setSharedAttributes the peer does not answer at all.
    EXPECT_TRUE(dev.receivedBesidesSync().empty()); // not answered until the test says so

    // Numbers and strings may be mixed among the values.
    peer().setSharedAttributes({{"fw_version", "1.2"}, {"fw_title", "board"}, {"other", 1}});
    struct Case {
        std::string request, shared;
    } cases[] = {
        {R"({"sharedKeys":"fw_version,fw_missing,fw_title"})",
         R"({"shared":{"fw_title":"board","fw_version":"1.2"}})"},
        {R"({"sharedKeys":"nothing"})", R"({"shared":{}})"},
        {"{}", R"({"shared":{"fw_title":"board","fw_version":"1.2","other":1}})"},
    };
    // Request ids start at 11, above the unanswered request 1, so an answer to that one cannot be
    // taken for a case.
    int id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string n = std::to_string(++id);
        dev.publish("v1/devices/me/attributes/request/" + n, c.request);
        auto answer = dev.waitFor("v1/devices/me/attributes/response/" + n);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, c.shared);
    }
}

TEST_F(ThingsboardPeerTest, DroppedDeviceLosesItsConnectionAndMayComeBack) {
    std::vector<Device*> both = devices({{"token-A", "device-a"}, {"token-B", "device-b"}});
    Device &a = *both[0], &b = *both[1];
    ASSERT_TRUE(peer().waitConnected("token-A"));
    // The drop must end the device's connection and the peer's record of it. Dropping again then
    // fails, since no session of the token is left.
    ASSERT_TRUE(peer().drop("token-A"));
    EXPECT_TRUE(a.waitLost());
    EXPECT_TRUE(peer().waitDisconnected("token-A"));
    EXPECT_FALSE(peer().drop("token-A"));
    // Dropping token-A leaves token-B's session running.
    EXPECT_TRUE(b.sync());
    EXPECT_TRUE(b.connected());

    Device again(peer().address(), "device-a");
    ASSERT_EQ(again.connect("token-A"), 0);
    ASSERT_TRUE(peer().waitConnected("token-A"));
    std::vector<ThingsboardPeer::Session> sessionsOfA;
    // Each connection is its own session record: the dropped one stays, marked disconnected, and
    // the new one gets a higher id.
    for (const ThingsboardPeer::Session& session : peer().sessions()) {
        if (session.token == "token-A")
            sessionsOfA.push_back(session);
    }
    ASSERT_EQ(sessionsOfA.size(), 2u);
    EXPECT_FALSE(sessionsOfA[0].connected);
    EXPECT_TRUE(sessionsOfA[1].connected);
    EXPECT_EQ(sessionsOfA[1].clientId, "device-a");
    EXPECT_GT(sessionsOfA[1].id, sessionsOfA[0].id);
    // Pushes reach the new session after the token comes back.
    EXPECT_TRUE(peer().pushAttributes("token-A", {{"back", true}}));
    EXPECT_TRUE(again.waitFor("v1/devices/me/attributes").has_value());
}

TEST_F(ThingsboardPeerTest, RestartedServerKeepsItsSettings) {
    // The time and the firmware failure are set before the restart and must still hold after it.
    ASSERT_TRUE(peer().setTime(1234));
    ASSERT_TRUE(peer().failFirmware("Gone"));
    Device& before = device("token-A", "device-a");
    ASSERT_TRUE(peer().restart()) << peer().log();
    EXPECT_TRUE(before.waitLost());
    // After the restart the peer no longer counts token-A as connected.
    EXPECT_FALSE(peer().isConnected("token-A"));

    std::vector<Device*> after = devices({{"token-A", "device-a"}, {"token-B", "device-b"}});
    Device& dev = *after[0];
    // Tokens survive the restart too: token-x is still unknown.
    Device refused(peer().address(), "device-x");
    EXPECT_EQ(refused.connect("token-x"), 5);
    dev.publish("v1/devices/me/rpc/request/1", R"({"method":"getTime"})");
    auto time = dev.waitFor("v1/devices/me/rpc/response/1");
    ASSERT_TRUE(time.has_value());
    // The answer carries the fixed time in full even though the request had no params.
    EXPECT_EQ(time->payload, R"({"method":"getTime","params":{"time":1234}})");
    dev.publish("v2/fw/request/1/chunk/0", "10", 1);
    auto error = dev.waitFor("v2/fw/error");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->payload, "Gone");

    // Sessions of the new server are told apart from the old ones.
    ASSERT_TRUE(peer().waitConnected("token-B"));
    // Three distinct ids, from token-A before the restart and token-A and token-B after it.
    std::set<unsigned long> ids;
    for (const ThingsboardPeer::Session& session : peer().sessions())
        ids.insert(session.id);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(peer().waitForPublication("token-A", "v2/fw/request/1/chunk/0").has_value());
}

TEST_F(StandInTest, ProvisioningHandsOutTheTokenForTheConfiguredKeyAndSecretOnly) {
    // The answers come out with their keys in alphabetical order.
    const std::string success =
        R"({"credentialsType":"ACCESS_TOKEN","credentialsValue":"token-S","status":"SUCCESS"})";
    const std::string failure =
        R"({"errorMsg":"Unknown provision device key or secret","status":"FAILURE"})";
    struct Case {
        std::string request, answer;
    } cases[] = {
        {R"({"deviceName":"d","provisionDeviceKey":"key-1","provisionDeviceSecret":"secret-1"})",
         success},
        {R"({ "provisionDeviceSecret" : "secret-1", "provisionDeviceKey" : "key-1" })", success},
        {R"({"provisionDeviceKey":"key-1","provisionDeviceSecret":"secret-2"})", failure},
        {R"({"provisionDeviceKey":"key-11","provisionDeviceSecret":"secret-1"})", failure},
        {R"({"deviceName":"provisionDeviceKey","provisionDeviceSecret":"secret-1"})", failure},
        {R"({"provisionDeviceKey":"key-1","provisionDeviceSecret":"secret-1)", failure},
        {"", failure},
    };
    // One provisioning session per case, all connected in one batch.
    std::vector<Device*> sessions = devices(
        std::vector<std::pair<std::string, std::string>>(std::size(cases), {"provision", ""}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Device& provisioning = *sessions[&c - cases];
        provisioning.publish("/provision/request", c.request);
        auto answer = provisioning.waitFor("/provision/response");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, c.answer);
    }

    // The token logs in without the controller naming it.
    Device provisioned(peer().address(), "provisioned");
    // The plugin's token logs in although setTokens never named it.
    EXPECT_EQ(provisioned.connect("token-S"), 0);

    // An answer the controller sets wins over the plugin's own.
    ASSERT_TRUE(peer().provisionFails("Closed"));
    Device& late = device("provision");
    late.publish("/provision/request", cases[0].request);
    auto answer = late.waitFor("/provision/response");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, R"({"errorMsg":"Closed","status":"FAILURE"})");
}

TEST_F(StandInTest, TheDaemonsClientIdIsTakenOnlyByADeviceOrToProvisionWhileNoDeviceHoldsIt) {
    // In order, each on its own connection with the daemon's client id: the
    // broker drops the older of two sessions with one id.
    struct Case {
        std::string name, user;
        int connack;
        bool earlierKept; // the session before it stays connected
    } cases[] = {
        {"provisioning while nobody holds it", "provision", 0, true},
        {"provisioning over provisioning", "provision", 0, false},
        {"the provisioned device", "token-S", 0, false},
        {"provisioning while the device holds it", "provision", 5, true},
        {"a console", "", 5, true},
        {"a token the controller named", "token-A", 0, false},
    };
    std::vector<std::unique_ptr<Device>> sessions;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sessions.push_back(std::make_unique<Device>(peer().address(), "the-daemon"));
        EXPECT_EQ(sessions.back()->connect(c.user), c.connack);
        if (sessions.size() < 2)
            continue;
        // The session before this one; refused sessions have been dropped from the list, so this
        // is the previous accepted one.
        Device& earlier = *sessions[sessions.size() - 2];
        if (c.earlierKept) {
            EXPECT_TRUE(earlier.sync());
            EXPECT_TRUE(earlier.connected());
        } else {
            EXPECT_TRUE(earlier.waitLost());
        }
        // A refused session is removed, so the next case compares against the last accepted one.
        // Thus the console is checked against the token-S session, and token-A takes that session
        // over.
        if (c.connack != 0)
            sessions.pop_back();
    }
    // Other client ids are as free as ever.
    EXPECT_EQ(Device(peer().address(), "another").connect("provision"), 0);
}

TEST_F(StandInTest, ConsolesWatchTheTrafficAndPushToEveryDevice) {
    Device& watcher = console("console-1");
    // The odd token holds / + and #, which the watch topics must not carry as they are.
    ASSERT_TRUE(peer().setTokens({"token-A", "odd/token+#"}));
    std::vector<Device*> logins = devices(
        {{"token-S", "device-s"}, {"odd/token+#", "device-odd"}, {"provision", "provisioning"}});
    Device &dev = *logins[0], &odd = *logins[1], &provisioning = *logins[2];

    // Each of those three characters becomes an underscore in the watch topic, and the connect
    // report carries the client id.
    auto connected = watcher.waitFor("tbpeer/watch/connect/odd_token__");
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(connected->payload, "device-odd");

    // Traffic from a device is reported under tbpeer/watch/from/, followed by its token and the
    // original topic.
    dev.publish("v1/devices/me/telemetry", R"({"temperature":21.5})");
    auto seen = watcher.waitFor("tbpeer/watch/from/token-S/v1/devices/me/telemetry");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->payload, R"({"temperature":21.5})");

    // A second console pushes; both devices get it, provisioning sessions not.
    Device& pusher = console("console-2");
    struct Case {
        std::string topic, payload, delivered;
    } cases[] = {
        {"tbpeer/push/attributes", R"({"interval":30})", "v1/devices/me/attributes"},
        {"tbpeer/push/rpc", R"({"method":"setLed","params":{"on":true}})",
         "v1/devices/me/rpc/request/1"},
        {"tbpeer/push/rpc", R"({"method":"setLed","params":{"on":false}})",
         "v1/devices/me/rpc/request/2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delivered);
        pusher.publish(c.topic, c.payload, 1);
        for (Device* device : {&dev, &odd}) {
            auto got = device->waitFor(c.delivered);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->payload, c.payload);
        }
        // Traffic to a device is reported under tbpeer/watch/to/ and its token.
        auto watched = watcher.waitFor("tbpeer/watch/to/token-S/" + c.delivered);
        ASSERT_TRUE(watched.has_value());
        EXPECT_EQ(watched->payload, c.payload);
        // The peer also records the push to the odd token as a message not from a device.
        EXPECT_TRUE(peer().waitForMessage([&](const ThingsboardPeer::Message& m) {
            return !m.fromDevice && m.token == "odd/token+#" && m.topic == c.delivered;
        }));
    }
    ASSERT_TRUE(provisioning.sync());
    EXPECT_TRUE(provisioning.receivedBesidesSync().empty());

    // Consoles neither steer the peer nor pass for a device.
    pusher.publish("tbpeer/ctl/kick", "device-s", 1);
    pusher.publish("v1/devices/me/telemetry", R"({"from":"console"})", 1);
    pusher.publish("tbpeer/push/unknown", "{}", 1);
    // After the round trip device-s must still be connected, since the kick had no effect.
    ASSERT_TRUE(dev.sync());
    EXPECT_TRUE(dev.connected());
    // The console's telemetry must appear in no recorded message.
    for (const ThingsboardPeer::Message& m : peer().messages())
        EXPECT_NE(m.payload, R"({"from":"console"})") << m.topic;
}

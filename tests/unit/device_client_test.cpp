/*
 * Runs a Device::Client against a real MQTT broker started by the test rig, with a profile for
 * device "A1" whose rows map device topics and JSON paths to telemetry, client attributes, shared
 * attributes and RPCs. The fixture starts the broker, writes the profile, records every client
 * signal in an Events object and copies the log, so tests can wait on events and search the log
 * text. A second MQTT connection, the MqttProbe from deviceApp, plays the device application: it
 * publishes device messages and subscribes to what the client sends. Tests cover connecting and
 * reconnecting, credentials, how publications become the data document, the ignition flag, shared
 * attributes, RPC round trips and fault handling.
 */
#include "DeviceClient.h"

#include "Daemon.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <unistd.h>

using namespace mqtttest;

namespace {

// Device UUID "A1". The rows cover every direction, a key taken from the
// payload, wildcard topics, a row whose "$" piece is subscribed as '+',
// a path that runs into a number and two attribute paths that collide.
const json kRows = json::parse(R"([
    ["telemetry", "temp", "dev/$deviceUuid/data", "t"],
    ["telemetry", "hum", "dev/$deviceUuid/data", "h/1"],
    ["client_attribute", "fw", "dev/$deviceUuid/data", "info/fw"],
    ["telemetry", "speed_$params./id", "dev/+/state", "speed"],
    ["telemetry", "odd", "dev/$type/odd", "x"],
    ["telemetry", "bad", "dev/A1/bad", "t/x"],
    ["shared_attribute", "interval", "dev/cfg", "timing/interval"],
    ["shared_attribute", "led", "dev/cfg", "led"],
    ["shared_attribute", "name", "dev/$deviceUuid/cfg", "name"],
    ["shared_attribute", "mode", "dev/+/cfg", "mode"],
    ["shared_attribute", "a", "dev/col", "p"],
    ["shared_attribute", "b", "dev/col", "p/q"],
    ["rpc", "reboot", "dev/cmd", ""],
    ["rpc", "setLevel", "dev/$params.unit/level", ""]
])");

// What a connection subscribes for these rows, in request order.
const std::vector<std::string> kTopics = {"dev/+/cfg",          "dev/+/level/response/+",
                                          "dev/+/odd",          "dev/+/state",
                                          "dev/A1/bad",         "dev/A1/cfg",
                                          "dev/A1/data",        "dev/cfg",
                                          "dev/cmd/response/+", "dev/col"};

// Counts overlapping hits too, because each search resumes one character after the last hit.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class DeviceClientTest : public rig::RigTest {
protected:
    void SetUp() override {
        // The broker must run before anything connects; record() wires the slots before the client
        // is configured or connected, so the first signals already reach events.
        rig::RigTest::SetUp();
        log = std::make_unique<LogCopy>(path("log"));
        broker = std::make_unique<rig::Broker>(path("broker"));
        ASSERT_TRUE(broker->start()) << broker->log();
        // The data rows come from kRows; loading the file for UUID "A1" is what turns $deviceUuid
        // into A1 in the subscribed topics.
        json file = {{"name", "test"},          {"deviceKey", "k"},
                     {"deviceSecret", "s"},     {"updatePolicy", "default"},
                     {"updateIntervalSec", 60}, {"data", kRows}};
        ASSERT_TRUE(rig::writeFile(path("profile.json"), file.dump()));
        // Shared so that CredentialsReachTheBroker can hand the same profile to a second client.
        profile = std::make_shared<Device::Profile>(path("profile.json"), "A1");
        client = std::make_unique<Device::Client>();
        record();
        client->setBroker(broker->address());
        client->setProfile(profile);
    }

    void TearDown() override {
        // The client and the device probe are dropped while the broker still runs, and the log
        // copy goes last, after everything that might write to it.
        client.reset();
        device.reset();
        broker.reset();
        log.reset();
        rig::RigTest::TearDown();
    }

    // Every signal of the client as an event; the flags as the slots see them.
    void record() {
        // The raw pointer lets the slots read the emitting client's flag, so each event records
        // the connection state as seen at emission time.
        Device::Client* c = client.get();
        client->connected.connect(
            [this, c] { events.add("connected", c->isConnected() ? "up" : "down"); });
        client->disconnected.connect(
            [this, c] { events.add("disconnected", c->isConnected() ? "up" : "down"); });
        client->connectFailed.connect(
            [this](const std::string& reason) { events.add("connectFailed", reason); });
        client->dataChanged.connect(
            [this](const json& update) { events.add("dataChanged", update.dump()); });
        client->rpcResponseReceived.connect(
            [this](const std::string& command, const std::string& id, const json& payload) {
                events.add("rpc", command + "|" + id + "|" + payload.dump());
            });
        client->ignitionChanged.connect([this] { events.add("ignition"); });
    }

    size_t subscriptionsAcknowledged() const {
        // One such log line per topic per connection, matched with the spelling the client logs.
        return occurrences(log->text(), "[Device::Client] Subsribed to topic : ");
    }

    // Connects and waits until the broker acknowledged every subscription,
    // so that what the device publishes next reaches the client.
    void connectClient(size_t connection = 1) {
        // Only the first connection is started here; later ones come from the client's own
        // reconnect, so the call then just waits for the n-th connected event and n times
        // kTopics.size() acknowledgements.
        if (connection == 1)
            client->connect();
        ASSERT_TRUE(events.waitCount("connected", connection, std::chrono::seconds(30)));
        ASSERT_TRUE(rig::waitUntil([&] {
            return subscriptionsAcknowledged() >= connection * kTopics.size();
        })) << log->text();
    }

    // The device application's side of the bus.
    rig::MqttProbe& deviceApp() {
        // Each call replaces any earlier probe, dropping its connection and what it recorded.
        device = std::make_unique<rig::MqttProbe>(broker->port());
        EXPECT_TRUE(device->connected());
        return *device;
    }

    Events events; // outlives the client, whose slots reach it
    std::unique_ptr<LogCopy> log;
    std::unique_ptr<rig::Broker> broker;
    std::shared_ptr<Device::Profile> profile;
    std::unique_ptr<rig::MqttProbe> device;
    std::unique_ptr<Device::Client> client;
};

} // namespace

// A refused first connect, the connection once the broker is there, the
// subscriptions of the profile, and a reconnect with fresh subscriptions
// after the broker restarts.
TEST_F(DeviceClientTest, ConnectsSubscribesAndReconnects) {
    // Before connecting: not connected, ignition on, and a data document that exists but is null.
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(client->ignition());
    ASSERT_NE(client->data(), nullptr);
    EXPECT_TRUE(client->data()->get().is_null());

    // With the broker stopped, the first connect fails and connectFailed carries a non-empty
    // reason, the same text the client logs.
    broker->stop();
    client->connect();
    ASSERT_TRUE(events.waitCount("connectFailed", 1, std::chrono::seconds(20)));
    EXPECT_FALSE(events.details("connectFailed")[0].empty());
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(log->contains("[Device::Client] ERROR: MQTT connection failed : " +
                              events.details("connectFailed")[0]));

    ASSERT_TRUE(broker->restart());
    connectClient(1);
    EXPECT_EQ(events.details("connected"), std::vector<std::string>{"up"});
    EXPECT_TRUE(client->isConnected());
    std::string text = log->text();
    // The client ID is DeviceClient_ followed by the process id, visible in both the client's log
    // and the broker's.
    EXPECT_TRUE(log->contains("[Device::Client] Connecting to MQTT broker " + broker->address() +
                              " (Client ID: DeviceClient_" + std::to_string(getpid()) + ")"));
    EXPECT_TRUE(log->contains("[Device::Client] Connected to MQTT broker : " + broker->address()));
    EXPECT_NE(broker->log().find("as DeviceClient_" + std::to_string(getpid())), std::string::npos)
        << broker->log();

    // The subscriptions, in the profile's order, at QoS 0.
    std::vector<std::string> requested;
    const std::string marker = "[MQTT] Subscribing to (QoS=0) : ";
    // Collects each topic the MQTT layer logged after the marker, up to the end of its line, to
    // compare them in order with kTopics.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        size_t start = at + marker.size();
        requested.push_back(text.substr(start, text.find('\n', start) - start));
    }
    EXPECT_EQ(requested, kTopics);

    // A second restart drops the connection; the disconnected slot already sees isConnected false,
    // and the client subscribes again, bringing the acknowledgements to twice kTopics.size().
    ASSERT_TRUE(broker->restart());
    ASSERT_TRUE(events.waitCount("disconnected", 1));
    EXPECT_EQ(events.details("disconnected"), std::vector<std::string>{"down"});
    EXPECT_TRUE(
        log->contains("[Device::Client] Disconnected from MQTT broker : " + broker->address()));
    connectClient(2);
    EXPECT_TRUE(client->isConnected());

    // The new broker knows the subscriptions only because they were made again.
    rig::MqttProbe& app = deviceApp();
    ASSERT_TRUE(app.publish("dev/A1/data", R"({"t":20})"));
    ASSERT_TRUE(events.waitCount("dataChanged", 1));
    // fw is missing, so it reads "", and hum's path h/1 finds nothing, so it reads null; temp is
    // taken from t.
    EXPECT_EQ(events.details("dataChanged")[0],
              R"({"client_attribute":{"fw":""},"telemetry":{"hum":null,"temp":20}})");
}

// The user name and password go to the broker.
TEST_F(DeviceClientTest, CredentialsReachTheBroker) {
    // A broker without anonymous access, checking against a password file that holds user
    // "device".
    ASSERT_TRUE(rig::makePasswordFile(path("passwd"), "device", "s3cret"));
    rig::Broker::Options options;
    options.anonymous = false;
    options.passwordFile = path("passwd");
    rig::Broker secured(path("secured"), options);
    ASSERT_TRUE(secured.start()) << secured.log();

    struct Case {
        const char* password;
        const char* outcome;
    };
    const Case cases[] = {{"wrong", "connectFailed"}, {"s3cret", "connected"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        Events seen;
        // A separate client and recorder per case, sharing only the profile; both are destroyed at
        // the end of each iteration.
        Device::Client other;
        other.connected.connect([&seen] { seen.add("connected"); });
        other.connectFailed.connect([&seen](const std::string&) { seen.add("connectFailed"); });
        other.setBroker(secured.address());
        other.setUsername("device");
        other.setPassword(c.password);
        other.setProfile(profile);
        other.connect();
        EXPECT_TRUE(seen.waitCount(c.outcome, 1, std::chrono::seconds(20)));
        // Only the right password leaves the client connected.
        EXPECT_EQ(other.isConnected(), std::string(c.outcome) == "connected");
    }
}

// Device publications become device data: each change is emitted as the
// transformed message, and what changes nothing is not emitted. A step that
// emits nothing is confirmed by the next one's emission being its own.
TEST_F(DeviceClientTest, DevicePublicationsReachTheDocument) {
    struct Step {
        const char* what;
        const char* topic;
        std::string payload;
        const char* emitted; // nullptr: nothing
        json document;       // afterwards
    };
    // The document after the first step: temp from t, hum from index 1 of the array h (path h/1),
    // fw from info/fw.
    const json fresh =
        json::parse(R"({"client_attribute":{"fw":"1.2"},"telemetry":{"hum":41,"temp":21.5}})");
    const json withSpeed = json::parse(
        R"({"client_attribute":{"fw":"1.2"},"telemetry":{"hum":41,"speed_3":7,"temp":21.5}})");
    const json withOdd = json::parse(
        R"({"client_attribute":{"fw":"1.2"},"telemetry":{"hum":41,"odd":1,"speed_3":7,"temp":21.5}})");
    const json noFirmware = json::parse(
        R"({"client_attribute":{"fw":""},"telemetry":{"hum":41,"odd":1,"speed_3":7,"temp":21.5}})");
    const json notJson =
        json::parse(R"({"client_attribute":{"fw":""},"telemetry":{"odd":1,"speed_3":7}})");
    // Repeating a payload emits nothing. The wildcard row's key speed_$params./id takes id 3 from
    // the payload, giving speed_3, and dev/q/odd matches the row whose $type piece was subscribed
    // as '+'. A payload that fails to parse sets that topic's telemetry to null and fw to ""; the
    // nulls are emitted, but the document then drops hum and temp instead of holding null.
    const Step steps[] = {
        {"every kind of row on one topic", "dev/A1/data",
         R"({"t":21.5,"h":[40,41],"info":{"fw":"1.2"}})",
         R"({"client_attribute":{"fw":"1.2"},"telemetry":{"hum":41,"temp":21.5}})", fresh},
        {"the same values again", "dev/A1/data", R"({"t":21.5,"h":[40,41],"info":{"fw":"1.2"}})",
         nullptr, fresh},
        {"a wildcard row keyed from the payload", "dev/x/state", R"({"id":3,"speed":7})",
         R"({"telemetry":{"speed_3":7}})", withSpeed},
        {"a row's '$' piece takes the one level it is subscribed as", "dev/q/odd", R"({"x":1})",
         R"({"telemetry":{"odd":1}})", withOdd},
        {"a missing client attribute reads empty", "dev/A1/data", R"({"t":21.5,"h":[40,41]})",
         R"({"client_attribute":{"fw":""},"telemetry":{"hum":41,"temp":21.5}})", noFirmware},
        {"a payload that is not JSON, nor UTF-8", "dev/A1/data", "\xff\xfe{not json",
         R"({"client_attribute":{"fw":""},"telemetry":{"hum":null,"temp":null}})", notJson},
        {"a changed value", "dev/y/state", R"({"id":3,"speed":8})",
         R"({"telemetry":{"speed_3":8}})",
         json::parse(R"({"client_attribute":{"fw":""},"telemetry":{"odd":1,"speed_3":8}})")},
    };
    connectClient();
    rig::MqttProbe& app = deviceApp();
    ASSERT_TRUE(app.subscribe("#"));
    size_t emissions = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(app.publish(step.topic, step.payload));
        // Silent steps are not waited for; the next emitting step checks that the count rose by
        // exactly one and that the last emission is its own, which proves the silent step emitted
        // nothing.
        if (!step.emitted)
            continue;
        ASSERT_TRUE(events.waitCount("dataChanged", ++emissions));
        EXPECT_EQ(events.details("dataChanged").size(), emissions);
        EXPECT_EQ(events.details("dataChanged").back(), step.emitted);
        EXPECT_EQ(client->data()->get(), step.document);
    }
    // Device data is no RPC: the client answers nothing on the device's bus.
    ASSERT_TRUE(rig::waitUntil([&] { return app.count() >= std::size(steps); }));
    for (const auto& message : app.messages())
        EXPECT_EQ(message.topic.rfind("dev/", 0), 0u) << message.topic;
    EXPECT_EQ(app.count(), std::size(steps));
}

// The ignition follows the first member whose key holds "ignition", read
// from its JSON text; data messages carry a fresh "t" so that each one
// emits and marks its own end.
TEST_F(DeviceClientTest, IgnitionFollowsTheDeviceMessages) {
    struct Step {
        const char* what;
        const char* topic;
        json members; // besides "t"
        bool ignition;
        size_t signals; // in total
    };
    // signals is the running total of ignitionChanged emissions; the first step emits none because
    // ignition starts true. True and 1 read as on, while "on" (with its quotes), 2 and null read
    // as off. A message without such a member, and an RPC answer, leave the flag unchanged,
    // whereas dev/q/odd, whose row finds no x, and dev/A1/bad, whose path runs into a number,
    // still set it.
    const Step steps[] = {
        {"already on", "dev/A1/data", {{"ignition", true}}, true, 0},
        {"off", "dev/A1/data", {{"ignition", false}}, false, 1},
        {"off again", "dev/A1/data", {{"ignition", false}}, false, 1},
        {"a longer key, the number 1",
         "dev/A1/data",
         {{"engine_ignition_state", 1}, {"speed", 3}},
         true,
         2},
        {"a string reads with its quotes", "dev/A1/data", {{"ignition", "on"}}, false, 3},
        {"1 again", "dev/A1/data", {{"ignition", 1}}, true, 4},
        {"another number", "dev/A1/data", {{"ignition", 2}}, false, 5},
        {"the first key in sorted order decides",
         "dev/A1/data",
         {{"z_ignition", false}, {"a_ignition", true}},
         true,
         6},
        {"no ignition member", "dev/A1/data", {{"speed", 4}}, true, 6},
        {"null", "dev/A1/data", {{"ignition", nullptr}}, false, 7},
        {"a row that finds no value", "dev/q/odd", {{"ignition", true}}, true, 8},
        {"an answer to an RPC is no device data",
         "dev/cmd/response/4",
         {{"ignition", false}},
         true,
         8},
        {"a path that runs into a number", "dev/A1/bad", {{"ignition", false}}, false, 9},
    };
    connectClient();
    rig::MqttProbe& app = deviceApp();
    size_t emissions = 0, answers = 0;
    int t = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        json payload = step.members;
        // A fresh t changes temp every time, so each dev/A1/data message emits dataChanged and the
        // wait marks that the message was handled.
        payload["t"] = ++t;
        ASSERT_TRUE(app.publish(step.topic, payload.dump()));
        // Data messages emit and RPC answers signal; the other topics are only waited on through
        // the ignition poll below.
        if (std::string(step.topic) == "dev/A1/data") {
            ASSERT_TRUE(events.waitCount("dataChanged", ++emissions));
        } else if (std::string(step.topic) == "dev/cmd/response/4") {
            ASSERT_TRUE(events.waitCount("rpc", ++answers));
        }
        // Polled, because the ignition may change after the wait above returns; both the flag and
        // the signal total must match.
        bool reached = rig::waitUntil([&] {
            return client->ignition() == step.ignition && events.count("ignition") == step.signals;
        });
        EXPECT_TRUE(reached) << "ignition " << client->ignition() << ", signals "
                             << events.count("ignition");
    }
    EXPECT_EQ(events.count("dataChanged"), emissions);
}

// ThingsBoard shared attributes reach the device's "/set" topics.
TEST_F(DeviceClientTest, SharedAttributesReachTheSetTopics) {
    struct Step {
        const char* what;
        json attributes;
        std::map<std::string, std::string> published; // topic -> payload
    };
    // Each attribute goes to its row's topic plus "/set", nested by the row's path, with the rows
    // of one topic merged into one message. Rows whose topic holds a wildcard and names without a
    // row are skipped, and an empty object value is published as null.
    const Step steps[] = {
        {"two rows of one topic, nested by their paths",
         {{"interval", 30}, {"led", {{"on", true}}}},
         {{"dev/cfg/set", R"({"led":{"on":true},"timing":{"interval":30}})"}}},
        {"the uuid in the topic; wildcard rows and unknown names are skipped",
         {{"name", "pump"}, {"mode", "eco"}, {"other", 1}},
         {{"dev/A1/cfg/set", R"({"name":"pump"})"}}},
        {"an empty object", {{"led", json::object()}}, {{"dev/cfg/set", R"({"led":null})"}}},
        {"no row takes it", {{"other", 1}}, {}},
        {"two topics at once",
         {{"interval", 5}, {"name", "x"}},
         {{"dev/cfg/set", R"({"timing":{"interval":5}})"}, {"dev/A1/cfg/set", R"({"name":"x"})"}}},
    };
    connectClient();
    rig::MqttProbe& app = deviceApp();
    ASSERT_TRUE(app.subscribe("dev/cfg/set"));
    ASSERT_TRUE(app.subscribe("dev/+/cfg/set"));
    size_t expected = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The probe's count before this step, handed to waitFor together with the topic.
        size_t from = app.count();
        client->sendAttributes(step.attributes);
        for (const auto& [topic, payload] : step.published) {
            auto got = app.waitFor(topic, 10000, from);
            EXPECT_EQ(got.topic, topic);
            EXPECT_EQ(got.payload, payload);
            EXPECT_FALSE(got.retained);
            EXPECT_TRUE(log->contains("[Device::Client] Sending MQTT message to : " + topic));
        }
        expected += step.published.size();
    }
    // Every step published as many messages as it should, and no more.
    EXPECT_EQ(app.count(), expected);
}

// Server RPCs reach "<topic>/request/<id>"; the device answers on
// "/response/<id>" and the answer comes back as the client's signal, without
// touching the document or the ignition.
TEST_F(DeviceClientTest, RpcRequestsAndAnswers) {
    struct Step {
        const char* method;
        const char* id;
        json params;
        const char* topic; // nullptr: nothing is published
        const char* payload;
        const char* answer; // what the device answers
        const char* signal; // command|id|payload
    };
    // A request goes to the row's topic plus "/request/<id>" with the params as payload;
    // $params.unit in a topic becomes the parameter's JSON text, quotes included. An unknown
    // method has no row and publishes nothing, and an answer that is not JSON comes back as null.
    const Step steps[] = {
        {"reboot", "5", json::object(), "dev/cmd/request/5", "{}", R"({"ok":true})",
         R"(dev/cmd|5|{"ok":true})"},
        {"reboot",
         "12",
         {{"delay", 5}},
         "dev/cmd/request/12",
         R"({"delay":5})",
         R"({"ignition":false,"t":1})",
         R"(dev/cmd|12|{"ignition":false,"t":1})"},
        // A string parameter keeps its quotes in the topic.
        {"setLevel",
         "8",
         {{"unit", "a"}, {"level", 3}},
         R"(dev/"a"/level/request/8)",
         R"({"level":3,"unit":"a"})",
         "[1,2]",
         R"(dev/"a"/level|8|[1,2])"},
        {"unknown", "9", json::object(), nullptr, nullptr, nullptr, nullptr},
        {"reboot", "13", json::object(), "dev/cmd/request/13", "{}", "done", "dev/cmd|13|null"},
    };
    connectClient();
    rig::MqttProbe& app = deviceApp();
    ASSERT_TRUE(app.subscribe("dev/cmd/request/+"));
    ASSERT_TRUE(app.subscribe("dev/+/level/request/+"));
    size_t requests = 0, answers = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.method) + " " + step.id);
        size_t from = app.count();
        client->sendRpcRequest(step.method, step.id, step.params);
        if (!step.topic)
            continue;
        ++requests;
        auto got = app.waitFor(step.topic, 10000, from);
        ASSERT_EQ(got.topic, step.topic);
        EXPECT_EQ(got.payload, step.payload);
        EXPECT_FALSE(got.retained);
        std::string topic = got.topic;
        // Swaps the last "/request/" (9 characters) for "/response/" to get the topic the client
        // listens on for this id.
        topic.replace(topic.rfind("/request/"), 9, "/response/");
        ASSERT_TRUE(app.publish(topic, step.answer));
        ASSERT_TRUE(events.waitCount("rpc", ++answers));
        EXPECT_EQ(events.details("rpc").back(), step.signal);
    }
    // The probe subscribed only to request topics, so its count is the number of requests, and the
    // unknown method added none.
    EXPECT_EQ(app.count(), requests);
    // The logged request payload is the params dumped with four-space indentation.
    EXPECT_TRUE(log->contains("[Device::Client] Sending MQTT RPC request to : dev/cmd/request/12 "
                              "{\n    \"delay\": 5\n}"));
    EXPECT_TRUE(log->contains("[Device::Client] MQTT message received from Device (rpcId=13, "
                              "isRpc=yes) : dev/cmd/response/13"));
    // The answer carrying ignition false did not touch the flag, and no answer entered the
    // document.
    EXPECT_TRUE(client->data()->get().is_null());
    EXPECT_EQ(events.count("dataChanged"), 0u);
    EXPECT_TRUE(client->ignition());
}

// Faults in the profile or in the owner's slots are logged and the client
// goes on; nothing reaches the MQTT client, which would answer with an error
// on the device's bus.
TEST_F(DeviceClientTest, FaultsAreLoggedAndTheClientGoesOn) {
    // The lambda keeps a shared_ptr to the atomic flag, and exchange makes only the first
    // dataChanged call throw.
    auto broken = std::make_shared<std::atomic<bool>>(true);
    client->dataChanged.connect([broken](const json&) {
        if (broken->exchange(false))
            throw std::runtime_error("slot broke");
    });
    // This slot throws on every ignition change.
    client->ignitionChanged.connect([] { throw std::runtime_error("ignition slot broke"); });
    connectClient();
    rig::MqttProbe& app = deviceApp();
    ASSERT_TRUE(app.subscribe("#"));

    // A path into a number: no data from this message, the ignition is read.
    ASSERT_TRUE(app.publish("dev/A1/bad", R"({"t":5,"ignition":false})"));
    ASSERT_TRUE(events.waitCount("ignition", 1));
    EXPECT_FALSE(client->ignition());
    EXPECT_TRUE(client->data()->get().is_null());
    EXPECT_TRUE(rig::waitUntil([&] {
        return log->contains("ERROR: Could not handle device message on dev/A1/bad : ignition "
                             "slot broke");
    }));
    EXPECT_TRUE(log->contains("ERROR: Could not take device data from dev/A1/bad : "));

    // A slot that throws: the document took the change all the same.
    ASSERT_TRUE(app.publish("dev/A1/data", R"({"t":1})"));
    ASSERT_TRUE(events.waitCount("dataChanged", 1));
    // The first emission's slot threw, yet the second message still emits and the document holds
    // temp 2.
    ASSERT_TRUE(app.publish("dev/A1/data", R"({"t":2})"));
    ASSERT_TRUE(events.waitCount("dataChanged", 2));
    EXPECT_EQ(client->data()->get()["telemetry"]["temp"], 2);
    EXPECT_TRUE(log->contains("ERROR: Could not take device data from dev/A1/data : slot broke"));

    // Colliding attribute paths publish nothing; the next attributes go out.
    size_t from = app.count();
    // Rows a and b put p and p/q on dev/col, so p would have to be both a value and an object; the
    // send fails and is logged, nothing reaches dev/col/set, and the next send still goes out.
    client->sendAttributes({{"a", 1}, {"b", 2}});
    EXPECT_TRUE(log->contains("[Device::Client] ERROR: Could not send attributes to Device : "));
    client->sendAttributes({{"interval", 1}});
    auto got = app.waitFor("dev/cfg/set", 10000, from);
    EXPECT_EQ(got.payload, R"({"timing":{"interval":1}})");

    // No invalid-JSON error from the MQTT layer, and no error, response or dev/col/set message
    // appears on the bus.
    EXPECT_FALSE(log->contains("[MQTT] ERROR: Invalid JSON received"));
    for (const auto& message : app.messages()) {
        EXPECT_NE(message.topic, "error");
        EXPECT_EQ(message.topic.find("/response/"), std::string::npos) << message.topic;
        EXPECT_NE(message.topic, "dev/col/set");
    }
}

#include "Daemon.h"
#include "ProfileFields.h"
#include "Relay.h"
#include "Rig.h"
#include "ThingsboardPeer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
const std::string kToken = "TOKEN-A";
const std::string kTelemetry = "v1/devices/me/telemetry";
const std::string kAttributes = "v1/devices/me/attributes";

json parse(const std::string& text) {
    return json::parse(text, nullptr, false);
}

// A text nested `depth` levels deep around `inner`, built without recursion.
std::string nested(int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The lines of the text that contain the part.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos)
            found.push_back(line);
        start = end + 1;
    }
    return found;
}
} // namespace

// The daemon between a device application (a real client on the Device
// broker) and the ThingsBoard peer, with the management bus on its own broker.
class DaemonBridge : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        management = std::make_unique<rig::Broker>(path("management"));
        ASSERT_TRUE(management->start()) << management->log();
        deviceBroker = std::make_unique<rig::Broker>(path("device"));
        ASSERT_TRUE(deviceBroker->start()) << deviceBroker->log();
        peer = std::make_unique<rig::ThingsboardPeer>(path("peer"));
        ASSERT_TRUE(peer->start()) << peer->log();
        ASSERT_TRUE(peer->provisionSucceeds(kToken));
        daemon = std::make_unique<rig::Daemon>(dir());
        config = daemon->baseConfig(management->port());
        config["device"]["url"] = deviceBroker->address();
        config["thingsboard"]["url"] = peer->address();
        // Only the device's own data on the telemetry topic: no network counters.
        config["inspector"]["netstatUpdateIntervalSec"] = 0;
        profile = {
            {"name", "bridge"},
            {"deviceKey", "key-1"},
            {"deviceSecret", "secret-1"},
            {"updatePolicy", "on-change"},
            {"updateIntervalSec", 1},
            {"data",
             {{"telemetry", "temperature", "dev/data", "temp"},
              {"client_attribute", "firmware", "dev/data", "fw"},
              {"shared_attribute", "interval", "dev/cfg", "interval"},
              {"rpc", "setLevel", "dev/cmd", "level"}}},
        };
    }
    void TearDown() override {
        deviceApp.reset();
        daemon.reset();
        peer.reset();
        deviceBroker.reset();
        management.reset();
        rig::RigTest::TearDown();
    }

    // Starts the daemon (on the configuration file `conf` when given) and
    // waits for its first full transmission.
    void startDaemon(const std::string& conf = "") {
        rig::writeFile(config["thingsboard"]["profile"].get<std::string>(), profile.dump(4));
        if (conf.empty())
            daemon->writeConfig(config);
        else
            ASSERT_TRUE(rig::writeFile(conf, config.dump(4)));
        deviceApp = std::make_unique<rig::MqttProbe>(deviceBroker->port());
        ASSERT_TRUE(deviceApp->subscribe("dev/#"));
        ASSERT_TRUE(conf.empty() ? daemon->start() : daemon->start({"-f", conf}));
        ASSERT_TRUE(peer->waitConnected(kToken, 20s)) << daemon->log();
        // The connection's full transmission ends with the shared attributes.
        ASSERT_TRUE(waitSent(
            kAttributes, [](const json& j) { return j.contains("shared"); }, 0, 20s))
            << daemon->log();
        // The board's figures come with it, or after it once the inspection
        // service has taken them: nothing of the connection's comes later.
        ASSERT_TRUE(waitSent(
            kTelemetry,
            [](const json& j) {
                return j.value("state_device_memory", json::object()).value("total", uint64_t{0}) >
                       0;
            },
            0, 20s))
            << daemon->log();
        ASSERT_TRUE(daemon->waitForLog("Subsribed to topic : dev/data")) << daemon->log();
    }

    // The device's publications seen by the server on a topic, from `from` on.
    std::vector<json> sent(const std::string& topic, size_t from = 0) {
        std::vector<json> out;
        auto all = peer->published(kToken);
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].topic == topic)
                out.push_back(parse(all[i].payload));
        }
        return out;
    }
    size_t published() { return peer->published(kToken).size(); }
    bool waitSent(const std::string& topic, const std::function<bool(const json&)>& match,
                  size_t from = 0, std::chrono::milliseconds limit = 20s) {
        return rig::waitUntil(
            [&] {
                for (const json& j : sent(topic, from)) {
                    if (match(j))
                        return true;
                }
                return false;
            },
            limit);
    }

    std::unique_ptr<rig::Broker> management, deviceBroker;
    std::unique_ptr<rig::ThingsboardPeer> peer;
    std::unique_ptr<rig::Daemon> daemon;
    std::unique_ptr<rig::MqttProbe> deviceApp;
    json config, profile;
};

TEST_F(DaemonBridge, ConnectionSendsTheApplicationKeysAndStatus) {
    auto watcher = std::make_unique<rig::MqttProbe>(management->port());
    ASSERT_TRUE(watcher->subscribe("tuvik/device/status"));
    startDaemon();
    // Provisioned with the profile's credentials, the token stored beside the program.
    EXPECT_EQ(rig::readFile(path("bin-wendro/.token-TEST-UUID-1-127.0.0.1")).find(kToken), 0u);

    json client, shared;
    ASSERT_TRUE(waitSent(kAttributes, [&](const json& j) {
        if (j.contains("info_wendro_version"))
            client = j;
        if (j.contains("shared"))
            shared = j["shared"];
        return !client.is_null() && !shared.is_null();
    }));
    EXPECT_EQ(client["info_wendro_version"], "0.1.36");
    for (const char* period : {"today", "month"}) {
        for (const char* item :
             {"sent", "received", "disconnections", "failedConnect", "since", "until"}) {
            std::string key = std::string("thingsboard.stats.") + period + "." + item;
            EXPECT_TRUE(client.contains(key) && client[key].is_number()) << key;
        }
    }
    EXPECT_EQ(shared["config_update_ftpUrl"], "");
    EXPECT_EQ(shared["config_update_ftpIntervalSec"], 1800);
    EXPECT_EQ(shared["config_update_allowDowngrade"], false);
    EXPECT_EQ(shared["config_inspector_logUploadLevel"], 7);
    EXPECT_EQ(shared["config.profile.updatePolicy"], "on-change");
    EXPECT_EQ(shared["config.profile.data"], profile["data"]);

    // The status follows both connections.
    auto status = watcher->waitForMatch("tuvik/device/status", [](const auto& r) {
        json s = parse(r.payload);
        return s["backend"]["device"] == true && s["backend"]["thingsboard"] == true;
    });
    EXPECT_FALSE(status.topic.empty());
}

// A token file holding more than the one line the daemon writes is not its
// own: never offered to the server, kept as found, and the device is
// provisioned again.
TEST_F(DaemonBridge, TokenFileOfMoreThanOneLineIsKeptAndTheDeviceProvisionedAgain) {
    const std::string token = path("bin-wendro/.token-TEST-UUID-1-127.0.0.1");
    const std::string found = "token-stale\nsecond line\n";
    ASSERT_TRUE(rig::makeDirs(path("bin-wendro")));
    ASSERT_TRUE(rig::writeFile(token, found, 0600));
    startDaemon();
    EXPECT_EQ(rig::readFile(token), kToken);
    EXPECT_EQ(rig::readFile(token + ".invalid"), found);
    EXPECT_TRUE(peer->refused().empty()) << ::testing::PrintToString(peer->refused());
    EXPECT_NE(
        daemon->log().find("WARN: Could not load from file : " + token + " (more than one line)"),
        std::string::npos)
        << daemon->log();
}

TEST_F(DaemonBridge, PoliciesDecideWhatIsSentAtOnce) {
    struct Case {
        const char* policy;
        bool telemetryAtOnce;
        bool attributesAtOnce;
        const char* warning;
    };
    const Case cases[] = {
        {"on-change", true, true, nullptr},
        {"default", true, true, nullptr},
        {"mixed", true, false, nullptr},
        {"interval", false, false, "WARN: Aborting send due to profile policy : interval"},
        {"bogus", false, false, "WARN: Aborting send due to profile policy : bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        profile["updatePolicy"] = c.policy;
        profile["updateIntervalSec"] = 3600; // no periodic transmission during the test
        startDaemon();
        size_t from = published();
        size_t logFrom = daemon->logSize();
        deviceApp->publish("dev/data", R"({"temp": 21.5, "fw": "1.2"})");
        if (c.telemetryAtOnce) {
            EXPECT_TRUE(waitSent(
                kTelemetry,
                [](const json& j) {
                    return j == json{{"temperature", 21.5}};
                },
                from));
        }
        if (c.attributesAtOnce) {
            EXPECT_TRUE(waitSent(
                kAttributes,
                [](const json& j) {
                    return j == json{{"firmware", "1.2"}};
                },
                from));
        }
        if (c.warning) {
            EXPECT_TRUE(daemon->waitForLog(c.warning, 10000, logFrom));
        } else {
            EXPECT_TRUE(daemon->waitForLog("Device data changed.", 10000, logFrom));
        }
        // Let the change settle, then check nothing else went out.
        ASSERT_TRUE(daemon->waitForLog("Data : ", 10000, logFrom));
        deviceApp->publish("dev/data", R"({"temp": 21.5, "fw": "1.2"})"); // unchanged: nothing
        rig::waitUntil([] { return false; }, 300ms);
        for (const json& j : sent(kTelemetry, from))
            EXPECT_TRUE((c.telemetryAtOnce && j == json{{"temperature", 21.5}})) << j;
        for (const json& j : sent(kAttributes, from))
            EXPECT_TRUE((c.attributesAtOnce && j == json{{"firmware", "1.2"}})) << j;
        daemon->stop();
        deviceApp.reset();
        peer->clearMessages();
    }
}

TEST_F(DaemonBridge, PeriodicTransmissionCarriesTheWholeDocument) {
    profile["updatePolicy"] = "mixed";
    startDaemon();
    size_t from = published();
    deviceApp->publish("dev/data", R"({"temp": 19, "fw": "2.0"})");
    // Periodic: the attributes with the application keys, never the device telemetry.
    ASSERT_TRUE(waitSent(
        kAttributes,
        [](const json& j) {
            return j.value("firmware", "") == "2.0" && j.contains("info_wendro_version");
        },
        from, 15s))
        << daemon->log();
    for (const json& j : sent(kTelemetry, from))
        EXPECT_FALSE(j.contains("temperature") && j.size() > 1) << j;
}

TEST_F(DaemonBridge, ChangeToOnChangeDuringTheDelayCancelsThePeriodicTransmission) {
    profile["updatePolicy"] = "interval";
    config["thingsboard"]["txDelayMaxSec"] = 3;
    startDaemon();
    size_t logFrom = daemon->logSize();
    // Sent right after connecting, well inside the delay of at least 1 s.
    ASSERT_TRUE(peer->pushAttributes(kToken, {{"config.profile.updatePolicy", "on-change"}}));
    ASSERT_TRUE(daemon->waitForLog("Device profile configuration changed", 15000, logFrom));
    size_t changedAt = daemon->logSize();
    size_t from = published();
    // Past the longest delay and a few 1 s intervals.
    rig::waitUntil([] { return false; }, 5000ms);
    EXPECT_EQ(daemon->log().find("Starting Data transmit timer", changedAt), std::string::npos)
        << daemon->log();
    for (const json& j : sent(kAttributes, from))
        EXPECT_FALSE(j.contains("info_wendro_version")) << j;
}

// Zero would send without pause; 4294968 s in 32-bit milliseconds wraps to 0.7 s.
// An interval no timer runs as written is refused in the file: the profile
// runs on its default, and says why.
TEST_F(DaemonBridge, IntervalsOfZeroOrBeyondATimerAreRefusedInTheFile) {
    for (int interval : {0, 4294968}) {
        SCOPED_TRACE(interval);
        profile["updatePolicy"] = "default";
        profile["updateIntervalSec"] = interval;
        startDaemon();
        EXPECT_TRUE(daemon->waitForLog("[Profile] ERROR: Could not parse file : " +
                                       config["thingsboard"]["profile"].get<std::string>() +
                                       " ('updateIntervalSec' must be a whole number from 1 to "
                                       "2147483, not " +
                                       std::to_string(interval) + ")"))
            << daemon->log();
        EXPECT_TRUE(daemon->waitForLog("[Profile]  Update Interval : 60 sec(s)")) << daemon->log();
        daemon->stop();
        deviceApp.reset();
        peer->clearMessages();
    }
}

// Every member the profile declares, sent in every JSON shape by both roads
// in: "profile/set" on the management bus and config.profile.* from the
// server. Taken, it is answered, runs and comes back after a restart as sent;
// refused, the answer or the one error line names it and the file stays.
TEST_F(DaemonBridge, ProfileMembersFromEveryRoadAreTakenAsSentOrRefused) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const std::string file = config["thingsboard"]["profile"];
    rig::MqttProbe bus(management->port());
    ASSERT_TRUE(bus.subscribe("tuvik/device/+/+/response/+"));
    int id = 0;
    auto profileSet = [&](const json& update) {
        const std::string n = std::to_string(++id);
        size_t from = bus.count();
        bus.publish("tuvik/device/profile/set/request/" + n, update.dump());
        return parse(bus.waitFor("tuvik/device/profile/set/response/" + n, 10000, from).payload);
    };
    // A member written twice is not what the parsed payload keeps.
    const std::string fileBefore = rig::readFile(file);
    size_t from = bus.count();
    bus.publish("tuvik/device/profile/set/request/0", R"({"name":"a","name":"b"})");
    EXPECT_EQ(parse(bus.waitFor("tuvik/device/profile/set/response/0", 10000, from).payload),
              json::parse(R"({"completed":false,"error":{"code":-1,
                              "desc":"Invalid profile: 'name' written twice"}})"));
    EXPECT_EQ(rig::readFile(file), fileBefore);

    const std::pair<const char*, json> shapes[] = {
        {"text", "30"},
        {"integer", 30},
        {"whole float", 30.0},
        {"fraction", 2.5},
        {"huge", 1e19},
        {"bool", true},
        {"null", nullptr},
        {"list", json::array({1})},
        {"object", {{"name", 5}}},
        {"empty text", ""},
        {"empty list", json::array()},
        {"empty object", json::object()},
        {"rows", {{"telemetry", "t", "dev/other", "t"}}},
        {"a short row", {{"telemetry", "t", "dev/other"}}},
        {"a long row", {{"telemetry", "t", "dev/other", "t", "x"}}},
        {"a row with an empty topic", {{"telemetry", "t", "", "t"}}},
        {"an rpc row on a wildcard", {{"rpc", "setLevel", "dev/#", ""}}},
    };
    json running = parse(rig::readFile(file));
    for (const auto& field : Device::ProfileFields::fields()) {
        for (const auto& shape : shapes) {
            const std::string key = field.key;
            SCOPED_TRACE(key + " as " + shape.first);
            const json& value = shape.second;
            const bool taken = Device::ProfileFields::refusal(key, value).empty();
            json expected = running;
            expected[key] = value;
            if (key == "data" && value.empty())
                expected.erase(key);
            // Through the management bus.
            const json before = running;
            std::string bytes = rig::readFile(file);
            size_t logFrom = daemon->logSize();
            json reply = profileSet({{key, value}});
            ASSERT_TRUE(reply.is_object()) << "no answer\n" << daemon->log();
            EXPECT_EQ(reply["completed"], taken) << reply;
            if (taken) {
                EXPECT_EQ(reply["data"], expected);
                EXPECT_EQ(parse(rig::readFile(file)), expected);
                if (key == "updateIntervalSec") {
                    EXPECT_TRUE(daemon->waitForLog("Update Interval : 30 sec(s)", 10000, logFrom));
                }
                // Back as it was, for the other road to change it again.
                reply = profileSet({{key, before.contains(key) ? before[key] : json::array()}});
                ASSERT_EQ(reply["data"], before) << reply;
            } else {
                EXPECT_EQ(
                    reply["error"]["desc"].get<std::string>().rfind("Invalid profile: '" + key, 0),
                    0u)
                    << reply;
                EXPECT_EQ(rig::readFile(file), bytes);
            }
            // Through the server's shared attributes.
            bytes = rig::readFile(file);
            logFrom = daemon->logSize();
            ASSERT_TRUE(peer->pushAttributes(kToken, {{"config.profile." + key, value}}));
            const std::string line =
                "ERROR: Could not apply the profile settings from server : Invalid profile: '" +
                key;
            if (value.is_null()) {
                // A deleted member leaves the profile's as it is.
                EXPECT_EQ(rig::readFile(file), bytes);
                continue;
            }
            ASSERT_TRUE(daemon->waitForLog(taken ? "Device profile configuration changed" : line,
                                           10000, logFrom))
                << daemon->log().substr(logFrom);
            if (taken) {
                EXPECT_EQ(parse(rig::readFile(file)), expected);
                reply = profileSet({{key, before.contains(key) ? before[key] : json::array()}});
                ASSERT_EQ(reply["data"], before) << reply;
            } else {
                EXPECT_EQ(rig::readFile(file), bytes);
            }
        }
    }
    // The profile the daemon runs on is the one it reads after a restart.
    const json last = {{"name", "last"},
                       {"updateIntervalSec", 30.0},
                       {"data", {{"rpc", "setLevel", "dev/$deviceUuid/cmd", ""}}}};
    ASSERT_EQ(profileSet(last)["completed"], true);
    running.update(last);
    EXPECT_EQ(profileSet(json::object())["data"], running);
    daemon->stop();
    const size_t logFrom = daemon->logSize();
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 15000, logFrom));
    EXPECT_EQ(profileSet(json::object())["data"], running);
}

TEST_F(DaemonBridge, SharedAttributesChangeTheConfigurationAndReachTheDevice) {
    startDaemon();
    size_t appFrom = deviceApp->count();
    ASSERT_TRUE(peer->pushAttributes(kToken, {{"config_update_ftpUrl", "ftp://127.0.0.1:9/"},
                                              {"config_inspector_statsUpdateIntervalSec", 5},
                                              {"config.profile.updateIntervalSec", 30},
                                              {"interval", 42}}));
    auto set = deviceApp->waitFor("dev/cfg/set", 20000, appFrom);
    ASSERT_FALSE(set.topic.empty()) << daemon->log();
    EXPECT_EQ(parse(set.payload), json({{"interval", 42}}));
    ASSERT_TRUE(rig::waitUntil([&] {
        json saved = parse(rig::readFile(daemon->confPath()));
        return saved["update"]["ftpUrl"] == "ftp://127.0.0.1:9/" &&
               saved["inspector"]["statsUpdateIntervalSec"] == 5;
    }));
    ASSERT_TRUE(rig::waitUntil([&] {
        return parse(rig::readFile(config["thingsboard"]["profile"]))["updateIntervalSec"] == 30;
    }));

    // A deleted key takes its value for null; one wrongly typed key spoils only its section.
    appFrom = deviceApp->count();
    ASSERT_TRUE(peer->pushAttributes(kToken, {{"deleted", {"config_update_ftpUrl"}},
                                              {"config_inspector_logUploadLevel", "high"},
                                              {"interval", 7}}));
    set = deviceApp->waitFor("dev/cfg/set", 20000, appFrom);
    EXPECT_EQ(parse(set.payload), json({{"interval", 7}}));
    ASSERT_TRUE(rig::waitUntil(
        [&] { return parse(rig::readFile(daemon->confPath()))["update"]["ftpUrl"] == ""; }));
    EXPECT_TRUE(daemon->waitForLog("ERROR: Could not apply the inspector settings from server"));
    EXPECT_EQ(parse(rig::readFile(daemon->confPath()))["inspector"]["logUploadLevel"], 7);

    // A list that names itself among the deleted keys still lets the rest apply.
    ASSERT_TRUE(
        peer->pushAttributes(kToken, {{"deleted", {"deleted", "config_inspector_logFtpMode"}},
                                      {"config_inspector_statsUpdateIntervalSec", 9}}));
    ASSERT_TRUE(rig::waitUntil([&] {
        json inspector = parse(rig::readFile(daemon->confPath()))["inspector"];
        return inspector["logFtpMode"] == "passive" && inspector["statsUpdateIntervalSec"] == 9;
    })) << daemon->log();

    // Numbers past an int are refused, not wrapped; a value that would run
    // otherwise than sent (a fraction cut, a number for a flag) is refused
    // as config/set refuses it, naming the setting.
    const std::string saved = rig::readFile(daemon->confPath());
    const std::pair<json, std::vector<std::string>> refusals[] = {
        {{{"config_update_ftpIntervalSec", 4294967296u}, {"config.clock.syncSec", 1000000000000}},
         {"ERROR: Could not apply the update settings from server : Invalid configuration: "
          "'update/ftpIntervalSec' must be an integer from 0 to 2147483647",
          "ERROR: Could not apply the clock settings from server : Invalid configuration: "
          "'clock/syncSec' must be an integer from 0 to 2147483647"}},
        {{{"config_update_allowDowngrade", 1}, {"config_inspector_statsUpdateIntervalSec", 2.5}},
         {"ERROR: Could not apply the update settings from server : Invalid configuration: "
          "'update/allowDowngrade' must be true or false",
          "ERROR: Could not apply the inspector settings from server : Invalid configuration: "
          "'inspector/statsUpdateIntervalSec' must be an integer from 0 to 2147483647"}},
    };
    int interval = 8;
    for (const auto& refusal : refusals) {
        size_t logFrom = daemon->logSize();
        appFrom = deviceApp->count();
        json attributes = refusal.first;
        attributes["interval"] = interval;
        ASSERT_TRUE(peer->pushAttributes(kToken, attributes));
        set = deviceApp->waitFor("dev/cfg/set", 20000, appFrom);
        EXPECT_EQ(parse(set.payload), json({{"interval", interval++}}));
        for (const std::string& line : refusal.second)
            EXPECT_TRUE(daemon->waitForLog(line, 10000, logFrom)) << line;
    }
    EXPECT_EQ(rig::readFile(daemon->confPath()), saved);
}

// A value the file would give back otherwise, a text read back as the
// document it holds, is refused with one error line and changes nothing, sent
// once or again; the next start reads the configuration the last one ran on.
// Settings from the server that cannot be saved are not taken: one error
// line each, the daemon running on what the file holds. The file's folder is
// swapped for a file of that name, which stops even root from saving there.
TEST_F(DaemonBridge, SharedAttributesThatCannotBeSavedAreNotTaken) {
    const std::string folder = path("etc");
    const std::string conf = folder + "/wendro.conf";
    ASSERT_TRUE(rig::makeDirs(folder));
    ASSERT_NO_FATAL_FAILURE(startDaemon(conf));
    const std::string file = rig::readFile(conf);
    ASSERT_EQ(::rename(folder.c_str(), (folder + ".kept").c_str()), 0);
    ASSERT_TRUE(rig::writeFile(folder, "not a folder"));
    const std::pair<const char*, json> cases[] = {
        {"inspector", {{"config_inspector_logUploadLevel", 3}}},
        {"update", {{"config_update_ftpUrl", "ftp://127.0.0.1:9/"}}},
    };
    int interval = 0;
    for (const auto& c : cases) {
        const size_t logFrom = daemon->logSize();
        const size_t appFrom = deviceApp->count();
        json attributes = c.second;
        attributes["interval"] = ++interval;
        ASSERT_TRUE(peer->pushAttributes(kToken, attributes));
        ASSERT_FALSE(deviceApp->waitFor("dev/cfg/set", 20000, appFrom).topic.empty());
        const std::string line = std::string("ERROR: Could not apply the ") + c.first +
                                 " settings from server : Could not save the configuration to '" +
                                 conf + "': Not a directory";
        ASSERT_TRUE(daemon->waitForLog(line, 10000, logFrom)) << daemon->log().substr(logFrom);
        const std::string log = daemon->log().substr(logFrom);
        EXPECT_EQ(linesWith(log, "Could not save").size(), 1u) << log;
        EXPECT_EQ(log.find("Configuration Changed"), std::string::npos) << log;
    }
    rig::MqttProbe bus(management->port());
    ASSERT_TRUE(bus.subscribe("tuvik/device/config/get/response/1"));
    ASSERT_TRUE(bus.publish("tuvik/device/config/get/request/1", ""));
    EXPECT_EQ(parse(bus.waitFor("tuvik/device/config/get/response/1").payload)["data"], config);
    daemon->stop();
    ASSERT_EQ(::unlink(folder.c_str()), 0);
    ASSERT_EQ(::rename((folder + ".kept").c_str(), folder.c_str()), 0);
    EXPECT_EQ(rig::readFile(conf), file);
}

TEST_F(DaemonBridge, SharedAttributesThatWouldNotComeBackAreRefused) {
    startDaemon();
    struct Case {
        const char* key;
        const char* value;
        const char* refusal; // "" when taken
    };
    const Case cases[] = {
        {"config_inspector_logUploadUrl", "{}",
         "ERROR: Could not apply the inspector settings from server : Invalid configuration: "
         "'inspector/logUploadUrl' cannot be stored as written"},
        {"config_update_ftpUrl", "{\"a\":1}",
         "ERROR: Could not apply the update settings from server : Invalid configuration: "
         "'update/ftpUrl' cannot be stored as written"},
        {"config.clock.sources.0", "{\"\":1}",
         "ERROR: clock settings from server : Invalid configuration: 'clock/sources/0' cannot be "
         "used as a time source"},
        // A text that only looks like a document stays a text.
        {"config_update_ftpUrl", "{ftp://127.0.0.1:9/", ""},
    };
    int interval = 0;
    for (const Case& c : cases) {
        const std::string saved = rig::readFile(daemon->confPath());
        for (int i = 0; i < 2; ++i) {
            // A text taken comes changed the second time, so that only that send can store it.
            const std::string value = std::string(c.value) + (*c.refusal || i == 0 ? "" : "2");
            const size_t logFrom = daemon->logSize();
            const size_t appFrom = deviceApp->count();
            ASSERT_TRUE(peer->pushAttributes(kToken, {{c.key, value}, {"interval", ++interval}}));
            // Handed to the device once the sections are done with.
            ASSERT_FALSE(deviceApp->waitFor("dev/cfg/set", 20000, appFrom).topic.empty())
                << daemon->log();
            if (*c.refusal) {
                ASSERT_TRUE(daemon->waitForLog(c.refusal, 10000, logFrom)) << c.key;
                EXPECT_EQ(linesWith(daemon->log().substr(logFrom), "Invalid configuration").size(),
                          1u)
                    << c.key;
                EXPECT_EQ(rig::readFile(daemon->confPath()), saved) << c.key;
            } else {
                ASSERT_TRUE(rig::waitUntil([&] {
                    return parse(rig::readFile(daemon->confPath()))["update"]["ftpUrl"] == value;
                })) << daemon->log();
            }
        }
    }

    const std::string file = rig::readFile(daemon->confPath());
    daemon->stop();
    const size_t restartFrom = daemon->logSize();
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 20000, restartFrom))
        << daemon->log();
    EXPECT_EQ(daemon->log().find("Loading default configuration", restartFrom), std::string::npos);
    rig::MqttProbe watcher(management->port());
    ASSERT_TRUE(watcher.subscribe("tuvik/device/config"));
    auto published = watcher.waitFor("tuvik/device/config");
    EXPECT_EQ(parse(published.payload), parse(file));
    EXPECT_EQ(rig::readFile(daemon->confPath()), file);
}

TEST_F(DaemonBridge, ServerRpcsGoToTheDeviceAndBack) {
    startDaemon();
    size_t appFrom = deviceApp->count();
    ASSERT_TRUE(peer->pushRpcRequest(kToken, "17", "setLevel", {{"level", 3}}));
    auto request = deviceApp->waitFor("dev/cmd/request/17", 20000, appFrom);
    ASSERT_FALSE(request.topic.empty()) << daemon->log();
    EXPECT_EQ(parse(request.payload), json({{"level", 3}}));
    size_t from = published();
    deviceApp->publish("dev/cmd/response/17", R"({"ok": true})");
    EXPECT_TRUE(waitSent(
        "v1/devices/me/rpc/response/17",
        [](const json& j) {
            return j == json{{"ok", true}};
        },
        from));

    // A method no row names reaches nobody; the ones the daemon serves are answered at once.
    appFrom = deviceApp->count();
    ASSERT_TRUE(peer->pushRpcRequest(kToken, "18", "noSuchMethod", {{"x", 1}}));
    ASSERT_TRUE(peer->pushRpcRequest(kToken, "19", "uploadLogs", json::object()));
    ASSERT_TRUE(peer->pushRpcRequest(kToken, "20", "ntpSync", json::object()));
    EXPECT_TRUE(waitSent(
        "v1/devices/me/rpc/response/19", [](const json& j) { return j == "Upload started"; },
        from));
    EXPECT_TRUE(waitSent(
        "v1/devices/me/rpc/response/20", [](const json& j) { return j == "NTP sync started"; },
        from));
    EXPECT_TRUE(sent("v1/devices/me/rpc/response/18", from).empty());
    for (const auto& m : deviceApp->messages())
        EXPECT_EQ(m.topic.find("request/18"), std::string::npos) << m.topic;
}

// Each deep message is dropped with one error line; the good ones after it on
// the same connection still go through. Just over the parser's limit on every
// path, and on the device's data deep enough to overflow the stack of the
// thread that flattened it (such payloads take seconds to log at debug level).
TEST_F(DaemonBridge, DeeplyNestedMessagesAreDroppedAndTheBridgeGoesOn) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    for (int depth : {65, 68000}) {
        SCOPED_TRACE(depth);
        const bool all = depth == 65;
        const std::string deep = nested(depth);
        size_t from = published();
        size_t appFrom = deviceApp->count();
        size_t logFrom = daemon->logSize();

        std::vector<std::string> dropped = {"ERROR: Dropped device message on dev/data :"};
        deviceApp->publish("dev/data", "{\"temp\":" + deep + "}");
        deviceApp->publish("dev/data", "{\"temp\":" + std::to_string(depth) + "}");
        if (all) {
            deviceApp->publish("dev/cmd/response/5", deep);
            ASSERT_TRUE(peer->send(kToken, kAttributes, "{\"interval\":" + deep + "}"));
            ASSERT_TRUE(peer->send(kToken, "v1/devices/me/attributes/response/9",
                                   "{\"shared\":{\"interval\":" + deep + "}}"));
            ASSERT_TRUE(peer->send(kToken, "v1/devices/me/rpc/request/6",
                                   "{\"method\":\"setLevel\",\"params\":" + deep + "}"));
            dropped.insert(
                dropped.end(),
                {"ERROR: Dropped device message on dev/cmd/response/5 :",
                 "ERROR: Dropped message on v1/devices/me/attributes :",
                 "ERROR: Dropped message on v1/devices/me/attributes/response/9 :",
                 "ERROR: Could not process RPC request : nesting deeper than 64 levels"});
        }
        ASSERT_TRUE(peer->pushAttributes(kToken, {{"interval", depth}}));
        ASSERT_TRUE(peer->pushRpcRequest(kToken, "7", "setLevel", {{"level", depth}}));

        ASSERT_TRUE(waitSent(
            kTelemetry,
            [&](const json& j) {
                return j == json{{"temperature", depth}};
            },
            from, 60s));
        ASSERT_FALSE(deviceApp->waitFor("dev/cmd/request/7", 60000, appFrom).topic.empty());
        auto set = deviceApp->waitFor("dev/cfg/set", 20000, appFrom);
        EXPECT_EQ(parse(set.payload), json({{"interval", depth}}));

        for (const json& j : sent(kTelemetry, from))
            EXPECT_EQ(j, json({{"temperature", depth}}));
        EXPECT_TRUE(sent("v1/devices/me/rpc/response/5", from).empty());
        auto app = deviceApp->messages();
        for (size_t i = appFrom; i < app.size(); ++i) {
            EXPECT_NE(app[i].topic, "dev/cmd/request/6");
            if (app[i].topic == "dev/cfg/set") {
                EXPECT_EQ(parse(app[i].payload), json({{"interval", depth}}));
            }
        }

        const std::string log = daemon->log().substr(logFrom);
        for (const std::string& line : dropped)
            EXPECT_EQ(linesWith(log, line).size(), 1u) << line;
        EXPECT_EQ(linesWith(log, "ERROR:").size(), dropped.size())
            << ::testing::PrintToString(linesWith(log, "ERROR:"));
    }
    EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonBridge, DeviceBrokerLostAndBackRebuildsTheServerSession) {
    auto watcher = std::make_unique<rig::MqttProbe>(management->port());
    ASSERT_TRUE(watcher->subscribe("tuvik/device/status"));
    startDaemon();
    auto both = [](bool device, bool tb) {
        return [device, tb](const rig::MqttProbe::Received& r) {
            json s = parse(r.payload);
            return s["backend"]["device"] == device && s["backend"]["thingsboard"] == tb;
        };
    };
    ASSERT_FALSE(watcher->waitForMatch("tuvik/device/status", both(true, true)).topic.empty());
    size_t sessionsBefore = peer->sessions().size();

    size_t from = watcher->count();
    deviceApp.reset();
    deviceBroker->kill9();
    // The server session is closed; the status says the device is gone (the
    // server flag follows once that disconnection has been reported).
    auto deviceGone = [](const rig::MqttProbe::Received& r) {
        return parse(r.payload)["backend"]["device"] == false;
    };
    ASSERT_FALSE(
        watcher->waitForMatch("tuvik/device/status", deviceGone, 20000, from).topic.empty())
        << daemon->log();
    EXPECT_TRUE(peer->waitDisconnected(kToken, 20s));

    from = watcher->count();
    ASSERT_TRUE(deviceBroker->restart());
    ASSERT_FALSE(
        watcher->waitForMatch("tuvik/device/status", both(true, true), 30000, from).topic.empty())
        << daemon->log();
    EXPECT_GT(peer->sessions().size(), sessionsBefore); // a new server session
    EXPECT_TRUE(peer->isConnected(kToken));
}

// The server stops reading in the middle of a large publication, then the
// Device broker goes and comes back: the new server session comes up without
// waiting for the old client, which still waits for its last request, to end,
// and carries the device's data; the old one ends after.
TEST_F(DaemonBridge, NewServerSessionDoesNotWaitForTheOldOnesLastRequest) {
    rig::Relay relay(peer->port(), 0ms);
    ASSERT_TRUE(relay.start());
    config["thingsboard"]["url"] = relay.address();
    startDaemon();
    const size_t sessions = peer->sessions().size();

    relay.hold();
    size_t logFrom = daemon->logSize();
    // More than the sockets take in: the library waits to write the rest,
    // and the disconnect below queues behind it.
    // Eight megabytes take the daemon seconds to read, more on a busy machine.
    deviceApp->publish("dev/data", json{{"temp", std::string(8 << 20, 'x')}}.dump());
    ASSERT_TRUE(daemon->waitForLog("Sending 'telemetry' message", 60000, logFrom));
    logFrom = daemon->logSize();
    deviceApp->publish("dev/data", R"({"temp": 20})");
    ASSERT_TRUE(daemon->waitForLog("Sending 'telemetry' message", 60000, logFrom));
    deviceApp.reset();
    deviceBroker->kill9();
    ASSERT_TRUE(daemon->waitForLog("WARN: Disconnecting from Thingsboard", 30000, logFrom));

    logFrom = daemon->logSize();
    ASSERT_TRUE(deviceBroker->restart());
    deviceApp = std::make_unique<rig::MqttProbe>(deviceBroker->port());
    ASSERT_TRUE(daemon->waitForLog("Subsribed to topic : dev/data", 60000, logFrom))
        << daemon->log();
    // Up for the daemon, not only for the server (which still counts the old
    // session, held, as connected).
    ASSERT_TRUE(daemon->waitForLog("Connected to Thingsboard : ", 60000, logFrom)) << daemon->log();
    ASSERT_TRUE(rig::waitUntil(
        [&] { return peer->sessions().size() > sessions && peer->isConnected(kToken); }, 30s))
        << daemon->log();
    // Device data goes out on the new session while the old request is held.
    // A value that comes while the session is still settling is dropped, as
    // any change without a server is: the device sends another.
    const size_t from = published();
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool carried = false;
    for (int i = 0; !carried && std::chrono::steady_clock::now() < until; ++i) {
        const double value = 22.5 + i;
        deviceApp->publish("dev/data", json{{"temp", value}}.dump());
        carried = waitSent(
            kTelemetry,
            [value](const json& j) {
                return j == json{{"temperature", value}};
            },
            from, 1s);
    }
    EXPECT_TRUE(carried) << daemon->log();
    relay.release();
    const std::string closed = "Previous Thingsboard client closed";
    EXPECT_TRUE(daemon->waitForLog(closed, 30000, logFrom)) << daemon->log();
    // The new client set out before the old one, its request held, ended:
    // nothing waited for that end. (Its coming up is a race with the old
    // one's bounded wait, which a busy machine may lose.)
    const std::string log = daemon->log();
    const size_t started = log.find("Loading device token from : ", logFrom);
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_LT(started, log.find(closed, logFrom)) << log;
    EXPECT_TRUE(peer->waitConnected(kToken, 20s));
    EXPECT_TRUE(daemon->running());
}

// The log goes to syslog and, by the log upload, to a server in clear: no
// line of it, at any level, holds a password, a secret or the device token,
// whether they come from the files, the bus, the server or provisioning.
TEST_F(DaemonBridge, CredentialsNeverReachTheLog) {
    const std::string token = "TOKEN-Credentials-0123456789";
    ASSERT_TRUE(peer->provisionSucceeds(token));
    const std::string closed = "127.0.0.1:" + std::to_string(rig::freePort());
    struct Credential {
        const char* where;
        std::string value;
    };
    const std::vector<Credential> secrets = {
        {"device token from provisioning", token},
        {"management broker password", "MgmtPass-0c4f9e"},
        {"Device broker password", "DevPass-8d2a11"},
        {"FTP update URL", "FtpPass-51be07"},
        {"log upload URL", "LogPass-3f9d62"},
        {"profile's provisioning secret", "ProfileSecret-77e0a1"},
        {"profile's provisioning key", "ProfileKey-2b9c44"},
        {"FTP update URL from config/set", "FtpPass2-a61c"},
        {"provisioning secret from profile/set", "ProfileSecret2-0d5e"},
        {"provisioning secret from the server", "AttrSecret-4c1b"},
        {"FTP update URL from the server", "AttrFtpPass-9e3d"},
        {"URL of a logs/upload request", "UploadPass-6b70"},
        {"RPC request from the server", "RpcPass-5a0e"},
        {"broken RPC request from the server", "RpcBroken-11f3"},
    };
    config["mqtt"]["username"] = "manager";
    config["mqtt"]["password"] = secrets[1].value;
    config["device"]["username"] = "bridge";
    config["device"]["password"] = secrets[2].value;
    config["update"]["ftpUrl"] = "ftp://updates:" + secrets[3].value + "@" + closed + "/pkgs";
    config["inspector"]["logUploadUrl"] = "ftp://logs:" + secrets[4].value + "@" + closed + "/up";
    profile["deviceSecret"] = secrets[5].value;
    profile["deviceKey"] = secrets[6].value;
    rig::writeFile(config["thingsboard"]["profile"].get<std::string>(), profile.dump(4));
    daemon->writeConfig(config);
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(peer->waitConnected(token, 20s)) << daemon->log();
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)")) << daemon->log();

    rig::MqttProbe bus(management->port());
    ASSERT_TRUE(bus.subscribe("tuvik/device/#"));
    json update = config["update"];
    update["ftpUrl"] = "ftp://updates:" + secrets[7].value + "@" + closed + "/pkgs";
    ASSERT_TRUE(bus.publish("tuvik/device/config/set/request/1", json{{"update", update}}.dump()));
    ASSERT_FALSE(bus.waitFor("tuvik/device/config/set/response/1").topic.empty());
    ASSERT_TRUE(bus.publish("tuvik/device/profile/set/request/2",
                            json{{"deviceSecret", secrets[8].value}}.dump()));
    ASSERT_FALSE(bus.waitFor("tuvik/device/profile/set/response/2").topic.empty());
    size_t from = daemon->logSize();
    ASSERT_TRUE(peer->pushAttributes(
        token, {{"config.profile.deviceSecret", secrets[9].value},
                {"config_update_ftpUrl", "ftp://u:" + secrets[10].value + "@" + closed + "/x"}}));
    ASSERT_TRUE(daemon->waitForLog("Device profile configuration changed", 15000, from));
    ASSERT_TRUE(
        bus.publish("tuvik/device/logs/upload/request/3",
                    json{{"url", "ftp://u:" + secrets[11].value + "@" + closed + "/l"}}.dump()));
    ASSERT_FALSE(bus.waitFor("tuvik/device/logs/upload/complete", 30000).topic.empty());
    from = daemon->logSize();
    ASSERT_TRUE(peer->pushRpcRequest(token, "7", "unknown/method",
                                     {{"mqtt", {{"password", secrets[12].value}}}}));
    ASSERT_TRUE(daemon->waitForLog("RPC request : method=unknown/method", 15000, from));
    ASSERT_TRUE(peer->send(token, "v1/devices/me/rpc/request/8",
                           R"({"method": "x", "params": {"password": ")" + secrets[13].value));
    ASSERT_TRUE(daemon->waitForLog("Could not process RPC request", 15000, from));

    const std::string log = daemon->log();
    for (const Credential& s : secrets)
        EXPECT_EQ(log.find(s.value), std::string::npos) << s.where << "\n"
                                                        << linesWith(log, s.value)[0];
    // Where a line helps, a fingerprint stands for the value.
    EXPECT_NE(log.find("Token : <TOKE...28 characters>"), std::string::npos) << log;
    EXPECT_NE(log.find("Device Secret   : <Prof...20 characters>"), std::string::npos);
    EXPECT_NE(log.find("ftp://updates:<14 characters>@" + closed + "/pkgs"), std::string::npos);
}

namespace {
// The values the held credentials take: plain, and holding what the log and
// JSON escape or a URL encodes, so that each is printed in other spellings.
struct HeldValues {
    const char* name;
    std::vector<std::string> values; // token, management, Device, FTP, log, secret, key
};
void PrintTo(const HeldValues& values, std::ostream* out) {
    *out << values.name;
}

// Every spelling a line can carry the value in: as it is, JSON-escaped once
// and twice, with the log's escapes, and percent-decoded.
std::vector<std::string> spellings(const std::string& value) {
    auto inner = [](const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); };
    auto logEscaped = [](const std::string& text) {
        std::string out;
        for (char c : text)
            out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
        return out;
    };
    std::string decoded;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += value[i];
        }
    }
    const std::string once = inner(json(value).dump());
    const std::string twice = inner(json(once).dump());
    return {value, once, twice, logEscaped(value), logEscaped(once), logEscaped(twice), decoded};
}
} // namespace

class DaemonBridgeHeld : public DaemonBridge, public testing::WithParamInterface<HeldValues> {};

INSTANTIATE_TEST_SUITE_P(
    Values, DaemonBridgeHeld,
    testing::Values(HeldValues{"Plain",
                               {"TOKEN-Roads-0123456789", "MgmtRoad-1a2b", "DevRoad-3c4d",
                                "FtpRoad-5e6f", "LogRoad-7a8b", "SecretRoad-9c0d", "KeyRoad-1e2f"}},
                    HeldValues{"Escaped",
                               {"TOKEN-Roads-0123456789", "Mg\"mt\\Road-1a2b", "Dev Ro\"ad-3c4d",
                                "Ftp%40Road%2f5e6f", "Log%22Ro%5Cad-7a8b", "Se\"cret\\Road\n9c0d",
                                "K\u00e9y\"Road-1e2f"}}),
    [](const testing::TestParamInfo<HeldValues>& info) { return std::string(info.param.name); });

// Every credential the daemon holds is hidden wherever it stands in a line,
// not only under a member named as one: each one is sent by every road that
// ends in a log line (a device payload, a server attribute, the path of an
// OTA link, the params of an RPC forwarded to the device).
TEST_P(DaemonBridgeHeld, HeldCredentialsAreHiddenOnEveryRoad) {
    const std::vector<std::string>& values = GetParam().values;
    const std::string closed = "127.0.0.1:" + std::to_string(rig::freePort());
    struct Held {
        const char* what;
        std::string value;
        std::function<void(json& config, json& profile, const std::string& value)> place;
    };
    const std::vector<Held> held = {
        {"device token", values[0], nullptr},
        {"management broker password", values[1],
         [](json& c, json&, const std::string& v) {
             c["mqtt"]["username"] = "manager";
             c["mqtt"]["password"] = v;
         }},
        {"Device broker password", values[2],
         [](json& c, json&, const std::string& v) {
             c["device"]["username"] = "bridge";
             c["device"]["password"] = v;
         }},
        {"FTP update URL password", values[3],
         [&](json& c, json&, const std::string& v) {
             c["update"]["ftpUrl"] = "ftp://u:" + v + "@" + closed + "/pkgs";
         }},
        {"log upload URL password", values[4],
         [&](json& c, json&, const std::string& v) {
             c["inspector"]["logUploadUrl"] = "ftp://u:" + v + "@" + closed + "/up";
         }},
        {"provisioning secret", values[5],
         [](json&, json& p, const std::string& v) { p["deviceSecret"] = v; }},
        {"provisioning key", values[6],
         [](json&, json& p, const std::string& v) { p["deviceKey"] = v; }},
    };
    ASSERT_TRUE(peer->provisionSucceeds(held[0].value));
    for (const Held& h : held)
        if (h.place)
            h.place(config, profile, h.value);
    rig::writeFile(config["thingsboard"]["profile"].get<std::string>(), profile.dump(4));
    daemon->writeConfig(config);
    deviceApp = std::make_unique<rig::MqttProbe>(deviceBroker->port());
    ASSERT_TRUE(deviceApp->subscribe("dev/#"));
    ASSERT_TRUE(daemon->start());
    const std::string& token = held[0].value;
    ASSERT_TRUE(peer->waitConnected(token, 20s)) << daemon->log();
    ASSERT_TRUE(daemon->waitForLog("Subsribed to topic : dev/data")) << daemon->log();

    struct Road {
        const char* name;
        std::function<bool(const std::string& text, int n)> send;
    };
    const std::vector<Road> roads = {
        {"device payload",
         [&](const std::string& text, int) {
             return deviceApp->publish("dev/data", json{{"fw", "v-" + text + "-1"}}.dump());
         }},
        {"server attribute",
         [&](const std::string& text, int) {
             return peer->pushAttributes(token, {{"note", text}});
         }},
        {"OTA link path",
         [&](const std::string& text, int n) {
             return peer->pushAttributes(
                 token, {{"sw_title", "t"},
                         {"sw_version", "9.0." + std::to_string(n)},
                         {"sw_url", "http://" + closed + "/" + text + "/pkg.tar.gz"}});
         }},
        {"RPC params to the device",
         [&](const std::string& text, int n) {
             return peer->pushRpcRequest(token, std::to_string(100 + n), "setLevel",
                                         {{"level", text}, {"secretCode", "Code-" + text}});
         }},
    };
    int n = 0;
    for (const Road& road : roads) {
        for (const Held& h : held)
            ASSERT_TRUE(road.send(h.value, ++n)) << road.name << " " << h.what;
        // Each road ends with a marker the log shows, once all came through.
        const size_t from = daemon->logSize();
        const std::string marker = std::string("marker-") + std::to_string(n);
        ASSERT_TRUE(road.send(marker, ++n)) << road.name;
        EXPECT_TRUE(daemon->waitForLog(marker, 15000, from)) << road.name << daemon->log();
    }
    const std::string log = daemon->log();
    for (const Held& h : held)
        for (const std::string& spelled : spellings(h.value))
            EXPECT_EQ(log.find(spelled), std::string::npos) << h.what << "\n"
                                                            << linesWith(log, spelled)[0];
    // A credential named as one by the device's own params is hidden by its name.
    EXPECT_EQ(log.find("Code-marker"), std::string::npos) << linesWith(log, "Code-marker")[0];
    EXPECT_NE(log.find("<TOKE...22 characters>"), std::string::npos) << log;
}

// A profile change from the server that cannot be saved is not taken, and
// says so on one line; the other sections of the message are still applied.
TEST_F(DaemonBridge, ProfileAttributeThatCannotBeSavedIsOneErrorLine) {
    const std::string folder = path("prof");
    config["thingsboard"]["profile"] = folder + "/profile.json";
    ASSERT_TRUE(rig::makeDirs(folder));
    startDaemon();
    // Root writes through any mode: the folder itself goes.
    ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
    const size_t from = daemon->logSize();
    ASSERT_TRUE(peer->pushAttributes(
        kToken, {{"config.profile.updateIntervalSec", 5}, {"config_inspector_logUploadLevel", 3}}));
    ASSERT_TRUE(daemon->waitForLog("Could not save profile file", 15000, from)) << daemon->log();
    ASSERT_TRUE(rig::waitUntil([&] {
        return json::parse(rig::readFile(daemon->confPath()))["inspector"]["logUploadLevel"] == 3;
    }));
    const std::string lines = daemon->log().substr(from);
    EXPECT_EQ(linesWith(lines, "ERROR"),
              std::vector<std::string>{linesWith(lines, "ERROR: Could not apply the profile "
                                                        "settings from server : Could not save "
                                                        "profile file " +
                                                            folder +
                                                            "/profile.json (No such file or "
                                                            "directory)")})
        << lines;
    rig::MqttProbe bus(management->port());
    ASSERT_TRUE(bus.subscribe("tuvik/device/#"));
    ASSERT_TRUE(bus.publish("tuvik/device/profile/get/request/1", ""));
    json got = parse(bus.waitFor("tuvik/device/profile/get/response/1").payload);
    EXPECT_EQ(got["data"]["updateIntervalSec"], 1) << got;
    EXPECT_EQ(linesWith(lines, "Device profile configuration changed").size(), 0u);
}

// The attribute road takes a message only as the server sent it: one whose
// parsed value would hold less than its text (a member given twice, bytes
// that are no UTF-8, a lone surrogate) is dropped whole with an error line,
// applied to no section and not handed to the device. Within a message
// taken, a key of the wrong shape or a "deleted" entry that is no name is
// refused alone, and the rest applies.
TEST_F(DaemonBridge, AttributeMessagesAreTakenOnlyAsSent) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const std::string profileFile = config["thingsboard"]["profile"];
    struct Case {
        const char* what;
        std::string payload; // "interval" tells the device's copy apart
        const char* line;    // the error line it gives
        bool taken;          // handed to the device, its good sections applied
        int ftpTimeoutSec;   // afterwards
        const char* ftpUrl;  // afterwards
    };
    const Case cases[] = {
        {"a setting given twice",
         R"({"config_update_ftpTimeoutSec":31,"config_update_ftpTimeoutSec":41,"interval":1})",
         "ERROR: Dropped message on v1/devices/me/attributes : 'config_update_ftpTimeoutSec' is "
         "given twice",
         false, 0, "ftp://127.0.0.1:9/"},
        {"a profile member given twice",
         R"({"config.profile.name":"a","config.profile.name":"b","interval":2})",
         "ERROR: Dropped message on v1/devices/me/attributes : 'config.profile.name' is given "
         "twice",
         false, 0, "ftp://127.0.0.1:9/"},
        {"a device attribute given twice, nested",
         R"({"config_update_ftpTimeoutSec":31,"interval":{"a":1,"a":2}})",
         "ERROR: Dropped message on v1/devices/me/attributes : 'interval/a' is given twice", false,
         0, "ftp://127.0.0.1:9/"},
        {"bytes that are no UTF-8",
         "{\"config_update_ftpTimeoutSec\":31,\"interval\":4,\"x\":\"\xff\"}",
         "ERROR: Dropped message on v1/devices/me/attributes : not valid JSON", false, 0,
         "ftp://127.0.0.1:9/"},
        {"a lone surrogate", R"({"config_update_ftpTimeoutSec":31,"interval":5,"x":"\ud800"})",
         "ERROR: Dropped message on v1/devices/me/attributes : not valid JSON", false, 0,
         "ftp://127.0.0.1:9/"},
        {"a profile key past its member",
         R"({"config.profile.name.extra":"z","config_update_ftpTimeoutSec":32,"interval":6})",
         "ERROR: Could not apply the profile settings from server : Invalid profile: "
         "'config.profile.name.extra' names no member of a device profile",
         true, 32, "ftp://127.0.0.1:9/"},
        {"a profile key without its member",
         R"({"config.profile.":"z","config_update_ftpTimeoutSec":33,"interval":7})",
         "ERROR: Could not apply the profile settings from server : Invalid profile: "
         "'config.profile.' names no member of a device profile",
         true, 33, "ftp://127.0.0.1:9/"},
        {"a deleted entry that is no name",
         R"({"deleted":[1,"config_update_ftpUrl"],"config_update_ftpTimeoutSec":34,"interval":8})",
         "ERROR: Deleted attribute not taken from server : 'deleted/0' is number, not a name", true,
         34, ""},
        {"deleted as no list",
         R"({"deleted":"config_update_ftpTimeoutSec","config_update_ftpUrl":"ftp://h/","interval":9})",
         "ERROR: Deleted attributes not taken from server : a list of names is expected, not "
         "string",
         true, 34, "ftp://h/"},
    };
    ASSERT_TRUE(peer->pushAttributes(kToken, {{"config_update_ftpUrl", "ftp://127.0.0.1:9/"},
                                              {"config_update_ftpTimeoutSec", 0}}));
    ASSERT_TRUE(rig::waitUntil([&] {
        return parse(rig::readFile(daemon->confPath()))["update"]["ftpUrl"] == "ftp://127.0.0.1:9/";
    }));
    const std::string profileBefore = rig::readFile(profileFile);
    const size_t appFrom = deviceApp->count();
    std::vector<int> handed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t logFrom = daemon->logSize();
        ASSERT_TRUE(peer->send(kToken, kAttributes, c.payload));
        ASSERT_TRUE(daemon->waitForLog(c.line, 10000, logFrom)) << daemon->log().substr(logFrom);
        if (c.taken) {
            const int interval = parse(c.payload)["interval"];
            handed.push_back(interval);
            // Handed to the device once every section is done with.
            ASSERT_TRUE(rig::waitUntil([&] {
                for (const auto& m : deviceApp->messages())
                    if (m.topic == "dev/cfg/set" &&
                        parse(m.payload) == json{{"interval", interval}})
                        return true;
                return false;
            })) << daemon->log().substr(logFrom);
        }
        const json update = parse(rig::readFile(daemon->confPath()))["update"];
        EXPECT_EQ(update["ftpTimeoutSec"], c.ftpTimeoutSec);
        EXPECT_EQ(update["ftpUrl"], c.ftpUrl);
        EXPECT_EQ(rig::readFile(profileFile), profileBefore);
    }
    // The dropped ones reached the device neither, nor the profile.
    std::vector<int> seen;
    const auto app = deviceApp->messages();
    for (size_t i = appFrom; i < app.size(); ++i)
        if (app[i].topic == "dev/cfg/set")
            seen.push_back(parse(app[i].payload).value("interval", -1));
    EXPECT_EQ(seen, handed);
    EXPECT_EQ(parse(profileBefore)["name"], "bridge");
}

// A new device identifier from config/set is what the daemon runs on at once:
// the info document, the device topics that name it (subscribed on a new
// Device connection), and the ThingsBoard token, stored under its name. The
// next start reads the same.
TEST_F(DaemonBridge, ChangedDeviceIdentifierIsRunOnAtOnce) {
    profile["data"].push_back({"telemetry", "own", "dev/$deviceUuid/own", "v"});
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(daemon->waitForLog("Subsribed to topic : dev/TEST-UUID-1/own"));
    rig::MqttProbe bus(management->port());
    ASSERT_TRUE(bus.subscribe("tuvik/device/+/+/response/+"));
    ASSERT_TRUE(bus.subscribe("tuvik/device/info"));
    int id = 0;
    auto request = [&](const std::string& command, const json& payload) {
        const std::string n = std::to_string(++id);
        const size_t from = bus.count();
        bus.publish("tuvik/device/" + command + "/request/" + n,
                    payload.is_null() ? "" : payload.dump());
        return parse(
            bus.waitFor("tuvik/device/" + command + "/response/" + n, 20000, from).payload);
    };
    const std::string token = path("bin-wendro/.token-NEW-1-127.0.0.1");
    ASSERT_FALSE(rig::fileExists(token));

    json device = config["device"];
    device["deviceUuid"] = "NEW-1";
    const size_t logFrom = daemon->logSize();
    const size_t infoFrom = bus.count();
    const json reply = request("config/set", {{"device", device}});
    ASSERT_EQ(reply["completed"], true) << reply;
    EXPECT_EQ(request("info/get", nullptr)["data"]["device"]["uuid"], "NEW-1");
    EXPECT_FALSE(bus.waitForMatch(
                        "tuvik/device/info",
                        [](const auto& r) { return parse(r.payload)["device"]["uuid"] == "NEW-1"; },
                        10000, infoFrom)
                     .topic.empty());
    ASSERT_TRUE(daemon->waitForLog("Subsribed to topic : dev/NEW-1/own", 20000, logFrom))
        << daemon->log().substr(logFrom);
    ASSERT_TRUE(rig::waitUntil([&] { return rig::readFile(token) == kToken; }, 30s))
        << daemon->log().substr(logFrom);
    ASSERT_TRUE(peer->waitConnected(kToken, 20s));

    // Device data follows the new topic, and the old one is no row's any more.
    const size_t from = published();
    deviceApp->publish("dev/TEST-UUID-1/own", R"({"v":1})");
    deviceApp->publish("dev/NEW-1/own", R"({"v":2})");
    ASSERT_TRUE(waitSent(
        kTelemetry, [](const json& j) { return j.value("own", 0) == 2; }, from))
        << daemon->log().substr(logFrom);
    for (const json& j : sent(kTelemetry, from))
        EXPECT_NE(j.value("own", 0), 1) << j;

    daemon->stop();
    const size_t restartFrom = daemon->logSize();
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitForLog("Subsribed to topic : dev/NEW-1/own", 20000, restartFrom));
    EXPECT_EQ(request("info/get", nullptr)["data"]["device"]["uuid"], "NEW-1");
    ASSERT_TRUE(daemon->waitForLog("Loading device token from : " + token, 20000, restartFrom))
        << daemon->log().substr(restartFrom);
    ASSERT_TRUE(peer->waitConnected(kToken, 20s));
    EXPECT_EQ(daemon->log().find("Provisioning device", restartFrom), std::string::npos);
}

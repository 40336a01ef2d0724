#include "Daemon.h"
#include "DeviceProfile.h"
#include "Json.h"
#include "Rig.h"
#include "SettingStore.h"
#include "crash_support.h"
#include "settings_edges.h"
#include "settings_shapes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

using json = nlohmann::json;

namespace {
const std::string kBase = "tuvik/device/";

json payloadOf(const rig::MqttProbe::Received& r) {
    return json::parse(r.payload, nullptr, false);
}

using rig::nestedText;
} // namespace

class DaemonCommandLine : public rig::RigTest {};

TEST_F(DaemonCommandLine, UsageVersionAndBadOptions) {
    rig::Daemon daemon(dir());
    const std::string banner = "wendro v0.1.36 (";
    const std::string usage = "Usage:\n  wendro [options]\nOptions:\n"
                              "  -h, --help    : Print this screen and exit.\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        bool usage;
        bool error;
    };
    const Case cases[] = {
        {{"-h"}, 0, true, false},       {{"--help"}, 0, true, false},
        {{"-V"}, 0, false, false},      {{"--vers"}, 0, false, false},
        {{"-h", "-V"}, 0, true, false}, {{"-V", "-h"}, 0, false, false},
        {{"-x"}, 1, false, true},       {{"-f"}, 1, false, true},
        {{"--conf"}, 1, false, true},   {{"-vvv", "--bogus"}, 1, false, true},
    };
    for (const Case& c : cases) {
        std::string out;
        std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(daemon.runOnce(c.args, out), c.code) << label;
        EXPECT_EQ(out.rfind(banner, 0), 0u) << label << ": " << out;
        // The banner is one line: name, version, build date and time.
        std::string first = out.substr(0, out.find('\n'));
        EXPECT_EQ(first.back(), ')') << first;
        EXPECT_EQ(out.find(usage) != std::string::npos, c.usage) << label;
        EXPECT_EQ(out.find("\nERROR: Could not parse arguments\n") != std::string::npos, c.error)
            << label << ": " << out;
    }
    std::string out;
    daemon.runOnce({"-h"}, out);
    EXPECT_NE(out.find("Example:\n  wendro -ecvv --conf wendro.conf\n\n"), std::string::npos);
}

class DaemonManagement : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        broker = std::make_unique<rig::Broker>(path("broker"));
        ASSERT_TRUE(broker->start()) << broker->log();
        daemon = std::make_unique<rig::Daemon>(dir());
        config = daemon->baseConfig(broker->port());
    }
    void TearDown() override {
        daemon.reset();
        broker.reset();
        rig::RigTest::TearDown();
    }
    void startDaemon() {
        daemon->writeConfig(config);
        ASSERT_TRUE(daemon->start());
        ASSERT_TRUE(daemon->waitForLog("Management MQTT Connected")) << daemon->log();
        // The last document of a connection goes out after the subscriptions.
        ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)")) << daemon->log();
    }
    std::unique_ptr<rig::MqttProbe> probe() {
        auto p = std::make_unique<rig::MqttProbe>(broker->port());
        EXPECT_TRUE(p->connected());
        EXPECT_TRUE(p->subscribe("tuvik/#"));
        return p;
    }
    // Sends a request and returns the reply's payload (null on timeout).
    json request(rig::MqttProbe& p, const std::string& command, const std::string& payload,
                 const std::string& id, int timeoutMs = 10000) {
        size_t from = p.count();
        p.publish(kBase + command + "/request/" + id, payload);
        auto r = p.waitFor(kBase + command + "/response/" + id, timeoutMs, from);
        return r.topic.empty() ? json() : payloadOf(r);
    }

    std::unique_ptr<rig::Broker> broker;
    std::unique_ptr<rig::Daemon> daemon;
    json config;
};

TEST_F(DaemonManagement, PublishesItsStateOnConnection) {
    auto p = probe(); // listening before the daemon comes
    startDaemon();
    auto info = p->waitFor(kBase + "info");
    ASSERT_FALSE(info.topic.empty());
    EXPECT_EQ(payloadOf(info), json::parse(R"({"device":{"uuid":"TEST-UUID-1"},
                                              "service":{"type":"kvx","version":"0.1.36"}})"));
    auto status = p->waitFor(kBase + "status");
    EXPECT_EQ(status.payload,
              R"({"backend":{"device":false,"inspector":false,"thingsboard":false},)"
              R"("service":true})");
    EXPECT_EQ(payloadOf(p->waitFor(kBase + "config")), config);
    EXPECT_EQ(payloadOf(p->waitFor(kBase + "profile"))["updatePolicy"], "default");
    json clock = payloadOf(p->waitFor(kBase + "clock"));
    EXPECT_EQ(clock["timezone"], nullptr);
    EXPECT_EQ(clock["source"], nullptr);
    EXPECT_EQ(clock["synced"], false);
    EXPECT_TRUE(clock["unixtime"].is_number_integer());
    EXPECT_EQ(clock["time"].get<std::string>().size(), 19u);

    // The four documents stay on the broker for whoever comes later; the
    // clock, which has reached the broker by now, does not.
    rig::MqttProbe late(broker->port());
    ASSERT_TRUE(late.subscribe("tuvik/#"));
    for (const char* topic : {"info", "status", "config", "profile"}) {
        auto kept = late.waitFor(kBase + topic);
        EXPECT_TRUE(kept.retained) << topic;
    }
    EXPECT_TRUE(late.waitFor(kBase + "clock", 300).topic.empty());
}

TEST_F(DaemonManagement, GettersReplyToRpcsOrRepublishTheirState) {
    startDaemon();
    auto p = probe();
    json status = request(*p, "status/get", "", "7");
    EXPECT_EQ(status["completed"], true);
    EXPECT_EQ(status["data"]["service"], true);
    EXPECT_EQ(request(*p, "info/get", "", "a1")["data"]["device"]["uuid"], "TEST-UUID-1");
    EXPECT_EQ(request(*p, "config/get", "", "x")["data"], config);
    EXPECT_EQ(request(*p, "profile/get", "", "9")["data"]["updateIntervalSec"], 60);

    // Without an RPC id the document goes out again on its state topic.
    for (const char* command : {"status", "info", "config", "profile"}) {
        size_t from = p->count();
        p->publish(kBase + command + "/get", "");
        auto again = p->waitFor(kBase + command, 10000, from);
        EXPECT_FALSE(again.topic.empty()) << command;
    }
}

TEST_F(DaemonManagement, UnsupportedCommandsAndBadPayloads) {
    startDaemon();
    auto p = probe();
    // Under a base every request of one to four levels is the daemon's: one
    // it does not know is answered as unsupported, on its response topic with
    // an RPC id and on "error" without one; five levels are not delivered.
    const json unsupported = {{"code", -1}, {"desc", "Unsupported command"}};
    struct Case {
        std::string topic;    // under the base
        std::string answered; // where the answer goes, "" for nowhere
        json payload;
    };
    const Case cases[] = {
        {"foo/request/1", "foo/response/1", {{"completed", false}, {"error", unsupported}}},
        {"a/b/c/d/request/2", "a/b/c/d/response/2", {{"completed", false}, {"error", unsupported}}},
        {"stats/foo/get/request/3",
         "stats/foo/get/response/3",
         {{"completed", false}, {"error", unsupported}}},
        {"foo/request/", "error", unsupported},
        {"stats/foo/get", "error", unsupported},
        {"a/b/c/d/e/request/4", "", nullptr},
        // Four levels are, and a command's "+" takes more than one of them.
        {"update/a/b/check/request/5",
         "update/a/b/check/response/5",
         {{"completed", true}, {"data", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        const size_t from = p->count();
        p->publish(kBase + c.topic, "{}");
        // Served in arrival order: an answer would come before this one's.
        p->publish(kBase + "status/get/request/done", "");
        ASSERT_FALSE(p->waitFor(kBase + "status/get/response/done", 10000, from).topic.empty());
        std::vector<std::string> answers;
        json got;
        const auto all = p->messages();
        for (size_t i = from; i < all.size(); ++i) {
            const std::string topic = all[i].topic.substr(kBase.size());
            if (topic == "error" || topic.find("/response/") != std::string::npos) {
                if (topic == "status/get/response/done")
                    break;
                answers.push_back(topic);
                got = payloadOf(all[i]);
            }
        }
        if (c.answered.empty()) {
            EXPECT_EQ(answers, std::vector<std::string>{});
        } else {
            EXPECT_EQ(answers, std::vector<std::string>{c.answered});
            EXPECT_EQ(got, c.payload);
        }
    }

    // Objects that are not sections.
    for (const char* bad : {R"({"mqtt":"x"})", R"({"update":{"ftpUrl":"a"},"x":1})"}) {
        json reply = request(*p, "config/set", bad, "4");
        EXPECT_EQ(reply["completed"], false) << bad;
        EXPECT_EQ(reply["error"]["code"], -1) << bad;
    }
    json profileReply = request(*p, "profile/set", R"({"data":[["telemetry",1,"t","p"]]})", "5");
    EXPECT_EQ(profileReply["completed"], false);
    EXPECT_EQ(request(*p, "status/get", "", "8")["completed"], true);  // still alive
    EXPECT_EQ(json::parse(rig::readFile(daemon->confPath())), config); // nothing saved
    EXPECT_TRUE(daemon->running());
}

// A payload that is not the JSON object a command takes is refused, never
// taken for "no change": cut short, past what a number holds, empty, too
// deep, another kind of JSON, not text at all.
TEST_F(DaemonManagement, PayloadsThatAreNotAJsonObjectAreRefused) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto p = probe();
    const std::string file = rig::readFile(daemon->confPath());
    const json profile = request(*p, "profile/get", "", "0")["data"];
    const std::string payloads[] = {
        R"({"update":{"ftpUrl":"x"})",
        "1e400",
        "",
        "{\"a\":" + nestedText(64, "[", "]") + "}",
        "null",
        "[1,2]",
        "\xff\xfe",
    };
    // logs/upload takes an empty payload for "every default".
    for (const char* command :
         {"config/set", "profile/set", "clock/ntp/config/set", "logs/upload"}) {
        for (const std::string& payload : payloads) {
            if (payload.empty() && std::string(command) == "logs/upload")
                continue;
            json reply = request(*p, command, payload, "1");
            EXPECT_EQ(reply["completed"], false) << command << " " << payload.substr(0, 40);
            EXPECT_EQ(reply["error"]["desc"], "payload is not a JSON object")
                << command << " " << payload.substr(0, 40);
        }
    }
    EXPECT_EQ(request(*p, "config/get", "", "2")["data"], config);
    EXPECT_EQ(request(*p, "profile/get", "", "3")["data"], profile);
    EXPECT_EQ(rig::readFile(daemon->confPath()), file);
    EXPECT_TRUE(daemon->running());
}

// Answered as a payload that is no JSON: just over the parser's limit, and deep
// enough to overflow the stack of the thread that copies it to the queue.
TEST_F(DaemonManagement, DeeplyNestedRequestsAreAnsweredAsInvalidJson) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto p = probe();
    for (int depth : {65, 130000}) {
        // Logged in full at debug level, which takes seconds.
        EXPECT_EQ(
            request(*p, "profile/set", nestedText(depth, "[", "]"), "1", 60000)["error"]["desc"],
            "payload is not a JSON object")
            << depth;
        ASSERT_EQ(request(*p, "status/get", "", "2", 60000)["completed"], true) << depth;
    }

    // A section that is not applied (once written as a file of hundreds of
    // megabytes), and a text holding a document that stays a text.
    json reply =
        request(*p, "config/set", "{\"update\":{\"a\":" + nestedText(10000, "[", "]") + "}}", "3");
    EXPECT_EQ(reply["error"]["desc"], "payload is not a JSON object");
    EXPECT_EQ(json::parse(rig::readFile(daemon->confPath())), config);
    const std::string text = "{\"a\":" + nestedText(65, "[", "]") + "}";
    reply = request(*p, "config/set", json{{"update", {{"ftpUrl", text}}}}.dump(), "4");
    EXPECT_EQ(reply["data"]["update"]["ftpUrl"], text);
    EXPECT_EQ(json::parse(rig::readFile(daemon->confPath()))["update"]["ftpUrl"], text);

    // A shallow document whose key names a path deep enough to overflow the
    // stack once composed: refused before the section it would replace is touched.
    std::string key = "a";
    for (int i = 0; i < 130000; ++i)
        key += "/a";
    reply = request(*p, "config/set", json{{"update", {{key, 1}}}}.dump(), "5", 60000);
    EXPECT_EQ(reply["completed"], false) << reply.dump().substr(0, 200);
    EXPECT_EQ(json::parse(rig::readFile(daemon->confPath()))["update"]["ftpUrl"], text);
    EXPECT_EQ(request(*p, "config/get", "", "6")["data"]["update"]["ftpUrl"], text);
    EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonManagement, ConfigSetReplacesOneSectionSavesAndAnswers) {
    startDaemon();
    auto p = probe();
    size_t logFrom = daemon->logSize();
    json reply = request(*p, "config/set", R"({"update":{"ftpUrl":"ftp://127.0.0.1:9/"}})", "1");
    EXPECT_EQ(reply["completed"], true);
    EXPECT_EQ(reply["data"]["update"], json({{"ftpUrl", "ftp://127.0.0.1:9/"}}));
    json saved = json::parse(rig::readFile(daemon->confPath()));
    EXPECT_EQ(saved["update"], json({{"ftpUrl", "ftp://127.0.0.1:9/"}}));
    EXPECT_EQ(saved["mqtt"], config["mqtt"]);
    EXPECT_TRUE(daemon->waitForLog("Setting configuration item : update = ", 5000, logFrom));

    // The same again changes nothing: no second save.
    rig::writeFile(daemon->confPath(), "sentinel");
    reply = request(*p, "config/set", R"({"update":{"ftpUrl":"ftp://127.0.0.1:9/"}})", "2");
    EXPECT_EQ(reply["completed"], true);
    EXPECT_EQ(rig::readFile(daemon->confPath()), "sentinel");

    // Without an RPC id the configuration goes out on "config".
    size_t from = p->count();
    p->publish(kBase + "config/set", R"({"inspector":{"statsUpdateIntervalSec":5}})");
    auto conf = p->waitFor(kBase + "config", 10000, from);
    EXPECT_EQ(payloadOf(conf)["inspector"], json({{"statsUpdateIntervalSec", 5}}));
}

// Read in order, a document costs the square of its members: one past the
// limit is refused unread, as is a change that would make the file one the
// next start refuses; one that takes the file to the limit is applied.
TEST_F(DaemonManagement, ConfigSetPastTheSizeLimitIsRefused) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto p = probe();
    const size_t limit = Json::MaxOrderedBytes;
    const std::string file = rig::readFile(daemon->confPath());
    // The configuration with an update section of one text, saved `size` bytes long.
    json expected = config;
    expected["update"] = {{"ftpUrl", ""}};
    const size_t bare = expected.dump(4).size();
    auto update = [&](size_t size) { return json{{"ftpUrl", std::string(size - bare, 'a')}}; };
    const std::string head = "{\"extra\":";
    const std::string tooLong = head + rig::flatObject(limit - head.size(), 2000) + "}";
    ASSERT_EQ(tooLong.size(), limit + 1);
    const std::string size = std::to_string(limit);
    const std::pair<std::string, std::string> refused[] = {
        {tooLong, "Invalid configuration: document larger than " + size + " bytes"},
        {json{{"update", update(limit + 1)}}.dump(),
         "Invalid configuration: the configuration file would be larger than " + size + " bytes"},
    };
    for (const auto& r : refused) {
        json reply = request(*p, "config/set", r.first, "1", 60000);
        EXPECT_EQ(reply["completed"], false) << r.second;
        EXPECT_EQ(reply["error"]["desc"], r.second);
    }
    EXPECT_EQ(request(*p, "status/get", "", "2")["completed"], true);
    EXPECT_EQ(request(*p, "config/get", "", "3")["data"], config);
    EXPECT_EQ(rig::readFile(daemon->confPath()), file);

    expected["update"] = update(limit);
    json reply = request(*p, "config/set", json{{"update", expected["update"]}}.dump(), "4", 60000);
    EXPECT_EQ(reply["completed"], true);
    EXPECT_EQ(reply["data"], expected);
    EXPECT_EQ(rig::readFile(daemon->confPath()), expected.dump(4));
    EXPECT_TRUE(daemon->running());
}

// Nothing the store would give back otherwise is taken, what is stored
// already is not applied again, and the next start reads the same
// configuration, so the board stays on its bus.
TEST_F(DaemonManagement, ConfigSetKeepsOnlyWhatComesBackAsWritten) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto p = probe();
    const std::string file = rig::readFile(daemon->confPath());
    size_t logFrom = daemon->logSize();
    auto notStored = [](const std::string& key) {
        return "Invalid configuration: '" + key + "' cannot be stored as written";
    };
    json emptyBase = config["mqtt"];
    emptyBase["base"] = json::object(); // would move the daemon to the top-level topics
    const std::pair<std::string, std::string> refused[] = {
        {R"({"update":{"":30}})", notStored("update/")},
        {R"({"update":{"a/":1}})", notStored("update/a/")},
        {R"({"update":{"a//b":1}})", notStored("update/a//b")},
        // Numbered members come back as a list, which the next start refuses.
        {R"({"update":{"0":"x"}})", notStored("update/0")},
        {R"({"extra":{"0":1,"1":2}})", notStored("extra/0")},
        // Empty objects and lists would come back as nothing.
        {R"({"extra":{"a":{},"b":[],"d":1}})", notStored("extra/a")},
        {json{{"mqtt", emptyBase}}.dump(), notStored("mqtt/base")},
        // A text that the file would hold as a document.
        {R"({"update":{"ftpUrl":"{ }"}})", notStored("update/ftpUrl")},
        {R"({"clock":{"syncSec":1000000000000}})", notStored("clock/syncSec")},
        {R"({"mqtt":{"keepAliveSec":-4294967236}})", notStored("mqtt/keepAliveSec")},
        // Values that do not nest into one document.
        {R"({"s":{"a/0":"x","a/b":"y"}})", notStored("s/a/0")},
    };
    for (const auto& r : refused) {
        for (int i = 0; i < 2; ++i) {
            json reply = request(*p, "config/set", r.first, "1");
            EXPECT_EQ(reply["completed"], false) << r.first;
            EXPECT_EQ(reply["error"]["desc"], r.second) << r.first;
        }
    }
    EXPECT_EQ(request(*p, "config/get", "", "2")["data"], config);
    EXPECT_EQ(rig::readFile(daemon->confPath()), file);

    // The management section written again with a signed zero: read back the same.
    json mqtt = config["mqtt"];
    mqtt["keepAliveSec"] = 0;
    EXPECT_EQ(request(*p, "config/set", json{{"mqtt", mqtt}}.dump(), "3")["completed"], true);
    ASSERT_TRUE(daemon->waitForLog("Management MQTT Connected", 15000, logFrom));
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 15000, logFrom));
    const size_t changedFrom = daemon->logSize();
    const std::string saved = rig::readFile(daemon->confPath());
    std::string again = json{{"mqtt", mqtt}}.dump();
    again.replace(again.find("\"keepAliveSec\":0"), 16, "\"keepAliveSec\":-0");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(request(*p, "config/set", again, "4")["completed"], true);
    EXPECT_EQ(request(*p, "status/get", "", "5")["completed"], true);
    const std::string after = daemon->log().substr(changedFrom);
    EXPECT_EQ(after.find("Setting configuration item"), std::string::npos) << after;
    EXPECT_EQ(after.find("MQTT Configuration Changed"), std::string::npos) << after;
    EXPECT_EQ(rig::readFile(daemon->confPath()), saved);
    json expected = config;
    expected["mqtt"]["keepAliveSec"] = 0;
    EXPECT_EQ(json::parse(saved), expected);
    EXPECT_NE(saved, file);

    // The next start reads what the last answer showed.
    daemon->stop();
    p.reset();
    const size_t restartFrom = daemon->logSize();
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 15000, restartFrom))
        << daemon->log();
    EXPECT_EQ(daemon->log().find("Loading default configuration"), std::string::npos);
    p = probe();
    EXPECT_EQ(request(*p, "config/get", "", "6")["data"], expected);
    EXPECT_FALSE(rig::fileExists(daemon->confPath() + ".invalid"));
}

// Numbers are shown as sent and the daemon runs on the number shown, now
// and after a restart; an int setting takes a whole number however written,
// and nothing else.
TEST_F(DaemonManagement, ConfigSetNumbersRunAsShown) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto p = probe();
    const std::string file = rig::readFile(daemon->confPath());
    auto notStored = [](const std::string& key) {
        return "Invalid configuration: '" + key + "' cannot be stored as written";
    };
    json keepAlive = config["mqtt"];
    keepAlive["keepAliveSec"] = 30.5;
    const std::pair<json, std::string> refused[] = {
        {{{"mqtt", keepAlive}}, notStored("mqtt/keepAliveSec")},
        {{{"clock", {{"syncSec", 2.5}}}}, notStored("clock/syncSec")},
        {{{"inspector", {{"logUploadIntervalHours", 1e-7}}}},
         notStored("inspector/logUploadIntervalHours")},
        {{{"clock", {{"syncSec", 1e12}}}}, notStored("clock/syncSec")},
    };
    for (const auto& r : refused) {
        json reply = request(*p, "config/set", r.first.dump(), "1");
        EXPECT_EQ(reply["error"]["desc"], r.second) << r.first.dump();
    }
    EXPECT_EQ(request(*p, "config/get", "", "2")["data"], config);
    EXPECT_EQ(rig::readFile(daemon->confPath()), file);

    // Taken: each shown as sent, and run on.
    keepAlive["keepAliveSec"] = 30.0;
    const json extra = json::parse(R"({"n": 0.123456789, "m": 1234567.0, "p": 3.141592653589793,
                                       "q": 18446744073709551616})");
    const json taken[] = {
        {{"clock", {{"syncSec", 2592000.0}}}},
        {{"extra", extra}},
        {{"mqtt", keepAlive}},
    };
    json expected = config;
    size_t from = daemon->logSize();
    for (const json& change : taken) {
        json reply = request(*p, "config/set", change.dump(), "3", 20000);
        ASSERT_EQ(reply["completed"], true) << change.dump() << reply.dump();
        expected.update(change);
        EXPECT_EQ(reply["data"], expected) << change.dump();
    }
    EXPECT_TRUE(daemon->waitForLog(" syncSec  : 2592000\n", 5000, from));
    // The management client reconnected with the keep-alive given.
    const std::string client = "as wendro_" + std::to_string(daemon->pid()) + " (p2, c1, k30)";
    EXPECT_TRUE(rig::waitUntil([&] { return broker->log().find(client) != std::string::npos; }));

    daemon->stop();
    p.reset();
    from = daemon->logSize();
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 15000, from)) << daemon->log();
    p = probe();
    EXPECT_EQ(request(*p, "config/get", "", "4")["data"], expected);
    const std::string again = "as wendro_" + std::to_string(daemon->pid()) + " (p2, c1, k30)";
    EXPECT_TRUE(rig::waitUntil([&] { return broker->log().find(again) != std::string::npos; }));
    // What the clock reads: the stored text, as its int getter reads it.
    const std::string start = daemon->log().substr(from);
    const size_t row = start.find("| clock/syncSec ");
    ASSERT_NE(row, std::string::npos);
    EXPECT_NE(start.substr(row, start.find('\n', row) - row).find(" : 2592000 "),
              std::string::npos);
}

// A topic base is one the broker takes as a prefix and under which
// BASE/COMMAND is answered: from the bus, and from a hand-written file, where
// a base the daemon cannot serve is left out and it serves the top level.
TEST_F(DaemonManagement, TopicBaseServesAsAPrefixOrIsRefused) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto p = probe();
    ASSERT_TRUE(p->subscribe("#"));
    const std::string file = rig::readFile(daemon->confPath());
    const std::string prefix =
        "Invalid configuration: 'mqtt/base' cannot be used as a topic base: ";
    for (const std::string& base :
         {std::string("t/+/x"), std::string("t/#"), std::string("t/dev3/"), std::string("$SYS/x"),
          std::string("t/\0x", 4), std::string("t\x01")}) {
        json mqtt = config["mqtt"];
        mqtt["base"] = base;
        json reply = request(*p, "config/set", json{{"mqtt", mqtt}}.dump(), "1");
        EXPECT_EQ(reply["error"]["desc"].get<std::string>().rfind(prefix, 0), 0u) << reply.dump();
    }
    EXPECT_EQ(request(*p, "status/get", "", "2", 30000)["completed"], true);
    EXPECT_EQ(rig::readFile(daemon->confPath()), file);

    // Taken: answered under the old base, then served at BASE/COMMAND, after a restart too.
    // After a restart the first answer waits for the rest of the start-up,
    // which a busy machine draws out.
    for (const std::string& base : {std::string("/lead/x"), std::string("t/d\xc3\xa9v//x")}) {
        json mqtt = config["mqtt"];
        mqtt["base"] = base;
        size_t from = p->count();
        p->publish(kBase + "config/set/request/3", json{{"mqtt", mqtt}}.dump());
        EXPECT_FALSE(p->waitFor(kBase + "config/set/response/3", 20000, from).topic.empty())
            << base;
        daemon->stop();
        from = p->count();
        ASSERT_TRUE(daemon->start());
        // Published after the subscriptions, so they are in place once it arrives.
        ASSERT_FALSE(p->waitFor(base + "/clock", 30000, from).topic.empty()) << daemon->log();
        from = p->count();
        p->publish(base + "/status/get/request/4", "");
        EXPECT_FALSE(p->waitFor(base + "/status/get/response/4", 30000, from).topic.empty())
            << base;
        // Back to the usual base for the next one.
        from = p->count();
        p->publish(base + "/config/set/request/5", json{{"mqtt", config["mqtt"]}}.dump());
        ASSERT_FALSE(p->waitFor(base + "/config/set/response/5", 20000, from).topic.empty());
        // The answer leaves by the old connection; the new one serves once its
        // state documents are out.
        ASSERT_FALSE(p->waitFor(kBase + "clock", 30000, from).topic.empty()) << daemon->log();
    }

    // Hand-written: the base runs at its default, the file kept as written.
    for (const char* base : {"t/+/x", "t/dev3/"}) {
        daemon->stop();
        json written = config;
        written["mqtt"]["base"] = base;
        daemon->writeConfig(written);
        const std::string text = rig::readFile(daemon->confPath());
        const size_t logFrom = daemon->logSize();
        size_t from = p->count();
        ASSERT_TRUE(daemon->start());
        ASSERT_FALSE(p->waitFor(kBase + "clock", 30000, from).topic.empty())
            << daemon->log().substr(logFrom);
        EXPECT_TRUE(daemon->waitForLog("ERROR: Setting mqtt/base refused : ", 1000, logFrom));
        from = p->count();
        p->publish(kBase + "status/get/request/6", "");
        EXPECT_FALSE(p->waitFor(kBase + "status/get/response/6", 30000, from).topic.empty())
            << base;
        EXPECT_EQ(rig::readFile(daemon->confPath()), text);
        EXPECT_FALSE(rig::fileExists(daemon->confPath() + ".invalid"));
    }
}

// A change the file cannot take is not taken: the answer names the cause and
// the daemon runs on what the next start reads. The file's folder is swapped
// for a file of that name, which stops even root from saving there.
TEST_F(DaemonManagement, ConfigSetThatCannotBeSavedIsNotTaken) {
    const std::string folder = path("etc");
    const std::string conf = folder + "/wendro.conf";
    ASSERT_TRUE(rig::makeDirs(folder));
    ASSERT_TRUE(rig::writeFile(conf, config.dump(4)));
    ASSERT_TRUE(daemon->start({"-f", conf}));
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)")) << daemon->log();
    auto p = probe();
    const std::string file = rig::readFile(conf);
    ASSERT_EQ(::rename(folder.c_str(), (folder + ".kept").c_str()), 0);
    ASSERT_TRUE(rig::writeFile(folder, "not a folder"));

    json mqtt = config["mqtt"];
    mqtt["keepAliveSec"] = 30;
    const json changes[] = {
        {{"update", {{"ftpUrl", "ftp://127.0.0.1:9/"}}}},
        {{"mqtt", mqtt}},
        {{"clock", {{"syncSec", 60}}}, {"extra", {{"a", 1}}}},
    };
    const size_t logFrom = daemon->logSize();
    for (const json& change : changes) {
        json reply = request(*p, "config/set", change.dump(), "1");
        EXPECT_EQ(reply["error"]["desc"],
                  "Could not save the configuration to '" + conf + "': Not a directory")
            << change.dump();
        EXPECT_EQ(request(*p, "config/get", "", "2")["data"], config) << change.dump();
    }
    const std::string log = daemon->log().substr(logFrom);
    EXPECT_EQ(log.find("Setting configuration item"), std::string::npos) << log;
    EXPECT_EQ(log.find("Configuration Changed"), std::string::npos) << log;

    daemon->stop();
    ASSERT_EQ(::unlink(folder.c_str()), 0);
    ASSERT_EQ(::rename((folder + ".kept").c_str(), folder.c_str()), 0);
    EXPECT_EQ(rig::readFile(conf), file);
    p.reset();
    const size_t from = daemon->logSize();
    ASSERT_TRUE(daemon->start({"-f", conf}));
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 15000, from));
    p = probe();
    EXPECT_EQ(request(*p, "config/get", "", "3")["data"], config);
}

// The answer goes where its requester waits: under the base the request came in on.
TEST_F(DaemonManagement, MovingTheBaseAnswersUnderTheOldOne) {
    startDaemon();
    auto p = probe();
    ASSERT_TRUE(p->subscribe("moved/#"));
    json mqtt = config["mqtt"];
    mqtt["base"] = "moved/dev";
    size_t from = p->count();
    p->publish(kBase + "config/set/request/42", json({{"mqtt", mqtt}}).dump());
    auto reply = p->waitFor(kBase + "config/set/response/42", 20000, from);
    ASSERT_FALSE(reply.topic.empty()) << daemon->log();
    EXPECT_EQ(payloadOf(reply)["data"]["mqtt"]["base"], "moved/dev");
    EXPECT_FALSE(p->waitFor("moved/dev/info", 10000, from).topic.empty());

    EXPECT_TRUE(p->waitFor("moved/dev/config/set/response/42", 500, from).topic.empty());

    // The old base is no longer served.
    size_t before = p->count();
    p->publish(kBase + "status/get/request/1", "");
    p->publish("moved/dev/status/get/request/2", "");
    EXPECT_FALSE(p->waitFor("moved/dev/status/get/response/2", 10000, before).topic.empty());
    EXPECT_TRUE(p->waitFor(kBase + "status/get/response/1", 500, before).topic.empty());
}

// A change that moves the bus to a broker that does not answer (or refuses
// the login) is answered on the connection the request came in by, before
// the daemon leaves it.
TEST_F(DaemonManagement, MovingTheBusElsewhereIsAnsweredBeforeItLeaves) {
    startDaemon();
    auto p = probe();
    json mqtt = config["mqtt"];
    mqtt["url"] = "tcp://127.0.0.1:" + std::to_string(rig::freePort());
    size_t from = p->count();
    p->publish(kBase + "config/set/request/43", json({{"mqtt", mqtt}}).dump());
    auto reply = p->waitFor(kBase + "config/set/response/43", 20000, from);
    ASSERT_FALSE(reply.topic.empty()) << daemon->log();
    EXPECT_EQ(payloadOf(reply)["completed"], true) << reply.payload;
    EXPECT_EQ(payloadOf(reply)["data"]["mqtt"]["url"], mqtt["url"]);
    EXPECT_TRUE(daemon->waitForLog("Management MQTT connection failed", 20000)) << daemon->log();
}

// With the empty base the device application's topics share the management
// broker (the Device broker is the same by default): the daemon takes its
// own commands there, never the application's requests.
TEST_F(DaemonManagement, WithTheEmptyBaseOnlyItsOwnCommandsAreAnswered) {
    config["mqtt"]["base"] = "";
    ASSERT_TRUE(rig::writeFile(config["thingsboard"]["profile"].get<std::string>(),
                               json{{"name", "p"},
                                    {"deviceKey", ""},
                                    {"deviceSecret", ""},
                                    {"updatePolicy", "default"},
                                    {"updateIntervalSec", 60},
                                    {"data", {{"rpc", "led", "app/led", ""}}}}
                                   .dump()));
    startDaemon();
    ASSERT_TRUE(daemon->waitForLog("Subsribed to topic : app/led/response/+")) << daemon->log();
    rig::MqttProbe p(broker->port());
    ASSERT_TRUE(p.subscribe("#"));
    for (const char* topic : {"app/led/request/1", "app/led/x/request/2", "foo/request/3"})
        ASSERT_TRUE(p.publish(topic, R"({"on":true})"));
    ASSERT_TRUE(p.publish("status/get/request/4", ""));
    ASSERT_FALSE(p.waitFor("status/get/response/4").topic.empty()) << daemon->log();
    // Served in arrival order: an answer to the earlier requests would be here by now.
    for (const auto& m : p.messages()) {
        if (m.topic.find("/response/") != std::string::npos) {
            EXPECT_EQ(m.topic, "status/get/response/4") << m.payload;
        }
    }
    EXPECT_EQ(daemon->log().find("Unsupported command"), std::string::npos);

    // Moving the base answers where the requester waits, under the empty one.
    json mqtt = config["mqtt"];
    mqtt["base"] = "moved/dev";
    size_t from = p.count();
    ASSERT_TRUE(p.publish("config/set/request/5", json({{"mqtt", mqtt}}).dump()));
    auto reply = p.waitFor("config/set/response/5", 20000, from);
    ASSERT_FALSE(reply.topic.empty()) << daemon->log();
    EXPECT_EQ(payloadOf(reply)["data"]["mqtt"]["base"], "moved/dev");
}

TEST_F(DaemonManagement, LastWillAfterACrash) {
    startDaemon();
    auto p = probe();
    ASSERT_FALSE(p->waitFor(kBase + "status").topic.empty());
    size_t from = p->count();
    daemon->kill9();
    // Statuses of the start-up (the Device broker connects within milliseconds)
    // may still be on their way: the will is the one looked for.
    auto will = p->waitForMatch(
        kBase + "status",
        [](const rig::MqttProbe::Received& m) { return m.payload == "{ \"service\": false }"; },
        30000, from);
    ASSERT_FALSE(will.topic.empty());
    // Retained: a newcomer sees it too.
    rig::MqttProbe late(broker->port());
    ASSERT_TRUE(late.subscribe(kBase + "status"));
    auto seen = late.waitFor(kBase + "status");
    EXPECT_EQ(seen.payload, "{ \"service\": false }");
    EXPECT_TRUE(seen.retained);
}

// An identifier that is not UTF-8 could be no level of a topic: the daemon
// runs without one, says why with the text escaped, and stays on its bus.
TEST_F(DaemonManagement, DeviceIdentifierThatIsNotUtf8IsRefused) {
    config["device"]["deviceUuid"] = "$(printf 'A\\377B')";
    startDaemon();
    auto p = probe();
    auto info = p->waitFor(kBase + "info");
    ASSERT_FALSE(info.topic.empty()) << daemon->log();
    EXPECT_EQ(payloadOf(info)["device"]["uuid"], "");
    EXPECT_EQ(request(*p, "info/get", "", "1")["data"]["device"]["uuid"], "");
    EXPECT_EQ(request(*p, "status/get", "", "2")["completed"], true);
    EXPECT_NE(daemon->log().find("ERROR: The identifier command printed 'A\\xffB', which cannot "
                                 "identify the device"),
              std::string::npos)
        << daemon->log();
    EXPECT_TRUE(daemon->running());
}

namespace {
// What may stand at the profile's name: every kind of the rig's table, and a
// regular file the profile cannot take.
struct ProfileKind {
    rig::FileKind kind;
    bool unparsable;
};
std::vector<ProfileKind> profileKinds() {
    std::vector<ProfileKind> kinds;
    for (rig::FileKind kind : rig::kFileKinds)
        kinds.push_back({kind, false});
    kinds.push_back({rig::FileKind::Regular, true});
    return kinds;
}
std::string describe(const ProfileKind& k) {
    return k.unparsable ? "unparsable" : rig::describe(k.kind);
}
} // namespace

// The profile file is read bounded and only as a regular file (or through the
// operator's link), never waited on; what the daemon could not take, or did
// not write, is kept as ".invalid" before a save takes its name, and what is
// no regular file is never saved over: the change is then refused.
TEST_F(DaemonManagement, ProfileFileKindsAtStartAndPlantedWhileRunning) {
    const std::string folder = path("prof");
    const std::string file = folder + "/profile.json";
    config["thingsboard"]["profile"] = file;
    const size_t limit = Device::Profile::maxFileBytes;
    const json good = {{"name", "p1"},
                       {"deviceKey", "k"},
                       {"deviceSecret", "s"},
                       {"updatePolicy", "default"},
                       {"updateIntervalSec", 60},
                       {"data", {{"telemetry", "t", "dev/data", "t"}}}};
    json broken = good;
    broken["updateIntervalSec"] = "60";
    // Planted while running, a valid file differs from what the daemon wrote.
    json planted = good;
    planted["name"] = "planted";
    auto place = [&](const ProfileKind& k, const json& valid) {
        ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
        ASSERT_TRUE(rig::makeDirs(folder));
        rig::placeFile(k.kind, file, (k.unparsable ? broken : valid).dump(), limit);
    };
    // The bytes placed, wherever they went.
    auto placed = [&](const ProfileKind& k) {
        if (k.kind == rig::FileKind::Link)
            return rig::readFile(rig::linkTarget(file));
        return k.kind == rig::FileKind::Regular || k.kind == rig::FileKind::Oversized
                   ? rig::readFile(file)
                   : std::string();
    };
    // What the file (or the link's target) holds after a change was taken.
    auto saved = [&](const ProfileKind& k) {
        std::string at = k.kind == rig::FileKind::Link ? rig::linkTarget(file) : file;
        return json::parse(rig::readFile(at), nullptr, false);
    };
    auto expectAfterSet = [&](const ProfileKind& k, const json& reply, const std::string& name,
                              const std::string& before, bool plantedLater) {
        const std::string why = rig::refusal(k.kind, limit);
        const bool refused = k.kind == rig::FileKind::Fifo || k.kind == rig::FileKind::Directory;
        ASSERT_TRUE(reply.is_object()) << "no answer\n" << daemon->log();
        EXPECT_EQ(reply["completed"], !refused) << reply;
        if (refused) {
            const std::string desc = reply.value("error", json::object()).value("desc", "");
            EXPECT_NE(desc.find("left as found: " + why), std::string::npos) << reply;
            EXPECT_TRUE(rig::leftAsPlaced(k.kind, file, good.dump(), limit));
            EXPECT_TRUE(rig::leftovers(file).empty());
            return;
        }
        EXPECT_EQ(reply["data"]["name"], name);
        EXPECT_EQ(saved(k)["name"], name);
        // Kept: what the daemon could not take, and at run time whatever it did not write.
        const bool kept = k.unparsable || k.kind == rig::FileKind::Oversized ||
                          (plantedLater && k.kind != rig::FileKind::Missing);
        const bool link = k.kind == rig::FileKind::Link;
        const std::string keptAt = (link ? rig::linkTarget(file) : file) + ".invalid";
        EXPECT_EQ(rig::fileExists(keptAt), kept);
        EXPECT_EQ(rig::leftovers(file), kept && !link
                                            ? std::vector<std::string>{"profile.json.invalid"}
                                            : std::vector<std::string>{});
        if (kept) {
            EXPECT_EQ(rig::readFile(keptAt), before);
        }
        if (k.kind == rig::FileKind::Link) {
            char target[4096];
            ssize_t size = ::readlink(file.c_str(), target, sizeof(target));
            EXPECT_EQ(std::string(target, size > 0 ? size : 0), rig::linkTarget(file))
                << "the operator's link stays";
        }
    };

    for (const ProfileKind& k : profileKinds()) {
        SCOPED_TRACE("at start: " + describe(k));
        place(k, good);
        if (HasFatalFailure())
            return;
        const std::string before = placed(k);
        // A crash during a save left its temporary beside the file it renames onto.
        const std::string stale =
            (k.kind == rig::FileKind::Link ? rig::linkTarget(file) : file) + ".tmp-Ab12Cd";
        ASSERT_TRUE(rig::writeFile(stale, "half a profile"));
        const size_t from = daemon->logSize();
        daemon->writeConfig(config);
        {
            rig::FifoRelease release(file);
            ASSERT_TRUE(daemon->start());
            ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 15000, from))
                << daemon->log().substr(from);
        }
        const std::string lines = daemon->log().substr(from);
        EXPECT_FALSE(rig::fileExists(stale)) << "swept at load";
        const bool read = k.kind == rig::FileKind::Regular || k.kind == rig::FileKind::Link;
        const std::string why = rig::refusal(k.kind, limit);
        std::string warned;
        if (k.unparsable)
            warned = "[Profile] ERROR: Could not parse file : " + file +
                     " ('updateIntervalSec' must be a whole number from 1 to 2147483, not text)";
        else if (!read && k.kind != rig::FileKind::Missing)
            warned = "[Profile] WARN: Could not read file : " + file + " (" + why + ")";
        EXPECT_NE(lines.find(warned), std::string::npos) << lines;
        auto p = probe();
        json got = request(*p, "profile/get", "", "1");
        ASSERT_TRUE(got.is_object()) << "no answer\n" << daemon->log();
        EXPECT_EQ(got["data"]["name"], read || k.unparsable ? "p1" : "");
        EXPECT_EQ(got["data"]["updateIntervalSec"], 60);
        expectAfterSet(k, request(*p, "profile/set", R"({"name":"p2"})", "2"), "p2", before, false);
        daemon->stop();
    }

    // Planted while the daemon runs on a profile it read whole.
    place({rig::FileKind::Regular, false}, good);
    const size_t from = daemon->logSize();
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 15000, from));
    auto p = probe();
    int round = 0;
    std::string running = "p1";
    for (const ProfileKind& k : profileKinds()) {
        SCOPED_TRACE("planted: " + describe(k));
        place(k, planted);
        if (HasFatalFailure())
            return;
        const std::string before = placed(k);
        const std::string name = "run-" + std::to_string(++round);
        json reply;
        {
            rig::FifoRelease release(file);
            reply = request(*p, "profile/set", json{{"name", name}}.dump(), std::to_string(round));
        }
        expectAfterSet(k, reply, name, before, true);
        if (reply["completed"] == true)
            running = name;
        EXPECT_EQ(request(*p, "profile/get", "", "g" + std::to_string(round))["data"]["name"],
                  running)
            << "the running profile is the one in the file";
    }
}

// A change that cannot be saved is not taken: the answer names the cause and
// the running profile stays as the file is.
TEST_F(DaemonManagement, ProfileChangeThatCannotBeSavedIsRefused) {
    const std::string folder = path("prof");
    const std::string file = folder + "/profile.json";
    config["thingsboard"]["profile"] = file;
    ASSERT_TRUE(rig::makeDirs(folder));
    ASSERT_TRUE(rig::writeFile(file, json{{"name", "p1"},
                                          {"deviceKey", "k"},
                                          {"deviceSecret", "s"},
                                          {"updatePolicy", "default"},
                                          {"updateIntervalSec", 60}}
                                         .dump()));
    startDaemon();
    auto p = probe();
    // Root writes through any mode: the folder itself goes.
    ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
    json reply = request(*p, "profile/set", R"({"name":"p2","updateIntervalSec":5})", "1");
    EXPECT_EQ(reply["completed"], false) << reply;
    EXPECT_EQ(reply["error"]["desc"],
              "Could not save profile file " + file + " (No such file or directory)");
    json got = request(*p, "profile/get", "", "2")["data"];
    EXPECT_EQ(got["name"], "p1");
    EXPECT_EQ(got["updateIntervalSec"], 60);
    EXPECT_FALSE(rig::fileExists(folder));
    // Once the folder is back the same change is taken and saved.
    ASSERT_TRUE(rig::makeDirs(folder));
    EXPECT_EQ(request(*p, "profile/set", R"({"name":"p2"})", "3")["completed"], true);
    EXPECT_EQ(json::parse(rig::readFile(file))["name"], "p2");
}

TEST_F(DaemonManagement, SparseConfigurationIsLeftByteIdentical) {
    const std::string sparse =
        "{\"mqtt\": {\"url\": \"tcp://127.0.0.1:" + std::to_string(broker->port()) + "\"}}";
    rig::writeFile(daemon->confPath(), sparse);
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitForLog("Management MQTT Connected")) << daemon->log();
    // No base: the documents go out at the top level.
    rig::MqttProbe p(broker->port());
    ASSERT_TRUE(p.subscribe("info"));
    EXPECT_FALSE(p.waitFor("info").topic.empty());
    EXPECT_EQ(rig::readFile(daemon->confPath()), sparse);
}

TEST_F(DaemonManagement, StartRemovesWhatACrashedSaveLeftBesideTheConfiguration) {
    daemon->writeConfig(config);
    const std::string conf = daemon->confPath();
    ASSERT_TRUE(rig::writeFile(conf + ".backup", "user's"));
    crashtest::crashDuring([&] {
        SettingStore store;
        store.fromJson(config);
        store.save(conf, SettingStore::JsonFile);
    });
    ASSERT_EQ(rig::leftovers(conf).size(), 2u);
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitForLog("Management MQTT Connected")) << daemon->log();
    EXPECT_EQ(rig::leftovers(conf), std::vector<std::string>{"wendro.conf.backup"});
    EXPECT_EQ(json::parse(rig::readFile(conf)), config);
}

TEST_F(DaemonManagement, RelativeConfigurationIsBesideTheExecutable) {
    // Started from the temp dir, "-f local.conf" means the copy's own folder.
    config["device"]["deviceUuid"] = "BESIDE";
    rig::writeFile(path("bin-wendro/local.conf"), config.dump());
    daemon->writeConfig(config); // the absolute one, overridden below
    ASSERT_TRUE(daemon->start({"-f", "local.conf"}));
    ASSERT_TRUE(daemon->waitForLog("Management MQTT Connected")) << daemon->log();
    EXPECT_TRUE(daemon->waitForLog("App path is  : " + path("bin-wendro")));
    rig::MqttProbe p(broker->port());
    ASSERT_TRUE(p.subscribe(kBase + "info"));
    EXPECT_EQ(payloadOf(p.waitFor(kBase + "info"))["device"]["uuid"], "BESIDE");
}

// The built-in defaults name localhost:1883. Only inside a private network
// namespace may a test let the daemon go there: the broker on that port is
// then ours, never one of the machine.
class DaemonDefaults : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        if (!rig::enterPrivateNetwork())
            GTEST_SKIP() << "no private network namespace here";
        rig::Broker::Options options;
        options.port = 1883;
        broker = std::make_unique<rig::Broker>(path("broker"), options);
        ASSERT_TRUE(broker->start()) << broker->log();
        daemon = std::make_unique<rig::Daemon>(dir());
    }
    void TearDown() override {
        daemon.reset();
        broker.reset();
        rig::RigTest::TearDown();
    }
    std::unique_ptr<rig::Broker> broker;
    std::unique_ptr<rig::Daemon> daemon;
};

TEST_F(DaemonDefaults, MissingOrBrokenFileGetsTheDefaults) {
    struct Case {
        std::string name;
        std::string content; // "" for no file at all
    };
    const Case cases[] = {
        {"missing.conf", ""},
        {"broken.conf", "{\"mqtt\": "},
        // Valid JSON the daemon cannot run on: it must not start deaf.
        {"null.conf", "null"},
        {"text-section.conf", "{\"mqtt\": \"x\"}"},
        // Values a section cannot be read back with: it must not exit.
        {"bad-index.conf",
         "{\"mqtt\": {\"url\": \"localhost:1883\"}, \"extra\": {\"url\": {\"-1\": \"x\"}}}"},
        {"mixed-keys.conf", "{\"mqtt\": {\"url\": \"localhost:1883\"},"
                            " \"extra\": {\"url\": {\"0\": \"x\", \"a\": \"y\"}}}"},
    };
    for (const Case& c : cases) {
        std::string file = path(c.name);
        if (!c.content.empty()) {
            ASSERT_TRUE(rig::writeFile(file, c.content));
        }
        size_t from = daemon->logSize();
        ASSERT_TRUE(daemon->start({"-f", file}));
        ASSERT_TRUE(daemon->waitForLog("Management MQTT Connected", 20000, from))
            << c.name << "\n"
            << daemon->log().substr(from);
        EXPECT_TRUE(daemon->waitForLog("Loading default configuration", 1000, from)) << c.name;
        json written = json::parse(rig::readFile(file));
        EXPECT_EQ(written["mqtt"]["url"], "localhost:1883") << c.name;
        EXPECT_EQ(written["update"]["ftpIntervalSec"], 1800) << c.name;
        if (!c.content.empty()) {
            EXPECT_EQ(rig::readFile(file + ".invalid"), c.content) << c.name;
        }
        EXPECT_TRUE(daemon->running()) << c.name;
        daemon->stop();
    }
}

// A file whose management broker cannot be used, in whatever shape, runs at
// the built-in one, which is reached; the file is kept before a change.
TEST_F(DaemonDefaults, RefusedManagementUrlRunsAtTheBuiltInOne) {
    for (const char* url :
         {R"({"host": "127.0.0.1"})", "[]", "1883", R"("tcp://u:p@127.0.0.1:1")"}) {
        const std::string file = path("url.conf");
        const std::string text =
            std::string(R"({"mqtt": {"base": "tuvik/device", "keepAliveSec": 60, "url": )") + url +
            "}}";
        ::unlink((file + ".invalid").c_str());
        ASSERT_TRUE(rig::writeFile(file, text));
        const size_t from = daemon->logSize();
        ASSERT_TRUE(daemon->start({"-f", file}));
        ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 20000, from))
            << url << "\n"
            << daemon->log().substr(from);
        EXPECT_NE(daemon->log().find("ERROR: Setting mqtt/url refused", from), std::string::npos)
            << url;
        rig::MqttProbe p(broker->port());
        ASSERT_TRUE(p.subscribe(kBase + "config/set/response/1"));
        ASSERT_TRUE(
            p.publish(kBase + "config/set/request/1", R"({"update":{"ftpMode":"active"}})"));
        auto reply = p.waitFor(kBase + "config/set/response/1");
        ASSERT_FALSE(reply.topic.empty()) << url;
        EXPECT_EQ(payloadOf(reply)["data"]["mqtt"]["url"], "localhost:1883") << url;
        EXPECT_EQ(rig::readFile(file + ".invalid"), text) << url;
        daemon->stop();
    }
}

// What is no file at the name given with -f is neither waited on nor
// replaced: the daemon runs on the defaults and can be reached.
TEST_F(DaemonDefaults, WhatIsNoFileAtTheNameIsLeftAlone) {
    struct Case {
        rig::FileKind kind;
        std::string error;
    };
    const Case cases[] = {
        {rig::FileKind::Directory, " is a directory"},
        {rig::FileKind::Fifo, " is not a regular file (not a regular file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rig::describe(c.kind));
        const std::string name = path("conf-" + std::to_string(static_cast<int>(c.kind)));
        rig::placeFile(c.kind, name, "", Json::MaxOrderedBytes);
        // Lets a start that waits on the FIFO go, so that it shows.
        rig::FifoRelease release(name);
        const size_t from = daemon->logSize();
        ASSERT_TRUE(daemon->start({"-f", name}));
        ASSERT_TRUE(daemon->waitForLog("Management MQTT Connected", 20000, from))
            << daemon->log().substr(from);
        EXPECT_TRUE(daemon->waitForLog("ERROR: Configuration path " + name + c.error, 1000, from));
        ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 15000, from));
        rig::MqttProbe p(broker->port());
        ASSERT_TRUE(p.subscribe("tuvik/device/status/get/response/1"));
        ASSERT_TRUE(p.publish("tuvik/device/status/get/request/1", ""));
        EXPECT_FALSE(p.waitFor("tuvik/device/status/get/response/1").topic.empty());
        EXPECT_TRUE(rig::leftAsPlaced(c.kind, name, "", Json::MaxOrderedBytes));
        EXPECT_FALSE(rig::fileExists(name + ".invalid"));
        EXPECT_TRUE(rig::leftovers(name).empty());
        daemon->stop();
    }
}

// Every declared setting sent over the bus in every shape it cannot run on:
// refused naming it, the file byte-identical, the daemon answering on its
// base. Then the payloads that would take it off its bus, and texts whose
// parse would differ from what was sent.
TEST_F(DaemonManagement, ConfigSetRefusesEveryShapeItsSettingCannotRunOn) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto p = probe();
    const std::string file = rig::readFile(daemon->confPath());
    int id = 0;
    for (const auto& s : tuvik::Schema::all()) {
        const std::string key = s.key;
        const std::string section = key.substr(0, key.find('/'));
        for (const shapes::Shape& shape : shapes::all(s)) {
            if (shapes::taken(s, shape.name))
                continue;
            json payload = {{section, config.value(section, json::object())}};
            payload[section][key.substr(key.find('/') + 1)] = shape.value;
            json reply = request(*p, "config/set", payload.dump(), std::to_string(++id));
            EXPECT_EQ(reply["completed"], false) << key << " " << shape.name;
            EXPECT_NE(
                reply["error"]["desc"].dump().find("'" + key + shapes::refusedAs(s, shape.value)),
                std::string::npos)
                << key << " " << shape.name << " " << reply;
        }
    }
    const std::pair<std::string, std::string> refused[] = {
        // A partial section blanks the broker.
        {R"({"mqtt":{"base":"t/dev"}})",
         "Invalid configuration: 'mqtt/url' cannot be used as a broker URL: it is empty"},
        // DEL and C1 controls in the base.
        {json{{"mqtt", {{"url", config["mqtt"]["url"]}, {"base", "t/\x7f"}}}}.dump(),
         "Invalid configuration: 'mqtt/base' cannot be used as a topic base: it is not UTF-8 "
         "text free of control characters"},
        {json{{"mqtt", {{"url", config["mqtt"]["url"]}, {"base", "t/\xc2\x85"}}}}.dump(),
         "Invalid configuration: 'mqtt/base' cannot be used as a topic base: it is not UTF-8 "
         "text free of control characters"},
        {R"({"x":{"n":123456789012345678901234567890}})",
         "Invalid configuration: 'x/n' cannot be stored as written"},
        {R"({"x":{"n":[1, 18446744073709551616]}})",
         "Invalid configuration: 'x/n/1' cannot be stored as written"},
        {R"({"clock":{"syncSec":1},"clock":{"syncSec":2}})",
         "Invalid configuration: 'clock' is given twice"},
        {R"({"x":{"a":{"b":1,"b":2}}})", "Invalid configuration: 'x/a/b' is given twice"},
    };
    for (const auto& r : refused) {
        json reply = request(*p, "config/set", r.first, std::to_string(++id));
        EXPECT_EQ(reply["error"]["desc"], r.second) << r.first;
    }
    EXPECT_EQ(rig::readFile(daemon->confPath()), file);
    EXPECT_EQ(request(*p, "config/get", "", "get")["data"], config);
    EXPECT_EQ(request(*p, "status/get", "", "status")["completed"], true);

    // Written by hand: the setting runs at its default with an error line, and the
    // file kept aside before a change replaces it.
    daemon->stop();
    json edited = config;
    edited["mqtt"]["keepAliveSec"] = "abc";
    daemon->writeConfig(edited);
    const std::string text = rig::readFile(daemon->confPath());
    const size_t logFrom = daemon->logSize();
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitForLog("ERROR: Setting mqtt/keepAliveSec refused : 'mqtt/keepAliveSec' "
                                   "must be an integer from 0 to 65535",
                                   15000, logFrom))
        << daemon->log();
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 15000, logFrom));
    json reply = request(*p, "config/set", R"({"update":{"ftpUrl":"ftp://h/"}})", "after");
    EXPECT_EQ(reply["completed"], true) << reply;
    EXPECT_EQ(rig::readFile(daemon->confPath() + ".invalid"), text);
}

// The settings' edges over the bus: each answered as refused or taken,
// config/get showing what runs, and a restart reading back the same with the
// daemon on its bus. Taken values that would move the management bus, reach
// for a broker or server on this machine, or write outside the test's folder
// are the unit table's alone.
TEST_F(DaemonManagement, SettingEdgesAreAnsweredAsTheyRunAndReadBackAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto p = probe();
    json expected = request(*p, "config/get", "", "get")["data"];
    ASSERT_TRUE(expected.is_object());
    const std::set<std::string> notHere = {
        "mqtt/url",
        "mqtt/base",
        "mqtt/username",
        "mqtt/password",
        "device/url",
        "thingsboard/url",
        "update/ftpUrl",
        "update/storage",
        "update/ftpIntervalSec",
        "inspector/statsUpdateIntervalSec",
        "inspector/netstatUpdateIntervalSec",
        "inspector/ntpUpdateIntervalSec",
        "inspector/logUploadIntervalHours",
        "clock/sources",
        "clock/syncSec",
    };
    std::string uuid;
    int id = 0;
    for (const edges::Edge& e : edges::all()) {
        const bool command = e.value.is_string() && e.value.get<std::string>().find("$(") == 0;
        if (e.taken && (notHere.count(e.key) || command))
            continue;
        const std::string label = e.key + " = " + e.value.dump();
        json section = expected[edges::section(e)];
        section.update(e.beside);
        section[edges::name(e)] = e.value;
        const size_t from = p->count();
        json reply = request(*p, "config/set", json{{edges::section(e), section}}.dump(),
                             std::to_string(++id));
        ASSERT_TRUE(reply.is_object()) << label << "\n" << daemon->log();
        EXPECT_EQ(reply["completed"], e.taken) << label << " " << reply;
        if (!e.taken)
            continue;
        expected[edges::section(e)] = section;
        if (e.key == "device/deviceUuid")
            uuid = e.value.get<std::string>() == "null" ? "" : e.value.get<std::string>();
        // A new management connection publishes its documents again, the
        // clock last: only then are its commands heard.
        if (edges::section(e) == "mqtt") {
            ASSERT_FALSE(p->waitFor(kBase + "clock", 20000, from).topic.empty()) << label;
        }
    }
    EXPECT_EQ(request(*p, "config/get", "", "shown")["data"], expected);
    // A profile sent without its interval keeps the one it has.
    json profile = request(*p, "profile/set", R"({"name":"edges"})", "profile")["data"];
    EXPECT_EQ(profile["name"], "edges");
    EXPECT_EQ(profile["updateIntervalSec"], 60);

    daemon->stop();
    const size_t logFrom = daemon->logSize();
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 20000, logFrom))
        << daemon->log();
    EXPECT_EQ(request(*p, "config/get", "", "again")["data"], expected);
    EXPECT_EQ(request(*p, "info/get", "", "info")["data"]["device"]["uuid"], uuid);
    EXPECT_EQ(request(*p, "profile/get", "", "profile")["data"], profile);
    EXPECT_EQ(request(*p, "status/get", "", "status")["completed"], true);
    EXPECT_FALSE(rig::fileExists(daemon->confPath() + ".invalid"));
}

// A request one level deeper than COMMAND/request/ID is no request of the
// daemon's: it is not answered as request ID, nor at all.
TEST_F(DaemonManagement, RequestDeeperThanItsIdIsNotAnswered) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto p = probe();
    for (const char* topic :
         {"status/get/request/1/x", "config/get/request/2/", "info/get/request/3/a/b"})
        ASSERT_TRUE(p->publish(kBase + topic, ""));
    // Served in arrival order: answers to the deeper ones would be here by now.
    EXPECT_EQ(request(*p, "status/get", "", "4")["completed"], true);
    for (const auto& m : p->messages()) {
        if (m.topic.find("/response/") != std::string::npos) {
            EXPECT_EQ(m.topic, kBase + "status/get/response/4") << m.payload;
        }
        EXPECT_NE(m.topic, kBase + "error") << m.payload;
    }
}

// A burst far past what the Manager's queue holds: every request is answered,
// or its loss is logged (refused by the full queue, or its answer not sent),
// never dropped without a word.
TEST_F(DaemonManagement, BurstOfRequestsIsAnsweredOrLoggedAsLost) {
    // A broker that drops nothing on its side, so whatever is missing is the daemon's.
    rig::Broker::Options options;
    options.extraConfig = "max_queued_messages 0\n";
    broker = std::make_unique<rig::Broker>(path("burst-broker"), options);
    ASSERT_TRUE(broker->start()) << broker->log();
    config = daemon->baseConfig(broker->port());
    ASSERT_NO_FATAL_FAILURE(startDaemon());

    const std::string asked = kBase + "status/get/request/";
    const std::string response = kBase + "status/get/response/";
    rig::MqttProbe answers(broker->port());
    ASSERT_TRUE(answers.subscribe(response + "+"));
    rig::MqttProbe sender(broker->port());
    constexpr int kRequests = 1000;
    std::vector<std::pair<std::string, std::string>> burst;
    for (int i = 0; i < kRequests; ++i)
        burst.emplace_back(asked + std::to_string(i), "");
    const size_t logFrom = daemon->logSize();
    ASSERT_TRUE(sender.publishBurst(burst));

    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // Ids named by the lines of the log that hold `what` followed by an id.
    auto ids = [](const std::string& text, const std::string& what) {
        std::set<std::string> found;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            size_t from = at + what.size();
            size_t end = text.find_first_not_of("0123456789", from);
            found.insert(text.substr(from, end - from));
        }
        return found;
    };
    std::set<std::string> answered;
    std::string log;
    size_t dropped = 0;
    std::set<std::string> received, unsent;
    auto settled = [&] {
        answered.clear();
        for (const auto& m : answers.messages())
            answered.insert(m.topic.substr(response.size()));
        log = daemon->log().substr(logFrom);
        dropped = count(log, "[Manager] Failed to store message in queue");
        received = ids(log, "Management MQTT message received (rpcId=");
        unsent = ids(log, "not sent (topic=" + response);
        return dropped + received.size() >= kRequests &&
               answered.size() + unsent.size() >= received.size();
    };
    EXPECT_TRUE(rig::waitUntil(settled, std::chrono::seconds(60))) << log;
    EXPECT_EQ(dropped + received.size(), size_t(kRequests));
    for (const std::string& id : received)
        EXPECT_TRUE(answered.count(id) || unsent.count(id)) << "request " << id;
    for (const std::string& id : answered)
        EXPECT_TRUE(received.count(id)) << "answer " << id;
    // The library has room for every answer the Manager takes from one burst.
    EXPECT_TRUE(unsent.empty()) << unsent.size() << " answers not sent";
    // Still serving once the burst is over.
    auto p = probe();
    EXPECT_EQ(request(*p, "status/get", "", "after")["completed"], true);
}

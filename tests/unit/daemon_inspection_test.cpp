/*
 * Tests the daemon's inspection service end to end by driving the real daemon over MQTT and
 * checking its replies against this machine's /proc and /sys figures and the fixed df text. SetUp
 * starts a broker and builds a config; a test may call withThingsboard to add a ThingsBoard peer,
 * then startDaemon writes the config and launches the daemon. request and command publish on the
 * management bus through a probe, while sent and waitSent read what the peer received. Both sides
 * record a message count before acting, so only later messages can match.
 */
#include "Daemon.h"
#include "Rig.h"
#include "ThingsboardPeer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fnmatch.h>

#include <fstream>
#include <set>
#include <sstream>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
// Prefix of every management topic: request and command prepend it, and seen strips it so callers
// name topics relative to it.
const std::string kBase = "tuvik/device/";
// Token the peer provisions and connects with, and under which it records the device's
// publications.
const std::string kToken = "TOKEN-I";
const std::string kTelemetry = "v1/devices/me/telemetry";
const std::string kAttributes = "v1/devices/me/attributes";

json parse(const std::string& text) {
    // With exceptions off, invalid text yields a discarded value instead of throwing, so a
    // malformed reply fails a comparison rather than aborting the test.
    return json::parse(text, nullptr, false);
}

// What df prints on a board: pseudo filesystems to leave out, and a device
// name long enough for df to wrap the rest of its line onto the next.
const char* const kDf = "Filesystem     Type     1K-blocks    Used Available Use% Mounted on\n"
                        "/dev/root      ext4       4194304 1048576   3145728  25% /\n"
                        "devtmpfs       devtmpfs    216360       0    216360   0% /dev\n"
                        "tmpfs          tmpfs       249384       0    249384   0% /run\n"
                        "/dev/loop0     squashfs     51200   51200         0 100% /opt/app\n"
                        "/dev/mapper/board-a-very-long-volume-name\n"
                        "               ext4       1000000  250000    750000  25% /var/volatile\n"
                        "/dev/mmcblk0p4 ext4       2000000  500000   1500000  25% /data\n";

// Expected disks from kDf: only /dev/root and /dev/mmcblk0p4 appear, and the devtmpfs, tmpfs,
// squashfs and wrapped /var/volatile entries do not. Sizes are 1K-blocks times 1024, e.g. 4194304
// * 1024 = 4294967296, and usage is used/total, 1048576/4194304 = 25%.
const json kDisks = json::parse(R"([
    {"name": "/dev/root", "type": "ext4", "mount": "/", "total": 4294967296,
     "used": 1073741824, "free": 3221225472, "usage": 25.0},
    {"name": "/dev/mmcblk0p4", "type": "ext4", "mount": "/data", "total": 2048000000,
     "used": 512000000, "free": 1536000000, "usage": 25.0}])");

// Every detail is an empty string, as the backend in these tests reports nothing about NTP.
const json kNtpDetails = json::parse(R"({"server": "", "pollInterval": "", "version": "",
    "stratum": "", "reference": "", "precision": "", "distance": "", "offset": "", "delay": "",
    "jitter": "", "packetCount": "", "frequency": ""})");

// This machine's figures, read the way the daemon reads them.
uint64_t memTotalBytes() {
    // The first line of /proc/meminfo is read as a label and a kB figure, e.g. "MemTotal: 2048000"
    // gives 2097152000 bytes.
    std::ifstream in("/proc/meminfo");
    std::string label;
    uint64_t kb = 0;
    in >> label >> kb;
    EXPECT_EQ(label, "MemTotal:");
    return kb * 1024;
}

size_t coreLines() {
    std::ifstream in("/proc/stat");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind("cpu", 0) == 0 && line.size() > 3 && isdigit(line[3]);
    return n;
}

std::set<std::string> countedInterfaces() {
    std::set<std::string> names;
    DIR* dir = opendir("/sys/class/net");
    if (!dir)
        return names;
    // fnmatch globs, so "dummy*" matches dummy0 while "lo" matches only that exact name.
    const char* const blacklist[] = {"lo", "dummy*", "p2p*", "rmnet*", "sit*", "bridge*"};
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Skips "." and ".." along with any hidden entry.
        if (name[0] == '.')
            continue;
        bool skipped = false;
        for (const char* pattern : blacklist)
            skipped = skipped || fnmatch(pattern, name.c_str(), 0) == 0;
        if (!skipped)
            names.insert(name);
    }
    closedir(dir);
    return names;
}

void expectPlausibleCpu(const json& cpu) {
    ASSERT_TRUE(cpu.is_object()) << cpu;
    EXPECT_TRUE(cpu["name"].is_string());
    ASSERT_TRUE(cpu["cores"].is_array());
    // One per-core usage is expected for each cpuN line in /proc/stat.
    EXPECT_EQ(cpu["cores"].size(), coreLines());
    // The overall usage is appended to a copy of the per-core list so that one loop checks every
    // value against 0..100.
    json usages = cpu["cores"];
    usages.push_back(cpu["usage"]);
    for (const json& u : usages) {
        ASSERT_TRUE(u.is_number()) << cpu;
        EXPECT_GE(u.get<double>(), 0.0) << cpu;
        EXPECT_LE(u.get<double>(), 100.0) << cpu;
    }
}

void expectMachineMemory(const json& memory) {
    ASSERT_TRUE(memory.is_object()) << memory;
    EXPECT_EQ(memory["total"].get<uint64_t>(), memTotalBytes());
    // Used plus free must equal the total exactly, so no third figure may take part of the memory.
    EXPECT_EQ(memory["used"].get<uint64_t>() + memory["free"].get<uint64_t>(),
              memory["total"].get<uint64_t>());
    EXPECT_GT(memory["usage"].get<double>(), 0.0);
    EXPECT_LE(memory["usage"].get<double>(), 100.0);
}
} // namespace

// The real daemon with its inspection service, on the management bus and,
// where a test asks for it, towards the ThingsBoard peer.
class DaemonInspection : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        // Set before the daemon exists, so the disk figures expected later (kDisks, diskGb 4.0,
        // disk 25.0) follow from kDf.
        setFakeOutput("df", kDf);
        broker = std::make_unique<rig::Broker>(path("broker"));
        ASSERT_TRUE(broker->start()) << broker->log();
        daemon = std::make_unique<rig::Daemon>(dir());
        // The base config points the daemon at this broker; tests edit it freely until startDaemon
        // writes it.
        config = daemon->baseConfig(broker->port());
    }
    void TearDown() override {
        // The daemon goes first, so it is stopped before the peer and broker it is connected to
        // disappear.
        daemon.reset();
        peer.reset();
        broker.reset();
        rig::RigTest::TearDown();
    }

    void withThingsboard() {
        peer = std::make_unique<rig::ThingsboardPeer>(path("peer"));
        ASSERT_TRUE(peer->start()) << peer->log();
        // The peer must accept provisioning with kToken, because startDaemon and sent look the
        // device up by that token.
        ASSERT_TRUE(peer->provisionSucceeds(kToken));
        config["thingsboard"]["url"] = peer->address();
        // An on-change profile with an empty data list and an hourly interval, written to the file
        // the base config names.
        json profile = {{"name", "inspection"},       {"deviceKey", "key-1"},
                        {"deviceSecret", "secret-1"}, {"updatePolicy", "on-change"},
                        {"updateIntervalSec", 3600},  {"data", json::array()}};
        rig::writeFile(config["thingsboard"]["profile"].get<std::string>(), profile.dump());
    }

    void startDaemon() {
        daemon->writeConfig(config);
        ASSERT_TRUE(daemon->start());
        // Waiting for the inspector thread's start line makes sure the requests that follow are
        // served rather than dropped.
        ASSERT_TRUE(daemon->waitForLog("[Inspector::Manager] Thread started")) << daemon->log();
        // Only after withThingsboard: the ThingsBoard client must connect with kToken within 20
        // seconds.
        if (peer)
            ASSERT_TRUE(peer->waitConnected(kToken, 20s)) << daemon->log();
    }
    std::unique_ptr<rig::MqttProbe> probe() {
        auto p = std::make_unique<rig::MqttProbe>(broker->port());
        EXPECT_TRUE(p->connected());
        // Subscribing to all of tuvik/ records replies, state topics and the periodic stats alike.
        EXPECT_TRUE(p->subscribe("tuvik/#"));
        return p;
    }
    // Sends a request and returns the reply's payload (null on timeout).
    json request(rig::MqttProbe& p, const std::string& command, const std::string& payload,
                 const std::string& id = "1") {
        // The count taken before publishing makes waitFor ignore older messages, such as an
        // earlier reply with the same id.
        size_t from = p.count();
        p.publish(kBase + command + "/request/" + id, payload);
        auto r = p.waitFor(kBase + command + "/response/" + id, 10000, from);
        // An empty topic marks a timeout, and a default json is null.
        return r.topic.empty() ? json() : parse(r.payload);
    }
    // Publishes a command without an RPC id; the payload of the first message
    // on the state topic after it (null on timeout).
    json command(rig::MqttProbe& p, const std::string& command, const std::string& stateTopic,
                 const std::string& payload = "") {
        size_t from = p.count();
        p.publish(kBase + command, payload);
        // The state topic carries no id, so the first message on it after the publish is taken as
        // the answer.
        auto r = p.waitFor(kBase + stateTopic, 10000, from);
        return r.topic.empty() ? json() : parse(r.payload);
    }
    // Whether a message on one of the topics (under the base) came after `from`.
    bool seen(rig::MqttProbe& p, const std::set<std::string>& topics, size_t from) {
        auto all = p.messages();
        for (size_t i = from; i < all.size(); ++i) {
            // Compares the topic with the base stripped, so "error" stands for kBase + "error".
            if (topics.count(all[i].topic.substr(kBase.size())))
                return true;
        }
        return false;
    }

    // The device's publications on a topic that the server saw, from `from` on.
    std::vector<json> sent(const std::string& topic, size_t from = 0) {
        std::vector<json> out;
        // The peer's record for the token, in arrival order; `from` is an index into it.
        auto all = peer->published(kToken);
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].topic == topic)
                out.push_back(parse(all[i].payload));
        }
        return out;
    }
    // The first publication on the topic that passes the check, or null.
    json waitSent(const std::string& topic, const std::function<bool(const json&)>& match,
                  size_t from = 0) {
        json found;
        // Polls sent() until a publication passes the check or 20 seconds pass; found stays null
        // on timeout.
        rig::waitUntil(
            [&] {
                for (const json& j : sent(topic, from)) {
                    if (match(j)) {
                        found = j;
                        return true;
                    }
                }
                return false;
            },
            20s);
        return found;
    }

    std::unique_ptr<rig::Broker> broker;
    std::unique_ptr<rig::ThingsboardPeer> peer;
    std::unique_ptr<rig::Daemon> daemon;
    json config;
};

TEST_F(DaemonInspection, StatisticsAnswerWithAndWithoutAnRpcId) {
    // A one-second refresh lets two periodic "stats" messages arrive well within the 10-second
    // waits below.
    config["inspector"]["statsUpdateIntervalSec"] = 1;
    // The Device broker never answers, so no ThingsBoard client is made.
    config["device"]["url"] = "tcp://127.0.0.1:" + std::to_string(rig::freePort());
    startDaemon();
    auto p = probe();

    json all = request(*p, "stats/get", "");
    ASSERT_EQ(all["completed"], true) << all;
    EXPECT_EQ(all["data"]["disks"], kDisks);
    expectMachineMemory(all["data"]["memory"]);
    expectPlausibleCpu(all["data"]["cpu"]);
    // No ThingsBoard client, no traffic entry.
    EXPECT_FALSE(all["data"].contains("thingsboard"));

    struct Item {
        const char* name;
        std::function<void(const json&)> check;
    };
    // Each item is asked once as an RPC with id "5" and once on the state topic without an id, and
    // both answers go through the same check.
    const Item items[] = {
        {"memory", expectMachineMemory},
        {"disks", [](const json& d) { EXPECT_EQ(d, kDisks); }},
        {"cpu", expectPlausibleCpu},
    };
    for (const Item& item : items) {
        SCOPED_TRACE(item.name);
        const std::string cmd = std::string("stats/") + item.name + "/get";
        json reply = request(*p, cmd, "", "5");
        EXPECT_EQ(reply["completed"], true) << reply;
        item.check(reply["data"]);
        // Without an id on the state topic, not retained.
        item.check(command(*p, cmd, std::string("stats/") + item.name));
    }

    // Without a ThingsBoard client: null data for an RPC, nothing otherwise
    // (what is published after it would come after such a publication).
    EXPECT_EQ(request(*p, "stats/thingsboard/get", "", "6"),
              json::parse(R"({"completed": true, "data": null})"));
    size_t from = p->count();
    p->publish(kBase + "stats/thingsboard/get", "");
    // The cpu reply is used only as a marker that the daemon has handled the earlier publish.
    expectPlausibleCpu(command(*p, "stats/cpu/get", "stats/cpu"));
    EXPECT_FALSE(seen(*p, {"stats/thingsboard", "error"}, from));

    // An item nobody serves is refused rather than left unanswered.
    EXPECT_EQ(request(*p, "stats/foo/get", "", "7"),
              json::parse(
                  R"({"completed": false, "error": {"code": -1, "desc": "Unsupported command"}})"));

    // "stats" goes out on every refresh, here every second.
    from = p->count();
    // The first "stats" after `from` is waited for, and then a second one after it, which proves
    // the message repeats rather than arriving once.
    ASSERT_FALSE(p->waitFor(kBase + "stats", 10000, from).topic.empty());
    size_t next = p->count();
    auto again = p->waitFor(kBase + "stats", 10000, next);
    ASSERT_FALSE(again.topic.empty());
    EXPECT_FALSE(again.retained);
    EXPECT_EQ(parse(again.payload)["disks"], kDisks);
    // The prefix test covers "stats" and every "stats/..." topic the probe recorded, replies
    // included.
    for (const auto& m : p->messages()) {
        if (m.topic.rfind(kBase + "stats", 0) == 0)
            EXPECT_FALSE(m.retained) << m.topic;
    }
}

TEST_F(DaemonInspection, InfoAndStatusCarryTheBoardFigures) {
    startDaemon();
    auto p = probe();
    json info = request(*p, "info/get", "")["data"]["device"];
    EXPECT_EQ(info["uuid"], "TEST-UUID-1");
    EXPECT_TRUE(info["cpuName"].is_string() && !info["cpuName"].get<std::string>().empty());
    EXPECT_EQ(info["cpuCores"], coreLines());
    // memoryMb is the total in bytes divided by 1048576 and is not rounded, hence the exact double
    // comparison.
    EXPECT_DOUBLE_EQ(info["memoryMb"].get<double>(), memTotalBytes() / 1048576.0);
    // From the root filesystem alone: 4294967296 bytes / 2^30 = 4.0; /data does not count.
    EXPECT_DOUBLE_EQ(info["diskGb"].get<double>(), 4.0);

    json status = request(*p, "status/get", "")["data"];
    EXPECT_EQ(status["backend"]["inspector"], true);
    ASSERT_TRUE(status["device"].is_object()) << status;
    // Matches the root filesystem's 25% usage in kDf.
    EXPECT_DOUBLE_EQ(status["device"]["disk"].get<double>(), 25.0);
    for (const char* key : {"memory", "cpu"}) {
        EXPECT_GE(status["device"][key].get<double>(), 0.0) << key;
        EXPECT_LE(status["device"][key].get<double>(), 100.0) << key;
    }
}

TEST_F(DaemonInspection, NtpWithABackendThatSupportsNothing) {
    startDaemon();
    auto p = probe();
    // Everything off and unsynced, with the empty details.
    const json status = {{"enabled", false}, {"synced", false}, {"details", kNtpDetails}};
    const json ntpConfig = json::parse(R"({"enabled": false, "server": "", "fallback": [],
        "rootDistanceMaxSec": 5, "pollIntervalMinSec": 32, "pollIntervalMaxSec": 2048})");

    EXPECT_EQ(request(*p, "clock/ntp/status/get", ""),
              json({{"completed", true}, {"data", status}}));
    EXPECT_EQ(command(*p, "clock/ntp/status/get", "clock/ntp/status"), status);
    EXPECT_EQ(request(*p, "clock/ntp/config/get", ""),
              json({{"completed", true}, {"data", ntpConfig}}));
    EXPECT_EQ(command(*p, "clock/ntp/config/get", "clock/ntp/config"), ntpConfig);

    // A sync asked with an id gets the backend's refusal, then the status.
    size_t from = p->count();
    json refused = request(*p, "clock/ntp/sync", "", "8");
    EXPECT_EQ(refused["completed"], false) << refused;
    EXPECT_EQ(refused["error"]["code"], -1) << refused;
    EXPECT_EQ(refused["error"]["desc"], "Not supported") << refused;
    auto published = p->waitFor(kBase + "clock/ntp/status", 10000, from);
    ASSERT_FALSE(published.topic.empty());
    EXPECT_EQ(parse(published.payload), status);
    // Without an id only the status follows.
    from = p->count();
    EXPECT_EQ(command(*p, "clock/ntp/sync", "clock/ntp/status"), status);
    EXPECT_FALSE(seen(*p, {"clock/ntp/sync/response/", "error"}, from));

    // A change is acknowledged at once; the service then logs what it was
    // asked and why it could not.
    struct Change {
        const char* payload;
        const char* enabledLine;
        const char* serverLine;
    };
    // Each change's expected log lines. Because the backend refuses the first change, the flag
    // stays false, so the second change, which leaves "enabled" out, logs "no".
    const Change changes[] = {
        {R"({"enabled": true, "server": "ntp.example", "fallback": ["a", "b"]})",
         " Enabled             : yes", " Server              : ntp.example"},
        // Leaving "enabled" out keeps the current flag.
        {R"({"server": "other.example"})", " Enabled             : no",
         " Server              : other.example"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.payload);
        // Starting at this size keeps the lines of the previous change from satisfying this
        // change's wait.
        size_t logFrom = daemon->logSize();
        EXPECT_EQ(request(*p, "clock/ntp/config/set", c.payload, "9"),
                  json::parse(R"({"completed": true, "data": null})"));
        for (const char* line : {" NTP Configuration", c.enabledLine, c.serverLine,
                                 "ERROR: Could set NTP configuration : Not supported"})
            EXPECT_TRUE(daemon->waitForLog(line, 10000, logFrom)) << line;
    }
    // Searched from the start of the log: only the first change gave a fallback, and its list is
    // logged joined with a comma.
    EXPECT_TRUE(daemon->waitForLog(" Fallback            : a,b"));

    json wrong = request(*p, "clock/ntp/config/set", R"({"enabled": "yes"})", "10");
    EXPECT_EQ(wrong["completed"], false) << wrong;
    // The desc is the JSON library's type_error 302 text, as a string cannot be read as a boolean.
    EXPECT_EQ(wrong["error"]["desc"],
              "[json.exception.type_error.302] type must be boolean, but is string");
    // After the refused and rejected changes the reported config is still the original one.
    EXPECT_EQ(request(*p, "clock/ntp/config/get", "")["data"], ntpConfig);
}

TEST_F(DaemonInspection, ThingsboardGetsStatisticsNtpAndNetworkCounters) {
    withThingsboard();
    // The network counters are refreshed every second.
    config["inspector"]["netstatUpdateIntervalSec"] = 1;
    startDaemon();

    // The connection's full transmission.
    json telemetry =
        waitSent(kTelemetry, [](const json& j) { return j.contains("state_device_cpu"); });
    ASSERT_TRUE(telemetry.is_object()) << daemon->log();
    expectMachineMemory(telemetry["state_device_memory"]);
    EXPECT_EQ(telemetry["state_device_disks"], kDisks);
    expectPlausibleCpu(telemetry["state_device_cpu"]);
    EXPECT_EQ(telemetry["clock.ntp.sync"], false);
    EXPECT_EQ(telemetry["clock.ntp.details"], kNtpDetails);
    json shared = waitSent(kAttributes, [](const json& j) { return j.contains("shared"); });
    ASSERT_TRUE(shared.is_object());
    shared = shared["shared"];
    EXPECT_EQ(shared["config.clock.ntp.enabled"], false);
    EXPECT_EQ(shared["config.clock.ntp.server"], "");
    EXPECT_EQ(shared["config.clock.ntp.fallback"], json::array());
    EXPECT_EQ(shared["config.clock.ntp.pollIntervalMinSec"], 32);
    EXPECT_EQ(shared["config.clock.ntp.pollIntervalMaxSec"], 2048);
    EXPECT_EQ(shared["config.clock.ntp.rootDistanceMaxSec"], 5);

    // Every network refresh: two integer keys per counted interface.
    json network = waitSent(kTelemetry, [](const json& j) {
        // Object keys are kept sorted, so begin() is the alphabetically first key; a telemetry
        // that also carries "clock..." keys therefore does not match.
        return !j.empty() && j.begin().key().rfind("network.stats.", 0) == 0;
    });
    ASSERT_TRUE(network.is_object()) << daemon->log();
    std::set<std::string> expected;
    for (const std::string& name : countedInterfaces()) {
        expected.insert("network.stats." + name + ".rx");
        expected.insert("network.stats." + name + ".tx");
    }
    std::set<std::string> keys;
    for (auto it = network.begin(); it != network.end(); ++it) {
        keys.insert(it.key());
        EXPECT_TRUE(it.value().is_number_unsigned()) << it.key() << " " << it.value();
    }
    // The sets must be equal, so a missing interface or an extra blacklisted one fails the test.
    EXPECT_EQ(keys, expected);

    // With a ThingsBoard client the statistics carry today's traffic.
    auto p = probe();
    json stats = request(*p, "stats/get", "")["data"];
    EXPECT_TRUE(stats["thingsboard"].is_object()) << stats;
    EXPECT_TRUE(request(*p, "stats/thingsboard/get", "")["data"].is_object());

    // The two methods the daemon serves itself answer at once.
    size_t from = peer->published(kToken).size();
    ASSERT_TRUE(peer->pushRpcRequest(kToken, "30", "ntpSync", json::object()));
    // The RPC reply is a bare JSON string rather than an object.
    EXPECT_EQ(waitSent(
                  "v1/devices/me/rpc/response/30", [](const json&) { return true; }, from),
              "NTP sync started");
    // The refused sync is reported as an NTP event.
    EXPECT_EQ(waitSent(
                  kTelemetry, [](const json& j) { return j.contains("clock.ntp.event"); }, from),
              json({{"clock.ntp.event", "NTP Disabled"}}));

    // NTP settings from shared attributes go to the service, which tries them.
    size_t logFrom = daemon->logSize();
    // Two shared attributes, which the service logs as "Server" and "Pool interval (min)" before
    // failing.
    ASSERT_TRUE(peer->pushAttributes(kToken, {{"config.clock.ntp.server", "tb.example"},
                                              {"config.clock.ntp.pollIntervalMinSec", 64}}));
    EXPECT_TRUE(daemon->waitForLog(" Server              : tb.example", 10000, logFrom));
    EXPECT_TRUE(daemon->waitForLog(" Pool interval (min) : 64 sec(s)", 10000, logFrom));
    EXPECT_TRUE(
        daemon->waitForLog("ERROR: Could set NTP configuration : Not supported", 10000, logFrom));
}

#include "Daemon.h"
#include "FtpPeer.h"
#include "Rig.h"
#include "ThingsboardPeer.h"

#include "DateTime.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
const std::string kBase = "tuvik/device/";
const std::string kToken = "TOKEN-I";
const std::string kTelemetry = "v1/devices/me/telemetry";
const std::string kAttributes = "v1/devices/me/attributes";

json parse(const std::string& text) {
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

const json kDisks = json::parse(R"([
    {"name": "/dev/root", "type": "ext4", "mount": "/", "total": 4294967296,
     "used": 1073741824, "free": 3221225472, "usage": 25.0},
    {"name": "/dev/mmcblk0p4", "type": "ext4", "mount": "/data", "total": 2048000000,
     "used": 512000000, "free": 1536000000, "usage": 25.0}])");

const json kNtpDetails = json::parse(R"({"server": "", "pollInterval": "", "version": "",
    "stratum": "", "reference": "", "precision": "", "distance": "", "offset": "", "delay": "",
    "jitter": "", "packetCount": "", "frequency": ""})");

// This machine's figures, read the way the daemon reads them.
uint64_t memTotalBytes() {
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
    const char* const blacklist[] = {"lo", "dummy*", "p2p*", "rmnet*", "sit*", "bridge*"};
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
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
    EXPECT_EQ(cpu["cores"].size(), coreLines());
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
    EXPECT_EQ(memory["used"].get<uint64_t>() + memory["free"].get<uint64_t>(),
              memory["total"].get<uint64_t>());
    EXPECT_GT(memory["usage"].get<double>(), 0.0);
    EXPECT_LE(memory["usage"].get<double>(), 100.0);
}
} // namespace

// The real daemon with its inspection service, on the management bus and,
// where a test asks for it, towards the ThingsBoard peer.
class DaemonBoard : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        setFakeOutput("df", kDf);
        broker = std::make_unique<rig::Broker>(path("broker"));
        ASSERT_TRUE(broker->start()) << broker->log();
        daemon = std::make_unique<rig::Daemon>(dir());
        config = daemon->baseConfig(broker->port());
    }
    void TearDown() override {
        daemon.reset();
        peer.reset();
        broker.reset();
        rig::RigTest::TearDown();
    }

    void withThingsboard() {
        peer = std::make_unique<rig::ThingsboardPeer>(path("peer"));
        ASSERT_TRUE(peer->start()) << peer->log();
        ASSERT_TRUE(peer->provisionSucceeds(kToken));
        config["thingsboard"]["url"] = peer->address();
        json profile = {{"name", "inspection"},       {"deviceKey", "key-1"},
                        {"deviceSecret", "secret-1"}, {"updatePolicy", "on-change"},
                        {"updateIntervalSec", 3600},  {"data", json::array()}};
        rig::writeFile(config["thingsboard"]["profile"].get<std::string>(), profile.dump());
    }

    void startDaemon() {
        daemon->writeConfig(config);
        const size_t from = daemon->logSize(); // a restart appends to the same log
        ASSERT_TRUE(daemon->start());
        // The last document of a connection goes out after the subscriptions.
        ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)", 15000, from))
            << daemon->log();
        // The first figures come from the service's own thread once it runs.
        ASSERT_TRUE(daemon->waitForLog("(topic=tuvik/device/stats,", 15000, from)) << daemon->log();
        if (peer) {
            ASSERT_TRUE(peer->waitConnected(kToken, 20s)) << daemon->log();
        }
    }
    std::unique_ptr<rig::MqttProbe> probe() {
        auto p = std::make_unique<rig::MqttProbe>(broker->port());
        EXPECT_TRUE(p->connected());
        EXPECT_TRUE(p->subscribe("tuvik/#"));
        return p;
    }
    // Sends a request and returns the reply's payload (null on timeout).
    json request(rig::MqttProbe& p, const std::string& command, const std::string& payload,
                 const std::string& id = "1") {
        size_t from = p.count();
        p.publish(kBase + command + "/request/" + id, payload);
        auto r = p.waitFor(kBase + command + "/response/" + id, 10000, from);
        return r.topic.empty() ? json() : parse(r.payload);
    }
    // Publishes a command without an RPC id; the payload of the first message
    // on the state topic after it (null on timeout).
    json command(rig::MqttProbe& p, const std::string& command, const std::string& stateTopic,
                 const std::string& payload = "") {
        size_t from = p.count();
        p.publish(kBase + command, payload);
        auto r = p.waitFor(kBase + stateTopic, 10000, from);
        return r.topic.empty() ? json() : parse(r.payload);
    }
    // Whether a message on one of the topics (under the base) came after `from`.
    bool seen(rig::MqttProbe& p, const std::set<std::string>& topics, size_t from) {
        auto all = p.messages();
        for (size_t i = from; i < all.size(); ++i) {
            if (topics.count(all[i].topic.substr(kBase.size())))
                return true;
        }
        return false;
    }

    // The device's publications on a topic that the server saw, from `from` on.
    std::vector<json> sent(const std::string& topic, size_t from = 0) {
        std::vector<json> out;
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

TEST_F(DaemonBoard, StatisticsAnswerWithAndWithoutAnRpcId) {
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
    expectPlausibleCpu(command(*p, "stats/cpu/get", "stats/cpu"));
    EXPECT_FALSE(seen(*p, {"stats/thingsboard", "error"}, from));

    // An item nobody serves is refused rather than left unanswered.
    EXPECT_EQ(request(*p, "stats/foo/get", "", "7"),
              json::parse(
                  R"({"completed": false, "error": {"code": -1, "desc": "Unsupported command"}})"));

    // "stats" goes out on every refresh, here every second.
    from = p->count();
    ASSERT_FALSE(p->waitFor(kBase + "stats", 10000, from).topic.empty());
    size_t next = p->count();
    auto again = p->waitFor(kBase + "stats", 10000, next);
    ASSERT_FALSE(again.topic.empty());
    EXPECT_FALSE(again.retained);
    EXPECT_EQ(parse(again.payload)["disks"], kDisks);
    for (const auto& m : p->messages()) {
        if (m.topic.rfind(kBase + "stats", 0) == 0) {
            EXPECT_FALSE(m.retained) << m.topic;
        }
    }
}

TEST_F(DaemonBoard, InfoAndStatusCarryTheBoardFigures) {
    startDaemon();
    auto p = probe();
    json info = request(*p, "info/get", "")["data"]["device"];
    EXPECT_EQ(info["uuid"], "TEST-UUID-1");
    EXPECT_TRUE(info["cpuName"].is_string() && !info["cpuName"].get<std::string>().empty());
    EXPECT_EQ(info["cpuCores"], coreLines());
    EXPECT_DOUBLE_EQ(info["memoryMb"].get<double>(), memTotalBytes() / 1048576.0);
    EXPECT_DOUBLE_EQ(info["diskGb"].get<double>(), 4.0);

    json status = request(*p, "status/get", "")["data"];
    EXPECT_EQ(status["backend"]["inspector"], true);
    ASSERT_TRUE(status["device"].is_object()) << status;
    EXPECT_DOUBLE_EQ(status["device"]["disk"].get<double>(), 25.0);
    for (const char* key : {"memory", "cpu"}) {
        EXPECT_GE(status["device"][key].get<double>(), 0.0) << key;
        EXPECT_LE(status["device"][key].get<double>(), 100.0) << key;
    }
}

// df (which syncs the disks first) held in the middle of a statistics
// refresh: the Manager's thread answers with the figures it had, and the
// refresh completes once df does.
TEST_F(DaemonBoard, StatusIsAnsweredWhileDfIsHeld) {
    config["inspector"]["statsUpdateIntervalSec"] = 1;
    startDaemon();
    auto p = probe();
    // Held first: a call recorded after the count waits, and prints only once
    // released, so the new figures come from that call alone.
    holdFake("df");
    const size_t calls = fakeCalls("df").size();
    ASSERT_TRUE(rig::waitUntil([&] { return fakeCalls("df").size() > calls; }));
    setFakeOutput("df", "Filesystem Type 1K-blocks Used Available Use% Mounted on\n"
                        "/dev/root ext4 4194304 3145728 1048576 75% /\n");
    const size_t from = p->count();

    json status = request(*p, "status/get", "");
    EXPECT_EQ(status["completed"], true) << daemon->log();
    EXPECT_EQ(status["data"]["device"]["disk"], 25.0) << status;
    EXPECT_EQ(request(*p, "stats/disks/get", "")["data"], kDisks);
    // No refresh completed meanwhile: df was still held.
    EXPECT_FALSE(seen(*p, {"stats"}, from));

    releaseFake("df");
    auto refreshed = p->waitFor(kBase + "stats", 10000, from);
    ASSERT_FALSE(refreshed.topic.empty());
    EXPECT_EQ(parse(refreshed.payload)["disks"][0]["usage"], 75.0) << refreshed.payload;
}

// A connection quicker than the inspection service's first figures sends
// them empty in its full transmission; they follow on their own once they
// are in, not a refresh interval or a reconnection later.
TEST_F(DaemonBoard, FiguresThatComeAfterTheConnectionFollowIt) {
    withThingsboard();
    holdFake("df"); // the first figures wait for it
    daemon->writeConfig(config);
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(peer->waitConnected(kToken, 20s)) << daemon->log();
    json first =
        waitSent(kTelemetry, [](const json& j) { return j.contains("state_device_disks"); });
    ASSERT_TRUE(first.is_object()) << daemon->log();
    ASSERT_TRUE(rig::waitUntil([&] { return !fakeCalls("df").empty(); })) << daemon->log();
    EXPECT_EQ(first["state_device_disks"], json::array()) << first;
    EXPECT_EQ(first["state_device_memory"]["total"], 0) << first;
    const size_t from = peer->published(kToken).size();

    releaseFake("df");
    json figures = waitSent(
        kTelemetry, [](const json& j) { return j.contains("state_device_disks"); }, from);
    ASSERT_TRUE(figures.is_object()) << daemon->log();
    EXPECT_EQ(figures["state_device_disks"], kDisks);
    expectMachineMemory(figures["state_device_memory"]);
    expectPlausibleCpu(figures["state_device_cpu"]);
}

TEST_F(DaemonBoard, NtpWithABackendThatSupportsNothing) {
    startDaemon();
    auto p = probe();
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
    const Change changes[] = {
        {R"({"enabled": true, "server": "ntp.example", "fallback": ["a", "b"]})",
         " Enabled             : yes", " Server              : ntp.example"},
        // Leaving "enabled" out keeps the current flag.
        {R"({"server": "other.example"})", " Enabled             : no",
         " Server              : other.example"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.payload);
        size_t logFrom = daemon->logSize();
        EXPECT_EQ(request(*p, "clock/ntp/config/set", c.payload, "9"),
                  json::parse(R"({"completed": true, "data": null})"));
        for (const char* line : {" NTP Configuration", c.enabledLine, c.serverLine,
                                 "ERROR: Could set NTP configuration : Not supported"})
            EXPECT_TRUE(daemon->waitForLog(line, 10000, logFrom)) << line;
    }
    EXPECT_TRUE(daemon->waitForLog(" Fallback            : a,b"));

    // Values the settings cannot hold are refused with the library's text.
    const std::pair<const char*, const char*> refusals[] = {
        {R"({"enabled": "yes"})",
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {R"({"pollIntervalMaxSec": 1e300})",
         "[json.exception.out_of_range.406] number out of range: 1e+300"},
    };
    for (const auto& refusal : refusals) {
        json wrong = request(*p, "clock/ntp/config/set", refusal.first, "10");
        EXPECT_EQ(wrong["completed"], false) << wrong;
        EXPECT_EQ(wrong["error"]["desc"], refusal.second) << wrong;
    }
    EXPECT_EQ(request(*p, "clock/ntp/config/get", "")["data"], ntpConfig);
}

TEST_F(DaemonBoard, ThingsboardGetsStatisticsNtpAndNetworkCounters) {
    withThingsboard();
    config["inspector"]["netstatUpdateIntervalSec"] = 1;
    startDaemon();

    // The connection's full transmission (its figures follow it when the
    // inspection thread had none yet, see FiguresThatComeAfterTheConnectionFollowIt).
    json telemetry =
        waitSent(kTelemetry, [](const json& j) { return j.contains("clock.ntp.sync"); });
    ASSERT_TRUE(telemetry.is_object()) << daemon->log();
    EXPECT_EQ(telemetry["clock.ntp.sync"], false);
    EXPECT_EQ(telemetry["clock.ntp.details"], kNtpDetails);
    telemetry = waitSent(kTelemetry, [](const json& j) {
        return !j.value("state_device_disks", json::array()).empty();
    });
    ASSERT_TRUE(telemetry.is_object()) << daemon->log();
    expectMachineMemory(telemetry["state_device_memory"]);
    EXPECT_EQ(telemetry["state_device_disks"], kDisks);
    expectPlausibleCpu(telemetry["state_device_cpu"]);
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
    EXPECT_EQ(keys, expected);

    // With a ThingsBoard client the statistics carry today's traffic.
    auto p = probe();
    json stats = request(*p, "stats/get", "")["data"];
    EXPECT_TRUE(stats["thingsboard"].is_object()) << stats;
    EXPECT_TRUE(request(*p, "stats/thingsboard/get", "")["data"].is_object());

    // The two methods the daemon serves itself answer at once.
    size_t from = peer->published(kToken).size();
    ASSERT_TRUE(peer->pushRpcRequest(kToken, "30", "ntpSync", json::object()));
    EXPECT_EQ(waitSent(
                  "v1/devices/me/rpc/response/30", [](const json&) { return true; }, from),
              "NTP sync started");
    // The refused sync is reported as an NTP event.
    EXPECT_EQ(waitSent(
                  kTelemetry, [](const json& j) { return j.contains("clock.ntp.event"); }, from),
              json({{"clock.ntp.event", "NTP Disabled"}}));

    // NTP settings from shared attributes go to the service, which tries them.
    size_t logFrom = daemon->logSize();
    ASSERT_TRUE(peer->pushAttributes(kToken, {{"config.clock.ntp.server", "tb.example"},
                                              {"config.clock.ntp.pollIntervalMinSec", 64}}));
    EXPECT_TRUE(daemon->waitForLog(" Server              : tb.example", 10000, logFrom));
    EXPECT_TRUE(daemon->waitForLog(" Pool interval (min) : 64 sec(s)", 10000, logFrom));
    EXPECT_TRUE(
        daemon->waitForLog("ERROR: Could set NTP configuration : Not supported", 10000, logFrom));
}

namespace {
const char* const kStamp = "%Y-%m-%d %H:%M:%S";
const std::string kJournal = "Mar 01 10:00:01 board sshd[311]: Accepted publickey for root\n"
                             "Mar 01 10:42:17 board sshd[311]: Disconnected from 10.0.0.5\n";
using Names = std::vector<std::string>;

// Every regular file under dir, relative to it, sorted.
Names filesUnder(const std::string& dir) {
    Names names;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec))
        return names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (!entry.is_directory())
            names.push_back(std::filesystem::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

Names lines(const std::string& text) {
    Names out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        out.push_back(line);
    return out;
}

// A local time some seconds from now, whole seconds as the bookmark keeps it.
DateTime fromNow(int seconds) {
    DateTime t = DateTime::currentDateTime();
    t.addSeconds(seconds);
    return DateTime::fromString(t.toString(kStamp), kStamp);
}

std::string archiveName(const std::string& unit, int level, const DateTime& from,
                        const DateTime& to) {
    const char* pattern = "%Y%m%d_%H%M%S";
    return unit + "-" + std::to_string(level) + "-" + from.toString(pattern) + "-" +
           to.toString(pattern) + ".tar.xz";
}
} // namespace

// Journal uploads through the daemon to the FTP peer, checked on its disk.
class DaemonLogUpload : public DaemonBoard {
protected:
    void SetUp() override {
        DaemonBoard::SetUp();
        installFake("journalctl", "fake-journalctl");
        setFakeOutput("journalctl", kJournal);
        startFtp({});
        config["inspector"]["logUploadIntervalHours"] = 0; // requests only, unless a test says
    }
    void TearDown() override {
        daemon.reset();
        ftp.reset();
        DaemonBoard::TearDown();
    }
    void startFtp(rig::FtpPeer::Options options) {
        ftp = std::make_unique<rig::FtpPeer>(path("ftp"), options);
        ASSERT_TRUE(ftp->start()) << ftp->log();
        config["inspector"]["logUploadUrl"] = ftp->userUrl("logs");
    }

    // The completion of the upload a request started: {"message", "result"}.
    json upload(rig::MqttProbe& p, const json& params) {
        size_t from = p.count();
        EXPECT_EQ(request(p, "logs/upload", params.dump(), "u1"),
                  json::parse(R"({"completed": true, "data": null})"));
        return completion(p, from);
    }
    json completion(rig::MqttProbe& p, size_t from) {
        auto done = p.waitFor(kBase + "logs/upload/complete", 60000, from);
        return done.topic.empty() ? json() : parse(done.payload);
    }
    Names progress(rig::MqttProbe& p, size_t from) {
        Names texts;
        auto all = p.messages();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].topic == kBase + "logs/upload/progress")
                texts.push_back(parse(all[i].payload)["message"].get<std::string>());
        }
        return texts;
    }

    std::string remote(const std::string& name = "") const {
        return "logs/TEST-UUID-1" + (name.empty() ? "" : "/" + name);
    }
    Names archives() const { return filesUnder(ftp->root()); }
    Names staged() const { return filesUnder(path("staging")); }
    std::string unpacked(const std::string& name) const {
        const std::string archive = ftp->root() + "/" + remote(name);
        return Utils::execute(("tar -xJOf " + Utils::shellPath(archive)).c_str());
    }
    Names members(const std::string& name) const {
        const std::string archive = ftp->root() + "/" + remote(name);
        return lines(Utils::execute(("tar -tJf " + Utils::shellPath(archive)).c_str()));
    }
    std::string bookmarkFile() const { return path("storage/inspector/.lastLogUploadTime"); }
    void seedBookmark(const DateTime& time) {
        ASSERT_TRUE(rig::makeDirs(path("storage/inspector")));
        ASSERT_TRUE(rig::writeFile(bookmarkFile(), time.toString(kStamp) + "\n"));
    }
    std::string bookmark() const {
        return rig::fileExists(bookmarkFile()) ? rig::readFile(bookmarkFile()) : "(none)";
    }

    std::unique_ptr<rig::FtpPeer> ftp;
};

TEST_F(DaemonLogUpload, RequestsLandArchivesOnTheServer) {
    startDaemon();
    auto p = probe();
    const DateTime seed = fromNow(-3 * 3600);
    seedBookmark(seed);

    // Unit, level and a split that leaves a shorter last archive.
    size_t from = p->count();
    json done = upload(*p, {{"unit", "ssh"},
                            {"level", 3},
                            {"splitHours", 2},
                            {"since", "2024-03-01 10:00:00"},
                            {"until", "2024-03-01 15:00:00"}});
    EXPECT_EQ(done, json({{"message", "Upload success"}, {"result", true}})) << daemon->log();
    const Names names = {"ssh-3-20240301_100000-20240301_120000.tar.xz",
                         "ssh-3-20240301_120000-20240301_140000.tar.xz",
                         "ssh-3-20240301_140000-20240301_150000.tar.xz"};
    EXPECT_EQ(archives(), (Names{remote(names[0]), remote(names[1]), remote(names[2])}));
    EXPECT_EQ(progress(*p, from),
              (Names{"Uploading (1/3) : " + names[0], "Uploading (2/3) : " + names[1],
                     "Uploading (3/3) : " + names[2]}));
    EXPECT_EQ(members(names[1]), Names{"ssh-3-20240301_120000-20240301_140000.log"});
    EXPECT_EQ(unpacked(names[1]), kJournal);
    Names calls = fakeCalls("journalctl");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], "--no-pager --since=2024-03-01 14:00:00 --until=2024-03-01 15:00:00 "
                        "--unit=ssh --priority=3");
    // An old period leaves the schedule's bookmark where it was.
    EXPECT_EQ(bookmark(), seed.toString(kStamp) + "\n");

    // No split: one archive of the whole period.
    done = upload(
        *p,
        {{"splitHours", 0}, {"since", "2024-03-01 00:00:00"}, {"until", "2024-03-03 06:30:00"}});
    EXPECT_EQ(done["result"], true) << done;
    EXPECT_EQ(archives().size(), 4u);
    EXPECT_TRUE(rig::fileExists(ftp->root() + "/" +
                                remote("system-7-20240301_000000-20240303_063000.tar.xz")));

    // Nothing in the journal since the bookmark: nothing sent, the bookmark
    // still moves up to now.
    setFakeOutput("journalctl", "-- No entries --\n");
    size_t stores = ftp->commands("STOR").size();
    done = upload(*p, json::object());
    EXPECT_EQ(done["result"], true) << done;
    EXPECT_EQ(ftp->commands("STOR").size(), stores);
    EXPECT_EQ(archives().size(), 4u);
    DateTime moved = DateTime::fromString(lines(bookmark()).at(0), kStamp);
    EXPECT_GE(DateTime::diff(moved, seed), 3 * 3600 - 1);

    // Everything sent under its final name, nothing left behind.
    EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
}

TEST_F(DaemonLogUpload, ScheduleContinuesFromTheSavedTime) {
    config["inspector"]["logUploadIntervalHours"] = 1;
    const DateTime seed = fromNow(-(2 * 3600 + 1800));
    seedBookmark(seed);
    auto p = probe();
    startDaemon();
    json done = completion(*p, 0);
    EXPECT_EQ(done, json({{"message", "Upload success"}, {"result", true}})) << daemon->log();

    // Two whole hours, then the half hour up to the start of the upload.
    DateTime hour1 = seed, hour2 = seed;
    hour1.addSeconds(3600);
    hour2.addSeconds(7200);
    const Names onServer = archives();
    ASSERT_EQ(onServer.size(), 3u) << ::testing::PrintToString(onServer);
    EXPECT_EQ(onServer[0], remote(archiveName("system", 7, seed, hour1)));
    EXPECT_EQ(onServer[1], remote(archiveName("system", 7, hour1, hour2)));
    EXPECT_EQ(onServer[2].rfind(remote("system-7-" + hour2.toString("%Y%m%d_%H%M%S") + "-"), 0), 0u)
        << onServer[2];
    EXPECT_EQ(unpacked(archiveName("system", 7, seed, hour1)), kJournal);
    // The bookmark is the end of the last archive.
    const std::string last = onServer[2];
    const std::string end = last.substr(last.size() - 22, 15);
    EXPECT_EQ(bookmark(), DateTime::fromString(end, "%Y%m%d_%H%M%S").toString(kStamp) + "\n");
    EXPECT_TRUE(staged().empty());
}

TEST_F(DaemonLogUpload, RefusedPassiveModeFallsBackOnlyInAuto) {
    rig::FtpPeer::Options refusing;
    refusing.refusePassive = true;
    ftp.reset();
    startFtp(refusing);
    const json period = {{"since", "2024-03-01 10:00:00"}, {"until", "2024-03-01 11:00:00"}};
    const std::string name = "system-7-20240301_100000-20240301_110000.tar.xz";
    struct Case {
        const char* mode;
        bool result;
        const char* savedMode;
    };
    const Case cases[] = {{"passive", false, "passive"}, {"auto", true, "active"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        daemon->stop();
        config["inspector"]["logFtpMode"] = c.mode;
        startDaemon();
        auto p = probe();
        json done = upload(*p, period);
        EXPECT_EQ(done["result"], c.result) << done;
        EXPECT_EQ(rig::fileExists(ftp->root() + "/" + remote(name)), c.result);
        if (!c.result) {
            EXPECT_NE(done["message"].get<std::string>().find("unknown PASV reply"),
                      std::string::npos)
                << done;
        }
        EXPECT_TRUE(rig::waitUntil([&] {
            return parse(rig::readFile(daemon->confPath()))["inspector"]["logFtpMode"] ==
                   c.savedMode;
        })) << rig::readFile(daemon->confPath());
        EXPECT_TRUE(staged().empty());
    }
}

TEST_F(DaemonLogUpload, ServerGoneFailsAndKeepsTheBookmark) {
    startDaemon();
    auto p = probe();
    const DateTime seed = fromNow(-2 * 3600);
    seedBookmark(seed);
    ftp->stop();
    json done = upload(*p, json::object());
    EXPECT_EQ(done["result"], false);
    EXPECT_EQ(done["message"].get<std::string>().rfind(
                  "Upload failed : Could not upload '" + path("staging/inspector/system-7-"), 0),
              0u)
        << done;
    EXPECT_EQ(bookmark(), seed.toString(kStamp) + "\n");
    EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
    EXPECT_TRUE(daemon->running());
}

// Refused requests run nothing and leave no trace; the daemon goes on.
TEST_F(DaemonLogUpload, BadRequestsFailAndTheDaemonStaysUp) {
    startDaemon();
    auto p = probe();
    const DateTime seed = fromNow(-2 * 3600);
    seedBookmark(seed);
    const std::string type = "[json.exception.type_error.302] type must be ";
    struct Case {
        const char* label;
        json params;
        std::string reason;
        bool runsJournal = false;
    };
    const Case cases[] = {
        {"unit with quotes and a command", {{"unit", "ssh';touch x;'"}}, "Invalid unit"},
        {"level of the wrong type", {{"level", "3"}}, type + "number, but is string"},
        {"since that does not parse", {{"since", "yesterday"}}, "Invalid period"},
        {"since after until",
         {{"since", "2024-03-01 12:00:00"}, {"until", "2024-03-01 10:00:00"}},
         "Invalid period"},
        {"file url", {{"url", "file://" + path("stolen")}}, "Invalid url"},
        {"journalctl failing",
         {{"unit", "ssh"}},
         "Could not get logs : binary exited with 1",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setFakeExitCode("journalctl", c.runsJournal ? 1 : 0);
        size_t calls = fakeCalls("journalctl").size();
        json done = upload(*p, c.params);
        EXPECT_EQ(done, json({{"message", "Upload failed : " + c.reason}, {"result", false}}));
        EXPECT_EQ(fakeCalls("journalctl").size() - calls, c.runsJournal ? 1u : 0u);
        EXPECT_TRUE(archives().empty());
        EXPECT_TRUE(staged().empty());
        EXPECT_EQ(bookmark(), seed.toString(kStamp) + "\n");
        for (const char* trace : {"x", "bin-wendro/x", "stolen"})
            EXPECT_FALSE(rig::fileExists(path(trace))) << trace;
    }
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(request(*p, "status/get", "")["completed"], true);
}

TEST_F(DaemonLogUpload, ThingsboardRpcStartsAnUploadAndHearsItsEvents) {
    withThingsboard();
    startDaemon();
    size_t from = peer->published(kToken).size();
    ASSERT_TRUE(
        peer->pushRpcRequest(kToken, "40", "uploadLogs",
                             {{"since", "2024-03-01 10:00:00"}, {"until", "2024-03-01 11:00:00"}}));
    EXPECT_EQ(waitSent(
                  "v1/devices/me/rpc/response/40", [](const json&) { return true; }, from),
              "Upload started");
    const std::string name = "system-7-20240301_100000-20240301_110000.tar.xz";
    auto event = [](const std::string& text) {
        return [text](const json& j) {
            return j == json{{"state_inspector_logUploadEvent", text}};
        };
    };
    EXPECT_FALSE(waitSent(kTelemetry, event("Uploading (1/1) : " + name), from).is_null());
    EXPECT_FALSE(waitSent(kTelemetry, event("Upload success"), from).is_null());
    EXPECT_EQ(archives(), Names{remote(name)});
    EXPECT_EQ(unpacked(name), kJournal);
}

// Refused when the file is read: the setting runs at its default (hourly),
// said once, and shown as it runs.
TEST_F(DaemonLogUpload, NegativeIntervalRunsAtTheDefaultAndSaysSoOnce) {
    config["inspector"]["logUploadIntervalHours"] = -1;
    config["inspector"]["statsUpdateIntervalSec"] = 1; // marks the idle ticks
    auto p = probe();
    startDaemon();
    size_t from = p->count();
    for (int tick = 0; tick < 3; ++tick) {
        auto stats = p->waitFor(kBase + "stats", 10000, from);
        ASSERT_FALSE(stats.topic.empty());
        from = p->count();
    }
    const std::string warning =
        "ERROR: Setting inspector/logUploadIntervalHours refused : "
        "'inspector/logUploadIntervalHours' must be an integer from 0 to 2147483647";
    const std::string log = daemon->log();
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find(warning), log.rfind(warning));
    EXPECT_EQ(request(*p, "config/get", "")["data"]["inspector"]["logUploadIntervalHours"], 1);
}

// Another local user prepares the staging folder (the default lies in
// /dev/shm) with a link at the name of the next archive: the daemon writes
// nothing through it and uploads through a private folder of its own.
TEST_F(DaemonLogUpload, ForeignStagingFolderWithAPlantedLinkWritesNothingOutside) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a folder to another user";
    const std::string folder = path("staging/inspector");
    const std::string base = "system-7-20240301_100000-20240301_110000";
    ASSERT_TRUE(rig::makeDirs(folder, 0777));
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const std::string victim = path("victim");
    ASSERT_TRUE(rig::writeFile(victim, "precious\n", 0644));
    ASSERT_EQ(::symlink(victim.c_str(), (folder + "/" + base + ".tar.xz").c_str()), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    startDaemon();
    auto p = probe();

    json done = upload(*p, {{"since", "2024-03-01 10:00:00"}, {"until", "2024-03-01 11:00:00"}});
    EXPECT_EQ(done, json({{"message", "Upload success"}, {"result", true}})) << daemon->log();
    EXPECT_EQ(unpacked(base + ".tar.xz"), kJournal);
    EXPECT_EQ(rig::readFile(victim), "precious\n");
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // The folder is left exactly as found.
    Names inFolder;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        inFolder.push_back(entry.path().filename().string());
    EXPECT_EQ(inFolder, Names{base + ".tar.xz"});
    EXPECT_TRUE(std::filesystem::is_symlink(folder + "/" + base + ".tar.xz"));
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 0777u);
    EXPECT_TRUE(daemon->waitForLog("WARN: Staging folder '" + folder +
                                   "' cannot be used (owned by uid 65534); using '" + folder + "-"))
        << daemon->log();
    // The private folder went with the upload.
    Names entries;
    for (const auto& entry : std::filesystem::directory_iterator(path("staging")))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, Names{"inspector"});
}

// An "until" after now, on the management bus and in the ThingsBoard RPC:
// the period ends now and the bookmark never moves past it, so the schedule
// goes on from there.
TEST_F(DaemonLogUpload, UntilInTheFutureEndsNowAndTheBookmarkStaysBehindIt) {
    withThingsboard();
    startDaemon();
    auto p = probe();
    const json future = {{"until", fromNow(3 * 3600).toString(kStamp)}};
    for (const char* channel : {"management bus", "ThingsBoard RPC"}) {
        SCOPED_TRACE(channel);
        const DateTime seed = fromNow(-2 * 3600);
        seedBookmark(seed);
        const bool bus = channel[0] == 'm';
        const size_t from = peer->published(kToken).size();
        if (bus)
            EXPECT_EQ(upload(*p, future)["result"], true) << daemon->log();
        else
            ASSERT_TRUE(peer->pushRpcRequest(kToken, "41", "uploadLogs", future));
        // Each row waits for its own upload's report, so the next row never
        // takes a late report of this one for its own.
        EXPECT_FALSE(waitSent(
                         kTelemetry,
                         [](const json& j) {
                             return j == json{{"state_inspector_logUploadEvent", "Upload success"}};
                         },
                         from)
                         .is_null())
            << daemon->log();
        const DateTime after = DateTime::currentDateTime();
        const DateTime saved = DateTime::fromString(lines(bookmark()).at(0), kStamp);
        EXPECT_LE(saved, after) << bookmark();
        EXPECT_GE(DateTime::diff(saved, seed), 2 * 3600 - 1) << bookmark();
        // The last archive ends now, not in three hours.
        const Names onServer = archives();
        ASSERT_FALSE(onServer.empty());
        const std::string last = onServer.back();
        const DateTime end =
            DateTime::fromString(last.substr(last.size() - 22, 15), "%Y%m%d_%H%M%S");
        EXPECT_EQ(end.toString(kStamp), saved.toString(kStamp)) << last;
        std::filesystem::remove_all(ftp->root() + "/" + remote());
    }
}

// The bookmark is more than 1000 archives back: each run uploads the oldest
// 1000 hours from it and moves it on, saying once how far behind it is, and
// the next run takes the rest; nothing in between is skipped.
TEST_F(DaemonLogUpload, BookmarkFarBehindCatchesUpRunByRun) {
    config["inspector"]["logUploadIntervalHours"] = 1;
    const DateTime seed = fromNow(-(1002 * 3600 + 1800));
    seedBookmark(seed);
    auto hoursOn = [&seed](int hours) {
        DateTime t = seed;
        t.addSeconds(hours * 3600);
        return t;
    };
    // The journal has entries in the first, the last of the first run, and
    // the first of the next run's hours; none elsewhere.
    std::string with;
    for (int hour : {0, 999, 1000})
        with += "--since=" + hoursOn(hour).toString(kStamp) + "\n";
    ASSERT_TRUE(rig::writeFile(fakeDir() + "/journalctl.with", with));
    auto p = probe();
    startDaemon();

    auto done = p->waitFor(kBase + "logs/upload/complete", 240000, 0);
    ASSERT_FALSE(done.topic.empty()) << daemon->log();
    EXPECT_EQ(parse(done.payload), json({{"message", "Upload success"}, {"result", true}}));
    EXPECT_EQ(fakeCalls("journalctl").size(), 1000u);
    EXPECT_EQ(archives(), (Names{remote(archiveName("system", 7, seed, hoursOn(1))),
                                 remote(archiveName("system", 7, hoursOn(999), hoursOn(1000)))}));
    EXPECT_EQ(bookmark(), hoursOn(1000).toString(kStamp) + "\n");
    const std::string warning = "WARN: Log upload is 1.4 months behind (since '" +
                                seed.toString(kStamp) + "'): uploading up to '" +
                                hoursOn(1000).toString(kStamp) + "' now, the rest on later runs";
    std::string log = daemon->log();
    EXPECT_NE(log.find(warning), std::string::npos) << log.substr(0, 20000);

    // The next run (a request without ends is the schedule's own) catches up
    // to now.
    json next = upload(*p, json::object());
    EXPECT_EQ(next["result"], true) << next;
    const Names onServer = archives();
    ASSERT_EQ(onServer.size(), 3u) << ::testing::PrintToString(onServer);
    EXPECT_EQ(onServer[2], remote(archiveName("system", 7, hoursOn(1000), hoursOn(1001))));
    EXPECT_GE(DateTime::fromString(lines(bookmark()).at(0), kStamp), hoursOn(1002));
    log = daemon->log();
    EXPECT_EQ(log.find("WARN: Log upload is"), log.rfind("WARN: Log upload is"));
    EXPECT_TRUE(staged().empty());
}

// Whatever stands at the bookmark's name, the scheduled upload neither
// follows it, waits on it nor reads more than a line of it: anything but the
// one-line file the daemon wrote is told once per reading and the last day is
// uploaded. Afterwards the name holds a regular file with the new time, and
// nothing it pointed at has changed.
TEST_F(DaemonLogUpload, ScheduledUploadTakesOnlyARegularOneLineBookmark) {
    config["inspector"]["logUploadIntervalHours"] = 1;
    config["inspector"]["logUploadSplitHours"] = 0; // one archive shows the whole period
    const DateTime seed = fromNow(-(2 * 3600 + 1800));
    const std::string line = seed.toString(kStamp) + "\n";
    const std::string name = bookmarkFile();
    const std::string target = path("elsewhere/bookmark");
    const DateTime future = fromNow(3 * 86400);
    struct Case {
        const char* label;
        std::function<void()> make; // puts the bookmark in place, or not
        std::string why;            // the warning's reason; none when empty
        bool fromSeed;              // the period starts at the seed, else a day back
        bool replaced;              // a regular file with the new time afterwards
    };
    const Case cases[] = {
        {"regular file", [&] { seedBookmark(seed); }, "", true, true},
        {"missing", [] {}, "", false, true},
        {"link to a file",
         [&] {
             ASSERT_TRUE(rig::makeDirs(path("elsewhere")));
             ASSERT_TRUE(rig::writeFile(target, line));
             ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
         },
         "a symbolic link", false, true},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, "not a regular file", false,
         true},
        {"a line and a megabyte more",
         [&] { ASSERT_TRUE(rig::writeFile(name, line + std::string(1 << 20, '#') + "\n")); },
         "larger than 64 bytes", false, true},
        {"garbage", [&] { ASSERT_TRUE(rig::writeFile(name, "last tuesday\n")); },
         "no time of the form YYYY-MM-DD hh:mm:ss", false, true},
        {"time after now", [&] { seedBookmark(future); },
         "'" + future.toString(kStamp) + "' is later than now", false, true},
        {"directory", [&] { ASSERT_TRUE(rig::makeDirs(name)); }, "a directory", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        daemon->stop();
        std::filesystem::remove_all(name);
        std::filesystem::remove_all(path("elsewhere"));
        std::filesystem::remove_all(ftp->root() + "/" + remote());
        ASSERT_TRUE(rig::makeDirs(path("storage/inspector")));
        c.make();
        struct stat placed {};
        const std::string found = ::lstat(name.c_str(), &placed) == 0 && S_ISREG(placed.st_mode)
                                      ? rig::readFile(name)
                                      : "";
        const size_t logFrom = daemon->logSize();
        const DateTime before = fromNow(-86400 - 1);
        auto p = probe();
        startDaemon();
        json done = completion(*p, 0);
        EXPECT_EQ(done, json({{"message", "Upload success"}, {"result", true}})) << daemon->log();
        const DateTime after = fromNow(-86400 + 1);

        // The one archive's name holds the period.
        const Names onServer = archives();
        ASSERT_EQ(onServer.size(), 1u) << ::testing::PrintToString(onServer);
        const std::string archive = onServer[0];
        const DateTime start =
            DateTime::fromString(archive.substr(remote("system-7-").size(), 15), "%Y%m%d_%H%M%S");
        const DateTime end =
            DateTime::fromString(archive.substr(archive.size() - 22, 15), "%Y%m%d_%H%M%S");
        if (c.fromSeed) {
            EXPECT_EQ(start, seed) << archive;
        } else {
            EXPECT_GE(start, before) << archive;
            EXPECT_LE(start, after) << archive;
        }

        const std::string log = daemon->log().substr(logFrom);
        const std::string warning = "WARN: Last log upload time in '" + name + "' ignored (";
        if (c.why.empty()) {
            EXPECT_EQ(log.find(warning), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(warning + c.why + "): uploading from one day back"),
                      std::string::npos)
                << log;
        }

        struct stat info {};
        ASSERT_EQ(::lstat(name.c_str(), &info), 0);
        if (c.replaced) {
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(bookmark(), end.toString(kStamp) + "\n");
        } else {
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_NE(log.find("ERROR: Cannot save last log upload time : " + name),
                      std::string::npos)
                << log;
        }
        // A regular file refused is kept as found, before the new time takes the name.
        if (!c.why.empty() && !found.empty()) {
            EXPECT_EQ(rig::readFile(name + ".invalid"), found);
            std::filesystem::remove(name + ".invalid");
        }
        EXPECT_TRUE(rig::leftovers(name).empty()) << ::testing::PrintToString(rig::leftovers(name));
        if (rig::fileExists(target)) {
            EXPECT_EQ(rig::readFile(target), line);
            ASSERT_EQ(::lstat(target.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
        }
    }
}

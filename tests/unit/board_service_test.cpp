/*
 * Tests for Inspector::Manager, run against fake system files under a test root, canned df output
 * and a scripted NTP backend that replaces the real one. SetUp writes /proc and per-interface
 * counter files, points the service at that root and sets stats and network refreshes to 60 s with
 * NTP and uploads off. make() builds the service, runs its first refresh on the test thread and
 * then connects a Recorder that turns each signal into a short word. Tests drive the service by
 * passing runSchedule a future time, by calling onMessage, or by starting its thread and queuing
 * with sendMsg. The backend's state lives in one global script guarded by scriptMutex, which tests
 * read and change between calls.
 */
#include "BoardService.h"
#include "Config.h"
#include "Rig.h"
#include "SystemRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

// A scripted NTP backend, linked here in place of this platform's one, so the
// service's paths that need a working NTP client can run.
namespace {
// Backend state read and changed by the functions below; SetUp and makeWith reset it to these
// defaults.
struct NtpScript {
    bool enabled = false;
    bool synced = false;
    Inspector::NTP::Config config;
    // When one of these is false, that call is still recorded in calls, leaves lastError at
    // failure, returns false and changes nothing else.
    bool enableWorks = true;
    bool disableWorks = true;
    bool setConfigWorks = true;
    std::string failure = "refused by script";
    std::string lastError;
    // Every syncInfo() reports one more packet, so each refresh sees a change.
    bool countPackets = false;
    int packets = 0;
    std::vector<std::string> calls; // changes asked of the backend
    // While hold is set, syncInfo() waits (a minute at most), as a backend
    // that runs a slow tool would; held says that one is waiting.
    bool hold = false;
    // Copied from hold when syncInfo() is entered and left that way, so a test can poll it to know
    // a refresh has reached the backend.
    bool held = false;
};
std::mutex scriptMutex;
// Notified when hold is cleared, so a waiting syncInfo() checks again.
std::condition_variable scriptReleased;
NtpScript script;

// Callers hold scriptMutex. The name is recorded whether or not the change works, so a refused
// call still shows in backendCalls(). lastError is only written on failure, so an older error
// stays after a later success.
bool change(const char* what, bool works) {
    script.calls.push_back(what);
    if (!works)
        script.lastError = script.failure;
    return works;
}
} // namespace

namespace Inspector {
namespace NTP {
bool enable() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    if (!change("enable", script.enableWorks))
        return false;
    script.enabled = true;
    return true;
}
bool disable() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    if (!change("disable", script.disableWorks))
        return false;
    script.enabled = false;
    return true;
}
bool isEnabled() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    return script.enabled;
}
bool isSynced() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    return script.synced;
}
// unique_lock is needed because wait_for releases the lock while waiting, so readers calling other
// backend functions are not blocked by a held refresh. Server and stratum are filled only when
// enabled, so a disabled backend reports an empty server. With countPackets set, the first call
// gives "1", the next "2", and so on.
SyncInfo syncInfo() {
    std::unique_lock<std::mutex> lock(scriptMutex);
    script.held = script.hold;
    scriptReleased.wait_for(lock, std::chrono::minutes(1), [] { return !script.hold; });
    SyncInfo info;
    if (script.enabled) {
        info.server = "ntp1.example";
        info.stratum = "2";
    }
    if (script.countPackets)
        ++script.packets;
    info.packetCount = std::to_string(script.packets);
    return info;
}
Config config() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    return script.config;
}
bool setConfig(const Config& config) {
    std::lock_guard<std::mutex> lock(scriptMutex);
    if (!change("setConfig", script.setConfigWorks))
        return false;
    script.config = config;
    return true;
}
std::string lastError() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    return script.lastError;
}
} // namespace NTP
} // namespace Inspector

namespace {

// Two processors with one model name. The test expects three cores, matching the three cpuN lines
// of kStat rather than the two entries here.
const char* const kCpuInfo = "processor\t: 0\n"
                             "model name\t: ARMv7 Processor rev 10 (v7l)\n"
                             "processor\t: 1\n"
                             "model name\t: ARMv7 Processor rev 10 (v7l)\n";
// One aggregate cpu line, three per-core lines, and a non-cpu line after them.
const char* const kStat = "cpu  400 0 100 5000 0 0 0 0 0 0\n"
                          "cpu0 200 0 50 2500 0 0 0 0 0 0\n"
                          "cpu1 100 0 20 1200 0 0 0 0 0 0\n"
                          "cpu2 100 0 30 1300 0 0 0 0 0 0\n"
                          "intr 1 2 3\n";
// Over 4 GiB once in bytes.
const char* const kMemInfo = "MemTotal:        6291456 kB\n"
                             "MemFree:          100000 kB\n"
                             "MemAvailable:    2097152 kB\n";
// Three filesystems. The test expects two disks, / and /data, so the tmpfs line is not among them.
// The root's 4194304 1K-blocks are 4294967296 bytes, which is past 32 bits.
const char* const kDf = "Filesystem     Type     1K-blocks    Used Available Use% Mounted on\n"
                        "/dev/root      ext4       4194304 1048576   3145728  25% /\n"
                        "tmpfs          tmpfs       249384       0    249384   0% /run\n"
                        "/dev/mmcblk0p4 ext4       2000000  500000   1500000  25% /data\n";

// What the service reported, in order, as short words.
class Recorder {
public:
    // Every handler takes the mutex, since signals may come from the service's own thread. Each
    // one stores its payload and appends its word, so payloads and order can be checked apart.
    void connect(Inspector::Manager& service) {
        service.statsUpdated.connect([this] { add("stats"); });
        service.netStatsUpdated.connect(
            [this](const std::map<std::string, Network::Stats>& deltas) {
                std::lock_guard<std::mutex> lock(mutex);
                lastDeltas = deltas;
                events.push_back("net");
            });
        service.ntpStatusChanged.connect([this](const Inspector::NtpStatus& status) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(status);
            events.push_back("ntp");
        });
        service.ntpConfigChanged.connect([this](const Inspector::NtpConfig& config) {
            std::lock_guard<std::mutex> lock(mutex);
            configs.push_back(config);
            events.push_back("ntpConfig");
        });
        service.ntpSyncComplete.connect(
            [this](bool ok, const std::string& message, const std::string& rpcId) {
                std::lock_guard<std::mutex> lock(mutex);
                syncs.push_back({ok, message, rpcId});
                events.push_back("sync");
            });
        service.uploadLogsComplete.connect([this](bool ok, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            uploads.push_back({ok, text});
            events.push_back("upload");
        });
        service.started.connect([this] { add("started"); });
        service.stopped.connect([this] { add("stopped"); });
    }
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    // Empties the event list, so each check sees only what came since the last take. The payload
    // vectors are kept, which is why tests read back().
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    // Counts without emptying, so it can be polled while waiting.
    size_t count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }

    struct Sync {
        bool ok;
        std::string message, rpcId;
    };
    std::mutex mutex;
    std::vector<std::string> events;
    std::map<std::string, Network::Stats> lastDeltas;
    std::vector<Inspector::NtpStatus> statuses;
    std::vector<Inspector::NtpConfig> configs;
    std::vector<Sync> syncs;
    std::vector<std::pair<bool, std::string>> uploads;
};

// The service as its thread begins: the first refresh, which the
// constructor leaves to that thread, done on the test's.
class BegunService : public Inspector::Manager {
public:
    using Inspector::Manager::Manager;
    // onStart is protected; this makes it reachable from the test.
    void begin() { onStart(); }
};

class BoardService : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        {
            // The lock matters if a backend call from an earlier service is still running.
            std::lock_guard<std::mutex> lock(scriptMutex);
            script = NtpScript();
        }
        // setSystemRootForTests below makes the service read proc and sys files under this root.
        ASSERT_TRUE(rig::makeDirs(path("root/proc")));
        writeSystemFile("proc/cpuinfo", kCpuInfo);
        writeSystemFile("proc/stat", kStat);
        writeSystemFile("proc/meminfo", kMemInfo);
        writeSystemFile("proc/uptime", "7200.50 100.00\n");
        setCounters("lo", 10, 10);
        // These are the baselines a refresh subtracts from: eth0 at 1000 received and 2000 sent.
        setCounters("eth0", 1000, 2000);
        Inspector::setSystemRootForTests(path("root"));
        setFakeOutput("df", kDf);

        config = std::make_unique<tuvik::Config>(path("wendro.conf"));
        tuvik::Config::InspectorSettings s = config->inspector();
        s.storage = path("storage");
        s.staging = path("staging");
        s.statsUpdateIntervalSec = 60;
        s.netstatUpdateIntervalSec = 60;
        // Zero turns NTP refreshes and scheduled uploads off, so a plain make() schedules only
        // stats and network.
        s.ntpUpdateIntervalSec = 0;
        s.logUploadIntervalHours = 0;
        s.logUploadUrl = "";
        config->setInspector(s);
    }
    void TearDown() override {
        // The service goes before the config it was constructed from, and the system root goes
        // back to "/" for other tests.
        service.reset();
        config.reset();
        Inspector::setSystemRootForTests("/");
        rig::RigTest::TearDown();
    }

    void writeSystemFile(const std::string& name, const std::string& content) {
        ASSERT_TRUE(rig::writeFile(path("root/" + name), content));
    }
    void setCounters(const std::string& name, uint64_t rx, uint64_t tx) {
        const std::string dir = "sys/class/net/" + name + "/statistics";
        ASSERT_TRUE(rig::makeDirs(path("root/" + dir)));
        writeSystemFile(dir + "/rx_bytes", std::to_string(rx) + "\n");
        writeSystemFile(dir + "/tx_bytes", std::to_string(tx) + "\n");
    }
    // Rewrites the live configuration. The schedule tests call this after make(), and the service
    // picks up the new intervals at its next runSchedule.
    void setIntervals(int stats, int net, int ntp, int uploadHours, const std::string& url) {
        tuvik::Config::InspectorSettings s = config->inspector();
        s.statsUpdateIntervalSec = stats;
        s.netstatUpdateIntervalSec = net;
        s.ntpUpdateIntervalSec = ntp;
        s.logUploadIntervalHours = uploadHours;
        s.logUploadUrl = url;
        config->setInspector(s);
    }
    // begin() runs before the recorder is connected, so the first refresh's reports are never
    // recorded. Deletion goes through deleteDerived, matching the member's deleter type.
    Inspector::Manager& make() {
        auto* begun = new BegunService(*config);
        service = std::unique_ptr<Inspector::Manager, void (*)(Inspector::Manager*)>(
            begun, &Inspector::Manager::deleteDerived);
        begun->begin();
        recorder.connect(*service);
        return *service;
    }
    // A service over a fresh backend script, its construction's reports dropped.
    Inspector::Manager& makeWith(const std::function<void(NtpScript&)>& setUp) {
        {
            std::lock_guard<std::mutex> lock(scriptMutex);
            script = NtpScript();
            setUp(script);
        }
        Inspector::Manager& made = make();
        recorder.take();
        return made;
    }
    // Lets a test hand runSchedule a time in the future instead of waiting for it.
    static DateTime later(int seconds) {
        DateTime t = DateTime::currentDateTime();
        t.addSeconds(seconds);
        return t;
    }
    std::vector<std::string> backendCalls() {
        std::lock_guard<std::mutex> lock(scriptMutex);
        return script.calls;
    }

    std::unique_ptr<tuvik::Config> config;
    std::unique_ptr<Inspector::Manager, void (*)(Inspector::Manager*)> service{
        nullptr, &Inspector::Manager::deleteDerived};
    Recorder recorder;
};

} // namespace

TEST_F(BoardService, FiguresComeFromTheSystemFilesAndDf) {
    Inspector::Manager& inspector = make();
    // The first refresh, done in make(), already filled these.
    Inspector::Statistics stats = inspector.statistics();
    EXPECT_EQ(stats.cpu.name(), "ARMv7 Processor rev 10 (v7l)");
    EXPECT_EQ(stats.cpu.coreCount(), 3);
    EXPECT_EQ(stats.memory.total, 6291456ull * 1024);
    // Free follows MemAvailable (2097152 kB), not MemFree.
    EXPECT_EQ(stats.memory.free, 2097152ull * 1024);
    ASSERT_EQ(stats.disks.size(), 2u);
    EXPECT_EQ(stats.disks.rootfs().total, 4294967296ull);
    EXPECT_EQ(stats.disks[1].mount, "/data");

    // A refresh reads the files again; the network deltas leave out loopback.
    writeSystemFile("proc/meminfo", "MemTotal: 1024 kB\nMemAvailable: 256 kB\n");
    setCounters("eth0", 1500, 2600);
    setCounters("lo", 9999, 9999);
    // 61 s is just past the 60 s intervals. Used memory is 1024 - 256 = 768 kB. The eth0 deltas
    // are 1500 - 1000 = 500 and 2600 - 2000 = 600, and lo's change is left out.
    inspector.runSchedule(later(61));
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"stats", "net"}));
    EXPECT_EQ(inspector.statistics().memory.used, 768u * 1024);
    ASSERT_EQ(recorder.lastDeltas.size(), 1u);
    EXPECT_EQ(recorder.lastDeltas.at("eth0").rx, 500u);
    EXPECT_EQ(recorder.lastDeltas.at("eth0").tx, 600u);
}

// A refresh held inside df or inside the NTP backend: the readers answer
// meanwhile with the figures from before, and the new ones come in whole.
TEST_F(BoardService, ReadersAnswerWhileARefreshIsHeld) {
    // notify_all wakes a syncInfo() that is waiting on the hold.
    auto setHold = [](bool hold) {
        std::lock_guard<std::mutex> lock(scriptMutex);
        script.hold = hold;
        scriptReleased.notify_all();
    };
    size_t dfCalls = 0;
    struct Case {
        const char* name;
        int statsSec, ntpSec; // the refresh that is due
        std::function<void()> hold, release;
        std::function<bool()> entered;
        const char* event;
    };
    // The df case counts as entered once df has been called more times than before the hold. The
    // NTP case counts as entered through script.held.
    const Case cases[] = {
        {"df", 60, 0,
         [&] {
             dfCalls = fakeCalls("df").size();
             holdFake("df");
         },
         [&] { releaseFake("df"); }, [&] { return fakeCalls("df").size() > dfCalls; }, "stats"},
        {"NTP backend", 0, 60, [&] { setHold(true); }, [&] { setHold(false); },
         [] {
             std::lock_guard<std::mutex> lock(scriptMutex);
             return script.held;
         },
         "ntp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restored for each case, because the case before left the changed meminfo and empty df in
        // place.
        setFakeOutput("df", kDf);
        writeSystemFile("proc/meminfo", kMemInfo);
        // The backend is on when the service begins, so its config is read as enabled.
        Inspector::Manager& inspector = makeWith([](NtpScript& s) { s.enabled = true; });
        const std::string before = inspector.statistics().toJson().dump();
        // Only the case's refresh is due at +61 s. The new meminfo and empty df are what a stats
        // refresh will show: 1 MiB total and no disks.
        setIntervals(c.statsSec, 0, c.ntpSec, 0, "");
        writeSystemFile("proc/meminfo", "MemTotal: 1024 kB\nMemAvailable: 256 kB\n");
        setFakeOutput("df", "");

        c.hold();
        // runSchedule blocks inside the held call, so it runs on its own thread.
        std::thread refresh([&] { inspector.runSchedule(later(61)); });
        EXPECT_TRUE(rig::waitUntil(c.entered));
        std::atomic<bool> answered{false};
        std::optional<Inspector::Statistics> stats;
        Inspector::NtpStatus status;
        Inspector::NtpConfig settings;
        // If the readers waited for the held refresh, answered would not turn true before the
        // release, and the wait below would fail.
        std::thread reader([&] {
            stats = inspector.statistics();
            status = inspector.ntpStatus();
            settings = inspector.ntpConfig();
            answered = true;
        });
        EXPECT_TRUE(rig::waitUntil([&] { return answered.load(); }));
        EXPECT_EQ(recorder.count(c.event), 0u); // still held
        c.release();
        refresh.join();
        reader.join();

        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->toJson().dump(), before);
        // No NTP refresh has run yet, so the status still says disabled even though the backend is
        // on.
        EXPECT_FALSE(status.enabled);
        EXPECT_TRUE(settings.enabled); // as the backend said when the service began
        EXPECT_EQ(recorder.take(), std::vector<std::string>{c.event});
        const bool statsRefreshed = c.statsSec != 0;
        EXPECT_EQ(inspector.statistics().memory.total,
                  statsRefreshed ? 1024u * 1024 : 6291456ull * 1024);
        EXPECT_EQ(inspector.statistics().disks.empty(), statsRefreshed);
        // Only the NTP case refreshes the status; after a stats refresh it stays disabled.
        EXPECT_EQ(inspector.ntpStatus().enabled, !statsRefreshed);
        // Destroyed here so the next case's makeWith builds a fresh service.
        service.reset();
    }
}

TEST_F(BoardService, IdleScheduleRunsWhatIsDueInItsFixedOrder) {
    struct Tick {
        int offsetSec;
        std::vector<std::string> expected;
    };
    struct Case {
        const char* name;
        int stats, net, ntp, uploadHours;
        const char* url;
        std::vector<Tick> ticks;
    };
    const std::vector<Case> cases = {
        // NTP was never refreshed and the saved upload time is a day back:
        // both are due at the first tick, the others one interval after start.
        {"first tick",
         60,
         60,
         60,
         1,
         "ftp://127.0.0.1/logs",
         {{30, {"ntp", "upload"}}, {45, {}}, {61, {"stats", "net", "ntp"}}}},
        {"all due at once in order",
         60,
         30,
         10,
         1,
         "ftp://127.0.0.1/logs",
         {{7200, {"stats", "net", "ntp", "upload"}}}},
        {"zero switches each off", 0, 0, 0, 0, "ftp://127.0.0.1/logs", {{86400 * 3, {}}}},
        {"no url, no scheduled upload", 0, 0, 0, 1, "", {{86400 * 3, {}}}},
        // Negative intervals never reach the service: the configuration refuses them.
        // Hours in seconds would overflow 32 bits.
        {"huge upload interval", 0, 0, 0, 700000, "ftp://127.0.0.1/logs", {{86400 * 3, {}}}},
        // The clock set two hours back after everything ran: each item comes
        // an interval after that, not two hours later.
        {"clock set back",
         60,
         60,
         60,
         1,
         "ftp://127.0.0.1/logs",
         {{3601, {"stats", "net", "ntp", "upload"}},
          {-7200, {}},
          {-7200 + 3601, {"stats", "net", "ntp", "upload"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(scriptMutex);
            // Kept on across cases, since the script is reset only in SetUp. Each NTP refresh then
            // sees a change and reports "ntp".
            script.countPackets = true;
        }
        // Built with NTP and uploads off, then given the case's intervals. This is why NTP has
        // never run when the first tick comes.
        setIntervals(60, 60, 0, 0, "");
        Inspector::Manager& inspector = make();
        recorder.take();
        setIntervals(c.stats, c.net, c.ntp, c.uploadHours, c.url);
        for (const Tick& tick : c.ticks) {
            // Each offset counts from the real current time, not from the previous tick. 700000
            // hours is 2.52e9 seconds, past the 32-bit limit of about 2.15e9.
            inspector.runSchedule(later(tick.offsetSec));
            EXPECT_EQ(recorder.take(), tick.expected) << "at +" << tick.offsetSec << " s";
        }
        service.reset();
    }
}

TEST_F(BoardService, SyncRequestAnswersAndAlwaysReportsTheStatus) {
    struct Case {
        const char* name;
        bool enabled, enableWorks;
        bool ok;
        std::vector<std::string> calls;
        bool enabledAfter;
    };
    const Case cases[] = {
        {"already on", true, true, true, {}, true},
        {"switched on", false, true, true, {"enable"}, true},
        {"refused", false, false, false, {"enable"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inspector::Manager& inspector = makeWith([&](NtpScript& s) {
            s.enabled = c.enabled;
            s.enableWorks = c.enableWorks;
        });
        // Dispatched on the test thread, so everything is reported once this returns.
        inspector.onMessage(Inspector::NtpSync{"rpc-7"});
        // The status follows even when nothing changed.
        EXPECT_EQ(recorder.take(), (std::vector<std::string>{"sync", "ntp"}));
        ASSERT_FALSE(recorder.syncs.empty());
        EXPECT_EQ(recorder.syncs.back().ok, c.ok);
        // A failure carries the backend's lastError text; a success carries an empty message.
        EXPECT_EQ(recorder.syncs.back().message, c.ok ? "" : "refused by script");
        EXPECT_EQ(recorder.syncs.back().rpcId, "rpc-7");
        EXPECT_EQ(backendCalls(), c.calls);
        EXPECT_EQ(recorder.statuses.back().enabled, c.enabledAfter);
        EXPECT_EQ(inspector.ntpStatus(), recorder.statuses.back());
        // Empty when disabled, because the script fills the server only for an enabled backend.
        EXPECT_EQ(recorder.statuses.back().details.server, c.enabledAfter ? "ntp1.example" : "");
        service.reset();
    }
}

TEST_F(BoardService, ConfigurationRequestChangesOnlyWhatDiffers) {
    Inspector::NTP::Config other;
    other.server = "ntp.example";
    other.fallback = {"a.example", "b.example"};
    other.pollIntervalMaxSec = 1024;

    struct Case {
        const char* name;
        // With changeSettings false the request keeps the default Config, which equals the
        // backend's, so no setConfig is due.
        bool enabled; // the request's flag; the backend starts off, with defaults
        bool changeSettings;
        bool enableWorks, setConfigWorks;
        std::vector<std::string> calls;
        std::vector<std::string> events;
    };
    // A refused enable ends the request: setConfig is never tried even when the settings differ.
    // Neither refusal reports anything.
    const Case cases[] = {
        {"same as the backend", false, false, true, true, {}, {}},
        {"flag only", true, false, true, true, {"enable"}, {"ntp"}},
        {"flag refused stops there", true, true, false, true, {"enable"}, {}},
        {"settings only", false, true, true, true, {"setConfig"}, {"ntpConfig"}},
        {"settings refused", false, true, true, false, {"setConfig"}, {}},
        {"both", true, true, true, true, {"enable", "setConfig"}, {"ntp", "ntpConfig"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inspector::Manager& inspector = makeWith([&](NtpScript& s) {
            s.enableWorks = c.enableWorks;
            s.setConfigWorks = c.setConfigWorks;
        });
        Inspector::NtpConfig request;
        request.enabled = c.enabled;
        if (c.changeSettings)
            request.config = other;
        inspector.onMessage(request);
        EXPECT_EQ(backendCalls(), c.calls);
        EXPECT_EQ(recorder.take(), c.events);
        // When the settings changed, the reported config and the one the service answers with are
        // the request itself.
        if (!c.events.empty() && c.events.back() == "ntpConfig") {
            EXPECT_EQ(recorder.configs.back(), request);
            EXPECT_EQ(inspector.ntpConfig(), request);
        }
        service.reset();
    }
}

TEST_F(BoardService, RunsOnItsThreadAndServesQueuedRequests) {
    Inspector::Manager& inspector = make();
    // Construction alone does not start the thread.
    EXPECT_FALSE(inspector.isRunning());
    inspector.run(false);
    ASSERT_TRUE(rig::waitUntil([&] { return inspector.isRunning(); }));
    // The sync enables the backend, whose enableWorks is true, so the next request differs only in
    // its server and needs only setConfig.
    inspector.sendMsg(Inspector::NtpSync{""});
    Inspector::NtpConfig request;
    request.enabled = true; // as the sync leaves it
    request.config.server = "queued.example";
    inspector.sendMsg(request);
    ASSERT_TRUE(rig::waitUntil([&] { return recorder.count("ntpConfig") == 1; }));
    // In arrival order, after the start.
    std::vector<std::string> events = recorder.take();
    // Room is left for any reports between the start and the queued requests, so only the first
    // event and the last three are checked.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], "started");
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"sync", "ntp", "ntpConfig"}));
    EXPECT_EQ(recorder.syncs.back().rpcId, "");

    // waitStop returns after the thread ends. "stopped" is then the only new event.
    inspector.stop();
    inspector.waitStop();
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"stopped"});
    EXPECT_FALSE(inspector.isRunning());
}

TEST_F(BoardService, WorkingDirectoriesAreMadeOnDemand) {
    Inspector::Manager& inspector = make();
    // The service appends "inspector" to each configured directory.
    EXPECT_EQ(inspector.storagePath(), path("storage/inspector"));
    EXPECT_EQ(inspector.stagingPath(), path("staging/inspector"));
    struct stat info {};
    // The staging folder is made and checked by the upload that uses it,
    // never by name on the way.
    EXPECT_NE(lstat(path("staging/inspector").c_str(), &info), 0);
    ASSERT_EQ(stat(path("storage/inspector").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

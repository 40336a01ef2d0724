#include "Daemon.h"
#include "FtpPeer.h"
#include "Packages.h"
#include "Rig.h"
#include "ThingsboardPeer.h"
#include "clock_support.h"
#include "held_daemon_support.h"
#include "process_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using heldtest::kBase;
using heldtest::parse;
const std::string kToken = "TOKEN-R";

std::string today() {
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof(day), "%Y-%m-%d", std::localtime(&now));
    return day;
}

} // namespace

class DaemonRunner;

namespace {

// A program the daemon runs, held by a recording fake on PATH, and what
// brings the daemon to run it.
struct User {
    const char* name;
    const char* tool;                             // the fake that is held
    std::function<void(DaemonRunner&)> configure; // before the start
    std::function<void(DaemonRunner&)> start;     // once the bus is up
    // The management bus answers while it runs; update checks and installs
    // hold it by design (README, "What holds the management bus").
    bool answered;
    // The log line of its end at its time limit, for a limit short enough
    // to wait for; the others end at the daemon's stop.
    std::string limitLog;
};

void PrintTo(const User& user, std::ostream* out) {
    *out << user.name;
}

void nothing(DaemonRunner&) {}

} // namespace

// The real daemon with each program it runs held: the program has no
// terminal and a session of its own, the bus answers meanwhile where it
// should, and the program's whole group ends at its limit or at the
// daemon's stop, whose status is the signal's.
class DaemonRunner : public heldtest::HeldDaemonTest, public ::testing::WithParamInterface<User> {
public:
    void TearDown() override {
        if (daemon)
            releaseFake(GetParam().tool);
        daemon.reset();
        ftp.reset();
        heldtest::HeldDaemonTest::TearDown();
    }

    void hold(const std::string& tool) {
        installFake(tool);
        holdFake(tool);
    }
    void fakeOutput(const std::string& tool, const std::string& text) { setFakeOutput(tool, text); }

    void withThingsboard() {
        heldtest::HeldDaemonTest::withThingsboard(kToken);
        if (!HasFatalFailure())
            peer->setSharedAttributes(json::object());
    }
    void withFtp() {
        ftp = std::make_unique<rig::FtpPeer>(path("ftp"));
        ASSERT_TRUE(ftp->start()) << ftp->log();
        rig::makeDirs(ftp->root() + "/pkgs");
        config["inspector"]["logUploadUrl"] = ftp->userUrl("logs");
        config["update"]["ftpUrl"] = ftp->url("pkgs/");
        config["update"]["ftpMode"] = "passive";
        config["update"]["ftpIntervalSec"] = 0;
        config["update"]["ftpTimeoutSec"] = 10;
    }
    // A software package on the FTP server whose install.sh first runs `before`.
    void serve(const std::string& before = "", bool reboot = false) {
        ASSERT_FALSE(pkgtest::buildPackage(
                         ftp->root() + "/pkgs", "2.0.0", pkgtest::Kind::Zip,
                         {{"install.sh", pkgtest::installScript(path("runs"), "2.0.0", 0, before)},
                          {"update.properties", pkgtest::propertiesText(false, reboot)}})
                         .empty());
    }

    void checkUntilReady() {
        ASSERT_EQ(request("update/software/check")["completed"], true) << daemon->log();
        ASSERT_TRUE(probe
                        ->waitForMatch(
                            kBase + "update/software/progress",
                            [](const rig::MqttProbe::Received& m) {
                                return parse(m.payload)["message"] == "Ready To Install";
                            },
                            30000)
                        .topic.size())
            << daemon->log();
    }
    void install() {
        // Answered once the install is posted; the install then holds the queue.
        const size_t from = probe->count();
        probe->publish(kBase + "update/software/install/request/i1", "{}");
        ASSERT_FALSE(probe->waitFor(kBase + "update/software/install/response/i1", 10000, from)
                         .topic.empty());
    }

    std::unique_ptr<rig::FtpPeer> ftp;

    using rig::RigTest::fakeCalls;
    using rig::RigTest::fakeGroupsRunning;
    using rig::RigTest::fakeRuns;
};

namespace {

const std::string kJournal =
    "Jan 01 00:00:01 board app[1]: one\nJan 01 00:00:02 board app[1]: two\n";

const User kUsers[] = {
    {"DfAtStart", "df", [](DaemonRunner& t) { t.hold("df"); }, nothing, true, ""},
    {"IdentifierCommand", "serial-tool",
     [](DaemonRunner& t) {
         t.hold("serial-tool");
         t.config["device"]["deviceUuid"] = "$(serial-tool)";
     },
     // Run once before the bus connects, which waits for it (README, "The
     // device identifier").
     nothing, false, "Device identifier command did not end in 5 sec(s)"},
    {"HwclockAfterAGpsTime", "hwclock",
     [](DaemonRunner& t) {
         t.withGps();
         t.hold("hwclock");
     },
     [](DaemonRunner& t) {
         rig::MqttProbe sender(t.gpsBroker->port());
         ASSERT_TRUE(sender.publish("gnss/time",
                                    json{{"timestamp", clocktest::gpsStamp(600)}}.dump(), true));
     },
     true, ""},
    {"JournalctlForALogUpload", "journalctl",
     [](DaemonRunner& t) {
         t.withFtp();
         t.hold("journalctl");
     },
     [](DaemonRunner& t) {
         EXPECT_EQ(t.request("logs/upload", json::object())["completed"], true);
     },
     true, ""},
    {"TarPackingTheJournal", "tar",
     [](DaemonRunner& t) {
         t.withFtp();
         t.fakeOutput("journalctl", kJournal);
         t.hold("tar");
     },
     [](DaemonRunner& t) {
         EXPECT_EQ(t.request("logs/upload", json::object())["completed"], true);
     },
     true, ""},
    {"RemoteShellCommand", "shell-tool",
     [](DaemonRunner& t) {
         t.withThingsboard();
         t.hold("shell-tool");
     },
     [](DaemonRunner& t) {
         ASSERT_TRUE(t.peer->waitConnected(kToken, 20s)) << t.daemon->log();
         ASSERT_TRUE(
             t.peer->pushRpcRequest(kToken, "s1", "sendCommand", {{"command", "shell-tool arg"}}));
         // Answered while the command runs on.
         auto reply = t.peer->waitForPublication(kToken, "v1/devices/me/rpc/response/s1", 10s);
         ASSERT_TRUE(reply.has_value()) << t.daemon->log();
         EXPECT_EQ(parse(reply->payload), json({{"error", ""}, {"ok", true}, {"qos", 0}}));
     },
     true, ""},
    {"ChecksumOfADownload", "md5sum",
     [](DaemonRunner& t) {
         t.withFtp();
         t.serve();
     },
     [](DaemonRunner& t) {
         t.hold("md5sum");
         const size_t from = t.probe->count();
         t.probe->publish(kBase + "update/software/check/request/c1", "{}");
         EXPECT_FALSE(t.probe->waitFor(kBase + "update/software/check/response/c1", 10000, from)
                          .topic.empty());
     },
     false, ""},
    {"UnzipOfAnInstall", "unzip",
     [](DaemonRunner& t) {
         t.withFtp();
         t.serve();
     },
     [](DaemonRunner& t) {
         t.checkUntilReady();
         t.hold("unzip");
         t.install();
     },
     false, ""},
    {"InstallScript", "install-tool",
     [](DaemonRunner& t) {
         t.withFtp();
         t.serve("install-tool");
     },
     [](DaemonRunner& t) {
         t.hold("install-tool");
         t.checkUntilReady();
         t.install();
     },
     false, ""},
    {"RebootAfterAnInstall", "reboot",
     [](DaemonRunner& t) {
         t.withFtp();
         t.serve("", true);
         t.hold("reboot");
     },
     [](DaemonRunner& t) {
         t.checkUntilReady();
         t.install();
     },
     true, ""},
};

} // namespace

TEST_P(DaemonRunner, ProgramHasNoTerminalAndEndsAtItsLimitOrTheDaemonsStop) {
    const User& user = GetParam();
    startDaemon([&] { user.configure(*this); });
    ASSERT_FALSE(HasFatalFailure());

    user.start(*this);
    ASSERT_FALSE(HasFatalFailure()) << daemon->log();
    ASSERT_TRUE(rig::waitUntil([&] { return !fakeCalls(user.tool).empty(); }, 60s))
        << daemon->log();
    if (user.limitLog.empty()) {
        ASSERT_TRUE(rig::waitUntil([&] { return fakeGroupsRunning(user.tool) > 0; }));
    }
    const std::vector<FakeRun> runs = fakeRuns(user.tool);
    ASSERT_FALSE(runs.empty());
    const FakeRun run = runs.back();
    EXPECT_EQ(run.terminal, 0);
    EXPECT_EQ(run.session, run.group) << "a session of its own";
    EXPECT_NE(run.group, getpgid(daemon->pid())) << "not the daemon's own group";

    if (user.answered) {
        EXPECT_EQ(request("status/get")["completed"], true) << daemon->log();
        EXPECT_GT(fakeGroupsRunning(user.tool), 0) << "answered only once the program was over";
    }

    if (!user.limitLog.empty()) {
        EXPECT_TRUE(daemon->waitForLog(user.limitLog, 30000)) << daemon->log();
        EXPECT_TRUE(rig::waitUntil([&] { return fakeGroupsRunning(user.tool) == 0; }))
            << "left running after its limit";
    }
    const int status = daemon->stopWith(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(rig::waitUntil([&] { return fakeGroupsRunning(user.tool) == 0; }))
        << "left running after the daemon's stop";
}

INSTANTIATE_TEST_SUITE_P(Users, DaemonRunner, ::testing::ValuesIn(kUsers),
                         [](const ::testing::TestParamInfo<User>& info) {
                             return std::string(info.param.name);
                         });

class DaemonIdentifier : public heldtest::HeldDaemonTest {};

// The identifier command's child that made a session of its own and holds
// the output is ended with the command at its limit, not left behind.
TEST_F(DaemonIdentifier, ChildInASessionOfItsOwnEndsWithTheCommand) {
    const std::string sleeper = proctest::uniqueSleep(dir());
    startDaemon([&] {
        config["device"]["deviceUuid"] =
            "$(setsid " + rig::shellQuote(sleeper) + " 600 & echo serial-1)";
    });
    ASSERT_TRUE(daemon->waitForLog("Device identifier command did not end in 5 sec(s)", 30000))
        << daemon->log();
    EXPECT_EQ(proctest::processesOf(sleeper), 0);
    for (const pid_t pid : proctest::pidsOf(sleeper))
        kill(pid, SIGKILL);
}

// Each stop signal saves the traffic figures counted since the last timed
// save before the daemon ends with the signal's status.
class DaemonStop : public clocktest::DaemonClockTest, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonStop, SignalSavesTheTrafficFiguresThenEndsWithIt) {
    const int signal = GetParam();
    rig::ThingsboardPeer peer(path("peer"));
    ASSERT_TRUE(peer.start()) << peer.log();
    ASSERT_TRUE(peer.provisionSucceeds(kToken));
    config["device"]["url"] = broker->address();
    config["thingsboard"]["url"] = peer.address();
    rig::writeFile(config["thingsboard"]["profile"].get<std::string>(),
                   json{{"name", "stop"},
                        {"deviceKey", "key-1"},
                        {"deviceSecret", "secret-1"},
                        {"updatePolicy", "on-change"},
                        {"updateIntervalSec", 3600},
                        {"data", json::array()}}
                       .dump());
    daemon->writeConfig(config);
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(peer.waitConnected(kToken, 30s)) << daemon->log();
    ASSERT_TRUE(peer.waitForPublication(kToken, "v1/devices/me/attributes", 20s).has_value());

    // What the timer may have saved goes: only the stop can write it now.
    const std::string figures = path("home/.config/wendro/tb-stats.json");
    ::unlink(figures.c_str());
    const int status = daemon->stopWith(signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    const json saved = parse(rig::readFile(figures));
    ASSERT_TRUE(saved.is_object()) << rig::readFile(figures);
    ASSERT_TRUE(saved.contains(today())) << saved;
    EXPECT_GT(saved[today()]["txBytes"].get<unsigned long long>(), 0u) << saved;
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStop, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

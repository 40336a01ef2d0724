#include "Daemon.h"
#include "Rig.h"
#include "ThingsboardPeer.h"
#include "clock_support.h"
#include "held_daemon_support.h"
#include "process_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using heldtest::kBase;
using heldtest::parse;
const std::string kToken = "TOKEN-W";

// A broker that has stalled: it takes every connection and never says a
// word. Counts the connections it took; holds them until it goes.
class MuteServer {
public:
    MuteServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(addr);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd ready{m_fd, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0)
                    continue;
                int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                m_clients.push_back(client);
                ++m_accepted;
            }
        });
    }
    ~MuteServer() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int client : m_clients)
            ::close(client);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MuteServer(const MuteServer&) = delete;
    MuteServer& operator=(const MuteServer&) = delete;

    int port() const { return m_port; }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    size_t accepted() const { return m_accepted; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_accepted{0};
    std::vector<int> m_clients; // the accepting thread's alone
    std::thread m_thread;
};

} // namespace

class DaemonWaits;

namespace {

// Something that once held the daemon's management bus: a tool on PATH that
// is held, or a peer that never answers. Each step gets the fixture.
struct Cause {
    const char* name;
    std::function<void(DaemonWaits&)> configure; // settings and holds, before the start
    std::function<void(DaemonWaits&)> start;     // sets it going once the bus is up
    std::function<bool(DaemonWaits&)> held;      // it is under way
    // A log line that its own end brings, for a cause that ends by itself;
    // "" for one that lasts until released.
    std::string endsWith;
    std::function<void(DaemonWaits&)> answered; // more to check while it lasts
    std::function<void(DaemonWaits&)> release;
};

void nothing(DaemonWaits&) {}

void PrintTo(const Cause& cause, std::ostream* out) {
    *out << cause.name;
}

} // namespace

// The real daemon with each cause under way: status/get is answered while it
// lasts, before the held tool is released or before the cause's own end.
class DaemonWaits : public heldtest::HeldDaemonTest, public ::testing::WithParamInterface<Cause> {
public:
    void hold(const std::string& tool) { holdFake(tool); }
    void release(const std::string& tool) { releaseFake(tool); }
    size_t calls(const std::string& tool) { return fakeCalls(tool).size(); }
    void install(const std::string& tool) { installFake(tool); }
    std::string sleeper() { return proctest::uniqueSleep(dir()); }

    void withThingsboard() { heldtest::HeldDaemonTest::withThingsboard(kToken); }
    // Waits for the daemon's next connection to the mute server: its attempt
    // is under way from then on, for as long as its connect time allows.
    void freshAttempt() {
        const size_t before = mute.accepted();
        ASSERT_TRUE(rig::waitUntil([&] { return mute.accepted() > before; }, 20s));
    }

    MuteServer mute;
    size_t before = 0; // a count taken by configure
    std::string program;
};

namespace {

const Cause kCauses[] = {
    {"HardwareClockAfterAGpsTime",
     [](DaemonWaits& t) {
         t.withGps();
         t.before = t.calls("hwclock");
         t.hold("hwclock");
     },
     [](DaemonWaits& t) {
         rig::MqttProbe receiver(t.gpsBroker->port());
         ASSERT_TRUE(receiver.publish("gnss/time",
                                      json{{"timestamp", clocktest::gpsStamp(600)}}.dump(), true));
     },
     [](DaemonWaits& t) { return t.calls("hwclock") > t.before; }, "",
     [](DaemonWaits& t) {
         // The clock was set (as far as the recorder lets it) before hwclock.
         EXPECT_FALSE(rig::readFile(t.file("daemon/clock-sets")).empty());
     },
     [](DaemonWaits& t) { t.release("hwclock"); }},
    {"HardwareClockAfterTheServersTime",
     [](DaemonWaits& t) {
         t.withThingsboard();
         ASSERT_TRUE(t.peer->setTime(static_cast<long long>(std::time(nullptr)) + 600));
         t.config["clock"] = {{"syncSec", 10}, {"sources", {"tb"}}};
         t.before = t.calls("hwclock");
         t.hold("hwclock");
     },
     nothing, [](DaemonWaits& t) { return t.calls("hwclock") > t.before; }, "", nothing,
     [](DaemonWaits& t) { t.release("hwclock"); }},
    {"ProvisioningWithAServerThatNeverAnswers",
     [](DaemonWaits& t) {
         t.withThingsboard();
         t.config["thingsboard"]["url"] = ""; // none until the bus names one
     },
     [](DaemonWaits& t) {
         // The Device broker's connection has made its client, without a server.
         ASSERT_TRUE(t.daemon->waitForLog("Could not connect to Thingsboard : URL is empty"));
         ASSERT_TRUE(t.peer->provisionSilent());
         json section = t.config["thingsboard"];
         section["url"] = t.peer->address();
         json reply = t.request("config/set", {{"thingsboard", section}});
         EXPECT_EQ(reply["completed"], true) << reply;
     },
     [](DaemonWaits& t) {
         for (const auto& session : t.peer->sessions()) {
             if (session.token == rig::ThingsboardPeer::kProvisionUser && session.connected)
                 return true;
         }
         return false;
     },
     "", nothing, nothing},
    {"NewShellCommandWhileOneIgnoresTerm",
     [](DaemonWaits& t) {
         t.withThingsboard();
         t.program = t.sleeper();
     },
     [](DaemonWaits& t) {
         ASSERT_TRUE(t.peer->waitConnected(kToken, 20s)) << t.daemon->log();
         ASSERT_TRUE(t.peer->pushRpcRequest(kToken, "s1", "sendCommand",
                                            {{"command", "trap '' TERM; " + t.program + " 30"}}));
         ASSERT_TRUE(rig::waitUntil([&] { return proctest::processesOf(t.program) == 1; }));
         const size_t from = t.daemon->logSize();
         ASSERT_TRUE(
             t.peer->pushRpcRequest(kToken, "s2", "sendCommand", {{"command", "echo next"}}));
         // Taken by the receive thread: anything after it waits for that thread.
         ASSERT_TRUE(t.daemon->waitForLog("(id=s2) : sendCommand", 10000, from));
     },
     // The first command lives on until its KILL, which the old code waited for.
     [](DaemonWaits& t) { return proctest::processesOf(t.program) == 1; }, "", nothing,
     [](DaemonWaits& t) {
         EXPECT_TRUE(rig::waitUntil([&] { return proctest::processesOf(t.program) == 0; }));
     }},
    {"ReplacedDeviceClientWhoseBrokerIsMute",
     [](DaemonWaits& t) { t.config["device"]["url"] = t.mute.address(); },
     [](DaemonWaits& t) {
         t.freshAttempt();
         json section = t.config["device"];
         section["url"] = t.broker->address();
         json reply = t.request("config/set", {{"device", section}});
         EXPECT_EQ(reply["completed"], true) << reply;
     },
     [](DaemonWaits&) { return true; }, "[Manager] Previous Device client closed", nothing,
     nothing},
    {"ReplacedGpsSourceWhoseBrokerIsMute",
     [](DaemonWaits& t) {
         t.config["clock"] = {
             {"syncSec", 10},
             {"sources", {"gps://127.0.0.1:" + std::to_string(t.mute.port()) + "/gnss/time"}}};
     },
     [](DaemonWaits& t) {
         t.freshAttempt();
         json reply = t.request("config/set", {{"clock", {{"syncSec", 20}, {"sources", {"ntp"}}}}});
         EXPECT_EQ(reply["completed"], true) << reply;
     },
     [](DaemonWaits&) { return true; }, "[Clock::Manager] Started monitoring : interval=20",
     nothing, nothing},
    {"StatisticsAtStartWhileDfIsHeld",
     [](DaemonWaits& t) {
         t.before = t.calls("df");
         t.hold("df");
     },
     nothing, [](DaemonWaits& t) { return t.calls("df") > t.before; }, "", nothing,
     [](DaemonWaits& t) { t.release("df"); }},
    {"IdentifierCommandThatNeverEnds",
     [](DaemonWaits& t) {
         t.install("serial-tool");
         t.hold("serial-tool");
         t.config["device"]["deviceUuid"] = "$(serial-tool)";
     },
     nothing, [](DaemonWaits& t) { return t.calls("serial-tool") == 1; }, "",
     [](DaemonWaits& t) {
         // Cut at start and not run again for every use meanwhile.
         json info = t.request("info/get", nullptr);
         EXPECT_EQ(info["completed"], true) << info;
         EXPECT_EQ(t.calls("serial-tool"), 1u);
     },
     [](DaemonWaits& t) { t.release("serial-tool"); }},
};

} // namespace

TEST_P(DaemonWaits, StatusIsAnsweredWhileTheCauseLasts) {
    const Cause& c = GetParam();
    startDaemon([&] { c.configure(*this); });
    ASSERT_FALSE(HasFatalFailure());

    const size_t from = daemon->logSize();
    c.start(*this);
    ASSERT_FALSE(HasFatalFailure()) << daemon->log();
    ASSERT_TRUE(rig::waitUntil([&] { return c.held(*this); }, 30s)) << daemon->log();

    json status = request("status/get", nullptr);
    EXPECT_EQ(status["completed"], true) << daemon->log();
    EXPECT_TRUE(c.held(*this)) << "answered only once the cause was over";
    if (!c.endsWith.empty()) {
        EXPECT_EQ(daemon->log().find(c.endsWith, from), std::string::npos)
            << "answered only once the cause was over";
        EXPECT_TRUE(daemon->waitForLog(c.endsWith, 20000, from)) << daemon->log();
    }
    c.answered(*this);
    c.release(*this);
    EXPECT_TRUE(daemon->running());
}

INSTANTIATE_TEST_SUITE_P(HeldCauses, DaemonWaits, ::testing::ValuesIn(kCauses),
                         [](const ::testing::TestParamInfo<Cause>& info) {
                             return std::string(info.param.name);
                         });

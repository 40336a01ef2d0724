#include "FtpPeer.h"
#include "HttpPeer.h"
#include "Relay.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The rig itself: tests build on it, so a fault here hides faults everywhere.
class RigSelf : public rig::RigTest {};

TEST_F(RigSelf, DangerousToolsAreRecordingFakes) {
    EXPECT_EQ(std::string(getenv("HOME")), path("home"));
    setFakeOutput("df", "Filesystem 1K-blocks\n");
    setFakeExitCode("hwclock", 3);
    for (const std::string& tool : rig::kDangerousTools) {
        std::string cmd = tool + " --flag 'two words' > " + path(tool + ".stdout") + " 2>&1";
        int rc = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc)) << tool;
        EXPECT_EQ(WEXITSTATUS(rc), tool == "hwclock" ? 3 : 0) << tool;
        EXPECT_EQ(fakeCalls(tool), std::vector<std::string>{"--flag two words"}) << tool;
    }
    EXPECT_EQ(rig::readFile(path("df.stdout")), "Filesystem 1K-blocks\n");
}

TEST(RigFake, RefusesWithoutARecordDirectory) {
    std::string cmd = "env -u WENDRO_FAKE_DIR " WENDRO_FAKES_DIR "/fake-tool >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    EXPECT_NE(WEXITSTATUS(rc), 0);
}

TEST_F(RigSelf, BrokerStartsOnLoopbackStopsAndRestarts) {
    rig::Broker broker(path("broker"));
    ASSERT_TRUE(broker.start()) << broker.log();
    EXPECT_NE(broker.port(), 1883);
    EXPECT_TRUE(rig::canConnect(broker.port()));
    std::string pub =
        "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -t rig/test -m hello";
    EXPECT_EQ(system(pub.c_str()), 0);
    pid_t first = broker.pid();
    broker.kill9();
    EXPECT_FALSE(rig::canConnect(broker.port()));
    ASSERT_TRUE(broker.restart()) << broker.log();
    EXPECT_NE(broker.pid(), first);
    EXPECT_TRUE(rig::canConnect(broker.port()));
    broker.stop();
    EXPECT_FALSE(broker.running());
}

// A test process that crashes runs no destructor: its broker must end all the
// same, or it runs on for good holding what the test had open.
TEST_F(RigSelf, ABrokerEndsWithTheProcessThatStartedIt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        rig::Broker broker(path("broker"));
        pid_t pid = broker.start() ? broker.pid() : -1;
        if (write(fds[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid))
            _exit(1);
        raise(SIGKILL);
    }
    close(fds[1]);
    pid_t broker = -1;
    pollfd ready{fds[0], POLLIN, 0};
    const bool told = poll(&ready, 1, 30000) == 1 &&
                      read(fds[0], &broker, sizeof broker) == static_cast<ssize_t>(sizeof broker);
    close(fds[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(told);
    ASSERT_GT(broker, 0);
    EXPECT_TRUE(rig::waitUntil([&] { return !rig::processRuns(broker); }));
    if (rig::processRuns(broker))
        kill(broker, SIGKILL);
}

TEST_F(RigSelf, RelayForwardsBothWaysToTheBroker) {
    rig::Broker broker(path("broker"));
    ASSERT_TRUE(broker.start()) << broker.log();
    rig::Relay relay(broker.port(), std::chrono::milliseconds(200));
    ASSERT_TRUE(relay.start());
    EXPECT_NE(relay.port(), 1883);
    // A whole exchange, CONNACK and PUBACK included, goes through the relay.
    std::string pub = "mosquitto_pub -q 1 -h 127.0.0.1 -p " + std::to_string(relay.port()) +
                      " -t rig/relay -m hello";
    EXPECT_EQ(system(pub.c_str()), 0);
    EXPECT_EQ(relay.connections(), 1u);
    EXPECT_GE(relay.bytesToClient(), 8u); // CONNACK and PUBACK, four bytes each
    relay.stop();
    EXPECT_FALSE(rig::canConnect(relay.port()));
}

// One control exchange by hand: the greeting, a command, and the log line.
static std::string ftpExchange(int port, const std::string& command) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string replies;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        std::string line = command + "\r\n";
        char buffer[512];
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got > 0 && send(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()))
            replies.assign(buffer, static_cast<size_t>(got));
        got = recv(fd, buffer, sizeof(buffer), 0);
        if (got > 0)
            replies.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return replies;
}

TEST_F(RigSelf, FtpPeerServesLogsAndStops) {
    rig::FtpPeer peer(path("ftp"));
    ASSERT_TRUE(peer.start()) << peer.log();
    EXPECT_NE(peer.port(), 21);
    EXPECT_EQ(peer.root(), path("ftp") + "/root");
    EXPECT_EQ(peer.url("/a/b.sys"), "ftp://127.0.0.1:" + std::to_string(peer.port()) + "/a/b.sys");
    EXPECT_EQ(peer.userUrl("x"),
              "ftp://wendro:pa:ss w@rd@127.0.0.1:" + std::to_string(peer.port()) + "/x");
    std::string replies = ftpExchange(peer.port(), "USER anonymous");
    EXPECT_EQ(replies.substr(0, 4), "220 ") << replies;
    EXPECT_NE(replies.find("\r\n331 "), std::string::npos) << replies;
    EXPECT_EQ(peer.commands(), std::vector<std::string>{"USER anonymous"});
    EXPECT_EQ(peer.commands("USER"), std::vector<std::string>{"anonymous"});
    peer.clearCommands();
    EXPECT_TRUE(peer.commands().empty());

    pid_t pid = peer.pid();
    peer.stop();
    EXPECT_FALSE(peer.running());
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(rig::canConnect(peer.port()));
}

TEST_F(RigSelf, HttpPeerListensOnLoopbackAndStops) {
    rig::HttpPeer peer(path("http"));
    ASSERT_TRUE(peer.start()) << peer.log();
    EXPECT_NE(peer.port(), 80);
    EXPECT_EQ(peer.root(), path("http") + "/root");
    EXPECT_EQ(peer.url("/a/b.sys"), "http://127.0.0.1:" + std::to_string(peer.port()) + "/a/b.sys");
    EXPECT_TRUE(rig::canConnect(peer.port()));

    pid_t pid = peer.pid();
    peer.stop();
    EXPECT_FALSE(peer.running());
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(rig::canConnect(peer.port()));
}

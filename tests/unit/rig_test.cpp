#include "Relay.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

#include "Daemon.h"
#include "Rig.h"
#include "clock_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

using clocktest::occurrences;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
// A line of the daemon's own, as an attacker would like to add it.
const std::string kForged =
    "wendro: [    1.000] [Clock::Manager] System clock is synced (delta=0 sec)";
const std::string kEsc = "\x1b[31m";
} // namespace

// Text from outside reaches the daemon's log on one line of its own, with its
// control characters shown escaped, whatever the level of the line.
class DaemonLog : public clocktest::DaemonClockTest {
protected:
    void SetUp() override {
        clocktest::DaemonClockTest::SetUp();
        if (HasFatalFailure())
            return;
        gpsBroker = std::make_unique<rig::Broker>(path("gps"));
        ASSERT_TRUE(gpsBroker->start()) << gpsBroker->log();
        config["clock"] = {
            {"syncSec", 10},
            {"sources", {"gps://127.0.0.1:" + std::to_string(gpsBroker->port()) + "/gnss/time"}}};
    }
    void TearDown() override {
        daemon.reset();
        gpsBroker.reset();
        clocktest::DaemonClockTest::TearDown();
    }

    std::unique_ptr<rig::Broker> gpsBroker;
};

TEST_F(DaemonLog, ForgedLinesAndTerminalEscapesStayInsideTheirLine) {
    // A GPS message without a time, retained so the first cycle reads it.
    const std::string gpsPayload = "{\"x\":1}\n" + kForged + kEsc + "\xff";
    {
        rig::MqttProbe gps(gpsBroker->port());
        ASSERT_TRUE(gps.connected());
        ASSERT_TRUE(gps.publish("gnss/time", gpsPayload, true));
    }
    daemon->writeConfig(config);
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)")) << daemon->log();

    // A management request of no command carrying the same (the broker takes no control
    // characters in topics).
    rig::MqttProbe bus(broker->port());
    ASSERT_TRUE(bus.connected());
    ASSERT_TRUE(bus.subscribe("tuvik/#"));
    ASSERT_TRUE(bus.publish("tuvik/device/stats/x/get/request/1", "\r\n" + kForged + kEsc));
    ASSERT_FALSE(bus.waitFor("tuvik/device/stats/x/get/response/1").topic.empty());

    const std::string noTime =
        "[Clock::Source::GPS] WARN: No time in the message on gnss/time : {\"x\":1}\\n" + kForged +
        "\\x1b[31m\\xff";
    ASSERT_TRUE(daemon->waitForLog(noTime, 30000)) << daemon->log();

    const std::string log = daemon->log();
    // The MQTT client's own lines of the message, at debug level.
    EXPECT_NE(
        log.find("[MQTT] New message received (topic=tuvik/device/stats/x/get/request/1, qos=0, "
                 "retained=false) : \\r\\n" +
                 kForged + "\\x1b[31m"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("[MQTT] Payload  : \\r\\n" + kForged + "\\x1b[31m"), std::string::npos);
    EXPECT_NE(log.find("ERROR: (-1) Unsupported command"), std::string::npos);
    // No line starts with the forged text, and no escape reaches the log raw.
    EXPECT_EQ(occurrences(log, "\n" + kForged), 0) << log;
    EXPECT_EQ(log.find(kEsc), std::string::npos);
    EXPECT_EQ(log.find('\xff'), std::string::npos);
}

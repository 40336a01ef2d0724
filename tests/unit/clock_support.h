#pragma once

// Helpers of the clock tests: the fixtures that refuse to run while the
// process could set the clock (one with a copy of the log lines, one with the
// real daemon), and the GPS receiver's side of a time broker.

#include "ClockSafety.h"
#include "Daemon.h"
#include "DateTime.h"
#include "Rig.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace clocktest {

constexpr const char* kStamp = "%Y-%m-%dT%H:%M:%S";

// How often the part stands in the text, from `from` on.
inline int occurrences(const std::string& text, const std::string& part, size_t from = 0) {
    int n = 0;
    for (size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Now, or that many seconds off, as a GPS receiver writes it.
inline std::string gpsStamp(int offset = 0) {
    DateTime t = DateTime::currentDateTimeUTC();
    t.addSeconds(offset);
    return t.toString("%Y-%m-%dT%H:%M:%SZ");
}

// Publishes one retained message as a user of a broker that wants a login.
inline bool publishAs(const std::string& address, const std::string& user,
                      const std::string& password, const std::string& topic,
                      const std::string& payload) {
    try {
        mqtt::connect_options login;
        login.set_user_name(user);
        login.set_password(password);
        mqtt::async_client receiver(address, "gps-receiver");
        if (!receiver.connect(login)->wait_for(10000))
            return false;
        bool sent = receiver.publish(topic, payload, 0, true)->wait_for(10000);
        receiver.disconnect()->wait_for(10000);
        return sent;
    } catch (const std::exception&) {
        return false;
    }
}

class ClockLogTest : public rig::ClockTest {
protected:
    void SetUp() override {
        rig::ClockTest::SetUp();
        if (HasFatalFailure())
            return;
        log = std::make_unique<mqtttest::LogCopy>(path("log.txt"));
    }
    void TearDown() override {
        log.reset();
        rig::ClockTest::TearDown();
    }

    // How often the text stands in the log so far.
    int count(const std::string& text) const { return occurrences(log->text(), text); }

    std::unique_ptr<mqtttest::LogCopy> log;
};

// The real daemon with its management bus on a broker of its own. No Device
// broker answers unless a test sets one.
class DaemonClockTest : public rig::ClockTest {
protected:
    void SetUp() override {
        rig::ClockTest::SetUp();
        if (HasFatalFailure())
            return;
        broker = std::make_unique<rig::Broker>(path("broker"));
        ASSERT_TRUE(broker->start()) << broker->log();
        daemon = std::make_unique<rig::Daemon>(dir());
        config = daemon->baseConfig(broker->port());
        config["device"]["url"] = "tcp://127.0.0.1:" + std::to_string(rig::freePort());
    }
    // Derived fixtures stop the daemon before their own peers go.
    void TearDown() override {
        daemon.reset();
        broker.reset();
        rig::ClockTest::TearDown();
    }

    std::unique_ptr<rig::Broker> broker;
    std::unique_ptr<rig::Daemon> daemon;
    nlohmann::json config;
};

} // namespace clocktest

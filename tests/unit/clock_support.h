#pragma once

// Helpers of the clock tests: the fixture that refuses to run while the
// process could set the clock, with a copy of the log lines, and the GPS
// receiver's side of a time broker.

#include "ClockSafety.h"
#include "DateTime.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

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

} // namespace clocktest

#pragma once

// Helpers of the clock tests: the fixture that refuses to run while the
// process could set the clock, with a copy of the log lines.

#include "ClockSafety.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace clocktest {

constexpr const char* kStamp = "%Y-%m-%dT%H:%M:%S";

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
    int count(const std::string& text) const {
        const std::string all = log->text();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }

    std::unique_ptr<mqtttest::LogCopy> log;
};

} // namespace clocktest

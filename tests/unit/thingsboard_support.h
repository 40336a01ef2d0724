/*
 * Each ThingsBoard test gets a fresh peer under path(), started and given the single token
 * "token-A". The log copy is made first and released last, with the peer destroyed before it and
 * both released before the base rig's tear-down.
 */
#pragma once

// Helpers of the ThingsBoard tests: a fixture with the server peer running and
// a copy of the log lines.

#include "DateTime.h"
#include "ThingsboardPeer.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tbtest {

using nlohmann::json;
using namespace std::chrono_literals;

class ThingsboardTest : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        m_log = std::make_unique<mqtttest::LogCopy>(path("log.txt"));
        m_peer = std::make_unique<rig::ThingsboardPeer>(path("peer"));
        // On failure the peer's log is printed, and because the failure is fatal inside SetUp the
        // test body does not run.
        ASSERT_TRUE(m_peer->start()) << m_peer->log();
        ASSERT_TRUE(m_peer->setTokens({"token-A"}));
    }

    void TearDown() override {
        m_peer.reset();
        m_log.reset();
        rig::RigTest::TearDown();
    }

    rig::ThingsboardPeer& peer() { return *m_peer; }
    mqtttest::LogCopy& logs() { return *m_log; }

    // How often the broker saw the topic subscribed.
    int subscriptions(const std::string& topic) const {
        std::string text = m_peer->log();
        std::string line = "\t" + topic + " (QoS 0)";
        int count = 0;
        for (std::size_t at = text.find(line); at != std::string::npos;
             at = text.find(line, at + 1))
            ++count;
        return count;
    }

    // Built under path(), so each test reads its own statistics file.
    std::string statisticsFile() const { return path("home/.config/wendro/tb-stats.json"); }

    static std::string today() { return Date::currentDate().toString("%Y-%m-%d"); }

private:
    std::unique_ptr<mqtttest::LogCopy> m_log;
    std::unique_ptr<rig::ThingsboardPeer> m_peer;
};

} // namespace tbtest

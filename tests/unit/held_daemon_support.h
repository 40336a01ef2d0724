#pragma once

// The fixture of the tests that hold one road of the real daemon (a program
// it runs, a name lookup, a server that never answers) and ask its bus
// meanwhile: its peers on loopback, named in its configuration as each test
// wants.

#include "Daemon.h"
#include "Rig.h"
#include "ThingsboardPeer.h"
#include "clock_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace heldtest {

const std::string kBase = "tuvik/device/";

inline nlohmann::json parse(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, false);
}

class HeldDaemonTest : public clocktest::DaemonClockTest {
public:
    using clocktest::DaemonClockTest::broker;
    using clocktest::DaemonClockTest::config;
    using clocktest::DaemonClockTest::daemon;

    void TearDown() override {
        daemon.reset();
        probe.reset();
        gpsBroker.reset();
        peer.reset();
        clocktest::DaemonClockTest::TearDown();
    }

    std::string file(const std::string& name) const { return path(name); }

    // A ThingsBoard server that provisions `token`, named by `host` (an
    // address or a name, with its ':'); the Device broker is the bus's.
    void withThingsboard(const std::string& token, const std::string& host = "127.0.0.1:") {
        peer = std::make_unique<rig::ThingsboardPeer>(path("peer"));
        ASSERT_TRUE(peer->start()) << peer->log();
        ASSERT_TRUE(peer->provisionSucceeds(token));
        config["device"]["url"] = broker->address();
        config["thingsboard"]["url"] = "tcp://" + host + std::to_string(peer->port());
        const nlohmann::json profile = {{"name", "held"},
                                        {"deviceKey", "key-1"},
                                        {"deviceSecret", "secret-1"},
                                        {"updatePolicy", "on-change"},
                                        {"updateIntervalSec", 3600},
                                        {"data", nlohmann::json::array()}};
        rig::writeFile(config["thingsboard"]["profile"].get<std::string>(), profile.dump());
    }
    // A GPS receiver's broker as the clock's one source, named by `host`.
    void withGps(const std::string& host = "127.0.0.1:", const std::string& topic = "gnss/time") {
        gpsBroker = std::make_unique<rig::Broker>(path("gps"));
        ASSERT_TRUE(gpsBroker->start()) << gpsBroker->log();
        config["clock"] = {
            {"syncSec", 10},
            {"sources", {"gps://" + host + std::to_string(gpsBroker->port()) + "/" + topic}}};
    }

    // A daemon of its own folder on the base configuration that `configure`
    // changes, with a probe on its bus; returns once its commands are
    // subscribed (the clock document is the last one of a connection).
    void startDaemon(const std::function<void()>& configure) {
        daemon = std::make_unique<rig::Daemon>(path("daemon"));
        daemon->recordClockSets(path("daemon/clock-sets"));
        config = daemon->baseConfig(broker->port());
        configure();
        ASSERT_FALSE(HasFatalFailure());
        startConfigured();
    }
    // The fixture's daemon as `config` stands.
    void startConfigured() {
        daemon->writeConfig(config);
        probe = std::make_unique<rig::MqttProbe>(broker->port());
        ASSERT_TRUE(probe->subscribe("tuvik/#"));
        ASSERT_TRUE(daemon->start());
        ASSERT_FALSE(probe->waitFor(kBase + "clock", 30000).topic.empty()) << daemon->log();
    }

    // The answer to one command on the bus, null when none came in time.
    nlohmann::json request(const std::string& command, const nlohmann::json& payload = nullptr,
                           int waitMs = 10000) {
        const std::string id = "h" + std::to_string(++m_rpc);
        const size_t from = probe->count();
        probe->publish(kBase + command + "/request/" + id, payload.is_null() ? "" : payload.dump());
        auto r = probe->waitFor(kBase + command + "/response/" + id, waitMs, from);
        return r.topic.empty() ? nlohmann::json() : parse(r.payload);
    }

    std::unique_ptr<rig::MqttProbe> probe;
    std::unique_ptr<rig::Broker> gpsBroker;
    std::unique_ptr<rig::ThingsboardPeer> peer;

private:
    int m_rpc = 0;
};

} // namespace heldtest

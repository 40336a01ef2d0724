#pragma once

// Helpers of the tests of the ThingsBoard update source: the server peer, a
// configuration whose update folders are in the test's temp dir, and the
// connector the sources ride on.

#include "Config.h"
#include "Connector.h"
#include "ThingsboardSource.h"
#include "thingsboard_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace tbtest {

using rig::ThingsboardPeer;
using Thingsboard::Connector;
using Update::Package;
using Update::Sources::ThingsboardMQTT;

// The size of the packages the peer serves.
const std::uint32_t kSize = 1200000;

class TbSourceFixture : public ThingsboardTest {
protected:
    void SetUp() override {
        ThingsboardTest::SetUp();
        m_config = std::make_unique<tuvik::Config>(path("wendro.conf"));
        configure(30);
        m_connector = std::make_unique<Connector>();
        // The check of each connection gets its answer at once.
        peer().setSharedAttributes(json::object());
    }
    // Sources go before this: they hold the connector and the configuration.
    void TearDown() override {
        m_connector.reset();
        m_config.reset();
        ThingsboardTest::TearDown();
    }

    void configure(int timeoutSec) {
        tuvik::Config::UpdateSettings u = m_config->update();
        u.storage = path("storage");
        u.staging = path("stage");
        u.ftpTimeoutSec = timeoutSec;
        m_config->setUpdate(u);
    }

    // The connector on the peer as "token-A", without waiting for anything.
    void startConnector() {
        m_connector->setUrl(peer().address());
        m_connector->setToken("token-A");
        m_connector->connect();
    }

    std::unique_ptr<tuvik::Config> m_config;
    std::unique_ptr<Connector> m_connector;
};

} // namespace tbtest

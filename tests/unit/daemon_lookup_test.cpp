#include "Daemon.h"
#include "Dns.h"
#include "Rig.h"
#include "ThingsboardPeer.h"
#include "clock_support.h"
#include "held_daemon_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using heldtest::kBase;
using heldtest::parse;
const std::string kToken = "TOKEN-L";
// How long the name server's silence lasts for the resolver: far beyond
// every wait of the test for an answer, so that an answer held up by the
// lookup never comes in time.
constexpr int kResolverGiveUpSec = 30;

} // namespace

class DaemonLookup;

namespace {

// A broker connection of the daemon whose URL names a host.
struct Road {
    const char* name;
    const char* host;
    // Names the host (and the given port) in the road's URL.
    std::function<void(DaemonLookup&, const std::string& hostPort)> configure;
    std::function<bool(DaemonLookup&)> up; // the road's connection is up
    bool deviceUp;                         // the Device broker is up meanwhile
};

void PrintTo(const Road& road, std::ostream* out) {
    *out << road.name;
}

} // namespace

// The real daemon with one broker's host named in its configuration, and a
// resolver that never answers for it: the management bus answers meanwhile,
// the other connections come up, retries do not pile up lookups, and the
// connection comes up once the name resolves.
class DaemonLookup : public heldtest::HeldDaemonTest, public ::testing::WithParamInterface<Road> {
public:
    bool deviceConnected() {
        json status = request("status/get");
        return status["data"]["backend"]["device"] == true;
    }
};

namespace {

const Road kRoads[] = {
    {"DeviceBroker", "device.wendro.test",
     [](DaemonLookup& t, const std::string& hostPort) {
         t.config["device"]["url"] = "tcp://" + hostPort + std::to_string(t.broker->port());
     },
     [](DaemonLookup& t) { return t.deviceConnected(); }, false},
    {"Thingsboard", "tb.wendro.test",
     [](DaemonLookup& t, const std::string& hostPort) { t.withThingsboard(kToken, hostPort); },
     [](DaemonLookup& t) { return t.peer->isConnected(kToken); }, true},
    {"GpsSource", "gps.wendro.test",
     [](DaemonLookup& t, const std::string& hostPort) {
         t.withGps(hostPort, "t");
         t.config["device"]["url"] = t.broker->address();
     },
     [](DaemonLookup& t) {
         return t.gpsBroker->log().find(" as wendro_gpsclksrc_") != std::string::npos;
     },
     true},
};

} // namespace

TEST_P(DaemonLookup, BusAnswersWhileABrokerNameDoesNot) {
    const Road& road = GetParam();
    rig::DnsServer dns;
    ASSERT_TRUE(dns.ok()) << "no UDP port 53 on a loopback address";
    if (!rig::useNameServer(dns.address(), kResolverGiveUpSec, dir()))
        GTEST_SKIP() << "no mount namespace of our own here";

    daemon->recordClockSets(path("clock-sets"));
    road.configure(*this, std::string(road.host) + ":");
    ASSERT_FALSE(HasFatalFailure());
    startConfigured();
    ASSERT_FALSE(HasFatalFailure());

    // The name is being looked up, and its server holds the query.
    ASSERT_TRUE(rig::waitUntil([&] { return dns.queries(road.host) > 0; }, 30s)) << daemon->log();
    json status = request("status/get");
    EXPECT_EQ(status["completed"], true) << daemon->log();
    if (road.deviceUp) {
        EXPECT_TRUE(rig::waitUntil([&] { return deviceConnected(); }, 20s))
            << "the Device broker waited for another broker's name";
    }

    // Each attempt gives up in its time, and the retry waits for the same
    // lookup instead of starting one more.
    const std::string failed = std::string("Cannot look up '") + road.host + "'";
    ASSERT_TRUE(daemon->waitForLog(failed, 30000)) << daemon->log();
    const size_t asked = dns.queries(road.host);
    const size_t first = daemon->log().find(failed);
    ASSERT_TRUE(daemon->waitForLog(failed, 30000, first + 1)) << daemon->log();
    EXPECT_EQ(dns.queries(road.host), asked) << "a retry looked the name up again";
    EXPECT_GT(dns.held(), 0u) << "the name answered meanwhile: nothing shown";
    status = request("status/get");
    EXPECT_EQ(status["completed"], true) << daemon->log();

    dns.answer();
    EXPECT_TRUE(rig::waitUntil([&] { return road.up(*this); }, 60s)) << daemon->log();
    EXPECT_TRUE(daemon->running());
}

INSTANTIATE_TEST_SUITE_P(BrokerNames, DaemonLookup, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             return std::string(info.param.name);
                         });

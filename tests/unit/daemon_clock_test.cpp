#include "ClockSource.h"
#include "Daemon.h"
#include "Rig.h"
#include "ThingsboardPeer.h"
#include "clock_support.h"

#include "Clock.h"
#include "DateTime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using clocktest::gpsStamp;
using clocktest::occurrences;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
const std::string kBase = "tuvik/device/";
const std::string kToken = "TOKEN-C";
const std::string kTelemetry = "v1/devices/me/telemetry";
const std::string kAttributes = "v1/devices/me/attributes";
const std::string kGpsTopic = "gnss/time";
const std::string kGetTime = R"({"method":"getTime","params":null})";

json parse(const std::string& text) {
    return json::parse(text, nullptr, false);
}

long long nowSeconds() {
    return static_cast<long long>(DateTime::currentDateTimeUTC().toUnixTime());
}

} // namespace

// The real daemon's clock: the management bus on one broker, GPS time on a
// second one, the server's time from the ThingsBoard peer. The daemon holds no
// right to set the clock (the fixture refuses to run otherwise), so every
// attempt ends in the failure path; the success path is the component tests'.
class DaemonClock : public clocktest::DaemonClockTest {
protected:
    void TearDown() override {
        daemon.reset();
        receiver.reset();
        gpsBroker.reset();
        peer.reset();
        clocktest::DaemonClockTest::TearDown();
    }

    void withGps(const std::string& credentials = "", rig::Broker::Options options = {}) {
        gpsBroker = std::make_unique<rig::Broker>(path("gps"), options);
        ASSERT_TRUE(gpsBroker->start()) << gpsBroker->log();
        receiver = std::make_unique<rig::MqttProbe>(gpsBroker->port());
        gpsUrl = "gps://" + credentials + "127.0.0.1:" + std::to_string(gpsBroker->port()) + "/" +
                 kGpsTopic;
    }
    void publishTime(const std::string& payload) {
        ASSERT_TRUE(receiver->publish(kGpsTopic, payload, true));
    }

    void withThingsboard() {
        peer = std::make_unique<rig::ThingsboardPeer>(path("peer"));
        ASSERT_TRUE(peer->start()) << peer->log();
        ASSERT_TRUE(peer->provisionSucceeds(kToken));
        config["device"]["url"] = broker->address();
        config["thingsboard"]["url"] = peer->address();
        json profile = {{"name", "clock"},
                        {"deviceKey", "key-1"},
                        {"deviceSecret", "secret-1"},
                        {"updatePolicy", "on-change"},
                        {"updateIntervalSec", 3600},
                        {"data", json::array()}};
        rig::writeFile(config["thingsboard"]["profile"].get<std::string>(), profile.dump());
    }

    void clock(int syncSec, const std::vector<std::string>& sources) {
        config["clock"] = {{"syncSec", syncSec}, {"sources", sources}};
    }

    void startDaemon() {
        daemon->writeConfig(config);
        ASSERT_TRUE(daemon->start());
        ASSERT_TRUE(daemon->waitForLog("clock, qos=0, retained=false)")) << daemon->log();
        if (peer) {
            ASSERT_TRUE(peer->waitConnected(kToken, 20s)) << daemon->log();
        }
    }

    std::unique_ptr<rig::MqttProbe> probe() {
        auto p = std::make_unique<rig::MqttProbe>(broker->port());
        EXPECT_TRUE(p->subscribe("tuvik/#"));
        return p;
    }
    json request(rig::MqttProbe& p, const std::string& command, const json& payload,
                 const std::string& id = "1") {
        size_t from = p.count();
        p.publish(kBase + command + "/request/" + id, payload.is_null() ? "" : payload.dump());
        auto r = p.waitFor(kBase + command + "/response/" + id, 10000, from);
        return r.topic.empty() ? json() : parse(r.payload);
    }
    json clockDocument(rig::MqttProbe& p) {
        json reply = request(p, "clock/get", nullptr, std::to_string(++m_rpc));
        EXPECT_EQ(reply["completed"], true) << reply;
        return reply["data"];
    }

    std::vector<json> sent(const std::string& topic) {
        std::vector<json> out;
        for (const auto& m : peer->published(kToken)) {
            if (m.topic == topic)
                out.push_back(parse(m.payload));
        }
        return out;
    }
    bool waitSent(const std::string& topic, const std::function<bool(const json&)>& match) {
        return rig::waitUntil(
            [&] {
                for (const json& j : sent(topic)) {
                    if (match(j))
                        return true;
                }
                return false;
            },
            20s);
    }
    // The reports of the server's time in the daemon's log from `from` on,
    // one count per getTime answer; reports before the first answer belong to
    // an answer before `from`. A time no later than the one before is no
    // report, so an answer may have none.
    std::vector<int> reportsPerAnswer(size_t from) {
        std::vector<int> counts;
        std::istringstream lines(daemon->log().substr(from));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("RPC response received from server (id=") != std::string::npos &&
                line.find(") : getTime ") != std::string::npos)
                counts.push_back(0);
            else if (!counts.empty() && line.find(" from : tb(0)") != std::string::npos)
                ++counts.back();
        }
        return counts;
    }
    size_t timeRequests() {
        size_t n = 0;
        for (const auto& m : peer->published(kToken))
            n += m.payload == kGetTime ? 1 : 0;
        return n;
    }

    std::unique_ptr<rig::Broker> gpsBroker;
    std::unique_ptr<rig::MqttProbe> receiver;
    std::unique_ptr<rig::ThingsboardPeer> peer;
    std::string gpsUrl;

private:
    int m_rpc = 0;
};

TEST_F(DaemonClock, DocumentWithoutSources) {
    auto p = probe();
    startDaemon();
    // Published on connection.
    auto first = p->waitFor(kBase + "clock");
    ASSERT_FALSE(first.topic.empty());
    EXPECT_FALSE(first.retained);

    json doc = clockDocument(*p);
    EXPECT_EQ(doc["synced"], false) << doc;
    EXPECT_TRUE(doc["source"].is_null()) << doc;
    EXPECT_EQ(doc["timezone"], Clock::timezone());
    EXPECT_LE(std::llabs(doc["unixtime"].get<long long>() - nowSeconds()), 5) << doc;
    EXPECT_EQ(doc["offset"], DateTime::currentDateTime().utcOffset());
    EXPECT_EQ(doc["time"].get<std::string>().size(), 19u) << doc;

    // Without an RPC id on the state topic.
    size_t from = p->count();
    p->publish(kBase + "clock/get", "");
    auto state = p->waitFor(kBase + "clock", 10000, from);
    ASSERT_FALSE(state.topic.empty());
    EXPECT_EQ(parse(state.payload)["synced"], false);
    EXPECT_EQ(daemon->log().find("Adding source"), std::string::npos);
}

TEST_F(DaemonClock, GpsTimeMakesGpsTheSource) {
    withGps();
    withThingsboard();
    clock(10, {gpsUrl});
    auto p = probe();
    startDaemon();
    // Sent now, so that it is still now when it is read: at once if the source
    // has subscribed, else at its subscription (the message is retained).
    publishTime(json{{"timestamp", gpsStamp()}}.dump());
    ASSERT_TRUE(
        daemon->waitForLog("WARN: Clock source changed : none -> gps(0) (reason=NewSource)"))
        << daemon->log();
    ASSERT_TRUE(daemon->waitForLog("[Clock::Manager] System clock is synced (delta="))
        << daemon->log();
    json doc = clockDocument(*p);
    EXPECT_EQ(doc["source"], "gps") << doc;
    EXPECT_EQ(doc["synced"], true) << doc;
    EXPECT_TRUE(waitSent(kTelemetry, [](const json& t) {
        return t.value("clock.source", "") == "gps" && t.value("clock.sync", false) == true;
    })) << daemon->log();
    EXPECT_EQ(daemon->log().find("Setting system time"), std::string::npos);
}

// Through the real daemon the clock cannot be set: the failure is said on
// standard error, and nothing claims a set clock.
TEST_F(DaemonClock, GpsTimeTenMinutesOffCannotBeSet) {
    withGps();
    clock(10, {gpsUrl});
    publishTime(json{{"timestamp", gpsStamp(600)}}.dump());
    auto p = probe();
    startDaemon();
    ASSERT_TRUE(daemon->waitForLog("ERROR: Clock::setTime() failed : Operation not permitted"))
        << daemon->log();
    json doc = clockDocument(*p);
    EXPECT_EQ(doc["source"], "gps") << doc;
    EXPECT_EQ(doc["synced"], false) << doc;
    EXPECT_TRUE(fakeCalls("hwclock").empty());
    EXPECT_EQ(daemon->log().find("WARN: System time changed"), std::string::npos);
}

// Each bad GPS message: no report, no attempt to set the clock, the topic
// dropped, and the next cycle subscribes again (the retained message comes
// back each cycle).
struct BadGps {
    const char* name;
    std::string payload;
    std::string logged;
};

void PrintTo(const BadGps& c, std::ostream* os) {
    *os << c.payload;
}

class DaemonClockBadGps : public DaemonClock, public ::testing::WithParamInterface<BadGps> {};

TEST_P(DaemonClockBadGps, GivesNoReport) {
    withGps();
    clock(10, {gpsUrl});
    publishTime(GetParam().payload);
    startDaemon();
    const std::string& logged = GetParam().logged;
    ASSERT_TRUE(rig::waitUntil([&] { return occurrences(daemon->log(), logged) >= 2; }, 30s))
        << daemon->log();
    const std::string text = daemon->log();
    EXPECT_EQ(text.find("Clock source changed"), std::string::npos);
    EXPECT_EQ(text.find("Setting system time"), std::string::npos);
    EXPECT_EQ(text.find("Clock::setTime() failed"), std::string::npos);
    EXPECT_GE(occurrences(gpsBroker->log(), "Received UNSUBSCRIBE from wendro_gpsclksrc_"), 1);
}

const std::string kNoTime = "[Clock::Source::GPS] WARN: No time in the message on gnss/time : ";

INSTANTIATE_TEST_SUITE_P(
    Payloads, DaemonClockBadGps,
    ::testing::Values(BadGps{"NotJson", "not json", kNoTime + "not json"},
                      BadGps{"TimeTrue", R"({"time":true})", kNoTime + R"({"time":true})"},
                      BadGps{"Array", R"([{"unixtime":1714557600}])", kNoTime + "[{"},
                      BadGps{"PartialStamp", R"({"timestamp":"2030-01-01T00:00:00Zx"})",
                             kNoTime + R"({"timestamp":"2030)"},
                      BadGps{"BeforeBuildDay", R"({"timestamp":"2020-01-01T00:00:00Z"})",
                             "is before this program was built"},
                      BadGps{"Milliseconds", R"({"unixtime":1714557600000})",
                             "[Clock::Source::GPS] WARN: The time in the message on gnss/time "
                             "cannot be represented on this system : 1714557600000"}),
    [](const ::testing::TestParamInfo<BadGps>& info) { return std::string(info.param.name); });

TEST_F(DaemonClock, GpsBrokerWithAPasswordFile) {
    ASSERT_TRUE(rig::makePasswordFile(path("passwd"), "gnss", "s3cret"));
    rig::Broker::Options options;
    options.passwordFile = path("passwd");
    options.anonymous = false;
    gpsBroker = std::make_unique<rig::Broker>(path("gps"), options);
    ASSERT_TRUE(gpsBroker->start()) << gpsBroker->log();
    // The receiver logs in too.
    ASSERT_TRUE(clocktest::publishAs(gpsBroker->address(), "gnss", "s3cret", kGpsTopic,
                                     json{{"timestamp", gpsStamp()}}.dump()));
    clock(10,
          {"gps://gnss:s3cret@127.0.0.1:" + std::to_string(gpsBroker->port()) + "/" + kGpsTopic});
    startDaemon();
    EXPECT_TRUE(
        daemon->waitForLog("WARN: Clock source changed : none -> gps(0) (reason=NewSource)"))
        << daemon->log() << gpsBroker->log();
}

TEST_F(DaemonClock, ServerTimeAskedOnConnectionAndEachCycle) {
    withThingsboard();
    clock(10, {"tb"});
    const long long serverTime = nowSeconds();
    ASSERT_TRUE(peer->setTime(serverTime));
    auto p = probe();
    startDaemon();
    // Asked when the connection came up; the answer makes "tb" current.
    ASSERT_TRUE(rig::waitUntil([&] { return timeRequests() >= 1; }, 20s)) << daemon->log();
    ASSERT_TRUE(daemon->waitForLog("WARN: Clock source changed : none -> tb(0) (reason=NewSource)"))
        << daemon->log();
    EXPECT_TRUE(daemon->waitForLog(
        "Time synced " +
        tuvik::Clock::Source::fromUnixSeconds(serverTime).toString("%Y-%m-%dT%H:%M:%S")))
        << daemon->log();
    // And again at the next cycle, after which the clock document goes out.
    size_t from = p->count();
    ASSERT_TRUE(rig::waitUntil([&] { return timeRequests() >= 2; }, 30s)) << daemon->log();
    auto doc = p->waitFor(kBase + "clock", 10000, from);
    ASSERT_FALSE(doc.topic.empty());
    EXPECT_EQ(parse(doc.payload)["source"], "tb");
}

TEST_F(DaemonClock, GpsTakesOverFromTheServerTime) {
    withGps();
    withThingsboard();
    clock(10, {gpsUrl, "tb"});
    startDaemon();
    ASSERT_TRUE(peer->setTime(nowSeconds()));
    ASSERT_TRUE(
        daemon->waitForLog("WARN: Clock source changed : none -> tb(1) (reason=NewSource)", 30000))
        << daemon->log();
    publishTime(json{{"timestamp", gpsStamp()}}.dump());
    EXPECT_TRUE(daemon->waitForLog(
        "WARN: Clock source changed : tb(1) -> gps(0) (reason=BetterSource)", 30000))
        << daemon->log();
}

// "config/set" replaces the clock manager: the old one stops, the new one gets
// the sources whose prerequisites exist (the NTP source at once, the
// ThingsBoard one only with a client), and the old GPS connection is gone
// before the new one is made under the same client id.
TEST_F(DaemonClock, ClockSettingsFromTheBusRebuildTheClock) {
    withGps();
    clock(10, {gpsUrl});
    auto p = probe();
    startDaemon();
    ASSERT_TRUE(daemon->waitForLog("[Clock::Manager] Adding source : gps(0)")) << daemon->log();
    ASSERT_TRUE(rig::waitUntil([&] {
        return occurrences(gpsBroker->log(), " as wendro_gpsclksrc_") == 1;
    })) << gpsBroker->log();

    size_t from = daemon->logSize();
    json reply = request(*p, "config/set", {{"clock", {{"syncSec", 20}, {"sources", {gpsUrl}}}}});
    EXPECT_EQ(reply["completed"], true) << reply;
    // The new manager starts monitoring before it adds its sources.
    ASSERT_TRUE(daemon->waitForLog("interval=20 sec(s)", 15000, from)) << daemon->log();
    ASSERT_TRUE(daemon->waitForLog("[Clock::Manager] Adding source : gps(0)", 15000, from))
        << daemon->log();
    std::string text = daemon->log().substr(from);
    EXPECT_NE(text.find("Clock Configuration Changed"), std::string::npos) << text;
    const size_t stopped = text.find("[Clock::Manager] Stopped monitoring");
    const size_t added = text.find("[Clock::Manager] Adding source : gps(0)");
    ASSERT_NE(stopped, std::string::npos) << text;
    EXPECT_LT(stopped, added) << text;
    ASSERT_TRUE(rig::waitUntil([&] {
        return occurrences(gpsBroker->log(), " as wendro_gpsclksrc_") == 2;
    })) << gpsBroker->log();
    EXPECT_EQ(gpsBroker->log().find("already connected"), std::string::npos) << gpsBroker->log();

    // Without a ThingsBoard client only the NTP source joins.
    from = daemon->logSize();
    reply = request(*p, "config/set", {{"clock", {{"syncSec", 10}, {"sources", {"ntp", "tb"}}}}});
    EXPECT_EQ(reply["completed"], true) << reply;
    ASSERT_TRUE(daemon->waitForLog("[Clock::Manager] Adding source : ntp(0)", 15000, from))
        << daemon->log();
    ASSERT_TRUE(daemon->waitForLog("interval=10 sec(s)", 15000, from)) << daemon->log();
    EXPECT_EQ(daemon->log().find("Adding source : tb", from), std::string::npos);

    // No source at all: a manager that syncs nothing.
    from = daemon->logSize();
    reply = request(*p, "config/set", {{"clock", {{"syncSec", 0}}}});
    ASSERT_TRUE(daemon->waitForLog("Initializing Clock Manager", 15000, from)) << daemon->log();
    json doc = clockDocument(*p);
    EXPECT_EQ(doc["synced"], false) << doc;
    EXPECT_TRUE(doc["source"].is_null()) << doc;
    EXPECT_EQ(daemon->log().find("Adding source", from), std::string::npos);
}

// This build's NTP backend never reports synced: the NTP source's requests
// show only as NTP status publications, one each cycle, and never as a report.
TEST_F(DaemonClock, NtpSourceAsksEachCycleAndNeverReports) {
    clock(10, {"ntp"});
    auto p = probe();
    startDaemon();
    ASSERT_TRUE(daemon->waitForLog("[Clock::Manager] Adding source : ntp(0)")) << daemon->log();
    const std::string status = kBase + "clock/ntp/status";
    ASSERT_FALSE(p->waitFor(status, 15000).topic.empty()) << daemon->log();
    size_t from = p->count();
    ASSERT_FALSE(p->waitFor(status, 15000, from).topic.empty()) << daemon->log();
    EXPECT_EQ(daemon->log().find("Clock source changed"), std::string::npos);
    EXPECT_EQ(daemon->log().find("Time synced"), std::string::npos);
}

// With a ThingsBoard client: the full transmission carries the clock settings
// and state, and settings from the server rebuild the clock, each message on
// top of the one before, in the order they came.
TEST_F(DaemonClock, ClockSettingsTowardsAndFromTheServer) {
    withThingsboard();
    clock(10, {"ntp", "tb"});
    startDaemon();
    json shared;
    ASSERT_TRUE(waitSent(kAttributes, [&](const json& j) {
        shared = j.value("shared", json::object());
        return shared.contains("config.clock.syncSec");
    })) << daemon->log();
    EXPECT_EQ(shared["config.clock.syncSec"], 10);
    EXPECT_EQ(shared["config.clock.timezone"], Clock::timezone());
    EXPECT_EQ(shared["config.clock.sources.0"], "ntp");
    EXPECT_EQ(shared["config.clock.sources.1"], "tb");
    EXPECT_EQ(shared["config.clock.sources.2"], ""); // none configured
    EXPECT_TRUE(waitSent(kTelemetry, [](const json& t) {
        return t.contains("clock.sync") && t.contains("clock.source");
    })) << daemon->log();
    // The ThingsBoard source joined with the connection.
    ASSERT_TRUE(daemon->waitForLog("[Clock::Manager] Adding source : tb(1)")) << daemon->log();

    // Two messages in quick succession: the second goes on top of the first.
    size_t from = daemon->logSize();
    ASSERT_TRUE(peer->pushAttributes(kToken, {{"config.clock.syncSec", 30}}));
    ASSERT_TRUE(peer->pushAttributes(
        kToken, {{"config.clock.sources.0", "tb"}, {"config.clock.sources.1", "ntp"}}));
    ASSERT_TRUE(rig::waitUntil([&] {
        json saved = parse(rig::readFile(daemon->confPath()))["clock"];
        return saved["sources"] == json({"tb", "ntp"});
    })) << rig::readFile(daemon->confPath());
    EXPECT_EQ(parse(rig::readFile(daemon->confPath()))["clock"]["syncSec"], 30);
    // A build under way when the second message came may already have added
    // "tb(0)" to what it read of the first: only a whole build of both counts.
    auto lastBuild = [&] {
        const std::string text = daemon->log().substr(from);
        const size_t at = text.rfind("Initializing Clock Manager");
        return at == std::string::npos ? std::string() : text.substr(at);
    };
    EXPECT_TRUE(rig::waitUntil(
        [&] {
            const std::string build = lastBuild();
            return build.find("[Clock::Manager] Started monitoring : interval=30 sec(s)") !=
                       std::string::npos &&
                   build.find("[Clock::Manager] Adding source : tb(0)") != std::string::npos &&
                   build.find("[Clock::Manager] Adding source : ntp(1)") != std::string::npos;
        },
        15s))
        << daemon->log().substr(from);
    EXPECT_TRUE(waitSent(kAttributes, [](const json& j) {
        json s = j.value("shared", json::object());
        return s.value("config.clock.syncSec", 0) == 30 &&
               s.value("config.clock.sources.0", "") == "tb";
    })) << daemon->log();
}

// A clock that could not be set is what ThingsBoard and the bus hear last,
// although the source change went out first.
TEST_F(DaemonClock, ClockThatCannotBeSetIsSentAsNotSynced) {
    withGps();
    withThingsboard();
    clock(10, {gpsUrl});
    auto p = probe();
    startDaemon();
    publishTime(json{{"timestamp", gpsStamp(600)}}.dump());
    ASSERT_TRUE(daemon->waitForLog("ERROR: Clock::setTime() failed : Operation not permitted"))
        << daemon->log();
    ASSERT_TRUE(waitSent(kTelemetry, [](const json& t) {
        return t.value("clock.source", "") == "gps" && t.contains("clock.sync");
    })) << daemon->log();
    // Whatever went out in between, the last word is "not synced".
    auto lastSync = [&] {
        json last;
        for (const json& t : sent(kTelemetry)) {
            if (t.contains("clock.sync"))
                last = t;
        }
        return last;
    };
    EXPECT_TRUE(rig::waitUntil([&] { return lastSync().value("clock.sync", true) == false; }, 10s))
        << lastSync();
    EXPECT_TRUE(rig::waitUntil(
        [&] {
            json last;
            for (const auto& m : p->messages()) {
                if (m.topic == kBase + "clock")
                    last = parse(m.payload);
            }
            return last.value("synced", true) == false && last.value("source", json()) == "gps";
        },
        10s));
}

// A retained GPS time whose publisher has gone is read again at every cycle:
// the same instant is no fresh report, so the clock is tried once only.
TEST_F(DaemonClock, RetainedGpsTimeWithoutPublisherIsTriedOnce) {
    withGps();
    clock(10, {gpsUrl});
    publishTime(json{{"timestamp", gpsStamp(600)}}.dump());
    receiver.reset(); // no publisher any more
    startDaemon();
    ASSERT_TRUE(daemon->waitForLog("ERROR: Clock::setTime() failed")) << daemon->log();
    // Two more cycles read the retained message again.
    const std::string subscribed = "Received SUBSCRIBE from wendro_gpsclksrc_";
    const int now = occurrences(gpsBroker->log(), subscribed);
    ASSERT_TRUE(rig::waitUntil(
        [&] {
            return occurrences(gpsBroker->log(), "Received UNSUBSCRIBE from wendro_gpsclksrc_") >=
                   now + 2;
        },
        40s))
        << gpsBroker->log();
    const std::string text = daemon->log();
    EXPECT_EQ(occurrences(text, "Setting system time"), 1) << text;
    EXPECT_EQ(occurrences(text, "Clock::setTime() failed"), 1) << text;
    EXPECT_EQ(occurrences(text, "Clock source changed"), 1) << text;
}

// After the ThingsBoard server and then the Device broker come back, one
// ThingsBoard time source answers: each getTime answer is reported once.
TEST_F(DaemonClock, OneServerTimeSourceAfterReconnections) {
    withThingsboard();
    clock(10, {"tb"});
    ASSERT_TRUE(peer->useClockTime());
    startDaemon();
    ASSERT_TRUE(
        daemon->waitForLog("WARN: Clock source changed : none -> tb(0) (reason=NewSource)", 20000))
        << daemon->log();

    // Counted in the daemon's log alone, where an answer and its reports are
    // written one after the other on the connection's thread: a request that
    // the peer has already seen may still have its report to come.
    const std::string added = "[Clock::Manager] Adding source : tb(0)";
    auto answeredOnce = [&](const char* step, size_t before) {
        ASSERT_TRUE(daemon->waitForLog(added, 30000, before)) << step << daemon->log();
        const size_t from = daemon->log().find(added, before);
        // Whole once the next answer stands in the log: some answer since the
        // source came back, reported, and followed by the next.
        auto whole = [&] {
            std::vector<int> counts = reportsPerAnswer(from);
            return counts.size() >= 2 && counts[counts.size() - 2] >= 1;
        };
        ASSERT_TRUE(rig::waitUntil(whole, 40s)) << step << daemon->log().substr(from);
        const std::vector<int> counts = reportsPerAnswer(from);
        EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 1)
            << step << daemon->log().substr(from);
    };

    size_t from = daemon->logSize();
    peer->stop();
    ASSERT_TRUE(peer->restart()) << peer->log();
    answeredOnce("server restart: ", from);

    from = daemon->logSize();
    broker->stop();
    ASSERT_TRUE(broker->restart()) << broker->log();
    answeredOnce("Device broker restart: ", from);
    EXPECT_EQ(daemon->log().find("tb(0) -> tb(0)"), std::string::npos) << daemon->log();
}

// Settings from the server with a gap in the sources keep their places, in
// the file too: the same settings again change nothing and rebuild nothing.
TEST_F(DaemonClock, ClockSettingsFromTheServerSentAgainRebuildNothing) {
    withThingsboard();
    clock(10, {"tb", "ntp"});
    startDaemon();
    ASSERT_TRUE(daemon->waitForLog("[Clock::Manager] Adding source : tb(0)")) << daemon->log();
    const json gap = {{"config.clock.sources.1", ""}, {"config.clock.sources.2", "tb"}};
    const json full = {{"config.clock.syncSec", 10},
                       {"config.clock.sources.0", "tb"},
                       {"config.clock.sources.1", ""},
                       {"config.clock.sources.2", "tb"}};
    const std::string rebuilt = "Initializing Clock Manager";
    size_t from = daemon->logSize();
    ASSERT_TRUE(peer->pushAttributes(kToken, gap));
    ASSERT_TRUE(daemon->waitForLog(rebuilt, 15000, from)) << daemon->log();
    ASSERT_TRUE(rig::waitUntil([&] {
        return parse(rig::readFile(daemon->confPath()))["clock"]["sources"] ==
               json({"tb", "", "tb"});
    })) << rig::readFile(daemon->confPath());

    // Again, and in full; a last change shows that both were applied before it.
    from = daemon->logSize();
    ASSERT_TRUE(peer->pushAttributes(kToken, gap));
    ASSERT_TRUE(peer->pushAttributes(kToken, full));
    ASSERT_TRUE(peer->pushAttributes(kToken, {{"config.clock.syncSec", 20}}));
    ASSERT_TRUE(daemon->waitForLog("interval=20 sec(s)", 15000, from)) << daemon->log();
    EXPECT_EQ(occurrences(daemon->log().substr(from), rebuilt), 1) << daemon->log().substr(from);
    EXPECT_EQ(occurrences(daemon->log().substr(from), "Clock Configuration Changed"), 1);
}

// A GPS time past 2038-01-19 is a time where this build holds it.
TEST_F(DaemonClock, GpsTimePast2038IsATime) {
    if (sizeof(time_t) < 8 || sizeof(long) < 8)
        GTEST_SKIP() << "this build cannot hold times past 2038";
    withGps();
    clock(10, {gpsUrl});
    publishTime(R"({"unixtime":2200000000})");
    startDaemon();
    const std::string when =
        tuvik::Clock::Source::fromUnixSeconds(2200000000LL).toString("%Y-%m-%dT%H:%M:%S");
    ASSERT_TRUE(
        daemon->waitForLog("WARN: Clock source changed : none -> gps(0) (reason=NewSource)"))
        << daemon->log();
    EXPECT_TRUE(daemon->waitForLog(") : " + when)) << daemon->log();
    EXPECT_EQ(daemon->log().find("No time in the message"), std::string::npos) << daemon->log();
}

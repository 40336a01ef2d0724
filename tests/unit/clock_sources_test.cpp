#include "ClockGPS.h"
#include "ClockNTP.h"
#include "ClockSource.h"
#include "ClockTB.h"

#include "BoardService.h"
#include "Client.h"
#include "Config.h"
#include "Utils.h"
#include "clock_support.h"
#include "thingsboard_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using clocktest::gpsStamp;
using clocktest::kStamp;
using mqtttest::Events;
using nlohmann::json;
using tuvik::Clock::GPS;
using tuvik::Clock::NTP;
using tuvik::Clock::Source;
using tuvik::Clock::TB;

namespace {

using namespace std::chrono_literals;

constexpr const char* kTopic = "gnss/time";

DateTime utc(long long seconds) {
    return Source::fromUnixSeconds(seconds);
}

DateTime fromUtcStamp(const std::string& text) {
    return GPS::parse(json(text));
}

// Every report of a source, as "name time".
void record(Source& source, Events& events) {
    source.timeSynced.connect([&events](const Source* s, DateTime t) {
        events.add("time", s->name() + " " + t.toString(kStamp));
    });
}

class Idle : public Source {
public:
    using Source::Source;
    void sync() override {}
};

using ClockSourceTest = clocktest::ClockLogTest;

TEST_F(ClockSourceTest, ReportsOnlyRealTimesFromTheBuildDayOn) {
    Idle source("gps", 0);
    Events events;
    record(source, events);
    EXPECT_EQ(source.toString(), "gps(0)");
    EXPECT_EQ(TB(2, nullptr).toString(), "tb(2)");

    source.setTime(DateTime());
    // A receiver without a fix, and a day before this program existed.
    source.setTime(fromUtcStamp("1980-01-06T00:00:00Z"));
    DateTime dayBefore = utc(Source::buildDay());
    dayBefore.addSeconds(-1);
    source.setTime(dayBefore);
    EXPECT_EQ(events.count("time"), 0u);
    EXPECT_TRUE(source.lastSync() == DateTime());
    EXPECT_EQ(count("[Clock::Source] WARN: Time 1980-01-06T00:00:00 from gps(0) is before this "
                    "program was built, ignored"),
              1);
    EXPECT_EQ(count("is before this program was built"), 2);

    const DateTime t = utc(Source::buildDay());
    source.setTime(t);
    EXPECT_EQ(events.details("time"), (std::vector<std::string>{"gps " + t.toString(kStamp)}));
    EXPECT_LE(DateTime::diff(DateTime::currentDateTime(), source.lastSync()), 2.0);
}

TEST_F(ClockSourceTest, GpsBrokerAndTopicComeFromTheUrl) {
    struct Case {
        std::string url, broker, topic;
    };
    const Case cases[] = {
        {"gps://10.0.0.5:1884/gnss/time", "tcp://10.0.0.5:1884", "gnss/time"},
        {"mqtt://user:pw@host:1885/a/b?x=1#f", "tcp://host:1885", "a/b"},
        // Without a port, the broker's default: port 0 could never connect.
        {"gps://host/t", "tcp://host:1883", "t"},
        {"ssl://host/t", "ssl://host:8883", "t"},
        {"ssl://host:9000/t", "ssl://host:9000", "t"},
        {"mqtts://host/t", "mqtts://host:8883", "t"},
        {"ws://host/t", "ws://host:80", "t"},
        {"wss://host/t", "wss://host:443", "t"},
        // Decimal, as the management broker's URL is read; an IPv6 address
        // in brackets keeps them.
        {"gps://[::1]:010/t", "tcp://[::1]:10", "t"},
        {"tcp://127.0.0.1:01883/gps/t", "tcp://127.0.0.1:1883", "gps/t"},
        {"host:1886/t", "host:1886", "t"},
        {"gps://host:1887/", "tcp://host:1887", ""},
        {"gps://host:1887", "tcp://host:1887", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GPS::getUrl(Url(c.url)), c.broker) << c.url;
        EXPECT_EQ(GPS::getTopic(Url(c.url)), c.topic) << c.url;
    }
}

TEST_F(ClockSourceTest, GpsTimeValues) {
    const DateTime may = utc(1714557600); // 2024-05-01T10:00:00Z
    struct Case {
        json message;
        bool time;
    };
    const Case cases[] = {
        {{{"timestamp", "2024-05-01T10:00:00Z"}, {"time", 5}}, true},
        {{{"unixtime", 1714557600}}, true},
        {{{"unixtime", 1714557600.9}}, true},
        {{{"time", 1714557600u}}, true},
        // The first member present decides, even when it holds no time.
        {{{"time", true}, {"unixtime", 1714557600}}, false},
        {{{"time", json::array({1714557600})}}, false},
        {{{"time", nullptr}}, false},
        {{{"time", {{"s", 1714557600}}}}, false},
        // The whole pattern, and a real date.
        {{{"timestamp", "2024-05-01T10:00:00"}}, false},
        {{{"timestamp", "2024-05-01T10:00:00Z trailing"}}, false},
        {{{"timestamp", "2024-5-01T10:00:00Z"}}, false},
        {{{"timestamp", "2024-02-30T10:00:00Z"}}, false},
        {{{"timestamp", "2024-05-01T24:00:00Z"}}, false},
        {{{"timestamp", "+024-05-01T10:00:00Z"}}, false},
        {{{"timestamp", ""}}, false},
        // Past what a date holds: never narrowed, never saturated.
        {{{"unixtime", 1714557600000}}, false},
        {{{"unixtime", 18446744073709551615u}}, false},
        {{{"unixtime", 1e12}}, false},
        {{{"unixtime", -1e300}}, false},
        {{{"other", 1714557600}}, false},
        {json::array({{{"time", 1714557600}}}), false},
        {json(1714557600), false},
        {json(), false},
    };
    for (const Case& c : cases) {
        const DateTime t = GPS::timeOf(c.message);
        if (c.time)
            EXPECT_TRUE(t == may) << c.message.dump() << " gave " << t.toString(kStamp);
        else
            EXPECT_TRUE(t == DateTime()) << c.message.dump() << " gave " << t.toString(kStamp);
    }
    // A numeric "time" is a time even when it is an old one: the source
    // refuses it when it reports.
    EXPECT_TRUE(GPS::timeOf({{"time", 5}}) == utc(5));
    EXPECT_TRUE(GPS::parse(json(-2147483648LL)) == utc(-2147483648LL));
}

// Past 2038-01-19 where this build's time_t and long hold it; a value no date
// here can hold is told apart from a message without a time.
TEST_F(ClockSourceTest, GpsTimesPast2038AndValuesNoDateHolds) {
    const bool wide = sizeof(time_t) >= 8 && sizeof(long) >= 8;
    using Reading = GPS::Reading;
    struct Case {
        json message;
        Reading reading; // where time_t and long are 64-bit
        long long seconds;
    };
    const Case cases[] = {
        {{{"unixtime", 2147483647}}, Reading::Time, 2147483647LL},
        {{{"unixtime", 2147483648}}, Reading::Time, 2147483648LL},
        {{{"unixtime", 4102444800.5}}, Reading::Time, 4102444800LL},
        {{{"timestamp", "2038-01-19T03:14:08Z"}}, Reading::Time, 2147483648LL},
        {{{"timestamp", "2100-02-28T00:00:00Z"}}, Reading::Time, 4107456000LL},
        {{{"timestamp", "9999-12-31T23:59:59Z"}}, Reading::Time, 253402300799LL},
        {{{"timestamp", "2100-02-29T00:00:00Z"}}, Reading::None, 0}, // no leap day
        {{{"timestamp", "2400-02-29T00:00:00Z"}}, Reading::Time, 13574563200LL},
        {{{"unixtime", 253402300800LL}}, Reading::Unrepresentable, 0},
        {{{"unixtime", 1714557600000}}, Reading::Unrepresentable, 0},
        {{{"unixtime", 18446744073709551615u}}, Reading::Unrepresentable, 0},
        {{{"unixtime", 1e300}}, Reading::Unrepresentable, 0},
        {{{"time", true}}, Reading::None, 0},
        {json("no object"), Reading::None, 0},
    };
    for (const Case& c : cases) {
        Reading reading = Reading::None;
        const DateTime t = GPS::timeOf(c.message, &reading);
        Reading expected = c.reading;
        if (!wide && expected == Reading::Time && c.seconds > 2147483647LL)
            expected = Reading::Unrepresentable;
        EXPECT_EQ(static_cast<int>(reading), static_cast<int>(expected)) << c.message.dump();
        if (expected == Reading::Time)
            EXPECT_TRUE(t == utc(c.seconds)) << c.message.dump() << " gave " << t.toString(kStamp);
        else
            EXPECT_TRUE(t == DateTime()) << c.message.dump() << " gave " << t.toString(kStamp);
    }
}

// The GPS source against a real broker, where the test publishes the time.
class GpsTest : public ClockSourceTest {
protected:
    void SetUp() override {
        ClockSourceTest::SetUp();
        if (HasFatalFailure())
            return;
        startBroker({});
    }
    void TearDown() override {
        publisher.reset();
        broker.reset();
        ClockSourceTest::TearDown();
    }

    void startBroker(rig::Broker::Options options) {
        publisher.reset();
        broker = std::make_unique<rig::Broker>(path("broker"), options);
        ASSERT_TRUE(broker->start()) << broker->log();
        if (options.anonymous) {
            publisher = std::make_unique<mqtttest::Peer>(broker->address(), "gps-receiver");
            ASSERT_TRUE(publisher->connect());
        }
    }

    std::string url(const std::string& credentials = "") const {
        return "gps://" + credentials + "127.0.0.1:" + std::to_string(broker->port()) + "/" +
               kTopic;
    }

    void publishRetained(const std::string& payload) {
        ASSERT_TRUE(publisher->publish(kTopic, payload, 0, true));
    }

    // Syncs until the text has been logged `more` times more than now: each
    // sync that finds the source unsubscribed subscribes again, and the
    // retained message then comes back.
    bool syncUntilLogged(GPS& gps, const std::string& text, int more) {
        const int want = count(text) + more;
        return rig::waitUntil([&] {
            gps.sync();
            return count(text) >= want;
        });
    }

    int unsubscriptions() const {
        const std::string text = broker->log();
        int n = 0;
        const std::string line = "Received UNSUBSCRIBE from wendro_gpsclksrc_";
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    }

    std::unique_ptr<rig::Broker> broker;
    std::unique_ptr<mqtttest::Peer> publisher;
};

TEST_F(GpsTest, TakesOneMessagePerSync) {
    const std::string stamp = gpsStamp();
    publishRetained(json{{"timestamp", stamp}}.dump());
    Events events;
    auto gps = std::make_unique<GPS>(0, Url(url()));
    record(*gps, events);
    // The connection itself subscribes; the retained message answers.
    ASSERT_TRUE(events.waitCount("time", 1));
    const std::string expected = "gps " + fromUtcStamp(stamp).toString(kStamp);
    EXPECT_EQ(events.details("time").front(), expected);
    EXPECT_NE(broker->log().find("wendro_gpsclksrc_" + Utils::getProcessId()), std::string::npos);
    ASSERT_TRUE(rig::waitUntil([&] { return unsubscriptions() == 1; })) << broker->log();

    // The next sync subscribes again and reads the retained message again:
    // a time not later than the last report is no report.
    const DateTime reportedAt = gps->lastSync();
    gps->sync();
    ASSERT_TRUE(rig::waitUntil([&] { return unsubscriptions() == 2; })) << broker->log();
    EXPECT_EQ(events.count("time"), 1u);
    EXPECT_TRUE(gps->lastSync() == reportedAt);

    // A later time is.
    const std::string later = gpsStamp(5);
    publishRetained(json{{"timestamp", later}}.dump());
    gps->sync();
    ASSERT_TRUE(events.waitCount("time", 2));
    EXPECT_EQ(events.details("time").back(), "gps " + fromUtcStamp(later).toString(kStamp));
}

// Each bad message: no report, the topic dropped all the same, and the next
// sync subscribes again (the retained message comes back each time).
TEST_F(GpsTest, BadMessagesGiveNoReport) {
    const std::string noTime = "[Clock::Source::GPS] WARN: No time in the message on gnss/time : ";
    const std::string early = "[Clock::Source] WARN: Time " +
                              fromUtcStamp("2020-01-01T00:00:00Z").toString(kStamp) +
                              " from gps(0) is before this program was built";
    struct Case {
        std::string payload, logged;
    };
    const Case cases[] = {
        {"not json", noTime + "not json"},
        {R"({"time":true})", noTime + R"({"time":true})"},
        {R"([{"time":1714557600}])", noTime + R"([{"time":1714557600}])"},
        {R"({"timestamp":"2030-01-01T00:00:00Z!"})", noTime + R"({"timestamp":"2030-)"},
        {R"({"timestamp":"2020-01-01T00:00:00Z"})", early},
        {R"({"unixtime":1714557600000})",
         "[Clock::Source::GPS] WARN: The time in the message on gnss/time cannot be represented "
         "on this system : 1714557600000"},
        {R"({})", noTime + "{}"},
    };
    Events events;
    publishRetained(cases[0].payload);
    auto gps = std::make_unique<GPS>(0, Url(url()));
    record(*gps, events);
    for (const Case& c : cases) {
        publishRetained(c.payload);
        const int before = unsubscriptions();
        EXPECT_TRUE(syncUntilLogged(*gps, c.logged, 2)) << c.payload << "\n" << log->text();
        EXPECT_TRUE(rig::waitUntil([&] { return unsubscriptions() >= before + 2; })) << c.payload;
    }
    EXPECT_EQ(events.count("time"), 0u);

    // Still listening.
    publishRetained(json{{"unixtime", DateTime::currentDateTimeUTC().toUnixTime()}}.dump());
    EXPECT_TRUE(rig::waitUntil([&] {
        gps->sync();
        return events.count("time") > 0;
    }));
}

TEST_F(GpsTest, LogsInWithTheUserOfTheUrl) {
    ASSERT_TRUE(rig::makePasswordFile(path("passwd"), "gnss", "s3cret"));
    rig::Broker::Options options;
    options.anonymous = false;
    options.passwordFile = path("passwd");
    startBroker(options);
    // The receiver logs in too.
    ASSERT_TRUE(clocktest::publishAs(broker->address(), "gnss", "s3cret", kTopic,
                                     json{{"timestamp", gpsStamp()}}.dump()));

    Events refused;
    auto wrong = std::make_unique<GPS>(0, Url(url("gnss:wrong@")));
    record(*wrong, refused);
    EXPECT_TRUE(rig::waitUntil([&] {
        return count("[Clock::Source::GPS] Connection failed : ") > 0;
    })) << log->text();
    wrong->sync(); // not connected: nothing
    wrong.reset();
    EXPECT_EQ(refused.count("time"), 0u);

    Events events;
    auto gps = std::make_unique<GPS>(0, Url(url("gnss:s3cret@")));
    record(*gps, events);
    EXPECT_TRUE(events.waitCount("time", 1)) << broker->log();
}

// A lost broker clears the subscription; the client's own reconnection
// subscribes afresh.
TEST_F(GpsTest, SubscribesAgainAfterTheBrokerCameBack) {
    publishRetained(json{{"timestamp", gpsStamp()}}.dump());
    Events events;
    auto gps = std::make_unique<GPS>(0, Url(url()));
    record(*gps, events);
    ASSERT_TRUE(events.waitCount("time", 1));

    // Stuck subscribed the source would never ask again: the one retained
    // message after the restart shows the fresh subscription.
    publishRetained(json{{"timestamp", gpsStamp(5)}}.dump());
    gps->sync();
    ASSERT_TRUE(events.waitCount("time", 2));
    publisher.reset();
    broker->stop();
    EXPECT_TRUE(rig::waitUntil([&] { return count("[Clock::Source::GPS] Disconnected") > 0; }));
    ASSERT_TRUE(broker->restart()) << broker->log();
    publisher = std::make_unique<mqtttest::Peer>(broker->address(), "gps-receiver");
    ASSERT_TRUE(publisher->connect());
    publishRetained(json{{"timestamp", gpsStamp(10)}}.dump());
    EXPECT_TRUE(events.waitCount("time", 3, 30s)) << broker->log();
}

// The default port, tried inside a network of this test's own, where the
// broker on 1883 can only be the test's.
TEST_F(ClockSourceTest, GpsUrlWithoutAPortReachesTheDefaultPort) {
    if (!rig::enterPrivateNetwork())
        GTEST_SKIP() << "no private network namespace here";
    rig::Broker::Options options;
    options.port = 1883;
    rig::Broker broker(path("broker"), options);
    ASSERT_TRUE(broker.start()) << broker.log();
    mqtttest::Peer receiver(broker.address(), "gps-receiver");
    ASSERT_TRUE(receiver.connect());
    ASSERT_TRUE(receiver.publish(kTopic, json{{"timestamp", gpsStamp()}}.dump(), 0, true));
    Events events;
    GPS gps(0, Url(std::string("gps://127.0.0.1/") + kTopic));
    record(gps, events);
    EXPECT_TRUE(events.waitCount("time", 1)) << broker.log();
}

// The source goes while its report is under way: it waits for the report,
// and leaves the broker cleanly.
TEST_F(GpsTest, GoesOnlyAfterAReportUnderWay) {
    publishRetained(json{{"timestamp", gpsStamp()}}.dump());
    Events events;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false;
    auto gps = std::make_unique<GPS>(0, Url(url()));
    gps->timeSynced.connect([&](const Source*, DateTime) {
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        events.add("report done");
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
    }
    std::thread destroyer([&] {
        gps.reset();
        events.add("source gone");
    });
    std::this_thread::sleep_for(100ms); // room for a wrong order
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    destroyer.join();
    ASSERT_EQ(events.count("report done"), 1u);
    ASSERT_EQ(events.count("source gone"), 1u);
    EXPECT_LT(events.times("report done")[0], events.times("source gone")[0]);
    EXPECT_TRUE(rig::waitUntil([&] {
        return broker->log().find("Client wendro_gpsclksrc_" + Utils::getProcessId() +
                                  " disconnected") != std::string::npos;
    })) << broker->log();
}

// The NTP source on the inspection service. This build's NTP backend never
// says synced: a sync shows as an unsynced status announced on the service's
// thread; a synced one is announced by hand, as a backend that syncs would.
TEST_F(ClockSourceTest, NtpReportsTheSystemTimeWhileSynced) {
    tuvik::Config config(path("wendro.conf"));
    tuvik::Config::InspectorSettings settings = config.inspector();
    settings.storage = path("storage");
    settings.staging = path("staging");
    settings.statsUpdateIntervalSec = 0;
    settings.netstatUpdateIntervalSec = 0;
    settings.ntpUpdateIntervalSec = 0;
    settings.logUploadIntervalHours = 0;
    config.setInspector(settings);
    std::shared_ptr<Inspector::Manager> service(new Inspector::Manager(config),
                                                &Inspector::Manager::deleteDerived);
    Events statuses;
    service->ntpStatusChanged.connect([&statuses](const Inspector::NtpStatus& status) {
        statuses.add("status", status.synced ? "synced" : "unsynced");
    });
    service->run(false);
    ASSERT_TRUE(rig::waitUntil([&] { return service->isRunning(); }));

    Events events;
    auto ntp = std::make_unique<NTP>(1, service);
    record(*ntp, events);
    EXPECT_EQ(ntp->toString(), "ntp(1)");
    ntp->sync();
    ASSERT_TRUE(statuses.waitCount("status", 1));
    EXPECT_EQ(statuses.details("status"), std::vector<std::string>{"unsynced"});
    EXPECT_EQ(events.count("time"), 0u);

    Inspector::NtpStatus synced;
    synced.enabled = true;
    synced.synced = true;
    for (size_t i = 1; i <= 2; ++i) {
        // One source's times only go forward: the second report in a later second.
        const DateTime start = DateTime::currentDateTime();
        if (i > 1) {
            ASSERT_TRUE(rig::waitUntil(
                [&] { return DateTime::diff(DateTime::currentDateTime(), start) >= 1; }));
        }
        const DateTime before = DateTime::currentDateTime();
        std::thread([&] { service->ntpStatusChanged.emit(synced); }).join();
        ASSERT_EQ(events.count("time"), i);
        const DateTime reported =
            DateTime::fromString(events.details("time").back().substr(4), kStamp);
        EXPECT_GE(DateTime::diff(reported, before), 0.0);
        EXPECT_LE(DateTime::diff(DateTime::currentDateTime(), reported), 2.0);
    }

    // The source keeps the service while it lives, and leaves its signal.
    EXPECT_EQ(service.use_count(), 2);
    ntp.reset();
    EXPECT_EQ(service.use_count(), 1);
    service->ntpStatusChanged.emit(synced);
    EXPECT_EQ(events.count("time"), 2u);
}

// The ThingsBoard source against the ThingsBoard peer.
class TbSourceTest : public tbtest::ThingsboardTest {
protected:
    void SetUp() override {
        rig::refuseWhileClockSettable();
        if (HasFatalFailure())
            return;
        tbtest::ThingsboardTest::SetUp();
        if (HasFatalFailure())
            return;
        m_name = "clock-" + std::to_string(getpid());
        ASSERT_TRUE(rig::writeFile(tokenFile(), "token-A"));
        client = std::make_shared<Thingsboard::Client>();
        client->setUrl(peer().address());
        client->setName(m_name);
        client->connected.connect([this] { connected.add("connected"); });
        client->connect();
        ASSERT_TRUE(connected.waitCount("connected", 1));
    }
    void TearDown() override {
        client.reset();
        Utils::deleteFile(tokenFile());
        tbtest::ThingsboardTest::TearDown();
    }

    std::string tokenFile() const {
        return Utils::combinePath(Utils::getAppPath(), ".token-" + m_name + "-127.0.0.1");
    }

    size_t timeRequests() {
        size_t n = 0;
        for (const auto& m : peer().published("token-A"))
            n += m.payload == R"({"method":"getTime","params":null})" ? 1 : 0;
        return n;
    }

    Events connected;
    std::shared_ptr<Thingsboard::Client> client;

private:
    std::string m_name;
};

TEST_F(TbSourceTest, ReportsTheServerTime) {
    const long long now = DateTime::currentDateTimeUTC().toUnixTime();
    struct Case {
        long long serverTime;
        bool reported;
    };
    const Case cases[] = {
        {now, true},
        {now * 1000, false},        // milliseconds: no time
        {1577836800, false},        // 2020: before this program was built
        {now - 86400 * 365, false}, // a year ago
        {now, false},               // no later than the last report
        {now + 3600, true},
    };
    Events events;
    TB tb(2, client);
    record(tb, events);
    size_t reports = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(peer().setTime(c.serverTime));
        const size_t asked = timeRequests();
        tb.sync();
        ASSERT_TRUE(rig::waitUntil([&] { return timeRequests() == asked + 1; }));
        if (!c.reported)
            continue;
        ++reports;
        ASSERT_TRUE(events.waitCount("time", reports)) << c.serverTime;
        EXPECT_EQ(events.details("time").back(), "tb " + utc(c.serverTime).toString(kStamp));
    }
    // The replies nobody reported are answers all the same; a report for
    // them would have come before the last one.
    EXPECT_EQ(events.count("time"), reports);
}

TEST_F(TbSourceTest, WithoutItsClientItAsksNothing) {
    Events events;
    auto tb = std::make_unique<TB>(2, client);
    record(*tb, events);
    const size_t asked = timeRequests();
    client.reset(); // the source does not keep it
    tb->sync();
    tb.reset();
    EXPECT_EQ(timeRequests(), asked);
    EXPECT_EQ(events.count("time"), 0u);
}

TEST_F(TbSourceTest, GoneSourceHearsNothing) {
    Events events;
    {
        TB tb(2, client);
        record(tb, events);
    }
    ASSERT_TRUE(peer().setTime(DateTime::currentDateTimeUTC().toUnixTime()));
    Events times;
    client->timeReceived.connect([&](long t) { times.add("time", std::to_string(t)); });
    client->getTime();
    ASSERT_TRUE(times.waitCount("time", 1));
    EXPECT_EQ(events.count("time"), 0u);
}

} // namespace

#include "ClockGPS.h"
#include "ClockManager.h"
#include "Url.h"

#include "clock_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using clocktest::kStamp;
using tuvik::Clock::Manager;
using tuvik::Clock::Source;

namespace {

DateTime inSeconds(int seconds) {
    DateTime t = DateTime::currentDateTime();
    t.addSeconds(seconds);
    return t;
}

std::string stamp(const tm& fields) {
    char text[64] = {};
    strftime(text, sizeof(text), kStamp, &fields);
    return text;
}

// A source as the manager sees one: it counts the sync requests and reports
// on a thread of its own, as the real ones do.
class TestSource : public Source {
public:
    using Source::Source;

    void sync() override { ++syncs; }

    void report(const DateTime& t) {
        std::thread([this, t] { setTime(t); }).join();
    }

    // As if the last report were that much older; negative, as if it lay
    // ahead, as after the clock was set back.
    void age(int seconds) {
        DateTime when = lastSync();
        when.addSeconds(-seconds);
        setLastSync(when);
    }

    std::atomic<int> syncs{0};
};

// Stands in for the real clock setter: records each call and answers as told.
class RecordingSetter {
public:
    Manager::TimeSetter function() {
        return [this](const tm& fields) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(stamp(fields));
            return m_answer;
        };
    }
    void answer(bool ok) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = ok;
    }
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    bool m_answer = true;
};

class ClockManagerTest : public clocktest::ClockLogTest {
protected:
    void SetUp() override {
        ClockLogTest::SetUp();
        if (HasFatalFailure())
            return;
        manager = std::make_unique<Manager>(setter.function());
        record(*manager);
    }

    void TearDown() override {
        manager.reset();
        ClockLogTest::TearDown();
    }

    void record(Manager& m) {
        m.sourceChanged.connect([this](std::shared_ptr<Source> old, std::shared_ptr<Source> now,
                                       const std::string& reason) {
            events.add("sourceChanged", (old ? old->toString() : "null") + " -> " +
                                            (now ? now->toString() : "null") + " " + reason);
        });
        m.timeChanged.connect(
            [this](DateTime t) { events.add("timeChanged", t.toString(kStamp)); });
        m.syncRequested.connect([this] { events.add("syncRequested"); });
        m.syncStateChanged.connect(
            [this, &m] { events.add("syncStateChanged", m.synced() ? "synced" : "not synced"); });
    }

    std::shared_ptr<TestSource> add(const std::string& name, int priority) {
        auto source = std::make_shared<TestSource>(name, priority);
        manager->addSource(source);
        return source;
    }

    std::vector<std::string> changes() const { return events.details("sourceChanged"); }

    RecordingSetter setter;
    mqtttest::Events events;
    std::unique_ptr<Manager> manager;
};

TEST_F(ClockManagerTest, StartRunsACycleAtOnceWithTenSecondsAtLeast) {
    auto ntp = add("ntp", 1);
    EXPECT_EQ(ntp->syncs, 1); // addSource asks at once

    manager->start(0);
    EXPECT_EQ(ntp->syncs, 1);
    EXPECT_EQ(count("Started monitoring"), 0);

    manager->start(3);
    EXPECT_EQ(ntp->syncs, 2);
    EXPECT_EQ(count("[Clock::Manager] Started monitoring : interval=10 sec(s)"), 1);
    manager->start(-5); // the same 10 s: nothing
    EXPECT_EQ(ntp->syncs, 2);

    manager->start(60);
    manager->start(60);
    EXPECT_EQ(ntp->syncs, 3);
    EXPECT_EQ(count("interval=60 sec(s)"), 1);

    manager->start(120);
    EXPECT_EQ(ntp->syncs, 4);
    EXPECT_EQ(count("interval=120 sec(s)"), 1);
    EXPECT_EQ(events.count("syncRequested"), 3u);
}

// The interval decides how long a report stays fresh: three intervals, either
// way, for a clock set back leaves the last report ahead of it.
TEST_F(ClockManagerTest, ReportsStayFreshForThreeIntervals) {
    struct Case {
        int seconds;
        int age;
        bool fresh;
    };
    const Case cases[] = {
        {10, 25, true},
        {10, 31, false},
        {60, 175, true},
        {60, 181, false},
        {10, -25, true},
        {10, -31, false},
        {60, -175, true},
        {60, -181, false},
        // 64-bit arithmetic: the capped interval is about 24 days, three of
        // them far more than a week; in 32 bits the window would be garbage.
        {INT_MAX, 7 * 24 * 3600, true},
    };
    for (const Case& c : cases) {
        Manager m(setter.function());
        auto gps = std::make_shared<TestSource>("gps", 0);
        m.addSource(gps);
        m.start(c.seconds);
        gps->report(inSeconds(0));
        gps->age(c.age);
        EXPECT_EQ(m.synced(), c.fresh) << c.seconds << " s, " << c.age << " s old";
    }
    EXPECT_EQ(count("[Clock::Manager] Started monitoring : interval=2147483 sec(s)"), 1);
}

TEST_F(ClockManagerTest, ACycleWithoutSourcesDoesNothing) {
    manager->start(10);
    manager->sync();
    EXPECT_EQ(count("Syncing system clock"), 0);
    EXPECT_EQ(events.count("syncRequested"), 0u);
}

// The road of the current source through the three reasons, with the
// interval at 60 s (fresh for 180 s).
TEST_F(ClockManagerTest, BestFreshSourceIsChosen) {
    auto gps = add("gps", 0);
    auto ntp = add("ntp", 1);
    auto tb = add("tb", 2);
    manager->start(60);

    const DateTime ntpTime = inSeconds(5);
    ntp->report(ntpTime);
    EXPECT_EQ(changes(), (std::vector<std::string>{"null -> ntp(1) NewSource"}));
    EXPECT_EQ(setter.calls(), (std::vector<std::string>{ntpTime.toString(kStamp)}));
    EXPECT_EQ(events.details("timeChanged"), (std::vector<std::string>{ntpTime.toString(kStamp)}));
    EXPECT_EQ(manager->source(), ntp);
    EXPECT_TRUE(manager->synced());

    ntp->age(10);
    gps->report(inSeconds(0));
    EXPECT_EQ(changes().back(), "ntp(1) -> gps(0) BetterSource");
    EXPECT_EQ(setter.calls().size(), 1u); // gps agrees with the clock

    // A worse source while the current one is fresh: ignored.
    tb->report(inSeconds(100));
    EXPECT_EQ(changes().size(), 2u);
    EXPECT_EQ(setter.calls().size(), 1u);
    EXPECT_EQ(manager->source(), gps);

    // Past the window the next report takes over, whatever its priority.
    gps->age(200);
    EXPECT_FALSE(manager->synced());
    const DateTime tbTime = inSeconds(110);
    tb->report(tbTime);
    EXPECT_EQ(changes().back(), "gps(0) -> tb(2) LostSource");
    EXPECT_EQ(setter.calls().back(), tbTime.toString(kStamp));
    EXPECT_TRUE(manager->synced());

    // ... and the better one takes over again at its next report.
    gps->report(inSeconds(1));
    EXPECT_EQ(changes().back(), "tb(2) -> gps(0) BetterSource");

    // The current source's own reports set the clock without a change.
    const DateTime again = inSeconds(30);
    gps->report(again);
    EXPECT_EQ(changes().size(), 4u);
    EXPECT_EQ(setter.calls().back(), again.toString(kStamp));

    manager->sync();
    const std::string text = log->text();
    EXPECT_NE(text.find("[Clock::Manager] Syncing system clock with 3 sources :"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[Clock::Manager\]   - \[0\] gps )"
                                                   R"(\(synced=yes, lastSync=[0-9T:-]{19}\) )"
                                                   R"(\[CURRENT\])")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(- \[2\] tb  \(synced=yes, lastSync=)"
                                                   R"([0-9T:-]{19}\) (?!\[))")))
        << text;
    EXPECT_EQ(count("[CURRENT]"), 1);
}

// A report within 2 s of the system clock only says so; beyond, the clock is
// set. A report is whole seconds, so a second may tick between the report and
// the comparison: the offsets keep clear of the edge either way.
TEST_F(ClockManagerTest, OnlyReportsMoreThanTwoSecondsAwaySetTheClock) {
    struct Case {
        int offset;
        bool set;
    };
    const Case cases[] = {{0, false}, {2, false}, {-1, false}, {5, true}, {-5, true}};
    manager->start(60);
    size_t sets = 0;
    for (const Case& c : cases) {
        const int before = count("System clock is synced (delta=");
        // A source of its own each: one source's times only go forward.
        add("ntp", 0)->report(inSeconds(c.offset));
        sets += c.set ? 1 : 0;
        EXPECT_EQ(setter.calls().size(), sets) << c.offset;
        EXPECT_EQ(count("System clock is synced (delta="), before + (c.set ? 0 : 1)) << c.offset;
        // The hardware clock follows each set on the manager's worker.
        EXPECT_TRUE(rig::waitUntil([&] { return fakeCalls("hwclock").size() == sets; }))
            << c.offset;
    }
    EXPECT_EQ(fakeCalls("hwclock"), std::vector<std::string>(sets, "-w -u"));
    EXPECT_TRUE(
        std::regex_search(log->text(), std::regex(R"(\[Clock::Manager\] Setting system time )"
                                                  R"(\(curr=[0-9T:-]{19}, diff=-?[4-6]\) : )")))
        << log->text();
}

TEST_F(ClockManagerTest, FailingHardwareClockIsLoggedAndTheTimeStillChanges) {
    setFakeExitCode("hwclock", 1);
    auto gps = add("gps", 0);
    manager->start(60);
    gps->report(inSeconds(600));
    EXPECT_EQ(events.count("timeChanged"), 1u);
    EXPECT_TRUE(manager->synced());
    EXPECT_TRUE(rig::waitUntil(
        [&] { return count("[Clock::Manager] ERROR: Could not sync hardware clock : ret=256"); }));
    EXPECT_EQ(fakeCalls("hwclock"), (std::vector<std::string>{"-w -u"}));
}

// hwclock waits for the clock's next second, or longer: the report that set
// the clock, on its source's thread (the MQTT library's receive thread for
// GPS), returns meanwhile, and the write comes after it. A manager that goes
// while the write is under way still lets it end.
TEST_F(ClockManagerTest, HardwareClockIsWrittenOffTheReportingThread) {
    auto gps = add("gps", 0);
    manager->start(60);
    holdFake("hwclock");
    // Every report runs on a thread of its own and is waited for a bounded
    // time, so one that waits for hwclock is named, not left to hang the test.
    std::vector<std::thread> reporters;
    auto reported = [&](const std::vector<long>& offsets) {
        auto returned = std::make_shared<std::atomic<bool>>(false);
        reporters.emplace_back([this, gps, offsets, returned] {
            for (long offset : offsets)
                gps->report(inSeconds(offset));
            *returned = true;
        });
        return rig::waitUntil([&] { return returned->load(); });
    };
    struct Joined {
        std::function<void()> join;
        ~Joined() { join(); }
    } joined{[&] {
        releaseFake("hwclock");
        for (std::thread& thread : reporters)
            thread.join();
    }};

    EXPECT_TRUE(reported({600})) << "the report waited for hwclock";
    ASSERT_TRUE(rig::waitUntil([&] { return fakeCalls("hwclock").size() == 1; }));
    EXPECT_EQ(events.count("timeChanged"), 1u);
    EXPECT_TRUE(manager->synced());

    // Two more sets while the write is held: one write follows for both.
    EXPECT_TRUE(reported({700, 800})) << "a report waited for the held hwclock";
    EXPECT_EQ(events.count("timeChanged"), 3u);
    releaseFake("hwclock");
    EXPECT_TRUE(rig::waitUntil([&] { return fakeCalls("hwclock").size() == 2; }));
    manager.reset();
    EXPECT_EQ(fakeCalls("hwclock").size(), 2u);
}

// A clock that could not be set is not called synced, until a report agrees
// with it or a later attempt works.
TEST_F(ClockManagerTest, RefusedSetterLeavesTheClockUnsynced) {
    setter.answer(false);
    auto gps = add("gps", 0);
    manager->start(60);
    gps->report(inSeconds(600));
    EXPECT_EQ(setter.calls().size(), 1u);
    EXPECT_TRUE(fakeCalls("hwclock").empty());
    EXPECT_EQ(events.count("timeChanged"), 0u);
    EXPECT_EQ(manager->source(), gps); // still the current source
    EXPECT_FALSE(manager->synced());

    // One source's times only go forward: a renewed source of the name
    // reports the agreeing time, and takes the place without a change.
    gps = add("gps", 0);
    gps->report(inSeconds(0));
    EXPECT_TRUE(manager->synced());

    gps->report(inSeconds(600));
    EXPECT_FALSE(manager->synced());
    setter.answer(true);
    gps->report(inSeconds(601));
    EXPECT_TRUE(manager->synced());
    EXPECT_EQ(events.count("timeChanged"), 1u);
    EXPECT_EQ(changes(), (std::vector<std::string>{"null -> gps(0) NewSource"}));
}

// Never started, no source is ever fresh: every report takes over (or keeps)
// the current place and sets the clock.
TEST_F(ClockManagerTest, WithoutStartEveryReportTakesOver) {
    auto gps = add("gps", 0);
    auto ntp = add("ntp", 1);
    ntp->report(inSeconds(5));
    ntp->report(inSeconds(10));
    gps->report(inSeconds(15));
    ntp->report(inSeconds(20));
    EXPECT_EQ(changes(),
              (std::vector<std::string>{"null -> ntp(1) NewSource", "ntp(1) -> gps(0) LostSource",
                                        "gps(0) -> ntp(1) LostSource"}));
    EXPECT_EQ(setter.calls().size(), 4u);
    EXPECT_FALSE(manager->synced());

    manager->sync();
    EXPECT_EQ(count("(synced=no , lastSync="), 2);
    EXPECT_EQ(count("] ntp (synced=no , lastSync="), 1);
    EXPECT_EQ(count("[CURRENT]"), 1);
    EXPECT_EQ(count("Stopped monitoring"), 0);
    manager.reset();
    EXPECT_EQ(count("Stopped monitoring"), 0); // never started, nothing to stop
}

TEST_F(ClockManagerTest, SourcesAreKnownByName) {
    EXPECT_FALSE(manager->synced());
    EXPECT_EQ(manager->source(), nullptr);
    auto first = add("gps", 0);
    auto second = add("gps", 3);
    EXPECT_EQ(manager->findSource("gps"), second);
    EXPECT_EQ(manager->findSource("tb"), nullptr);
    EXPECT_EQ(count("[Clock::Manager] Adding source : gps(3)"), 1);

    // The replaced object is no longer heard; the new one is.
    first->report(inSeconds(30));
    EXPECT_TRUE(changes().empty());
    second->report(inSeconds(30));
    EXPECT_EQ(changes(), (std::vector<std::string>{"null -> gps(3) NewSource"}));

    // One that was never added is not heard.
    TestSource stranger("tb", 0);
    stranger.timeSynced.connect(
        [this](const Source* s, DateTime t) { manager->onTimeSynced(s, t); });
    stranger.report(inSeconds(60));
    EXPECT_EQ(changes().size(), 1u);
    EXPECT_EQ(setter.calls().size(), 1u);
    manager->addSource(nullptr);
    EXPECT_EQ(manager->findSource(""), nullptr);
}

// Sources reporting at the same moment on their threads: each decision is
// taken whole, so the changes form one chain from none to the current source.
TEST_F(ClockManagerTest, SimultaneousReportsChangeTheSourceConsistently) {
    for (int round = 0; round < 20; ++round) {
        std::mutex mutex;
        std::map<Source*, Source*> next; // old -> new, null for none
        Manager m(setter.function());
        m.sourceChanged.connect(
            [&](std::shared_ptr<Source> old, std::shared_ptr<Source> now, const std::string&) {
                std::lock_guard<std::mutex> lock(mutex);
                EXPECT_EQ(next.count(old.get()), 0u) << "two changes away from the same source";
                next[old.get()] = now.get();
            });
        std::vector<std::shared_ptr<TestSource>> sources;
        for (int i = 0; i < 8; ++i) {
            sources.push_back(std::make_shared<TestSource>("s" + std::to_string(i), i));
            m.addSource(sources.back());
        }
        m.start(60);
        rig::onThreads(8, [&](int i) {
            sources[static_cast<size_t>(i)]->setTime(inSeconds(0));
            return std::string();
        });
        std::lock_guard<std::mutex> lock(mutex);
        Source* at = nullptr;
        size_t steps = 0;
        while (next.count(at) && steps <= next.size()) {
            Source* to = next[at];
            if (at) {
                EXPECT_LT(to->priority(), at->priority());
            }
            at = to;
            ++steps;
        }
        EXPECT_EQ(steps, next.size()) << "round " << round;
        EXPECT_EQ(at, m.source().get()) << "round " << round;
    }
}

// The manager goes while a source's report is under way: the report finishes
// first, and nothing reaches the manager afterwards.
TEST_F(ClockManagerTest, GoesOnlyAfterAReportUnderWay) {
    auto gps = add("gps", 0);
    manager->start(60);
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false;
    manager->sourceChanged.connect(
        [&](std::shared_ptr<Source>, std::shared_ptr<Source>, const std::string&) {
            std::unique_lock<std::mutex> lock(mutex);
            inside = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    std::thread reporter([&] { gps->timeSynced.emit(gps.get(), inSeconds(600)); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    std::thread destroyer([&] {
        manager.reset();
        events.add("manager gone");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // room for a wrong order
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    reporter.join();
    destroyer.join();
    // The report was finished whole before the manager was gone.
    ASSERT_EQ(events.count("timeChanged"), 1u);
    ASSERT_EQ(events.count("manager gone"), 1u);
    EXPECT_LT(events.times("timeChanged")[0], events.times("manager gone")[0]);
    EXPECT_EQ(count("[Clock::Manager] Stopped monitoring"), 1);

    // The source outlives the manager; its reports reach nothing now.
    gps->report(inSeconds(900));
    EXPECT_EQ(setter.calls().size(), 1u);
}

// Runs the body on a thread of its own; a body that has not ended in time
// fails the test and ends the process, whose threads are then stuck for good,
// after `cleanup` (the peers the test started must not outlive it).
void endsWithin(std::chrono::seconds limit, const std::string& what,
                const std::function<void()>& body, const std::function<void()>& cleanup) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([body, done] {
        body();
        done->set_value();
    }).detach();
    if (ended.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " still hangs after " << limit.count() << " s";
        cleanup();
        std::fflush(stdout);
        // Straight to the kernel: an exit hook of the sanitizers would wait
        // on the stuck threads.
        syscall(SYS_exit_group, 1);
    }
}

// A source whose sync calls into the MQTT library, as the GPS and ThingsBoard
// sources do, once armed.
class LibrarySource : public Source {
public:
    explicit LibrarySource(std::function<void()> call)
        : Source("ntp", 1), m_call(std::move(call)) {}
    void sync() override {
        if (armed)
            m_call();
    }
    std::atomic<bool> armed{false};

private:
    std::function<void()> m_call;
};

// The MQTT library's receive thread holds the library's lock while a GPS time
// is reported, and the report needs the manager's lock; a source's sync that
// called into the library under the manager's lock would wait for the receive
// thread for ever. Either way into a sync, it completes.
TEST_F(ClockManagerTest, SyncIntoTheLibraryWhileAReportArrivesCompletes) {
    rig::Broker broker(path("broker"));
    ASSERT_TRUE(broker.start()) << broker.log();
    mqtttest::Peer peer(broker.address(), "gps-receiver");
    ASSERT_TRUE(peer.connect());
    const std::string url = "gps://127.0.0.1:" + std::to_string(broker.port()) + "/gnss/time";
    const std::string subscribed = "Received SUBSCRIBE from wendro_gpsclksrc_";

    for (const bool byAdding : {true, false}) {
        Manager m(setter.function());
        auto gps = std::make_shared<tuvik::Clock::GPS>(0, Url(url));
        const int before = clocktest::occurrences(broker.log(), subscribed);
        m.addSource(gps); // subscribes once connected
        ASSERT_TRUE(rig::waitUntil([&] {
            return clocktest::occurrences(broker.log(), subscribed) > before;
        })) << broker.log();
        const DateTime reported = gps->lastSync();
        std::atomic<bool> called{false};
        auto library = std::make_shared<LibrarySource>([&] {
            // The GPS time arrives; its report is under way on the receive thread ...
            peer.publish("gnss/time", nlohmann::json{{"timestamp", clocktest::gpsStamp()}}.dump());
            rig::waitUntil([&] { return !(gps->lastSync() == reported); });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // ... while this sync asks the library whether GPS is connected.
            gps->sync();
            called = true;
        });
        if (!byAdding)
            m.addSource(library);
        library->armed = true;
        endsWithin(
            std::chrono::seconds(30), byAdding ? "addSource" : "sync",
            [&] {
                if (byAdding)
                    m.addSource(library);
                else
                    m.sync();
            },
            [&] { broker.stop(); });
        EXPECT_TRUE(called);
        EXPECT_TRUE(rig::waitUntil([&] { return m.source() == gps; })) << byAdding;
    }
}

// What was said about the clock with a source change, or since, is said
// again when the outcome of a set makes it untrue, and only then.
TEST_F(ClockManagerTest, OutcomeOfASetThatChangesTheSyncedStateIsAnnounced) {
    auto gps = add("gps", 0);
    manager->start(60);
    setter.answer(false);
    // A change to gps, then a failed set: its outcome is announced.
    gps->report(inSeconds(600));
    EXPECT_EQ(changes(), (std::vector<std::string>{"null -> gps(0) NewSource"}));
    EXPECT_EQ(events.details("syncStateChanged"), (std::vector<std::string>{"not synced"}));
    // Failing again says nothing new.
    gps->report(inSeconds(700));
    EXPECT_EQ(events.count("syncStateChanged"), 1u);
    // A set that works: synced again.
    setter.answer(true);
    gps->report(inSeconds(800));
    EXPECT_EQ(events.details("syncStateChanged"),
              (std::vector<std::string>{"not synced", "synced"}));
    // An already current source whose time cannot be set.
    setter.answer(false);
    gps->report(inSeconds(900));
    EXPECT_EQ(events.details("syncStateChanged"),
              (std::vector<std::string>{"not synced", "synced", "not synced"}));
    // Every announcement came after what it corrects.
    const auto times = events.times("syncStateChanged");
    EXPECT_LT(events.times("sourceChanged")[0], times[0]);
}

// Between a source change and its set the clock is not yet synced, so what is
// composed then on any thread never claims it; the set's outcome follows.
TEST_F(ClockManagerTest, ChangedSourceIsSyncedOnlyOnceItsSetIsDone) {
    std::vector<bool> syncedAtChange;
    manager->sourceChanged.connect(
        [&](std::shared_ptr<Source>, std::shared_ptr<Source>, const std::string&) {
            syncedAtChange.push_back(manager->synced());
        });
    auto gps = add("gps", 1);
    auto tb = add("tb", 0);
    manager->start(60);
    gps->report(inSeconds(600)); // set
    setter.answer(false);
    tb->report(inSeconds(700)); // better, cannot be set
    EXPECT_EQ(changes(), (std::vector<std::string>{"null -> gps(1) NewSource",
                                                   "gps(1) -> tb(0) BetterSource"}));
    EXPECT_EQ(syncedAtChange, (std::vector<bool>{false, false}));
    EXPECT_EQ(events.details("syncStateChanged"),
              (std::vector<std::string>{"synced", "not synced"}));
    EXPECT_FALSE(manager->synced());
}

// One source of a name at a time: a renewed one takes the place, also as the
// current source, without a change; a removed one takes the current place
// with it, and neither is heard again.
TEST_F(ClockManagerTest, RenewedAndRemovedSourcesAreNoLongerHeard) {
    auto old = add("tb", 0);
    manager->start(60);
    old->report(inSeconds(0));
    EXPECT_EQ(changes(), (std::vector<std::string>{"null -> tb(0) NewSource"}));

    auto renewed = add("tb", 0);
    EXPECT_EQ(manager->source(), renewed);
    old->report(inSeconds(100)); // not heard: no set
    EXPECT_TRUE(setter.calls().empty());
    renewed->report(inSeconds(1));
    EXPECT_EQ(changes().size(), 1u);

    manager->removeSource("tb");
    EXPECT_EQ(changes().back(), "tb(0) -> null LostSource");
    EXPECT_EQ(manager->source(), nullptr);
    EXPECT_EQ(manager->findSource("tb"), nullptr);
    EXPECT_FALSE(manager->synced());
    renewed->report(inSeconds(200));
    EXPECT_TRUE(setter.calls().empty());
    manager->removeSource("tb"); // nothing left to remove
    EXPECT_EQ(changes().size(), 2u);

    auto next = add("tb", 0);
    next->report(inSeconds(2));
    EXPECT_EQ(changes().back(), "null -> tb(0) NewSource");
    EXPECT_EQ(count("[Clock::Manager] Removing source : tb(0)"), 1);
}

// A retained GPS time with nobody publishing any more comes back at every
// cycle; the clock is set from it once.
TEST_F(ClockManagerTest, RetainedGpsTimeSetsTheClockOnce) {
    rig::Broker broker(path("broker"));
    ASSERT_TRUE(broker.start()) << broker.log();
    {
        mqtttest::Peer publisher(broker.address(), "gps-receiver");
        ASSERT_TRUE(publisher.connect());
        ASSERT_TRUE(publisher.publish(
            "gnss/time", nlohmann::json{{"timestamp", clocktest::gpsStamp(600)}}.dump(), 0, true));
    }
    const std::string unsubscribed = "Received UNSUBSCRIBE from wendro_gpsclksrc_";
    manager->addSource(std::make_shared<tuvik::Clock::GPS>(
        0, Url("gps://127.0.0.1:" + std::to_string(broker.port()) + "/gnss/time")));
    for (int cycle = 1; cycle <= 3; ++cycle) {
        ASSERT_TRUE(rig::waitUntil([&] {
            return clocktest::occurrences(broker.log(), unsubscribed) >= cycle;
        })) << broker.log();
        manager->sync();
    }
    ASSERT_TRUE(rig::waitUntil([&] {
        return clocktest::occurrences(broker.log(), unsubscribed) >= 4;
    })) << broker.log();
    EXPECT_EQ(setter.calls().size(), 1u);
    EXPECT_EQ(changes().size(), 1u);
}

} // namespace

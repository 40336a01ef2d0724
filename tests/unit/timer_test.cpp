/*
 * Timer tests: one-shot and periodic firing, a restart moving the expiry, stop on an idle timer,
 * zero and negative intervals, and heavy stop/start churn. They also cover destroying a timer
 * while it runs or from its own slot, slots that throw, and converting seconds to milliseconds.
 * timeout and stopped are emitted from the timer's own thread. Tests block on stopped.semaphore,
 * or call stopAndWait, to learn that the thread has ended.
 */
#include "Clock.h"
#include "Rig.h"
#include "Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// Records the real-time clock at each timeout and counts the stops.
struct Recorder {
    // The timeout slot runs on the timer's thread, so times is guarded by mutex; stops is atomic
    // for the same reason.
    explicit Recorder(Timer& timer) {
        timer.timeout.connect([this] {
            std::lock_guard<std::mutex> lock(mutex);
            times.push_back(Clock::millis());
        });
        timer.stopped.connect([this] { ++stops; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
    std::mutex mutex;
    std::vector<double> times;
    std::atomic<int> stops{0};
};
} // namespace

TEST(Timer, OneShotFiresOnceThenStops) {
    Timer timer(Timer::OneShot);
    Recorder rec(timer);
    double start = Clock::millis();
    timer.start(100);
    EXPECT_TRUE(timer.running());
    EXPECT_EQ(timer.interval(), 100);
    // Returns once the one-shot has fired and its thread has reported stopped.
    ASSERT_TRUE(timer.stopped.semaphore.Wait(10000));
    EXPECT_EQ(rec.count(), 1u);
    EXPECT_GE(rec.times[0] - start, 95.0); // never early
    EXPECT_FALSE(timer.running());
    EXPECT_EQ(rec.stops.load(), 1);
}

TEST(Timer, PeriodicUntilStoppedWithOneStopped) {
    Timer timer(Timer::Periodic);
    Recorder rec(timer);
    timer.start(10);
    ASSERT_TRUE(rig::waitUntil([&] { return rec.count() >= 3; }));
    // stop hands back the stopped signal, so the caller can wait on its semaphore for the thread
    // to end.
    Signal<>& stopped = timer.stop();
    ASSERT_TRUE(stopped.semaphore.Wait(10000));
    size_t fired = rec.count();
    EXPECT_FALSE(timer.running());
    EXPECT_EQ(rec.stops.load(), 1);
    // Nothing more after the stop.
    Semaphore pause("", 0, 1);
    // A semaphore nobody posts acts as a 50 ms sleep, after which no further timeouts may have
    // arrived.
    pause.Wait(50);
    EXPECT_EQ(rec.count(), fired);
}

TEST(Timer, StopOnIdleTimerEmitsNothing) {
    Timer timer(Timer::Periodic);
    Recorder rec(timer);
    timer.stop();
    // A timer that was never started has no thread to end, so stop neither emits stopped nor posts
    // its semaphore.
    EXPECT_FALSE(timer.stopped.semaphore.Wait(0));
    EXPECT_EQ(rec.stops.load(), 0);
}

TEST(Timer, RestartMovesTheExpiry) {
    Timer timer(Timer::OneShot);
    Recorder rec(timer);
    timer.start(300);
    Semaphore pause("", 0, 1);
    // Restarting 150 ms into a 300 ms one-shot moves the expiry to 300 ms after the restart, about
    // 450 ms after the first start, and it fires only once.
    pause.Wait(150);
    double restarted = Clock::millis();
    timer.start(300);
    ASSERT_TRUE(timer.stopped.semaphore.Wait(10000));
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_GE(rec.times[0] - restarted, 295.0);
}

TEST(Timer, OneShotRestartedFromItsSlotFiresAgainOnSameThread) {
    Timer timer(Timer::OneShot);
    std::vector<std::thread::id> threads;
    std::atomic<int> stops{0};
    // On the first fire the slot restarts the one-shot from inside timeout; the second fire must
    // come from the same thread, with a single stopped.
    timer.timeout.connect([&] {
        threads.push_back(std::this_thread::get_id());
        if (threads.size() == 1)
            timer.start(20);
    });
    timer.stopped.connect([&] { ++stops; });
    timer.start(10);
    ASSERT_TRUE(timer.stopped.semaphore.Wait(10000));
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_EQ(stops.load(), 1);
}

TEST(Timer, ZeroRepeatsAndNegativeNeverExpires) {
    Timer zero(Timer::Periodic);
    Recorder rec(zero);
    // With interval 0 a periodic timer keeps firing without a pause, so 50 timeouts arrive
    // quickly.
    zero.start(0);
    ASSERT_TRUE(rig::waitUntil([&] { return rec.count() >= 50; }));
    EXPECT_TRUE(zero.stopAndWait());

    Timer never(Timer::OneShot);
    Recorder none(never);
    // A negative interval never expires, yet the timer runs: stopAndWait ends it with exactly one
    // stopped.
    never.start(-1);
    never.start(-1); // stray wakes must not fire it
    Semaphore pause("", 0, 1);
    pause.Wait(50);
    EXPECT_EQ(none.count(), 0u);
    EXPECT_TRUE(never.stopAndWait());
    EXPECT_EQ(none.stops.load(), 1);
}

TEST(Timer, StopThenStartKeepsExactlyOneThread) {
    Timer timer(Timer::Periodic);
    std::mutex mutex;
    std::vector<std::thread::id> ids;
    std::atomic<int> stops{0};
    timer.timeout.connect([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(std::this_thread::get_id());
    });
    timer.stopped.connect([&] { ++stops; });
    // Each round mixes a stop between two starts, 200 times over. stopped may be emitted once per
    // ended thread, hence only at least one is required.
    for (int round = 0; round < 200; ++round) {
        timer.start(1);
        timer.stop();
        timer.start(1);
    }
    ASSERT_TRUE(rig::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.size() >= 20;
    }));
    EXPECT_TRUE(timer.stopAndWait());
    int endedThreads = stops.load();
    // Each ended thread said so once; at the end none is left counting.
    EXPECT_GE(endedThreads, 1);
    std::lock_guard<std::mutex> lock(mutex);
    // waitUntil required at least 20 timeouts, so the last 10 exist, and all must come from one
    // thread id.
    std::vector<std::thread::id> last(ids.end() - 10, ids.end());
    for (auto id : last)
        EXPECT_EQ(id, last.front()); // one counting thread at a time
    EXPECT_FALSE(timer.running());
}

TEST(Timer, DestroyedWhileRunningAndFromItsOwnSlot) {
    {
        auto timer = std::make_unique<Timer>(Timer::Periodic);
        std::atomic<int> fired{0};
        timer->timeout.connect([&] { ++fired; });
        timer->start(1);
        ASSERT_TRUE(rig::waitUntil([&] { return fired.load() > 2; }));
        // fired stays in scope past the reset, so a late timeout from the lingering thread still
        // writes to a live variable.
        timer.reset(); // the thread lives on briefly; it must not touch the timer
    }
    {
        std::atomic<bool> done{false};
        Timer* timer = new Timer(Timer::Periodic);
        timer->timeout.connect([&] {
            // The slot deletes its own timer during the timeout; done is set afterwards, so the
            // test observes that the slot returned.
            delete timer;
            done = true;
        });
        timer->start(5);
        ASSERT_TRUE(rig::waitUntil([&] { return done.load(); }));
    }
}

TEST(Timer, StopAndWaitWaitsForTheThread) {
    Timer timer(Timer::Periodic);
    std::atomic<bool> inSlot{false};
    std::atomic<bool> slotDone{false};
    timer.timeout.connect([&] {
        inSlot = true;
        // The slot takes about 50 ms, so stopAndWait returning while the slot ran would leave
        // slotDone false.
        Semaphore("", 0, 1).Wait(50);
        slotDone = true;
    });
    timer.start(1);
    ASSERT_TRUE(rig::waitUntil([&] { return inSlot.load(); }));
    EXPECT_TRUE(timer.stopAndWait());
    EXPECT_TRUE(slotDone.load());
    EXPECT_FALSE(timer.running());
}

TEST(Timer, ThrowingSlotIsContained) {
    Timer timer(Timer::Periodic);
    std::atomic<int> fired{0};
    timer.timeout.connect([&] {
        ++fired;
        // The exception is thrown on the timer's thread. The timer must go on firing (three times
        // at least) and still stop normally, rather than the process terminating.
        throw std::runtime_error("slot failed");
    });
    timer.start(1);
    ASSERT_TRUE(rig::waitUntil([&] { return fired.load() >= 3; }));
    EXPECT_TRUE(timer.stopAndWait());
}

// Configured seconds must not wrap in 32-bit milliseconds: 4294968 s would be 704 ms.
TEST(Timer, SecondsBecomeMillisecondsCappedAtTheIntRange) {
    // Seconds are multiplied by 1000 and clamped to the int range. 2147483 s gives 2147483000,
    // which fits below INT_MAX (2147483647), while 2147484 s would give 2147484000 and becomes
    // INT_MAX. The negative side clamps to INT_MIN.
    const std::pair<long long, int> cases[] = {
        {0, 0},
        {1, 1000},
        {-5, -5000},
        {2147483, 2147483000},
        {2147484, INT_MAX},
        {4294968, INT_MAX},
        {LLONG_MAX, INT_MAX},
        {-2147484, INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Timer::msFromSeconds(c.first), c.second) << c.first;
}

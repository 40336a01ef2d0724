/*
 * Unit tests for the threading primitives: Semaphore counting, timed waits and deadline
 * arithmetic; the Thread run and join lifecycle; Mutex exclusion; and OneAtATime, which merges
 * asks made during a make into one further make. Cross-thread checks use 10 s limits, so a slow
 * machine fails only on a real hang. rig::waitUntil waits for states that other threads reach.
 */
#include "Clock.h"
#include "Rig.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

TEST(Semaphore, CountsPostsBeyondMaxAndClampsInitial) {
    Semaphore a("", 0, 1);
    // With a maximum of 1, three posts still give three successful zero-timeout waits, so the
    // maximum does not cap posts.
    EXPECT_TRUE(a.Post(3));
    EXPECT_TRUE(a.Wait(0));
    EXPECT_TRUE(a.Wait(0));
    EXPECT_TRUE(a.Wait(0));
    EXPECT_FALSE(a.Wait(0));

    // The initial count of 5 is clamped to the maximum of 2, so only two waits succeed.
    Semaphore b("", 5, 2);
    EXPECT_EQ(b.GetMaxCount(), 2u);
    EXPECT_TRUE(b.Wait(0));
    EXPECT_TRUE(b.Wait(0));
    EXPECT_FALSE(b.Wait(0));

    Semaphore c("", 0, 1);
    EXPECT_TRUE(c.Post(0)); // 0 counts as one post
    EXPECT_TRUE(c.Wait(0));
    EXPECT_FALSE(c.Wait(0));
}

TEST(Semaphore, TimedWaitEndsAtDeadlineOrOnPost) {
    Semaphore s("", 0, 1);
    double start = Clock::millis();
    EXPECT_FALSE(s.Wait(50));
    // Checks the failed wait did not return early, allowing 5 ms of slack below the 50 ms asked
    // for.
    EXPECT_GE(Clock::elapsedMillis(start), 45.0);

    // The post may land before or after Wait starts blocking; either way Wait must return true.
    std::thread poster([&] { s.Post(1); });
    EXPECT_TRUE(s.Wait(10000));
    poster.join();
}

TEST(Semaphore, DeadlineCarriesNanosecondsIntoSeconds) {
    struct Case {
        time_t sec;
        long nsec;
        int ms;
        time_t wantSec;
        long wantNsec;
    };
    // Example from the first case: 600000000 ns plus 1500 ms gives 2100000000 ns, which carries 2
    // s, leaving 102 s and 100000000 ns. The last case adds INT_MAX ms, which is 2147483 s and 647
    // ms, without overflowing.
    const Case cases[] = {
        {100, 600000000, 1500, 102, 100000000}, // the next-but-one second
        {100, 0, 999, 100, 999000000},
        {100, 999999999, 1, 101, 999999},
        {100, 0, 1000, 101, 0},
        {100, 500, 2147483647, 100 + 2147483, 647000500},
    };
    for (const Case& c : cases) {
        timespec now{c.sec, c.nsec};
        timespec until = Semaphore::deadline(now, c.ms);
        EXPECT_EQ(until.tv_sec, c.wantSec) << c.ms;
        EXPECT_EQ(until.tv_nsec, c.wantNsec) << c.ms;
    }
}

TEST(Semaphore, EachPostReleasesExactlyOneWaiter) {
    Semaphore s("", 0, 1);
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i)
        waiters.emplace_back([&] {
            if (s.Wait(10000))
                ++taken;
        });
    // One post of 8 counts as eight posts, so all eight waiters get through and the count is back
    // to zero afterwards.
    s.Post(8);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(taken.load(), 8);
    EXPECT_FALSE(s.Wait(0));
}

namespace {
// Records how often its task ran and what join() returned from inside its own thread (-1 until
// tried, then 0 or 1), then spins until release is set.
struct Body : Thread {
    Body() : Thread(nullptr, nullptr) {}
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    std::atomic<int> selfJoin{-1};
    void task(void*) override {
        ++runs;
        selfJoin = join() ? 1 : 0;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

void setFlag(void* data) {
    static_cast<std::atomic<int>*>(data)->store(42);
}
} // namespace

TEST(Thread, RunsCallbackWithUserDataAndJoins) {
    std::atomic<int> value{0};
    Thread thread(&setFlag, nullptr);
    ASSERT_TRUE(thread.run(&value)); // the argument becomes the user data
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(value.load(), 42);
    EXPECT_FALSE(thread.join()); // nothing left to join
}

// One Body object is run twice; the second run is allowed only after the first thread has been
// joined.
TEST(Thread, RefusesSecondRunUntilJoinedAndSelfJoinFails) {
    Body body;
    ASSERT_TRUE(body.run(nullptr));
    EXPECT_TRUE(body.isRunning()); // marked before the thread even starts
    EXPECT_FALSE(body.run(nullptr));
    ASSERT_TRUE(rig::waitUntil([&] { return body.selfJoin.load() != -1; }));
    EXPECT_EQ(body.selfJoin.load(), 0); // joining itself returns at once with false
    body.release = true;
    ASSERT_TRUE(rig::waitUntil([&] { return !body.isRunning(); }));
    // Ended but not joined: the handle is still owned, so no new thread.
    EXPECT_FALSE(body.run(nullptr));
    EXPECT_TRUE(body.join());
    EXPECT_EQ(body.runs.load(), 1);
    // release is still true, so the second run's task returns right after its self-join and the
    // join below completes.
    body.release = true;
    EXPECT_TRUE(body.run(nullptr));
    EXPECT_TRUE(body.join());
    EXPECT_EQ(body.runs.load(), 2);
}

// The thread is never run; terminate alone posts the stop semaphore once, so exactly one
// zero-timeout wait succeeds.
TEST(Thread, TerminatePostsTheStopRequest) {
    Thread thread(nullptr, nullptr);
    EXPECT_TRUE(thread.terminate());
    EXPECT_TRUE(thread.stopSemaphore().Wait(0));
    EXPECT_FALSE(thread.stopSemaphore().Wait(0));
}

TEST(Mutex, LocksAndUnlocks) {
    // Four threads each add 10000 to a plain int under the mutex; any lost update shows as a total
    // below 40000.
    Mutex mutex;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 10000; ++j) {
                ASSERT_TRUE(mutex.lock());
                ++counter;
                ASSERT_TRUE(mutex.unlock());
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

// An ask made while another thread makes one is answered by one more, made
// after it by that thread, or by the thread it hands over to; nobody waits.
TEST(OneAtATime, AnAskWhileOneIsMadeIsAnsweredByOneMoreAfterIt) {
    // Trace: first takes the turn with ask, and its make blocks. Main then asks twice, both
    // answered false, and releases the make. next reports the merged ask, so make runs once more
    // and main releases it. next then returns false, giving made == 2.
    for (bool handOver : {false, true}) {
        SCOPED_TRACE(handOver ? "handed over" : "made by the first");
        OneAtATime turn;
        Semaphore started("", 0, 10), release("", 0, 10);
        std::atomic<int> made{0};
        // Signals started, then blocks until the main thread releases it, so the main thread can
        // ask while a make is in progress.
        auto make = [&] {
            started.Post(1);
            ASSERT_TRUE(release.Wait(10000));
            made.fetch_add(1);
        };
        std::thread first([&] {
            ASSERT_TRUE(turn.ask());
            if (!handOver) {
                while (turn.next())
                    make();
                return;
            }
            ASSERT_TRUE(turn.next());
            make();
            // due reports that asks arrived during the make; the loop that answers them then runs
            // on a new thread, joined at once.
            if (turn.due())
                std::thread([&] {
                    while (turn.next())
                        make();
                }).join();
        });
        ASSERT_TRUE(started.Wait(10000));
        // Two asks meanwhile: neither waits, one more make answers both.
        EXPECT_FALSE(turn.ask());
        EXPECT_FALSE(turn.ask());
        release.Post(1);
        // The 5 s limit stops a dropped ask from hanging the test. Releasing only when a second
        // make started keeps first from being left blocked.
        const bool again = started.Wait(5000);
        EXPECT_TRUE(again) << "the asks made meanwhile were dropped";
        if (again)
            release.Post(1);
        first.join();
        EXPECT_EQ(made.load(), 2);
        // Nothing is left due or being made: the next ask makes at once.
        EXPECT_TRUE(turn.ask());
        // After a winning ask, next yields exactly one make, then false.
        EXPECT_TRUE(turn.next());
        EXPECT_FALSE(turn.next());
    }
}

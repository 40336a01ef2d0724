#include "Rig.h"
#include "Signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

TEST(Signal, IdsOrderAndDisconnect) {
    Signal<int> signal;
    std::vector<int> calls;
    EXPECT_EQ(signal.connect([&](int v) { calls.push_back(10 + v); }), 1);
    EXPECT_EQ(signal.connect([&](int v) { calls.push_back(20 + v); }), 2);
    EXPECT_EQ(signal.connect([&](int v) { calls.push_back(30 + v); }), 3);
    signal.emit(1);
    EXPECT_EQ(calls, (std::vector<int>{11, 21, 31}));

    calls.clear();
    signal.disconnect(2);
    signal.disconnect(99); // never given out: nothing changes
    signal.emit(2);
    EXPECT_EQ(calls, (std::vector<int>{12, 32}));
    signal.disconnect(1);
    EXPECT_EQ(signal.connect([](int) {}), 4); // ids are never reused
}

namespace {
struct Receiver {
    std::string got;
    void onText(const std::string& text) { got += text; }
};
} // namespace

TEST(Signal, MemberSlotsAndReferenceArguments) {
    Signal<const std::string&> signal;
    Receiver receiver;
    signal.connect_member(&receiver, &Receiver::onText);
    signal.emit("a");
    signal.emit("b");
    EXPECT_EQ(receiver.got, "ab");
}

TEST(Signal, EveryEmissionIsCountedForWaiters) {
    Signal<> signal;
    signal.emit(); // no slots: still counted
    EXPECT_TRUE(signal.semaphore.Wait(0));
    EXPECT_FALSE(signal.semaphore.Wait(0));

    for (int i = 0; i < 3; ++i)
        signal.emit();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(signal.semaphore.Wait(-1));
    EXPECT_FALSE(signal.semaphore.Wait(0));

    std::thread emitter([&] { signal.emit(); });
    EXPECT_TRUE(signal.semaphore.Wait(10000));
    emitter.join();
}

TEST(Signal, ThrowingSlotStopsTheEmissionButStillPosts) {
    Signal<> signal;
    std::vector<int> calls;
    signal.connect([&] { calls.push_back(1); });
    signal.connect([&] {
        calls.push_back(2);
        throw std::runtime_error("boom");
    });
    signal.connect([&] { calls.push_back(3); });
    EXPECT_THROW(signal.emit(), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_TRUE(signal.semaphore.Wait(0));

    // The mutex was released: the signal still works.
    signal.disconnect(2);
    calls.clear();
    signal.emit();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));

    Signal<> empty;
    empty.connect(std::function<void()>());
    EXPECT_THROW(empty.emit(), std::bad_function_call);
    EXPECT_TRUE(empty.semaphore.Wait(0));
}

TEST(Signal, EmissionsFromManyThreadsAreAllDelivered) {
    Signal<int> signal;
    std::atomic<long> sum{0};
    signal.connect([&](int v) { sum += v; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 1; i <= 1000; ++i)
                signal.emit(i);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(sum.load(), 8L * 500500L);
    int counted = 0;
    while (signal.semaphore.Wait(0))
        ++counted;
    EXPECT_EQ(counted, 8000);
}

// Slots run outside the signal's lock: one may emit, connect to or disconnect
// from the very signal that calls it, and holds no lock of ours meanwhile.
TEST(Signal, SlotsMayUseTheSignalThatCallsThem) {
    Signal<int> signal;
    std::vector<std::string> calls;
    int once = 0;
    int late = 0;
    once = signal.connect([&](int depth) {
        calls.push_back("once " + std::to_string(depth));
        signal.disconnect(once); // its own connection, from inside
    });
    signal.connect([&](int depth) {
        calls.push_back("nested " + std::to_string(depth));
        EXPECT_EQ(LockCheck::held(), 0);
        if (depth == 0) {
            late = signal.connect([&](int d) { calls.push_back("late " + std::to_string(d)); });
            signal.emit(1);
        }
    });
    signal.emit(0);
    // The nested emission took the list as it was then: without "once", with "late".
    EXPECT_EQ(calls, (std::vector<std::string>{"once 0", "nested 0", "nested 1", "late 1"}));
    calls.clear();
    signal.disconnect(late);
    signal.emit(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"nested 2"}));
}

// Once disconnect returns on another thread, the slot has ended and is not
// called again, even while an emission that took it is still under way.
TEST(Signal, DisconnectWaitsForTheSlotRunningOnAnotherThread) {
    Signal<> signal;
    std::atomic<int> calls{0};
    std::atomic<bool> release{false}, disconnected{false}, endedFirst{false};
    const int id = signal.connect([&] {
        if (++calls > 1)
            return; // later emissions only show whether it is still connected
        while (!release)
            std::this_thread::yield();
        endedFirst = !disconnected.load();
    });
    std::thread emitter([&] { signal.emit(); });
    ASSERT_TRUE(rig::waitUntil([&] { return calls.load() == 1; }));
    std::thread disconnecter([&] {
        signal.disconnect(id);
        disconnected = true;
    });
    // Removed from the list: an emission here no longer reaches it.
    ASSERT_TRUE(rig::waitUntil([&] {
        int before = calls.load();
        signal.emit();
        return calls.load() == before;
    }));
    // A disconnect that did not wait would be back by now.
    rig::waitUntil([&] { return disconnected.load(); }, std::chrono::milliseconds(200));
    release = true;
    disconnecter.join();
    emitter.join();
    EXPECT_TRUE(endedFirst.load());
    const int before = calls.load();
    signal.emit();
    EXPECT_EQ(calls.load(), before);
}

TEST(Signal, DestroyedWhileAnotherThreadEmits) {
    // The destructor waits for the running emission instead of freeing the
    // slots under it.
    auto signal = std::make_unique<Signal<>>();
    std::atomic<bool> entered{false}, release{false}, finished{false};
    signal->connect([&] {
        entered = true;
        while (!release)
            std::this_thread::yield();
        finished = true;
    });
    std::thread emitter([&] { signal->emit(); });
    ASSERT_TRUE(rig::waitUntil([&] { return entered.load(); }));
    std::thread destroyer([&] { signal.reset(); });
    release = true;
    destroyer.join();
    EXPECT_TRUE(finished.load());
    emitter.join();
}

TEST(Signal, SlotMayDestroyItsOwnSignal) {
    struct Owner {
        Signal<> changed;
    };
    auto* owner = new Owner;
    bool after = false;
    owner->changed.connect([&] { delete owner; });
    owner->changed.connect([&] { after = true; });
    owner->changed.emit(); // must neither deadlock nor touch freed memory
    EXPECT_TRUE(after);
}

TEST(LockCheck, EveryLockOfOursCountsWhileHeld) {
    if (!LockCheck::enabled)
        GTEST_SKIP() << "built without WENDRO_LOCK_CHECK";
    CountedMutex plain;
    CountedRecursiveMutex recursive;
    Mutex pthreadMutex;
    EXPECT_EQ(LockCheck::held(), 0);
    {
        std::lock_guard<CountedMutex> a(plain);
        std::lock_guard<CountedRecursiveMutex> b(recursive);
        std::lock_guard<CountedRecursiveMutex> c(recursive);
        EXPECT_EQ(LockCheck::held(), 3);
        ASSERT_TRUE(pthreadMutex.lock());
        EXPECT_EQ(LockCheck::held(), 4);
        // Another thread holds none of them.
        std::thread([] { EXPECT_EQ(LockCheck::held(), 0); }).join();
        pthreadMutex.unlock();
    }
    EXPECT_EQ(LockCheck::held(), 0);
    {
        std::unique_lock<CountedMutex> lock(plain, std::try_to_lock);
        ASSERT_TRUE(lock.owns_lock());
        std::condition_variable_any cv;
        int during = -1;
        std::thread waker([&] {
            std::lock_guard<CountedMutex> other(plain);
            cv.notify_all();
        });
        // Not counted while the wait has let it go; counted again after.
        cv.wait_for(lock, std::chrono::milliseconds(10));
        during = LockCheck::held();
        EXPECT_EQ(during, 1);
        lock.unlock();
        EXPECT_EQ(LockCheck::held(), 0);
        waker.join();
    }
}

// The check sees only the counted types: a standard lock taken anywhere in
// the daemon would let an emit or an MQTT call under it pass unseen.
TEST(LockCheck, EveryLockInTheSourcesIsACountedOne) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(WENDRO_TESTS_DIR).parent_path();
    const std::regex uncounted(
        R"(\bstd::(recursive_)?(timed_)?mutex\b|\bstd::shared(_timed)?_mutex\b|)"
        R"(\bstd::condition_variable\b(?!_any)|\bpthread_(mutex|rwlock|spin)_t\b)");
    int scanned = 0;
    for (const char* top : {"lib", "src"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const fs::path& path = entry.path();
            if (!entry.is_regular_file() ||
                (path.extension() != ".h" && path.extension() != ".cpp"))
                continue;
            // The counted types are built on the standard ones there.
            if (path.stem() == "Thread" && path.parent_path().filename() == "src" &&
                path.parent_path().parent_path().filename() == "Oskadem")
                continue;
            ++scanned;
            std::ifstream in(path);
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                if (line.find("std::") == std::string::npos &&
                    line.find("pthread_") == std::string::npos)
                    continue;
                EXPECT_FALSE(std::regex_search(line, uncounted))
                    << path.string() << ":" << number << ": " << line;
            }
        }
    }
    EXPECT_GT(scanned, 50) << "sources not found under " << root;
}

TEST(LockCheckDeathTest, EmittingUnderALockOfOursAborts) {
    if (!LockCheck::enabled)
        GTEST_SKIP() << "built without WENDRO_LOCK_CHECK";
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    Signal<> signal;
    CountedMutex mutex;
    signal.emit(); // no lock held: fine
    EXPECT_DEATH(
        {
            std::lock_guard<CountedMutex> lock(mutex);
            signal.emit();
        },
        "Signal::emit reached while this thread holds 1 lock");
}

#include "Rig.h"
#include "Signal.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(Signal, EmissionsFromManyThreadsRunOneAtATime) {
    Signal<int> signal;
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<long> sum{0};
    signal.connect([&](int v) {
        if (++inside > 1)
            ++overlap;
        sum += v;
        --inside;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 1; i <= 1000; ++i)
                signal.emit(i);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(sum.load(), 8L * 500500L);
    int counted = 0;
    while (signal.semaphore.Wait(0))
        ++counted;
    EXPECT_EQ(counted, 8000);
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

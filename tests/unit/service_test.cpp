/*
 * Tests for MsgService, driven through Worker, whose handler can be told by each Item to block,
 * throw or send the next Item of a chain. Item counts its live copies, so a test can compare the
 * count before and after sending and see that refused, dropped or discarded messages were
 * destroyed. Worker records each handled Item and the thread that ran it under its mutex, so the
 * test thread can read them. The tests cover a full queue, order per sender on one handler thread,
 * idle timing, sending while stopped, handler exceptions, destruction with messages still queued,
 * and blocking run.
 */
#include "Log.h"
#include "MsgService.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A value that counts its live copies, so dropped messages can be seen freed.
struct Item {
    // Net count of constructed minus destroyed Items, shared by every test in this file, which is
    // why tests compare against a snapshot rather than zero.
    static std::atomic<int> alive;
    int sender = 0;
    int seq = 0;
    bool block = false;
    bool fail = false;
    bool chain = false;
    Item() { ++alive; }
    Item(int s, int q) : sender(s), seq(q) { ++alive; }
    Item(const Item& o)
        : sender(o.sender), seq(o.seq), block(o.block), fail(o.fail), chain(o.chain) {
        ++alive;
    }
    ~Item() { --alive; }
};
std::atomic<int> Item::alive{0};

class Worker : public MsgService<Worker> {
public:
    explicit Worker(int idleMs = 1000) : MsgService<Worker>("Worker", 100, idleMs) {}
    ~Worker() override = default;

    // Each flag in the Item picks a case: block holds the loop, fail throws before anything is
    // recorded, chain re-sends to its own queue.
    void onMessage(const Item& item) {
        if (item.block) {
            blocked = true;
            // Spins until the test sets release, so the loop stays inside this call and later
            // sends can only pile up in the queue.
            while (!release)
                std::this_thread::yield();
        }
        if (item.fail)
            throw std::runtime_error("handler failed");
        // A chain started at seq 0 sends seq 1 through 40, so it handles 41 Items in all, because
        // seq 40 sends nothing.
        if (item.chain && item.seq < 40) {
            Item next(item.sender, item.seq + 1);
            next.chain = true;
            sendMsg(next);
        }
        // handled and threads are read from the test thread, so writes take the same lock that
        // count() takes.
        std::lock_guard<std::mutex> lock(mutex);
        handled.push_back(item);
        threads.insert(std::this_thread::get_id());
    }
    void onIdle() override { ++idles; }
    void finish() { stop(); }

    std::atomic<bool> blocked{false}, release{false};
    std::atomic<int> idles{0};
    std::mutex mutex;
    std::vector<Item> handled;
    std::set<std::thread::id> threads;

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return handled.size();
    }
};

using WorkerPtr = std::shared_ptr<Worker>;
WorkerPtr makeWorker(int idleMs = 1000) {
    // deleteDerived is the shared_ptr's deleter, so a reset goes through MsgService's own deletion
    // path.
    return WorkerPtr(new Worker(idleMs), &MsgService<Worker>::deleteDerived);
}

} // namespace

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::open("wendro-test", true, false);
        Log::setLevel(Log::Debug);
    }
};

// The handler holds the blocker while the test fills the queue. The tests take 100 queued Items as
// the limit set by the Worker constructor.
TEST_F(ServiceTest, FullQueueRefusesAndFreesTheMessage) {
    WorkerPtr worker = makeWorker();
    worker->run(false);
    Item blocker;
    blocker.block = true;
    worker->sendMsg(blocker);
    ASSERT_TRUE(rig::waitUntil([&] { return worker->blocked.load(); }));

    int before = Item::alive.load();
    for (int i = 0; i < 100; ++i)
        worker->sendMsg(Item(0, i));
    // Each temporary Item is destroyed once its call returns, so a rise of exactly 100 means the
    // queue holds 100 copies.
    EXPECT_EQ(Item::alive.load(), before + 100);
    testing::internal::CaptureStderr();
    worker->sendMsg(Item(0, 100));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Worker] Failed to store message in queue"), std::string::npos) << err;
    EXPECT_EQ(Item::alive.load(), before + 100); // the refused one was freed

    worker->release = true;
    // 101 handled Items are the blocker at index 0, followed by seq 0 to 99 at indexes 1 to 100.
    ASSERT_TRUE(rig::waitUntil([&] { return worker->count() == 101; }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(worker->handled[static_cast<size_t>(i) + 1].seq, i);
}

TEST_F(ServiceTest, ManySendersOneHandlerThreadInOrder) {
    WorkerPtr worker = makeWorker();
    worker->run(false);
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < 30; ++i) {
                worker->sendMsg(Item(s, i));
                std::this_thread::yield();
            }
        });
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(rig::waitUntil([&] { return worker->count() == 90; }));
    std::lock_guard<std::mutex> lock(worker->mutex);
    // next[sender] starts at 0 through the map's default, so each sender's Items must arrive as 0,
    // 1, 2 and so on, even when senders interleave.
    std::map<int, int> next;
    for (const Item& item : worker->handled)
        EXPECT_EQ(item.seq, next[item.sender]++) << "sender " << item.sender;
    // Exactly one handler thread, and it is not the test thread.
    EXPECT_EQ(worker->threads.size(), 1u);
    EXPECT_EQ(worker->threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(ServiceTest, IdleRunsOnlyAfterAQuietPeriod) {
    WorkerPtr worker = makeWorker(20);
    worker->run(false);
    ASSERT_TRUE(rig::waitUntil([&] { return worker->idles.load() >= 3; }));

    // A handler that keeps its own queue busy leaves no quiet period.
    Item blocker;
    blocker.block = true;
    worker->sendMsg(blocker);
    ASSERT_TRUE(rig::waitUntil([&] { return worker->blocked.load(); }));
    int idlesBefore = worker->idles.load();
    Item first(7, 0);
    first.chain = true;
    worker->sendMsg(first);
    worker->release = true;
    // 42 is the blocker plus the 41 chained Items. While the chain runs, each handler queues its
    // successor before it returns, so no quiet period occurs.
    ASSERT_TRUE(rig::waitUntil([&] { return worker->count() == 42; }));
    EXPECT_EQ(worker->idles.load(), idlesBefore);
}

// Without run(), sendMsg writes nothing to stderr and the copy is freed. The test expects the id
// counter to have moved by two between the reads, one step for the dropped message.
TEST_F(ServiceTest, NotRunningDropsSilentlyButUsesAnId) {
    Worker worker;
    uint64_t before = BaseMessage::getUniqueId();
    int alive = Item::alive.load();
    testing::internal::CaptureStderr();
    worker.sendMsg(Item(0, 0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(Item::alive.load(), alive);
    EXPECT_EQ(BaseMessage::getUniqueId(), before + 2);
}

TEST_F(ServiceTest, HandlerExceptionIsLoggedAndTheLoopGoesOn) {
    WorkerPtr worker = makeWorker();
    worker->run(false);
    Item bad;
    bad.fail = true;
    testing::internal::CaptureStderr();
    worker->sendMsg(bad);
    worker->sendMsg(Item(1, 1));
    // Only Item(1, 1) is recorded, because the failing Item throws before its push.
    ASSERT_TRUE(rig::waitUntil([&] { return worker->count() == 1; }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Worker] ERROR: handler failed"), std::string::npos) << err;
}

TEST_F(ServiceTest, DestroyingDeletesQueuedMessagesUnhandled) {
    int alive = Item::alive.load();
    testing::internal::CaptureStderr();
    {
        // make_unique has no custom deleter, so the Worker is later released and passed to
        // deleteDerived by hand.
        auto worker = std::make_unique<Worker>();
        worker->run(false);
        Item blocker;
        blocker.block = true;
        worker->sendMsg(blocker);
        ASSERT_TRUE(rig::waitUntil([&] { return worker->blocked.load(); }));
        for (int i = 0; i < 3; ++i)
            worker->sendMsg(Item(0, i));
        // stop comes before release, so the loop exits after the blocker and the three Items still
        // queued must be freed by deletion, which brings alive back to its snapshot.
        worker->finish();
        worker->release = true;
        // The loop ends after the blocker; three messages stay queued.
        MsgService<Worker>::deleteDerived(worker.release());
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Item::alive.load(), alive);
    EXPECT_NE(err.find("[Worker] Service terminated. Bye!"), std::string::npos) << err;
}

TEST_F(ServiceTest, DeleteDerivedStopsARunningThreadedService) {
    WorkerPtr worker = makeWorker(5);
    worker->run(false);
    ASSERT_TRUE(rig::waitUntil([&] { return worker->idles.load() > 0; }));
    worker.reset(); // must not hang nor leave the loop running on freed memory
    SUCCEED();
}

TEST_F(ServiceTest, BlockingRunStatesAndSecondRun) {
    struct Once : MsgService<Once> {
        Once() : MsgService<Once>("Once", 10, 5) {}
        void onStart() override {
            startedRunning = isRunning();
            sendMsg(1);
        }
        // With run(true) the loop runs on the calling thread. onStart queues one int, and its
        // handler calls stop, which lets run return, and isRunning then reads false.
        void onMessage(const int&) { stop(); }
        bool startedRunning = false;
    };
    Once once;
    once.run(true); // returns once the handler stopped it
    EXPECT_TRUE(once.startedRunning);
    EXPECT_FALSE(once.isRunning());
}

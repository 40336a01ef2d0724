// The MQTT library keeps one lock of its own, shared by every client of the
// process, while a received message's handler runs on its receive thread, and
// other threads take it in isConnected and in publishes above QoS 0. A thread
// that holds a lock of ours across such a call, while a handler waits for that
// lock, stops every MQTT connection of the daemon for good. Each case holds a
// handler on the receive thread (so the library's lock is taken), lets
// another thread run into the source and the library, then lets the handler
// go on into the source: both must finish.

#include "ThingsboardSource.h"

#include "Config.h"
#include "Connector.h"
#include "Crypto.h"
#include "MQTTAppClient.h"
#include "thingsboard_support.h"
#include "update_tb_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace tbtest;

namespace {

const auto kLimit = std::chrono::seconds(20);
// Time for the other thread to run into the library's lock, which nothing
// outside the library can observe.
const auto kSettle = std::chrono::milliseconds(300);

// Holds the thread that enters it (once armed) until released.
class Gate {
public:
    void arm() { m_armed = true; }
    void pass() {
        if (!m_armed.exchange(false))
            return;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, kLimit, [&] { return m_open; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kLimit, [&] { return m_entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::atomic<bool> m_armed{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

// The call into the connector that the hook holds: it goes on only once the
// receive thread has left its handler, as a call that takes the library's lock
// would. The OTA states go out at QoS 0, which the library sends without that
// lock today; the queue must not depend on it.
struct HeldCall {
    std::atomic<bool> armed{false};
    std::atomic<bool> handled{false};
    std::atomic<bool> waitedOut{false};
    std::promise<void> reached;
};
std::atomic<HeldCall*> g_held{nullptr};

void holdCall() {
    HeldCall* held = g_held.load();
    if (!held || !held->armed.exchange(false))
        return;
    held->reached.set_value();
    if (!rig::waitUntil([&] { return held->handled.load(); }, kLimit / 2))
        held->waitedOut = true;
}

// A thread stuck here stays stuck with the library's lock: nothing can be
// cleaned up, so the failure ends the process.
void expectFinished(std::future<void>& done, const char* what) {
    if (done.wait_for(kLimit) == std::future_status::ready) {
        done.get();
        return;
    }
    ADD_FAILURE() << what << " never finished: a lock of ours was held across the MQTT library";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

class LockOrderTest : public TbSourceFixture {
protected:
    void SetUp() override {
        TbSourceFixture::SetUp();
        // Ahead of the source's slots: the receive thread stops here first.
        m_connector->attributesReceived.connect([this](const json&) { m_gate.pass(); });
        m_connector->firmwareChunkReceived.connect([this](const std::string&) { m_gate.pass(); });
        m_source = std::make_shared<ThingsboardMQTT>(Package::Firmware, *m_connector, *m_config);
        startConnector();
        ASSERT_TRUE(rig::waitUntil([&] { return m_connector->isConnected(); }));
        ASSERT_TRUE(m_source->checkComplete.semaphore.Wait(30000));
    }
    void TearDown() override {
        ThingsboardMQTT::connectorCallHook = nullptr;
        g_held = nullptr;
        if (m_bus)
            m_bus->disconnect();
        m_bus.reset();
        if (m_source)
            m_source->detach();
        m_source.reset();
        TbSourceFixture::TearDown();
    }

    std::shared_ptr<Package> servedPackage() {
        const std::string served = path("served.bin");
        EXPECT_TRUE(rig::writeFile(served, rig::content(kSize, 5)));
        EXPECT_TRUE(peer().serveFirmware(served));
        json attributes = {{"fw_version", "1.2.3"},
                           {"fw_title", "board"},
                           {"fw_checksum_algorithm", "MD5"},
                           {"fw_checksum", Crypto::hash("MD5", served)},
                           {"fw_size", kSize}};
        auto pkg = ThingsboardMQTT::packageFromAttributes(attributes, Package::Firmware,
                                                          path("storage/firmware"));
        EXPECT_TRUE(pkg);
        return pkg;
    }

    // Runs `work` on a thread of its own while the receive thread waits in
    // the gate, then lets the receive thread go on.
    std::future<void> whileHeld(std::function<void()> work) {
        EXPECT_TRUE(m_gate.waitEntered());
        std::future<void> done = std::async(std::launch::async, std::move(work));
        std::this_thread::sleep_for(kSettle);
        m_gate.release();
        return done;
    }

    std::vector<std::string> sentStates() {
        std::vector<std::string> out;
        for (const ThingsboardPeer::Message& m : peer().published("token-A")) {
            json body = json::parse(m.payload, nullptr, false);
            if (m.topic == "v1/devices/me/telemetry" && body.contains("fw_state"))
                out.push_back(body["fw_state"].get<std::string>());
        }
        return out;
    }

    // A second connection of the process, for slots that publish at QoS 1.
    void connectBus() {
        ASSERT_TRUE(peer().addToken("token-B"));
        m_bus = std::make_unique<MQTT::Client>();
        m_bus->setClientId("bus");
        m_bus->setUrl(peer().address());
        m_bus->setUsername("token-B");
        m_bus->connect();
        ASSERT_TRUE(rig::waitUntil([&] { return m_bus->isConnected(); }));
    }

    std::unique_ptr<MQTT::Client> m_bus;
    std::shared_ptr<ThingsboardMQTT> m_source;
    Gate m_gate;
};

TEST_F(LockOrderTest, StatesQueuedByAReceivedMessageWhileTheQueueIsSent) {
    auto pkg = servedPackage();
    HeldCall held;
    g_held = &held;
    ThingsboardMQTT::connectorCallHook = &holdCall;
    // What the updater does on the receive thread when attributes announce a package.
    m_connector->attributesReceived.connect([&](const json&) {
        if (held.handled)
            return;
        m_source->notifyDownloadStarted(nullptr, pkg);
        held.handled = true;
    });
    m_gate.arm();
    ASSERT_TRUE(peer().pushAttributes("token-A", {{"unrelated", 1}}));
    ASSERT_TRUE(m_gate.waitEntered());
    held.armed = true;
    std::future<void> sent = std::async(std::launch::async, [&] {
        // Sends the older state; the receive thread queues the next meanwhile.
        m_source->notifyUpdateStarted(nullptr, pkg);
    });
    ASSERT_EQ(held.reached.get_future().wait_for(kLimit), std::future_status::ready);
    m_gate.release();
    expectFinished(sent, "Sending the queued states");
    EXPECT_FALSE(held.waitedOut) << "the receive thread waited for the queue while it was sent";
    ASSERT_TRUE(rig::waitUntil([&] { return sentStates().size() == 2; }));
    EXPECT_EQ(sentStates(), (std::vector<std::string>{"UPDATING", "DOWNLOADING"}));
    EXPECT_TRUE(m_source->pendingNotifications().empty());
    EXPECT_EQ(rig::readFile(m_source->notificationsPath()), "null\n");
}

TEST_F(LockOrderTest, ChunkArrivesWhileAnotherThreadRequestsOne) {
    auto pkg = servedPackage();
    m_gate.arm();
    m_source->downloadComplete.semaphore.Wait(0);
    m_source->download(pkg);
    // The first chunk waits on the receive thread; the download starts over.
    std::future<void> restarted = whileHeld([&] { m_source->download(pkg); });
    expectFinished(restarted, "Requesting a chunk");
    EXPECT_TRUE(m_source->downloadComplete.semaphore.Wait(30000));
}

TEST_F(LockOrderTest, ProgressOfAChunkWhileAnotherThreadReportsProgressThatIsPublished) {
    connectBus();
    auto pkg = servedPackage();
    std::mutex mutex;
    std::vector<std::string> completions;
    // Like the Manager's slots: every report is published, here at QoS 1.
    m_source->downloadProgress.connect(
        [this](Update::Source*, std::shared_ptr<Package>, int percent, const std::string&) {
            m_bus->publish("progress", std::to_string(percent), 1, false);
        });
    m_source->downloadComplete.connect(
        [&](Update::Source*, std::shared_ptr<Package>, bool ok, const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex);
            completions.push_back(std::to_string(ok) + " " + message);
        });
    m_gate.arm();
    m_source->downloadComplete.semaphore.Wait(0);
    m_source->download(pkg);
    // Another thread of the source reports, as a download by link does.
    std::future<void> reported =
        whileHeld([&] { m_source->downloadProgress.emit(m_source.get(), pkg, 50, "elsewhere"); });
    expectFinished(reported, "Reporting progress");
    ASSERT_TRUE(m_source->downloadComplete.semaphore.Wait(30000));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(completions, (std::vector<std::string>{"1 Success"}));
}

} // namespace

#pragma once

#include "Config.h"
#include "Connector.h"
#include "DownloadFile.h"
#include "Source.h"
#include "Thread.h"
#include "Timer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Update {
namespace Sources {

// Packages announced by ThingsBoard through its OTA shared attributes (one
// instance per package type), fetched in chunks over the device API or from
// the link the attributes give (ftp:// or http:// only). The updater's steps go
// back to the server as OTA state telemetry, queued in a file while the server
// is unreachable.
//
// Always owned by a std::shared_ptr (std::make_shared): the connector's and the
// timers' calls hold the source while they run, and a link download's thread
// holds it until the download ends. The owner calls `detach` before the
// connector goes; after it no slot of the source runs and the connector is
// never touched again.
class ThingsboardMQTT : public Source, public std::enable_shared_from_this<ThingsboardMQTT> {
public:
    static constexpr int chunkBytes = 524288;
    // At most this many OTA states wait for the server; the oldest go first.
    static constexpr std::size_t maxNotifications = 100;
    // The notification file is read only up to this size: far above what
    // maxNotifications states take.
    static constexpr std::size_t maxNotificationFileBytes = 4 * 1024 * 1024;
    // How long a check waits for the server's attributes.
    static constexpr int checkAnswerMs = 10000;

    ThingsboardMQTT(Package::Type type, Thingsboard::Connector& connector, tuvik::Config& config);
    ~ThingsboardMQTT() override;

    // Cuts the source off its connector: waits for its slots running on other
    // threads, then none runs again and the connector is forgotten; a running
    // chunked download ends with "Lost connection" and a waiting check with
    // "Not connected". Idempotent, callable from any thread, including one
    // inside a connector emission. The OTA states sent afterwards are dropped
    // (the source that replaces this one owns the queue file).
    void detach();
    bool detached() const { return m_detached.load(); }

    void check() override;
    void download(std::shared_ptr<Package> pkg) override;

    void notifyDownloadStarted(std::shared_ptr<Package> current,
                               std::shared_ptr<Package> target) override;
    void notifyDownloadFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                                bool ok) override;
    void notifyVerifyFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                              bool ok) override;
    void notifyUpdateStarted(std::shared_ptr<Package> current,
                             std::shared_ptr<Package> target) override;
    void notifyUpdateFinished(std::shared_ptr<Package> current, std::shared_ptr<Package> target,
                              bool ok) override;

    // Slots of the connector, called on its threads.
    void onConnected();
    void onDisconnected();
    void onAttributesReceived(const json& attributes);
    void onChunkReceived(const std::string& payload);
    void onErrorReceived(const std::string& payload);

    // The body of a link download's thread.
    bool downloadViaDirectUrl(std::shared_ptr<Package> pkg);

    // Queues one OTA state and sends what the connection takes.
    void notify(const std::string& state, std::shared_ptr<Package> current,
                std::shared_ptr<Package> target);
    void sendPendingNotifications();
    void savePendingNotifications();
    // Queues the states the file holds. A file that is there but cannot be
    // read (a link, FIFO, directory, one past maxNotificationFileBytes...) is
    // warned of; a regular one is kept aside as "<name>.invalid" before the
    // next save gives the name a new file.
    void loadPendingNotifications();
    std::string notificationsPath() const;
    // A copy of the queue, oldest first.
    std::deque<json> pendingNotifications() const;

    // The package that OTA attributes announce for this type, its file in
    // `dir`; null, with an error line naming the value, when a version, file
    // name, checksum or link could do harm in a path or a command, and null
    // when the attributes announce nothing.
    static std::shared_ptr<Package>
    packageFromAttributes(const json& attributes, Package::Type type, const std::string& dir);

    // The queue a notification file holds: the elements of its array that are
    // objects with the three state strings of `prefix` ("fw_" or "sw_"), at
    // most the newest maxNotifications. `dropped` counts the elements left
    // out; `malformed` is set, and nothing returned, when the text is neither
    // a JSON array nor null.
    static std::deque<json> parseNotifications(const std::string& text, const std::string& prefix,
                                               std::size_t* dropped, bool* malformed);

    // The request id of the next chunk request, shared by all instances.
    static int nextRequestId() { return m_requestId.load(); }

    // Tests only: runs on the calling thread right before each call into the
    // connector, where a thread waits for the MQTT library's lock.
    static std::atomic<void (*)()> connectorCallHook;

private:
    struct Link;
    struct Emitter;
    using Deferred = std::vector<std::function<void()>>;

    bool isFirmware() const { return type == Package::Firmware; }
    std::string prefix() const;
    std::string storageDir() const;
    // `received`: the connector emits it on the MQTT library's receive
    // thread, which holds the library's lock while the slot runs.
    template <typename... Args>
    std::function<void(Args...)> slot(void (ThingsboardMQTT::*method)(Args...),
                                      bool received = false);
    bool connected() const;
    // Runs `call` on the connector, with no lock of the source held across
    // it; false when the source is detached.
    template <typename Call>
    bool withConnector(Call&& call) const;
    // Runs the steps a handler left for after its locks: at once, or, on
    // the library's receive thread, in order on the source's own thread.
    void deliver(Deferred& steps);

    // With m_downloadLock held.
    void downloadNextChunk(Deferred& after);
    void failChunked(const std::string& message, Deferred& after);
    void endChunked();
    void startChunked(std::shared_ptr<Package> pkg, const std::string& path, int timeoutSec);
    void finishChunked(Deferred& after);

    void onChunkTimeout();
    void onCheckTimeout();
    void answerPendingCheck(const std::string& message);
    bool verifyAndReport(const std::shared_ptr<Package>& pkg, bool deleteOnFailure);

    void queue(const std::string& state, const std::shared_ptr<Package>& current,
               const std::shared_ptr<Package>& target);
    // With m_queueLock held.
    void saveLocked();

    tuvik::Config& config;
    const Package::Type type;

    std::shared_ptr<Link> m_link;
    std::shared_ptr<Emitter> m_emitter;
    std::atomic<bool> m_detached{false};
    mutable CountedMutex m_connectorLock; // m_connector and its users against detach
    mutable std::condition_variable_any m_connectorIdle;
    mutable int m_connectorUsers = 0;
    Thingsboard::Connector* m_connector;

    // The running chunked download.
    CountedMutex m_downloadLock;
    std::shared_ptr<Package> package;
    DownloadFile file;
    bool m_chunked = false;
    int chunkSize = chunkBytes;
    int chunkId = 0;
    std::int64_t m_pos = 0;
    int m_chunkTimeoutMs = 0;
    // Counts chunked downloads begun and ended: a chunk request decided for
    // one that has ended since is not sent.
    std::atomic<unsigned> m_chunkRun{0};
    double m_chunkDeadline = 0;
    Timer m_chunkTimer;

    // A check waits for the next attributes message.
    CountedMutex m_checkLock;
    bool m_checkPending = false;
    double m_checkDeadline = 0;
    Timer m_checkTimer;

    mutable CountedMutex m_queueLock; // the queue, its file and m_sending
    std::deque<json> notifications;
    // One thread sends at a time, so the states leave oldest first.
    bool m_sending = false;
    // Why the file found at construction was not read; empty when it was.
    std::string m_unread;

    static std::atomic<int> m_requestId;
};

} // namespace Sources
} // namespace Update

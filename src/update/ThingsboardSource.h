#pragma once

#include "Config.h"
#include "Connector.h"
#include "Source.h"
#include "Timer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace Update {
namespace Sources {

// Packages announced by ThingsBoard through its OTA shared attributes (one
// instance per package type), fetched in chunks over the device API or from
// the link the attributes give (ftp:// or http:// only). The updater's steps go
// back to the server as OTA state telemetry, queued in a file while the server
// is unreachable.
//
// Always owned by a std::shared_ptr: a link download's thread holds the source
// until it ends. The owner calls `detach` before the connector goes; after it
// no slot runs and the connector is never touched again.
class ThingsboardMQTT : public Source, public std::enable_shared_from_this<ThingsboardMQTT> {
public:
    static constexpr int chunkBytes = 524288;
    // At most this many OTA states wait for the server; the oldest go first.
    static constexpr std::size_t maxNotifications = 100;
    // How long a check waits for the server's attributes.
    static constexpr int checkAnswerMs = 10000;

    ThingsboardMQTT(Package::Type type, Thingsboard::Connector& connector, tuvik::Config& config);
    ~ThingsboardMQTT() override;

    // Disconnects the slots from the connector (waiting for any running in
    // them) and forgets it; a running chunked download ends with "Lost
    // connection". Idempotent. Not to be called from within one of the
    // connector's own signal emissions.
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
    bool verifyPackage(std::shared_ptr<Package> pkg);

    // Queues one OTA state and sends what the connection takes.
    void notify(const std::string& state, std::shared_ptr<Package> current,
                std::shared_ptr<Package> target);
    void sendPendingNotifications();
    void savePendingNotifications();
    void loadPendingNotifications();
    std::string notificationsPath() const;
    // A copy of the queue, oldest first.
    std::deque<json> pendingNotifications() const;

    // The queue a notification file holds: the array's elements that are
    // objects with the three state strings of `prefix` ("fw_" or "sw_").
    // `dropped` counts the elements left out; `malformed` is set (and nothing
    // returned) when the text is not JSON or not an array or null.
    static std::deque<json> parseNotifications(const std::string& text, const std::string& prefix,
                                               std::size_t* dropped, bool* malformed);

    // The request id of the next chunk request, shared by all instances.
    static int nextRequestId() { return m_requestId.load(); }

private:
    bool isFirmware() const { return type == Package::Firmware; }
    std::string prefix() const;
    std::string storageDir() const;
    // Call with m_downloadLock held; sends the request for chunk `chunkId`.
    void downloadNextChunk();
    // Closes the chunked download's file; true when one was running.
    bool endChunkedDownload();
    void armChunkTimer(int timeoutSec);
    void onChunkTimeout();
    void onCheckTimeout();
    void connectSlots();
    void reportProgress(const std::shared_ptr<Package>& pkg, int& lastPercent, unsigned int done,
                        unsigned int total);

    tuvik::Config& config;
    const Package::Type type;

    std::atomic<bool> m_detached{false};
    mutable std::mutex m_connectorLock; // m_connector against detach
    Thingsboard::Connector* m_connector;
    int m_slots[5] = {0, 0, 0, 0, 0};

    // The running chunked download.
    std::mutex m_downloadLock;
    std::shared_ptr<Package> package;
    std::ofstream file;
    bool m_chunked = false;
    int chunkSize = chunkBytes;
    int chunkId = 0;
    std::int64_t m_lastPos = 0;
    unsigned long m_chunkRound = 0;
    Timer m_chunkTimer;

    // A check waits for the next attributes message.
    std::mutex m_checkLock;
    bool m_checkPending = false;
    Timer m_checkTimer;

    mutable std::mutex m_queueLock; // the queue and its file
    std::deque<json> notifications;

    static std::atomic<int> m_requestId;
};

} // namespace Sources
} // namespace Update

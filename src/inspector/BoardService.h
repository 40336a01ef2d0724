#pragma once

#include "Config.h"
#include "DateTime.h"
#include "MsgService.h"
#include "NTP.h"
#include "Network.h"
#include "Signal.h"
#include "SystemStats.h"
#include "Thread.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>

namespace Inspector {

// The inspection service: keeps the board's statistics and NTP state fresh on
// a thread of its own, uploads the journal, and serves NTP requests. Requests
// arrive as queue messages (NtpSync, NtpConfig, UploadLogs); results leave
// through the signals, emitted on the inspection thread without the data lock
// held, so slots may call the readers.
class Manager : public MsgService<Manager> {
public:
    explicit Manager(tuvik::Config& config);
    ~Manager() override;

    using Oskadem::Service::stop;
    using Oskadem::Service::waitStop;

    Signal<> started;
    Signal<> stopped;
    Signal<> statsUpdated;
    Signal<const std::map<std::string, Network::Stats>&> netStatsUpdated;
    Signal<const std::string&> uploadLogsProgress;
    Signal<bool, const std::string&> uploadLogsComplete;
    // ok, the backend's latest error text, the RPC id of the request.
    Signal<bool, const std::string&, const std::string&> ntpSyncComplete;
    // Passes the cached status itself: slots run on the inspection thread and
    // copy what they keep.
    Signal<const NtpStatus&> ntpStatusChanged;
    Signal<const NtpConfig&> ntpConfigChanged;

    // Readers for any thread: copies, never a call into the backend or a tool.
    // The NTP settings are those of the latest refresh or change; the
    // statistics are empty until the service's thread has started.
    // With `measured`, whether they hold figures taken yet (read with them).
    Statistics statistics(bool* measured = nullptr);
    // Whether the first figures have been taken.
    bool measured();
    NtpStatus ntpStatus();
    NtpConfig ntpConfig();
    bool isRunning() const { return Oskadem::Service::isRunning(); }

    void onMessage(const NtpSync& request);
    void onMessage(const NtpConfig& request);
    void onMessage(const UploadLogs& request);

    // One idle tick at `now`: the loop runs it with the current time after a
    // quiet second.
    void runSchedule(const DateTime& now);

    std::string storagePath() const;
    std::string stagingPath() const;

protected:
    void onStart() override;
    void onStop() override;
    void onIdle() override;

private:
    void updateStats();
    void updateNetStats();
    void updateNtpStatus(bool force);
    // Reads the backend's NTP settings into the copy the readers get.
    void refreshNtpConfig();
    void keepNtpConfig(); // the same, with the backend lock held
    void uploadLogs(const nlohmann::json& params);
    DateTime loadLastLogUploadTime();
    void saveLastLogUploadTime(const DateTime& time);

    tuvik::Config& config;
    CPU cpu;
    Disks::List disks;
    Memory::Stats memory;
    bool m_measured = false;
    NtpStatus ntpState;
    NtpConfig ntpSettings;
    Network network;
    // Guards cpu, disks, memory, m_measured, ntpState and ntpSettings, and is held only to copy or
    // swap them: the Manager's thread waits on it for every status document.
    CountedMutex dataMutex;
    // Serialises the calls into the NTP backend, which may run tools.
    CountedMutex backendMutex;
    DateTime lastStatsUpdate;
    DateTime lastNetStatsUpdate;
    DateTime lastLogUploadTime;
    DateTime lastNtpStatusUpdate;
    // A negative upload interval is reported once, not on every tick.
    bool warnedUploadInterval = false;
};

} // namespace Inspector

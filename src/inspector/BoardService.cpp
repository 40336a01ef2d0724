#include "BoardService.h"
#include "LogUpload.h"
#include "Thread.h"

#include "String.h"
#include "Utils.h"

#include <sys/stat.h>

#include <cstdint>

using nlohmann::json;

namespace Inspector {

namespace {
const char* const kStampPattern = "%Y-%m-%d %H:%M:%S";

std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

// Created when missing.
std::string ensureDirectory(const std::string& path) {
    if (!Utils::pathExists(path))
        Utils::makePath(path);
    return path;
}
} // namespace

Manager::Manager(tuvik::Config& config_)
    : MsgService<Manager>("Inspector::Manager", 100, 1000), config(config_) {
    // The statistics' first refresh runs df, and the NTP backend may run
    // tools: both wait for the service's own thread (onStart).
    updateNetStats();
    lastLogUploadTime = loadLastLogUploadTime();
}

Manager::~Manager() {
    // The loop must not run on into members already gone.
    stop();
    waitStop();
}

void Manager::onStart() {
    // A daemon killed during an upload left its journal there (RAM by default).
    LogUpload::removeLeftovers(stagingPath());
    started.emit();
    refreshNtpConfig();
    updateStats();
}

void Manager::onStop() {
    stopped.emit();
}

Statistics Manager::statistics(bool* measured) {
    std::lock_guard<CountedMutex> lock(dataMutex);
    if (measured)
        *measured = m_measured;
    return Statistics(cpu, disks, memory);
}

bool Manager::measured() {
    std::lock_guard<CountedMutex> lock(dataMutex);
    return m_measured;
}

NtpStatus Manager::ntpStatus() {
    std::lock_guard<CountedMutex> lock(dataMutex);
    return ntpState;
}

NtpConfig Manager::ntpConfig() {
    std::lock_guard<CountedMutex> lock(dataMutex);
    return ntpSettings;
}

// Called with the backend lock held.
void Manager::keepNtpConfig() {
    NtpConfig current;
    current.enabled = NTP::isEnabled();
    current.config = NTP::config();
    std::lock_guard<CountedMutex> lock(dataMutex);
    ntpSettings = current;
}

void Manager::refreshNtpConfig() {
    std::lock_guard<CountedMutex> lock(backendMutex);
    keepNtpConfig();
}

std::string Manager::storagePath() const {
    return ensureDirectory(Utils::combinePath(config.inspector().storage, "inspector"));
}

std::string Manager::stagingPath() const {
    // Made and checked by the upload itself: the folder may lie in a place
    // other users can write to, where a mkdir or chmod by name is not safe.
    return Utils::combinePath(config.inspector().staging, "inspector");
}

void Manager::onIdle() {
    runSchedule(DateTime::currentDateTime());
}

void Manager::runSchedule(const DateTime& now) {
    // A last time later than now means the clock was set back since: counted
    // from there, the item would stop for as long as the clock had been ahead.
    auto due = [&now](DateTime& last, double intervalSec) {
        if (last > now)
            last = now;
        return DateTime::diff(now, last) >= intervalSec;
    };
    // The section is read before every test so a change counts at once.
    tuvik::Config::InspectorSettings s = config.inspector();
    if (s.statsUpdateIntervalSec != 0 && due(lastStatsUpdate, s.statsUpdateIntervalSec))
        updateStats();

    s = config.inspector();
    if (s.netstatUpdateIntervalSec != 0 && due(lastNetStatsUpdate, s.netstatUpdateIntervalSec))
        updateNetStats();

    s = config.inspector();
    if (s.ntpUpdateIntervalSec != 0 && due(lastNtpStatusUpdate, s.ntpUpdateIntervalSec))
        updateNtpStatus(false);

    s = config.inspector();
    // A negative interval would otherwise upload on every tick.
    if (s.logUploadIntervalHours < 0) {
        if (!warnedUploadInterval)
            log(Log::Warning, "WARN: Invalid log upload interval : %d hour(s), no scheduled upload",
                s.logUploadIntervalHours);
        warnedUploadInterval = true;
        return;
    }
    warnedUploadInterval = false;
    int64_t seconds = static_cast<int64_t>(s.logUploadIntervalHours) * 3600;
    if (seconds != 0 && !s.logUploadUrl.empty() &&
        due(lastLogUploadTime, static_cast<double>(seconds)))
        onMessage(UploadLogs{json()});
}

void Manager::updateStats() {
    // Measured outside the lock (df syncs the disks first and can take
    // seconds): a reader only ever waits for the swap. This thread alone
    // writes the figures, so it may read them unlocked.
    CPU freshCpu = cpu;
    freshCpu.updateUsage();
    Memory::Stats freshMemory = Memory::stats();
    Disks::List freshDisks = Disks::mounts();
    {
        std::lock_guard<CountedMutex> lock(dataMutex);
        cpu = freshCpu;
        memory = freshMemory;
        disks.swap(freshDisks);
        m_measured = true;
    }
    lastStatsUpdate = DateTime::currentDateTime();
    statsUpdated.emit();
}

void Manager::updateNetStats() {
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Updating Network statistics (lastUpdate=%s)",
            lastNetStatsUpdate.toString(kStampPattern).c_str());
    std::map<std::string, Network::Stats> deltas = network.update();
    lastNetStatsUpdate = DateTime::currentDateTime();
    netStatsUpdated.emit(deltas);
}

void Manager::updateNtpStatus(bool force) {
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Updating NTP status (lastUpdate=%s)",
            lastNtpStatusUpdate.toString(kStampPattern).c_str());
    lastNtpStatusUpdate = DateTime::currentDateTime();
    NtpStatus fresh;
    {
        std::lock_guard<CountedMutex> lock(backendMutex);
        fresh.enabled = NTP::isEnabled();
        fresh.synced = NTP::isSynced();
        fresh.details = NTP::syncInfo();
        keepNtpConfig();
    }
    {
        std::lock_guard<CountedMutex> lock(dataMutex);
        if (!force && fresh == ntpState)
            return;
        ntpState = fresh;
    }
    log(Log::Info, "NTP status changed (enabled=%d, synced=%d)", ntpState.enabled ? 1 : 0,
        ntpState.synced ? 1 : 0);
    if (Log::enabled(Log::Info))
        log(Log::Info, "NTP sync details : %s", ntpState.details.toString().c_str());
    ntpStatusChanged.emit(ntpState);
}

void Manager::onMessage(const NtpSync& request) {
    log(Log::Info, "Received NTP sync request (rpcId=%s).",
        String::printable(request.rpcId).c_str());
    bool ok = false;
    std::string error;
    {
        // Serialised with the other backend calls; released before the refresh.
        std::lock_guard<CountedMutex> lock(backendMutex);
        ok = NTP::isEnabled();
        if (!ok) {
            log(Log::Info, "Enabling NTP synchronization");
            ok = NTP::enable();
        }
        error = NTP::lastError();
    }
    ntpSyncComplete.emit(ok, error, request.rpcId);
    updateNtpStatus(true);
}

void Manager::onMessage(const NtpConfig& request) {
    {
        std::lock_guard<CountedMutex> lock(backendMutex);
        if (request.enabled == NTP::isEnabled() && request.config == NTP::config())
            return;
    }
    const std::string rule(48, '-');
    log(Log::Info, "%s", rule.c_str());
    log(Log::Info, " NTP Configuration");
    log(Log::Info, "%s", rule.c_str());
    log(Log::Info, " Enabled             : %s", yesNo(request.enabled).c_str());
    log(Log::Info, " Server              : %s", String::printable(request.config.server).c_str());
    log(Log::Info, " Fallback            : %s",
        String::printable(String::join(request.config.fallback, ",")).c_str());
    log(Log::Info, " Root Distance (max) : %d sec(s)", request.config.rootDistanceMaxSec);
    log(Log::Info, " Pool interval (min) : %d sec(s)", request.config.pollIntervalMinSec);
    log(Log::Info, " Pool interval (max) : %d sec(s)", request.config.pollIntervalMaxSec);
    log(Log::Info, "%s", rule.c_str());

    bool switched = false;
    {
        std::lock_guard<CountedMutex> lock(backendMutex);
        if (request.enabled != NTP::isEnabled()) {
            bool ok;
            if (request.enabled) {
                log(Log::Info, "Enabling NTP synhronization");
                ok = NTP::enable();
            } else {
                log(Log::Info, "Disabling NTP synhronization");
                ok = NTP::disable();
            }
            if (!ok) {
                log(Log::Error, "ERROR: Could set NTP configuration : %s",
                    NTP::lastError().c_str());
                keepNtpConfig();
                return;
            }
            switched = true;
            keepNtpConfig();
        }
    }
    if (switched)
        updateNtpStatus(false);

    bool applied = false;
    {
        std::lock_guard<CountedMutex> lock(backendMutex);
        if (request.config == NTP::config())
            return;
        log(Log::Info, "Applying NTP configuration");
        applied = NTP::setConfig(request.config);
        if (!applied)
            log(Log::Error, "ERROR: Could set NTP configuration : %s", NTP::lastError().c_str());
        keepNtpConfig();
    }
    if (applied)
        ntpConfigChanged.emit(request);
}

void Manager::onMessage(const UploadLogs& request) {
    // Wrong JSON types and a journal that cannot be read throw: the caller
    // still hears how the upload ended.
    try {
        uploadLogs(request.params);
    } catch (const std::exception& e) {
        std::string text = String::format("Upload failed : %s", e.what());
        log(Log::Error, "ERROR: %s", String::printable(text).c_str());
        uploadLogsComplete.emit(false, text);
    }
}

} // namespace Inspector

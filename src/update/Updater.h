#pragma once

#include "DateTime.h"
#include "History.h"
#include "Installer.h"
#include "Log.h"
#include "Package.h"
#include "Signal.h"
#include "Source.h"
#include "Thread.h"
#include "Timer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Update {

// The update cycle of one package type: asks its sources for packages,
// decides which to download, keeps the downloaded one pending (in memory and
// in "install.lock") until it is installed, and records every install in its
// history. It has no thread of its own: its slots run on the sources' and the
// installer's threads, and `check` and `install` on the caller's.
class Updater : public Oskadem::Core::Logger {
public:
    explicit Updater(const std::string& name);
    ~Updater() override;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    Signal<std::shared_ptr<Package>> updateAvailable;
    Signal<std::shared_ptr<Package>, int, const std::string&> progress;
    Signal<std::shared_ptr<Package>, bool, const std::string&> complete;

    void setStoragePath(const std::string& path);
    void setStagePath(const std::string& path);
    void setAllowDowngrade(bool allow);
    void setDownloadLimit(int intervalMin, int maxRetries);
    // How long `check` waits for a source's answer, and for a download that
    // answer started (the transfer's own limit plus a margin).
    void setWaitLimits(int answerMs, int downloadMs);
    // The second wait for a transfer limit of ftpTimeoutSec seconds (300 when
    // it is 0 or less) and a 30 s margin, capped to what an int holds.
    static int downloadWaitMs(int ftpTimeoutSec);
    void setInstaller(std::shared_ptr<Installer> installer);
    void addSource(std::shared_ptr<Source> source);
    void removeSource(std::shared_ptr<Source> source);
    void init();

    // Asks every source in turn and waits, bounded, for each answer and for
    // a download that answer started.
    void check();
    // Installs the pending package on this thread.
    void install();

    std::shared_ptr<Package> pending() const;
    // The most recent successful install of any type, null when none.
    std::shared_ptr<Package> current() const;
    std::vector<std::shared_ptr<Source>> sources() const;
    std::string getInstallLogFile(std::shared_ptr<Package> pkg) const;

    // -1, 0 or 1 as a's version is older, equal or newer; every piece between
    // '.' and '_' counts as a decimal number.
    static int compareVersions(std::shared_ptr<Package> a, std::shared_ptr<Package> b);
    bool checkVersion(std::shared_ptr<Package> remote, std::shared_ptr<Package> current,
                      std::shared_ptr<Package> pending) const;
    bool canDownload() const;
    // Whether the storage folder is one the daemon may install from and keep
    // its history in: its own (or root's), no other user able to put files
    // in it. Logged with the reason when it is not.
    bool storageUsable() const;

    void savePendingUpdate();
    void deletePendingUpdate();
    // Reads "install.lock" only as a regular file of at most
    // maxLockFileBytes; anything else is warned of and left where it is
    // until a save replaces it (a regular file kept aside first). A record of
    // an install that ended while the history could not take it goes into
    // the history instead of becoming pending again; one that never ended is
    // pending again.
    void loadPendingUpdate();

    void onCheckComplete(Source* source, std::shared_ptr<Package> pkg, bool ok,
                         const std::string& message);
    void onDownloadProgress(Source* source, std::shared_ptr<Package> pkg, int percent,
                            const std::string& message);
    void onDownloadComplete(Source* source, std::shared_ptr<Package> pkg, bool ok,
                            const std::string& message);
    void onInstallProgress(std::shared_ptr<Package> pkg, int percent, const std::string& step);
    void onInstallComplete(std::shared_ptr<Package> pkg, bool ok, const std::string& message);
    void retryDownload();
    // Weighs the announcement kept while a download was being handled.
    void handleKeptAnnouncement();

    static const int kAnswerWaitMs = 30000;
    // The file is one record of a few hundred bytes.
    static constexpr size_t maxLockFileBytes = 64 * 1024;

protected:
    using Failure = std::pair<DateTime, std::shared_ptr<Package>>;

    const std::string m_name;
    Timer retryTimer;
    // Hands a kept announcement to a thread of its own once the updater is
    // free: the download result that frees it runs inside the source's
    // signal, which the download it may start could emit again.
    Timer keptTimer;
    // Every failed download since the last successful one, the latest last.
    std::vector<Failure> failedDownloads;
    std::atomic<bool> downloadBusy{false};

private:
    struct Connection {
        std::weak_ptr<Source> source;
        int check = 0, progress = 0, complete = 0;
    };

    std::string storage() const;
    std::string lockPath() const;
    std::shared_ptr<Package> latestUpdated() const;
    void forEachSource(const std::function<void(Source&)>& call) const;
    void savePendingLocked();
    // Replaces "install.lock" with the record; false, logged, when it cannot.
    bool writeLockLocked(const std::string& record);
    // Clears `downloadBusy` and hands on an announcement kept meanwhile.
    void downloadHandled();
    // Whether the announcement was kept for later because a download is
    // being handled; with `take`, a free updater is marked busy at once.
    bool keepIfBusy(Source* source, const std::shared_ptr<Package>& pkg, bool take);
    bool deletePendingLocked();
    void recordUnrecordedInstall(std::shared_ptr<Package> pkg);
    // Puts the result of an install the history could not take into
    // "install.lock", for the next start to record.
    void keepResultLocked(const Package& pkg);
    // Runs a slot body: nothing thrown leaves it.
    void guarded(const char* what, const std::function<void()>& body) const;

    // Guards the paths, settings, `pending`, `failedDownloads`, the sources
    // and the history calls; never held while a source is called or a signal
    // emitted.
    mutable CountedMutex m_lock;
    // Why the "install.lock" found at start was not read; empty when it was.
    std::string m_lockUnread;
    std::string storagePath;
    std::string stagePath;
    std::shared_ptr<Package> m_pending;
    std::shared_ptr<History> m_history;
    std::shared_ptr<Installer> m_installer;
    int m_installerProgress = 0, m_installerComplete = 0;
    std::vector<std::shared_ptr<Source>> m_sources;
    // Every source ever added, with its slots: a removed source still reports
    // its running download here. The destructor disconnects them.
    std::vector<Connection> m_connections;
    bool allowDowngrade = false;
    int downloadIntervalMin = 0;
    int downloadMaxRetries = 0;
    int m_answerWaitMs = kAnswerWaitMs;
    int m_downloadWaitMs;
    int m_retrySlot = 0;
    int m_keptSlot = 0;
    // The newest announcement that came while a download was being handled.
    std::weak_ptr<Source> m_keptSource;
    std::shared_ptr<Package> m_keptPackage;
    // Which source last got a download request, and how many were made, so
    // that `check` waits only for a download its own answer started.
    std::atomic<Source*> m_downloadSource{nullptr};
    std::atomic<unsigned long> m_downloadStarts{0};
    // Reads the properties of a package found pending at start.
    std::thread m_reader;
};

} // namespace Update

/*
 * Decides whether a package that a source announces is downloaded and installed, and keeps the
 * state that must survive a restart. The check, download and install signals reach this code
 * through slots wrapped in `guarded`. A check result must pass the version rules, the retry limits
 * and the storage rule. Only one download is handled at a time (`downloadBusy`); an announcement
 * that arrives during a download is kept and replayed once the download ends. A good download
 * becomes `m_pending` and is written to install.lock. `install` rewrites that record as Updating
 * before the installer runs. The install result goes to the history, and the lock file is deleted
 * only once the history has taken it. m_lock guards the settings and the shared state.
 */
#include "Updater.h"
#include "Thread.h"

#include "Staging.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace Update {

namespace {

const char kLockFile[] = "install.lock";

// The package's record as "install.lock" keeps it, with another status.
std::string recordAs(const Package& pkg, Package::Status status) {
    // The record is round-tripped through CSV so that only the copy's status changes, never the
    // shared package's.
    Package copy;
    copy.fromCSV(pkg.toCSV());
    copy.setStatus(status);
    return copy.toCSV() + "\n";
}

// Used when no transfer timeout is given: 300 s plus the 30 s margin gives 330000 ms, the initial
// download wait.
const int kDefaultTransferSec = 300;
const int kMarginMs = 30000;

int versionPiece(const std::string& piece) {
    // Clamped to the int range, so a piece such as 99999999999 becomes INT_MAX rather than
    // wrapping.
    long long value = String::toInteger(piece, 10);
    return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, value)));
}

std::vector<int> versionNumbers(const std::shared_ptr<Package>& pkg) {
    std::vector<int> numbers;
    if (!pkg)
        return numbers;
    // Split at dots and underscores, so "1.2_3" gives {1, 2, 3}. A null package gives an empty
    // list.
    for (const std::string& piece : String::tokenizeV(pkg->version(), "._"))
        numbers.push_back(versionPiece(piece));
    return numbers;
}

const char* versionOf(const std::shared_ptr<Package>& pkg) {
    return pkg ? pkg->version().c_str() : "";
}

} // namespace

// Both timers are one-shot. Their slots go through `guarded`, so an exception in a retry or a
// replay is logged and goes no further.
Updater::Updater(const std::string& name)
    : Oskadem::Core::Logger("Update::" + name), m_name(name), retryTimer(Timer::OneShot),
      keptTimer(Timer::OneShot), m_downloadWaitMs(downloadWaitMs(0)) {
    m_retrySlot = retryTimer.timeout.connect(
        [this] { guarded("download retry", [this] { retryDownload(); }); });
    m_keptSlot = keptTimer.timeout.connect(
        [this] { guarded("kept announcement", [this] { handleKeptAnnouncement(); }); });
}

Updater::~Updater() {
    // Slots of sources and of the installer must not reach a destroyed
    // updater; a disconnection waits for an emission under way elsewhere.
    retryTimer.timeout.disconnect(m_retrySlot);
    retryTimer.stop();
    keptTimer.timeout.disconnect(m_keptSlot);
    keptTimer.stop();
    std::vector<Connection> connections;
    std::shared_ptr<Installer> installer;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        // The lists are taken under the lock but disconnected outside it, because a disconnection
        // waits for a slot under way, and that slot may itself take m_lock.
        connections.swap(m_connections);
        installer = m_installer;
    }
    for (const Connection& c : connections) {
        std::shared_ptr<Source> source = c.source.lock();
        // A source that is already destroyed has nothing left to disconnect.
        if (!source)
            continue;
        source->checkComplete.disconnect(c.check);
        source->downloadProgress.disconnect(c.progress);
        source->downloadComplete.disconnect(c.complete);
    }
    if (installer) {
        installer->progress.disconnect(m_installerProgress);
        installer->complete.disconnect(m_installerComplete);
    }
    // The thread that reads the pending package's properties is joined, so it does not outlive the
    // updater.
    if (m_reader.joinable())
        m_reader.join();
}

// Every slot body and timer body runs here. Any exception is logged together with `what` and never
// leaves the slot.
void Updater::guarded(const char* what, const std::function<void()>& body) const {
    try {
        body();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: %s : %s", what, e.what());
    } catch (...) {
        log(Log::Error, "ERROR: %s : unknown exception", what);
    }
}

void Updater::setStoragePath(const std::string& path) {
    std::lock_guard<CountedMutex> lock(m_lock);
    storagePath = path;
}

void Updater::setStagePath(const std::string& path) {
    std::lock_guard<CountedMutex> lock(m_lock);
    stagePath = path;
}

void Updater::setAllowDowngrade(bool allow) {
    std::lock_guard<CountedMutex> lock(m_lock);
    allowDowngrade = allow;
}

void Updater::setDownloadLimit(int intervalMin, int maxRetries) {
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        downloadIntervalMin = intervalMin;
        downloadMaxRetries = maxRetries;
    }
    // Only a retry that is already scheduled is changed: a positive interval restarts it from now,
    // and 0 stops it. When none is scheduled, the next failure uses the new values.
    if (!retryTimer.running())
        return;
    if (intervalMin > 0) {
        log(Log::Info, "Starting download timer, next download attempt in : %d min(s)",
            intervalMin);
        retryTimer.start(Timer::msFromSeconds(60LL * intervalMin));
    } else {
        log(Log::Info, "Stopping download timer");
        retryTimer.stop();
    }
}

void Updater::setWaitLimits(int answerMs, int downloadMs) {
    std::lock_guard<CountedMutex> lock(m_lock);
    m_answerWaitMs = answerMs;
    m_downloadWaitMs = downloadMs;
}

// A value of 0 or less falls back to 300 s, and 60 s gives 90000 ms. The product is computed in
// long long and capped at INT_MAX.
int Updater::downloadWaitMs(int ftpTimeoutSec) {
    long long sec = ftpTimeoutSec > 0 ? ftpTimeoutSec : kDefaultTransferSec;
    long long ms = sec * 1000 + kMarginMs;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void Updater::setInstaller(std::shared_ptr<Installer> installer) {
    if (!installer)
        return;
    // The new slots are connected before the swap, so no result from the new installer is missed.
    // The old installer's slots are dropped afterwards, outside m_lock, because a disconnection
    // may wait for a slot that takes it.
    int progressSlot = installer->progress.connect(
        [this](std::shared_ptr<Package> pkg, int percent, const std::string& step) {
            guarded("install progress", [&] { onInstallProgress(pkg, percent, step); });
        });
    int completeSlot = installer->complete.connect(
        [this](std::shared_ptr<Package> pkg, bool ok, const std::string& message) {
            guarded("install result", [&] { onInstallComplete(pkg, ok, message); });
        });
    std::shared_ptr<Installer> previous;
    int previousProgress = 0, previousComplete = 0;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        previous = m_installer;
        previousProgress = m_installerProgress;
        previousComplete = m_installerComplete;
        m_installer = installer;
        m_installerProgress = progressSlot;
        m_installerComplete = completeSlot;
    }
    if (previous && previous != installer) {
        previous->progress.disconnect(previousProgress);
        previous->complete.disconnect(previousComplete);
    }
}

void Updater::addSource(std::shared_ptr<Source> source) {
    if (!source)
        return;
    Connection c;
    c.source = source;
    // The lambdas capture only `this`; the destructor disconnects them through the ids kept in the
    // Connection.
    c.check = source->checkComplete.connect(
        [this](Source* s, std::shared_ptr<Package> pkg, bool ok, const std::string& message) {
            guarded("check result", [&] { onCheckComplete(s, pkg, ok, message); });
        });
    c.progress = source->downloadProgress.connect(
        [this](Source* s, std::shared_ptr<Package> pkg, int percent, const std::string& message) {
            guarded("download progress", [&] { onDownloadProgress(s, pkg, percent, message); });
        });
    c.complete = source->downloadComplete.connect(
        [this](Source* s, std::shared_ptr<Package> pkg, bool ok, const std::string& message) {
            guarded("download result", [&] { onDownloadComplete(s, pkg, ok, message); });
        });
    // The Connection holds a weak reference to the source, and m_sources holds the owning one.
    std::lock_guard<CountedMutex> lock(m_lock);
    m_connections.push_back(c);
    m_sources.push_back(std::move(source));
}

// Only the first equal entry is removed. The source's slots are not disconnected here; their
// Connection record is dropped only once no owner keeps the source alive.
void Updater::removeSource(std::shared_ptr<Source> source) {
    if (!source)
        return;
    std::lock_guard<CountedMutex> lock(m_lock);
    auto it = std::find(m_sources.begin(), m_sources.end(), source);
    if (it != m_sources.end())
        m_sources.erase(it);
    // Connections of sources that are gone are of no more use.
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                       [](const Connection& c) { return c.source.expired(); }),
                        m_connections.end());
}

std::vector<std::shared_ptr<Source>> Updater::sources() const {
    std::lock_guard<CountedMutex> lock(m_lock);
    // Returns a copy, so callers iterate without m_lock and are not disturbed by a source added or
    // removed meanwhile.
    return m_sources;
}

void Updater::forEachSource(const std::function<void(Source&)>& call) const {
    for (const std::shared_ptr<Source>& source : sources())
        call(*source);
}

// Creates a missing storage folder, and stops when the folder fails the staging-root rule.
// Otherwise it opens the history (bundles.ini) and reads install.lock. Until this succeeds,
// m_history stays null and the steps that need the history skip it.
void Updater::init() {
    const std::string dir = storage();
    if (!Utils::pathExists(dir)) {
        log(Log::Warning, "WARN: Storage path does not exist. Creating : %s", dir.c_str());
        Utils::makePath(dir);
    }
    if (!storageUsable())
        return;
    auto history = std::make_shared<History>(Utils::combinePath(dir, "bundles.ini"));
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        m_history = history;
    }
    loadPendingUpdate();
}

std::shared_ptr<Package> Updater::pending() const {
    std::lock_guard<CountedMutex> lock(m_lock);
    return m_pending;
}

std::shared_ptr<Package> Updater::latestUpdated() const {
    std::lock_guard<CountedMutex> lock(m_lock);
    if (!m_history)
        return nullptr;
    // The newest package with status Updated, or null when there is none.
    return m_history->packages().findByStatus(Package::Updated).latest();
}

std::shared_ptr<Package> Updater::current() const {
    return latestUpdated();
}

std::string Updater::storage() const {
    std::lock_guard<CountedMutex> lock(m_lock);
    return storagePath;
}

std::string Updater::lockPath() const {
    return Utils::combinePath(storage(), kLockFile);
}

std::string Updater::getInstallLogFile(std::shared_ptr<Package> pkg) const {
    if (!pkg)
        return "";
    // The storage path is resolved first, and the logs folder is created on first use. A file name
    // is the version, then the time as %Y%m%d_%H%M%S, then "_install.log".
    const std::string logs = Utils::combinePath(Utils::realPath(storage()), "logs");
    if (!Utils::pathExists(logs))
        Utils::makePath(logs);
    const std::string stamp = DateTime::currentDateTime().toString("%Y%m%d_%H%M%S");
    return Utils::combinePath(
        logs, String::format("%s_%s_install.log", pkg->version().c_str(), stamp.c_str()));
}

// The shorter list is padded with zeros and pieces compare as numbers, so 1.2 against 1.2.0 gives
// 0 and 1.10 against 1.9 gives 1. A null package counts as all zeros.
int Updater::compareVersions(std::shared_ptr<Package> a, std::shared_ptr<Package> b) {
    std::vector<int> left = versionNumbers(a);
    std::vector<int> right = versionNumbers(b);
    const size_t length = std::max(left.size(), right.size());
    left.resize(length, 0);
    right.resize(length, 0);
    for (size_t i = 0; i < length; ++i) {
        if (left[i] < right[i])
            return -1;
        if (left[i] > right[i])
            return 1;
    }
    return 0;
}

bool Updater::checkVersion(std::shared_ptr<Package> remote, std::shared_ptr<Package> current,
                           std::shared_ptr<Package> pending) const {
    bool allow = false;
    size_t failures = 0;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        allow = allowDowngrade;
        // Counts the failed installs of exactly this version that the history holds.
        if (m_history && remote) {
            failures = m_history->packages()
                           .findByVersion(remote->version())
                           .findByStatus(Package::Failed)
                           .size();
        }
    }
    log(Log::Info, "Update available : current=%s, pending=%s, remote=%s, downgrade=%s",
        versionOf(current), versionOf(pending), versionOf(remote),
        allow ? "allowed" : "not-allowed");
    // Without downgrades a remote that is not newer is refused; with them
    // only the very same version is.
    auto refused = [allow, &remote](const std::shared_ptr<Package>& other) {
        int order = compareVersions(other, remote);
        // With current 2.0 and remote 1.9, order is 1: refused without downgrades, accepted with
        // them. A remote of 1.9 against 1.9 is refused either way.
        return allow ? order == 0 : order >= 0;
    };
    if (current && refused(current)) {
        log(Log::Info, "No update required.");
        return false;
    }
    if (pending && refused(pending)) {
        log(Log::Info, "An update is already pending for installation : pending=%s, remote=%s",
            versionOf(pending), versionOf(remote));
        return false;
    }
    // Four or more failed installs of this version stop any further download of it.
    if (failures >= 4) {
        log(Log::Warning,
            "WARN: Installation of this update has already failed %d time(s). Skipping.",
            static_cast<int>(failures));
        return false;
    }
    return true;
}

bool Updater::storageUsable() const {
    const std::string dir = storage();
    std::string why;
    // The same rule as the staging folders': what another user can replace
    // there would be installed, or recorded as installed.
    if (Update::Staging::prepareRoot(dir, why))
        return true;
    log(Log::Error, "ERROR: Storage path refused (%s) : %s", why.c_str(), dir.c_str());
    return false;
}

bool Updater::canDownload() const {
    std::lock_guard<CountedMutex> lock(m_lock);
    if (failedDownloads.empty())
        return true;
    const int count = static_cast<int>(failedDownloads.size());
    // Seconds since the newest recorded failure.
    const int elapsed =
        static_cast<int>(DateTime::diff(DateTime::currentDateTime(), failedDownloads.back().first));
    log(Log::Info, "%d failed downloads, last one was %d sec(s) ago.", count, elapsed);
    // With maxRetries 3 and three failures, the download is refused. With an interval of 5 min and
    // the last failure 200 s ago, it is refused until 300 s have passed. A value of 0 turns either
    // rule off.
    if (downloadMaxRetries > 0 && count >= downloadMaxRetries) {
        log(Log::Warning, "WARN: Maximum allowed downloads reached. Skipping download.");
        return false;
    }
    if (downloadIntervalMin > 0 && elapsed < 60LL * downloadIntervalMin) {
        log(Log::Warning, "WARN: Last failed download was %d sec(s) ago. Skipping download.",
            elapsed);
        return false;
    }
    return true;
}

void Updater::savePendingUpdate() {
    std::lock_guard<CountedMutex> lock(m_lock);
    savePendingLocked();
}

void Updater::savePendingLocked() {
    const std::string path = Utils::combinePath(storagePath, kLockFile);
    log(Log::Info, "Saving pending update to : %s", path.c_str());
    // Called with m_lock held. Without a pending package, nothing is written.
    if (!m_pending) {
        log(Log::Error, "ERROR: No pending update");
        return;
    }
    writeLockLocked(m_pending->toCSV() + "\n");
}

void Updater::keepResultLocked(const Package& pkg) {
    const std::string path = Utils::combinePath(storagePath, kLockFile);
    const std::string record = pkg.toCSV() + "\n";
    if (writeLockLocked(record))
        return;
    // A full storage has no room for a new file, but the record written
    // before the install still holds its place: the result, never longer,
    // is written over it.
    std::string why;
    if (Utils::overwriteFile(path, record, why))
        log(Log::Warning, "WARN: Install result written over the record in : %s", path.c_str());
    else
        log(Log::Error, "ERROR: Install result lost, could not write : %s (%s)", path.c_str(),
            why.c_str());
}

bool Updater::writeLockLocked(const std::string& record) {
    const std::string path = Utils::combinePath(storagePath, kLockFile);
    // A file found unreadable at start is moved aside before the first write, so its content is
    // not overwritten. When it cannot be moved, nothing is written and the caller gets false.
    if (!m_lockUnread.empty()) {
        std::string keptAs, why;
        if (!Utils::keepAside(path, keptAs, why)) {
            log(Log::Error, "ERROR: Could not open file: %s (left as found: %s; %s)", path.c_str(),
                m_lockUnread.c_str(), why.c_str());
            return false;
        }
        if (!keptAs.empty())
            log(Log::Warning, "WARN: Unreadable pending update file kept as : %s", keptAs.c_str());
        m_lockUnread.clear();
    }
    std::string found;
    Utils::WriteFailure failure;
    // The whole file is replaced with mode 0644. `found` names whatever else stood at the path.
    if (!Utils::replaceFileAtomic(path, record, 0644, found, &failure)) {
        log(Log::Error, "ERROR: Could not open file: %s (%s)", path.c_str(),
            std::strerror(failure.error));
        return false;
    }
    if (!found.empty())
        log(Log::Warning, "WARN: Replaced %s standing at : %s", found.c_str(), path.c_str());
    return true;
}

void Updater::deletePendingUpdate() {
    std::lock_guard<CountedMutex> lock(m_lock);
    deletePendingLocked();
}

// m_pending is cleared whatever happens to the file. Returns false when nothing was deleted.
bool Updater::deletePendingLocked() {
    const std::string path = Utils::combinePath(storagePath, kLockFile);
    m_pending.reset();
    // Not the daemon's record: left for the user, or kept aside at a save.
    if (!m_lockUnread.empty() || !Utils::fileExists(path))
        return false;
    log(Log::Info, "Deleting pending update file : %s", path.c_str());
    return Utils::deleteFile(path);
}

void Updater::loadPendingUpdate() {
    const std::string path = lockPath();
    log(Log::Info, "Reading pending update file : %s", path.c_str());
    std::string content, why;
    // Reads at most maxLockFileBytes. errno tells a missing file, meaning nothing is pending, from
    // one that exists but cannot be read.
    if (!Utils::readSmallFile(path, maxLockFileBytes, content, why)) {
        if (errno == ENOENT) {
            log(Log::Info,
                "Could not open pending update file. No update is pending for installation.");
        } else {
            // Left in place: a file that could not be read says nothing about it.
            {
                std::lock_guard<CountedMutex> lock(m_lock);
                m_lockUnread = why;
            }
            log(Log::Warning,
                "WARN: Could not open pending update file : %s (%s). No update is pending for "
                "installation.",
                path.c_str(), why.c_str());
        }
        return;
    }
    // Only the first line of the file counts.
    std::string line = String::trim(content.substr(0, content.find('\n')));
    if (line.empty()) {
        log(Log::Warning, "WARN: The pending update file is empty.");
        deletePendingUpdate();
        return;
    }
    auto pkg = std::make_shared<Package>();
    pkg->fromCSV(line);
    if (!pkg->isValid()) {
        log(Log::Warning, "WARN: The pending update file has invalid format.");
        // Kept, not deleted: what it holds is not the daemon's to throw away.
        std::string keptAs;
        if (Utils::keepAside(path, keptAs, why) && !keptAs.empty())
            log(Log::Error, "ERROR: Pending update file kept as : %s", keptAs.c_str());
        else if (!why.empty())
            log(Log::Error, "ERROR: Pending update file left as found : %s (%s)", path.c_str(),
                why.c_str());
        std::lock_guard<CountedMutex> lock(m_lock);
        // An empty `why` leaves nothing in the way. Otherwise "invalid format" makes the next
        // write keep the file aside first, and makes deletePendingLocked leave it alone.
        m_lockUnread = why.empty() ? "" : "invalid format";
        return;
    }
    // An install that finished, but whose result never reached the history.
    if (pkg->status() == Package::Updated || pkg->status() == Package::Failed) {
        recordUnrecordedInstall(pkg);
        return;
    }
    if (pkg->status() == Package::Updating) {
        // Stopped before its result came: installed again, as it never ended.
        log(Log::Warning, "WARN: The install of %s started earlier did not finish",
            pkg->version().c_str());
        // An Updating record with no result is installed again as Pending.
        pkg->setStatus(Package::Pending);
    }
    // The archive the record names must still exist; otherwise the record is dropped.
    if (!Utils::fileExists(pkg->filepath())) {
        log(Log::Warning, "WARN: The pending update refers to a file that does not exist : %s",
            pkg->filepath().c_str());
        deletePendingUpdate();
        return;
    }
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        m_pending = pkg;
    }
    log(Log::Info, "An update is pending for installation : %s", pkg->version().c_str());
    // This runs on the Manager's thread at start: the archive is read on a
    // thread of its own, and whatever it has learnt by the install counts.
    if (m_reader.joinable())
        m_reader.join();
    // The lambda holds its own reference to the package. If no thread can be started, std::thread
    // throws, and the properties are read later when first asked for.
    try {
        m_reader = std::thread([pkg] { pkg->properties(); });
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not start reading the package's properties : %s", e.what());
    }
    updateAvailable.emit(pkg);
}

void Updater::recordUnrecordedInstall(std::shared_ptr<Package> pkg) {
    // An install that ended while the history could not take its result: it
    // is recorded now rather than installed again.
    log(Log::Warning, "WARN: Recording the install of %s (%s) missing from the update history",
        pkg->version().c_str(), pkg->statusStr().c_str());
    std::lock_guard<CountedMutex> lock(m_lock);
    if (!m_history)
        return;
    // The lock file is deleted only when the history took the result; otherwise it stays, to be
    // tried again at the next start.
    if (m_history->add(pkg))
        deletePendingLocked();
    else
        log(Log::Error, "ERROR: The install of %s stays recorded in %s only",
            pkg->version().c_str(), kLockFile);
}

// Asks each source in turn and waits at most m_answerWaitMs for its answer. When that answer
// started a download from this source, it also waits at most m_downloadWaitMs for that download to
// end.
void Updater::check() {
    int answerMs = 0, downloadMs = 0;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        answerMs = m_answerWaitMs;
        downloadMs = m_downloadWaitMs;
    }
    for (const std::shared_ptr<Source>& source : sources()) {
        log(Log::Info, "Checking for updates : source=%s", source->name.c_str());
        // Only a fresh answer counts, and only a download this answer starts.
        while (source->checkComplete.semaphore.Wait(0)) {
        }
        while (source->downloadComplete.semaphore.Wait(0)) {
        }
        // The counter is read before check(). A different value after the answer means
        // onCheckComplete started a download during it.
        const unsigned long starts = m_downloadStarts.load();
        source->check();
        if (!source->checkComplete.semaphore.Wait(answerMs)) {
            log(Log::Warning, "WARN: No answer from source %s within %d ms. Going on.",
                source->name.c_str(), answerMs);
            continue;
        }
        // The slots ran before the post: a download it asked for is known now.
        if (m_downloadStarts.load() == starts || m_downloadSource.load() != source.get())
            continue;
        log(Log::Warning, "WARN:An update is pending. Waiting for download to complete");
        if (!source->downloadComplete.semaphore.Wait(downloadMs))
            log(Log::Warning, "WARN: Download from source %s did not end within %d ms. Going on.",
                source->name.c_str(), downloadMs);
    }
}

// With `take` false it only looks; with `take` true it also claims the download slot when that
// slot is free. When busy, the source (held weakly) and the package replace any announcement kept
// earlier, so only the latest one is replayed.
bool Updater::keepIfBusy(Source* source, const std::shared_ptr<Package>& pkg, bool take) {
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        if (!downloadBusy.load()) {
            if (take)
                downloadBusy.store(true);
            return false;
        }
        m_keptSource.reset();
        for (const Connection& c : m_connections) {
            std::shared_ptr<Source> held = c.source.lock();
            if (held.get() == source)
                m_keptSource = held;
        }
        m_keptPackage = pkg;
    }
    log(Log::Info, "Update announced while a download is handled, kept for later : %s (source=%s)",
        pkg->version().c_str(), source->name.c_str());
    return true;
}

void Updater::downloadHandled() {
    bool kept = false;
    {
        // Under the lock that `keepIfBusy` takes: an announcement is either
        // kept before this or finds the updater free.
        std::lock_guard<CountedMutex> lock(m_lock);
        downloadBusy.store(false);
        kept = m_keptPackage != nullptr;
    }
    // The replay starts from the timer rather than from here, so it runs after this handler has
    // returned and released the slot.
    if (kept)
        keptTimer.start(1);
}

void Updater::handleKeptAnnouncement() {
    std::shared_ptr<Source> source;
    std::shared_ptr<Package> pkg;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        source = m_keptSource.lock();
        // Swapped out under the lock, so each kept announcement is replayed at most once.
        pkg.swap(m_keptPackage);
        m_keptSource.reset();
    }
    if (!pkg)
        return;
    if (!source) {
        log(Log::Info, "Update announced during the download dropped, its source is gone : %s",
            pkg->version().c_str());
        return;
    }
    log(Log::Info, "Handling update announced during the download : %s (source=%s)",
        pkg->version().c_str(), source->name.c_str());
    // Replayed through the same path as a fresh answer, so every rule is weighed against the state
    // the finished download left.
    onCheckComplete(source.get(), pkg, true, "Update available");
}

void Updater::onCheckComplete(Source* source, std::shared_ptr<Package> pkg, bool ok,
                              const std::string&) {
    if (!ok || !pkg || !pkg->isValid() || !source)
        return;
    // Weighed once the download under way has been handled, against what it left.
    if (keepIfBusy(source, pkg, false))
        return;
    std::shared_ptr<Package> current, pendingNow;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        if (m_history)
            current = m_history->current(pkg->type());
        pendingNow = m_pending;
    }
    // Each refusal is logged by its own check; the download slot is not taken.
    if (!checkVersion(pkg, current, pendingNow) || !canDownload() || !storageUsable())
        return;
    // Taken before anybody hears of the download: of two results that got
    // this far at once, one goes on and the other is kept.
    if (keepIfBusy(source, pkg, true))
        return;
    log(Log::Info, "Downloading package : %s", pkg->version().c_str());
    forEachSource([&](Source& s) { s.notifyDownloadStarted(current, pkg); });
    // Set before download() starts, so that check(), waiting on this source, sees the raised
    // counter and this source once the answer arrives.
    m_downloadSource.store(source);
    ++m_downloadStarts;
    source->download(pkg);
}

void Updater::onDownloadProgress(Source*, std::shared_ptr<Package> pkg, int percent,
                                 const std::string& message) {
    log(Log::Info, "Download progress : %d%% (%s)", percent, String::printable(message).c_str());
    progress.emit(pkg, percent, message);
}

void Updater::onDownloadComplete(Source*, std::shared_ptr<Package> pkg, bool ok,
                                 const std::string& message) {
    // Frees the download slot however this handler ends, even by an exception. If downloadHandled
    // itself throws, the flag is still cleared so that later downloads are not blocked.
    struct Release {
        Updater& updater;
        ~Release() {
            try {
                updater.downloadHandled();
            } catch (...) {
                updater.downloadBusy.store(false);
            }
        }
    } release{*this};

    log(Log::Info, "Download complete : %s (%s)", ok ? "Success" : "Failed",
        String::printable(message).c_str());
    std::shared_ptr<Package> current = latestUpdated();
    forEachSource([&](Source& s) { s.notifyDownloadFinished(current, pkg, ok); });
    // Download and verify are reported together, with the same result.
    forEachSource([&](Source& s) { s.notifyVerifyFinished(current, pkg, ok); });

    if (ok && pkg) {
        // Known before the package is pending, so that neither its
        // announcement nor its install has to read the archive on the
        // Manager's thread. Bounded in time; this is the download's thread.
        pkg->properties();
        {
            std::lock_guard<CountedMutex> lock(m_lock);
            m_pending = pkg;
            savePendingLocked();
            // A good download clears the failures, so the retry limits start afresh.
            failedDownloads.clear();
        }
        retryTimer.stop();
        if (Log::enabled(Log::Info))
            log(Log::Info, "%s update queued for installation:\n%s",
                String::toUpper(pkg->typeStr()).c_str(), pkg->toString().c_str());
        updateAvailable.emit(pkg);
        return;
    }
    // A package pending from an earlier download stays as it is: this
    // failure is about another one.
    int intervalMin = 0;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        // The failure is stored with its time; canDownload weighs their count and the newest time.
        failedDownloads.emplace_back(DateTime::currentDateTime(), pkg);
        intervalMin = downloadIntervalMin;
    }
    if (intervalMin > 0) {
        log(Log::Info, "Starting download timer, next download attempt in : %d min(s)",
            intervalMin);
        retryTimer.start(Timer::msFromSeconds(60LL * intervalMin));
    }
}

void Updater::retryDownload() {
    // A retry is a new check on every source, and its answers come back through onCheckComplete.
    forEachSource([](Source& s) { s.check(); });
}

void Updater::install() {
    std::shared_ptr<Package> pkg;
    std::shared_ptr<Installer> installer;
    bool allow = false;
    std::string stage;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        pkg = m_pending;
        installer = m_installer;
        allow = allowDowngrade;
        stage = stagePath;
    }
    if (!pkg)
        return;
    if (!installer) {
        log(Log::Error, "ERROR: Cannot install. No suitable installer.");
        deletePendingUpdate();
        return;
    }
    if (!pkg->isValid()) {
        log(Log::Error, "ERROR: Cannot install. Peding update is invalid.");
        deletePendingUpdate();
        return;
    }
    std::shared_ptr<Package> installed = current();
    // Without downgrades, a pending package that is not newer than the installed one is dropped
    // along with its record.
    if (installed && !allow && compareVersions(pkg, installed) <= 0) {
        log(Log::Error, "ERROR: Cannot install. Pending update already installed.");
        deletePendingUpdate();
        return;
    }
    if (!storageUsable()) {
        complete.emit(pkg, false, "Storage path refused");
        return;
    }
    log(Log::Warning, "WARN: Installing pending update now.");
    if (Log::enabled(Log::Info))
        log(Log::Info, "Update :\n%s", pkg->toString().c_str());
    bool recorded = false;
    {
        // Recorded before it starts, so that a result the history cannot
        // take later is never mistaken for a package still to install.
        std::lock_guard<CountedMutex> lock(m_lock);
        // The pending record is rewritten as Updating. A restart that finds this status installs
        // the package again, as loadPendingUpdate shows.
        recorded = writeLockLocked(recordAs(*pkg, Package::Updating));
    }
    // Told outside the lock: the slots ask this updater again.
    if (!recorded) {
        log(Log::Error, "ERROR: Cannot install. The install could not be recorded.");
        complete.emit(pkg, false, "Could not record the install");
        return;
    }
    // The installer writes its log to a file named after the version and the current time.
    installer->logFile = getInstallLogFile(pkg);
    installer->install(pkg, stage);
}

void Updater::onInstallProgress(std::shared_ptr<Package> pkg, int percent,
                                const std::string& step) {
    log(Log::Info, "Install Progress : %d%% (%s)", percent, String::printable(step).c_str());
    std::shared_ptr<Package> current = latestUpdated();
    forEachSource([&](Source& s) { s.notifyUpdateStarted(current, pkg); });
    progress.emit(pkg, percent, step);
}

void Updater::onInstallComplete(std::shared_ptr<Package> pkg, bool ok, const std::string& message) {
    log(Log::Info, "Install Complete : %s (%s)", ok ? "SUCCESS" : "FAILED",
        String::printable(message).c_str());
    bool recorded = true;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        // Without a history, the result counts as recorded.
        if (m_history && pkg)
            recorded = m_history->add(pkg);
        // A newer package downloaded while this one installed stays pending.
        if (!m_pending || m_pending == pkg) {
            if (recorded) {
                deletePendingLocked();
            } else if (pkg) {
                // The result waits in the pending record for the next start
                // to put it into the history; it is pending no more.
                m_pending.reset();
                // Written over the lock file, with m_pending already cleared so nothing installs
                // the package again. The next start finds the Updated or Failed status and records
                // it then.
                keepResultLocked(*pkg);
            }
        }
    }
    std::string reported = message;
    // `recorded` is false only when a package was given, so `pkg` is set here.
    if (!recorded) {
        log(Log::Error, "ERROR: The install of %s is not in the update history",
            pkg->version().c_str());
        reported += " (not recorded in the update history)";
    }
    std::shared_ptr<Package> current = latestUpdated();
    forEachSource([&](Source& s) { s.notifyUpdateFinished(current, pkg, ok); });
    complete.emit(pkg, ok, reported);
}

} // namespace Update

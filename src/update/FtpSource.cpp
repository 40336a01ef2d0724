#include "FtpSource.h"
#include "Thread.h"

#include "Crypto.h"
#include "String.h"
#include "Utils.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <thread>

namespace Update {
namespace Sources {

namespace {

// The detection only needs an answer to PASV, not a whole listing.
const long kDetectTimeoutSec = 5;
// What FtpClient allows each phase of a request without a limit of its own.
const long kStallGuardSec = 60;

} // namespace

FTP::FTP(tuvik::Config& config) : Source("FTP"), config(config), checkTimer(Timer::Periodic) {
    // Connected once for good: a stopped timer emits nothing, and a
    // disconnect from a configuration change would have to wait for a
    // periodic check running under the timer's signal.
    m_timerSlot = checkTimer.timeout.connect([this] { checkServer(); });
    init(config.update());
    m_configSlot = config.updateChanged.connect(
        [this](tuvik::Config::UpdateSettings settings) { init(settings); });
}

FTP::~FTP() {
    m_stopping = true;
    config.updateChanged.disconnect(m_configSlot);
    // Waits for a periodic check that is running on the timer's thread.
    checkTimer.timeout.disconnect(m_timerSlot);
    checkTimer.stop();
    // A check makes three requests and a download three, each within the
    // transfer limit (or the client's stall guard when there is none); a
    // running transfer is cut at its next block of data.
    const int timeoutSec = config.update().ftpTimeoutSec;
    const long limitSec = 3L * (timeoutSec > 0 ? timeoutSec : kStallGuardSec) + 30;
    std::unique_lock<CountedMutex> lock(m_workersLock);
    if (!m_workersDone.wait_for(lock, std::chrono::seconds(limitSec),
                                [this] { return m_workers == 0; }))
        log(Log::Error, "ERROR: %d FTP operation(s) still running", m_workers);
}

bool FTP::startWorker(std::function<void()> job) {
    {
        std::lock_guard<CountedMutex> lock(m_workersLock);
        ++m_workers;
    }
    try {
        std::thread([this, job] {
            try {
                job();
            } catch (...) {
                // The jobs catch their own; nothing may end the process here.
            }
            finishWorker();
        }).detach();
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not start a worker thread : %s",
            String::printable(e.what()).c_str());
        finishWorker();
        return false;
    }
}

void FTP::finishWorker() {
    // Notified under the lock: the destructor cannot go on until it is free.
    std::lock_guard<CountedMutex> lock(m_workersLock);
    if (--m_workers == 0)
        m_workersDone.notify_all();
}

void FTP::init(tuvik::Config::UpdateSettings settings) {
    std::lock_guard<CountedMutex> guard(m_initLock);
    if (settings.ftpIntervalSec > 0 && !settings.ftpUrl.empty()) {
        log(Log::Info, "Starting periodic FTP check timer every : %d sec(s)",
            settings.ftpIntervalSec);
        checkTimer.start(Timer::msFromSeconds(settings.ftpIntervalSec));
    } else if (checkTimer.running()) {
        log(Log::Info, "Stoppping periodic FTP check timer");
        checkTimer.stop();
    }
    std::lock_guard<CountedMutex> lock(m_modeLock);
    ftpMode = settings.ftpMode;
}

void FTP::check() {
    if (!startWorker([this] { checkServer(); }))
        checkComplete.emit(this, nullptr, false, "Another operation is in progress");
}

void FTP::download(std::shared_ptr<Package> pkg) {
    if (!startWorker([this, pkg] { downloadPackage(pkg); }))
        downloadComplete.emit(this, pkg, false, "Download failed");
}

void FTP::checkServer() {
    bool reported = false;
    auto complete = [&](std::shared_ptr<Package> pkg, bool ok, const std::string& message) {
        reported = true;
        checkComplete.emit(this, pkg, ok, message);
    };
    try {
        log(Log::Info, "Checking for updates in FTP server");
        tuvik::Config::UpdateSettings settings = config.update();
        if (settings.ftpUrl.empty()) {
            log(Log::Error, "ERROR: FTP server not configured. Aborting check.");
            complete(nullptr, false, "FTP server not configured");
            return;
        }
        std::shared_ptr<Package> pkg;
        {
            BusyFlag::Hold lock(opLock);
            if (!lock.owns()) {
                log(Log::Info, "Another operation is in progress. Aborting.");
                complete(nullptr, false, "Another operation is in progress");
                return;
            }
            detectModeIfAuto();
            std::list<std::string> names = listFiles();
            if (names.empty()) {
                log(Log::Debug, "No files available in remote FTP path");
                lock.release();
                complete(nullptr, false, "No files available in remote FTP path");
                return;
            }
            // The server's order decides; the updater compares versions.
            const std::string name = names.back();
            unsigned int size = remoteFileSize(name);
            std::string path =
                Utils::combinePath(Utils::combinePath(settings.storage, "software"), name);
            pkg = std::make_shared<Package>();
            pkg->fromFile(path, size);
        }
        // Released first: the updater may ask for the download from its slot.
        if (pkg->isValid())
            complete(pkg, true, "Update available");
        else
            complete(pkg, false, "Update package is invalid");
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Check stopped : %s", String::printable(e.what()).c_str());
        if (!reported) {
            try {
                checkComplete.emit(this, nullptr, false, "No files available in remote FTP path");
            } catch (...) {
            }
        }
    } catch (...) {
        log(Log::Error, "ERROR: Check stopped");
    }
}

bool FTP::downloadPackage(std::shared_ptr<Package> pkg) {
    bool reported = false;
    BusyFlag::Hold* held = nullptr;
    auto complete = [&](bool ok, const std::string& message) {
        // Released first: whoever the answer reaches may start the next
        // operation at once (a check after a failed download).
        if (held)
            held->release();
        reported = true;
        downloadComplete.emit(this, pkg, ok, message);
        return ok;
    };
    try {
        // An updater waits for the answer, so even this one gets one.
        if (!pkg || pkg->filename().empty())
            return complete(false, "Download failed");
        const std::string path = pkg->filepath();
        log(Log::Debug, "Downloading file from FTP to : %s", path.c_str());
        BusyFlag::Hold lock(opLock);
        if (!lock.owns()) {
            log(Log::Info, "Another operation is in progress. Aborting.");
            return complete(false, "Another operation is in progress");
        }
        held = &lock;
        if (!clearTarget(path))
            return complete(false, "Download failed");
        if (Utils::fileExists(path) && verifyPackage(pkg)) {
            log(Log::Debug, "Skipping download. File exists : %s", path.c_str());
            return complete(true, "Success");
        }
        downloadProgress.emit(this, pkg, 0, "Starting download");
        detectModeIfAuto();
        if (!downloadFile(pkg, path))
            return complete(false, "Download failed");
        downloadProgress.emit(this, pkg, 100, "Verifying");
        if (!verifyPackage(pkg)) {
            // A complete file would look finished to the next resume and
            // fail the same way for ever.
            log(Log::Warning, "WARN: Deleting file that failed verification : %s", path.c_str());
            Utils::deleteFile(path);
            return complete(false, "Verify failed");
        }
        downloadProgress.emit(this, pkg, 100, "Verified");
        return complete(true, "Success");
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Download stopped : %s", String::printable(e.what()).c_str());
    } catch (...) {
        log(Log::Error, "ERROR: Download stopped");
    }
    if (!reported) {
        try {
            downloadComplete.emit(this, pkg, false, "Download failed");
        } catch (...) {
        }
    }
    return false;
}

bool FTP::downloadFile(std::shared_ptr<Package> pkg, const std::string& localPath) {
    tuvik::Config::UpdateSettings settings = config.update();
    const std::string name = pkg->filename();
    lastPercent = 0;
    try {
        FtpClient client;
        client.setMode(clientMode());
        client.setResumeDownload(true);
        client.attachProgressCallback([this, pkg](unsigned int done, unsigned int total) {
            reportProgress(pkg, done, total);
        });
        client.setTimeout(settings.ftpTimeoutSec);
        client.download(settings.ftpUrl, name, localPath);
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not download from FTP : %s",
            String::printable(e.what()).c_str());
        return false;
    }
}

void FTP::reportProgress(const std::shared_ptr<Package>& pkg, unsigned int done,
                         unsigned int total) {
    int percent = total == 0 ? 0 : static_cast<int>(static_cast<uint64_t>(done) * 100 / total);
    if (percent - lastPercent <= 4)
        return;
    std::string text = String::format("%.1f/%.1f MB", done / 1e6, total / 1e6);
    downloadProgress.emit(this, pkg, percent, text);
    lastPercent = percent;
}

std::list<std::string> FTP::listFiles() {
    tuvik::Config::UpdateSettings settings = config.update();
    std::list<std::string> names;
    try {
        FtpClient client;
        client.setTimeout(settings.ftpTimeoutSec);
        client.setMode(clientMode());
        client.list(settings.ftpUrl, names, "*.sys");
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Failed to list remote FTP path : %s",
            String::printable(e.what()).c_str());
        return {};
    }
    // The names become local paths and reach the install command.
    for (auto it = names.begin(); it != names.end();) {
        if (Package::isSafeName(*it)) {
            ++it;
            continue;
        }
        log(Log::Error, "ERROR: Unsafe file name in FTP listing : %s",
            String::printable(*it).c_str());
        it = names.erase(it);
    }
    log(Log::Debug, "Remote FTP path contains : %d file(s)", static_cast<int>(names.size()));
    for (const std::string& name : names)
        log(Log::Debug, "  - %s", name.c_str());
    return names;
}

std::string FTP::detectFtpMode() const {
    log(Log::Debug, "Detecting FTP mode");
    try {
        FtpClient client;
        client.setMode(FtpClient::Passive);
        client.setTimeout(kDetectTimeoutSec);
        client.setVerboseMode(false);
        std::list<std::string> names;
        client.list(config.update().ftpUrl, names, "*.*");
    } catch (const std::exception& e) {
        if (std::string(e.what()).find("unknown PASV reply") != std::string::npos) {
            log(Log::Debug, "Detected FTP mode : active");
            return "active";
        }
        log(Log::Warning, "WARN: Could not detect FTP mode");
        return "auto";
    }
    log(Log::Debug, "Detected FTP mode : passive");
    return "passive";
}

unsigned int FTP::remoteFileSize(const std::string& name) {
    tuvik::Config::UpdateSettings settings = config.update();
    const std::string url = Utils::combinePath(settings.ftpUrl, name);
    log(Log::Debug, "Getting size of remote file : %s", String::printable(url).c_str());
    try {
        FtpClient client;
        client.setMode(clientMode());
        // A silent server must not hold the check, and the lock, for long.
        client.setTimeout(settings.ftpTimeoutSec);
        return client.getRemoteFilesize(url);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Failed to get size of remote file : %s",
            String::printable(e.what()).c_str());
        return 0;
    }
}

std::string FTP::mode() const {
    std::lock_guard<CountedMutex> lock(m_modeLock);
    return ftpMode;
}

FtpClient::Mode FTP::clientMode() const {
    return mode() == "active" ? FtpClient::Active : FtpClient::Passive;
}

void FTP::detectModeIfAuto() {
    if (mode() != "auto")
        return;
    std::string detected = detectFtpMode();
    // A configuration change during the detection has the last word.
    std::lock_guard<CountedMutex> lock(m_modeLock);
    if (ftpMode == "auto")
        ftpMode = detected;
}

} // namespace Sources
} // namespace Update

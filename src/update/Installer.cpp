#include "Installer.h"

#include "DateTime.h"
#include "Staging.h"
#include "Tools.h"
#include "Utils.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Update {

namespace {

using SteadyClock = Tools::Clock;
using Tools::reap;

constexpr auto kTermGrace = std::chrono::seconds(5); // from TERM to KILL
constexpr auto kKillGrace = std::chrono::seconds(5); // from KILL to giving up the child

struct RunResult {
    int status = -1; // the wait status, as system() gives it
    bool timedOut = false;
    bool overBound = false;
};

constexpr auto kWatchStep = std::chrono::milliseconds(100);

// bash on the command line within the time limit and, while `within` holds,
// within its bound; past either the whole process group is stopped, politely
// first.
RunResult runBash(const std::string& command, int limitSec,
                  const std::function<bool()>& within = nullptr) {
    RunResult result;
    pid_t pid = Tools::start("bash", command);
    if (pid < 0)
        return result;

    const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::seconds(limitSec);
    int status = 0;
    for (;;) {
        const SteadyClock::time_point step =
            within ? std::min(deadline, SteadyClock::now() + kWatchStep) : deadline;
        if (reap(pid, step, status)) {
            Tools::finish(pid);
            result.status = status;
            return result;
        }
        if (SteadyClock::now() >= deadline) {
            result.timedOut = true;
            break;
        }
        if (within && !within()) {
            result.overBound = true;
            break;
        }
    }
    ::kill(-pid, SIGTERM);
    if (!reap(pid, SteadyClock::now() + kTermGrace, status)) {
        ::kill(-pid, SIGKILL);
        if (!reap(pid, SteadyClock::now() + kKillGrace, status))
            status = -1;
    }
    Tools::finish(pid);
    result.status = status;
    return result;
}

// What the files below `dir` hold (their sizes) and take (their blocks),
// links not followed.
struct Usage {
    long long bytes = 0, space = 0;
};

Usage usageOf(const std::string& dir) {
    Usage usage;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat info;
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        if (S_ISREG(info.st_mode))
            usage.bytes += static_cast<long long>(info.st_size);
        usage.space += static_cast<long long>(info.st_blocks) * 512;
    }
    return usage;
}

// What an unpack may hold: a multiple of the package's size; and take: never
// more than most of what the staging filesystem has free (by default RAM).
Usage unpackBound(const std::string& archive, const std::string& destDir) {
    Usage bound;
    bound.bytes = Utils::fileSize(archive) * Installers::Default::kUnpackFactor;
    bound.space = LLONG_MAX;
    struct statvfs fs;
    if (::statvfs(destDir.c_str(), &fs) == 0) {
        const long long free = static_cast<long long>(fs.f_bavail) * fs.f_frsize;
        bound.space = free - free / 8;
    }
    return bound;
}

// What the install runs must be the archive's own regular file in the fresh
// staging folder: a link would have the chmod and the run reach a file
// anywhere, a FIFO or a directory would hang or fail the script.
const char* notRegular(mode_t mode) {
    if (S_ISREG(mode))
        return nullptr;
    return S_ISLNK(mode)    ? "a symbolic link"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISFIFO(mode) ? "a FIFO"
                            : "not a regular file";
}

} // namespace

Installer::Installer() : Oskadem::Core::Logger("Update::Installer") {}

Installer::~Installer() = default;

namespace Installers {

Default::Default(int timeLimitSec) : m_timeLimitSec(timeLimitSec > 0 ? timeLimitSec : 1) {}

Default::~Default() = default;

void Default::fail(const std::shared_ptr<Package>& pkg, const std::string& line,
                   const std::string& message) {
    log(Log::Error, "%s", line.c_str());
    pkg->setStatus(Package::Failed);
    complete.emit(pkg, false, message);
}

bool Default::run(const std::string& command) {
    const std::string full = "bash -c " + Utils::shellQuote(command);
    log(Log::Debug, "Executing : %s", full.c_str());
    RunResult result = runBash(command, m_timeLimitSec);
    if (result.status == 0 && !result.timedOut)
        return true;
    logFailure(full, result.timedOut, result.status);
    return false;
}

void Default::logFailure(const std::string& full, bool timedOut, int status) {
    if (timedOut)
        log(Log::Error, "ERROR: Command timed out after %d s : %s", m_timeLimitSec, full.c_str());
    log(Log::Error, "ERROR: Command failed : %s", full.c_str());
    log(Log::Error, "ERROR: Return code    : %d", status);
}

void Default::install(std::shared_ptr<Package> pkg, const std::string& stagePath) {
    if (!pkg)
        return;
    const std::string filePath = pkg->filepath();
    log(Log::Debug, "Installing update v%s : %s", pkg->version().c_str(), filePath.c_str());

    BusyFlag::Hold busy(m_busy);
    if (!busy.owns()) {
        log(Log::Warning, "WARN: Another operation is in progress. Aborting.");
        return;
    }

    pkg->setInstallDate(DateTime::currentDateTime());
    pkg->setStatus(Package::Updating);
    progress.emit(pkg, 10, "Verifying");

    if (!Utils::fileExists(filePath)) {
        fail(pkg, "ERROR: File does not exist : " + filePath, "File does not exist");
        return;
    }
    if (!verifyPackage(pkg)) {
        fail(pkg, "ERROR: Pacakage verification failed", "Package verification failed");
        return;
    }

    // The stage directory is the daemon's own, below a staging area that
    // every user may write to (/dev/shm by default). One that somebody else
    // made first is left alone: a private folder beside it takes its place.
    std::string why;
    const std::string stageDir = prepareStage(stagePath, why);
    const std::string staging = Utils::combinePath(stageDir, "staging");
    struct TemporaryStage {
        std::string dir;
        ~TemporaryStage() {
            if (!dir.empty())
                Utils::removePath(dir);
        }
    } temporary{stageDir != stagePath ? stageDir : ""};
    struct stat info;
    if (!stageDir.empty() && ::lstat(staging.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            log(Log::Debug, "Staging path exists. Removing.");
            Utils::removePath(staging);
        } else {
            log(Log::Warning, "WARN: Staging path is not a directory. Removing : %s",
                staging.c_str());
            ::unlink(staging.c_str());
        }
    }

    progress.emit(pkg, 20, "Decompressing");

    bool made = !stageDir.empty();
    if (made && ::mkdir(staging.c_str(), 0700) != 0) {
        made = false;
        why = std::strerror(errno);
    }
    if (!made)
        log(Log::Error, "ERROR: Could not create staging path : %s (%s)",
            Utils::combinePath(stagePath, "staging").c_str(), why.c_str());
    if (!made || !decompress(filePath, staging)) {
        fail(pkg, "ERROR: Could not unzip : " + filePath, "Could not unzip");
        return;
    }

    progress.emit(pkg, 30, "Installing");

    const std::string script = Utils::combinePath(staging, "install.sh");
    struct stat scriptInfo;
    if (::lstat(script.c_str(), &scriptInfo) != 0) {
        fail(pkg, "ERROR: Install script does not exist : " + script,
             "Install script does not exist");
        return;
    }
    if (const char* kind = notRegular(scriptInfo.st_mode)) {
        fail(pkg,
             "ERROR: Install script is not a regular file (" + std::string(kind) + ") : " + script,
             "Install script is not a regular file");
        return;
    }

    // With "&&" a failed cd runs nothing anywhere else; PIPESTATUS then holds
    // the status of whichever step stopped the chain.
    std::string command =
        "cd " + Utils::shellPath(staging) + " && chmod +x ./install.sh && " + "./install.sh";
    if (!logFile.empty())
        command += " 2>&1 | tee " + Utils::shellPath(logFile) + "; exit ${PIPESTATUS[0]}";
    log(Log::Debug, "Executing installation script : %s", command.c_str());
    if (!run(command)) {
        fail(pkg, "ERROR: Could not install : " + filePath, "Could not install");
        return;
    }

    log(Log::Debug, "Cleaning-up. Removing stage folder.");
    Utils::removePath(staging);
    pkg->setStatus(Package::Updated);
    log(Log::Debug, "Installation complete");
    complete.emit(pkg, true, "Success");
}

std::string Default::prepareStage(const std::string& stagePath, std::string& why) {
    const std::string root = Utils::getPathFromFilepath(stagePath);
    if (!root.empty() && root != stagePath && !Staging::prepareRoot(root, why))
        return "";
    struct stat info;
    if (::lstat(stagePath.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        log(Log::Warning, "WARN: Stage path is a symbolic link. Removing : %s", stagePath.c_str());
        ::unlink(stagePath.c_str());
    }
    if (Utils::makePrivateDir(stagePath, why))
        return stagePath;
    const std::string temporary = Utils::makePrivateTempDir(
        Utils::getPathFromFilepath(stagePath), Utils::getFilenameFromFilepath(stagePath) + "-");
    if (temporary.empty())
        why += std::string(", and no private folder : ") + std::strerror(errno);
    else
        log(Log::Warning, "WARN: Stage path refused (%s). Using a private folder : %s", why.c_str(),
            temporary.c_str());
    return temporary;
}

bool Default::verifyPackage(std::shared_ptr<Package> pkg) {
    return verifyChecksum(pkg, *this);
}

bool Default::decompress(const std::string& archive, const std::string& destDir) {
    log(Log::Debug, "Extracting '%s' to : %s", archive.c_str(), destDir.c_str());
    std::string command;
    // tar runs as root here and would otherwise give the files to the
    // archive's owners, and the staging folder itself to a "./" entry's owner
    // and mode.
    if (Utils::getFileExtension(archive) == ".gz")
        command = "tar -xzf " + Utils::shellPath(archive) + " -C " + Utils::shellPath(destDir) +
                  " --no-same-owner --no-overwrite-dir";
    else
        command = "unzip -o -d " + Utils::shellPath(destDir) + " " + Utils::shellPath(archive);
    const std::string full = "bash -c " + Utils::shellQuote(command);
    log(Log::Debug, "Executing : %s", full.c_str());
    const Usage bound = unpackBound(archive, destDir);
    auto within = [&] {
        const Usage used = usageOf(destDir);
        return used.bytes <= bound.bytes && used.space <= bound.space;
    };
    RunResult result = runBash(command, m_timeLimitSec, within);
    // One that ended between two looks is measured once more.
    if (result.status == 0 && !result.timedOut && !result.overBound && !within())
        result.overBound = true;
    if (result.status == 0 && !result.timedOut && !result.overBound)
        return true;
    if (result.overBound) {
        // It could never have fit: what it wrote would only hold the space
        // (RAM, on the default staging) until the next install.
        log(Log::Error,
            "ERROR: Unpacked archive holds more than %lld bytes or takes more than %lld. "
            "Removing : %s",
            bound.bytes, bound.space, destDir.c_str());
        Utils::removePath(destDir);
        return false;
    }
    logFailure(full, result.timedOut, result.status);
    return false;
}

} // namespace Installers
} // namespace Update

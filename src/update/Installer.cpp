#include "Installer.h"

#include "DateTime.h"
#include "Process.h"
#include "Staging.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Update {

namespace {

using SteadyClock = Process::Clock;
// The filesystem's figures are cheap to read: looked at often, an unpack
// that eats into the staging's margin writes little more before it is
// stopped.
constexpr auto kWatchStep = std::chrono::milliseconds(10);
// What an unpacking tool says is kept for the log.
constexpr size_t kUnpackSaysLimit = 4096;

// What a filesystem has free: bytes, and inodes (-1 where it keeps no count).
// The filesystem's own figures see every file an unpack writes, however deep
// or long its paths.
struct Room {
    long long bytes = -1, inodes = -1;
};

Room roomOf(const std::string& dir) {
    Room room;
    struct statvfs fs;
    if (::statvfs(dir.c_str(), &fs) != 0)
        return room;
    room.bytes = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
    if (fs.f_files != 0)
        room.inodes = static_cast<long long>(fs.f_favail);
    return room;
}

// What an unpack may hold: a multiple of the package's size, every file and
// folder counted besides its data; and take: never more than most of what
// the staging filesystem has free (by default RAM), blocks and inodes alike.
struct Bound {
    long long bytes = LLONG_MAX;
    Room start; // free when the unpack began
    Room keep;  // to be left free throughout
};

Bound unpackBound(const std::string& archive, const std::string& destDir) {
    Bound bound;
    bound.bytes = Utils::fileSize(archive) * Installers::Default::kUnpackFactor;
    bound.start = roomOf(destDir);
    if (bound.start.bytes >= 0)
        bound.keep.bytes = bound.start.bytes / 8;
    if (bound.start.inodes >= 0)
        bound.keep.inodes = bound.start.inodes / 8;
    return bound;
}

// What an unpack of `entries` files and folders holding `bytes` would be
// charged: the bound's measure.
long long charge(long long bytes, long long entries) {
    return bytes + entries * Installers::Default::kEntryCost;
}

// Whether the archive's listing fits the bound: checked before anything is
// written. Fills `why` when it does not.
bool listingFits(const Bound& bound, long long entries, long long bytes, std::string& why) {
    const long long charged = charge(bytes, entries);
    if (charged > bound.bytes)
        why = "it holds " + std::to_string(charged) + " bytes with its " + std::to_string(entries) +
              " entries, more than " + std::to_string(bound.bytes);
    else if (bound.start.bytes >= 0 && charged > bound.start.bytes - bound.keep.bytes)
        why = "it holds " + std::to_string(charged) + " bytes, and the staging has " +
              std::to_string(bound.start.bytes) + " free";
    else if (bound.start.inodes >= 0 && entries > bound.start.inodes - bound.keep.inodes)
        why = "it holds " + std::to_string(entries) + " entries, and the staging has " +
              std::to_string(bound.start.inodes) + " inodes free";
    else
        return true;
    return false;
}

// Whether the staging filesystem, seen while the unpack runs, still has its
// margin free. Its figures take in whatever else writes there, so they hold
// the margin, not the unpack's own share: the listing holds that.
bool roomKept(const Bound& bound, const std::string& destDir) {
    const Room now = roomOf(destDir);
    if (now.bytes >= 0 && bound.start.bytes >= 0 && now.bytes < bound.keep.bytes)
        return false;
    return now.inodes < 0 || bound.start.inodes < 0 || now.inodes >= bound.keep.inodes;
}

// The archive's entries and the bytes of its files, read before anything
// is written. For a tar.gz from its listing (tar prints each header before
// reading its data), every member's size whatever its type: GNU tar writes
// contiguous files ('C') and members of types it does not know ('?') as
// regular files, and what a directory or link header claims is counted
// though never written; for a zip, the entries from its central directory and
// the bytes from unpacking it to a count, since a zip may declare any size.
// The data is only read through what an archive within the bound could hold:
// a tar.gz past that fails its listing with the figures listed so far, a
// zip's count stops one past the bound. False with the reason when the
// listing failed; the figures are set whenever it printed them.
bool listArchive(const std::string& archive, const Bound& bound, int limitSec, long long& entries,
                 long long& bytes, std::string& why) {
    const std::string quoted = Utils::shellPath(archive);
    const bool tar = Utils::getFileExtension(archive) == ".gz";
    const long long past = bound.bytes < LLONG_MAX / 4 ? bound.bytes + 1 : LLONG_MAX;
    std::string command;
    if (tar) {
        const long long cap = past < LLONG_MAX ? 2 * past + (1 << 20) : LLONG_MAX;
        command = "{ gzip -dc " + quoted + " | head -c " + std::to_string(cap) +
                  " | tar -tv --numeric-owner --quoting-style=escape -f -; echo \"end $?\"; } |"
                  " awk '$1 == \"end\" { rc = $2; next } { n++; s += $3 }"
                  " END { printf \"%d %.0f %d\\n\", n, s, rc }'";
    } else {
        command = "unzip -Zt " + quoted + " && unzip -p " + quoted + " | head -c " +
                  std::to_string(past) + " | wc -c";
    }
    entries = bytes = 0;
    const Process::Output out = Process::read(command, 4096, limitSec);
    if (!out.complete || out.cut) {
        why = "the listing did not end in time";
        return false;
    }
    bool read = false;
    if (tar) {
        int rc = -1;
        read = std::sscanf(out.text.c_str(), "%lld %lld %d", &entries, &bytes, &rc) == 3;
        read = read && rc == 0;
    } else {
        // "<n> file(s), <bytes> bytes uncompressed, ...", after any warning about
        // names unzip shortens, then the count.
        std::vector<std::string> lines;
        for (std::string::size_type at = 0; at < out.text.size();) {
            std::string::size_type end = out.text.find('\n', at);
            if (end == std::string::npos)
                end = out.text.size();
            if (end > at)
                lines.push_back(out.text.substr(at, end - at));
            at = end + 1;
        }
        read = WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0 && lines.size() >= 2 &&
               std::sscanf(lines[lines.size() - 2].c_str(), "%lld file", &entries) == 1 &&
               std::sscanf(lines.back().c_str(), "%lld", &bytes) == 1;
    }
    if (entries < 0 || bytes < 0)
        entries = bytes = 0;
    if (!read)
        why = "the listing failed";
    return read;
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

bool Default::runScript(const std::string& command) {
    const std::string full = "bash -c " + Utils::shellQuote(command);
    log(Log::Debug, "Executing : %s", full.c_str());
    int logFd = -1;
    if (!logFile.empty()) {
        // Only a regular file of the daemon's own, with no other name, and
        // never a FIFO that would hold the install.
        logFd = Utils::openDownloadTarget(logFile, false);
        if (logFd < 0)
            log(Log::Warning, "WARN: Could not open the install log : %s (%s)", logFile.c_str(),
                std::strerror(errno));
    }
    size_t logged = 0;
    bool cut = false;
    int outFd = STDOUT_FILENO;
    const auto copy = [&](const char* data, size_t count) {
        for (int* fd : {&outFd, &logFd}) {
            // The daemon's own output is a copy for whoever watches: one that
            // is not drained now is passed over rather than waited for.
            pollfd ready{outFd, POLLOUT, 0};
            if (fd == &outFd && outFd >= 0 &&
                (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)))
                continue;
            for (size_t done = 0; *fd >= 0 && done < count;) {
                const ssize_t written = ::write(*fd, data + done, count - done);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written < 0 && errno == EPIPE && fd == &outFd)
                    outFd = -1;
                if (written <= 0)
                    break;
                done += static_cast<size_t>(written);
            }
        }
    };
    // The daemon's own output may be a pipe nobody reads any more: the copy
    // to it then stops, instead of its SIGPIPE ending the daemon.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    Process::Run run;
    run.argv = {"bash", "-c", command};
    run.errors = true;
    run.deadline = SteadyClock::now() + std::chrono::seconds(m_timeLimitSec);
    // The script's end is the install's: a program it started and left on
    // its output would otherwise hold the install, and the Manager, for good.
    run.leaderEnds = true;
    run.sink = [&](const char* data, size_t count) {
        if (cut)
            return true;
        const size_t keep = std::min(count, kLogLimit - logged);
        copy(data, keep);
        logged += keep;
        if (keep < count) {
            cut = true;
            copy(kLogCutMark, std::strlen(kLogCutMark));
        }
        return true;
    };
    const Process::Output out = Process::run(run);
    const timespec none{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (logFd >= 0)
        ::close(logFd);
    if (out.complete && out.status == 0)
        return true;
    logFailure(full, out.timedOut, out.complete ? out.status : -1);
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
    // A daemon killed without its stop leaves its install running there: it
    // is ended before anything there is touched again.
    if (!stageDir.empty()) {
        const int left = Process::endRunningFrom(staging);
        if (left > 0)
            log(Log::Warning,
                "WARN: Ended %d program group(s) an earlier install left running : %s", left,
                staging.c_str());
    }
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

    // With "&&" a failed cd runs nothing anywhere else.
    const std::string command =
        "cd " + Utils::shellPath(staging) + " && chmod +x ./install.sh && " + "./install.sh";
    log(Log::Debug, "Executing installation script : %s", command.c_str());
    if (!runScript(command)) {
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
    const Bound bound = unpackBound(archive, destDir);
    long long entries = 0, bytes = 0;
    std::string why;
    const bool listed = listArchive(archive, bound, m_timeLimitSec, entries, bytes, why);
    // What a listing cut short already shows past the bound is reported as such.
    std::string over;
    if (!listingFits(bound, entries, bytes, over)) {
        log(Log::Error, "ERROR: Unpacked archive would not fit (%s). Nothing unpacked : %s",
            over.c_str(), archive.c_str());
        ::rmdir(destDir.c_str());
        return false;
    }
    if (!listed) {
        log(Log::Error, "ERROR: Could not list the archive (%s) : %s", why.c_str(),
            archive.c_str());
        ::rmdir(destDir.c_str());
        return false;
    }
    // The tools run in the staging folder, so that what a daemon killed
    // meanwhile leaves running is found there by the next install.
    std::string source = Utils::realPath(archive);
    if (!source.empty() && source[0] != '/') {
        char here[PATH_MAX];
        if (::getcwd(here, sizeof(here)))
            source = Utils::combinePath(here, source);
    }
    std::string command;
    // tar runs as root here and would otherwise give the files to the
    // archive's owners, and the staging folder itself to a "./" entry's owner
    // and mode.
    if (Utils::getFileExtension(archive) == ".gz")
        command = "tar -xzf " + Utils::shellPath(source) + " --no-same-owner --no-overwrite-dir";
    else
        command = "unzip -o " + Utils::shellPath(source);
    const std::string full = "bash -c " + Utils::shellQuote(command);
    log(Log::Debug, "Executing : %s", full.c_str());
    Process::Run run;
    run.argv = {"bash", "-c", command};
    run.dir = destDir;
    run.deadline = SteadyClock::now() + std::chrono::seconds(m_timeLimitSec);
    // What the tool says (unzip names every file) is the daemon's to read: on
    // the daemon's own output, a pipe nobody reads would end the tool.
    run.errors = true;
    run.limit = kUnpackSaysLimit;
    run.stopWhenCut = false;
    bool overBound = false;
    run.within = [&] {
        overBound = overBound || !roomKept(bound, destDir);
        return !overBound;
    };
    run.watchStep = kWatchStep;
    const Process::Output out = Process::run(run);
    // One that ended between two looks is measured once more.
    if (!overBound && !out.timedOut && !roomKept(bound, destDir))
        overBound = true;
    if (out.complete && out.status == 0 && !overBound) {
        if (Log::enabled(Log::Debug))
            log(Log::Debug, "Unpacked : %s", String::printable(out.text).c_str());
        return true;
    }
    if (!out.text.empty())
        log(Log::Error, "ERROR: The unpack said : %s", String::printable(out.text).c_str());
    if (overBound)
        log(Log::Error,
            "ERROR: Unpacked archive leaves less than %lld bytes or %lld inodes free in the "
            "staging",
            bound.keep.bytes, bound.keep.inodes);
    else
        logFailure(full, out.timedOut, out.complete ? out.status : -1);
    // Whatever stopped it, what it wrote goes at once: on the default staging
    // it is RAM, and the next install may be far off.
    log(Log::Error, "ERROR: Unpack failed. Removing what it wrote : %s", destDir.c_str());
    Utils::removePath(destDir);
    return false;
}

} // namespace Installers
} // namespace Update

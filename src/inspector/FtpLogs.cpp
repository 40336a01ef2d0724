/*
 * Builds and sends one journal archive. upload names a .log file and a .tar.xz archive in the
 * staging directory, streams journalctl's output into the log file through Journald::collect up to
 * a size bound, packs it with tar under a time limit and sends the archive with FtpClient. The
 * staging directory, FTP mode and latest error live in function-local statics shared by every
 * static FtpLogs method. fail records the text that getLastError returns and that uploadFile
 * searches before an active-mode retry. Staged guards delete both files on every return path, and
 * createFresh makes each file new before anything is written.
 */
#include "FtpLogs.h"

#include "FtpClient.h"
#include "Log.h"
#include "Process.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Inspector {

namespace {

// Gives eight digits, an underscore and six digits, the shape removeLeftovers' pattern matches as
// [0-9]{8}_[0-9]{6}.
const char* const kNameTime = "%Y%m%d_%H%M%S";
// xz packs a few hours of journal in well under a minute on a board.
constexpr int kPackLimitSec = 600;

// Process-wide, inspection thread only.
std::string& stagingDir() {
    static std::string path = "/dev/shm";
    return path;
}

std::string& mode() {
    // "auto" starts in passive mode and may switch to "active" once; see uploadFile.
    static std::string value = "auto";
    return value;
}

std::string& lastErrorText() {
    static std::string text;
    return text;
}

// Records the text for getLastError and for uploadFile's PASV check, and logs it in printable
// form.
void fail(const std::string& text) {
    lastErrorText() = text;
    Log::error("[Inspector::FtpLogs] ERROR: %s", String::printable(text).c_str());
}

// A missing file counts as removed, so a Staged destructor stays quiet when upload already deleted
// the log file or the file was never made. errno is copied before the logging call can change it.
void remove(const std::string& path) {
    if (Utils::deleteFile(path) || errno == ENOENT)
        return;
    const int error = errno;
    Log::warning("[Inspector::FtpLogs] Could not delete '%s': %d %s",
                 String::printable(path).c_str(), error, strerror(error));
}

// Deletes the file when the scope ends, however it ends: neither the journal
// text nor its archive may stay behind in the staging directory.
class Staged {
public:
    explicit Staged(std::string path) : m_path(std::move(path)) {}
    // Runs on every return path of upload, including the early ones where the file was never
    // created.
    ~Staged() { remove(m_path); }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// A new file of this process only (0600), never an old one nor a link's
// target: whatever holds the name is taken away first (a link goes, not the
// file it leads to). Only for the staging folder, which is the daemon's own.
int createFresh(const std::string& path) {
    // Unlinking first and then opening with O_EXCL means open fails instead of reusing anything
    // that takes the name in between, and O_NOFOLLOW refuses a final symlink. If the old name
    // cannot be removed, the result is -1 with errno set.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return -1;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The whole piece, or false with errno set.
bool writeAll(int fd, const char* data, size_t left) {
    // write may take only part of the buffer, so the loop advances by what was written. EINTR is
    // retried, and a zero return sets EIO so the caller always has a code.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// Example: unit "", level 6 and no file give "system-6-<from>-<to>.log"; with a file the name
// starts with "remote-". The level is printed as a number.
std::string composeName(const DateTime& from, const DateTime& to, const std::string& unit,
                        Journald::LogLevel level, const std::string& file, const char* ext) {
    std::string name = String::format(
        "%s%s-%d-%s-%s%s", file.empty() ? "" : "remote-", unit.empty() ? "system" : unit.c_str(),
        level, from.toString(kNameTime).c_str(), to.toString(kNameTime).c_str(), ext);
    return Utils::combinePath(stagingDir(), name);
}

// Each attempt uses a new FtpClient, and any exception becomes a failure text through fail, which
// uploadFile then reads.
bool sendWith(FtpClient::Mode clientMode, const char* modeName, const std::string& zipPath,
              const std::string& url) {
    Log::debug("[Inspector::FtpLogs] Uploading log zip '%s' (ftpMode=%s)",
               String::printable(zipPath).c_str(), modeName);
    try {
        FtpClient client;
        client.setMode(clientMode);
        client.upload(url, zipPath, zipPath);
        return true;
    } catch (const std::exception& e) {
        fail(String::format("Could not upload '%s' at '%s' : %s", zipPath.c_str(), url.c_str(),
                            e.what()));
        return false;
    }
}

} // namespace

bool FtpLogs::upload(const std::string& url, const DateTime& from, const DateTime& to,
                     const std::string& unit, Journald::LogLevel level, const std::string& file,
                     unsigned boot) {
    Staged log(composeFilenameLog(from, to, unit, level, file));
    Staged zip(composeFilenameZip(from, to, unit, level, file));
    Log::debug("[Inspector::FtpLogs] Writing log file '%s'", String::printable(log.path()).c_str());
    const int fd = createFresh(log.path());
    if (fd < 0) {
        const int code = errno;
        fail(String::format("Could not open log file '%s': %d %s", log.path().c_str(), code,
                            strerror(code)));
        return false;
    }
    // The journal goes straight to the file, piece by piece: a board has too
    // little memory to hold a large one whole. Only what the empty test needs
    // is kept: the size, up to two line ends, and the end of the last piece
    // for a marker cut in two.
    static const std::string kNoEntries = "-- No entries --";
    // bytes counts everything journalctl sent, including dropped output; kept counts only what
    // reached the file.
    uint64_t bytes = 0, kept = 0;
    bool cut = false;
    size_t lineEnds = 0;
    bool noEntries = false;
    std::string tail;
    int writeError = 0;
    std::string error;
    const bool collected = Journald::collect(
        from, to, unit, level, file, boot,
        [&](const char* data, size_t count) {
            bytes += count;
            // Counting stops at two because the empty test below only asks whether there was
            // exactly one line end.
            for (size_t i = 0; i < count && lineEnds < 2; ++i)
                lineEnds += data[i] == '\n';
            if (!noEntries) {
                // The window joins the previous piece's last 16 bytes, the marker's length, with
                // this piece. A marker split as "-- No en" and "tries --" is still found, and once
                // it is found the search stops.
                std::string window = tail;
                window.append(data, count);
                noEntries = window.find(kNoEntries) != std::string::npos;
                tail = window.substr(window.size() - std::min(window.size(), kNoEntries.size()));
            }
            // Past the bound the rest is read to the end, so that journalctl's
            // own result still counts, and dropped.
            if (cut)
                return true;
            // keep is what still fits under kLogLimit. Example: with kept at kLogLimit minus 100
            // and a 4096-byte piece, 100 bytes are written, then kCutMark, and cut turns true so
            // later pieces are only counted.
            const size_t keep = static_cast<size_t>(std::min<uint64_t>(count, kLogLimit - kept));
            if (!writeAll(fd, data, keep) ||
                (keep < count && !writeAll(fd, kCutMark, std::strlen(kCutMark)))) {
                // Returning false makes collect stop journalctl and return false; writeError keeps
                // errno for the message.
                writeError = errno;
                return false;
            }
            kept += keep;
            cut = keep < count;
            return true;
        },
        error);
    // A failed close is treated as a write failure. Its errno counts only when collection
    // succeeded and no write failed before, so the first cause is the one reported.
    if (::close(fd) != 0 && collected && writeError == 0)
        writeError = errno;
    // Checked before collected, because a failing sink also makes collect return false and the
    // write error is the real cause.
    if (writeError != 0) {
        // A cut journal sent as whole would lose the rest for good.
        fail(String::format("Could not write log file '%s': %d %s", log.path().c_str(), writeError,
                            strerror(writeError)));
        return false;
    }
    if (!collected) {
        // Counting this as empty would move the bookmark over logs never sent.
        lastErrorText() = error;
        return false;
    }
    // Three signs of an empty range: no output, exactly one line end, or the marker anywhere.
    // Returning true counts the range as done with no archive.
    if (bytes == 0 || lineEnds == 1 || noEntries) {
        Log::warning("[Inspector::FtpLogs] WARN: No logs for this period: %s to %s",
                     from.toString(kNameTime).c_str(), to.toString(kNameTime).c_str());
        return true;
    }
    if (cut)
        Log::warning("[Inspector::FtpLogs] WARN: Journal cut at %llu of %llu bytes : %s",
                     static_cast<unsigned long long>(kLogLimit),
                     static_cast<unsigned long long>(bytes), String::printable(log.path()).c_str());
    if (!compressFile(log.path(), zip.path()))
        return false;
    // The log file goes as soon as the archive exists, freeing staging space before the transfer;
    // its Staged destructor then finds nothing.
    remove(log.path());
    if (!uploadFile(zip.path(), url))
        return false;
    Log::debug("[Inspector::FtpLogs] Uploaded log archive for %s",
               from.toString("%Y-%m-%d %H:%M:%S").c_str());
    return true;
}

std::string FtpLogs::composeFilenameLog(const DateTime& from, const DateTime& to,
                                        const std::string& unit, Journald::LogLevel level,
                                        const std::string& file) {
    return composeName(from, to, unit, level, file, ".log");
}

std::string FtpLogs::composeFilenameZip(const DateTime& from, const DateTime& to,
                                        const std::string& unit, Journald::LogLevel level,
                                        const std::string& file) {
    return composeName(from, to, unit, level, file, ".tar.xz");
}

int FtpLogs::removeLeftovers(const std::string& dir) {
    // Mirrors composeName: an optional "remote-", a unit, the level digits, two timestamps and
    // .log or .tar.xz. regex_match must cover the whole name.
    static const std::regex shape(
        "(remote-)?.+-[0-9]+-[0-9]{8}_[0-9]{6}-[0-9]{8}_[0-9]{6}\\.(log|tar\\.xz)");
    DIR* folder = ::opendir(dir.c_str());
    // A directory that cannot be opened counts as nothing removed.
    if (!folder)
        return 0;
    int removed = 0;
    const int fd = ::dirfd(folder);
    while (dirent* entry = ::readdir(folder)) {
        struct stat info;
        // fstatat with AT_SYMLINK_NOFOLLOW looks at the entry itself, so a link or directory with
        // a matching name is skipped. Both calls work relative to the open directory's descriptor.
        if (!std::regex_match(entry->d_name, shape) ||
            ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::unlinkat(fd, entry->d_name, 0) == 0)
            ++removed;
        else
            Log::warning("[Inspector::FtpLogs] Could not delete '%s': %d %s",
                         String::printable(Utils::combinePath(dir, entry->d_name)).c_str(), errno,
                         strerror(errno));
    }
    ::closedir(folder);
    return removed;
}

// Same fresh-file rule as upload's log file, for text already held in memory.
bool FtpLogs::writeLogFile(const std::string& path, const std::string& text) {
    Log::debug("[Inspector::FtpLogs] Writing log file '%s'", String::printable(path).c_str());
    const int fd = createFresh(path);
    if (fd < 0) {
        const int error = errno;
        fail(String::format("Could not open log file '%s': %d %s", path.c_str(), error,
                            strerror(error)));
        return false;
    }
    bool ok = writeAll(fd, text.data(), text.size());
    // Saved before close, which may change errno.
    const int error = errno;
    if (::close(fd) != 0 && ok)
        ok = false;
    if (!ok) {
        // A cut journal sent as whole would lose the rest for good.
        fail(String::format("Could not write log file '%s': %d %s", path.c_str(), error,
                            strerror(error)));
    }
    return ok;
}

bool FtpLogs::compressFile(const std::string& logPath, const std::string& zipPath) {
    Log::debug("[Inspector::FtpLogs] Compressing log file '%s'",
               String::printable(logPath).c_str());
    // tar opens the archive by its name and would follow whatever stood
    // there; it only ever finds the file made here.
    const int fd = createFresh(zipPath);
    if (fd < 0) {
        const int error = errno;
        fail(String::format("Could not create archive '%s': %d %s", zipPath.c_str(), error,
                            strerror(error)));
        return false;
    }
    ::close(fd);
    const std::string name = Utils::getFilenameFromFilepath(logPath);
    Process::Run run;
    run.argv = {"tar", "-cJf", zipPath, "-C", Utils::getPathFromFilepath(logPath),
                // Never taken for an option.
                name[0] == '-' ? "./" + name : name};
    run.errors = true;
    // Process::run reports timedOut once this deadline has passed.
    run.deadline = Process::Clock::now() + std::chrono::seconds(kPackLimitSec);
    const Process::Output out = Process::run(run);
    // A run that did not complete maps to -1, the "could not run tar" case below unless it timed
    // out.
    const int result = out.complete ? out.status : -1;
    Log::debug("[Inspector::FtpLogs] Executed command (result=%d) : tar -cJf %s -C %s %s", result,
               String::printable(zipPath).c_str(),
               String::printable(Utils::getPathFromFilepath(logPath)).c_str(),
               String::printable(name).c_str());
    if (result == 0)
        return true;
    if (out.timedOut)
        fail(String::format("Could not zip log file '%s' : no end after %d sec(s)", logPath.c_str(),
                            kPackLimitSec));
    else if (result == -1)
        fail(String::format("Could not zip log file '%s': could not run tar", logPath.c_str()));
    else
        fail(String::format("Could not zip log file '%s' : binary exited with %d", logPath.c_str(),
                            WIFEXITED(result) ? WEXITSTATUS(result) : 128 + WTERMSIG(result)));
    return false;
}

bool FtpLogs::uploadFile(const std::string& zipPath, const std::string& url) {
    // Any value other than "active", "auto" and unknown ones included, starts in passive mode.
    const std::string current = mode();
    const bool active = current == "active";
    if (sendWith(active ? FtpClient::Active : FtpClient::Passive, current.c_str(), zipPath, url))
        return true;
    // Only "auto" with a failure text containing "unknown PASV reply" gets a retry, and only one.
    if (current != "auto" || lastErrorText().find("unknown PASV reply") == std::string::npos)
        return false;
    Log::warning("[Inspector::FtpLogs] WARN: FTP server returned unknown PASV reply. Trying "
                 "'active' FTP mode.");
    if (!sendWith(FtpClient::Active, "active", zipPath, url))
        return false;
    Log::info("[Inspector::FtpLogs] Setting FTP mode to : %s", "active");
    // Stored so that later uploads skip the passive attempt.
    mode() = "active";
    return true;
}

void FtpLogs::setStagingPath(const std::string& path) {
    stagingDir() = path;
}

void FtpLogs::setFtpMode(const std::string& value) {
    Log::info("[Inspector::FtpLogs] Setting FTP mode to : %s", String::printable(value).c_str());
    // Any string is taken: uploadFile sends passive for anything but "active", and only "auto"
    // retries.
    mode() = value;
}

std::string FtpLogs::ftpMode() {
    return mode();
}

std::string FtpLogs::getLastError() {
    return lastErrorText();
}

void FtpLogs::setLastError(const std::string& error) {
    lastErrorText() = error;
}

} // namespace Inspector

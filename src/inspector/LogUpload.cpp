#include "LogUpload.h"

#include "FtpLogs.h"
#include "Log.h"
#include "String.h"
#include "Utils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Inspector {

namespace {

using json = nlohmann::json;

const char* const kTimeFormat = "%Y-%m-%d %H:%M:%S";
const char* const kBookmark = ".lastLogUploadTime";
// An unparsed "since" once meant 1970 and half a million archives.
const size_t kMaxArchives = 1000;
// One archive's length in seconds must fit an int.
const int kMaxSplitHours = INT_MAX / 3600;
// The bookmark is one line of 20 bytes; anything much longer is not one.
const size_t kBookmarkBytes = LogUpload::bookmarkBytes;

// A failed check of the request; its text is the completion's reason.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool present(const json& params, const char* key) {
    if (!params.is_object())
        return false;
    auto it = params.find(key);
    return it != params.end() && !it->is_null();
}

std::string text(const json& value) {
    return value.get<std::string>(); // the JSON library's type error for anything else
}

// A JSON number as an int, refusing fractions of nothing and values out of
// range instead of letting a conversion overflow.
int integer(const json& value, const char* refusal) {
    if (!value.is_number())
        throw std::invalid_argument(String::format(
            "[json.exception.type_error.302] type must be number, but is %s", value.type_name()));
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!(d >= INT_MIN && d <= INT_MAX))
            throw Refused(refusal);
        return static_cast<int>(d);
    }
    if (value.is_number_unsigned()) {
        if (value.get<json::number_unsigned_t>() > static_cast<json::number_unsigned_t>(INT_MAX))
            throw Refused(refusal);
        return static_cast<int>(value.get<json::number_unsigned_t>());
    }
    const json::number_integer_t n = value.get<json::number_integer_t>();
    if (n < INT_MIN || n > INT_MAX)
        throw Refused(refusal);
    return static_cast<int>(n);
}

// Empty, "system" or a systemd unit name (at most 256 bytes): nothing a
// shell or a path could take for more than a word.
bool validUnit(const std::string& unit) {
    if (unit.size() > 256)
        return false;
    for (char c : unit) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '@' || c == ':' || c == '.' || c == '_' ||
                        c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

// libcurl would write a file:// (or any other) target on the board itself;
// control characters have no place in a URL and would reach the log lines.
bool validUrl(const std::string& url) {
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    }
    return startsWithNoCase(url, "ftp://") || startsWithNoCase(url, "ftps://");
}

std::string bookmarkPath(const std::string& storagePath) {
    return Utils::combinePath(storagePath, kBookmark);
}

void warnLeftovers(int count, const std::string& path) {
    if (count > 0)
        Log::warning("[Inspector::Manager] WARN: Removed %d file(s) an earlier upload left in '%s'",
                     count, String::printable(path).c_str());
}

// The folder the journal and its archives pass through. The default
// staging lies in a place every local user can write to, so the folder must
// be the daemon's alone before any file is made in it; one that someone else
// prepared is left as it is and a fresh private folder beside it serves this
// upload instead.
class Staging {
public:
    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() { finish(); }

    // Empty by now: every file in it is deleted when its archive is done.
    void finish() {
        if (m_temporary.empty())
            return;
        if (::rmdir(m_temporary.c_str()) != 0) {
            const int error = errno;
            Log::warning("[Inspector::Manager] Could not delete '%s': %d %s", m_temporary.c_str(),
                         error, strerror(error));
        }
        m_temporary.clear();
    }

    // Throws Refused when no private folder can be had.
    void prepare(const std::string& path) {
        std::string why;
        if (Utils::makePrivateDir(path, why)) {
            m_path = path;
            warnLeftovers(FtpLogs::removeLeftovers(path), path);
            return;
        }
        const std::string parent = Utils::getPathFromFilepath(path);
        m_temporary = Utils::makePrivateTempDir(parent, Utils::getFilenameFromFilepath(path) + "-");
        if (m_temporary.empty())
            throw Refused(String::format("Staging folder '%s' cannot be used (%s) and no private "
                                         "one could be made beside it : %s",
                                         path.c_str(), why.c_str(), strerror(errno)));
        Log::warning("[Inspector::Manager] WARN: Staging folder '%s' cannot be used (%s); using "
                     "'%s' instead",
                     path.c_str(), why.c_str(), m_temporary.c_str());
        m_path = m_temporary;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::string m_temporary;
};

// The hooks are the service's signals and configuration; whatever they throw
// stays here.
template <typename Hook, typename... Args>
void call(const Hook& hook, const char* name, const Args&... args) {
    if (!hook)
        return;
    try {
        hook(args...);
    } catch (const std::exception& e) {
        Log::error("[Inspector::Manager] ERROR: %s failed : %s", name,
                   String::printable(e.what()).c_str());
    } catch (...) {
        Log::error("[Inspector::Manager] ERROR: %s failed", name);
    }
}

} // namespace

void LogUpload::removeLeftovers(const std::string& stagingPath) {
    struct stat info;
    if (::lstat(stagingPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid())
        warnLeftovers(FtpLogs::removeLeftovers(stagingPath), stagingPath);
}

bool LogUpload::parseTime(const std::string& value, DateTime& time) {
    std::tm fields{};
    std::istringstream stream(value);
    stream.imbue(std::locale::classic());
    stream >> std::get_time(&fields, kTimeFormat);
    if (stream.fail() || stream.peek() != std::char_traits<char>::eof())
        return false;
    // Read whole and written back the same: no 31 February, no lone digits,
    // no hour the clock skipped.
    DateTime parsed = DateTime::fromString(value, kTimeFormat);
    if (parsed.toString(kTimeFormat) != value)
        return false;
    time = parsed;
    return true;
}

std::string LogUpload::parseRequest(const json& params, const Settings& settings,
                                    const DateTime& saved, const DateTime& now, Request& request) {
    try {
        request = Request();
        request.url = Utils::combinePath(settings.url, settings.deviceUuid);
        request.level = settings.level;
        request.unit = "system";
        request.since = saved;
        request.until = now;
        request.splitHours = settings.splitHours;

        // Without either end the period is the schedule's own: from the
        // bookmark on, as far as one upload may go.
        const bool catchUp = !present(params, "since") && !present(params, "until");
        if (present(params, "url"))
            request.url = text(params["url"]);
        if (present(params, "level"))
            request.level = integer(params["level"], "Invalid level");
        if (present(params, "unit"))
            request.unit = text(params["unit"]);
        if (present(params, "since") && !parseTime(text(params["since"]), request.since))
            throw Refused("Invalid period");
        if (present(params, "until") && !parseTime(text(params["until"]), request.until))
            throw Refused("Invalid period");
        if (present(params, "splitHours"))
            request.splitHours = integer(params["splitHours"], "Invalid period");

        // Logs of the future do not exist yet: a bookmark set there would
        // skip them once they do.
        if (request.until > now)
            request.until = now;

        if (!validUnit(request.unit))
            throw Refused("Invalid unit");
        if (!validUrl(request.url))
            throw Refused("Invalid url");
        if (request.level < 0 || request.level > 7)
            throw Refused("Invalid level");
        if (request.splitHours < 0 || request.splitHours > kMaxSplitHours ||
            !(request.since < request.until))
            throw Refused("Invalid period");

        // Hours counted as such: a Time would wrap 24 and more at a day.
        const long long step = request.splitHours * 3600LL;
        // Counted before cutting, so a far-off "since" costs nothing; the
        // cut itself has the last word (clock changes move a boundary).
        const bool tooLong =
            step > 0 && DateTime::diff(request.until, request.since) / static_cast<double>(step) >
                            static_cast<double>(kMaxArchives) + 1;
        if (tooLong) {
            // A bookmark left far behind (an outage, a clock set forward)
            // must not stop the schedule for good: the oldest part goes now,
            // later runs take the rest.
            if (!catchUp)
                throw Refused("Invalid period");
            request.until = request.since;
            for (size_t i = 0; i < kMaxArchives; ++i)
                request.until.addSeconds(static_cast<int>(step));
        }
        request.ranges = DateTime::splitRangeBy(request.since, request.until, step);
        if (catchUp && request.ranges.size() > kMaxArchives) {
            request.ranges.resize(kMaxArchives);
            request.until = request.ranges.back().second;
        }
        if (request.ranges.empty() || request.ranges.size() > kMaxArchives)
            throw Refused("Invalid period");
        // The schedule's period ends now unless it was cut above.
        if (catchUp && request.until < now)
            request.behind = DateTime::diff(now, request.since);
        return "";
    } catch (const std::exception& e) {
        request.ranges.clear();
        return e.what();
    }
}

void LogUpload::run(const json& params, const Settings& settings, DateTime& lastAttempt,
                    const Hooks& hooks) {
    bool ok = false;
    std::string reason;
    bool ranges = false;
    Staging staging;
    try {
        if (settings.url.empty()) {
            lastAttempt = DateTime::currentDateTime();
            reason = "FTP url is empty";
        } else {
            const DateTime now = DateTime::currentDateTime();
            DateTime bookmark = loadLastLogUploadTime(settings.storagePath);
            Request request;
            reason = parseRequest(params, settings, bookmark, now, request);
            if (!reason.empty()) {
                // The schedule would otherwise retry a refused upload every tick.
                lastAttempt = now;
            } else {
                Log::info("[Inspector::Manager] Uploading logs from '%s' to '%s' (level=%d, "
                          "split=%02d:00:00): %d archive(s)",
                          request.since.toString(kTimeFormat).c_str(),
                          request.until.toString(kTimeFormat).c_str(), request.level,
                          request.splitHours, static_cast<int>(request.ranges.size()));
                if (request.behind > 0)
                    Log::warning(
                        "[Inspector::Manager] WARN: Log upload is %s behind (since "
                        "'%s'): uploading up to '%s' now, the rest on later runs",
                        String::interval(static_cast<unsigned long long>(request.behind)).c_str(),
                        request.since.toString(kTimeFormat).c_str(),
                        request.until.toString(kTimeFormat).c_str());
                staging.prepare(settings.stagingPath);
                FtpLogs::setStagingPath(staging.path());
                FtpLogs::setFtpMode(settings.ftpMode);
                ranges = true;
                const int count = static_cast<int>(request.ranges.size());
                for (int i = 0; i < count; ++i) {
                    const auto& range = request.ranges[static_cast<size_t>(i)];
                    lastAttempt = DateTime::currentDateTime();
                    const std::string name =
                        Utils::getFilenameFromFilepath(FtpLogs::composeFilenameZip(
                            range.first, range.second, request.unit, request.level, ""));
                    const std::string progress =
                        String::format("Uploading (%d/%d) : %s", i + 1, count, name.c_str());
                    Log::info("[Inspector::Manager] %s", String::printable(progress).c_str());
                    call(hooks.progress, "progress", progress);
                    ok = FtpLogs::upload(request.url, range.first, range.second, request.unit,
                                         request.level, "", 0);
                    if (!ok) {
                        reason = FtpLogs::getLastError();
                        break;
                    }
                    // Only time that joins what was already covered moves the
                    // bookmark: an old period must not send the schedule back,
                    // a later one must not make it skip a gap.
                    if (range.first <= bookmark && range.second > bookmark) {
                        saveLastLogUploadTime(settings.storagePath, range.second);
                        bookmark = range.second;
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        ok = false;
        reason = e.what();
    } catch (...) {
        ok = false;
        reason = "unknown error";
    }

    if (ranges) {
        try {
            const std::string mode = FtpLogs::ftpMode();
            if (mode != settings.ftpMode) {
                Log::warning("[Inspector::Manager] FTP mode changed. Updating configuration");
                call(hooks.saveFtpMode, "saveFtpMode", mode);
            }
        } catch (const std::exception& e) {
            Log::error("[Inspector::Manager] ERROR: %s", String::printable(e.what()).c_str());
        }
    }

    staging.finish();
    const std::string result = ok ? "Upload success" : "Upload failed : " + reason;
    Log::info("[Inspector::Manager] %s", String::printable(result).c_str());
    call(hooks.complete, "complete", ok, result);
}

namespace {

// Why the bookmark at `path` is not taken ("" when it is: `saved` holds it,
// or when nothing stands there: `missing`).
std::string refusedBookmark(const std::string& path, const DateTime& now, DateTime& saved,
                            bool& missing) {
    std::string content, why;
    missing = false;
    if (!Utils::readSmallFile(path, kBookmarkBytes, content, why)) {
        missing = errno == ENOENT;
        return missing ? "" : why;
    }
    if (!LogUpload::parseTime(content.substr(0, content.find('\n')), saved))
        return "no time of the form YYYY-MM-DD hh:mm:ss";
    // Saved while the clock was ahead: kept, it would refuse every period
    // until the clock got there again.
    if (saved > now)
        return "'" + saved.toString(kTimeFormat) + "' is later than now";
    return "";
}

// A refused bookmark is kept before a new time takes its name; false when it
// is still in the way.
bool keepRefusedBookmark(const std::string& path) {
    std::string keptAs, error;
    if (!Utils::keepAside(path, keptAs, error)) {
        Log::error("[Inspector::Manager] ERROR: Last log upload time left as found : %s (%s)",
                   String::printable(path).c_str(), error.c_str());
        return false;
    }
    if (!keptAs.empty())
        Log::error("[Inspector::Manager] ERROR: Last log upload time kept as : %s",
                   String::printable(keptAs).c_str());
    return true;
}

} // namespace

DateTime LogUpload::loadLastLogUploadTime(const std::string& storagePath) {
    const std::string path = bookmarkPath(storagePath);
    const DateTime now = DateTime::currentDateTime();
    DateTime dayAgo = now;
    dayAgo.addDays(-1);
    DateTime saved;
    bool missing;
    const std::string why = refusedBookmark(path, now, saved, missing);
    if (missing)
        return dayAgo; // no upload yet
    if (why.empty())
        return saved;
    Log::warning("[Inspector::Manager] WARN: Last log upload time in '%s' ignored (%s): "
                 "uploading from one day back",
                 String::printable(path).c_str(), why.c_str());
    keepRefusedBookmark(path);
    return dayAgo;
}

bool LogUpload::saveLastLogUploadTime(const std::string& storagePath, const DateTime& time) {
    const std::string path = bookmarkPath(storagePath);
    if (!Utils::pathExists(storagePath))
        Utils::makePath(storagePath);
    // A regular file is judged now, as a load would: one put there since, or
    // one the load could not keep aside, is not the daemon's to replace.
    struct stat info;
    DateTime saved;
    bool missing;
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        !refusedBookmark(path, DateTime::currentDateTime(), saved, missing).empty() &&
        !keepRefusedBookmark(path)) {
        Log::error("[Inspector::Manager] ERROR: Cannot save last log upload time : %s",
                   String::printable(path).c_str());
        return false;
    }
    // The name itself is replaced: whatever stands there is not followed.
    std::string found;
    if (Utils::replaceFileAtomic(path, time.toString(kTimeFormat) + "\n", 0644, found)) {
        if (!found.empty())
            Log::warning("[Inspector::Manager] WARN: Replaced %s standing at : %s", found.c_str(),
                         String::printable(path).c_str());
        return true;
    }
    Log::error("[Inspector::Manager] ERROR: Cannot save last log upload time : %s",
               String::printable(path).c_str());
    return false;
}

} // namespace Inspector

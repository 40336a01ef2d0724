#pragma once

#include "DateTime.h"
#include "Journald.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Inspector {

// The inspection service's journal upload (Inspector::Manager::uploadLogs):
// works out the period and the target, cuts the period into archives, sends
// them with FtpLogs and keeps the bookmark ".lastLogUploadTime". Runs on the
// inspection thread; its log lines carry the service's prefix.
class LogUpload {
public:
    // The inspector section and the device, as the service reads them when
    // the upload starts.
    struct Settings {
        std::string url;              // logUploadUrl, the configured base URL
        std::string deviceUuid;       // appended to url for the default target
        int level = 7;                // logUploadLevel
        int splitHours = 1;           // logUploadSplitHours
        std::string ftpMode = "auto"; // logFtpMode
        std::string storagePath;      // storagePath(): holds ".lastLogUploadTime"
        std::string stagingPath;      // stagingPath(): log files and archives, the daemon's own
    };

    // The service's signals and the configuration, as the upload reports to them.
    struct Hooks {
        // "Uploading (n/m) : <archive name>" before each archive (uploadLogsProgress).
        std::function<void(const std::string&)> progress;
        // Ok flag and "Upload success" or "Upload failed : <reason>" (uploadLogsComplete).
        std::function<void(bool, const std::string&)> complete;
        // The FTP mode switched from the configured one during the upload
        // (auto to active): store it as logFtpMode with Config::setInspector.
        std::function<void(const std::string&)> saveFtpMode;
    };

    // A request after its checks.
    struct Request {
        std::string url;
        Journald::LogLevel level = 7;
        std::string unit = "system";
        DateTime since;
        DateTime until;
        int splitHours = 1;
        std::vector<std::pair<DateTime, DateTime>> ranges;
        // Seconds from since to now when the schedule's period was cut to
        // the archive bound, else 0.
        double behind = 0;
    };

    // One complete upload. `params` is the UploadLogs JSON, null for the
    // schedule. `lastAttempt` is the service's lastLogUploadTime: set to now
    // when the upload is refused and when each archive starts. Ends with
    // exactly one hooks.complete; throws nothing, hooks included.
    static void run(const nlohmann::json& params, const Settings& settings, DateTime& lastAttempt,
                    const Hooks& hooks);

    // Reads the request over the defaults (the saved time as since, now as
    // until) and checks it before anything runs. An "until" after now is cut
    // to now. Without "since" and "until", a period longer than the archive
    // bound is cut to its oldest part (see Request::behind); a given one is
    // refused. "" when valid, else the failure text: "Invalid unit", "Invalid
    // url", "Invalid period" or the JSON library's text for a value of the
    // wrong type. Throws nothing.
    static std::string parseRequest(const nlohmann::json& params, const Settings& settings,
                                    const DateTime& saved, const DateTime& now, Request& request);

    // Removes what an upload of a daemon killed meanwhile left in the staging
    // folder, when the folder is the daemon's own (never one somebody else
    // made or a link). Run at the start, before any upload.
    static void removeLeftovers(const std::string& stagingPath);

    // "%Y-%m-%d %H:%M:%S" read whole, or false.
    static bool parseTime(const std::string& text, DateTime& time);

    // The saved bookmark in storagePath; now minus one day when the file is
    // missing, and with a warning when it is not a regular file of one line,
    // its line does not parse or it lies after now.
    static DateTime loadLastLogUploadTime(const std::string& storagePath);
    // Replaces the bookmark atomically: a link at its name is replaced, never
    // followed.
    static bool saveLastLogUploadTime(const std::string& storagePath, const DateTime& time);
    // The bound of the bookmark's read: one line of a time.
    static constexpr size_t bookmarkBytes = 64;
};

} // namespace Inspector

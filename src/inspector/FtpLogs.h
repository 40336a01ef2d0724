#pragma once

#include "DateTime.h"
#include "Journald.h"

#include <cstdint>
#include <string>

namespace Inspector {

// One journal archive: collect a range with journalctl, pack it with tar and
// xz in the staging directory and send it to an FTP directory. The staging
// path, the FTP mode and the latest failure are kept for the whole process
// and used from the inspection thread only.
class FtpLogs {
public:
    // The log file of one archive holds at most this much of the journal
    // (the staging is RAM by default); past it the rest is read and dropped
    // and the file ends with kCutMark.
    static constexpr uint64_t kLogLimit = 64ULL * 1024 * 1024;
    static constexpr const char* kCutMark = "\n[output cut: more than 67108864 bytes]\n";

    // One archive of the range; true when it was sent or the range holds no
    // logs. The log file and the archive never outlive the call.
    static bool upload(const std::string& url, const DateTime& from, const DateTime& to,
                       const std::string& unit, Journald::LogLevel level, const std::string& file,
                       unsigned boot);

    // "[remote-]<unit>-<level>-<from>-<to>.log" and ".tar.xz" in the staging
    // directory, the times as %Y%m%d_%H%M%S.
    static std::string composeFilenameLog(const DateTime& from, const DateTime& to,
                                          const std::string& unit, Journald::LogLevel level,
                                          const std::string& file);
    static std::string composeFilenameZip(const DateTime& from, const DateTime& to,
                                          const std::string& unit, Journald::LogLevel level,
                                          const std::string& file);

    // Removes from the directory every regular file named as a log file or
    // archive above: what an upload of a daemon killed meanwhile left behind
    // (uploads run one at a time). Anything else there is left alone. How
    // many went.
    static int removeLeftovers(const std::string& dir);

    // Written to a file made fresh with mode 0600 (what held the name, a
    // link included, is removed first, never written through).
    static bool writeLogFile(const std::string& path, const std::string& text);
    // The archive holds the log file under its bare name; its file is made
    // fresh the same way before tar writes into it.
    static bool compressFile(const std::string& logPath, const std::string& zipPath);
    // Stores the archive under its file name in the directory `url` names;
    // in mode "auto" a refused passive transfer is tried once in active mode,
    // which then stays the mode.
    static bool uploadFile(const std::string& zipPath, const std::string& url);

    static void setStagingPath(const std::string& path);
    static void setFtpMode(const std::string& mode);
    static std::string ftpMode();
    static std::string getLastError();
    // Only for a failure found outside this class (journalctl, a bad request).
    static void setLastError(const std::string& error);
};

} // namespace Inspector

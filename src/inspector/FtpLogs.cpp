#include "FtpLogs.h"

namespace Inspector {

bool FtpLogs::upload(const std::string&, const DateTime&, const DateTime&, const std::string&,
                     Journald::LogLevel, const std::string&, unsigned) {
    return false;
}

std::string FtpLogs::composeFilenameLog(const DateTime&, const DateTime&, const std::string&,
                                        Journald::LogLevel, const std::string&) {
    return "";
}

std::string FtpLogs::composeFilenameZip(const DateTime&, const DateTime&, const std::string&,
                                        Journald::LogLevel, const std::string&) {
    return "";
}

bool FtpLogs::writeLogFile(const std::string&, const std::string&) {
    return false;
}

bool FtpLogs::compressFile(const std::string&, const std::string&) {
    return false;
}

bool FtpLogs::uploadFile(const std::string&, const std::string&) {
    return false;
}

void FtpLogs::setStagingPath(const std::string&) {}
void FtpLogs::setFtpMode(const std::string&) {}
std::string FtpLogs::ftpMode() {
    return "auto";
}
std::string FtpLogs::getLastError() {
    return "";
}
void FtpLogs::setLastError(const std::string&) {}

} // namespace Inspector

#include "LogUpload.h"

namespace Inspector {

void LogUpload::run(const nlohmann::json&, const Settings&, DateTime&, const Hooks& hooks) {
    if (hooks.complete)
        hooks.complete(false, "Upload failed : Not implemented");
}

std::string LogUpload::parseRequest(const nlohmann::json&, const Settings&, const DateTime&,
                                    const DateTime&, Request&) {
    return "Not implemented";
}

bool LogUpload::parseTime(const std::string&, DateTime&) {
    return false;
}

DateTime LogUpload::loadLastLogUploadTime(const std::string&) {
    DateTime t = DateTime::currentDateTime();
    t.addDays(-1);
    return t;
}

bool LogUpload::saveLastLogUploadTime(const std::string&, const DateTime&) {
    return false;
}

} // namespace Inspector

#include "InspectionService.h"

using nlohmann::json;

namespace Inspector {

// Until the journal upload lands, a request is refused and the bookmark is a day back.
void Manager::uploadLogs(const json&) {
    lastLogUploadTime = DateTime::currentDateTime();
    uploadLogsComplete.emit(false, "Upload failed : not available");
}

DateTime Manager::loadLastLogUploadTime() {
    DateTime time = DateTime::currentDateTime();
    time.addDays(-1);
    return time;
}

void Manager::saveLastLogUploadTime(const DateTime&) {}

} // namespace Inspector

#include "ClockNTP.h"

#include "BoardService.h"
#include "Log.h"

#include <exception>

namespace tuvik {
namespace Clock {

NTP::NTP(int priority, std::shared_ptr<Inspector::Manager> inspector)
    : Source("ntp", priority), inspector(std::move(inspector)) {
    if (this->inspector)
        connectionId = this->inspector->ntpStatusChanged.connect(
            [this](const Inspector::NtpStatus& status) { onStatusChanged(status); });
}

NTP::~NTP() {
    // Waits for a status being announced on the service's thread.
    if (inspector)
        inspector->ntpStatusChanged.disconnect(connectionId);
}

void NTP::sync() {
    // Queued: the service refreshes the status on its own thread, and says so
    // through ntpStatusChanged. No RPC waits for this one.
    if (inspector)
        inspector->sendMsg(Inspector::NtpSync{""});
}

void NTP::onStatusChanged(const Inspector::NtpStatus& status) {
    if (!status.synced)
        return;
    try {
        setTime(DateTime::currentDateTime());
    } catch (const std::exception& e) {
        Log::error("[Clock::Source::NTP] ERROR: Report failed : %s", e.what());
    }
}

} // namespace Clock
} // namespace tuvik

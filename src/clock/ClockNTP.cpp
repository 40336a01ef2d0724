#include "ClockNTP.h"

#include "Log.h"

#include <exception>

namespace tuvik {
namespace Clock {

NTP::NTP(int priority, std::shared_ptr<void> inspector, const StatusSignal& statusChanged,
         std::function<void()> requestSync)
    : Source("ntp", priority), inspector(std::move(inspector)), m_statusChanged(statusChanged),
      m_requestSync(std::move(requestSync)) {
    connectionId = m_statusChanged.connect(
        [this](const Inspector::NtpStatus& status) { onStatusChanged(status); });
}

NTP::~NTP() {
    // Waits for a status being announced; the service itself outlives this.
    m_statusChanged.disconnect(connectionId);
}

void NTP::sync() {
    if (m_requestSync)
        m_requestSync();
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

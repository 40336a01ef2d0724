#pragma once

#include "ClockSource.h"
#include "NTP.h"
#include "Signal.h"

#include <functional>
#include <memory>

namespace tuvik {
namespace Clock {

// The system's own clock, once the NTP service says it is synchronised. The
// inspection service owns the NTP state: a sync asks it for a refresh, and
// every status it announces as synced reports the current system time.
class NTP : public Source {
public:
    using StatusSignal = Signal<const Inspector::NtpStatus&>;

    // The inspection service (Inspector::Manager): its `ntpStatusChanged`
    // and its queue, which takes Inspector::NtpSync requests. It is kept
    // alive as long as the source.
    template <typename Service>
    NTP(int priority, std::shared_ptr<Service> inspector)
        : NTP(priority, inspector, inspector->ntpStatusChanged,
              [service = inspector.get()] { service->sendMsg(Inspector::NtpSync{}); }) {}

    // The same from its parts: what to keep alive, the status signal, and
    // how to ask for a refresh (queued: it must return at once).
    NTP(int priority, std::shared_ptr<void> inspector, const StatusSignal& statusChanged,
        std::function<void()> requestSync);
    ~NTP() override;

    void sync() override;

private:
    void onStatusChanged(const Inspector::NtpStatus& status);

    std::shared_ptr<void> inspector;
    const StatusSignal& m_statusChanged;
    const std::function<void()> m_requestSync;
    int connectionId = 0;
};

} // namespace Clock
} // namespace tuvik

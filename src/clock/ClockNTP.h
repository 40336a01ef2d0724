#pragma once

#include "ClockSource.h"

#include <memory>

namespace Inspector {
class Manager;
struct NtpStatus;
} // namespace Inspector

namespace tuvik {
namespace Clock {

// The system's own clock, once the NTP service says it is synchronised. The
// inspection service owns the NTP state: a sync asks it for a refresh, and
// every status it announces as synced reports the current system time.
class NTP : public Source {
public:
    // The service is kept alive as long as the source.
    NTP(int priority, std::shared_ptr<Inspector::Manager> inspector);
    ~NTP() override;

    void sync() override;

private:
    void onStatusChanged(const Inspector::NtpStatus& status);

    std::shared_ptr<Inspector::Manager> inspector;
    int connectionId = 0;
};

} // namespace Clock
} // namespace tuvik

#pragma once

#include "DateTime.h"
#include "Signal.h"

#include <mutex>
#include <string>

namespace tuvik {
namespace Clock {

// One origin of the current time. Reports arrive through `timeSynced`, on
// whatever thread the source hears the time on; `sync` only starts a request.
class Source {
public:
    // The source itself and the reported time, in local time.
    Signal<const Source*, DateTime> timeSynced;

    Source(const std::string& name, int priority);
    virtual ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    std::string name() const;
    int priority() const; // lower is better
    // When the source last reported (local time), not what it reported.
    DateTime lastSync() const;
    std::string toString() const;

    // The one way a source reports. DateTime() is no report; neither is a time
    // before the day this program was built (a receiver without a fix says
    // 1980), which is logged and changes nothing.
    void setTime(const DateTime& t);

    virtual void sync() = 0;

    // Unix seconds as a local time; DateTime() for a count outside the signed
    // 32-bit range, which no source means (a milliseconds count, a float of
    // 1e12 would otherwise become some other date).
    static DateTime fromUnixSeconds(long long seconds);
    // 00:00:00 UTC of the day this program was built, in Unix seconds.
    static long long buildDay();

protected:
    // Dates the last report directly, without reporting: the tests' sources
    // age themselves with it instead of waiting minutes.
    void setLastSync(const DateTime& when);

private:
    const std::string m_name;
    const int m_priority;
    mutable std::mutex m_mutex; // written on the reporting thread, read by the manager
    DateTime m_lastSync;
};

} // namespace Clock
} // namespace tuvik

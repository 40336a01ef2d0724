#pragma once

#include "DateTime.h"
#include "Signal.h"
#include "Thread.h"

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
    // 1980), which is logged and changes nothing, nor one that is not later
    // than this source's previous report (a retained GPS message read again).
    void setTime(const DateTime& t);

    virtual void sync() = 0;

    // Unix seconds as a local time; DateTime() for a count that is not
    // `representable`.
    static DateTime fromUnixSeconds(long long seconds);
    // Within what this build's time_t and DateTime hold, and no later than
    // 9999-12-31T23:59:59Z: a milliseconds count or a float of 1e12 is no date.
    static bool representable(long long seconds);
    // 00:00:00 UTC of the day this program was built, in Unix seconds.
    static long long buildDay();

protected:
    // Dates the last report directly, without reporting: the tests' sources
    // age themselves with it instead of waiting minutes.
    void setLastSync(const DateTime& when);

private:
    const std::string m_name;
    const int m_priority;
    mutable CountedMutex m_mutex; // written on the reporting thread, read by the manager
    DateTime m_lastSync;
    DateTime m_lastReported; // the time of the previous report, if m_reported
    bool m_reported = false;
};

} // namespace Clock
} // namespace tuvik

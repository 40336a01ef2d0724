#include "ClockSource.h"
#include "Thread.h"

#include "Log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace tuvik {
namespace Clock {

namespace {

constexpr const char* kStamp = "%Y-%m-%dT%H:%M:%S";

// __DATE__ reads "Mmm dd yyyy".
long long compiledDay() {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* date = __DATE__;
    tm fields{};
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(date, months[i], 3) == 0)
            fields.tm_mon = i;
    }
    fields.tm_mday = (date[4] == ' ' ? 0 : (date[4] - '0') * 10) + (date[5] - '0');
    fields.tm_year = std::atoi(date + 7) - 1900;
    return static_cast<long long>(timegm(&fields));
}

} // namespace

Source::Source(const std::string& name, int priority) : m_name(name), m_priority(priority) {}

Source::~Source() = default;

std::string Source::name() const {
    return m_name;
}

int Source::priority() const {
    return m_priority;
}

DateTime Source::lastSync() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_lastSync;
}

void Source::setLastSync(const DateTime& when) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_lastSync = when;
}

std::string Source::toString() const {
    return m_name + "(" + std::to_string(m_priority) + ")";
}

void Source::setTime(const DateTime& t) {
    if (t == DateTime())
        return;
    // Compared as local fields: the reported value carries the offset of the
    // UTC value it was converted from, so its Unix time would be misread.
    static const DateTime earliest = fromUnixSeconds(buildDay());
    if (DateTime::diff(t, earliest) < 0) {
        if (Log::enabled(Log::Warning))
            Log::warning("[Clock::Source] WARN: Time %s from %s is before this program was built, "
                         "ignored",
                         t.toString(kStamp).c_str(), toString().c_str());
        return;
    }
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        if (m_reported && DateTime::diff(t, m_lastReported) <= 0) {
            if (Log::enabled(Log::Debug))
                Log::debug("[Clock::Source] Time %s from %s is not later than its last report, "
                           "ignored",
                           t.toString(kStamp).c_str(), toString().c_str());
            return;
        }
        m_reported = true;
        m_lastReported = t;
        m_lastSync = DateTime::currentDateTime();
    }
    timeSynced.emit(this, t);
}

bool Source::representable(long long seconds) {
    constexpr long long kFirstSecond = -62167219200LL; // 0000-01-01T00:00:00Z
    constexpr long long kLastSecond = 253402300799LL;  // 9999-12-31T23:59:59Z
    if (seconds < kFirstSecond || seconds > kLastSecond)
        return false;
    if (seconds < static_cast<long long>(std::numeric_limits<long>::min()) ||
        seconds > static_cast<long long>(std::numeric_limits<long>::max()))
        return false;
    if (sizeof(time_t) < sizeof(long long) &&
        (seconds < static_cast<long long>(std::numeric_limits<time_t>::min()) ||
         seconds > static_cast<long long>(std::numeric_limits<time_t>::max())))
        return false;
    return true;
}

DateTime Source::fromUnixSeconds(long long seconds) {
    if (!representable(seconds))
        return DateTime();
    DateTime t = DateTime::fromUnixTime(static_cast<long>(seconds));
    t.setUtcOffset(0);
    return t.toLocal("");
}

long long Source::buildDay() {
    static const long long day = compiledDay();
    return day;
}

} // namespace Clock
} // namespace tuvik

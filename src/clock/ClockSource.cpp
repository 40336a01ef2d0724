#include "ClockSource.h"

#include "Log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastSync;
}

void Source::setLastSync(const DateTime& when) {
    std::lock_guard<std::mutex> lock(m_mutex);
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
    setLastSync(DateTime::currentDateTime());
    timeSynced.emit(this, t);
}

DateTime Source::fromUnixSeconds(long long seconds) {
    if (seconds < INT32_MIN || seconds > INT32_MAX)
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

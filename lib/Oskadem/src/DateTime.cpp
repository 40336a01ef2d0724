/*
 * Calendar dates, times of day and timestamps kept as struct tm fields: arithmetic adds to the
 * fields in 64 bits, then mktime or timegm carries any overflow into the larger fields. Every
 * helper that converts through the process's time zone holds DateTime::zoneLock meanwhile. A
 * DateTime's m_utcOffset picks the path: 0 normalises with timegm as UTC, and anything else
 * normalises with mktime as local time, after which a set offset is written back into tm_gmtoff.
 * splitRange walks boundaries from the start and falls back to elapsed seconds where a clock
 * change would stall it.
 */
#include "DateTime.h"
#include "Thread.h"

#include "Clock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>

namespace {

using Guard = std::lock_guard<CountedRecursiveMutex>;

int clampInt(long long value) {
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Field arithmetic in 64 bits, so that no addition overflows an int field;
// the normalisation that follows sorts out the calendar.
void addDaysTo(tm& fields, long long days) {
    // A Gregorian 400-year cycle always has 146097 days.
    const long long cycle = 146097;
    // 146098 days adds 400 years and 1 day. Division truncates toward zero, so -146098 gives -400
    // years and -1 day, and the day remainder stays under one cycle.
    fields.tm_year = clampInt(fields.tm_year + days / cycle * 400);
    fields.tm_mday = clampInt(fields.tm_mday + days % cycle);
}

void addSecondsTo(tm& fields, long long seconds) {
    // tm_sec 30 plus 90000 is 90030, which is 1 day and tm_sec 3630; normalisation turns that into
    // 01:00:30 more. A negative total leaves a negative tm_sec for normalisation to borrow from.
    long long total = fields.tm_sec + seconds;
    addDaysTo(fields, total / 86400);
    fields.tm_sec = static_cast<int>(total % 86400);
}

void addMonthsTo(tm& fields, long long months) {
    // November (10) plus 3 is 13, which is one year on with tm_mon 1 (February). A total of -1
    // leaves tm_mon -1, which becomes December of the year before.
    long long total = fields.tm_mon + months;
    fields.tm_year = clampInt(fields.tm_year + total / 12);
    fields.tm_mon = static_cast<int>(total % 12);
}

// The instant of fields read as local time; false when it cannot be represented.
bool localInstant(const tm& fields, time_t& instant) {
    tm copy = fields;
    Guard guard(DateTime::zoneLock());
    // -1 is also a real instant, one second before 1970 UTC, so only -1 with errno set counts as
    // failure; clearing errno first keeps a stale value out.
    errno = 0;
    instant = mktime(&copy);
    return !(instant == static_cast<time_t>(-1) && errno != 0);
}

double localDiff(const tm& a, const tm& b) {
    Guard guard(DateTime::zoneLock());
    tm copyA = a, copyB = b;
    return difftime(mktime(&copyA), mktime(&copyB));
}

std::string format(const tm& fields, const char* pattern) {
    if (pattern == nullptr)
        return "";
    char buffer[128] = {};
    Guard guard(DateTime::zoneLock());
    // strftime gives 0 and leaves the buffer undefined when the text does not fit.
    if (strftime(buffer, sizeof(buffer), pattern, &fields) == 0)
        return "";
    return buffer;
}

void normaliseLocal(tm& fields) {
    Guard guard(DateTime::zoneLock());
    // -1 lets mktime work out daylight saving for the date itself instead of trusting a stale
    // flag; mktime rewrites the fields in place.
    fields.tm_isdst = -1;
    mktime(&fields);
}

tm localNow() {
    Guard guard(DateTime::zoneLock());
    return Clock::getTime();
}

} // namespace

// Date

Date::Date(int year, int month, int day) {
    // Subtracting in 64 bits keeps a year near INT_MIN from overflowing before the clamp.
    m_tm.tm_year = clampInt(static_cast<long long>(year) - 1900);
    // 0 or less gives January or the 1st; larger values carry over, so month 13 is January of the
    // next year and day 32 of January is 1 February.
    m_tm.tm_mon = month <= 0 ? 0 : month - 1;
    m_tm.tm_mday = day <= 0 ? 1 : day;
    normalise();
}

void Date::normalise() {
    normaliseLocal(m_tm);
}

int Date::year() const {
    return m_tm.tm_year + 1900;
}

int Date::month() const {
    return m_tm.tm_mon + 1;
}

int Date::day() const {
    return m_tm.tm_mday;
}

void Date::addMonths(int months) {
    // Day overflow carries: 31 January plus one month is 31 February, which becomes 3 March in a
    // common year.
    addMonthsTo(m_tm, months);
    normalise();
}

int Date::daysInMonth() const {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = m_tm.tm_mon;
    if (month < 0 || month > 11)
        return 0;
    if (month == 1) {
        // Widened so tm_year + 1900 cannot overflow; 2000 and 2024 give 29, 1900 gives 28.
        long long y = static_cast<long long>(m_tm.tm_year) + 1900;
        if ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)
            return 29;
    }
    return days[month];
}

std::string Date::toString(const char* pattern) const {
    return format(m_tm, pattern);
}

Date Date::currentDate() {
    Date date;
    date.m_tm = localNow();
    date.normalise();
    return date;
}

// Time

Time::Time(int hour, int minute, int second, int utcOffsetMinutes) {
    m_tm.tm_year = 70;
    m_tm.tm_mday = 1;
    m_tm.tm_hour = hour;
    m_tm.tm_min = minute;
    m_tm.tm_sec = second;
    // Carries overflow: 10:59:75 becomes 11:00:15, and hour 25 becomes 01:00 of the next day,
    // whose date the lines below undo.
    normaliseLocal(m_tm);
    // Only the time of day counts: put the day back.
    m_tm.tm_year = 70;
    m_tm.tm_mon = 0;
    m_tm.tm_mday = 1;
    m_tm.tm_wday = 0;
    m_tm.tm_yday = 0;
    if (utcOffsetMinutes != NoOffset)
        m_tm.tm_gmtoff = static_cast<long>(utcOffsetMinutes) * 60;
}

int Time::hour() const {
    return m_tm.tm_hour;
}

int Time::minute() const {
    return m_tm.tm_min;
}

int Time::second() const {
    return m_tm.tm_sec;
}

int Time::utcOffset() const {
    return static_cast<int>(m_tm.tm_gmtoff / 60);
}

std::string Time::toString(const char* pattern) const {
    return format(m_tm, pattern);
}

bool Time::operator==(const Time& other) const {
    return localDiff(m_tm, other.m_tm) == 0;
}

// DateTime

CountedRecursiveMutex& DateTime::zoneLock() {
    return Clock::zoneLock();
}

DateTime::DateTime() {
    m_tm.tm_year = 70;
    m_tm.tm_mday = 1;
    normalise();
}

DateTime::DateTime(const Date& date, const Time& time) {
    m_tm.tm_year = date.m_tm.tm_year;
    m_tm.tm_mon = date.m_tm.tm_mon;
    m_tm.tm_mday = date.m_tm.tm_mday;
    m_tm.tm_hour = time.m_tm.tm_hour;
    m_tm.tm_min = time.m_tm.tm_min;
    m_tm.tm_sec = time.m_tm.tm_sec;
    // A Time built with NoOffset reports the zone's 1970 offset, so the DateTime gets that offset,
    // and a zone at UTC yields the UTC marker 0.
    m_utcOffset = clampInt(static_cast<long long>(time.utcOffset()) * 60);
    normalise();
}

// UTC fields must not pass through the local zone: its skipped hour would
// move them.
void DateTime::normalise() {
    m_tm.tm_isdst = -1;
    if (m_utcOffset == 0)
        timegm(&m_tm);
    else
        normaliseLocal(m_tm);
    if (m_utcOffset != NoOffset)
        m_tm.tm_gmtoff = m_utcOffset;
}

void DateTime::addDays(int days) {
    addDaysTo(m_tm, days);
    normalise();
}

void DateTime::addSeconds(int seconds) {
    addSecondsTo(m_tm, seconds);
    normalise();
}

int DateTime::utcOffset() const {
    if (m_utcOffset != NoOffset)
        return m_utcOffset;
    return static_cast<int>(m_tm.tm_gmtoff);
}

void DateTime::setUtcOffset(int seconds) {
    // The fields are not converted, only read anew: setting 0 makes the same wall-clock figures
    // count as UTC.
    m_utcOffset = seconds;
    normalise();
}

std::string DateTime::toString(const char* pattern) const {
    return format(m_tm, pattern);
}

tm DateTime::toCTime() const {
    return m_tm;
}

time_t DateTime::toUnixTime() const {
    tm copy = m_tm;
    if (m_utcOffset == 0)
        return timegm(&copy);
    Guard guard(zoneLock());
    // Any offset other than 0 is not applied; the fields are read in the process's zone.
    return timelocal(&copy);
}

DateTime DateTime::toLocal(const std::string& zone) const {
    std::string name = zone.empty() ? Clock::timezone() : zone;
    DateTime result(*this);
    tm fields = m_tm;
    time_t instant = timegm(&fields);
    Guard guard(zoneLock());
    // Without a known zone name, setting one would silently switch the whole
    // process to UTC; keep the zone in force instead.
    if (!name.empty() && name != "Unknown")
        setenv("TZ", name.c_str(), 1);
    // Makes the library read TZ again so localtime_r uses the zone just set; the lock stays held
    // until the result is built.
    tzset();
    localtime_r(&instant, &result.m_tm);
    return result;
}

DateTime DateTime::fromUnixTime(long seconds) {
    DateTime result;
    time_t instant = seconds;
    gmtime_r(&instant, &result.m_tm);
    return result;
}

DateTime DateTime::currentDateTime() {
    DateTime result;
    result.m_tm = localNow();
    result.normalise();
    return result;
}

DateTime DateTime::currentDateTimeUTC() {
    DateTime result;
    result.m_tm = Clock::getTimeUTC();
    result.m_utcOffset = 0;
    result.normalise();
    return result;
}

DateTime DateTime::fromString(const std::string& text, const char* pattern) {
    DateTime result;
    // Empty text or no pattern gives 1970-01-01 00:00:00 local; fields the pattern does not name
    // keep these defaults too.
    if (text.empty() || pattern == nullptr)
        return result;
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    // A failed read keeps what it read so far, over the defaults.
    stream >> std::get_time(&result.m_tm, pattern);
    result.normalise();
    return result;
}

double DateTime::diff(const DateTime& a, const DateTime& b) {
    return localDiff(a.m_tm, b.m_tm);
}

double DateTime::compare(const DateTime& other) const {
    return localDiff(m_tm, other.m_tm);
}

bool DateTime::operator<(const DateTime& other) const {
    return compare(other) < 0;
}

bool DateTime::operator>(const DateTime& other) const {
    return compare(other) > 0;
}

bool DateTime::operator<=(const DateTime& other) const {
    return compare(other) <= 0;
}

bool DateTime::operator>=(const DateTime& other) const {
    return compare(other) >= 0;
}

bool DateTime::operator==(const DateTime& other) const {
    return compare(other) == 0;
}

bool DateTime::operator!=(const DateTime& other) const {
    return compare(other) != 0;
}

std::vector<std::pair<DateTime, DateTime>>
DateTime::splitRangeBy(const DateTime& from, const DateTime& to, const Time& step) {
    // A zero step would never advance; since a Time wraps at a day, 24:00:00 also lands here.
    if (step == Time(0, 0, 0, Time::NoOffset))
        return {{from, to}};
    // Added in this order with a normalisation after each: 01:30:00 gives {0, 1800, 5400}.
    const long long parts[] = {step.second(), step.minute() * 60LL, step.hour() * 3600LL};
    return splitRange(from, to, parts);
}

std::vector<std::pair<DateTime, DateTime>>
DateTime::splitRangeBy(const DateTime& from, const DateTime& to, long long stepSeconds) {
    if (stepSeconds <= 0)
        return {{from, to}};
    // Still far past any date time_t holds, but no sum below can overflow.
    const long long parts[] = {stepSeconds < LLONG_MAX / 4 ? stepSeconds : LLONG_MAX / 4, 0, 0};
    return splitRange(from, to, parts);
}

std::vector<std::pair<DateTime, DateTime>>
DateTime::splitRange(const DateTime& from, const DateTime& to, const long long (&parts)[3]) {
    std::vector<std::pair<DateTime, DateTime>> slices;
    slices.emplace_back(from, DateTime());
    time_t end = 0;
    bool endKnown = localInstant(to.m_tm, end);
    for (;;) {
        // Bound anew each pass, as the emplace_back below may move the vector's elements.
        const DateTime& start = slices.back().first;
        DateTime boundary = start;
        for (long long seconds : parts) {
            addSecondsTo(boundary.m_tm, seconds);
            boundary.normalise();
        }
        // A boundary past what time_t holds would never reach the end.
        time_t at = 0;
        time_t startAt = 0;
        bool known =
            endKnown && localInstant(boundary.m_tm, at) && localInstant(start.m_tm, startAt);
        if (known && difftime(at, startAt) <= 0) {
            // At some zones' clock changes mktime gives the start back for the
            // wall-clock sum; the step then counts in elapsed seconds.
            const time_t stepSeconds = static_cast<time_t>(parts[0] + parts[1] + parts[2]);
            if (boundary.m_utcOffset == 0) {
                tm fields = start.m_tm;
                time_t next = timegm(&fields) + stepSeconds;
                gmtime_r(&next, &boundary.m_tm);
            } else {
                time_t next = startAt + stepSeconds;
                Guard guard(zoneLock());
                localtime_r(&next, &boundary.m_tm);
            }
            if (boundary.m_utcOffset != NoOffset)
                boundary.m_tm.tm_gmtoff = boundary.m_utcOffset;
            // Whatever the zone does, the loop must move on or end.
            known = localInstant(boundary.m_tm, at) && difftime(at, startAt) > 0;
        }
        // From 00:00 to 02:30 by one hour, 01:00 and 02:00 become boundaries and 03:00 passes the
        // end, so the slices end at 01:00, 02:00 and 02:30. A from at or after to gives the one
        // slice (from, to).
        if (!known || difftime(at, end) >= 0) {
            slices.back().second = to;
            return slices;
        }
        slices.back().second = boundary;
        slices.emplace_back(boundary, DateTime());
    }
}

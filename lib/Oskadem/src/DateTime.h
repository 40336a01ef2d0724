#pragma once

#include "Thread.h"
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A calendar day. Built at 00:00:00; the current date keeps its time of day,
// which the date functions ignore.
class Date {
public:
    Date(int year, int month, int day);

    int year() const;
    int month() const;
    int day() const;

    void addMonths(int months);
    int daysInMonth() const;
    std::string toString(const char* pattern) const;

    static Date currentDate();

private:
    Date() = default;
    void normalise();

    tm m_tm{};

    friend class DateTime;
};

// A time of day on 1970-01-01 with a UTC offset. Offsets are in minutes here.
class Time {
public:
    // An offset of NoOffset keeps the local zone's offset of 1970-01-01.
    Time(int hour, int minute, int second, int utcOffsetMinutes);

    int hour() const;
    int minute() const;
    int second() const;
    int utcOffset() const;
    std::string toString(const char* pattern) const;

    // Same time of day; offsets play no part.
    bool operator==(const Time& other) const;

    static constexpr int NoOffset = 0xffff;

private:
    tm m_tm{};

    friend class DateTime;
};

// A timestamp. Its offset (seconds east of UTC) is a marker: 0 means the
// fields are UTC, anything else (unset included) means local time.
class DateTime {
public:
    static constexpr int NoOffset = 0xffff;

    DateTime();
    DateTime(const Date& date, const Time& time);

    void addDays(int days);
    void addSeconds(int seconds);

    int utcOffset() const;
    void setUtcOffset(int seconds);

    std::string toString(const char* pattern) const;
    tm toCTime() const;
    time_t toUnixTime() const;

    // The value re-expressed as local time of the zone; the system's zone when
    // empty. The zone stays in force for the whole process afterwards.
    DateTime toLocal(const std::string& zone) const;

    static DateTime fromUnixTime(long seconds);
    static DateTime currentDateTime();
    static DateTime currentDateTimeUTC();
    static DateTime fromString(const std::string& text, const char* pattern);
    static double diff(const DateTime& a, const DateTime& b);

    // Consecutive slices sharing their boundaries; the last ends exactly at to.
    static std::vector<std::pair<DateTime, DateTime>>
    splitRangeBy(const DateTime& from, const DateTime& to, const Time& step);
    // The same with a step of any length in seconds, where a Time wraps at a
    // day; 0 or less gives the one slice (from, to).
    static std::vector<std::pair<DateTime, DateTime>>
    splitRangeBy(const DateTime& from, const DateTime& to, long long stepSeconds);

    bool operator<(const DateTime& other) const;
    bool operator>(const DateTime& other) const;
    bool operator<=(const DateTime& other) const;
    bool operator>=(const DateTime& other) const;
    bool operator==(const DateTime& other) const;
    bool operator!=(const DateTime& other) const;

    // The process's time zone ("TZ") is one global shared by every thread.
    // Whoever changes it, or converts through it (mktime, localtime_r,
    // strftime, Clock::getTime, Clock::setTime), holds this lock meanwhile.
    static CountedRecursiveMutex& zoneLock();

private:
    void normalise();
    double compare(const DateTime& other) const;
    // Slices whose boundaries each add the parts in turn, normalised after each.
    static std::vector<std::pair<DateTime, DateTime>>
    splitRange(const DateTime& from, const DateTime& to, const long long (&parts)[3]);

    tm m_tm{};
    int m_utcOffset = NoOffset;
};

/*
 * Checks the Date, Time and DateTime value types against the POSIX local-time functions, with
 * every test pinned to the Berlin zone through the BerlinTime fixture so that local fields and UTC
 * fields differ by one or two hours. The fixture changes TZ only while holding
 * DateTime::zoneLock() and restores the process's previous TZ in TearDown. Helpers build values
 * either from local text through fromString or from UTC fields through timegm plus a zero offset.
 * Most cases compare toString output, toUnixTime results or DateTime::diff across clock changes,
 * and the last tests check how splitRangeBy slices a period in local and in UTC time.
 */
#include "Clock.h"
#include "DateTime.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <thread>
#include <type_traits>

namespace {

// Pattern shared by the local helper and most assertions; fromString and toString both take it, so
// round trips compare like with like.
const char* const kStamp = "%Y-%m-%d %H:%M:%S";

// Returns "<unset>" when TZ is absent, so EXPECT_EQ against a zone name fails instead of building
// a std::string from a null pointer.
std::string currentZone() {
    const char* tz = getenv("TZ");
    return tz ? tz : "<unset>";
}

// Every test runs in Berlin (one hour east, with summer time) so that local
// and UTC differ; the process's own TZ is put back afterwards.
class BerlinTime : public ::testing::Test {
protected:
    // Goes through setZone so that the first call records the process's original TZ before
    // overwriting it.
    void SetUp() override { setZone("Europe/Berlin"); }

    void TearDown() override {
        // The lock type is taken from whatever zoneLock() returns, so the fixture follows
        // DateTime's choice of mutex; holding it serializes this change with any other code that
        // takes the same lock.
        std::lock_guard<std::remove_reference_t<decltype(DateTime::zoneLock())>> guard(
            DateTime::zoneLock());
        // m_hadZone tells an unset TZ from an empty one, so a process that started without TZ gets
        // it removed again rather than set to an empty string.
        if (m_hadZone)
            setenv("TZ", m_oldZone.c_str(), 1);
        else
            unsetenv("TZ");
        // tzset makes the C library read TZ again; without it localtime and mktime could keep the
        // Berlin rules after the variable changed.
        tzset();
    }

    // Called many times in some tests (the zone tests switch to UTC and back); only the first call
    // saves the original, so TearDown restores the process's zone and not an intermediate one.
    void setZone(const std::string& zone) {
        std::lock_guard<std::remove_reference_t<decltype(DateTime::zoneLock())>> guard(
            DateTime::zoneLock());
        if (!m_saved) {
            const char* old = getenv("TZ");
            m_hadZone = old != nullptr;
            m_oldZone = old ? old : "";
            m_saved = true;
        }
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }

    // Reads the text as Berlin wall-clock fields with no offset stored, so the value follows the
    // zone's rules, clock changes included.
    static DateTime local(const std::string& text) { return DateTime::fromString(text, kStamp); }

    // A value marked UTC, built without passing its fields through the local zone.
    static DateTime utc(int year, int month, int day, int hour, int minute, int second) {
        // timegm reads the fields as UTC, unlike mktime, so the skipped and repeated Berlin hours
        // cannot shift them; fields not set here stay zero from the value initialisation.
        tm fields{};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_min = minute;
        fields.tm_sec = second;
        // fromUnixTime gives the UTC reading of the instant but leaves the offset unset, and unset
        // fields are read as local time (see UnixTimeReadsOnlyUtcMarkedFieldsAsUtc).
        DateTime value = DateTime::fromUnixTime(static_cast<long>(timegm(&fields)));
        // The zero offset is what makes toUnixTime give the instant back; for example utc(2024, 3,
        // 31, 2, 30, 0) must round-trip to 1711852200 even though Berlin has no 02:30 that day.
        value.setUtcOffset(0);
        return value;
    }

private:
    // Original TZ, captured once by setZone; m_hadZone separates an absent variable from an empty
    // one.
    bool m_saved = false;
    bool m_hadZone = false;
    std::string m_oldZone;
};

using DateTest = BerlinTime;
using TimeTest = BerlinTime;
using DateTimeTest = BerlinTime;
using DateTimeZoneTest = BerlinTime;

// Fields past the end of a month or year roll forward (30 February 2024 is 1 March, month 13 is
// next January, 32 December is next 1 January), while a zero or negative month or day is clamped
// to 1 instead of rolling back.
TEST_F(DateTest, ConstructionRollsOverAndClampsLowValues) {
    struct Case {
        int year, month, day;
        const char* expected;
    };
    const Case cases[] = {
        {2024, 2, 30, "2024-03-01"},  {2023, 0, 0, "2023-01-01"},   {2024, 13, 1, "2025-01-01"},
        {2024, 4, 31, "2024-05-01"},  {2024, -5, -3, "2024-01-01"}, {2024, 3, 31, "2024-03-31"},
        {2024, 12, 32, "2025-01-01"},
    };
    for (const Case& c : cases) {
        Date date(c.year, c.month, c.day);
        // The streamed fields name the failing case in the gtest message.
        EXPECT_EQ(date.toString("%Y-%m-%d"), c.expected)
            << c.year << "-" << c.month << "-" << c.day;
    }
    Date date(2024, 7, 9);
    EXPECT_EQ(date.year(), 2024);
    EXPECT_EQ(date.month(), 7);
    EXPECT_EQ(date.day(), 9);
    // A Date still formats hours, and they read midnight.
    EXPECT_EQ(date.toString("%H:%M:%S"), "00:00:00");
}

// addMonths keeps the day and lets it overflow into the following month instead of clamping: 31
// January plus one month is 31 February, which is 3 March in a 28-day February and 2 March in leap
// 2024. INT_MAX months is 178956970 years and 7 months, so 2024-01 becomes 178958994-08; INT_MIN
// is minus 178956971 years plus 4 months, giving -178954947-05, which needs arithmetic wider than
// int.
TEST_F(DateTest, AddMonthsRollsOverShortMonths) {
    struct Case {
        int year, month, day, add;
        const char* expected;
    };
    const Case cases[] = {
        {2023, 1, 31, 1, "2023-03-03"},
        {2024, 1, 31, 1, "2024-03-02"},
        {2024, 1, 15, -1, "2023-12-15"},
        {2024, 11, 30, 14, "2026-01-30"},
        {2024, 5, 1, -29, "2021-12-01"},
        {2024, 1, 1, INT_MAX, "178958994-08-01"},
        {2024, 1, 1, INT_MIN, "-178954947-05-01"},
    };
    for (const Case& c : cases) {
        Date date(c.year, c.month, c.day);
        date.addMonths(c.add);
        EXPECT_EQ(date.toString("%Y-%m-%d"), c.expected) << c.add;
    }
}

// Gregorian leap rule: every fourth year, except centuries not divisible by 400, so 2000 has a 29
// February while 1900 and 2100 do not.
TEST_F(DateTest, DaysInMonthFollowsLeapYearRules) {
    struct Case {
        int year, month, days;
    };
    const Case cases[] = {
        {2000, 2, 29}, {2024, 2, 29},  {1900, 2, 28}, {2023, 2, 28},
        {2023, 4, 30}, {2023, 12, 31}, {2023, 1, 31}, {2100, 2, 28},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Date(c.year, c.month, 1).daysInMonth(), c.days) << c.year << "-" << c.month;
}

// The two time() reads bracket the call, so the test still passes if local midnight falls between
// them; both are formatted in the same Berlin zone that currentDate uses.
TEST_F(DateTest, CurrentDateIsTodayInTheLocalZone) {
    time_t before = time(nullptr);
    Date today = Date::currentDate();
    time_t after = time(nullptr);
    tm a{}, b{};
    localtime_r(&before, &a);
    localtime_r(&after, &b);
    char first[16], last[16];
    strftime(first, sizeof(first), "%Y-%m-%d", &a);
    strftime(last, sizeof(last), "%Y-%m-%d", &b);
    std::string text = today.toString("%Y-%m-%d");
    EXPECT_TRUE(text == first || text == last) << text;
}

// Time fields wrap modulo one day instead of rolling into a date: 25:00 is 01:00, hour -1 is
// 23:00, 3600 seconds add an hour, and in each case the date part stays 1970-01-01.
TEST_F(TimeTest, FieldsWrapWithinTheDay) {
    struct Case {
        int hour, minute, second;
        const char* expected;
    };
    const Case cases[] = {
        {0, 90, 0, "01:30:00"}, {25, 0, 0, "01:00:00"},    {24, 0, 0, "00:00:00"},
        {-1, 0, 0, "23:00:00"}, {12, 0, 3600, "13:00:00"}, {23, 59, 59, "23:59:59"},
    };
    for (const Case& c : cases) {
        // NoOffset leaves the offset to the zone, see OffsetsInMinutes.
        Time time(c.hour, c.minute, c.second, Time::NoOffset);
        EXPECT_EQ(time.toString("%H:%M:%S"), c.expected) << c.hour << ":" << c.minute;
        EXPECT_EQ(time.toString("%Y-%m-%d"), "1970-01-01");
    }
    Time time(7, 8, 9, Time::NoOffset);
    EXPECT_EQ(time.hour(), 7);
    EXPECT_EQ(time.minute(), 8);
    EXPECT_EQ(time.second(), 9);
}

// The Time constructor and Time::utcOffset use minutes, whereas DateTime::utcOffset reports
// seconds (3600 for the same +0100). With NoOffset the zone's offset on the epoch date applies,
// which in Berlin is winter time, 60 minutes.
TEST_F(TimeTest, OffsetsInMinutes) {
    struct Case {
        int offset, expected;
        const char* text;
    };
    const Case cases[] = {
        {120, 120, "+0200"},
        {-90, -90, "-0130"},
        {0, 0, "+0000"},
        // No offset: Berlin's own offset on 1970-01-01.
        {Time::NoOffset, 60, "+0100"},
    };
    for (const Case& c : cases) {
        Time time(1, 0, 0, c.offset);
        EXPECT_EQ(time.utcOffset(), c.expected) << c.offset;
        EXPECT_EQ(time.toString("%z"), c.text) << c.offset;
    }
}

// Equality ignores the offsets and compares only the normalised time of day, so 00:61 with no
// offset equals 01:01 at +60.
TEST_F(TimeTest, EqualityComparesTheTimeOfDayOnly) {
    EXPECT_TRUE(Time(24, 0, 0, Time::NoOffset) == Time(0, 0, 0, Time::NoOffset));
    EXPECT_TRUE(Time(1, 0, 0, 120) == Time(1, 0, 0, 0));
    EXPECT_TRUE(Time(0, 61, 0, Time::NoOffset) == Time(1, 1, 0, 60));
    EXPECT_FALSE(Time(1, 0, 0, Time::NoOffset) == Time(1, 0, 1, Time::NoOffset));
}

// A default DateTime holds the epoch fields with no offset stored, so they read as Berlin
// midnight, one hour before the Unix epoch: toUnixTime is -3600.
TEST_F(DateTimeTest, DefaultAndBuiltFromDateAndTime) {
    DateTime epoch;
    EXPECT_EQ(epoch.toString(kStamp), "1970-01-01 00:00:00");
    EXPECT_EQ(epoch.utcOffset(), 3600); // no offset set: the zone's
    EXPECT_EQ(epoch.toUnixTime(), -3600);

    // Building from a Date and a Time carries the Time's 60 minutes over as 3600 seconds; the June
    // date still formats +0100 because the stored offset is a marker, not the zone's summer
    // offset.
    DateTime noon(Date(2024, 6, 1), Time(12, 0, 0, 60));
    EXPECT_EQ(noon.toString(kStamp), "2024-06-01 12:00:00");
    EXPECT_EQ(noon.utcOffset(), 3600);
    EXPECT_EQ(noon.toString("%z"), "+0100");

    // The copy is independent: adding a second changes only copy, and the marker survives the
    // arithmetic.
    DateTime copy = noon;
    copy.addSeconds(1);
    EXPECT_EQ(noon.toString(kStamp), "2024-06-01 12:00:00");
    EXPECT_EQ(copy.utcOffset(), 3600);
    EXPECT_EQ(copy.toString("%z"), "+0100");
}

// Only offset 0 switches toUnixTime to reading the fields as UTC; any other stored offset shows in
// %z while the fields are still read in the local zone, and NoOffset falls back to the zone's own
// offset.
TEST_F(DateTimeTest, UnixTimeReadsOnlyUtcMarkedFieldsAsUtc) {
    DateTime epoch = DateTime::fromUnixTime(0);
    EXPECT_EQ(epoch.toString(kStamp), "1970-01-01 00:00:00");
    EXPECT_EQ(epoch.toUnixTime(), -3600); // unset: the fields are read as Berlin time
    epoch.setUtcOffset(0);
    EXPECT_EQ(epoch.toUnixTime(), 0);
    EXPECT_EQ(epoch.utcOffset(), 0);

    // Any other offset is only a marker.
    DateTime marked = DateTime::fromUnixTime(0);
    marked.setUtcOffset(7200);
    EXPECT_EQ(marked.toUnixTime(), -3600);
    EXPECT_EQ(marked.toString("%z"), "+0200");
    marked.setUtcOffset(DateTime::NoOffset);
    EXPECT_EQ(marked.utcOffset(), 3600);
}

// Berlin skips 02:00-03:00 local on 31 March 2024; UTC fields in that hour
// must stay as they are.
TEST_F(DateTimeTest, UtcValuesIgnoreTheLocalSkippedHour) {
    const long inSkippedHour = 1711852200; // 2024-03-31 02:30:00 UTC
    DateTime value = DateTime::fromUnixTime(inSkippedHour);
    value.setUtcOffset(0);
    EXPECT_EQ(value.toString(kStamp), "2024-03-31 02:30:00");
    EXPECT_EQ(value.toUnixTime(), inSkippedHour);

    // Time(2, 30, 0, 0) marks the fields as UTC when the DateTime is built, so the
    // Berlin-nonexistent 02:30 is kept and maps to the same instant.
    DateTime built(Date(2024, 3, 31), Time(2, 30, 0, 0));
    EXPECT_EQ(built.toString(kStamp), "2024-03-31 02:30:00");
    EXPECT_EQ(built.toUnixTime(), inSkippedHour);

    // Arithmetic on UTC-marked values stays in UTC: 01:30 plus an hour and the previous day's
    // 02:30 plus a day both land on the locally skipped hour without being moved.
    DateTime before = utc(2024, 3, 31, 1, 30, 0);
    before.addSeconds(3600);
    EXPECT_EQ(before.toString(kStamp), "2024-03-31 02:30:00");
    DateTime dayBefore = utc(2024, 3, 30, 2, 30, 0);
    dayBefore.addDays(1);
    EXPECT_EQ(dayBefore.toString(kStamp), "2024-03-31 02:30:00");
    EXPECT_EQ(dayBefore.toUnixTime(), inSkippedHour);

    // Local fields in that hour do not exist and move on by the hour.
    DateTime local = BerlinTime::local("2024-03-31 01:30:00");
    // An unmarked 01:30 plus 3600 seconds reads 03:30 in summer time, +0200.
    local.addSeconds(3600);
    EXPECT_EQ(local.toString("%Y-%m-%d %H:%M:%S %z"), "2024-03-31 03:30:00 +0200");
    // Parsing a local 02:30 on that day moves it on by the hour as well.
    EXPECT_EQ(BerlinTime::local("2024-03-31 02:30:00").toString(kStamp), "2024-03-31 03:30:00");
}

// The time() calls before and after bound both current values; currentDateTimeUTC marks offset 0,
// while currentDateTime takes Berlin's offset, 3600 or 7200 depending on the season.
TEST_F(DateTimeTest, CurrentTimes) {
    time_t before = time(nullptr);
    DateTime nowUtc = DateTime::currentDateTimeUTC();
    DateTime now = DateTime::currentDateTime();
    time_t after = time(nullptr);
    EXPECT_EQ(nowUtc.utcOffset(), 0);
    EXPECT_EQ(nowUtc.toString("%z"), "+0000");
    EXPECT_GE(nowUtc.toUnixTime(), before);
    EXPECT_LE(nowUtc.toUnixTime(), after);
    EXPECT_GE(now.toUnixTime(), before);
    EXPECT_LE(now.toUnixTime(), after);
    int zone = now.utcOffset();
    EXPECT_TRUE(zone == 3600 || zone == 7200) << zone;
}

TEST_F(DateTimeTest, DiffAndComparisons) {
    DateTime a = local("2024-05-06 07:08:09");
    DateTime later = a;
    later.addSeconds(60);
    EXPECT_EQ(DateTime::diff(a, a), 0);
    // diff(x, y) is x minus y in seconds, so swapping the arguments flips the sign.
    EXPECT_EQ(DateTime::diff(later, a), 60);
    EXPECT_EQ(DateTime::diff(a, later), -60);

    struct Case {
        // References to a and later; each row holds the expected result of all six comparison
        // operators for one ordering.
        const DateTime &left, &right;
        bool lt, gt, le, ge, eq;
    };
    const Case cases[] = {
        {a, later, true, false, true, false, false},
        {later, a, false, true, false, true, false},
        {a, a, false, false, true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.left < c.right, c.lt);
        EXPECT_EQ(c.left > c.right, c.gt);
        EXPECT_EQ(c.left <= c.right, c.le);
        EXPECT_EQ(c.left >= c.right, c.ge);
        EXPECT_EQ(c.left == c.right, c.eq);
        EXPECT_EQ(c.left != c.right, !c.eq);
    }

    // Offsets are markers, not compared.
    DateTime one(Date(2024, 1, 1), Time(12, 0, 0, 60));
    DateTime two(Date(2024, 1, 1), Time(12, 0, 0, 120));
    EXPECT_TRUE(one == two);
    EXPECT_TRUE(one == local("2024-01-01 12:00:00"));
    // A UTC-marked 12:00 equals a local 12:00 although the instants are an hour apart, so ==
    // compares the fields, while diff below measures elapsed seconds.
    EXPECT_TRUE(utc(2024, 1, 1, 12, 0, 0) == local("2024-01-01 12:00:00"));

    // Real elapsed time across the skipped and the repeated local hour.
    EXPECT_EQ(DateTime::diff(local("2024-03-31 04:00:00"), local("2024-03-31 01:00:00")), 7200);
    EXPECT_EQ(DateTime::diff(local("2024-10-27 04:00:00"), local("2024-10-27 01:00:00")), 14400);
    EXPECT_EQ(DateTime::diff(utc(2024, 3, 31, 3, 0, 0), utc(2024, 3, 31, 0, 0, 0)), 10800);
    EXPECT_EQ(DateTime::diff(utc(2024, 10, 27, 3, 0, 0), utc(2024, 10, 27, 0, 0, 0)), 10800);
}

TEST_F(DateTimeTest, AddDaysAndSecondsDoNotOverflow) {
    DateTime value = local("2024-01-01 00:00:00");
    // Thirty days back from 1 January is 2 December, and minus 86401 seconds is one day and one
    // second back, 23:59:59 on 30 November.
    value.addDays(-30);
    EXPECT_EQ(value.toString(kStamp), "2023-12-02 00:00:00");
    value.addSeconds(-86401);
    EXPECT_EQ(value.toString(kStamp), "2023-11-30 23:59:59");

    DateTime far = local("2024-01-01 00:00:00");
    // INT_MAX seconds forward, then INT_MAX and INT_MIN days, must net to one day back, INT_MAX
    // minus 86400 seconds; the day counts times 86400 would not fit an int, and the double literal
    // makes the comparison in floating point.
    far.addSeconds(INT_MAX);
    EXPECT_EQ(DateTime::diff(far, local("2024-01-01 00:00:00")), INT_MAX);
    far.addDays(INT_MAX);
    far.addDays(INT_MIN);
    EXPECT_EQ(DateTime::diff(far, local("2024-01-01 00:00:00")), INT_MAX - 86400.0);
}

// Fields the pattern reads override the epoch defaults. A read that stops partway keeps the fields
// it got and defaults the rest, so "2024-05-xx" keeps the year and month and falls back to day 1
// at midnight. Empty text, unmatched text and a null pattern all give the epoch.
TEST_F(DateTimeTest, FromStringReadsWhatMatches) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* expected;
    };
    const Case cases[] = {
        {"", kStamp, "1970-01-01 00:00:00"},
        {"2024-05-06 07:08:09", kStamp, "2024-05-06 07:08:09"},
        {"2024-05-06T07:08:09Z", "%Y-%m-%dT%H:%M:%SZ", "2024-05-06 07:08:09"},
        {"20240506_070809", "%Y%m%d_%H%M%S", "2024-05-06 07:08:09"},
        {"2024-05-06", "%Y-%m-%d", "2024-05-06 00:00:00"},
        {"07:08:09", "%H:%M:%S", "1970-01-01 07:08:09"},
        // A failed read keeps what it read over the defaults.
        {"2024-05-xx 07:08:09", kStamp, "2024-05-01 00:00:00"},
        {"garbage", kStamp, "1970-01-01 00:00:00"},
        {"2024-05-06 07:08:09", nullptr, "1970-01-01 00:00:00"},
    };
    for (const Case& c : cases) {
        DateTime value = DateTime::fromString(c.text, c.pattern);
        EXPECT_EQ(value.toString(kStamp), c.expected) << c.text;
        // The stored offset must equal the zone offset in the tm from toCTime, that is, parsing
        // stored none, even for text ending in Z.
        EXPECT_EQ(value.utcOffset(), value.toCTime().tm_gmtoff) << c.text; // offset stays unset
    }
}

// %Z prints CEST because the May fields fall in summer time. An empty or null pattern yields an
// empty string, and output is limited so that 127 characters come back whole while 128 come back
// empty.
TEST_F(DateTimeTest, TextOutput) {
    DateTime value = local("2024-05-06 07:08:09");
    EXPECT_EQ(value.toString("%Y-%m-%dT%H:%M:%S"), "2024-05-06T07:08:09");
    EXPECT_EQ(value.toString("%Y%m%d_%H%M%S"), "20240506_070809");
    EXPECT_EQ(value.toString("%Z"), "CEST");
    EXPECT_EQ(value.toString(""), "");
    EXPECT_EQ(value.toString(nullptr), "");
    EXPECT_EQ(value.toString(std::string(127, 'x').c_str()), std::string(127, 'x'));
    EXPECT_EQ(value.toString(std::string(128, 'x').c_str()), "");
    // tm_year counts from 1900 and tm_mon from 0, and 6 May 2024 is a Monday, tm_wday 1.
    tm fields = value.toCTime();
    EXPECT_EQ(fields.tm_year, 124);
    EXPECT_EQ(fields.tm_mon, 4);
    EXPECT_EQ(fields.tm_wday, 1);
}

// Each case resets TZ to UTC, builds a UTC-marked instant and converts it to a named zone; the
// result shows that zone's wall time and offset, TZ stays set to that zone, and the stored offset
// stays 0 from the source. On 31 March, 00:59 UTC is still 01:59 winter time and 01:00 UTC jumps
// to 03:00; on 27 October both 00:30 and 01:30 UTC read 02:30, first at +0200 and then at +0100.
TEST_F(DateTimeZoneTest, ToLocalConvertsUtcAndLeavesTheZoneSet) {
    struct Case {
        const char* zone;
        int month, day, hour, minute;
        const char* expected;
    };
    const Case cases[] = {
        {"Europe/Berlin", 1, 1, 12, 0, "2024-01-01 13:00:00 +0100"},
        {"Europe/Berlin", 7, 1, 12, 0, "2024-07-01 14:00:00 +0200"},
        // Around the skipped local hour.
        {"Europe/Berlin", 3, 31, 0, 59, "2024-03-31 01:59:00 +0100"},
        {"Europe/Berlin", 3, 31, 1, 0, "2024-03-31 03:00:00 +0200"},
        // The repeated local hour, first in summer time, then in winter time.
        {"Europe/Berlin", 10, 27, 0, 30, "2024-10-27 02:30:00 +0200"},
        {"Europe/Berlin", 10, 27, 1, 30, "2024-10-27 02:30:00 +0100"},
        {"America/New_York", 1, 1, 12, 0, "2024-01-01 07:00:00 -0500"},
        {"Asia/Kolkata", 1, 1, 12, 0, "2024-01-01 17:30:00 +0530"},
    };
    for (const Case& c : cases) {
        setZone("UTC");
        DateTime source = utc(2024, c.month, c.day, c.hour, c.minute, 0);
        DateTime converted = source.toLocal(c.zone);
        EXPECT_EQ(converted.toString("%Y-%m-%d %H:%M:%S %z"), c.expected) << c.zone;
        EXPECT_EQ(currentZone(), c.zone);
        EXPECT_EQ(converted.utcOffset(), 0) << "the source's offset is kept";
    }

    // The two readings of 02:30 keep their summer-time flags apart.
    setZone("UTC");
    DateTime first = utc(2024, 10, 27, 0, 30, 0).toLocal("Europe/Berlin");
    DateTime second = utc(2024, 10, 27, 1, 30, 0).toLocal("Europe/Berlin");
    // diff and < still find an hour between the two 02:30 readings, so each conversion kept its
    // own summer-time flag.
    EXPECT_EQ(DateTime::diff(second, first), 3600);
    EXPECT_TRUE(first < second);
}

// An unknown zone name leaves TZ at Berlin and converts with it. An empty name takes
// Clock::timezone(), falling back to the current zone when that is empty or "Unknown"; setZone
// then makes that zone current so that both values format under it.
TEST_F(DateTimeZoneTest, ToLocalWithoutAKnownZoneKeepsTheCurrentOne) {
    DateTime noon = utc(2024, 1, 1, 12, 0, 0);
    DateTime converted = noon.toLocal("Unknown");
    EXPECT_EQ(converted.toString("%H:%M:%S %z"), "13:00:00 +0100");
    EXPECT_EQ(currentZone(), "Europe/Berlin");

    // An empty name means the system's zone, unless that is not known either.
    std::string system = Clock::timezone();
    std::string expected = system.empty() || system == "Unknown" ? "Europe/Berlin" : system;
    converted = noon.toLocal("");
    EXPECT_EQ(currentZone(), expected);
    setZone(expected);
    EXPECT_EQ(converted.toString("%H:%M:%S %z"), noon.toLocal(expected).toString("%H:%M:%S %z"));
}

// Conversions to different zones from several threads must each use their
// own zone.
TEST_F(DateTimeZoneTest, ConcurrentConversionsKeepTheirZones) {
    // noon is only converted, never assigned; each thread counts its own mismatches through its
    // own int, which is read only after both joins.
    DateTime noon = utc(2024, 1, 1, 12, 0, 0);
    auto convert = [&noon](const char* zone, const char* expected, int* wrong) {
        for (int i = 0; i < 500; ++i)
            if (noon.toLocal(zone).toString("%H:%M %z") != expected)
                ++*wrong;
    };
    int wrongTokyo = 0, wrongNewYork = 0;
    // Each thread converts to a different zone, so if one thread's TZ change reached the other's
    // conversion, its hour or offset would not match.
    std::thread tokyo(convert, "Asia/Tokyo", "21:00 +0900", &wrongTokyo);
    std::thread newYork(convert, "America/New_York", "07:00 -0500", &wrongNewYork);
    tokyo.join();
    newYork.join();
    EXPECT_EQ(wrongTokyo, 0);
    EXPECT_EQ(wrongNewYork, 0);
}

using Slices = std::vector<std::pair<std::string, std::string>>;

// A period, its step (a Time or seconds) and the slices, "%m-%d %H:%M" each.
template <typename Step>
struct SplitCase {
    const char* name;
    const char* from;
    const char* to;
    // A Time, wrapped to within a day, or a long long count of seconds, which selects the
    // splitRangeBy overload.
    Step step;
    // Pairs of slice start and end, formatted "%m-%d %H:%M".
    Slices expected;
};

// Adds expectSlices, which parses both ends as Berlin local text, slices the period and compares
// the formatted pairs with each case's table.
class DateTimeSplitTest : public BerlinTime {
protected:
    template <typename Step>
    static void expectSlices(const std::vector<SplitCase<Step>>& cases) {
        for (const SplitCase<Step>& c : cases) {
            Slices got;
            for (const auto& slice : DateTime::splitRangeBy(local(c.from), local(c.to), c.step))
                got.emplace_back(slice.first.toString("%m-%d %H:%M"),
                                 slice.second.toString("%m-%d %H:%M"));
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
};

TEST_F(DateTimeSplitTest, SlicesShareBoundariesAndEndAtTo) {
    // Consecutive slices share a boundary and the last one is cut at to. A step that wraps to zero
    // (24:00), a reversed period or an empty period each give a single slice from from to to.
    // Boundaries follow the local wall clock, so on 31 March the 02:00 boundary becomes 03:00, and
    // on 27 October the repeated 02:00-03:00 stays a single slice.
    expectSlices<Time>({
        {"two hours",
         "2024-01-10 00:00:00",
         "2024-01-10 05:00:00",
         Time(2, 0, 0, Time::NoOffset),
         {{"01-10 00:00", "01-10 02:00"},
          {"01-10 02:00", "01-10 04:00"},
          {"01-10 04:00", "01-10 05:00"}}},
        {"exact fit",
         "2024-01-10 00:00:00",
         "2024-01-10 03:00:00",
         Time(0, 90, 0, Time::NoOffset),
         {{"01-10 00:00", "01-10 01:30"}, {"01-10 01:30", "01-10 03:00"}}},
        {"day step wraps to none",
         "2024-01-10 00:00:00",
         "2024-01-10 05:00:00",
         Time(24, 0, 0, Time::NoOffset),
         {{"01-10 00:00", "01-10 05:00"}}},
        {"to before from",
         "2024-01-10 05:00:00",
         "2024-01-10 00:00:00",
         Time(1, 0, 0, Time::NoOffset),
         {{"01-10 05:00", "01-10 00:00"}}},
        {"empty period",
         "2024-01-10 05:00:00",
         "2024-01-10 05:00:00",
         Time(1, 0, 0, Time::NoOffset),
         {{"01-10 05:00", "01-10 05:00"}}},
        {"over midnight",
         "2024-01-10 22:00:00",
         "2024-01-11 01:00:00",
         Time(1, 30, 0, Time::NoOffset),
         {{"01-10 22:00", "01-10 23:30"}, {"01-10 23:30", "01-11 01:00"}}},
        // The boundary in the skipped hour becomes 03:00.
        {"skipped hour",
         "2024-03-31 00:00:00",
         "2024-03-31 05:00:00",
         Time(1, 0, 0, Time::NoOffset),
         {{"03-31 00:00", "03-31 01:00"},
          {"03-31 01:00", "03-31 03:00"},
          {"03-31 03:00", "03-31 04:00"},
          {"03-31 04:00", "03-31 05:00"}}},
        // Slices follow the wall clock: the repeated hour is one slice.
        {"repeated hour",
         "2024-10-27 00:00:00",
         "2024-10-27 04:00:00",
         Time(1, 0, 0, Time::NoOffset),
         {{"10-27 00:00", "10-27 01:00"},
          {"10-27 01:00", "10-27 02:00"},
          {"10-27 02:00", "10-27 03:00"},
          {"10-27 03:00", "10-27 04:00"}}},
    });
}

// A step in seconds runs past a day where a Time would wrap, and follows the
// wall clock the same way.
TEST_F(DateTimeSplitTest, StepsInSecondsMayLastDays) {
    // Twenty-five hours moves the wall clock on by a day and an hour, and 24 hours across the
    // skipped hour still lands on 12:00 local. Zero, negative and LLONG_MAX steps each give one
    // slice covering the whole period.
    expectSlices<long long>({
        {"two days",
         "2024-01-10 00:00:00",
         "2024-01-15 00:00:00",
         48 * 3600,
         {{"01-10 00:00", "01-12 00:00"},
          {"01-12 00:00", "01-14 00:00"},
          {"01-14 00:00", "01-15 00:00"}}},
        {"a day and an hour",
         "2024-01-10 00:00:00",
         "2024-01-12 12:00:00",
         25 * 3600,
         {{"01-10 00:00", "01-11 01:00"},
          {"01-11 01:00", "01-12 02:00"},
          {"01-12 02:00", "01-12 12:00"}}},
        {"a day over the skipped hour",
         "2024-03-30 12:00:00",
         "2024-04-01 12:00:00",
         24 * 3600,
         {{"03-30 12:00", "03-31 12:00"}, {"03-31 12:00", "04-01 12:00"}}},
        {"none", "2024-01-10 00:00:00", "2024-01-15 00:00:00", 0, {{"01-10 00:00", "01-15 00:00"}}},
        {"negative",
         "2024-01-10 00:00:00",
         "2024-01-15 00:00:00",
         -3600,
         {{"01-10 00:00", "01-15 00:00"}}},
        {"past any date",
         "2024-01-10 00:00:00",
         "2024-01-15 00:00:00",
         LLONG_MAX,
         {{"01-10 00:00", "01-15 00:00"}}},
    });
}

// At the end of Paris summer time in 1922 one hour on from 23:00 WET reads as
// 23:00 WET again; slicing must still move on and end.
TEST_F(DateTimeSplitTest, ClockChangeThatStandsStillStillEnds) {
    // In the tz rules for Paris an hour on from 23:00 WEST reads 23:00 WET, so one slice has the
    // same wall time at both ends, and slicing goes on to end at 02:00.
    setZone("Europe/Paris");
    std::vector<std::string> got;
    for (const auto& slice :
         DateTime::splitRangeBy(local("1922-10-07 21:00:00"), local("1922-10-08 02:00:00"),
                                Time(1, 0, 0, Time::NoOffset)))
        got.push_back(slice.first.toString("%H:%M %Z") + "-" + slice.second.toString("%H:%M %Z"));
    EXPECT_EQ(got, (std::vector<std::string>{"21:00 WEST-22:00 WEST", "22:00 WEST-23:00 WEST",
                                             "23:00 WEST-23:00 WET", "23:00 WET-00:00 WET",
                                             "00:00 WET-01:00 WET", "01:00 WET-02:00 WET"}));
}

TEST_F(DateTimeSplitTest, UtcPeriodsAreSlicedInUtc) {
    // UTC-marked ends are sliced in UTC: four even hours through the hour Berlin skips, each slice
    // marked offset 0 and exactly 3600 seconds long.
    auto slices = DateTime::splitRangeBy(utc(2024, 3, 31, 0, 0, 0), utc(2024, 3, 31, 4, 0, 0),
                                         Time(1, 0, 0, Time::NoOffset));
    std::vector<std::string> got;
    for (const auto& slice : slices) {
        got.push_back(slice.first.toString("%H:%M") + "-" + slice.second.toString("%H:%M"));
        EXPECT_EQ(slice.first.utcOffset(), 0);
        EXPECT_EQ(DateTime::diff(slice.second, slice.first), 3600);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"00:00-01:00", "01:00-02:00", "02:00-03:00",
                                             "03:00-04:00"}));
}

} // namespace

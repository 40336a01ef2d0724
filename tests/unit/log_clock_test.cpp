/*
 * Tests for the logging and clock helpers, run in one process. The Log tests cover the level mask,
 * the copy on standard error with its time field and colour codes, text passed through unchanged,
 * the syslog open options, and level names and priorities. The Clock tests cover reading the time,
 * parsing the timezone file, and setTime failing without changing the clock. Output is collected
 * with gtest's stderr capture. Log::open is called again in each test that depends on the colour
 * setting, so one test's setting does not reach the next.
 */
#include "Clock.h"
#include "ClockSafety.h"
#include "Log.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <syslog.h>

namespace {
// Runs f with standard error redirected into gtest's capture buffer and returns all it wrote.
// CaptureStderr and GetCapturedStderr must come in pairs, so f must not start a capture of its
// own.
std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}
} // namespace

TEST(Log, LevelMaskFiltersTheStandardErrorCopyToo) {
    Log::open("wendro-test", true, false);
    Log::setLevel(Log::Warning);
    std::string out = captured([] {
        Log::error("e%d", 1);
        Log::warning("w%s", "2");
        Log::info("i3");
        Log::debug("d4");
    });
    EXPECT_NE(out.find("e1"), std::string::npos);
    EXPECT_NE(out.find("w2"), std::string::npos);
    EXPECT_EQ(out.find("i3"), std::string::npos);
    EXPECT_EQ(out.find("d4"), std::string::npos);
    EXPECT_TRUE(Log::enabled(Log::Warning));
    EXPECT_FALSE(Log::enabled(Log::Info));
    // Level 7 is outside the named levels; it is still compared against the mask, and at Warning
    // it is filtered out like Info and Debug.
    EXPECT_FALSE(Log::enabled(static_cast<Log::Level>(7)));

    Log::setLevel(Log::Debug);
    out = captured([] { Log::debug("d5"); });
    EXPECT_NE(out.find("d5"), std::string::npos);
}

TEST(Log, LinesCarryTimeNameAndColours) {
    Log::open("wendro-test", true, true);
    Log::setLevel(Log::Debug);
    Oskadem::Core::Logger manager("Manager");
    std::string out = captured([&] { manager.log(Log::Info, "Running %s...", "service"); });
    // The copy on standard error reads "<ident>: [    0.000] " then the coloured body.
    const std::string ident = "wendro-test: ";
    // rfind(ident, 0) only looks for a match starting at position 0, so this checks that the line
    // starts with the ident.
    ASSERT_EQ(out.rfind(ident, 0), 0u) << out;
    std::string line = out.substr(ident.size());
    // The time field "[    0.000] " is 12 characters: '[' at index 0, a 9-character seconds field
    // at 1 to 9, and "] " at 10 and 11.
    ASSERT_GE(line.size(), 12u);
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line.substr(10, 2), "] ");
    // Info gets code 39 (default colour) as its prefix. The Logger's name appears in brackets
    // before the formatted body, and every body ends with the 39 code.
    EXPECT_NE(out.find("] \033[39m[Manager] Running service...\033[39m"), std::string::npos);

    out = captured([] { Log::error("bad"); });
    // Error is red (31), warning is yellow (33) and debug is magenta (35), each closed by 39.
    EXPECT_NE(out.find("\033[31mbad\033[39m"), std::string::npos);
    out = captured([] { Log::warning("careful"); });
    EXPECT_NE(out.find("\033[33mcareful\033[39m"), std::string::npos);
    out = captured([] { Log::debug("detail"); });
    EXPECT_NE(out.find("\033[35mdetail\033[39m"), std::string::npos);
    // An unknown level goes out as debug with no colour prefix, still reset.
    out = captured([] { Log::print(static_cast<Log::Level>(7), "odd"); });
    EXPECT_NE(out.find("] odd\033[39m"), std::string::npos);
    // Reopens without colours so later tests that search for plain text still match.
    Log::open("wendro-test", true, false);
}

TEST(Log, ReadyTextIsNeverAFormat) {
    Log::open("wendro-test", true, false);
    Log::setLevel(Log::Debug);
    // The std::string argument is printed as ready text. If it were used as a printf format, %d
    // and %s would read arguments that were never passed and %n would write through one.
    std::string out = captured([] { Log::print(Log::Info, std::string("100%d %s %n")); });
    EXPECT_NE(out.find("100%d %s %n"), std::string::npos);
    // The logger name contains a conversion too; it must come out literally inside the bracketed
    // prefix.
    Oskadem::Core::Logger odd("50%s");
    out = captured([&] { odd.log(Log::Info, "x"); });
    EXPECT_NE(out.find("[50%s] x"), std::string::npos);
}

TEST(Log, NeverWritesToTheConsole) {
    // Without a syslog socket, LOG_CONS has every line written to the console
    // and waited for, however slow that console is.
    for (bool stdErr : {false, true}) {
        // Whether or not a copy goes to standard error, LOG_CONS is never set, LOG_PERROR follows
        // stdErr exactly, and LOG_NDELAY is always set.
        int options = Log::openOptions(stdErr);
        EXPECT_EQ(options & LOG_CONS, 0) << stdErr;
        EXPECT_EQ((options & LOG_PERROR) != 0, stdErr);
        EXPECT_NE(options & LOG_NDELAY, 0);
    }
}

TEST(Log, LevelNamesAndPriorities) {
    EXPECT_EQ(Log::levelToStr(Log::Error), "error");
    EXPECT_EQ(Log::levelToStr(Log::Warning), "warn");
    EXPECT_EQ(Log::levelToStr(Log::Info), "info");
    EXPECT_EQ(Log::levelToStr(Log::Debug), "debug");
    // A level with no name gets a placeholder that still carries its number.
    EXPECT_EQ(Log::levelToStr(static_cast<Log::Level>(4)), "<unknown-level(4)>");
    // Unknown levels pass through priority unchanged, while Error maps to 3.
    EXPECT_EQ(Log::priority(static_cast<Log::Level>(7)), 7);
    EXPECT_EQ(Log::priority(Log::Error), 3);
    // An unknown level gets no colour prefix but keeps the reset suffix.
    EXPECT_EQ(Log_formatColor(static_cast<Log::Level>(9), "t"), "t\033[39m");
}

TEST(Clock, MillisAndBrokenDownTime) {
    double ms = Clock::millis();
    double now = static_cast<double>(time(nullptr)) * 1000.0;
    // time() only has whole-second resolution, so a 2 s margin covers rounding and a second
    // boundary crossed between the two reads.
    EXPECT_NEAR(ms, now, 2000.0);
    EXPECT_GE(Clock::elapsedMillis(ms), 0.0);
    tm utc = Clock::getTimeUTC();
    // tm_year counts years since 1900, so this only rules out a broken-down time far in the past.
    EXPECT_GE(utc.tm_year, 120);
}

// The rig fixture provides a per-test directory through path() and dir().
class ClockFiles : public rig::RigTest {};

TEST_F(ClockFiles, TimezoneFileFirstLineTrimmedAtTheEnd) {
    struct Case {
        const char* content;
        const char* name;
    };
    // Only the first line is read, and only trailing blanks are stripped, including CR. Leading
    // blanks stay, and an empty or all-blank file gives an empty name.
    const Case cases[] = {
        {"Europe/Berlin \r\n", "Europe/Berlin"},
        {"Europe/Berlin\nsecond line\n", "Europe/Berlin"},
        {"  UTC\t\n", "  UTC"},
        {"", ""},
        {" \t\r\n", ""},
    };
    for (const Case& c : cases) {
        rig::writeFile(path("timezone"), c.content);
        EXPECT_EQ(Clock::timezone(path("timezone")), c.name) << c.content;
    }
    // A file that cannot be opened gives "Unknown", which is different from the empty name of an
    // empty file.
    EXPECT_EQ(Clock::timezone(path("missing")), "Unknown");
}

TEST(Clock, SetTimeRefusesATimeItCannotRepresent) {
    // Fails before any attempt to touch the clock.
    tm far{};
    // INT_MAX years after 1900 is beyond anything the conversion to a time value can produce.
    far.tm_year = INT_MAX;
    far.tm_mon = 11;
    far.tm_mday = 31;
    far.tm_hour = 23;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Clock::setTime(far));
    std::string err = testing::internal::GetCapturedStderr();
    // Only the prefix is checked; the reason text after it is not pinned down here.
    EXPECT_EQ(err.rfind("ERROR: Clock::setTime() failed : ", 0), 0u) << err;
}

TEST(Clock, SetTimeWithoutPrivilegeFailsAndSaysSo) {
    // With the privilege, setTime would really change the system clock, so the test only runs
    // where the call is expected to fail.
    if (rig::canSetClock())
        GTEST_SKIP() << "this process could set the clock; run through script/test";
    tm now = Clock::getTime();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Clock::setTime(now));
    std::string err = testing::internal::GetCapturedStderr();
    // Without the privilege the failure is EPERM, and the whole message is the prefix, strerror's
    // text and a newline.
    EXPECT_EQ(err, std::string("ERROR: Clock::setTime() failed : ") + strerror(EPERM) + "\n");
}

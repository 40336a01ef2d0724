/*
 * Tests Statistics. It covers the per-day Entry (tx/rx bytes, disconnections, failedConnect,
 * since/until) with its rates, addition and JSON form, and the summing of days and months. It also
 * covers loading from and saving to a JSON file keyed by day, recovery from bad content, refusal
 * of non-regular files, one shared instance per path, and counts made while a save is in progress.
 * HeldStatistics replaces the m_write hook so a test can pause a file write and interleave counts
 * and saves with it. StatisticsTest places files under the rig's scratch directory.
 */
#include "Statistics.h"

#include "Rig.h"
#include "String.h"
#include "Utils.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

using nlohmann::json;
using Thingsboard::Statistics;
using Entry = Statistics::Entry_;

namespace {

// The same pattern that toString uses, so texts round-trip in the comparisons below.
DateTime at(const std::string& text) {
    return DateTime::fromString(text, Statistics::kTimePattern);
}

// An empty since or until leaves the default time, which the JSON test shows as 1970-01-01
// 00:00:00.
Entry entry(std::uint64_t tx, std::uint64_t rx, const std::string& since, const std::string& until,
            std::uint32_t disconnections = 0, std::uint32_t failed = 0) {
    Entry e;
    e.txBytes = tx;
    e.rxBytes = rx;
    e.disconnections = disconnections;
    e.failedConnect = failed;
    if (!since.empty())
        e.since = at(since);
    if (!until.empty())
        e.until = at(until);
    return e;
}

std::string today() {
    // The day key format of the statistics file.
    return Date::currentDate().toString(Statistics::kDayPattern);
}

// Statistics whose file writes wait, while held, until the test lets them go.
class HeldStatistics : public Statistics {
public:
    explicit HeldStatistics(const std::string& path) : Statistics(path) {
        // The text is recorded first, then the write waits while held, giving up after 30 seconds
        // so a forgotten hold cannot hang a test. The lock is dropped before the actual write, so
        // hold, release and texts stay responsive during it.
        m_write = [this](const std::string& file, const std::string& text) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_texts.push_back(text);
            m_released.wait_for(lock, std::chrono::seconds(30), [this] { return !m_hold; });
            lock.unlock();
            return Utils::replaceFileAtomic(file, text);
        };
    }
    ~HeldStatistics() override {
        // Releasing first lets a write blocked in the hook finish. The replacement hook then
        // captures nothing of this object.
        release();
        // The last save runs after this object's members are gone.
        m_write = [](const std::string& file, const std::string& text) {
            return Utils::replaceFileAtomic(file, text);
        };
    }

    void hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = false;
        // All waiting writes wake up and recheck m_hold.
        m_released.notify_all();
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // This returns a copy, taken under the lock, so the caller can read it while writes
        // continue.
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_hold = false;
    std::vector<std::string> m_texts;
};

class StatisticsTest : public rig::RigTest {
protected:
    std::string file() const { return path("home/.config/wendro/tb-stats.json"); }

    // A statistics file holding the given days.
    void writeDays(const json& days) {
        ASSERT_TRUE(rig::makeDirs(path("home/.config/wendro")));
        ASSERT_TRUE(rig::writeFile(file(), days.dump()));
    }
};

} // namespace

// interval is until minus since in seconds, hourly is totalBytes per hour, and monthly is hourly
// times 720. For two hours: 3600 bytes / 7200 s gives 1800 per hour, and 1800 * 720 gives 1296000.
// A zero or negative interval gives 0 rates. Over 30 days, 0xffffffff + 2 must total 0x100000001
// without wrapping, and the monthly rate then equals the total.
TEST(StatisticsEntry, RatesAndTotals) {
    struct Case {
        std::string name;
        Entry entry;
        double interval, hourly, monthly;
        std::uint64_t total;
    } cases[] = {
        {"no time between since and until",
         entry(100, 20, "2024-05-01 10:00:00", "2024-05-01 10:00:00"), 0, 0, 0, 120},
        {"two hours", entry(3000, 600, "2024-05-01 10:00:00", "2024-05-01 12:00:00"), 7200, 1800,
         1296000, 3600},
        {"across the 32-bit boundary",
         entry(0xffffffffULL, 2, "2024-05-01 00:00:00", "2024-05-31 00:00:00"), 2592000,
         4294967297.0 / 720, 4294967297.0, 0x100000001ULL},
        {"until before since", entry(10, 10, "2024-05-02 00:00:00", "2024-05-01 00:00:00"), -86400,
         0, 0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(c.entry.interval(), c.interval);
        EXPECT_DOUBLE_EQ(c.entry.hourlyRate(), c.hourly);
        EXPECT_DOUBLE_EQ(c.entry.monthlyRate(), c.monthly);
        EXPECT_EQ(c.entry.totalBytes(), c.total);
    }
}

// += adds all four counts, so disconnections 1 + 0 and failedConnect 0 + 3 both survive. The span
// takes the earlier since and the later until. An unset left adopts the right side's times instead
// of keeping its epoch since.
TEST(StatisticsEntry, AddingKeepsTheWidestSpan) {
    struct Case {
        std::string name;
        Entry left, right;
        std::string since, until;
    } cases[] = {
        {"unset left takes the other's times", Entry{},
         entry(1, 2, "2024-05-01 08:00:00", "2024-05-01 09:00:00"), "2024-05-01 08:00:00",
         "2024-05-01 09:00:00"},
        {"earlier since, later until", entry(1, 2, "2024-05-01 08:00:00", "2024-05-01 09:00:00"),
         entry(1, 2, "2024-05-01 07:00:00", "2024-05-01 10:00:00"), "2024-05-01 07:00:00",
         "2024-05-01 10:00:00"},
        {"inner span changes nothing", entry(1, 2, "2024-05-01 07:00:00", "2024-05-01 10:00:00"),
         entry(1, 2, "2024-05-01 08:00:00", "2024-05-01 09:00:00"), "2024-05-01 07:00:00",
         "2024-05-01 10:00:00"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Entry sum = c.left;
        sum.disconnections = 1;
        Entry right = c.right;
        right.failedConnect = 3;
        sum += right;
        EXPECT_EQ(sum.txBytes, c.left.txBytes + c.right.txBytes);
        EXPECT_EQ(sum.rxBytes, c.left.rxBytes + c.right.rxBytes);
        EXPECT_EQ(sum.disconnections, 1u);
        EXPECT_EQ(sum.failedConnect, 3u);
        EXPECT_EQ(sum.since.toString(Statistics::kTimePattern), c.since);
        EXPECT_EQ(sum.until.toString(Statistics::kTimePattern), c.until);
    }
}

TEST(StatisticsEntry, JsonFormAndBack) {
    Entry e = entry(20480, 5120, "2024-05-01 00:03:12", "2024-05-01 23:59:01", 1, 0);
    // Keys come out in alphabetical order.
    EXPECT_EQ(e.toJson().dump(),
              R"({"disconnections":1,"failedConnect":0,"rxBytes":5120,)"
              R"("since":"2024-05-01 00:03:12","txBytes":20480,"until":"2024-05-01 23:59:01"})");
    Entry back;
    back.fromJson(e.toJson());
    EXPECT_EQ(back.toJson(), e.toJson());
    EXPECT_EQ(Entry{}.toJson()["since"], "1970-01-01 00:00:00");
    json missing = e.toJson();
    missing.erase("until");
    // A missing field throws instead of leaving a default.
    EXPECT_THROW(back.fromJson(missing), json::exception);
}

TEST_F(StatisticsTest, CountingStampsTodayAndAddsUnderOneCall) {
    // Earlier today, as a file of a previous run left it.
    json previous = entry(10, 20, today() + " 00:00:00", today() + " 00:00:00", 1, 2).toJson();
    writeDays({{today(), previous}});
    Statistics stats(file());
    DateTime before = DateTime::currentDateTime();
    // The update adds to the day loaded from the file: tx 10+5=15, rx 20+7=27, disconnections
    // 1+1=2, failedConnect 2+0=2. since stays as loaded and until becomes now.
    Entry e = stats.update(5, 7, 1, 0);
    DateTime after = DateTime::currentDateTime();
    EXPECT_EQ(e.txBytes, 15u);
    EXPECT_EQ(e.rxBytes, 27u);
    EXPECT_EQ(e.disconnections, 2u);
    EXPECT_EQ(e.failedConnect, 2u);
    EXPECT_EQ(e.since.toString(Statistics::kTimePattern), today() + " 00:00:00");
    EXPECT_TRUE(e.until >= before && e.until <= after);
}

TEST_F(StatisticsTest, FirstCountOfADaySetsBothTimes) {
    // No file exists at this path, so the day starts empty.
    Statistics stats(path("none/stats.json"));
    DateTime before = DateTime::currentDateTime();
    Entry e = stats.update();
    DateTime after = DateTime::currentDateTime();
    EXPECT_EQ(e.totalBytes(), 0u);
    // With no earlier count, one update sets since and until to the same moment.
    EXPECT_TRUE(e.since == e.until);
    EXPECT_TRUE(e.since >= before && e.since <= after);
    Entry sum = stats.day(Date::currentDate());
    EXPECT_TRUE(sum.since == e.since);
}

// day(d) and interval select entries by their since and until times, not by the day key. The 05-02
// entry ends on 05-03, so day(05-02) is empty. It still lies inside 05-01..05-03, so that range
// sums tx 10+100+1000=1110 and rx 1+2+3=6. A reversed range sums nothing and keeps the default
// times.
TEST_F(StatisticsTest, SumsSelectEntriesByTheirTimes) {
    writeDays({
        {"2024-04-30", entry(1, 0, "2024-04-30 10:00:00", "2024-04-30 11:00:00").toJson()},
        {"2024-05-01", entry(10, 1, "2024-05-01 00:03:12", "2024-05-01 23:59:01", 1).toJson()},
        // The clock went forward while counting: the entry ends a day late.
        {"2024-05-02", entry(100, 2, "2024-05-02 08:00:00", "2024-05-03 09:00:00").toJson()},
        {"2024-05-03", entry(1000, 3, "2024-05-03 09:30:00", "2024-05-03 10:00:00", 0, 4).toJson()},
    });
    Statistics stats(file());
    struct Case {
        std::string name;
        Entry sum;
        std::uint64_t tx, rx;
        std::string since, until;
    } cases[] = {
        {"one day", stats.day(Date(2024, 5, 1)), 10, 1, "2024-05-01 00:03:12",
         "2024-05-01 23:59:01"},
        {"a day whose entry leaves it", stats.day(Date(2024, 5, 2)), 0, 0, "1970-01-01 00:00:00",
         "1970-01-01 00:00:00"},
        {"range", stats.interval(Date(2024, 5, 1), Date(2024, 5, 3)), 1110, 6,
         "2024-05-01 00:03:12", "2024-05-03 10:00:00"},
        {"reversed range", stats.interval(Date(2024, 5, 3), Date(2024, 4, 30)), 0, 0,
         "1970-01-01 00:00:00", "1970-01-01 00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.sum.txBytes, c.tx);
        EXPECT_EQ(c.sum.rxBytes, c.rx);
        EXPECT_EQ(c.sum.since.toString(Statistics::kTimePattern), c.since);
        EXPECT_EQ(c.sum.until.toString(Statistics::kTimePattern), c.until);
    }
    // Disconnections and failed connects add across days just like the bytes.
    Entry range = stats.interval(Date(2024, 4, 1), Date(2024, 5, 31));
    EXPECT_EQ(range.disconnections, 1u);
    EXPECT_EQ(range.failedConnect, 4u);
}

// n=0 covers the current month up to the given today, so on 2024-03-02 it sums 16+32=48. A
// negative n goes back that many months: -1 from January 2024 is December 2023, 1+2=3. A positive
// n is that month of today's year: 2 in 2024 is February, 8. Any n above 12 is taken as December,
// 64.
TEST_F(StatisticsTest, MonthsCountFromTheGivenToday) {
    json days;
    auto add = [&](const std::string& day, std::uint64_t tx) {
        days[day] = entry(tx, 0, day + " 12:00:00", day + " 12:30:00").toJson();
    };
    add("2023-12-01", 1);
    add("2023-12-31", 2);
    add("2024-01-15", 4);
    add("2024-02-29", 8);
    add("2024-03-01", 16);
    add("2024-03-02", 32);
    add("2024-12-31", 64);
    writeDays(days);
    Statistics stats(file());
    struct Case {
        std::string name;
        int n;
        Date today;
        std::uint64_t tx;
    } cases[] = {
        {"current month on its first day", 0, Date(2024, 3, 1), 16},
        {"current month so far", 0, Date(2024, 3, 2), 48},
        {"previous month of a January", -1, Date(2024, 1, 20), 3},
        {"previous month up to its leap day", -1, Date(2024, 3, 31), 8},
        {"two months back", -2, Date(2024, 3, 2), 4},
        {"month by number", 2, Date(2024, 7, 1), 8},
        {"December", 12, Date(2024, 7, 1), 64},
        {"past twelve is December", 13, Date(2024, 7, 1), 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stats.month(c.n, c.today).txBytes, c.tx);
    }
}

TEST_F(StatisticsTest, SavingCreatesTheDirectoryAndWritesCompactJson) {
    std::string target = path("deep/er/stats.json");
    {
        Statistics stats(target);
        stats.update(3, 4, 0, 1);
        // An explicit save creates the missing directories deep/er.
        stats.save();
        json saved = json::parse(rig::readFile(target));
        ASSERT_TRUE(saved.contains(today()));
        EXPECT_EQ(saved[today()]["txBytes"], 3);
        // This count is written only when stats is destroyed: 3+10=13.
        stats.update(10);
    }
    // The last counts are written when the statistics go, compactly.
    std::string text = rig::readFile(target);
    json saved = json::parse(text);
    // Saving writes compact JSON, since the text equals the dump of its own parse.
    EXPECT_EQ(text, saved.dump());
    EXPECT_EQ(saved[today()]["txBytes"], 13);
    EXPECT_EQ(saved[today()]["failedConnect"], 1);
    // No temporary files remain next to the target.
    EXPECT_TRUE(rig::leftovers(target).empty());

    Statistics again(target);
    EXPECT_EQ(again.day(Date::currentDate()).txBytes, 13u);
}

// Days read before a failure are kept: text that is not JSON yields nothing, and a bad second day
// keeps the first. The file is then rewritten with what was kept plus today.
TEST_F(StatisticsTest, UnreadableFilesLeaveWhatWasRead) {
    struct Case {
        std::string name, content;
        std::uint64_t tx;
        std::vector<std::string> kept;
    } cases[] = {
        {"not JSON", "{\"2024-05-01\":", 0, {}},
        {"bad second day",
         json{{"2024-05-01", entry(1, 1, "2024-05-01 01:00:00", "2024-05-01 02:00:00").toJson()},
              {"2024-05-02", {{"txBytes", "many"}}}}
             .dump(),
         1,
         {"2024-05-01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = path(c.name + ".json");
        ASSERT_TRUE(rig::writeFile(target, c.content));
        {
            Statistics stats(target);
            EXPECT_EQ(stats.interval(Date(2024, 5, 1), Date(2024, 5, 2)).txBytes, c.tx);
        }
        json saved = json::parse(rig::readFile(target));
        std::vector<std::string> days;
        for (const auto& item : saved.items()) {
            // Today was added by the save itself, so it is left out of the comparison.
            if (item.key() != today())
                days.push_back(item.key());
        }
        EXPECT_EQ(days, c.kept);
    }
}

// A count that is no non-negative integer would convert into another number
// (or be undefined); that day alone goes, with one warning, and is not written back.
TEST_F(StatisticsTest, DaysWithCountsThatAreNoCountsAreDropped) {
    // Day n becomes the key 2024-05-0n, so days stay single-digit, up to 9.
    auto day = [](int n) { return "2024-05-0" + std::to_string(n); };
    auto good = [&](int n) {
        return entry(10, 1, day(n) + " 01:00:00", day(n) + " 02:00:00").toJson();
    };
    // Each value fails as a count in a different way: too large, fractional, negative, above 32
    // bits for a 32-bit field, or a string. The double 18446744073709551615.0 does not fit a
    // 64-bit count.
    const std::pair<const char*, json> bad[] = {
        {"rxBytes", 1e30},        {"txBytes", 1.5},
        {"txBytes", -1},          {"disconnections", 4294967296u},
        {"failedConnect", 1e300}, {"rxBytes", 18446744073709551615.0},
        {"txBytes", "7"},
    };
    json days = {{day(1), good(1)}};
    // The bad days take 2 through 8, and n ends at 9 for the last good day.
    int n = 2;
    for (const auto& b : bad) {
        json e = good(n);
        e[b.first] = b.second;
        days[day(n++)] = e;
    }
    days[day(n)] = good(n);
    // writeDays fails through ASSERT, which only ends the helper, so the failure is checked here.
    ASSERT_NO_FATAL_FAILURE(writeDays(days));

    // The copy of the log is read and then released before the checks below.
    auto log = std::make_unique<mqtttest::LogCopy>(path("log"));
    {
        Statistics stats(file());
        Entry sum = stats.interval(Date(2024, 5, 1), Date(2024, 5, 9));
        // Only days 1 and 9 count: 10+10=20 tx and 1+1=2 rx.
        EXPECT_EQ(sum.txBytes, 20u); // the first and the last day
        EXPECT_EQ(sum.rxBytes, 2u);
    }
    const std::string text = log->text();
    log.reset();
    for (int i = 2; i < n; ++i) {
        const std::string line = "WARN: Statistics of " + day(i) + " dropped : ";
        size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << day(i) << "\n" << text;
        // Searching again from just past the first hit finds no second warning for that day.
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << day(i);
    }
    // The file as found is kept, the days dropped in it, and said so once.
    const std::string error = "ERROR: Could not parse statistics file: " + file();
    EXPECT_NE(text.find(error), std::string::npos) << text;
    // The first and last occurrence coincide, so the error is logged exactly once.
    EXPECT_EQ(text.find(error), text.rfind(error)) << text;
    // The .invalid copy is the file exactly as written, bad days included.
    EXPECT_EQ(json::parse(rig::readFile(file() + ".invalid")), days);
    json saved = json::parse(rig::readFile(file()));
    EXPECT_TRUE(saved.contains(day(1)));
    EXPECT_TRUE(saved.contains(day(n)));
    for (int i = 2; i < n; ++i)
        EXPECT_FALSE(saved.contains(day(i))) << day(i);
}

// Anything but a regular file within the bound is neither followed, waited on
// nor read. A save, judged when it runs, replaces the name and never writes
// through a link, whether it was there at the load or planted later; the days
// a refused file may hold are kept aside first.
TEST_F(StatisticsTest, FileIsReadOnlyAsARegularFileWithinItsBoundAndSavedByItsName) {
    const std::string text =
        json{{"2024-05-01", entry(3, 1, "2024-05-01 01:00:00", "2024-05-01 02:00:00").toJson()}}
            .dump();
    const size_t limit = Statistics::maxFileBytes;
    mqtttest::LogCopy log(path("log"));
    // Each kind of file is tried twice: placed before the load, and placed after the load but
    // before the final save. The contents are read only when a regular file is there at the load.
    for (bool atLoad : {true, false}) {
        for (rig::FileKind kind : rig::kFileKinds) {
            SCOPED_TRACE(rig::describe(kind) + (atLoad ? " at the load" : " planted later"));
            const std::string target = path(
                String::format("stats-%d-%d", static_cast<int>(kind), static_cast<int>(atLoad)));
            // For the planted-later runs, the load always sees an ordinary regular file.
            rig::placeFile(atLoad ? kind : rig::FileKind::Regular, target, text, limit);
            const bool read = !atLoad || kind == rig::FileKind::Regular;
            const size_t from = log.text().size();
            {
                rig::FifoRelease release(target);
                Statistics stats(target);
                EXPECT_EQ(stats.day(Date(2024, 5, 1)).txBytes, read ? 3u : 0u);
                stats.update(8);
                // The regular file is swapped for the tested kind after the load, so only the
                // destruction save meets it.
                if (!atLoad) {
                    std::filesystem::remove_all(target);
                    rig::placeFile(kind, target, text, limit);
                }
            }
            const std::string lines = log.text().substr(from);
            const std::string why = rig::refusal(kind, limit);
            // Refusal reasons are logged at the load only, and only for kinds that rig::refusal
            // gives a reason for.
            if (atLoad && !why.empty()) {
                EXPECT_NE(lines.find("WARN: Could not open statistics file: " + target + " (" +
                                     why + ")"),
                          std::string::npos)
                    << lines;
            }
            const std::string saved = rig::readFile(target);
            EXPECT_TRUE(rig::savedOverPlaced(kind, target, text, limit, saved, atLoad));
            // An oversized file is still a regular file. Its contents are kept aside when it is
            // found at save time.
            const bool regular = kind == rig::FileKind::Regular || kind == rig::FileKind::Oversized;
            if (!atLoad && regular) {
                // Put there while it ran: someone else's, kept before the save.
                EXPECT_EQ(rig::readFile(target + ".invalid").substr(0, text.size()), text);
            } else if (atLoad && !regular) {
                EXPECT_FALSE(rig::fileExists(target + ".invalid"));
            }
            if (atLoad && kind == rig::FileKind::Regular) {
                // Its own file, read and then saved, twice over.
                EXPECT_FALSE(rig::fileExists(target + ".invalid"));
                Statistics again(target);
                again.update(1);
                again.save();
                again.save();
                EXPECT_FALSE(rig::fileExists(target + ".invalid"));
                // 8 counted by the first instance plus 1 by this one gives 9.
                EXPECT_EQ(json::parse(rig::readFile(target))[today()]["txBytes"], 9u);
            }
            if (kind != rig::FileKind::Directory) {
                // Parsing without exceptions gives a discarded value on bad text, so contains then
                // reports false instead of throwing.
                json document = json::parse(saved, nullptr, false);
                EXPECT_EQ(document.contains("2024-05-01"), read) << saved;
                EXPECT_EQ(document[today()]["txBytes"], 8u) << saved;
            } else {
                // A directory at the path cannot be replaced, so the save fails with a logged
                // error.
                EXPECT_NE(lines.find("ERROR: Could not save file: " + target), std::string::npos)
                    << lines;
            }
            // The copy is removed before the check, since a .invalid file counts as a leftover.
            std::filesystem::remove(target + ".invalid"); // the copy kept aside
            EXPECT_TRUE(rig::leftovers(target).empty());
        }
    }
}

TEST_F(StatisticsTest, UnwritableFileKeepsCountingInMemory) {
    // Saving fails here, yet the counts in memory continue.
    ASSERT_TRUE(rig::makeDirs(path("blocked.json"))); // a directory where the file should be
    Statistics stats(path("blocked.json"));
    stats.update(8);
    stats.save();
    EXPECT_EQ(stats.day(Date::currentDate()).txBytes, 8u);
}

TEST_F(StatisticsTest, OneInstancePerFileAndTheNextOneReadsTheLastCounts) {
    std::string target = file();
    std::shared_ptr<Statistics> first = Statistics::shared(target);
    std::shared_ptr<Statistics> second = Statistics::shared(target);
    // While any owner holds it, shared returns the same instance for a path, and a different path
    // gets another instance.
    EXPECT_EQ(first, second);
    EXPECT_NE(Statistics::shared(path("other.json")), first);
    first.reset();
    second.reset();

    // The last owner letting go on one thread while the next one starts on
    // another: the next one never misses the counts of the one before.
    for (std::uint64_t round = 1; round <= 20; ++round) {
        std::shared_ptr<Statistics> old = Statistics::shared(target);
        // The weak pointer shows when the last owner has let go, even though its destructor may
        // still be saving.
        std::weak_ptr<Statistics> watch = old;
        old->update(1);
        std::thread release([&old] { old.reset(); });
        // Asked for while the old one is on its way out.
        // Spinning, not polling: the next one must come while the old one saves.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Spinning keeps the delay small, so shared is called while the old instance is still
        // being destroyed.
        while (!watch.expired() && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        std::shared_ptr<Statistics> next = Statistics::shared(target);
        release.join();
        // Every round adds 1 to the same file, so round n must see n.
        ASSERT_EQ(next->day(Date::currentDate()).txBytes, round);
    }
    EXPECT_EQ(json::parse(rig::readFile(target))[today()]["txBytes"], 20);
}

TEST_F(StatisticsTest, CountsDuringASaveAreNeitherHeldUpNorLostNorCountedTwice) {
    HeldStatistics stats(file());
    // The first save will carry txBytes 100.
    stats.update(100);
    stats.hold();
    std::thread first([&] { stats.save(); });
    // The first save has built its text and is now waiting on the hold.
    ASSERT_TRUE(rig::waitUntil([&] { return stats.texts().size() == 1; }));

    // The first save is writing: a count must get through meanwhile.
    std::atomic<bool> counted{false};
    std::thread counter([&] {
        stats.update(7);
        counted = true;
    });
    // A count must finish while the write is blocked, so counting does not wait for file writes.
    EXPECT_TRUE(rig::waitUntil([&] { return counted.load(); }))
        << "a count waited for the file write";
    // A second save waits for the first, so the older text never lands last.
    std::thread second([&] { stats.save(); });
    // Releasing lets the first write finish. The second save then builds its text with 107 and
    // writes it after the first.
    stats.release();
    counter.join();
    first.join();
    second.join();

    std::vector<std::string> texts = stats.texts();
    // Exactly two writes: 100 built before the count, then 107.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(json::parse(texts[0])[today()]["txBytes"], 100) << "built before the count";
    EXPECT_EQ(json::parse(texts[1])[today()]["txBytes"], 107);
    EXPECT_EQ(json::parse(rig::readFile(file()))[today()]["txBytes"], 107);
    EXPECT_EQ(stats.day(Date::currentDate()).txBytes, 107u);
}

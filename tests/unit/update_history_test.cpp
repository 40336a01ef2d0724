/*
 * Tests History, which keeps package records loaded from a CSV file. Building one reads the file,
 * drops lines that are not valid records, and keeps the original text in a ".invalid" copy. It
 * also deletes package files of old installs and logs a table with the newest record first. Each
 * add appends a record and saves the whole list through a temporary file beside the original.
 * current(type) gives the latest Updated record of that type. A LogCopy captures the log so tests
 * can search its text.
 */
#include "History.h"

#include "Rig.h"
#include "String.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

using Update::History;
using Update::Package;
using Update::PackageList;

namespace {

// Builds a record from the file name "<dir>/<version>_abc.sys" of size 100, with an install date
// the given number of days ago.
std::shared_ptr<Package> makePackage(const std::string& version, Package::Status status,
                                     Package::Type type = Package::Software,
                                     const std::string& dir = "/s", int installedDaysAgo = 0) {
    auto pkg = std::make_shared<Package>();
    pkg->fromFile(dir + "/" + version + "_abc.sys", 100);
    pkg->setStatus(status);
    if (type == Package::Firmware) {
        // Only records carry a type other than software.
        std::string line = pkg->toCSV();
        // A firmware record can only come from record text, so the type field is swapped in the
        // CSV and the package is parsed again.
        line = String::replace(line, ",software,", ",firmware,");
        pkg = std::make_shared<Package>();
        pkg->fromCSV(line);
    }
    DateTime installed = DateTime::currentDateTime();
    installed.addDays(-installedDaysAgo);
    pkg->setInstallDate(installed);
    return pkg;
}

// Splits on newlines; a final newline adds no empty entry, so the count equals the records
// written.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::vector<std::string> versions(const PackageList& list) {
    std::vector<std::string> out;
    for (const auto& pkg : list.items())
        out.push_back(pkg->version());
    return out;
}

} // namespace

class HistoryTest : public rig::RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        // Captures log output to path("log") for each test; it is dropped before the base TearDown
        // removes the directory.
        log = std::make_unique<mqtttest::LogCopy>(path("log"));
    }
    void TearDown() override {
        log.reset();
        RigTest::TearDown();
    }

    std::string bundles() const { return path("bundles.ini"); }

    std::unique_ptr<mqtttest::LogCopy> log;
};

TEST_F(HistoryTest, MissingFileStartsEmptyAndFirstAddWritesOneLine) {
    History history(bundles());
    EXPECT_EQ(history.packages().size(), 0u);
    // A missing file only warns, the cleaning pass still runs and reports 0, and no table is
    // printed for an empty history.
    EXPECT_TRUE(log->contains("WARN: Could not open history file: " + bundles()));
    EXPECT_TRUE(log->contains("Cleaned 0 file(s)"));
    EXPECT_FALSE(log->contains("Update History"));
    EXPECT_EQ(history.current(Package::Software), nullptr);

    auto pkg = makePackage("1.0.0", Package::Updated);
    history.add(pkg);
    EXPECT_EQ(rig::readFile(bundles()), pkg->toCSV() + "\n");
    // No temporary file is left beside the history after a save.
    EXPECT_TRUE(rig::leftovers(bundles()).empty());
    EXPECT_EQ(history.current(Package::Software), pkg);
}

TEST_F(HistoryTest, BadLinesAreDroppedAndTheRestKept) {
    auto first = makePackage("1.0.0", Package::Updated);
    auto second = makePackage("1.1.0", Package::Failed);
    // A well-formed line of nine fields, expected to be dropped as not a record along with the
    // three lines below.
    const std::string nine = "1.1.5,Updated,T,2024-01-02 03:04:05,2024-01-02 03:04:05,MD5,abc,"
                             "/s/1.1.5_abc.sys,software";
    const std::string hostile = String::replace(first->toCSV(), "1.0.0_abc.sys", "1.0_a;b.sys");
    // A status word and a size the daemon never writes.
    const std::string bogus = String::replace(first->toCSV(), ",Updated,", ",Bogus,");
    const std::string negative = String::replace(second->toCSV(), ",100,", ",-5,");
    // Four lines are rejected: nine, hostile, bogus and negative. The trailing empty line is not
    // counted, as the "4 line(s)" message shows.
    const std::string text = first->toCSV() + "\n" + nine + "\n" + hostile + "\n" + bogus + "\n" +
                             negative + "\n" + second->toCSV() + "\n\n";
    ASSERT_TRUE(rig::writeFile(bundles(), text));

    History history(bundles());
    EXPECT_EQ(versions(history.packages()), (std::vector<std::string>{"1.0.0", "1.1.0"}));
    EXPECT_TRUE(log->contains("Loaded update history : 2 entries")) << log->text();
    EXPECT_TRUE(log->contains("ERROR: Invalid characters in file name : 1.0_a;b.sys"));
    EXPECT_TRUE(log->contains("ERROR: Invalid status in record : Bogus"));
    EXPECT_TRUE(log->contains("ERROR: Invalid size in record : -5"));
    EXPECT_TRUE(log->contains("ERROR: Could not parse history file: " + bundles() +
                              " (4 line(s) that are not records)"))
        << log->text();

    // The save writes only the records that were kept; the text as loaded, rejects included, is
    // kept in the ".invalid" copy.
    history.add(makePackage("1.2.0", Package::Updated));
    std::vector<std::string> saved = lines(rig::readFile(bundles()));
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0], first->toCSV());
    EXPECT_EQ(saved[1], second->toCSV());
    // What was dropped is kept, as found.
    EXPECT_EQ(rig::readFile(bundles() + ".invalid"), text);
}

TEST_F(HistoryTest, CurrentIsTheLatestUpdatedOfItsType) {
    {
        History history(bundles());
        history.add(makePackage("1.0.0", Package::Failed));
        EXPECT_EQ(history.current(Package::Software), nullptr);
        history.add(makePackage("1.1.0", Package::Updated));
        history.add(makePackage("2.0.0", Package::Updated, Package::Firmware));
        history.add(makePackage("1.2.0", Package::Updated));
        // 1.3.0 failed after 1.2.0, so the software current stays 1.2.0; firmware is tracked apart
        // and gives 2.0.0.
        history.add(makePackage("1.3.0", Package::Failed));
    }
    History history(bundles());
    ASSERT_NE(history.current(Package::Software), nullptr);
    EXPECT_EQ(history.current(Package::Software)->version(), "1.2.0");
    ASSERT_NE(history.current(Package::Firmware), nullptr);
    EXPECT_EQ(history.current(Package::Firmware)->version(), "2.0.0");

    PackageList all = history.packages();
    // Version lookup is exact: "1.2" matches nothing, although "1.2.0" exists.
    EXPECT_EQ(versions(all.findByVersion("1.2")), std::vector<std::string>{});
    EXPECT_EQ(versions(all.findByVersion("1.2.0")), std::vector<std::string>{"1.2.0"});
    EXPECT_EQ(versions(all.findByStatus(Package::Failed)),
              (std::vector<std::string>{"1.0.0", "1.3.0"}));
    EXPECT_EQ(versions(all.findByType(Package::Firmware)), std::vector<std::string>{"2.0.0"});
    EXPECT_EQ(PackageList().latest(), nullptr);
}

TEST_F(HistoryTest, CleanDeletesFilesOfOldInstallsAndKeepsTheEntries) {
    const std::string storage = path("storage");
    ASSERT_TRUE(rig::makeDirs(storage));
    // Installs 31 days old lose their file and those 29 days old keep theirs; the 40-day failed
    // record has no file, so nothing is logged for it.
    auto old = makePackage("1.0.0", Package::Updated, Package::Software, storage, 31);
    auto recent = makePackage("1.1.0", Package::Updated, Package::Software, storage, 29);
    auto gone = makePackage("0.9.0", Package::Failed, Package::Software, storage, 40);
    ASSERT_TRUE(rig::writeFile(old->filepath(), "old"));
    ASSERT_TRUE(rig::writeFile(recent->filepath(), "recent"));
    const std::string content = gone->toCSV() + "\n" + old->toCSV() + "\n" + recent->toCSV() + "\n";
    ASSERT_TRUE(rig::writeFile(bundles(), content));

    History history(bundles());
    EXPECT_FALSE(rig::fileExists(old->filepath()));
    EXPECT_TRUE(rig::fileExists(recent->filepath()));
    EXPECT_EQ(history.packages().size(), 3u);
    // Cleaning keeps every entry and leaves the file text untouched.
    EXPECT_EQ(rig::readFile(bundles()), content);
    EXPECT_TRUE(log->contains("Deleting : " + old->filepath()));
    EXPECT_FALSE(log->contains("Deleting : " + gone->filepath()));
    EXPECT_TRUE(log->contains("Cleaned 1 file(s)"));
}

TEST_F(HistoryTest, PrintShowsTheNewestFirst) {
    ASSERT_TRUE(
        rig::writeFile(bundles(), makePackage("1.0.0", Package::Updated)->toCSV() + "\n" +
                                      makePackage("2.0.0", Package::Failed)->toCSV() + "\n" +
                                      makePackage("3.0.0", Package::Updated)->toCSV() + "\n"));
    History history(bundles());
    const std::string text = log->text();
    size_t header = text.find("| Update History");
    // Rows are numbered from the newest, the reverse of file order, with fixed column widths; the
    // total row is padded to 95 characters.
    size_t row1 = text.find("|   1 | 3.0.0   | Updated    | Release v3.0.0       | ");
    size_t row2 = text.find("|   2 | 2.0.0   | Failed     | Release v2.0.0       | ");
    size_t row3 = text.find("|   3 | 1.0.0   | Updated    | Release v1.0.0       | ");
    size_t total = text.find(String::format("| %-95s |", "Total : 3 "));
    ASSERT_NE(header, std::string::npos) << text;
    ASSERT_NE(row1, std::string::npos) << text;
    ASSERT_NE(row2, std::string::npos) << text;
    ASSERT_NE(row3, std::string::npos) << text;
    ASSERT_NE(total, std::string::npos) << text;
    EXPECT_LT(header, row1);
    EXPECT_LT(row1, row2);
    EXPECT_LT(row2, row3);
    EXPECT_LT(row3, total);
    EXPECT_EQ(versions(history.packages()), (std::vector<std::string>{"1.0.0", "2.0.0", "3.0.0"}));
}

TEST_F(HistoryTest, FailedSaveKeepsTheEntryAndTheOldFile) {
    // No temporary can be made beside a file whose name is this long, not
    // even by root.
    const std::string file = path(std::string(250, 'h'));
    const std::string old = makePackage("1.0.0", Package::Updated)->toCSV() + "\n";
    ASSERT_TRUE(rig::writeFile(file, old));
    // With no temporary possible, add still keeps the record in memory and makes it current, logs
    // the open failure, and leaves the file as it was.
    History history(file);
    auto pkg = makePackage("1.1.0", Package::Updated);
    history.add(pkg);
    EXPECT_TRUE(log->contains("ERROR: Could not open file: " + file));
    EXPECT_EQ(history.packages().size(), 2u);
    EXPECT_EQ(history.current(Package::Software), pkg);
    EXPECT_EQ(rig::readFile(file), old);
}

// Anything but a regular file within the bound is neither followed, waited on
// nor read. A save, judged when it runs, replaces the name and never writes
// through a link, whether the link was there at the load or planted later;
// what a refused file held is kept aside first; a directory stays, and the
// save says it failed.
TEST_F(HistoryTest, FileIsReadOnlyAsARegularFileWithinItsBoundAndSavedByItsName) {
    auto kept = makePackage("1.0.0", Package::Updated);
    auto added = makePackage("1.1.0", Package::Failed);
    const std::string text = kept->toCSV() + "\n";
    const size_t limit = History::maxFileBytes;
    for (bool atLoad : {true, false}) {
        for (rig::FileKind kind : rig::kFileKinds) {
            SCOPED_TRACE(rig::describe(kind) + (atLoad ? " at the load" : " planted later"));
            // Removes the file, its link target and the kept copy left by the previous iteration.
            for (const std::string& p :
                 {bundles(), rig::linkTarget(bundles()), bundles() + ".invalid"})
                std::filesystem::remove_all(p);
            // When atLoad is false the load sees a regular file, and the kind under test is
            // swapped in before add.
            rig::placeFile(atLoad ? kind : rig::FileKind::Regular, bundles(), text, limit);
            // Records are loaded only when the file was regular at load time, so the expected
            // counts and final text include "text" only then.
            const bool read = !atLoad || kind == rig::FileKind::Regular;
            // Offset into the log, so only this iteration's lines are searched.
            const size_t from = log->text().size();
            bool saved = false;
            {
                rig::FifoRelease release(bundles());
                History history(bundles());
                if (!atLoad) {
                    std::filesystem::remove_all(bundles());
                    rig::placeFile(kind, bundles(), text, limit);
                }
                saved = history.add(added);
                EXPECT_EQ(history.packages().size(), read ? 2u : 1u);
            }
            // Only a directory in the file's place makes add report failure.
            EXPECT_EQ(saved, kind != rig::FileKind::Directory);
            const std::string lines = log->text().substr(from);
            const std::string why = rig::refusal(kind, limit);
            if (atLoad && !why.empty()) {
                EXPECT_NE(lines.find("WARN: Could not open history file: " + bundles() + " (" +
                                     why + ")"),
                          std::string::npos)
                    << lines;
            }
            EXPECT_TRUE(rig::savedOverPlaced(kind, bundles(), text, limit,
                                             (read ? text : "") + added->toCSV() + "\n", atLoad));
            // A link or a fifo is replaced by a regular file, and that is logged as a warning.
            if (kind == rig::FileKind::Link || kind == rig::FileKind::Fifo) {
                EXPECT_NE(lines.find("WARN: Replaced"), std::string::npos) << lines;
            }
            // The ".invalid" copy is expected, so it is removed before checking that no temporary
            // remains.
            std::filesystem::remove(bundles() + ".invalid"); // the copy kept aside
            EXPECT_TRUE(rig::leftovers(bundles()).empty());
        }
    }
}

TEST_F(HistoryTest, AddsOnOneThreadWhileAnotherQueries) {
    History history(bundles());
    const int count = 40;
    std::atomic<bool> done{false};
    // Even i is Updated and odd i is Failed, so the last Updated of 40 is 1.38.0.
    std::thread writer([&] {
        for (int i = 0; i < count; ++i)
            history.add(makePackage(String::format("1.%d.0", i),
                                    i % 2 ? Package::Failed : Package::Updated));
        done = true;
    });
    size_t seen = 0;
    bool ordered = true;
    // Each snapshot must never shrink, must list versions in add order, and must have a current
    // that is Updated whenever one exists.
    while (!done) {
        PackageList now = history.packages();
        ordered = ordered && now.size() >= seen;
        seen = now.size();
        for (size_t i = 0; i < now.size(); ++i)
            ordered = ordered && now.items()[i]->version() == String::format("1.%d.0", int(i));
        auto current = history.current(Package::Software);
        ordered = ordered && (!current || current->status() == Package::Updated);
    }
    writer.join();
    EXPECT_TRUE(ordered);
    std::vector<std::string> saved = lines(rig::readFile(bundles()));
    ASSERT_EQ(saved.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(saved[i].substr(0, saved[i].find(',')), String::format("1.%d.0", i));
    EXPECT_EQ(history.current(Package::Software)->version(), "1.38.0");
    EXPECT_TRUE(rig::leftovers(bundles()).empty());
}

/*
 * Tests journal collection, archive naming, log writing, the upload bookmark and the whole upload
 * run. A scripted journalctl replaces the real one, and a local FTP peer receives the files. The
 * JournalLogs fixture runs each test in a temporary directory. Its upload helper calls
 * LogUpload::run with hooks that record progress, the final result and any saved FTP mode into an
 * Outcome, and checks that completion is reported exactly once. The remaining helpers read back
 * what the run left: archives under the peer's root, files still in staging, archive members and
 * contents through tar, and the bookmark file in storage.
 */
#include "FtpLogs.h"
#include "Journald.h"
#include "LogUpload.h"

#include "FtpPeer.h"
#include "Rig.h"
#include "String.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Inspector::FtpLogs;
using Inspector::Journald;
using Inspector::LogUpload;
using Names = std::vector<std::string>;

// kFormat is the text form of since/until and of the bookmark line; kNameFormat is the compact
// stamp inside archive names.
const char* const kFormat = "%Y-%m-%d %H:%M:%S";
const char* const kNameFormat = "%Y%m%d_%H%M%S";
// Two journal lines used as journalctl output; archive contents are compared to it byte for byte.
const std::string kJournal = "Mar 01 10:00:01 board sshd[311]: Accepted publickey for root\n"
                             "Mar 01 10:42:17 board sshd[311]: Disconnected from 10.0.0.5\n";

// Parses kFormat text; an unparsable string gives whatever DateTime::fromString yields for it.
DateTime at(const std::string& text) {
    return DateTime::fromString(text, kFormat);
}

// Current time shifted by the given seconds; a negative count gives a time in the past.
DateTime fromNow(int seconds) {
    DateTime t = DateTime::currentDateTime();
    t.addSeconds(seconds);
    return t;
}

// Every regular file under dir, relative to it, sorted; none when dir is missing.
Names filesUnder(const std::string& dir) {
    Names names;
    // Passing an error_code makes exists and the directory iterator report failure through ec
    // instead of throwing.
    std::error_code ec;
    if (!fs::exists(dir, ec))
        return names;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
        // Only directories are skipped, so symlinks and other entries are listed too.
        if (!entry.is_directory())
            names.push_back(fs::relative(entry.path(), dir).string());
    }
    // Sorting makes the result independent of directory iteration order, so it can be compared
    // with fixed expected vectors.
    std::sort(names.begin(), names.end());
    return names;
}

// Splits on '\n'; a trailing newline does not add an empty last element.
Names lines(const std::string& text) {
    Names out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        out.push_back(line);
    return out;
}

// Returns the permission bits including setuid, setgid and sticky (mask 07777), or -1 when stat
// fails, for example on a missing path. stat follows symlinks.
int modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Builds the expected remote archive name, for example "system", 7, 10:00 to 11:00 on 2024-03-01
// gives "system-7-20240301_100000-20240301_110000.tar.xz".
std::string archiveName(const std::string& unit, int level, const DateTime& from,
                        const DateTime& to) {
    return unit + "-" + std::to_string(level) + "-" + from.toString(kNameFormat) + "-" +
           to.toString(kNameFormat) + ".tar.xz";
}

// What one upload reported through its hooks.
struct Outcome {
    // Counts calls to the complete hook; upload() expects exactly one per run.
    int completions = 0;
    bool ok = false;
    std::string text;
    Names progress;
    Names savedModes;
    // Passed by reference to LogUpload::run; the tests expect it to be moved to at least the run's
    // start time, even when the request is refused.
    DateTime lastAttempt;
};

// Each test runs in its own temporary directory from rig::InTempDirTest, with an optional FTP peer
// owned by m_peer.
class JournalLogs : public rig::InTempDirTest {
protected:
    void SetUp() override {
        rig::InTempDirTest::SetUp();
        // From here on, journalctl is the scripted binary driven by setFakeOutput and
        // setFakeExitCode, and fakeCalls records the arguments of each call.
        installFake("journalctl", "fake-journalctl");
    }
    void TearDown() override {
        // The peer is destroyed first, while its root under the temporary directory still exists.
        m_peer.reset();
        rig::InTempDirTest::TearDown();
    }

    // Replaces any earlier peer. EXPECT_TRUE does not abort, so the peer is returned even if it
    // failed to start; its log is printed on failure.
    rig::FtpPeer& startPeer(rig::FtpPeer::Options options = {}) {
        m_peer = std::make_unique<rig::FtpPeer>(path("ftp"), options);
        EXPECT_TRUE(m_peer->start()) << m_peer->log();
        return *m_peer;
    }

    // Defaults as a configuration holds them; the FTP base is the peer's,
    // or a closed port where no transfer is expected.
    LogUpload::Settings settings() const {
        LogUpload::Settings s;
        s.url = m_peer ? m_peer->userUrl("logs") : "ftp://127.0.0.1:9/logs";
        s.deviceUuid = "board-7";
        s.level = 7;
        // One-hour archives at level 7, the defaults the tests assume for unnamed keys.
        s.splitHours = 1;
        s.ftpMode = "auto";
        // Storage holds the bookmark file (see bookmarkFile); staging is where the log file and
        // archive are built before sending.
        s.storagePath = path("storage/inspector");
        s.stagingPath = path("staging/inspector");
        return s;
    }

    // The hooks capture o by reference. They fill it only while run executes, which the completion
    // check right after run relies on.
    Outcome upload(const json& params, const LogUpload::Settings& s) {
        Outcome o;
        LogUpload::Hooks hooks;
        hooks.progress = [&o](const std::string& text) { o.progress.push_back(text); };
        hooks.complete = [&o](bool ok, const std::string& text) {
            ++o.completions;
            o.ok = ok;
            o.text = text;
        };
        hooks.saveFtpMode = [&o](const std::string& mode) { o.savedModes.push_back(mode); };
        LogUpload::run(params, s, o.lastAttempt, hooks);
        EXPECT_EQ(o.completions, 1);
        return o;
    }
    // Uses the fixture defaults, which point at the peer when one was started before this call.
    Outcome upload(const json& params) { return upload(params, settings()); }

    // The default request URL is the configured URL plus "/board-7" (see
    // RequestKeysOverTheDefaults), so default uploads land here.
    std::string remoteDir() const { return m_peer->root() + "/logs/board-7"; }
    // Paths are relative to the peer root, so entries read "logs/board-7/<name>" or the requested
    // directory.
    Names archives() const { return filesUnder(m_peer->root()); }
    Names staged() const { return filesUnder(path("staging")); }

    // tar -tJf lists the members of an xz archive, one per line; shellPath quotes the path for the
    // shell.
    Names members(const std::string& name) const {
        return lines(
            Utils::execute(("tar -tJf " + Utils::shellPath(remoteDir() + "/" + name)).c_str()));
    }
    // -O writes every extracted member to stdout, so the result is the concatenated contents.
    std::string unpacked(const std::string& name) const {
        return Utils::execute(("tar -xJOf " + Utils::shellPath(remoteDir() + "/" + name)).c_str());
    }

    std::string bookmarkFile() const { return path("storage/inspector/.lastLogUploadTime"); }
    void seedBookmark(const std::string& text) {
        ASSERT_TRUE(rig::makeDirs(path("storage/inspector")));
        ASSERT_TRUE(rig::writeFile(bookmarkFile(), text));
    }
    // "(none)" tells a missing bookmark file apart from an empty one.
    std::string bookmark() const {
        return rig::fileExists(bookmarkFile()) ? rig::readFile(bookmarkFile()) : "(none)";
    }

    std::unique_ptr<rig::FtpPeer> m_peer;
};

} // namespace

// Journald::command orders the options --no-pager, --since, --until, --unit, --priority, --boot,
// --file, and single-quotes every value that comes from outside.
TEST(JournalCommand, OptionsInOrderWithEveryOutsideTextQuoted) {
    const DateTime from = at("2024-03-01 10:00:00");
    const DateTime to = at("2024-03-01 11:00:00");
    // The unit "ssh" is kept, and both ends of the range are printed with kFormat.
    EXPECT_EQ(Journald::command(from, to, "ssh", 3, "", 0),
              "journalctl --no-pager --since='2024-03-01 10:00:00' "
              "--until='2024-03-01 11:00:00' --unit='ssh' --priority=3");
    // Open ends, the whole journal, a boot and a journal file.
    EXPECT_EQ(Journald::command(DateTime(), DateTime(), "system", 7, "-j f", 2),
              "journalctl --no-pager --priority=7 --boot=2 --file='./-j f'");
    // An empty unit gives no --unit. Priority 0 is still printed, while boot 0 is omitted.
    EXPECT_EQ(Journald::command(DateTime(), to, "", 0, "", 0),
              "journalctl --no-pager --until='2024-03-01 11:00:00' --priority=0");
    // A quote inside a value closes the quoted part, adds an escaped quote and reopens it, so
    // "a'b" stays one shell word.
    EXPECT_EQ(Journald::command(DateTime(), DateTime(), "a'b", 1, "", 0),
              "journalctl --no-pager --unit='a'\\''b' --priority=1");
}

// Journald::collect fills text or error and returns success. On failure it empties text, and
// Journald::logs returns an empty string.
TEST_F(JournalLogs, JournalctlGetsAHostileUnitAsOneWordAndItsFailureIsNoEmptyJournal) {
    const std::string unit = "ssh';touch x;'";
    std::string text, error;
    setFakeOutput("journalctl", kJournal);
    ASSERT_TRUE(Journald::collect(DateTime(), DateTime(), unit, 3, "", 0, text, error));
    EXPECT_EQ(text, kJournal);
    EXPECT_EQ(error, "");
    // The recorded call shows the unit raw, without the quotes command() adds, as a single
    // argument; the absence of file x below confirms nothing in it ran.
    EXPECT_EQ(fakeCalls("journalctl"), Names{"--no-pager --unit=" + unit + " --priority=3"});
    EXPECT_FALSE(rig::fileExists(path("x")));

    // A NUL byte inside a line cuts nothing off: the journal arrives whole.
    const std::string withNul = std::string("a\0b line\n", 9) + std::string(5000, 'x') + "\n";
    setFakeOutput("journalctl", withNul);
    ASSERT_TRUE(Journald::collect(DateTime(), DateTime(), "", 3, "", 0, text, error));
    EXPECT_EQ(text, withNul);

    // A nonzero exit must not pass for an empty journal: collect fails and the error names the
    // exit code.
    setFakeExitCode("journalctl", 1);
    EXPECT_FALSE(Journald::collect(DateTime(), DateTime(), "", 3, "", 0, text, error));
    EXPECT_EQ(text, "");
    EXPECT_EQ(error, "Could not get logs : binary exited with 1");
    EXPECT_EQ(Journald::logs(DateTime(), DateTime(), "", 3, "", 0), "");
}

// The staging path is set on FtpLogs itself, not per call, and names are built under it.
TEST_F(JournalLogs, NamesCarryUnitLevelAndRangeInTheStagingDirectory) {
    FtpLogs::setStagingPath(path("staging"));
    const DateTime from = at("2024-03-01 10:00:00");
    const DateTime to = at("2024-03-01 11:00:00");
    // An empty unit is named "system" in the file name.
    EXPECT_EQ(FtpLogs::composeFilenameZip(from, to, "", 7, ""),
              path("staging/system-7-20240301_100000-20240301_110000.tar.xz"));
    EXPECT_EQ(FtpLogs::composeFilenameLog(from, to, "ssh", 3, ""),
              path("staging/ssh-3-20240301_100000-20240301_110000.log"));
    // A journal file given as source adds the "remote-" prefix.
    EXPECT_EQ(FtpLogs::composeFilenameLog(from, to, "system", 0, "/var/log/journal/x.journal"),
              path("staging/remote-system-0-20240301_100000-20240301_110000.log"));
}

// writeLogFile truncates an existing file and leaves it at mode 0600, even when it was 0644
// before.
TEST_F(JournalLogs, LogFileIsPrivateEvenOverAWiderOneAndUnwritableIsReported) {
    const std::string file = path("old.log");
    ASSERT_TRUE(rig::writeFile(file, "a much longer journal from an earlier run\n", 0644));
    EXPECT_TRUE(FtpLogs::writeLogFile(file, kJournal));
    EXPECT_EQ(rig::readFile(file), kJournal);
    EXPECT_EQ(modeOf(file), 0600);

    const std::string missing = path("nowhere/x.log");
    EXPECT_FALSE(FtpLogs::writeLogFile(missing, kJournal));
    // The error text carries errno (2) and its message after the path.
    EXPECT_EQ(FtpLogs::getLastError(),
              "Could not open log file '" + missing + "': 2 No such file or directory");
}

// The bookmark is written with a trailing newline, and no temporary file is left beside it.
TEST_F(JournalLogs, BookmarkIsOneLocalTimeLineWrittenAtomically) {
    const std::string dir = path("storage/inspector");
    ASSERT_TRUE(LogUpload::saveLastLogUploadTime(dir, at("2024-03-01 12:00:00")));
    EXPECT_EQ(bookmark(), "2024-03-01 12:00:00\n");
    EXPECT_TRUE(rig::leftovers(bookmarkFile()).empty());
    EXPECT_EQ(LogUpload::loadLastLogUploadTime(dir).toString(kFormat), "2024-03-01 12:00:00");

    // Missing, or a line that does not parse whole: the last 24 hours, and
    // each refused one kept, none over another.
    const std::vector<std::string> refused = {
        "", "garbage\n", "2024-03-01\n", "2024-03-01 12:00:00 and more\n", "2024-02-30 12:00:00\n"};
    // For each refused text, loading falls back to 24 hours before now (within 60 s) and renames
    // the file aside. The first goes to ".invalid", later ones to ".invalid.1", ".invalid.2", and
    // so on, so none overwrites another.
    for (size_t i = 0; i < refused.size(); ++i) {
        seedBookmark(refused[i]);
        const double age =
            DateTime::diff(DateTime::currentDateTime(), LogUpload::loadLastLogUploadTime(dir));
        EXPECT_NEAR(age, 86400, 60) << refused[i];
        EXPECT_EQ(rig::readFile(bookmarkFile() + ".invalid" + (i ? "." + std::to_string(i) : "")),
                  refused[i]);
    }
    // Every refused file was moved away, so none remains at the bookmark path.
    EXPECT_FALSE(rig::fileExists(bookmarkFile()));
    // A missing bookmark also gives 24 hours back.
    EXPECT_NEAR(DateTime::diff(DateTime::currentDateTime(), LogUpload::loadLastLogUploadTime(dir)),
                86400, 60);
}

// The idle schedule: no request keys, the period runs from the saved time to
// now in archives of logUploadSplitHours.
TEST_F(JournalLogs, ScheduledUploadContinuesFromTheSavedTime) {
    // The seed is 3.5 hours (12600 s) back. Passing it through kFormat text makes it exactly what
    // the bookmark line can hold.
    rig::FtpPeer& peer = startPeer();
    setFakeOutput("journalctl", kJournal);
    const DateTime seed = at(fromNow(-(3 * 3600 + 1800)).toString(kFormat));
    seedBookmark(seed.toString(kFormat) + "\n");
    const DateTime before = DateTime::currentDateTime();

    // Null params stand for the schedule: no request keys.
    const Outcome o = upload(nullptr);
    EXPECT_TRUE(o.ok) << o.text << peer.log();
    EXPECT_EQ(o.text, "Upload success");

    // Three whole hours and the half hour up to now.
    Names names;
    // Expected names of the three whole hours after the seed.
    for (int i = 0; i < 3; ++i) {
        DateTime from = seed, to = seed;
        from.addSeconds(i * 3600);
        to.addSeconds((i + 1) * 3600);
        names.push_back(archiveName("system", 7, from, to));
    }
    const Names onServer = archives();
    // Four archives: the three whole hours plus the last half hour, whose end depends on the
    // clock.
    ASSERT_EQ(onServer.size(), 4u) << ::testing::PrintToString(onServer);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(onServer[i], "logs/board-7/" + names[i]);
    DateTime lastFrom = seed;
    lastFrom.addSeconds(3 * 3600);
    const std::string last = onServer[3].substr(std::string("logs/board-7/").size());
    // rfind at position 0 returning 0 is a prefix test; only the start of the last name is fixed.
    EXPECT_EQ(last.rfind("system-7-" + lastFrom.toString(kNameFormat) + "-", 0), 0u) << last;
    ASSERT_EQ(o.progress.size(), 4u);
    // Progress text is "Uploading (n/N) : name", with n counted from 1.
    EXPECT_EQ(o.progress[0], "Uploading (1/4) : " + names[0]);
    EXPECT_EQ(o.progress[3], "Uploading (4/4) : " + last);

    // Each archive holds the bare log file with the journal's text.
    const std::string log0 = names[0].substr(0, names[0].size() - 7) + ".log";
    EXPECT_EQ(members(names[0]), Names{log0});
    EXPECT_EQ(unpacked(names[0]), kJournal);
    // journalctl runs once per archive.
    EXPECT_EQ(fakeCalls("journalctl").size(), 4u);
    DateTime firstEnd = seed;
    firstEnd.addSeconds(3600);
    EXPECT_EQ(fakeCalls("journalctl")[0], "--no-pager --since=" + seed.toString(kFormat) +
                                              " --until=" + firstEnd.toString(kFormat) +
                                              " --priority=7");

    // The bookmark is the end of the last archive; the schedule's clock moved.
    const std::string end = last.substr(last.size() - 22, 15);
    EXPECT_EQ(bookmark(), DateTime::fromString(end, kNameFormat).toString(kFormat) + "\n");
    EXPECT_GE(o.lastAttempt, before);
    EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
    // The staging folder is created at 0700 and is empty after the run.
    EXPECT_EQ(modeOf(path("staging/inspector")), 0700);
}

// Five hours cut at two hours give 10-12, 12-14 and a shorter 14-15, each with the requested unit
// and level.
TEST_F(JournalLogs, UnitLevelAndSplitCutFiveHoursIntoThreeArchives) {
    rig::FtpPeer& peer = startPeer();
    setFakeOutput("journalctl", kJournal);
    const Outcome o = upload({{"unit", "ssh"},
                              {"level", 3},
                              {"splitHours", 2},
                              {"since", "2024-03-01 10:00:00"},
                              {"until", "2024-03-01 15:00:00"}});
    EXPECT_TRUE(o.ok) << o.text << peer.log();

    const Names names = {"ssh-3-20240301_100000-20240301_120000.tar.xz",
                         "ssh-3-20240301_120000-20240301_140000.tar.xz",
                         "ssh-3-20240301_140000-20240301_150000.tar.xz"};
    EXPECT_EQ(archives(), (Names{"logs/board-7/" + names[0], "logs/board-7/" + names[1],
                                 "logs/board-7/" + names[2]}));
    EXPECT_EQ(o.progress, (Names{"Uploading (1/3) : " + names[0], "Uploading (2/3) : " + names[1],
                                 "Uploading (3/3) : " + names[2]}));
    EXPECT_EQ(members(names[2]), Names{"ssh-3-20240301_140000-20240301_150000.log"});
    EXPECT_EQ(unpacked(names[2]), kJournal);
    EXPECT_EQ(fakeCalls("journalctl"),
              (Names{"--no-pager --since=2024-03-01 10:00:00 --until=2024-03-01 12:00:00 "
                     "--unit=ssh --priority=3",
                     "--no-pager --since=2024-03-01 12:00:00 --until=2024-03-01 14:00:00 "
                     "--unit=ssh --priority=3",
                     "--no-pager --since=2024-03-01 14:00:00 --until=2024-03-01 15:00:00 "
                     "--unit=ssh --priority=3"}));
    // Sent under a temporary name each, renamed once whole.
    EXPECT_EQ(peer.commands("RNTO"), names);
    EXPECT_TRUE(staged().empty());
    // An old period never moves the schedule's bookmark back.
    EXPECT_EQ(bookmark(), "(none)");
}

// splitHours 0 gives one range over the whole period. A requested URL is used as given, with no
// device directory added.
TEST_F(JournalLogs, SplitZeroIsOneArchiveOfTheWholePeriodToTheRequestedUrl) {
    rig::FtpPeer& peer = startPeer();
    setFakeOutput("journalctl", kJournal);
    const Outcome o = upload({{"url", peer.userUrl("other/dir")},
                              {"splitHours", 0},
                              {"since", "2024-03-01 00:00:00"},
                              {"until", "2024-03-03 06:30:00"}});
    EXPECT_TRUE(o.ok) << o.text << peer.log();
    EXPECT_EQ(archives(), Names{"other/dir/system-7-20240301_000000-20240303_063000.tar.xz"});
    EXPECT_EQ(fakeCalls("journalctl"),
              Names{"--no-pager --since=2024-03-01 00:00:00 --until=2024-03-03 06:30:00 "
                    "--priority=7"});
}

// The log file of an archive holds the journal up to its bound: past it
// the rest is read and dropped, and the file ends with the cut marked. The
// range counts as sent; a journal of exactly the bound is whole.
TEST_F(JournalLogs, JournalPastItsBoundIsCutAndMarked) {
    // kLogLimit is the bound of one log file and kCutMark the text appended when output exceeds
    // it.
    startPeer();
    const size_t limit = FtpLogs::kLogLimit;
    const std::string mark = FtpLogs::kCutMark;
    std::string journal;
    journal.reserve(limit + 2 * kJournal.size());
    while (journal.size() < limit)
        journal += kJournal;
    // The journal is trimmed to exactly kLogLimit bytes, possibly mid-line.
    journal.resize(limit);
    struct Case {
        const char* what;
        size_t extra; // bytes past the bound
        std::string kept;
    };
    // Exactly the bound is kept whole; anything past it is dropped and the mark is appended.
    const Case cases[] = {{"exactly the bound", 0, journal},
                          {"past it", 3 * kJournal.size(), journal + mark}};
    int hour = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string printed = journal;
        for (size_t i = 0; i < c.extra; ++i)
            printed += "dropped\n"[i % 8];
        setFakeOutput("journalctl", printed);
        const std::string since = String::format("2024-03-01 %02d:00:00", hour);
        const std::string until = String::format("2024-03-01 %02d:00:00", hour + 1);
        // Each case gets its own hour, so archive names differ between cases.
        ++hour;
        const Outcome o = upload({{"splitHours", 0}, {"since", since}, {"until", until}});
        EXPECT_TRUE(o.ok) << o.text;
        // Unpacked to a file: the log is larger than a command's output may be.
        const std::string name = archiveName("system", 7, at(since), at(until));
        const std::string out = path("sent-" + std::to_string(hour));
        ASSERT_TRUE(rig::makeDirs(out));
        // std::system returns 0 when tar succeeds; extraction goes into a fresh directory per
        // case, sent-1 and sent-2.
        ASSERT_EQ(std::system(("tar -xJf " + rig::shellQuote(remoteDir() + "/" + name) + " -C " +
                               rig::shellQuote(out))
                                  .c_str()),
                  0);
        const std::string sent =
            rig::readFile(out + "/" + name.substr(0, name.size() - 7) + ".log");
        EXPECT_EQ(sent.size(), c.kept.size());
        // On mismatch only the last 100 bytes are printed, because the log is large.
        EXPECT_TRUE(sent == c.kept)
            << sent.substr(sent.size() - std::min<size_t>(100, sent.size()));
        EXPECT_TRUE(staged().empty());
    }
}

// No journal in a range: nothing is written or sent, and the range counts as done.
TEST_F(JournalLogs, EmptyRangesSendNothingAndStillAdvanceTheBookmark) {
    // With the seed 2 h 10 min back, the schedule period has three ranges: two whole hours and ten
    // minutes, hence three progress messages.
    rig::FtpPeer& peer = startPeer();
    const DateTime seed = at(fromNow(-2 * 3600 - 600).toString(kFormat));
    // The journal is read in pieces of 4096 bytes: a marker cut in two by
    // them still counts.
    for (const std::string& output :
         {std::string("-- No entries --\n"), std::string(), std::string("only one line\n"),
          std::string(4090, 'x') + "\n-- No entries --\n"}) {
        SCOPED_TRACE(output.substr(0, 20));
        setFakeOutput("journalctl", output);
        // The bookmark is reseeded each round because the previous round moved it.
        seedBookmark(seed.toString(kFormat) + "\n");
        const DateTime before = DateTime::currentDateTime();
        const Outcome o = upload({{"unit", "ssh"}}); // no "since": from the saved time
        EXPECT_TRUE(o.ok) << o.text;
        EXPECT_EQ(o.progress.size(), 3u);
        EXPECT_TRUE(archives().empty());
        EXPECT_TRUE(peer.commands("STOR").empty());
        EXPECT_TRUE(staged().empty());
        DateTime saved;
        // The first 19 characters are the "YYYY-MM-DD HH:MM:SS" line without its newline.
        ASSERT_TRUE(LogUpload::parseTime(bookmark().substr(0, 19), saved)) << bookmark();
        // The start time is truncated to whole seconds first, because the saved line has no finer
        // part.
        EXPECT_GE(saved, at(before.toString(kFormat)));
    }
}

// The bookmark moves only over time that joins what it already covers.
TEST_F(JournalLogs, BookmarkMovesForwardOnlyOverCoveredTime) {
    // Each case seeds the bookmark at 12:00 and expects the saved value. Ranges wholly before it
    // or starting after it leave it alone. Ranges that touch or cross it move it to their end.
    struct Case {
        const char *since, *until;
        int splitHours;
        const char* saved;
    };
    // No peer runs (settings point at a closed port) and each upload is expected to succeed, so
    // only the bookmark rule is exercised.
    const Case cases[] = {
        {"2024-03-01 08:00:00", "2024-03-01 10:00:00", 1, "2024-03-01 12:00:00"}, // old period
        {"2024-03-01 14:00:00", "2024-03-01 16:00:00", 1, "2024-03-01 12:00:00"}, // a gap
        {"2024-03-01 11:00:00", "2024-03-01 15:00:00", 1, "2024-03-01 15:00:00"}, // across it
        {"2024-03-01 12:00:00", "2024-03-01 13:00:00", 1, "2024-03-01 13:00:00"}, // from it
        {"2024-03-01 11:30:00", "2024-03-01 12:30:00", 0, "2024-03-01 12:30:00"},
        {"2024-03-01 09:00:00", "2024-03-01 12:00:00", 1, "2024-03-01 12:00:00"}, // up to it
    };
    for (const Case& c : cases) {
        seedBookmark("2024-03-01 12:00:00\n");
        const Outcome o =
            upload({{"since", c.since}, {"until", c.until}, {"splitHours", c.splitHours}});
        EXPECT_TRUE(o.ok) << c.since << ": " << o.text;
        EXPECT_EQ(bookmark(), std::string(c.saved) + "\n") << c.since << " to " << c.until;
    }
}

// The peer refuses PASV. ftpMode decides whether the upload may switch to active transfer.
TEST_F(JournalLogs, RefusedPassiveFallsBackToActiveOnlyInAutoMode) {
    rig::FtpPeer::Options options;
    options.refusePassive = true;
    rig::FtpPeer& peer = startPeer(options);
    setFakeOutput("journalctl", kJournal);
    const json request = {
        {"splitHours", 1}, {"since", "2024-03-01 10:00:00"}, {"until", "2024-03-01 12:00:00"}};

    // "passive" keeps to passive: the first archive fails, nothing is saved.
    LogUpload::Settings s = settings();
    s.ftpMode = "passive";
    seedBookmark("2024-03-01 10:00:00\n");
    // In passive mode the first archive fails, so the run stops after one progress message and
    // leaves the seeded bookmark unchanged.
    Outcome o = upload(request, s);
    EXPECT_FALSE(o.ok);
    const std::string zip =
        path("staging/inspector/system-7-20240301_100000-20240301_110000.tar.xz");
    // The failure names the staged archive path and the URL with the device directory, followed by
    // the FTP error.
    EXPECT_EQ(o.text, "Upload failed : Could not upload '" + zip + "' at '" + s.url +
                          "/board-7' : FTP: unknown PASV reply");
    // FtpLogs::ftpMode reports the mode currently held by FtpLogs.
    EXPECT_EQ(FtpLogs::ftpMode(), "passive");
    EXPECT_TRUE(o.savedModes.empty());
    EXPECT_TRUE(archives().empty());
    EXPECT_TRUE(staged().empty());
    EXPECT_EQ(bookmark(), "2024-03-01 10:00:00\n");
    EXPECT_EQ(o.progress.size(), 1u);

    // "auto" tries active once, keeps it for the rest and has it saved.
    o = upload(request);
    EXPECT_TRUE(o.ok) << o.text << peer.log();
    EXPECT_EQ(archives(), (Names{"logs/board-7/system-7-20240301_100000-20240301_110000.tar.xz",
                                 "logs/board-7/system-7-20240301_110000-20240301_120000.tar.xz"}));
    EXPECT_EQ(o.savedModes, Names{"active"});
    EXPECT_EQ(FtpLogs::ftpMode(), "active");
    // Two data connections through EPRT or PORT: one active transfer per archive.
    EXPECT_EQ(peer.commands("EPRT").size() + peer.commands("PORT").size(), 2u);
    EXPECT_EQ(bookmark(), "2024-03-01 12:00:00\n");
    EXPECT_TRUE(staged().empty());
}

// Settings are taken while the peer exists, so the URL names its port; the peer then stops, so
// nothing answers there.
TEST_F(JournalLogs, ServerGoneFailsKeepsTheBookmarkAndDeletesTheArchive) {
    rig::FtpPeer& peer = startPeer();
    const LogUpload::Settings s = settings();
    peer.stop();
    setFakeOutput("journalctl", kJournal);
    const std::string seed = fromNow(-2 * 3600).toString(kFormat) + "\n";
    seedBookmark(seed);

    const Outcome o = upload(nullptr, s);
    EXPECT_FALSE(o.ok);
    // A prefix test: the message names a staged archive whose end depends on the clock.
    EXPECT_EQ(
        o.text.rfind("Upload failed : Could not upload '" + path("staging/inspector/system-7-"), 0),
        0u)
        << o.text;
    EXPECT_EQ(o.progress.size(), 1u); // stops at the first archive
    // A failed upload leaves the bookmark as seeded, and the staged archive is removed.
    EXPECT_EQ(bookmark(), seed);
    EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
}

// A daemon killed during an upload leaves its journal and archive in the
// staging (RAM by default): the next start removes them, and so does the
// next upload; nothing else there is touched.
TEST_F(JournalLogs, WhatAKilledUploadLeftGoesAtStartAndAtTheNextUpload) {
    // left follows the staged naming pattern, with or without "remote-", and with log or archive
    // extensions. kept differs in form: a symlink, another name, a single stamp, or an extra
    // extension.
    const std::string dir = path("staging/inspector");
    const Names left = {"system-7-20240301_100000-20240301_110000.log",
                        "remote-my-unit-3-20240301_100000-20240301_110000.tar.xz"};
    const Names kept = {"link-7-20240301_100000-20240301_110000.log", "notes.txt",
                        "system-7-20240301_100000.log",
                        "system-7-20240301_100000-20240301_110000.log.part"};
    const std::string outside = path("outside");
    // Both ways of cleaning run over the same planted folder: removeLeftovers at start, and an
    // upload of a period whose own names overlap.
    struct Road {
        const char* what;
        std::function<void()> run;
    } roads[] = {
        {"start", [&] { LogUpload::removeLeftovers(dir); }},
        {"next upload",
         [&] {
             EXPECT_TRUE(
                 upload({{"since", "2024-03-01 10:00:00"}, {"until", "2024-03-01 11:00:00"}}).ok);
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        // The staging tree is wiped so each way starts from the same planted state.
        fs::remove_all(path("staging"));
        ASSERT_TRUE(rig::makeDirs(dir, 0700));
        ASSERT_TRUE(rig::writeFile(outside, "theirs"));
        for (const std::string& name : left)
            ASSERT_TRUE(rig::writeFile(dir + "/" + name, "journal"));
        for (const std::string& name : kept) {
            // Names beginning "link-" become symlinks to a file outside staging; the outside file
            // must keep its text.
            if (name.rfind("link-", 0) == 0)
                ASSERT_EQ(symlink(outside.c_str(), (dir + "/" + name).c_str()), 0);
            else
                ASSERT_TRUE(rig::writeFile(dir + "/" + name, "theirs"));
        }
        road.run();
        Names now;
        for (const auto& entry : fs::directory_iterator(dir))
            now.push_back(entry.path().filename().string());
        std::sort(now.begin(), now.end());
        Names expected = kept;
        std::sort(expected.begin(), expected.end());
        // Only the kept names remain, so the links were neither removed nor followed.
        EXPECT_EQ(now, expected);
        EXPECT_EQ(rig::readFile(outside), "theirs");
    }
}

// Packing fails, so the run stops before any transfer; no peer is needed.
TEST_F(JournalLogs, PackingFailureDeletesTheLogFileAndStops) {
    installFake("tar"); // exits 2 and packs nothing
    setFakeExitCode("tar", 2);
    setFakeOutput("journalctl", kJournal);
    const Outcome o = upload({{"since", "2024-03-01 10:00:00"}, {"until", "2024-03-01 12:00:00"}});
    EXPECT_FALSE(o.ok);
    // The error names the log file and tar's exit code.
    EXPECT_EQ(o.text, "Upload failed : Could not zip log file '" +
                          path("staging/inspector/system-7-20240301_100000-20240301_110000.log") +
                          "' : binary exited with 2");
    EXPECT_EQ(fakeCalls("tar").size(), 1u);
    // The log file written before packing is deleted on failure.
    EXPECT_TRUE(staged().empty());
}

// Every path of the packing command is one shell word, however it is named.
TEST_F(JournalLogs, HostileStagingPathIsQuotedAndKeptPrivate) {
    rig::FtpPeer& peer = startPeer();
    setFakeOutput("journalctl", kJournal);
    LogUpload::Settings s = settings();
    s.stagingPath = path("staging/it's $(touch y) `touch z`;touch w");
    const Outcome o =
        upload({{"since", "2024-03-01 10:00:00"}, {"until", "2024-03-01 11:00:00"}}, s);
    EXPECT_TRUE(o.ok) << o.text << peer.log();
    EXPECT_EQ(archives(), Names{"logs/board-7/system-7-20240301_100000-20240301_110000.tar.xz"});
    EXPECT_EQ(unpacked("system-7-20240301_100000-20240301_110000.tar.xz"), kJournal);
    // None of the embedded commands ran, so no y, z or w file exists.
    for (const char* name : {"y", "z", "w"})
        EXPECT_FALSE(rig::fileExists(path(name))) << name;
    // The hostile folder itself is created at 0700.
    EXPECT_EQ(modeOf(s.stagingPath), 0700);
    EXPECT_TRUE(staged().empty());
}

// Requests are checked whole before anything runs: no journalctl, no file
// anywhere, the bookmark as it was.
TEST_F(JournalLogs, BadRequestsFailBeforeAnythingRuns) {
    // Every case is refused with "Upload failed : " plus its reason. Before each case the bookmark
    // is seeded two hours back, so the default period is valid and only the named key is at fault.
    rig::FtpPeer& peer = startPeer();
    setFakeOutput("journalctl", kJournal);
    const std::string seed = fromNow(-2 * 3600).toString(kFormat) + "\n";
    struct Case {
        const char* label;
        json params;
        std::string reason;
        // An empty url keeps the configured one; "-" sets the configured URL to empty.
        std::string url = ""; // the configured one, when not the peer's ("-": empty)
    };
    // Wrong JSON types surface as nlohmann::json type_error 302 messages.
    const std::string type = "[json.exception.type_error.302] type must be ";
    // Boundaries used: level must lie in 0..7 (8 is refused); 2024-01-01 00:00 to 2024-02-11
    // 16:00:01 is 1000 hours plus a second, which makes 1001 one-hour archives; 1e12 hours do not
    // fit an int.
    const Case cases[] = {
        {"unit with quotes and a command", {{"unit", "ssh';touch x;'"}}, "Invalid unit"},
        {"unit with a slash", {{"unit", "../ssh"}}, "Invalid unit"},
        {"unit longer than systemd's", {{"unit", std::string(257, 'a')}}, "Invalid unit"},
        {"unit of the wrong type", {{"unit", 5}}, type + "string, but is number"},
        {"level as a string", {{"level", "3"}}, type + "number, but is string"},
        {"level as a boolean", {{"level", true}}, type + "number, but is boolean"},
        {"level out of range", {{"level", 8}}, "Invalid level"},
        {"since that does not parse", {{"since", "yesterday"}}, "Invalid period"},
        {"since with more after it", {{"since", "2024-03-01 10:00:00Z"}}, "Invalid period"},
        {"since on no day", {{"since", "2024-02-30 10:00:00"}}, "Invalid period"},
        {"since after until",
         {{"since", "2024-03-01 12:00:00"}, {"until", "2024-03-01 10:00:00"}},
         "Invalid period"},
        {"since equal to until",
         {{"since", "2024-03-01 12:00:00"}, {"until", "2024-03-01 12:00:00"}},
         "Invalid period"},
        {"since in 1970", {{"since", "1970-01-01 00:00:00"}}, "Invalid period"},
        {"more than 1000 archives",
         {{"since", "2024-01-01 00:00:00"}, {"until", "2024-02-11 16:00:01"}},
         "Invalid period"},
        {"negative split", {{"splitHours", -1}}, "Invalid period"},
        {"split past an int", {{"splitHours", 1e12}}, "Invalid period"},
        {"file url", {{"url", "file:///tmp/logs"}}, "Invalid url"},
        {"url with a line break", {{"url", "ftp://host/x\r\nDELE y"}}, "Invalid url"},
        {"configured url not ftp", json(nullptr), "Invalid url", "/var/log"},
        {"empty configured url, whatever the request brings",
         {{"url", "ftp://127.0.0.1/x"}},
         "FTP url is empty",
         "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        seedBookmark(seed);
        LogUpload::Settings s = settings();
        // Only cases that name a URL override the fixture's.
        if (!c.url.empty())
            s.url = c.url == "-" ? "" : c.url;
        const DateTime before = DateTime::currentDateTime();
        const Outcome o = upload(c.params, s);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.text, "Upload failed : " + c.reason);
        EXPECT_TRUE(o.progress.empty());
        EXPECT_TRUE(fakeCalls("journalctl").empty());
        EXPECT_TRUE(staged().empty());
        EXPECT_TRUE(archives().empty());
        EXPECT_FALSE(rig::fileExists(path("x")));
        EXPECT_EQ(bookmark(), seed);
        // The schedule waits a full interval before trying again.
        EXPECT_GE(o.lastAttempt, at(before.toString(kFormat)));
    }
    // Across all refused cases, nothing was stored on the server.
    EXPECT_TRUE(peer.commands("STOR").empty());

    // journalctl failing stops the upload instead of passing for no logs.
    setFakeExitCode("journalctl", 1);
    const Outcome o = upload({{"unit", "ssh"}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "Upload failed : Could not get logs : binary exited with 1");
    EXPECT_EQ(fakeCalls("journalctl").size(), 1u);
    EXPECT_TRUE(staged().empty());
    EXPECT_TRUE(archives().empty());
    EXPECT_EQ(bookmark(), seed);
}

// parseRequest returns "" on success and fills r, otherwise it returns the refusal reason.
TEST_F(JournalLogs, RequestKeysOverTheDefaults) {
    const LogUpload::Settings s = settings();
    const DateTime saved = at("2024-03-01 09:00:00");
    const DateTime now = at("2024-03-01 12:30:00");
    LogUpload::Request r;

    // No keys (the schedule), or keys set to null: the configured defaults.
    for (const json& params : {json(nullptr), json::object(), json::array({1, 2}),
                               json{{"url", nullptr}, {"since", nullptr}}}) {
        ASSERT_EQ(LogUpload::parseRequest(params, s, saved, now, r), "") << params;
        EXPECT_EQ(r.url, s.url + "/board-7");
        EXPECT_EQ(r.level, 7);
        EXPECT_EQ(r.unit, "system");
        EXPECT_EQ(r.since, saved);
        EXPECT_EQ(r.until, now);
        // From 09:00 to 12:30 at one hour each: three whole hours and a half hour, four ranges.
        EXPECT_EQ(r.ranges.size(), 4u);
    }

    // "until" alone runs from the saved time; a given url replaces the whole
    // default, device included; an upper-case scheme is a scheme.
    ASSERT_EQ(LogUpload::parseRequest({{"until", "2024-03-01 11:00:00"},
                                       {"url", "FTPS://host/dir"},
                                       {"unit", "getty@tty1.service"},
                                       {"level", 0},
                                       {"splitHours", 0}},
                                      s, saved, now, r),
              "");
    // A requested URL replaces the default as given, with no "/board-7" added.
    EXPECT_EQ(r.url, "FTPS://host/dir");
    EXPECT_EQ(r.unit, "getty@tty1.service");
    EXPECT_EQ(r.level, 0);
    // splitHours 0 gives a single range from the saved time to the requested end.
    ASSERT_EQ(r.ranges.size(), 1u);
    EXPECT_EQ(r.ranges[0].first, saved);
    EXPECT_EQ(r.ranges[0].second, at("2024-03-01 11:00:00"));

    // An end after now is cut to now: logs that do not exist yet are never
    // counted as sent.
    ASSERT_EQ(LogUpload::parseRequest({{"until", "2024-03-01 15:30:00"}}, s, saved, now, r), "");
    EXPECT_EQ(r.until, now);
    ASSERT_EQ(r.ranges.size(), 4u);
    EXPECT_EQ(r.ranges.back().second, now);
    // A start after now leaves no period once the end is cut to now.
    EXPECT_EQ(LogUpload::parseRequest({{"since", "2024-03-01 13:00:00"}}, s, saved, now, r),
              "Invalid period");

    // Exactly 1000 archives is still a period.
    EXPECT_EQ(
        LogUpload::parseRequest(
            {{"since", "2024-01-01 00:00:00"}, {"until", "2024-02-11 16:00:00"}}, s, saved, now, r),
        "");
    EXPECT_EQ(r.ranges.size(), 1000u);
}

// splitHours is the length of one archive in hours, whatever the number: a
// day or more is not a time of day that wraps. Five days cut by each.
TEST_F(JournalLogs, SplitHoursIsTheArchiveLengthForAnyNumberOfHours) {
    const DateTime since = at("2024-03-01 00:00:00");
    const DateTime until = at("2024-03-06 00:00:00");
    const DateTime now = at("2024-03-06 12:00:00");
    struct Case {
        int splitHours;
        size_t archives; // 0: refused
    };
    // 120 hours: 23 gives 5 whole archives plus a rest, so 6; 25 gives 4 plus a rest, so 5; 48
    // gives 2 plus a rest, so 3. 596523 × 3600 = 2147482800 fits an int; 596524 × 3600 =
    // 2147486400 exceeds INT_MAX (2147483647).
    const Case cases[] = {
        {1, 120},       {23, 6}, {24, 5},
        {25, 5},        {48, 3}, {596523, 1}, // the longest archive whose seconds fit an int
        {596524, 0},                          // one hour more does not
        {2147483647, 0}                       // INT_MAX
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.splitHours);
        LogUpload::Request r;
        const std::string reason = LogUpload::parseRequest({{"since", since.toString(kFormat)},
                                                            {"until", until.toString(kFormat)},
                                                            {"splitHours", c.splitHours}},
                                                           settings(), since, now, r);
        if (c.archives == 0) {
            EXPECT_EQ(reason, "Invalid period");
            // A refused request leaves no ranges in r.
            EXPECT_TRUE(r.ranges.empty());
            continue;
        }
        ASSERT_EQ(reason, "");
        ASSERT_EQ(r.ranges.size(), c.archives);
        for (size_t i = 0; i < r.ranges.size(); ++i) {
            DateTime start = since;
            // Each range starts one split length after the previous one; i stays 0 in the large
            // cases, so the product does not overflow.
            start.addSeconds(static_cast<int>(i) * c.splitHours * 3600);
            EXPECT_EQ(r.ranges[i].first, start) << i;
            if (i > 0) {
                // Ranges are contiguous: each ends where the next begins.
                EXPECT_EQ(r.ranges[i - 1].second, start) << i;
            }
        }
        EXPECT_EQ(r.ranges.back().second, until);
    }
}

// A bookmark more than the archive bound behind: the schedule's period (no
// "since", no "until") is cut to its oldest 1000 archives, so each run moves
// on; a period asked for in so many words stays refused.
TEST_F(JournalLogs, PeriodFarBehindIsCutToTheOldestArchivesOnlyWithoutGivenEnds) {
    // The saved time is far more than 1000 one-hour archives behind now.
    const DateTime now = at("2024-06-01 12:30:00");
    const DateTime saved = at("2024-03-01 09:00:00"); // 2210.5 hours back
    DateTime bound = saved;
    bound.addSeconds(1000 * 3600);
    LogUpload::Request r;
    // Neither the schedule nor a request without since/until is refused. Both are cut to the first
    // 1000 archives after the saved time, with until set to that bound.
    for (const json& params : {json(nullptr), json{{"level", 3}, {"unit", "ssh"}}}) {
        SCOPED_TRACE(params.dump());
        ASSERT_EQ(LogUpload::parseRequest(params, settings(), saved, now, r), "");
        ASSERT_EQ(r.ranges.size(), 1000u);
        EXPECT_EQ(r.ranges.front().first, saved);
        EXPECT_EQ(r.ranges.back().second, bound);
        EXPECT_EQ(r.until, bound);
        // behind reports how far the saved time lags now, in seconds.
        EXPECT_NEAR(r.behind, DateTime::diff(now, saved), 1);
    }
    // Two hours per archive: the bound is 2000 hours.
    LogUpload::Settings twoHours = settings();
    twoHours.splitHours = 2;
    ASSERT_EQ(LogUpload::parseRequest(nullptr, twoHours, saved, now, r), "");
    ASSERT_EQ(r.ranges.size(), 1000u);
    // With two-hour archives, 1000 archives reach 2000 hours past the saved time.
    EXPECT_EQ(DateTime::diff(r.until, saved), 2000 * 3600);

    // Within the bound, or in one archive, nothing is cut and nothing is behind.
    ASSERT_EQ(LogUpload::parseRequest({{"splitHours", 0}}, settings(), saved, now, r), "");
    EXPECT_EQ(r.ranges.size(), 1u);
    EXPECT_EQ(r.until, now);
    EXPECT_EQ(r.behind, 0);
    ASSERT_EQ(LogUpload::parseRequest(nullptr, settings(), at("2024-06-01 09:00:00"), now, r), "");
    EXPECT_EQ(r.ranges.size(), 4u);
    EXPECT_EQ(r.behind, 0);

    // A given since or until keeps the far period whole, which exceeds the bound and is refused.
    for (const json& params :
         {json{{"since", saved.toString(kFormat)}}, json{{"until", "2024-06-01 12:00:00"}}}) {
        EXPECT_EQ(LogUpload::parseRequest(params, settings(), saved, now, r), "Invalid period")
            << params;
        EXPECT_TRUE(r.ranges.empty());
    }
}

// The staging folder may sit where any local user can write (the default is
// /dev/shm): a folder that is not the daemon's own, or a link in its place,
// is never written through; the upload goes through a fresh private folder
// beside it, and files planted in the daemon's own folder are replaced, not
// followed.
TEST_F(JournalLogs, StagingThatIsNotTheDaemonsOwnIsNeverWrittenThrough) {
    // Handing a folder to uid 65534 needs chown, which needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a folder to another user";
    rig::FtpPeer& peer = startPeer();
    setFakeOutput("journalctl", kJournal);
    const std::string base = "system-7-20240301_100000-20240301_110000";
    const json period = {{"since", "2024-03-01 10:00:00"}, {"until", "2024-03-01 11:00:00"}};
    enum Kind { Foreign, Link, OwnButOpen };
    struct Case {
        const char* label;
        Kind kind;
        std::vector<const char*> links; // the names planted as links to files outside
    };
    // links lists the suffixes planted as symlinks at the log or archive name, pointing at victim
    // files outside staging.
    const Case cases[] = {{"folder of another user", Foreign, {".tar.xz"}},
                          {"link to a folder", Link, {".log", ".tar.xz"}},
                          {"own folder writable by all", OwnButOpen, {".tar.xz"}},
                          {"own folder writable by all, log name taken", OwnButOpen, {".log"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(path("staging"));
        fs::remove_all(path("planted"));
        fs::remove_all(path("victim.log"));
        fs::remove_all(path("victim.tar.xz"));
        // Removes the previous case's archive from the server, so the check below reads this
        // case's upload.
        fs::remove(remoteDir() + "/" + base + ".tar.xz");
        ASSERT_TRUE(rig::makeDirs(path("staging")));
        const std::string folder = path("staging/inspector");
        const std::string planted = c.kind == Link ? path("planted") : folder;
        // For the Link case the open folder is made elsewhere and staging/inspector becomes a
        // symlink to it.
        ASSERT_TRUE(rig::makeDirs(planted, 0777));
        // chmod makes the mode exactly 0777, whatever the umask did at creation.
        ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
        if (c.kind == Link) {
            ASSERT_EQ(::symlink(planted.c_str(), folder.c_str()), 0);
        }
        for (const char* ext : c.links) {
            const std::string victim = path(std::string("victim") + ext);
            ASSERT_TRUE(rig::writeFile(victim, "precious\n", 0644));
            ASSERT_EQ(::symlink(victim.c_str(), (planted + "/" + base + ext).c_str()), 0);
        }
        if (c.kind == Foreign) {
            ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        }

        const Outcome o = upload(period);
        EXPECT_TRUE(o.ok) << o.text << peer.log();
        // Every case still uploads the real journal.
        EXPECT_EQ(unpacked(base + ".tar.xz"), kJournal);
        for (const char* ext : c.links) {
            const std::string victim = path(std::string("victim") + ext);
            // Victims keep their text and mode, so nothing was written through the planted links.
            EXPECT_EQ(rig::readFile(victim), "precious\n") << victim;
            EXPECT_EQ(modeOf(victim), 0644) << victim;
        }
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        if (c.kind == OwnButOpen) {
            // Narrowed in place; what stood at the names is gone.
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_TRUE(fs::is_empty(folder));
        } else {
            // Left exactly as found, links and all.
            EXPECT_EQ(c.kind == Link, S_ISLNK(info.st_mode));
            ASSERT_EQ(::lstat(planted.c_str(), &info), 0);
            // Foreign keeps uid 65534; the other kinds belong to the root user running the test.
            EXPECT_EQ(info.st_uid, c.kind == Foreign ? 65534u : 0u);
            for (const char* ext : c.links)
                EXPECT_TRUE(fs::is_symlink(planted + "/" + base + ext)) << ext;
        }
        // The private folder of the upload does not outlive it.
        Names entries;
        for (const auto& entry : fs::directory_iterator(path("staging")))
            entries.push_back(entry.path().filename().string());
        // Any private folder made beside staging/inspector was removed after the upload.
        EXPECT_EQ(entries, Names{"inspector"});
    }

    // With no private folder to be had, nothing runs and the reason is told.
    ASSERT_TRUE(rig::writeFile(path("plain"), ""));
    LogUpload::Settings s = settings();
    s.stagingPath = path("plain/inspector");
    const size_t calls = fakeCalls("journalctl").size();
    const Outcome o = upload(period, s);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "Upload failed : Staging folder '" + s.stagingPath +
                          "' cannot be used (Not a directory) and no private one could be made "
                          "beside it : Not a directory");
    // journalctl was never called, so the run stopped before collecting.
    EXPECT_EQ(fakeCalls("journalctl").size(), calls);
}

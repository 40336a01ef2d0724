/*
 * Tests the FTP update source against a local FTP peer. Each test writes the update section of a
 * Config, builds a TestFtp over it, and connects a Recorder to the source's three signals. It then
 * starts a check or download and waits on that signal's semaphore before comparing the recorded
 * lines. The peer can stall, refuse passive mode, fail SIZE, or replace and reorder its listing.
 * It records every command it receives, so tests check what the source asked the server for as
 * well as what it reported. The fixture makes the stage and storage/software directories before
 * each test and drops the config before the peer.
 */
#include "FtpSource.h"

#include "Config.h"
#include "FtpPeer.h"
#include "Packages.h"
#include "Rig.h"
#include "String.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using pkgtest::Kind;
using Update::Package;

namespace {

// Bounds every semaphore wait at 30 seconds, so a source that never answers fails the test instead
// of hanging it.
const int kWaitMs = 30000;
// Prefix of a long-format listing line; appending a name and CRLF gives one entry that the peer
// can return in place of its real listing.
const std::string kListLine = "-rw-r--r--   1 owner group     1000 Jan 01 10:00 ";

// Reaches the progress step and the timer, which the source keeps to itself.
class TestFtp : public Update::Sources::FTP {
public:
    using FTP::FTP;
    using FTP::reportProgress;
    // Tells whether the periodic-check timer is armed; PeriodicCheck uses it to see init calls and
    // configuration changes start and stop the timer.
    bool timerRunning() const { return checkTimer.running(); }
    // Gives the timer's timeout signal to the test, so a counter can be connected after the
    // source's own slot.
    Signal<>& expiry() { return checkTimer.timeout; }
};

// Everything a source emitted, one text per emission.
struct Recorder {
    // Slots may fire on the source's worker thread, so every access to the fields goes through the
    // mutex. Each emission appends one formatted line in arrival order, so a whole sequence can be
    // compared with one expected vector.
    explicit Recorder(Update::Source& source) {
        source.checkComplete.connect([this](Update::Source*, std::shared_ptr<Package> pkg, bool ok,
                                            const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex);
            // Last package passed by checkComplete, null when the source passed none; tests read
            // it only after waitCheck.
            checked = pkg;
            events.push_back(String::format("check %d %s", ok ? 1 : 0, message.c_str()));
        });
        source.downloadProgress.connect([this](Update::Source*, std::shared_ptr<Package>,
                                               int percent, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            // Raw percents are kept apart from the text, so ProgressOfRealTransfers can check the
            // steps as numbers.
            percents.push_back(percent);
            events.push_back(String::format("progress %d %s", percent, text.c_str()));
        });
        source.downloadComplete.connect(
            [this](Update::Source*, std::shared_ptr<Package>, bool ok, const std::string& message) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(String::format("complete %d %s", ok ? 1 : 0, message.c_str()));
            });
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy taken under the lock, so callers can iterate while the worker keeps
        // emitting.
        return events;
    }
    // Without the intermediate "x/y MB" reports, whose number depends on how
    // the bytes arrive.
    std::vector<std::string> fixed() {
        // For example, "progress 50 2.5/5.0 MB" is dropped and "progress 100 Verifying" is kept;
        // the size test keeps compare's start position inside shorter strings.
        std::vector<std::string> out;
        for (const std::string& e : all())
            if (e.size() < 3 || e.compare(e.size() - 3, 3, " MB") != 0)
                out.push_back(e);
        return out;
    }

    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<int> percents;
    std::shared_ptr<Package> checked;
};

class FtpSourceTest : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        // Both directories exist before the Config is made, and configure points the storage and
        // staging settings at them.
        rig::makeDirs(path("stage"));
        rig::makeDirs(path("storage/software"));
        m_config = std::make_unique<tuvik::Config>(path("wendro.conf"));
    }
    void TearDown() override {
        // The config goes first, then the peer, then the base rig that owns the paths.
        m_config.reset();
        m_peer.reset();
        rig::RigTest::TearDown();
    }

    // Assigning replaces any earlier peer, so a test can restart with other options; path("ftp")
    // stays the same, so files served before a restart remain under the new root.
    rig::FtpPeer& startPeer(rig::FtpPeer::Options options = {}) {
        m_peer = std::make_unique<rig::FtpPeer>(path("ftp"), options);
        // A failed start is only EXPECTed and carries the peer's log, so the test reports it and
        // goes on.
        EXPECT_TRUE(m_peer->start()) << m_peer->log();
        rig::makeDirs(m_peer->root() + "/pkgs");
        return *m_peer;
    }

    // The update section pointing at the peer's "pkgs" directory.
    void configure(const std::string& url, const std::string& mode = "passive", int intervalSec = 0,
                   int timeoutSec = 10) {
        // Reads the current settings and writes back only the directory and FTP fields;
        // AutoModeDetection and PeriodicCheck rely on a source built earlier noticing this
        // setUpdate.
        tuvik::Config::UpdateSettings u = m_config->update();
        u.storage = path("storage");
        u.staging = path("stage");
        u.ftpUrl = url;
        u.ftpMode = mode;
        u.ftpIntervalSec = intervalSec;
        u.ftpTimeoutSec = timeoutSec;
        m_config->setUpdate(u);
    }
    std::string pkgsUrl() const { return m_peer->url("pkgs/"); }

    // Each source shares the fixture's Config, so later configure calls reach it.
    std::shared_ptr<TestFtp> makeSource() { return std::make_shared<TestFtp>(*m_config); }

    // A real package archive on the server; its file name.
    std::string serve(const std::string& version, const std::string& blob = "payload") {
        // buildPackage chooses the archive's file name; serve keeps only the part after the last
        // slash, the name the source sees in a listing.
        std::string full = pkgtest::buildPackage(m_peer->root() + "/pkgs", version, Kind::Zip,
                                                 {{"install.sh", "exit 0\n"}, {"blob", blob}});
        return full.substr(full.rfind('/') + 1);
    }
    std::string remote(const std::string& name) const { return m_peer->root() + "/pkgs/" + name; }
    std::string local(const std::string& name) const { return path("storage/software/" + name); }
    // The package describes the local storage path the download writes to, built with 0 as the
    // second argument of fromFile.
    std::shared_ptr<Package> packageFor(const std::string& name) {
        auto pkg = std::make_shared<Package>();
        pkg->fromFile(local(name), 0);
        return pkg;
    }

    static void waitCheck(Update::Source& source) {
        // ASSERT inside a helper returns only from the helper, so callers go on to their next line
        // even after a timeout.
        ASSERT_TRUE(source.checkComplete.semaphore.Wait(kWaitMs));
    }
    static void waitDownload(Update::Source& source) {
        ASSERT_TRUE(source.downloadComplete.semaphore.Wait(kWaitMs));
    }

    std::unique_ptr<tuvik::Config> m_config;
    std::unique_ptr<rig::FtpPeer> m_peer;
};

// Bytes that do not compress, so the archive keeps the size of its member.
std::string noise(size_t size) {
    // Linear congruential steps with a fixed seed, taking the top byte of each state, so every run
    // gets the same bytes.
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Every case uses a fresh source and recorder against the same running peer and expects exactly
// one checkComplete.
TEST_F(FtpSourceTest, CheckResults) {
    rig::FtpPeer& peer = startPeer();
    const std::string high = serve("1.2.4");
    const std::string low = serve("1.2.3");
    rig::makeDirs(peer.root() + "/empty");
    rig::makeDirs(peer.root() + "/bad");
    rig::writeFile(peer.root() + "/bad/notapackage.sys", "x");
    rig::makeDirs(peer.root() + "/hostile");

    struct Case {
        const char* label;
        std::string url;
        std::string listText; // replaces the listing when set
        std::vector<std::string> order;
        std::string expected; // the one checkComplete
        std::string version;  // of the package passed, "-" for none
    };
    // Four names that carry shell substitution, command separators or a leading dot; the case
    // expects none to be chosen, and the end of the test expects no hostile_marker file anywhere
    // under the test directory.
    const std::string hostileList = kListLine + "1.2.9_$(touch${IFS}hostile_marker).sys\r\n" +
                                    kListLine + "x;touch${IFS}hostile_marker;.sys\r\n" + kListLine +
                                    ".1.2.9_abc.sys\r\n" + kListLine +
                                    "1.2.9_`touch${IFS}hostile_marker`.sys\r\n";
    // In "unparsable name", version "" means a package was passed whose version is empty; "-" is
    // kept for no package. "last listed wins" lists 1.2.4 before 1.2.3 and expects 1.2.3, so the
    // choice follows listing order, not the higher version.
    const Case cases[] = {
        {"empty URL", "", "", {}, "check 0 FTP server not configured", "-"},
        {"empty directory",
         peer.url("empty/"),
         "",
         {},
         "check 0 No files available in remote FTP path",
         "-"},
        {"listing fails",
         peer.url("missing/"),
         "",
         {},
         "check 0 No files available in remote FTP path",
         "-"},
        {"unparsable name", peer.url("bad/"), "", {}, "check 0 Update package is invalid", ""},
        {"only hostile names",
         peer.url("hostile/"),
         hostileList,
         {},
         "check 0 No files available in remote FTP path",
         "-"},
        {"last listed wins", pkgsUrl(), "", {high, low}, "check 1 Update available", "1.2.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        configure(c.url);
        // An empty listText sends the peer back to listing the real directory.
        if (c.listText.empty())
            peer.clearListText();
        else
            peer.setListText(c.listText);
        peer.setListOrder(c.order);
        // Clearing the recorded commands limits the RETR and SIZE counts to this case.
        peer.clearCommands();
        auto source = makeSource();
        Recorder recorder(*source);
        source->check();
        waitCheck(*source);
        EXPECT_EQ(recorder.all(), std::vector<std::string>{c.expected});
        std::shared_ptr<Package> pkg = recorder.checked;
        EXPECT_EQ(pkg ? pkg->version() : "-", c.version);
        // Only a listed, safe name is ever asked for.
        EXPECT_EQ(peer.commands("RETR").size(), 0u);
        // With no package chosen, even the SIZE query must not be sent; a chosen package may be
        // sized, as CheckBuildsPackageFromListedFile expects.
        if (c.version == "-") {
            EXPECT_EQ(peer.commands("SIZE").size(), 0u);
        }
    }
    // Searches the whole test directory, because a command run from a listed name could have
    // created the marker anywhere.
    EXPECT_TRUE(pkgtest::findFiles(dir(), "hostile_marker").empty());
}

// The package from a check names the local storage path to download to, carries the remote file's
// byte size and is of type Software.
TEST_F(FtpSourceTest, CheckBuildsPackageFromListedFile) {
    startPeer();
    const std::string name = serve("2.0.1");
    configure(pkgsUrl());
    auto source = makeSource();
    Recorder recorder(*source);
    source->check();
    waitCheck(*source);
    ASSERT_TRUE(recorder.checked);
    EXPECT_EQ(recorder.checked->filepath(), local(name));
    EXPECT_EQ(recorder.checked->size(), rig::readFile(remote(name)).size());
    EXPECT_EQ(recorder.checked->type(), Package::Software);
}

// A download's answer may ask for the next operation at once: the operation
// is let go of before the answer, so that check is served, not refused.
TEST_F(FtpSourceTest, ACheckAskedFromADownloadsAnswerIsServed) {
    startPeer();
    const std::string name = serve("1.0.0");
    configure(pkgsUrl());
    auto source = makeSource();
    Recorder recorder(*source);
    // Connected after the Recorder, so "complete 1 Success" is recorded before the check's line.
    // The expected sequence has no "Another operation is in progress", so the check started from
    // this slot is not refused.
    source->downloadComplete.connect(
        [&](Update::Source*, std::shared_ptr<Package>, bool, const std::string&) {
            source->check();
            // Held here, as an updater's slot would be, until the check answers.
            source->checkComplete.semaphore.Wait(kWaitMs);
        });
    source->download(packageFor(name));
    waitDownload(*source);
    EXPECT_EQ(recorder.fixed(), (std::vector<std::string>{
                                    "progress 0 Starting download",
                                    "progress 100 Verifying",
                                    "progress 100 Verified",
                                    "complete 1 Success",
                                    "check 1 Update available",
                                }));
}

// Timeout 3 s bounds the stalled operation, so each held lock is released by a failure and not by
// the test.
TEST_F(FtpSourceTest, OneOperationAtATime) {
    rig::FtpPeer::Options options;
    options.stall = true;
    rig::FtpPeer& peer = startPeer(options);
    const std::string name = serve("1.0.0");
    configure(pkgsUrl(), "passive", 0, 3);
    auto source = makeSource();
    Recorder recorder(*source);

    // A stalled transfer holds the lock: a check is refused.
    source->download(packageFor(name));
    // Waiting for RETR ensures the download already holds the operation lock before the check is
    // asked.
    ASSERT_TRUE(rig::waitUntil([&] { return !peer.commands("RETR").empty(); }));
    source->check();
    // The refused check answers at once, so its line comes before the download's failure in the
    // expected order.
    waitCheck(*source);
    waitDownload(*source);
    EXPECT_EQ(recorder.fixed(), (std::vector<std::string>{
                                    "progress 0 Starting download",
                                    "check 0 Another operation is in progress",
                                    "complete 0 Download failed",
                                }));

    // A stalled listing holds it: a download is refused.
    Recorder second(*source);
    // The first Recorder stays connected; only the second one's lines are compared, so the first
    // half's events are left out.
    source->check();
    ASSERT_TRUE(rig::waitUntil([&] { return !peer.commands("LIST").empty(); }));
    // The stalled LIST holds the lock, so this download is refused at once. The check then times
    // out with the same text as a failed listing.
    source->download(packageFor(name));
    waitDownload(*source);
    waitCheck(*source);
    EXPECT_EQ(second.all(), (std::vector<std::string>{
                                "complete 0 Another operation is in progress",
                                "check 0 No files available in remote FTP path",
                            }));
}

// Timeout 2 s ends the stalled transfer; nothing waits on downloadComplete, so the expected lines
// prove that dropping the source waited for the worker to answer.
TEST_F(FtpSourceTest, DroppedSourceWaitsForItsWorker) {
    rig::FtpPeer::Options options;
    options.stall = true;
    rig::FtpPeer& peer = startPeer(options);
    const std::string name = serve("1.0.0");
    configure(pkgsUrl(), "passive", 0, 2);
    auto source = makeSource();
    Recorder recorder(*source);
    source->download(packageFor(name));
    ASSERT_TRUE(rig::waitUntil([&] { return !peer.commands("RETR").empty(); }));

    // The worker still uses the source and the configuration: the answer
    // comes before the source is gone.
    source.reset();
    EXPECT_EQ(recorder.fixed(), (std::vector<std::string>{"progress 0 Starting download",
                                                          "complete 0 Download failed"}));
}

TEST_F(FtpSourceTest, Download) {
    rig::FtpPeer& peer = startPeer();
    const std::string good = serve("1.0.0", noise(20000));
    // A file whose name announces another checksum than its own.
    const std::string wrong = "1.0.1_0123456789abcdef0123456789abcdef.sys";
    // The same bytes under a name that announces another checksum, so only verification can fail;
    // the case expects the local file to be deleted.
    rig::writeFile(remote(wrong), rig::readFile(remote(good)));
    const std::string content = rig::readFile(remote(good));
    // The first half of the archive, placed locally as a partial download; with content of N
    // bytes, the resume offset expected is N/2.
    const std::string half = content.substr(0, content.size() / 2);
    configure(pkgsUrl());

    const std::vector<std::string> fresh = {"progress 0 Starting download",
                                            "progress 100 Verifying", "progress 100 Verified",
                                            "complete 1 Success"};
    enum Local { None, Whole, Half };
    struct Case {
        const char* label;
        std::string name;
        Local present;
        bool remoteGone;
        std::vector<std::string> expected;
        std::string after; // the local file after, "-" when gone
        std::string rest;  // the REST offset asked, "" for none
    };
    // "present and good" expects a lone success and no RETR; "partial resumed" expects one REST at
    // half.size(); "failed transfer keeps the partial file" renames the remote file away, so RETR
    // fails and the half stays; "no file name" fails before any progress.
    const Case cases[] = {
        {"fresh", good, None, false, fresh, content, ""},
        {"present and good", good, Whole, false, {"complete 1 Success"}, content, ""},
        {"partial resumed", good, Half, false, fresh, content, std::to_string(half.size())},
        {"bad checksum",
         wrong,
         None,
         false,
         {"progress 0 Starting download", "progress 100 Verifying", "complete 0 Verify failed"},
         "-",
         ""},
        {"failed transfer keeps the partial file",
         good,
         Half,
         true,
         {"progress 0 Starting download", "complete 0 Download failed"},
         half,
         ""},
        {"no file name", "", None, false, {"complete 0 Download failed"}, "-", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string target = c.name.empty() ? "" : local(c.name);
        if (!target.empty()) {
            // Clears the file left by the previous case, so each case starts from the state it
            // declares.
            std::remove(target.c_str());
            if (c.present != None)
                rig::writeFile(target, c.present == Whole ? content : half);
        }
        std::string moved = remote(good) + ".away";
        // The rename is undone at the end of the iteration, so later cases find the remote file
        // again.
        if (c.remoteGone)
            std::rename(remote(good).c_str(), moved.c_str());
        peer.clearCommands();

        auto source = makeSource();
        Recorder recorder(*source);
        source->download(c.name.empty() ? std::make_shared<Package>() : packageFor(c.name));
        waitDownload(*source);
        EXPECT_EQ(recorder.fixed(), c.expected);
        if (!target.empty()) {
            if (c.after == "-")
                EXPECT_FALSE(rig::fileExists(target));
            else
                EXPECT_EQ(rig::readFile(target), c.after);
        }
        // curl may send "REST 0" before a whole transfer.
        std::vector<std::string> offsets;
        // Only nonzero offsets count as resumes, so a whole transfer expects an empty list.
        for (const std::string& offset : peer.commands("REST"))
            if (offset != "0")
                offsets.push_back(offset);
        EXPECT_EQ(offsets,
                  c.rest.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.rest});
        if (c.present == Whole) {
            // An already complete local file must be verified without fetching it again.
            EXPECT_TRUE(peer.commands("RETR").empty());
        }
        if (c.remoteGone)
            std::rename(moved.c_str(), remote(good).c_str());
    }
}

// Calls reportProgress directly, with no server. The cases show a report is sent only when the
// percent rises by five or more over the last one sent: 3 and 4 are held back, 5 goes out, 9 is
// held back, 10 and 15 go out.
TEST_F(FtpSourceTest, ProgressStepsOfMoreThanFourPoints) {
    struct Case {
        const char* label;
        std::vector<std::pair<unsigned int, unsigned int>> calls;
        std::vector<std::string> expected;
    };
    // Megabytes are 1,000,000 bytes: 2500000 of 5000000 gives 50 and "2.5/5.0 MB". 4000000000
    // times 100 does not fit in 32 bits, yet 100 is expected. A total of 0 gives no report.
    const Case cases[] = {
        {"small steps are held back",
         {{3, 100}, {4, 100}, {5, 100}, {9, 100}, {10, 100}, {15, 100}},
         {"progress 5 0.0/0.0 MB", "progress 10 0.0/0.0 MB", "progress 15 0.0/0.0 MB"}},
        {"decimal megabytes", {{2500000, 5000000}}, {"progress 50 2.5/5.0 MB"}},
        {"no 32-bit overflow", {{4000000000u, 4000000000u}}, {"progress 100 4000.0/4000.0 MB"}},
        {"unknown total", {{1000, 0}, {5000000, 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty URL is enough, because reportProgress needs only a configured source.
        configure("");
        auto source = makeSource();
        Recorder recorder(*source);
        auto pkg = std::make_shared<Package>();
        for (const auto& call : c.calls)
            source->reportProgress(pkg, call.first, call.second);
        EXPECT_EQ(recorder.all(), c.expected);
    }
}

TEST_F(FtpSourceTest, ProgressOfRealTransfers) {
    // Size unknown: only the fixed reports.
    rig::FtpPeer::Options options;
    // With SIZE failing, the total is unknown; all() is compared unfiltered, so not one "MB" line
    // may appear.
    options.failSize = true;
    startPeer(options);
    const std::string small = serve("1.0.0", noise(300000));
    configure(pkgsUrl());
    {
        auto source = makeSource();
        Recorder recorder(*source);
        source->download(packageFor(small));
        waitDownload(*source);
        EXPECT_EQ(recorder.all(), (std::vector<std::string>{
                                      "progress 0 Starting download", "progress 100 Verifying",
                                      "progress 100 Verified", "complete 1 Success"}));
    }

    // A 2 MB transfer rises in steps of 5 or more and never falls.
    startPeer();
    const std::string big = serve("1.0.1", noise(2000000));
    configure(pkgsUrl());
    auto source = makeSource();
    Recorder recorder(*source);
    source->download(packageFor(big));
    waitDownload(*source);
    std::vector<int> percents;
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        percents = recorder.percents;
    }
    ASSERT_EQ(recorder.all().back(), "complete 1 Success");
    // 0 "Starting download" first, then the transfer's own, then 100, 100.
    ASSERT_GE(percents.size(), 5u);
    // Drops the leading "Starting download" 0 and the trailing Verifying and Verified 100s; the
    // size assert guarantees at least two transfer reports remain.
    std::vector<int> transfer(percents.begin() + 1, percents.end() - 2);
    EXPECT_GE(transfer.front(), 5);
    for (size_t i = 1; i < transfer.size(); ++i)
        EXPECT_GE(transfer[i] - transfer[i - 1], 5) << i;
    EXPECT_LE(transfer.back(), 100);
}

// Each case serves its own version because restarted peers share a root that keeps earlier
// archives. Refused passive mode is expected to give "active"; a stopped server leaves the word
// "auto".
TEST_F(FtpSourceTest, AutoModeDetection) {
    struct Case {
        const char* label;
        bool refusePassive;
        bool stopped;
        std::string mode;
        std::string version; // one per case: the served directory is kept
    };
    const Case cases[] = {
        {"passive answered", false, false, "passive", "1.0.0"},
        {"passive refused", true, false, "active", "1.0.1"},
        {"server gone", false, true, "auto", "1.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        rig::FtpPeer::Options options;
        options.refusePassive = c.refusePassive;
        rig::FtpPeer& peer = startPeer(options);
        const std::string name = serve(c.version);
        configure(pkgsUrl(), "auto");
        if (c.stopped)
            peer.stop();
        auto source = makeSource();
        // Before any check, mode() gives the configured word.
        EXPECT_EQ(source->mode(), "auto");
        Recorder recorder(*source);
        source->check();
        waitCheck(*source);
        EXPECT_EQ(source->mode(), c.mode);
        if (c.stopped)
            continue;
        // The detected mode carries the download.
        EXPECT_EQ(recorder.all(), std::vector<std::string>{"check 1 Update available"});
        // The download reuses the package from the check, so it runs in the detected mode.
        source->download(recorder.checked);
        waitDownload(*source);
        EXPECT_EQ(recorder.all().back(), "complete 1 Success");
        EXPECT_EQ(rig::readFile(local(name)), rig::readFile(remote(name)));
        // Removing the local copy stops the next case from finding an already present file.
        std::remove(local(name).c_str());

        // A configuration change brings the configured word back.
        configure(pkgsUrl(), "auto", 0, 11);
        EXPECT_EQ(source->mode(), "auto");
    }
}

TEST_F(FtpSourceTest, PeriodicCheck) {
    rig::FtpPeer& peer = startPeer();
    configure(peer.url("pkgs/"), "passive", 1);
    auto source = makeSource();
    tuvik::Config::UpdateSettings settings = m_config->update();
    // Three init calls with the same settings; the later comparison of checks with expiries would
    // catch an expiry that started more than one check.
    source->init(settings);
    source->init(settings);
    source->init(settings);
    ASSERT_TRUE(source->timerRunning());

    // Both slots run off the test thread, so the counters share this mutex.
    std::mutex mutex;
    int checks = 0, expiries = 0;
    source->checkComplete.connect(
        [&](Update::Source*, std::shared_ptr<Package>, bool, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++checks;
        });
    // Runs after the source's own slot, so each expiry counts its checks first.
    source->expiry().connect([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++expiries;
    });
    // Waits for three checks, then for at least three expiries.
    for (int i = 0; i < 3; ++i)
        waitCheck(*source);
    ASSERT_TRUE(rig::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return expiries >= 3;
    }));

    // 0 and less stop it, through the configuration as well as directly.
    settings.ftpIntervalSec = 0;
    configure(peer.url("pkgs/"), "passive", 0);
    EXPECT_FALSE(source->timerRunning());
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(checks, expiries);
    }
    // Here init is called directly: 0 keeps the timer stopped, 1 starts it again, and -5 stops it.
    source->init(settings);
    settings.ftpIntervalSec = 1;
    source->init(settings);
    EXPECT_TRUE(source->timerRunning());
    settings.ftpIntervalSec = -5;
    source->init(settings);
    EXPECT_FALSE(source->timerRunning());
    // Drains posts from checks already finished, so the 2.5 s wait sees only new checks; none
    // should come once the 1 s timer is stopped.
    while (source->checkComplete.semaphore.Wait(0)) {
    }
    EXPECT_FALSE(source->checkComplete.semaphore.Wait(2500));
}

} // namespace

/*
 * Tests of the updater: how it compares versions, how long it waits, when it takes a remote
 * package or a download, how a check runs through sources to a pending package, and how install,
 * the pending file and the history behave. ScriptedSource answers checks and downloads on threads
 * of its own and records every notify call, so tests can read what each source was told.
 * TestUpdater reaches protected state, and Recorder keeps each signal the updater emits as one
 * line of text. UpdaterTest builds each updater on the temp dir. Its TearDown joins every source
 * thread before the updater goes, so no late emission reaches a destroyed object.
 */
#include "Updater.h"

#include "Config.h"
#include "FtpPeer.h"
#include "FtpSource.h"
#include "Packages.h"
#include "Rig.h"
#include "String.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

using pkgtest::Kind;
using Update::Package;
using Update::Updater;
using PackagePtr = std::shared_ptr<Package>;

namespace {

const int kWaitMs = 30000;

// A null package shows as "-", so an event with no current package reads "DOWNLOADING - -> 1.2.3".
std::string versionOf(const PackagePtr& pkg) {
    return pkg ? pkg->version() : "-";
}

// A package that needs no file (the decision rules look at versions only),
// its version kept as written.
PackagePtr named(const std::string& version) {
    // The record's path names a file that is not there, so only its version can be relied on.
    // Status Pending, type software and size 100 are fields that the pending-file test later
    // replaces by their text.
    auto pkg = std::make_shared<Package>();
    pkg->fromCSV(version + ",Pending,Release v" + version +
                 ",2026-01-01 00:00:00,1970-01-01 00:00:00,MD5,abc,/nowhere/" + version +
                 "_abc.sys,software,100,");
    return pkg;
}

// A source that answers as the test says, each answer and each download on
// a thread of its own, and records what the updater told it.
class ScriptedSource : public Update::Source {
public:
    // The name shows up in the updater's log lines, as in "source=Late".
    explicit ScriptedSource(const std::string& name = "Scripted") : Source(name) {}
    // Joins the source's threads, so none of them still emits through this object once it is gone.
    ~ScriptedSource() override { finish(); }

    // What the next checks answer; `silent` answers nothing at all.
    void offer(PackagePtr pkg, int delayMs = 0) {
        // check() and download() read these fields under the same mutex, so a later offer never
        // changes an answer that has already started.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_offer = std::move(pkg);
        m_delayMs = delayMs;
        // An offer also undoes an earlier silence().
        m_silent = false;
    }
    void silence() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_silent = true;
    }
    // How the next downloads end; held ones wait for release().
    void downloadsEnd(bool ok, const std::string& message = "") {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ok = ok;
        // With no message given, the text follows the result: downloadsEnd(false) ends downloads
        // with "Download failed", and downloadsEnd(true) ends them with "Success".
        m_message = message.empty() ? (ok ? "Success" : "Download failed") : message;
    }
    void hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Download threads wait on this flag before they emit anything. The hold covers downloads
        // that are already waiting as well as later ones.
        m_hold = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = false;
        // Wakes every waiting download thread. Each one checks the flag again through its wait
        // predicate.
        m_released.notify_all();
    }
    // Joins every thread the source started.
    void finish() {
        // Releases first, because a held download thread never ends and joining it would block
        // forever.
        release();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The threads are swapped out under the lock and joined outside it. A download thread
            // takes m_mutex to wait, so joining while holding it could block both sides.
            threads.swap(m_threads);
        }
        for (std::thread& t : threads)
            t.join();
    }

    void check() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Every call counts, silent or not, so tests can see whether a source was asked at all.
        ++m_checks;
        // A silent source emits no checkComplete at all. This lets the updater's answer wait run
        // out.
        if (m_silent)
            return;
        PackagePtr pkg = m_offer;
        int delay = m_delayMs;
        // The answer comes after the delay on a new thread. It reports "found" exactly when a
        // package is offered.
        m_threads.emplace_back([this, pkg, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            checkComplete.emit(this, pkg, pkg != nullptr,
                               pkg ? "Update available" : "No updates available");
        });
    }
    void download(PackagePtr pkg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The event is recorded at the call, before the thread starts, so downloads() counts a
        // download even while it is held.
        m_events.push_back("download " + versionOf(pkg));
        // The result and message are taken as they stand now. A later downloadsEnd only affects
        // downloads started after it.
        bool ok = m_ok;
        std::string message = m_message;
        m_threads.emplace_back([this, pkg, ok, message] {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // A held download blocks here until release() clears the flag.
                m_released.wait(lock, [this] { return !m_hold; });
            }
            // Every download emits these two progress steps and then its end. The recorder checks
            // in the tests expect exactly this order.
            downloadProgress.emit(this, pkg, 0, "Starting download");
            downloadProgress.emit(this, pkg, 100, "Verifying");
            downloadComplete.emit(this, pkg, ok, message);
        });
    }

    // Each notify records its state with the current and target versions. Both download and verify
    // failures show as "FAILED".
    void notifyDownloadStarted(PackagePtr current, PackagePtr target) override {
        note("DOWNLOADING", current, target);
    }
    void notifyDownloadFinished(PackagePtr current, PackagePtr target, bool ok) override {
        note(ok ? "DOWNLOADED" : "FAILED", current, target);
    }
    void notifyVerifyFinished(PackagePtr current, PackagePtr target, bool ok) override {
        note(ok ? "VERIFIED" : "FAILED", current, target);
    }
    void notifyUpdateStarted(PackagePtr current, PackagePtr target) override {
        note("UPDATING", current, target);
    }
    void notifyUpdateFinished(PackagePtr current, PackagePtr target, bool ok) override {
        note(ok ? "UPDATED" : "FAILED", current, target);
    }

    // Returns a copy taken under the lock, so callers can walk it while threads keep appending.
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    void clearEvents() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    int checks() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_checks;
    }
    int downloads() const {
        int n = 0;
        // rfind from position 0 is a prefix test. Only lines that start with "download " count,
        // never the notify lines.
        for (const std::string& e : events())
            n += e.rfind("download ", 0) == 0;
        return n;
    }

private:
    // Events read "STATE current -> target", with "-" for a missing package.
    void note(const char* state, const PackagePtr& current, const PackagePtr& target) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::string(state) + " " + versionOf(current) + " -> " +
                           versionOf(target));
    }

    // Mutable, so the const getters can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::vector<std::thread> m_threads;
    std::vector<std::string> m_events;
    PackagePtr m_offer;
    int m_delayMs = 0;
    bool m_silent = false;
    bool m_ok = true;
    bool m_hold = false;
    std::string m_message = "Success";
    int m_checks = 0;
};

// Reaches the failure record, the retry timer and the busy flag.
class TestUpdater : public Updater {
public:
    using Updater::Updater;
    // Adds a failure record dated the given number of seconds back, with no package. canDownload
    // measures its intervals against these records.
    void failedAgo(int seconds) {
        DateTime when = DateTime::currentDateTime();
        when.addSeconds(-seconds);
        failedDownloads.emplace_back(when, nullptr);
    }
    size_t failures() const { return failedDownloads.size(); }
    bool retryRunning() const { return retryTimer.running(); }
    bool busy() const { return downloadBusy.load(); }
};

// What the updater emitted, one text per emission.
struct Recorder {
    // Each lambda holds this, so the Recorder must outlive the updater's emissions. make()
    // replaces both together.
    explicit Recorder(Updater& updater) {
        updater.updateAvailable.connect(
            [this](PackagePtr pkg) { add("available " + versionOf(pkg)); });
        updater.progress.connect([this](PackagePtr pkg, int percent, const std::string& text) {
            // Progress lines read "progress <version> <percent> <text>".
            add(String::format("progress %s %d %s", versionOf(pkg).c_str(), percent, text.c_str()));
        });
        updater.complete.connect([this](PackagePtr pkg, bool ok, const std::string& text) {
            // Complete lines read "complete <version> 1|0 <text>", so "complete 1.2.3 1 Success"
            // is a successful install.
            add(String::format("complete %s %d %s", versionOf(pkg).c_str(), ok ? 1 : 0,
                               text.c_str()));
        });
    }
    void add(const std::string& text) {
        // Signals can fire on the sources' threads, so every access goes through the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(text);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

class UpdaterTest : public rig::RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        // The log is copied into a file. Tests note its size before an action and search only what
        // comes after.
        log = std::make_unique<mqtttest::LogCopy>(path("log"));
        rig::makeDirs(path("packages"));
    }
    void TearDown() override {
        // Joins every source thread first. The updater is destroyed only after that, then the
        // sources, with the log last.
        for (auto& s : scripted)
            s->finish();
        updater.reset();
        scripted.clear();
        log.reset();
        RigTest::TearDown();
    }

    std::string storage() const { return path("storage/software"); }
    // The pending package's record is kept in this file.
    std::string lockFile() const { return storage() + "/install.lock"; }

    // An updater on the temp dir, not yet initialised.
    TestUpdater& make() {
        // Each call replaces the updater, so the cases of one test each get a fresh one. The old
        // updater is destroyed here.
        updater = std::make_unique<TestUpdater>("Software");
        updater->setStoragePath(storage());
        updater->setStagePath(path("staging/software"));
        // The new Recorder is tied to the new updater. The old one goes with the updater it
        // listened to.
        recorder = std::make_unique<Recorder>(*updater);
        return *updater;
    }
    ScriptedSource& addScripted(const std::string& name = "Scripted") {
        // The fixture keeps its own shared pointer, so TearDown can finish the source even after
        // the updater has let it go.
        scripted.push_back(std::make_shared<ScriptedSource>(name));
        updater->addSource(scripted.back());
        return *scripted.back();
    }

    // A real archive whose install.sh records its runs in "runs" and exits
    // with the code; the package as the FTP source would see it.
    PackagePtr package(const std::string& version, int exitCode = 0) {
        // Builds a zip archive whose install.sh appends its run to "runs" and exits with exitCode.
        std::string file = pkgtest::buildPackage(
            path("packages"), version, Kind::Zip,
            {{"install.sh", pkgtest::installScript(path("runs"), version, exitCode)}});
        auto pkg = std::make_shared<Package>();
        pkg->fromFile(file, 0);
        return pkg;
    }
    // History records of the version with the status.
    void writeHistory(const std::vector<std::pair<std::string, Package::Status>>& entries) {
        std::string text;
        for (const auto& entry : entries) {
            // Each entry becomes a CSV line of bundles.ini with the given status. This is the
            // history that init reads.
            PackagePtr pkg = named(entry.first);
            pkg->setStatus(entry.second);
            text += pkg->toCSV() + "\n";
        }
        rig::makeDirs(storage());
        // An ASSERT here returns only from this helper. The calling test goes on, with the failure
        // recorded.
        ASSERT_TRUE(rig::writeFile(storage() + "/bundles.ini", text));
    }

    // Runs the check on a thread of its own; false when it did not return in time.
    bool checkReturns(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // The check runs on another thread, and this waits at most the limit for it to return.
        auto done = std::async(std::launch::async, [this] { updater->check(); });
        return done.wait_for(limit) == std::future_status::ready;
    }

    std::unique_ptr<mqtttest::LogCopy> log;
    std::unique_ptr<TestUpdater> updater;
    std::unique_ptr<Recorder> recorder;
    std::vector<std::shared_ptr<ScriptedSource>> scripted;
};

} // namespace

// Separators '.' and '_' split versions into decimal pieces, and a missing piece counts as 0:
// "1.2" equals "1.2.0", and "1.08" beats "1.07". "1.0x10" is below "1.1", so that piece reads as
// 0. "1..2" equals "1.2", so an empty piece between dots does not count. A null package is below
// any version, and the empty string equals null.
TEST(UpdaterVersions, ComparesEveryPieceAsADecimalNumber) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1},
        {"1.2", "1.2.0", 0},
        {"2", "1.9.9", 1},
        {nullptr, "0.0.1", -1},
        {"1_2_3", "1.2.3", 0},
        {"1.2.3", "1.2.4", -1},
        // Leading zeros are no octal or hex prefix.
        {"1.08", "1.07", 1},
        {"1.010", "1.9", 1},
        {"1.0x10", "1.1", -1},
        {"1.09", "1.9", 0},
        {"1..2", "1.2", 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(String::format("%s vs %s", c.a ? c.a : "null", c.b ? c.b : "null"));
        auto make = [](const char* version) { return version ? named(version) : nullptr; };
        EXPECT_EQ(Updater::compareVersions(make(c.a), make(c.b)), c.expected);
        // Swapping the two sides must flip the sign, so every case also checks symmetry.
        EXPECT_EQ(Updater::compareVersions(make(c.b), make(c.a)), -c.expected);
    }
}

// The wait is the transfer limit plus 30 s, in ms: 10 s gives (10 + 30) * 1000 = 40000. Zero or a
// negative limit gives 330000 ms, as if the limit were 300 s. 2147483 s gives 2147513000 ms, which
// is above INT_MAX, so the result is capped at 2147483647.
TEST(UpdaterWaits, DownloadWaitIsTheTransferLimitAndAMargin) {
    EXPECT_EQ(Updater::downloadWaitMs(10), 40000);
    EXPECT_EQ(Updater::downloadWaitMs(0), 330000);
    EXPECT_EQ(Updater::downloadWaitMs(-7), 330000);
    EXPECT_EQ(Updater::downloadWaitMs(2147483), 2147483647);
    EXPECT_EQ(Updater::downloadWaitMs(INT_MAX), 2147483647);
}

// checkVersion(remote, current, pending) refuses a remote package that is not newer than the
// current one unless downgrades are allowed. It never takes one equal to the current or the
// pending package, even with downgrades allowed. It takes up to three Failed history records of
// the version and refuses the fourth.
TEST_F(UpdaterTest, VersionRulesRefuseWhatIsNotNewerOrFailedTooOften) {
    struct Case {
        const char* label;
        const char* current;
        const char* pending;
        const char* remote;
        bool allowDowngrade;
        int failures; // history entries `Failed` of the remote version
        bool expected;
        const char* line;
    };
    const Case cases[] = {
        {"older", "1.3.0", nullptr, "1.2.9", false, 0, false, "No update required."},
        {"older, downgrades allowed", "1.3.0", nullptr, "1.2.9", true, 0, true, nullptr},
        {"equal, downgrades allowed", "1.3.0", nullptr, "1.3.0", true, 0, false,
         "No update required."},
        {"equal pending", nullptr, "1.4.0", "1.4.0", false, 0, false,
         "An update is already pending for installation : pending=1.4.0, remote=1.4.0"},
        {"equal pending, downgrades allowed", nullptr, "1.4.0", "1.4.0", true, 0, false,
         "An update is already pending for installation : pending=1.4.0, remote=1.4.0"},
        {"newer than pending", "1.3.0", "1.4.0", "1.5.0", false, 0, true, nullptr},
        {"leading zero", "1.07", nullptr, "1.08", false, 0, true, nullptr},
        {"three failures", nullptr, nullptr, "1.4.0", false, 3, true, nullptr},
        {"four failures", nullptr, nullptr, "1.4.0", false, 4, false,
         "WARN: Installation of this update has already failed 4 time(s). Skipping."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::pair<std::string, Package::Status>> history;
        // Writes the given number of Failed history records for the remote version.
        for (int i = 0; i < c.failures; ++i)
            history.emplace_back(c.remote, Package::Failed);
        // Failures of another version do not count.
        history.emplace_back("9.9.9", Package::Failed);
        // The history is written before make() and init(), because init reads it.
        writeHistory(history);
        TestUpdater& u = make();
        u.setAllowDowngrade(c.allowDowngrade);
        u.init();
        size_t from = log->text().size();
        EXPECT_EQ(u.checkVersion(named(c.remote), c.current ? named(c.current) : nullptr,
                                 c.pending ? named(c.pending) : nullptr),
                  c.expected);
        std::string text = log->text().substr(from);
        // Every call logs this line first, with an empty text for a null current or pending
        // package.
        EXPECT_NE(text.find(String::format(
                      "Update available : current=%s, pending=%s, remote=%s, downgrade=%s",
                      c.current ? c.current : "", c.pending ? c.pending : "", c.remote,
                      c.allowDowngrade ? "allowed" : "not-allowed")),
                  std::string::npos)
            << text;
        if (c.line) {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
        }
    }
}

// canDownload applies the retry interval in minutes and the retry count to the failure records.
// Three failures reach a limit of three, while two leave one more. A 10 min interval refuses a
// failure 595 s old and allows one at 600 s. Zero or negative limits impose nothing.
TEST_F(UpdaterTest, DownloadLimitsCountFailuresAndTheTimeSinceTheLast) {
    struct Case {
        const char* label;
        int intervalMin, maxRetries;
        std::vector<int> failedAgo; // seconds, the last one is the latest
        bool expected;
        const char* line;
    };
    const Case cases[] = {
        {"no failure", 10, 1, {}, true, nullptr},
        {"no limits", 0, 0, {5, 1}, true, "2 failed downloads, last one was 1 sec(s) ago."},
        {"retries reached",
         0,
         3,
         {30, 20, 10},
         false,
         "WARN: Maximum allowed downloads reached. Skipping download."},
        {"retries left", 0, 3, {20, 10}, true, nullptr},
        {"too soon",
         10,
         0,
         {595},
         false,
         "WARN: Last failed download was 595 sec(s) ago. Skipping download."},
        {"interval passed", 10, 0, {600}, true, nullptr},
        {"negative limits", -1, -1, {1, 1, 1}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestUpdater& u = make();
        u.setDownloadLimit(c.intervalMin, c.maxRetries);
        // Failures are added oldest first, so the last number is the latest failure.
        for (int ago : c.failedAgo)
            u.failedAgo(ago);
        size_t from = log->text().size();
        EXPECT_EQ(u.canDownload(), c.expected);
        if (c.line) {
            EXPECT_NE(log->text().find(c.line, from), std::string::npos)
                << log->text().substr(from);
        }
    }
}

// A check asks every source. The offered package is downloaded, verified and made pending in
// memory and in install.lock. Each step is emitted and told to every source.
TEST_F(UpdaterTest, CheckDownloadsKeepsThePackagePendingAndReportsEveryStep) {
    TestUpdater& u = make();
    u.init();
    ScriptedSource& offering = addScripted("Offering");
    ScriptedSource& quiet = addScripted("Quiet");
    quiet.offer(nullptr);
    PackagePtr first = package("1.2.3");
    // The offer answers after 200 ms, and check() still returns only after that download has
    // ended.
    offering.offer(first, 200);

    // The check returns only once the download it started has ended.
    u.check();
    // The lock file holds the package's CSV record and a newline.
    ASSERT_EQ(u.pending(), first);
    EXPECT_EQ(rig::readFile(lockFile()), first->toCSV() + "\n");
    // The source's progress is passed on as it comes. "available" is emitted only after
    // verification.
    EXPECT_EQ(recorder->all(),
              (std::vector<std::string>{"progress 1.2.3 0 Starting download",
                                        "progress 1.2.3 100 Verifying", "available 1.2.3"}));
    // Every source hears of the download, not only the one that found it.
    const std::vector<std::string> steps = {"DOWNLOADING - -> 1.2.3", "DOWNLOADED - -> 1.2.3",
                                            "VERIFIED - -> 1.2.3"};
    EXPECT_EQ(quiet.events(), steps);
    std::vector<std::string> withDownload = {"DOWNLOADING - -> 1.2.3", "download 1.2.3",
                                             "DOWNLOADED - -> 1.2.3", "VERIFIED - -> 1.2.3"};
    EXPECT_EQ(offering.events(), withDownload);
    // The quiet source offers nothing and is asked once.
    EXPECT_EQ(quiet.checks(), 1);

    // The same version again is not fetched again.
    u.check();
    // A second check finds the pending version again, so there is still just one download.
    EXPECT_EQ(offering.downloads(), 1);
    EXPECT_TRUE(log->contains("An update is already pending for installation : pending=1.2.3"));

    // A newer one replaces it, in memory and in the file.
    PackagePtr second = package("1.5.0");
    offering.offer(second);
    u.check();
    // A newer offer replaces the pending package in memory and in the file.
    EXPECT_EQ(u.pending(), second);
    EXPECT_EQ(rig::readFile(lockFile()), second->toCSV() + "\n");

    // A failed download of a third leaves the pending one alone.
    offering.offer(package("1.6.0"));
    // This download fails with the given message.
    offering.downloadsEnd(false, "Checksum failed");
    recorder->clear();
    u.check();
    EXPECT_EQ(u.pending(), second);
    EXPECT_EQ(rig::readFile(lockFile()), second->toCSV() + "\n");
    // One failure is recorded, the busy flag is cleared, and no "available" follows the progress.
    EXPECT_EQ(u.failures(), 1u);
    EXPECT_FALSE(u.busy());
    EXPECT_TRUE(log->contains("Download complete : Failed (Checksum failed)"));
    EXPECT_EQ(recorder->all(), (std::vector<std::string>{"progress 1.6.0 0 Starting download",
                                                         "progress 1.6.0 100 Verifying"}));

    // A success forgets the failures.
    offering.offer(package("1.7.0"));
    offering.downloadsEnd(true);
    u.check();
    EXPECT_EQ(versionOf(u.pending()), "1.7.0");
    // After a success the failure records are cleared.
    EXPECT_EQ(u.failures(), 0u);
}

TEST_F(UpdaterTest, ChecksWaitBoundedAndOnlyForFreshAnswersAndTheirOwnDownloads) {
    TestUpdater& u = make();
    u.init();
    // Answers are waited for up to 500 ms. The second number is the download wait, which is set to
    // 500 ms further down.
    u.setWaitLimits(500, 120000);
    ScriptedSource& silent = addScripted("Silent");
    ScriptedSource& late = addScripted("Late");
    silent.silence();

    // An answer left from before the check must not pass for the fresh one,
    // which comes late and starts a download.
    silent.checkComplete.emit(&silent, nullptr, false, "stale");
    late.checkComplete.emit(&late, nullptr, false, "stale");
    late.downloadComplete.emit(&late, nullptr, false, "stale");
    // Late answers after 300 ms, inside the 500 ms limit, while Silent never answers.
    late.offer(package("2.0.0"), 300);
    ASSERT_TRUE(checkReturns());
    EXPECT_TRUE(log->contains("WARN: No answer from source Silent within 500 ms. Going on."));
    EXPECT_EQ(late.checks(), 1);
    EXPECT_EQ(versionOf(u.pending()), "2.0.0");

    // An answer that starts nothing is not followed by a wait for a download,
    // although a package is pending.
    size_t from = log->text().size();
    // The same 2.0.0 is offered again and is already pending. No download starts, so no download
    // wait is logged.
    ASSERT_TRUE(checkReturns());
    EXPECT_EQ(log->text().find("Waiting for download to complete", from), std::string::npos);

    // A download that never ends holds the check only up to its limit.
    u.setWaitLimits(500, 500);
    late.offer(package("2.1.0"));
    // The 2.1.0 download stays blocked, and the check gives up on it after 500 ms.
    late.hold();
    from = log->text().size();
    ASSERT_TRUE(checkReturns());
    EXPECT_NE(log->text().find("WARN:An update is pending. Waiting for download to complete", from),
              std::string::npos);
    EXPECT_NE(log->text().find(
                  "WARN: Download from source Late did not end within 500 ms. Going on.", from),
              std::string::npos);
    // The download is still running, so the updater stays busy after the check has returned.
    EXPECT_TRUE(u.busy());
    // While it runs, other answers start nothing: the newest is kept, and
    // weighed once the late end has been handled as usual.
    late.offer(package("2.2.0"));
    ASSERT_TRUE(checkReturns());
    late.offer(package("2.3.0"));
    ASSERT_TRUE(checkReturns());
    EXPECT_EQ(late.downloads(), 2);
    EXPECT_TRUE(log->contains(
        "Update announced while a download is handled, kept for later : 2.3.0 (source=Late)"));
    // Once 2.1.0 ends, the kept 2.3.0 is weighed and downloaded. 2.2.0 is never fetched.
    late.release();
    // waitUntil polls, because the handling happens on the source's thread.
    ASSERT_TRUE(rig::waitUntil([&] { return versionOf(u.pending()) == "2.3.0" && !u.busy(); }));
    EXPECT_TRUE(
        log->contains("Handling update announced during the download : 2.3.0 (source=Late)"));
    std::vector<std::string> downloads;
    for (const std::string& e : late.events())
        if (e.rfind("download ", 0) == 0)
            downloads.push_back(e);
    EXPECT_EQ(downloads,
              (std::vector<std::string>{"download 2.0.0", "download 2.1.0", "download 2.3.0"}));
}

// Two results arrive at once on two threads. The holds keep the first download from ending while
// the second result is handled, so only one download may start.
TEST_F(UpdaterTest, TwoResultsAtOnceStartOneDownload) {
    TestUpdater& u = make();
    u.init();
    ScriptedSource& a = addScripted("A");
    ScriptedSource& b = addScripted("B");
    a.hold();
    b.hold();
    PackagePtr pa = named("3.0.0"), pb = named("3.0.1");
    // Calls the function on two threads with index 0 and 1. The returned strings are not used
    // here.
    rig::onThreads(2, [&](int i) {
        if (i == 0)
            u.onCheckComplete(&a, pa, true, "Update available");
        else
            u.onCheckComplete(&b, pb, true, "Update available");
        return std::string();
    });
    EXPECT_EQ(a.downloads() + b.downloads(), 1);
}

// A failed download arms the retry timer only for a positive interval. 40000 min is 2400000 s, and
// 2400000000 ms is above INT_MAX, so the timer is capped at 2147483647 ms.
TEST_F(UpdaterTest, FailedDownloadArmsTheRetryTimerWhichAsksEverySourceAgain) {
    struct Case {
        int intervalMin;
        bool armed;
    };
    for (const Case& c : {Case{5, true}, Case{0, false}, Case{-3, false}, Case{40000, true}}) {
        SCOPED_TRACE(c.intervalMin);
        TestUpdater& u = make();
        u.init();
        u.setDownloadLimit(c.intervalMin, 0);
        ScriptedSource& s = addScripted();
        ScriptedSource& other = addScripted("Other");
        s.offer(named("4.0.0"));
        // Every download from this source fails.
        s.downloadsEnd(false);
        size_t from = log->text().size();
        u.check();
        EXPECT_EQ(u.retryRunning(), c.armed);
        const std::string line = String::format(
            "Starting download timer, next download attempt in : %d min(s)", c.intervalMin);
        EXPECT_EQ(log->text().find(line, from) != std::string::npos, c.armed);
        // Minutes beyond what the timer counts in an int are capped, not wrapped.
        EXPECT_EQ(log->text().find("WARN: Interval of 2400000 sec(s) is too long for a timer, "
                                   "capped at 2147483647 ms",
                                   from) != std::string::npos,
                  c.intervalMin == 40000);
        // The expiry's slot, called at once instead of in five minutes.
        u.retryDownload();
        // The retry asks every source again, not just the one that failed, so each has been
        // checked twice.
        EXPECT_EQ(s.checks(), 2);
        EXPECT_EQ(other.checks(), 2);
        // The threads are joined before the next make() destroys this updater.
        s.finish();
        other.finish();
    }
    // A changed limit restarts a running timer, or stops it.
    TestUpdater& u = make();
    u.init();
    u.setDownloadLimit(5, 0);
    ScriptedSource& s = addScripted();
    s.offer(named("4.0.0"));
    s.downloadsEnd(false);
    u.check();
    ASSERT_TRUE(u.retryRunning());
    // A new positive interval restarts a running timer with the new minutes.
    u.setDownloadLimit(7, 0);
    EXPECT_TRUE(log->contains("Starting download timer, next download attempt in : 7 min(s)"));
    EXPECT_TRUE(u.retryRunning());
    // An interval of 0 stops it.
    u.setDownloadLimit(0, 0);
    EXPECT_TRUE(log->contains("Stopping download timer"));
    EXPECT_FALSE(u.retryRunning());
}

TEST_F(UpdaterTest, InstallRunsTheScriptRecordsTheResultAndDropsThePending) {
    TestUpdater& u = make();
    // The Default installer runs the archive's install.sh.
    u.setInstaller(std::make_shared<Update::Installers::Default>());
    u.init();
    ScriptedSource& s = addScripted();
    PackagePtr pkg = package("1.2.3");
    s.offer(pkg);
    u.check();
    ASSERT_EQ(u.pending(), pkg);
    recorder->clear();
    // Events are cleared so that only install's emissions and notifications remain.
    s.clearEvents();

    u.install();
    // Install reports verify, decompress and install at 10, 20 and 30 percent, then its complete
    // line.
    EXPECT_EQ(recorder->all(), (std::vector<std::string>{
                                   "progress 1.2.3 10 Verifying", "progress 1.2.3 20 Decompressing",
                                   "progress 1.2.3 30 Installing", "complete 1.2.3 1 Success"}));
    // The three started notifications have no current package. The finished one already names
    // 1.2.3 as current.
    EXPECT_EQ(s.events(),
              (std::vector<std::string>{"UPDATING - -> 1.2.3", "UPDATING - -> 1.2.3",
                                        "UPDATING - -> 1.2.3", "UPDATED 1.2.3 -> 1.2.3"}));
    // After install, nothing is pending, the lock file is gone, and the package is current.
    EXPECT_EQ(u.pending(), nullptr);
    EXPECT_FALSE(rig::fileExists(lockFile()));
    EXPECT_EQ(u.current(), pkg);
    const std::string history = rig::readFile(storage() + "/bundles.ini");
    EXPECT_EQ(history, pkg->toCSV() + "\n");
    // The first 14 characters, "1.2.3,Updated,", show the history record's status.
    EXPECT_EQ(history.substr(0, 14), "1.2.3,Updated,");
    // The script ran once in the stage folder; its output is in the install log.
    EXPECT_EQ(rig::readFile(path("runs")), path("staging/software/staging") + " 1.2.3\n");
    // Install logs are named by version followed by groups of eight and six digits and
    // "_install.log", under storage/logs.
    std::regex logName(".*/logs/1\\.2\\.3_[0-9]{8}_[0-9]{6}_install\\.log");
    bool seen = false;
    for (const auto& entry : std::filesystem::directory_iterator(storage() + "/logs")) {
        std::string file = entry.path().string();
        EXPECT_TRUE(std::regex_match(file, logName)) << file;
        std::string text = rig::readFile(file);
        EXPECT_NE(text.find("out:1.2.3"), std::string::npos) << text;
        EXPECT_NE(text.find("err:1.2.3"), std::string::npos) << text;
        seen = true;
    }
    EXPECT_TRUE(seen);

    // Nothing pending: nothing happens, not even a line.
    size_t from = log->text().size();
    recorder->clear();
    u.install();
    EXPECT_EQ(log->text().substr(from), "");
    EXPECT_TRUE(recorder->all().empty());
}

// Whether install is refused or the script fails, the pending package and install.lock are gone
// afterwards. Refusals emit no complete line.
TEST_F(UpdaterTest, InstallRefusalsAndFailuresDropThePendingPackage) {
    struct Case {
        const char* label;
        bool installer;
        const char* installed; // history entry `Updated`
        bool allowDowngrade;
        int exitCode;
        const char* line;
        const char* result; // the complete emission, "" for none
    };
    const Case cases[] = {
        {"no installer", false, nullptr, false, 0, "ERROR: Cannot install. No suitable installer.",
         ""},
        {"already installed", true, "1.2.3", false, 0,
         "ERROR: Cannot install. Pending update already installed.", ""},
        {"older than installed", true, "1.3.0", false, 0,
         "ERROR: Cannot install. Pending update already installed.", ""},
        {"older, downgrades allowed", true, "1.3.0", true, 0,
         "Install Complete : SUCCESS (Success)", "complete 1.2.3 1 Success"},
        {"script fails", true, nullptr, false, 3, "Install Complete : FAILED (Could not install)",
         "complete 1.2.3 0 Could not install"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An Updated history record makes the pending version count as installed, or as older than
        // what is installed.
        if (c.installed)
            writeHistory({{c.installed, Package::Updated}});
        else
            writeHistory({});
        PackagePtr pkg = package("1.2.3", c.exitCode);
        rig::makeDirs(storage());
        // The record is written by hand, so init loads the package as pending.
        ASSERT_TRUE(rig::writeFile(lockFile(), pkg->toCSV() + "\n"));
        TestUpdater& u = make();
        u.setAllowDowngrade(c.allowDowngrade);
        if (c.installer)
            u.setInstaller(std::make_shared<Update::Installers::Default>());
        u.init();
        ASSERT_NE(u.pending(), nullptr);
        recorder->clear();
        size_t from = log->text().size();
        u.install();
        EXPECT_NE(log->text().find(c.line, from), std::string::npos) << log->text().substr(from);
        EXPECT_EQ(u.pending(), nullptr);
        EXPECT_FALSE(rig::fileExists(lockFile()));
        std::vector<std::string> events = recorder->all();
        // Only the last emission is compared, and an empty list compares as "".
        EXPECT_EQ(events.empty() ? "" : events.back(), c.result);
        if (c.exitCode != 0) {
            // The one record, written by the updater after the install.
            const std::string history = rig::readFile(storage() + "/bundles.ini");
            // A failed script leaves exactly one history record, starting "1.2.3,Failed,", with a
            // newline only at the end.
            EXPECT_EQ(history.substr(0, 13), "1.2.3,Failed,");
            EXPECT_EQ(history.find('\n'), history.size() - 1);
        }
    }
}

// init loads a valid install.lock, announces it and keeps it. Any other file is deleted with a
// warning.
TEST_F(UpdaterTest, PendingFileIsReadAtInitOrDeletedWithAWarning) {
    PackagePtr pkg = package("1.2.3");
    struct Case {
        const char* label;
        // The content "-" means no file is written at all.
        std::string content; // "-" for no file
        const char* line;
        bool announced;
    };
    const Case cases[] = {
        {"no file", "-",
         "Could not open pending update file. No update is pending for installation.", false},
        {"empty", "  \n", "WARN: The pending update file is empty.", false},
        {"not a record", "a,b,c\n", "WARN: The pending update file has invalid format.", false},
        {"file gone", String::replace(pkg->toCSV(), "/packages/", "/gone/") + "\n",
         "WARN: The pending update refers to a file that does not exist : ", false},
        {"valid", pkg->toCSV() + "\n", "An update is pending for installation : 1.2.3", true},
        // Words and numbers the daemon never writes: no record of its own,
        // whether its package file is there or not.
        {"unknown status", String::replace(pkg->toCSV(), ",Pending,", ",Weird,") + "\n",
         "WARN: The pending update file has invalid format.", false},
        {"unknown status, file gone",
         String::replace(String::replace(pkg->toCSV(), ",Pending,", ",Weird,"), "/packages/",
                         "/gone/") +
             "\n",
         "WARN: The pending update file has invalid format.", false},
        {"unknown type", String::replace(pkg->toCSV(), ",software,", ",Software,") + "\n",
         "WARN: The pending update file has invalid format.", false},
        {"negative size",
         String::replace(pkg->toCSV(), "," + std::to_string(pkg->size()) + ",", ",-5,") + "\n",
         "WARN: The pending update file has invalid format.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        rig::makeDirs(storage());
        // Removes what an earlier case left. std::remove on a missing file is harmless here.
        std::remove(lockFile().c_str());
        std::remove((lockFile() + ".invalid").c_str());
        if (c.content != "-") {
            ASSERT_TRUE(rig::writeFile(lockFile(), c.content));
        }
        TestUpdater& u = make();
        size_t from = log->text().size();
        u.init();
        EXPECT_NE(log->text().find(c.line, from), std::string::npos) << log->text().substr(from);
        // Only the valid record stays in place.
        EXPECT_EQ(rig::fileExists(lockFile()), c.announced);
        // What is no record is kept as found, never deleted.
        if (std::string(c.line).find("invalid format") != std::string::npos) {
            EXPECT_EQ(rig::readFile(lockFile() + ".invalid"), c.content);
        }
        EXPECT_EQ(versionOf(u.pending()), c.announced ? "1.2.3" : "-");
        // Only the valid case emits "available".
        EXPECT_EQ(recorder->all(), c.announced ? std::vector<std::string>{"available 1.2.3"}
                                               : std::vector<std::string>{});
    }
}

// Whatever else stands at the name is neither followed, waited on nor read
// past the bound: it is warned of and nothing is pending. The next download's
// record, judged when it is saved, replaces the name and never goes through
// a link, whether it was there at the start or planted later; a refused
// file's content is kept aside first.
TEST_F(UpdaterTest, PendingFileIsReadOnlyAsARegularFileWithinItsBoundAndSavedByItsName) {
    // Each file kind is tried twice: once at the name from the start, and once planted after a
    // regular record has been loaded.
    PackagePtr pkg = package("1.2.3");
    PackagePtr next = package("1.2.4");
    const std::string record = pkg->toCSV() + "\n";
    // The read bound; placeFile and the refusal text use the same limit.
    const size_t limit = Updater::maxLockFileBytes;
    for (bool atLoad : {true, false}) {
        for (rig::FileKind kind : rig::kFileKinds) {
            SCOPED_TRACE(rig::describe(kind) + (atLoad ? " at the start" : " planted later"));
            std::filesystem::remove_all(storage());
            // Also clears the link target left by the previous case.
            std::filesystem::remove_all(rig::linkTarget(lockFile()));
            rig::makeDirs(storage());
            rig::placeFile(atLoad ? kind : rig::FileKind::Regular, lockFile(), record, limit);
            TestUpdater& u = make();
            size_t from = log->text().size();
            {
                // The release object exists only for the init call, inside the braces.
                rig::FifoRelease release(lockFile());
                u.init();
            }
            const std::string text = log->text().substr(from);
            // The record is read when the file was regular at the start. Planted files only matter
            // to the later save.
            const bool read = !atLoad || kind == rig::FileKind::Regular;
            // A refusal text exists only for files placed at the start. For a regular file it is
            // empty.
            const std::string why = atLoad ? rig::refusal(kind, limit) : "";
            // Only a missing file gives the plain "could not open" line. Other refusals give the
            // warning with the reason.
            EXPECT_EQ(text.find("Could not open pending update file. No update is pending") !=
                          std::string::npos,
                      atLoad && kind == rig::FileKind::Missing)
                << text;
            if (!why.empty()) {
                EXPECT_NE(text.find("WARN: Could not open pending update file : " + lockFile() +
                                    " (" + why + "). No update is pending for installation."),
                          std::string::npos)
                    << text;
                // A refused file stays as it was placed.
                EXPECT_TRUE(rig::leftAsPlaced(kind, lockFile(), record, limit));
            }
            EXPECT_EQ(versionOf(u.pending()), read ? "1.2.3" : "-");
            EXPECT_EQ(recorder->all(), read ? std::vector<std::string>{"available 1.2.3"}
                                            : std::vector<std::string>{});

            if (!atLoad) {
                // Replaces the loaded regular file with the kind under test, before the save.
                std::filesystem::remove_all(lockFile());
                rig::placeFile(kind, lockFile(), record, limit);
            }
            addScripted().offer(next);
            {
                rig::FifoRelease release(lockFile());
                u.check();
            }
            EXPECT_EQ(versionOf(u.pending()), "1.2.4");
            // The next record must replace whatever stands at the name.
            EXPECT_TRUE(rig::savedOverPlaced(kind, lockFile(), record, limit, next->toCSV() + "\n",
                                             atLoad));
            // Once the copy kept aside is removed, no other file may be left beside the lock file.
            std::filesystem::remove(lockFile() + ".invalid"); // the copy kept aside
            EXPECT_TRUE(rig::leftovers(lockFile()).empty());
            // Drops the fixture's hold, so the next case's updater has a single source.
            scripted.clear();
        }
    }
}

// A storage folder another user made, or one others may write to, is not
// used: what they put there would be installed, or taken for the history.
TEST_F(UpdaterTest, StorageOfAnotherUserIsRefused) {
    // A storage folder owned by another id, or writable by others, is refused. Its history is not
    // read and no package is saved there.
    struct Case {
        const char* label;
        uid_t owner;
        mode_t mode;
    };
    const Case cases[] = {{"another user's", 65534, 0777},
                          {"another user's, private", 65534, 0700},
                          {"writable by others", 0, 0777}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(path("storage"));
        // The parent is sticky and writable by all, so only the storage folder's owner and mode
        // decide the case.
        ASSERT_TRUE(rig::makeDirs(path("storage"), 01777));
        ASSERT_EQ(::chmod(path("storage").c_str(), 01777), 0);
        ASSERT_TRUE(rig::makeDirs(storage()));
        PackagePtr theirs = package("2.0.0");
        theirs->setStatus(Package::Updated);
        // An Updated record in the foreign folder must not become the current package.
        ASSERT_TRUE(rig::writeFile(storage() + "/bundles.ini", theirs->toCSV() + "\n"));
        ASSERT_EQ(::chown(storage().c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(storage().c_str(), c.mode), 0);
        const size_t from = log->text().size();
        TestUpdater& u = make();
        u.init();
        EXPECT_NE(log->text().find("ERROR: Storage path refused (", from), std::string::npos)
            << log->text().substr(from);
        EXPECT_EQ(versionOf(u.current()), "-");
        addScripted().offer(package("1.0.1"));
        u.check();
        // Even a package offered after the refusal leaves nothing pending and writes no lock file.
        EXPECT_EQ(versionOf(u.pending()), "-");
        EXPECT_FALSE(rig::fileExists(lockFile()));
        scripted.clear();
    }
}

// A result the history cannot take (its file is a directory here, as good
// as a full storage) is not reported as a plain success, and the pending
// record keeps it: the next start puts it into the history instead of
// offering the package for install again.
TEST_F(UpdaterTest, InstallResultTheHistoryCannotTakeIsRecordedAtTheNextStart) {
    // When the history cannot take the install's result, the result waits in install.lock. A later
    // start with room moves it into the history without running the install again.
    PackagePtr pkg = package("1.3.0");
    TestUpdater& u = make();
    u.setInstaller(std::make_shared<Update::Installers::Default>());
    u.init();
    addScripted().offer(pkg);
    u.check();
    ASSERT_EQ(versionOf(u.pending()), "1.3.0");
    // A directory at the history's name makes every write to it fail.
    ASSERT_TRUE(rig::makeDirs(storage() + "/bundles.ini"));
    std::vector<std::string> completes;
    u.complete.connect([&](PackagePtr p, bool ok, const std::string& message) {
        completes.push_back(p->version() + (ok ? " ok " : " failed ") + message);
    });
    u.install();
    // The success is emitted with a note that it is not in the history.
    ASSERT_EQ(completes,
              std::vector<std::string>{"1.3.0 ok Success (not recorded in the update history)"});
    EXPECT_NE(log->text().find("ERROR: The install of 1.3.0 is not in the update history"),
              std::string::npos);
    // Not installed again in this run, and not pending any more.
    EXPECT_EQ(versionOf(u.current()), "1.3.0");
    EXPECT_EQ(versionOf(u.pending()), "-");
    // The lock file now holds an Updated record instead of the Pending one.
    EXPECT_EQ(rig::readFile(lockFile()).substr(0, 14), "1.3.0,Updated,")
        << rig::readFile(lockFile());

    // A start while the history still cannot take it keeps the result where it is.
    const std::string result = rig::readFile(lockFile());
    size_t from = log->text().size();
    // A start while the history still refuses the write keeps the file unchanged, loads nothing as
    // pending and emits nothing.
    TestUpdater& still = make();
    still.init();
    EXPECT_NE(
        log->text().find("ERROR: The install of 1.3.0 stays recorded in install.lock only", from),
        std::string::npos)
        << log->text().substr(from);
    EXPECT_EQ(rig::readFile(lockFile()), result);
    EXPECT_EQ(versionOf(still.pending()), "-");
    EXPECT_TRUE(recorder->all().empty());

    // The next start, with room again.
    std::filesystem::remove_all(storage() + "/bundles.ini");
    // With the directory gone, the start writes the record to the history, makes 1.3.0 current and
    // deletes the lock file.
    TestUpdater& again = make();
    again.init();
    EXPECT_EQ(versionOf(again.pending()), "-");
    EXPECT_EQ(versionOf(again.current()), "1.3.0");
    EXPECT_FALSE(rig::fileExists(lockFile()));
    EXPECT_TRUE(recorder->all().empty());
    // Across all three starts the script ran only once.
    EXPECT_EQ(rig::readFile(path("runs")), path("staging/software/staging") + " 1.3.0\n");
}

// A removed source is not asked again, but its download that is already running still ends and
// makes its package pending.
TEST_F(UpdaterTest, RemovedSourceIsNotAskedButItsRunningDownloadStillEnds) {
    TestUpdater& u = make();
    u.init();
    ScriptedSource& old = addScripted("Old");
    old.offer(package("5.0.0"));
    old.hold();
    // The download wait is 200 ms, so the check returns while the held download is still running.
    u.setWaitLimits(1000, 200);
    u.check();
    ASSERT_TRUE(u.busy());
    // Old is the only scripted source, so it is at the front.
    u.removeSource(scripted.front());
    EXPECT_TRUE(u.sources().empty());
    old.release();
    ASSERT_TRUE(rig::waitUntil([&] { return !u.busy(); }));
    EXPECT_EQ(versionOf(u.pending()), "5.0.0");
    u.check();
    // The second check does not reach the removed source, so it counts only the first.
    EXPECT_EQ(old.checks(), 1);
}

// The updater with the real FTP source and an FTP server.
TEST_F(UpdaterTest, FtpSourceDownloadOnceThenInstall) {
    // The FTP server serves the pkgs folder, and the source is configured to use it.
    rig::FtpPeer peer(path("ftp"));
    ASSERT_TRUE(peer.start()) << peer.log();
    rig::makeDirs(peer.root() + "/pkgs");
    tuvik::Config config(path("wendro.conf"));
    tuvik::Config::UpdateSettings settings = config.update();
    settings.storage = path("storage");
    settings.staging = path("staging");
    settings.ftpUrl = peer.url("pkgs/");
    settings.ftpMode = "passive";
    // Interval 0 and a 10 s transfer limit.
    settings.ftpIntervalSec = 0;
    settings.ftpTimeoutSec = 10;
    config.setUpdate(settings);
    std::string file = pkgtest::buildPackage(
        peer.root() + "/pkgs", "1.4.0", Kind::Zip,
        {{"install.sh", pkgtest::installScript(path("runs"), "ftp", 0)}, {"blob", "data"}});
    // The file's name after its last '/', which the downloaded copy must keep in storage.
    const std::string name = file.substr(file.rfind('/') + 1);

    {
        auto ftp = std::make_shared<Update::Sources::FTP>(config);
        TestUpdater& u = make();
        u.setInstaller(std::make_shared<Update::Installers::Default>());
        u.addSource(ftp);
        u.init();
        u.check();
        ASSERT_NE(u.pending(), nullptr) << log->text();
        EXPECT_EQ(u.pending()->version(), "1.4.0");
        EXPECT_EQ(rig::readFile(storage() + "/" + name), rig::readFile(file));
        // The first check fetches the file with a single RETR.
        EXPECT_EQ(peer.commands("RETR").size(), 1u);

        u.check();
        // The same version is already pending, so nothing is fetched.
        EXPECT_EQ(peer.commands("RETR").size(), 1u);

        u.install();
        EXPECT_EQ(versionOf(u.current()), "1.4.0");
        EXPECT_EQ(rig::readFile(path("runs")), path("staging/software/staging") + " ftp\n");
        EXPECT_EQ(recorder->all().back(), "complete 1.4.0 1 Success");

        // Installed now: found again, refused, not fetched.
        u.check();
        // The installed version is found again and refused, with no fetch and nothing pending.
        EXPECT_EQ(peer.commands("RETR").size(), 1u);
        EXPECT_EQ(u.pending(), nullptr);
        // The updater goes inside the block, before the block's FTP source and the server.
        updater.reset();
    }
}

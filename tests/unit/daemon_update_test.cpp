#include "Client.h"
#include "Daemon.h"
#include "FtpPeer.h"
#include "History.h"
#include "HttpPeer.h"
#include "Manager.h"
#include "Package.h"
#include "Packages.h"
#include "Rig.h"
#include "Statistics.h"
#include "String.h"
#include "ThingsboardPeer.h"
#include "ThingsboardSource.h"
#include "Updater.h"
#include "Utils.h"
#include "mqtt_support.h"
#include "process_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <sys/statvfs.h>

using json = nlohmann::json;
using namespace std::chrono_literals;
using pkgtest::Kind;
using Update::Package;

namespace {

const std::string kToken = "TOKEN-UPDATE";
const std::string kBase = "tuvik/device/";
const std::string kTelemetry = "v1/devices/me/telemetry";
const int kRpcWaitMs = 40000;

json parse(const std::string& text) {
    return json::parse(text, nullptr, false);
}

// Bytes that do not compress, so an archive keeps the size of its member.
std::string noise(size_t size, unsigned seed = 7) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::vector<std::string> fields(const std::string& record) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type comma = record.find(',', start);
        out.push_back(record.substr(start, comma - start));
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

size_t occurrences(const std::string& text, const std::string& part, size_t from = 0) {
    size_t count = 0;
    for (size_t at = text.find(part, from); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++count;
    return count;
}

} // namespace

// The daemon with its management bus, the FTP update server and, where a test
// asks for it, the ThingsBoard peer behind a Device broker of its own.
class DaemonUpdate : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        management = std::make_unique<rig::Broker>(path("management"));
        ASSERT_TRUE(management->start()) << management->log();
        ftp = std::make_unique<rig::FtpPeer>(path("ftp"));
        ASSERT_TRUE(ftp->start()) << ftp->log();
        rig::makeDirs(ftp->root() + "/pkgs");
        daemon = std::make_unique<rig::Daemon>(dir());
        config = daemon->baseConfig(management->port());
        config["update"]["ftpUrl"] = ftp->url("pkgs/");
        config["update"]["ftpMode"] = "passive";
        config["update"]["ftpIntervalSec"] = 0;
        config["update"]["ftpTimeoutSec"] = 10;
        profile = {{"name", "update"},           {"deviceKey", "key-1"},
                   {"deviceSecret", "secret-1"}, {"updatePolicy", "on-change"},
                   {"updateIntervalSec", 3600},  {"data", json::array()}};
    }
    void TearDown() override {
        probe.reset();
        daemon.reset();
        tb.reset();
        device.reset();
        ftp.reset();
        management.reset();
        rig::RigTest::TearDown();
    }

    // The ThingsBoard peer, reached through a Device broker of its own; each
    // check of an OTA source is answered at once, with nothing on offer.
    void useThingsboard() {
        device = std::make_unique<rig::Broker>(path("device"));
        ASSERT_TRUE(device->start()) << device->log();
        tb = std::make_unique<rig::ThingsboardPeer>(path("tb"));
        ASSERT_TRUE(tb->start()) << tb->log();
        ASSERT_TRUE(tb->provisionSucceeds(kToken));
        tb->setSharedAttributes(json::object());
        config["device"]["url"] = device->address();
        config["thingsboard"]["url"] = tb->address();
    }

    void startDaemon() {
        rig::writeFile(config["thingsboard"]["profile"].get<std::string>(), profile.dump(4));
        daemon->writeConfig(config);
        probe = std::make_unique<rig::MqttProbe>(management->port());
        ASSERT_TRUE(probe->subscribe(kBase + "#"));
        ASSERT_TRUE(daemon->start());
        ASSERT_TRUE(daemon->waitForLog("Initializing Firmware Update Manager")) << daemon->log();
        // Commands sent before the last subscription holds would be lost.
        ASSERT_TRUE(daemon->waitForLog("Subscribed to topic: tuvik/device/+/+/+/+/request/+"))
            << daemon->log();
        if (tb)
            waitConnectionHandled(1);
    }
    // Waits until the daemon has handled its n-th ThingsBoard connection,
    // whose last steps after the "status" publication only stop timers: a
    // loss before then would race with them.
    void waitConnectionHandled(size_t n) {
        const std::string line = "Connected to Thingsboard : ";
        ASSERT_TRUE(rig::waitUntil([&] { return occurrences(daemon->log(), line) >= n; }, 30s))
            << daemon->log();
        size_t at = 0;
        for (size_t i = 0; i < n; ++i)
            at = daemon->log().find(line, at) + line.size();
        ASSERT_TRUE(daemon->waitForLog("topic=tuvik/device/status", 10000, at)) << daemon->log();
        std::this_thread::sleep_for(200ms);
    }

    // A package archive on the FTP server whose install.sh records its run in
    // "runs"; `properties` is the text of its update.properties ("" for none).
    std::string serve(const std::string& version, const std::string& properties = "",
                      int exitCode = 0, size_t blobBytes = 0) {
        std::vector<pkgtest::Member> members = {
            {"install.sh", pkgtest::installScript(path("runs"), version, exitCode)}};
        if (!properties.empty())
            members.push_back({"update.properties", properties});
        if (blobBytes)
            members.push_back({"blob", noise(blobBytes)});
        return pkgtest::buildPackage(ftp->root() + "/pkgs", version, Kind::Zip, members);
    }
    static std::string noReboot() { return pkgtest::propertiesText(false, false); }
    // A package left pending in storage, as a start finds it; its install.sh
    // first runs `before`.
    std::shared_ptr<Package> placePending(const std::string& version, const std::string& before) {
        rig::makeDirs(storage());
        const std::string file = pkgtest::buildPackage(
            storage(), version, Kind::Zip,
            {{"install.sh", pkgtest::installScript(path("runs"), version, 0, before)},
             {"update.properties", noReboot()}});
        auto pending = std::make_shared<Package>();
        pending->fromFile(file, 0);
        EXPECT_TRUE(rig::writeFile(storage("install.lock"), pending->toCSV() + "\n"));
        return pending;
    }

    // Sends the command as an RPC and gives the reply (null on no reply).
    json rpc(const std::string& command, const std::string& id,
             const json& payload = json::object(), int waitMs = kRpcWaitMs) {
        size_t from = probe->count();
        probe->publish(kBase + command + "/request/" + id, payload.dump());
        auto reply = probe->waitFor(kBase + command + "/response/" + id, waitMs, from);
        return reply.topic.empty() ? json() : parse(reply.payload);
    }
    // A command the Manager's loop runs after everything posted before it.
    void roundTrip(const std::string& id) {
        ASSERT_EQ(rpc("status/get", id)["completed"], true) << daemon->log();
    }

    // The progress documents of the kind so far, as "percent message version".
    std::vector<std::string> progress(const std::string& kind = "software") {
        std::vector<std::string> out;
        for (const auto& m : probe->messages()) {
            if (m.topic != kBase + "update/" + kind + "/progress")
                continue;
            json p = parse(m.payload);
            out.push_back(String::format("%d %s %s", p["progress"].get<int>(),
                                         p["message"].get<std::string>().c_str(),
                                         p["version"].get<std::string>().c_str()));
        }
        return out;
    }
    bool waitProgress(const std::string& line, int waitMs = 30000,
                      const std::string& kind = "software") {
        return rig::waitUntil(
            [&] {
                for (const std::string& p : progress(kind))
                    if (p == line)
                        return true;
                return false;
            },
            std::chrono::milliseconds(waitMs));
    }
    // Checks for software and waits until the version is ready to install.
    void checkUntilReady(const std::string& version, const std::string& id = "c1") {
        ASSERT_EQ(rpc("update/software/check", id), json({{"completed", true}, {"data", nullptr}}));
        ASSERT_TRUE(waitProgress("100 Ready To Install " + version)) << daemon->log();
    }
    void install(const std::string& id = "i1") {
        ASSERT_EQ(rpc("update/software/install", id),
                  json({{"completed", true}, {"data", nullptr}}));
    }

    // The OTA states the server received, in order.
    std::vector<json> otaStates(const std::string& key = "sw_state") {
        std::vector<json> out;
        for (const auto& m : tb->published(kToken)) {
            json j = parse(m.payload);
            if (m.topic == kTelemetry && j.is_object() && j.contains(key))
                out.push_back(j);
        }
        return out;
    }

    // The info_bundle_* client attributes of the first full transmission the
    // server has seen (null when none came).
    json bundleKeys() {
        json keys;
        rig::waitUntil(
            [&] {
                for (const auto& m : tb->published(kToken)) {
                    json j = parse(m.payload);
                    if (m.topic != "v1/devices/me/attributes" || !j.contains("info_wendro_version"))
                        continue;
                    keys = json::object();
                    for (auto it = j.begin(); it != j.end(); ++it)
                        if (it.key().rfind("info_bundle_", 0) == 0)
                            keys[it.key()] = it.value();
                    return true;
                }
                return false;
            },
            20s);
        return keys;
    }

    std::string storage(const std::string& file = "") const {
        return path("storage/software") + (file.empty() ? "" : "/" + file);
    }
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        std::istringstream in(rig::readFile(path("runs")));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    std::string stagedRun(const std::string& version) const {
        return path("staging/software/staging") + " " + version;
    }

    std::unique_ptr<rig::Broker> management, device;
    std::unique_ptr<rig::FtpPeer> ftp;
    std::unique_ptr<rig::ThingsboardPeer> tb;
    std::unique_ptr<rig::Daemon> daemon;
    std::unique_ptr<rig::MqttProbe> probe;
    json config, profile;
};

TEST_F(DaemonUpdate, FtpRoadFromCheckToInstall) {
    useThingsboard();
    const std::string file = serve("1.4.0", noReboot(), 0, 3000000);
    const std::string name = file.substr(file.rfind('/') + 1);
    startDaemon();
    // The full transmission of a connection names what is installed and pending.
    const json nothing = {{"info_bundle_firmware_current", "0.0.0"},
                          {"info_bundle_firmware_pending", ""},
                          {"info_bundle_software_current", "0.0.0"},
                          {"info_bundle_software_pending", ""}};
    EXPECT_EQ(bundleKeys(), nothing);

    checkUntilReady("1.4.0");
    std::vector<std::string> steps = progress();
    ASSERT_GE(steps.size(), 5u);
    EXPECT_EQ(steps.front(), "0 Starting download 1.4.0");
    const std::vector<std::string> last(steps.end() - 3, steps.end());
    EXPECT_EQ(last, (std::vector<std::string>{"100 Verifying 1.4.0", "100 Verified 1.4.0",
                                              "100 Ready To Install 1.4.0"}));
    // In between, the transfer in decimal megabytes, rising.
    std::regex megabytes(R"((\d+) (\d+\.\d)/(\d+\.\d) MB 1\.4\.0)");
    const std::string total = String::format("%.1f", rig::readFile(file).size() / 1e6);
    int previous = 0;
    for (size_t i = 1; i + 3 < steps.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(steps[i], m, megabytes)) << steps[i];
        EXPECT_GT(std::stoi(m[1]), previous);
        EXPECT_EQ(m[3], total);
        previous = std::stoi(m[1]);
    }
    // The members keep their order.
    auto raw = probe->waitFor(kBase + "update/software/progress");
    EXPECT_EQ(raw.payload, R"({"progress":0,"message":"Starting download","version":"1.4.0"})");

    auto status = probe->waitForMatch(kBase + "update/software/status", [](const auto& r) {
        return parse(r.payload)["pending"] == "1.4.0";
    });
    EXPECT_EQ(parse(status.payload), json({{"pending", "1.4.0"}, {"version", nullptr}}));
    auto full = probe->waitForMatch(kBase + "status", [](const auto& r) {
        return parse(r.payload)["update"]["software"]["pending"] == "1.4.0";
    });
    EXPECT_EQ(parse(full.payload)["update"],
              json({{"software", {{"current", nullptr}, {"pending", "1.4.0"}}},
                    {"firmware", {{"current", nullptr}, {"pending", nullptr}}}}));
    const std::string lock = rig::readFile(storage("install.lock"));
    ASSERT_EQ(lock.back(), '\n');
    std::vector<std::string> pending = fields(lock.substr(0, lock.size() - 1));
    ASSERT_EQ(pending.size(), 11u) << lock;
    EXPECT_EQ(pending[0], "1.4.0");
    EXPECT_EQ(pending[1], "Pending");
    EXPECT_EQ(pending[7], storage(name));
    EXPECT_EQ(rig::readFile(storage(name)), rig::readFile(file));

    install();
    ASSERT_TRUE(waitProgress("100 Success 1.4.0")) << daemon->log();
    steps = progress();
    const std::vector<std::string> installSteps(steps.end() - 4, steps.end());
    EXPECT_EQ(installSteps,
              (std::vector<std::string>{"10 Verifying 1.4.0", "20 Decompressing 1.4.0",
                                        "30 Installing 1.4.0", "100 Success 1.4.0"}));
    EXPECT_EQ(runs(), std::vector<std::string>{stagedRun("1.4.0")});
    bool logged = false;
    for (const auto& entry : std::filesystem::directory_iterator(storage("logs"))) {
        EXPECT_NE(rig::readFile(entry.path()).find("out:1.4.0"), std::string::npos);
        logged = true;
    }
    EXPECT_TRUE(logged);
    // The history holds the pending record, updated and with its install time.
    const std::string bundles = rig::readFile(storage("bundles.ini"));
    ASSERT_EQ(bundles.back(), '\n');
    std::vector<std::string> record = fields(bundles.substr(0, bundles.size() - 1));
    ASSERT_EQ(record.size(), 11u) << bundles;
    std::vector<std::string> expected = pending;
    expected[1] = "Updated";
    expected[4] = record[4];
    EXPECT_EQ(record, expected);
    EXPECT_TRUE(std::regex_match(record[4], std::regex(R"(20\d\d-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_FALSE(rig::fileExists(storage("install.lock")));

    // The server followed every step, five keys each.
    ASSERT_TRUE(rig::waitUntil([&] {
        auto states = otaStates();
        return !states.empty() && states.back()["sw_state"] == "UPDATED";
    }));
    std::vector<std::string> words;
    for (const json& state : otaStates()) {
        EXPECT_EQ(state.size(), 5u) << state.dump();
        EXPECT_EQ(state["target_sw_version"], "1.4.0");
        words.push_back(state["sw_state"]);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"DOWNLOADING", "DOWNLOADED", "VERIFIED", "UPDATING",
                                               "UPDATING", "UPDATING", "UPDATED"}));
    EXPECT_EQ(otaStates().back()["current_sw_version"], "1.4.0");
    tb->clearMessages();
    ASSERT_TRUE(tb->drop(kToken));
    json installed = nothing;
    installed["info_bundle_software_current"] = "1.4.0";
    EXPECT_EQ(bundleKeys(), installed);

    // Installed: found again, not fetched again.
    size_t from = daemon->logSize();
    ASSERT_EQ(rpc("update/software/check", "c2")["completed"], true);
    roundTrip("s1");
    EXPECT_EQ(ftp->commands("RETR").size(), 1u);
    EXPECT_TRUE(daemon->waitForLog("No update required.", 1000, from));

    // A package whose checksum is wrong is fetched, refused and not kept.
    const std::string good = serve("1.5.0", noReboot());
    const std::string bad = ftp->root() + "/pkgs/1.5.0_0123456789abcdef0123456789abcdef.sys";
    std::filesystem::rename(good, bad);
    from = daemon->logSize();
    const size_t sent = otaStates().size();
    ASSERT_EQ(rpc("update/software/check", "c3")["completed"], true);
    roundTrip("s2");
    EXPECT_TRUE(daemon->waitForLog("Download complete : Failed (Verify failed)", 1000, from))
        << daemon->log();
    EXPECT_FALSE(waitProgress("100 Ready To Install 1.5.0", 100));
    EXPECT_FALSE(rig::fileExists(storage("install.lock")));
    auto after = rpc("update/software/install", "i2");
    EXPECT_EQ(after["error"]["desc"], "No pending software update");
    ASSERT_TRUE(rig::waitUntil([&] { return otaStates().size() >= sent + 3; }));
    words.clear();
    for (const json& state : otaStates())
        words.push_back(state["sw_state"]);
    EXPECT_EQ(std::vector<std::string>(words.begin() + sent, words.end()),
              (std::vector<std::string>{"DOWNLOADING", "FAILED", "FAILED"}));
}

// The storage fills up while the package installs, so the history cannot take
// the result: the install is reported, but not as a plain success, and the
// next start records it instead of offering the package again.
TEST_F(DaemonUpdate, StorageFullDuringAnInstallIsReportedAndNeverInstallsTwice) {
    const std::string full = path("storage-is-full");
    pkgtest::buildPackage(ftp->root() + "/pkgs", "1.0.1", Kind::Zip,
                          {{"install.sh", pkgtest::installScript(path("runs"), "1.0.1", 0,
                                                                 "touch " + rig::shellQuote(full))},
                           {"update.properties", noReboot()}});
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string oldAsan = asan ? asan : "";
    setenv("LD_PRELOAD", WENDRO_SYNC_RECORDER, 1);
    setenv("ASAN_OPTIONS", (oldAsan + ":verify_asan_link_order=0").c_str(), 1);
    setenv("WENDRO_FULL_MARKER", full.c_str(), 1);
    setenv("WENDRO_FULL_PREFIX", storage().c_str(), 1);
    startDaemon();
    for (const char* name : {"LD_PRELOAD", "WENDRO_FULL_MARKER", "WENDRO_FULL_PREFIX"})
        unsetenv(name);
    setenv("ASAN_OPTIONS", oldAsan.c_str(), 1);
    if (!asan)
        unsetenv("ASAN_OPTIONS");

    checkUntilReady("1.0.1");
    size_t from = probe->count();
    install();
    ASSERT_TRUE(waitProgress("100 Success (not recorded in the update history) 1.0.1"))
        << daemon->log();
    EXPECT_TRUE(daemon->waitForLog("ERROR: Could not open file: " + storage("bundles.ini") +
                                   " (No space left on device)"))
        << daemon->log();
    EXPECT_TRUE(daemon->waitForLog("ERROR: The install of 1.0.1 is not in the update history"));
    // Installed in this run, pending no more.
    auto status = probe->waitForMatch(
        kBase + "update/software/status",
        [](const auto& r) { return parse(r.payload)["pending"].is_null(); }, 10000, from);
    EXPECT_EQ(parse(status.payload), json({{"version", "1.0.1"}, {"pending", nullptr}}));
    EXPECT_FALSE(rig::fileExists(storage("bundles.ini")));
    EXPECT_EQ(rig::readFile(storage("install.lock")).substr(0, 14), "1.0.1,Updated,");

    // The next start, with room again, records the install and offers nothing.
    daemon->stop();
    std::filesystem::remove(full);
    const size_t logFrom = daemon->logSize();
    ASSERT_TRUE(daemon->start());
    EXPECT_TRUE(daemon->waitForLog(
        "WARN: Recording the install of 1.0.1 (Updated) missing from the update history", 15000,
        logFrom))
        << daemon->log().substr(logFrom);
    ASSERT_TRUE(
        daemon->waitForLog("Subscribed to topic: tuvik/device/+/+/+/+/request/+", 15000, logFrom));
    EXPECT_EQ(rpc("status/get", "s2")["data"]["update"]["software"],
              json({{"current", "1.0.1"}, {"pending", nullptr}}));
    EXPECT_EQ(rig::readFile(storage("bundles.ini")).substr(0, 14), "1.0.1,Updated,");
    EXPECT_FALSE(rig::fileExists(storage("install.lock")));
    EXPECT_EQ(rpc("update/software/check", "c2"), json({{"completed", true}, {"data", nullptr}}));
    EXPECT_TRUE(daemon->waitForLog("No update required.", 10000, logFrom))
        << daemon->log().substr(logFrom);
    EXPECT_EQ(runs(), std::vector<std::string>{stagedRun("1.0.1")});
}

// The install cannot be recorded (a folder stands where its record goes): it
// is refused, reported, and the Manager goes on answering.
TEST_F(DaemonUpdate, InstallThatCannotBeRecordedIsRefusedAndTheBusStaysServed) {
    serve("1.4.0", noReboot());
    startDaemon();
    ASSERT_TRUE(rig::makeDirs(storage("install.lock")));
    checkUntilReady("1.4.0");
    const size_t logFrom = daemon->logSize();
    install();
    EXPECT_TRUE(daemon->waitForLog("ERROR: Cannot install. The install could not be recorded.",
                                   15000, logFrom))
        << daemon->log().substr(logFrom);
    roundTrip("s1");
    EXPECT_EQ(rpc("config/get", "g1")["data"]["update"], config["update"]);
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(daemon->running());
}

// A table of cases for one DaemonUpdate test. Each case type has a `label`:
// it names the test and is what a failure prints for the case.
template <typename Case>
class DaemonUpdateTable : public DaemonUpdate, public ::testing::WithParamInterface<Case> {
public:
    static std::string label(const ::testing::TestParamInfo<Case>& info) {
        return info.param.label;
    }
};

template <typename Case, typename = decltype(std::declval<const Case&>().label)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.label;
}

// The package's rebootAfterUpdate (-1: no update.properties) against the
// configuration's.
struct RebootCase {
    const char* label;
    int package;
    bool configured;
    bool reboots;
};

using DaemonUpdateReboot = DaemonUpdateTable<RebootCase>;

TEST_P(DaemonUpdateReboot, AfterASuccessfulInstallUnlessBothSayNo) {
    const RebootCase& c = GetParam();
    serve("1.4.0", c.package < 0 ? "" : pkgtest::propertiesText(false, c.package == 1));
    config["update"]["rebootAfterUpdate"] = c.configured;
    startDaemon();
    checkUntilReady("1.4.0");
    install();
    ASSERT_TRUE(waitProgress("100 Success 1.4.0")) << daemon->log();
    // Not yet: the reboot comes five seconds later.
    EXPECT_TRUE(fakeCalls("reboot").empty());
    if (c.reboots) {
        EXPECT_TRUE(daemon->waitForLog("WARN: Rebooting system in 5 seconds"));
        ASSERT_TRUE(rig::waitUntil([&] { return !fakeCalls("reboot").empty(); }, 20s))
            << daemon->log();
    } else {
        roundTrip("s1");
        EXPECT_EQ(daemon->log().find("Rebooting system"), std::string::npos);
    }
    roundTrip("s2");
    EXPECT_EQ(fakeCalls("reboot").size(), c.reboots ? 1u : 0u);
    EXPECT_TRUE(daemon->running());
    // Read once, when it came, whether it had the file or not: never again
    // for the install's end, on the Manager's thread.
    EXPECT_EQ(occurrences(daemon->log(), "Reading update.properties file"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonUpdateReboot,
                         ::testing::Values(RebootCase{"PackageYesConfigNo", 1, false, true},
                                           RebootCase{"PackageYesConfigYes", 1, true, true},
                                           RebootCase{"PackageNoConfigNo", 0, false, false},
                                           RebootCase{"PackageNoConfigYes", 0, true, true},
                                           RebootCase{"NoFileConfigNo", -1, false, true},
                                           RebootCase{"NoFileConfigYes", -1, true, true}),
                         DaemonUpdateReboot::label);

TEST_F(DaemonUpdate, FailedInstallNeverRebootsAndARebootStopsChecksAndInstalls) {
    config["update"]["rebootAfterUpdate"] = true;
    serve("1.4.0", pkgtest::propertiesText(false, true), 1);
    startDaemon();
    checkUntilReady("1.4.0");
    install();
    ASSERT_TRUE(waitProgress("100 Could not install 1.4.0")) << daemon->log();
    roundTrip("s1");
    EXPECT_EQ(daemon->log().find("Rebooting system"), std::string::npos);

    serve("1.5.0", pkgtest::propertiesText(false, true));
    checkUntilReady("1.5.0", "c2");
    install("i2");
    ASSERT_TRUE(waitProgress("100 Success 1.5.0")) << daemon->log();
    ASSERT_TRUE(rig::waitUntil([&] { return fakeCalls("reboot").size() == 1; }, 20s));

    // The command is still answered; the check is not run.
    size_t from = daemon->logSize();
    EXPECT_EQ(rpc("update/software/check", "c3")["completed"], true);
    EXPECT_TRUE(daemon->waitForLog("WARN: Reboot in progress. Aborting check.", 10000, from));

    // A package found by the periodic check is not installed any more.
    serve("1.6.0", noReboot());
    json update = config["update"];
    update["ftpIntervalSec"] = 1;
    ASSERT_EQ(rpc("config/set", "cfg", json({{"update", update}}))["completed"], true);
    ASSERT_TRUE(waitProgress("100 Ready To Install 1.6.0")) << daemon->log();
    // Refused as such, never answered as taken.
    EXPECT_EQ(
        rpc("update/software/install", "i3"),
        json({{"completed", false}, {"error", {{"code", -1}, {"desc", "Reboot in progress"}}}}))
        << daemon->log();
    roundTrip("s2");
    EXPECT_EQ(runs(), (std::vector<std::string>{stagedRun("1.4.0"), stagedRun("1.5.0")}));
    EXPECT_EQ(fakeCalls("reboot").size(), 1u);
}

// A reboot that leaves the board running: one that fails at once, one that
// says it did but nothing went down within its minute, one that hangs deaf
// to TERM past its limit. Each is reported, in the log and on the update's
// progress, and from then on checks and installs run again.
struct RebootFailureCase {
    const char* label;
    const char* fake; // the fake reboot installed, or null for fake-tool
    int exitCode;     // of fake-tool
    const char* why;
};

using DaemonUpdateRebootFailure = DaemonUpdateTable<RebootFailureCase>;

TEST_P(DaemonUpdateRebootFailure, IsReportedAndUpdatesGoOn) {
    const RebootFailureCase& c = GetParam();
    if (c.fake)
        installFake("reboot", c.fake);
    setFakeExitCode("reboot", c.exitCode);
    serve("1.4.0", pkgtest::propertiesText(false, true));
    startDaemon();
    checkUntilReady("1.4.0");
    install();
    ASSERT_TRUE(waitProgress("100 Success 1.4.0")) << daemon->log();
    ASSERT_TRUE(rig::waitUntil([&] { return fakeCalls("reboot").size() == 1; }, 20s))
        << daemon->log();

    const std::string why = c.why;
    ASSERT_TRUE(waitProgress("100 Reboot did not happen : " + why + " 1.4.0", 90000))
        << daemon->log();
    EXPECT_NE(daemon->log().find("ERROR: Reboot did not happen : " + why), std::string::npos);
    EXPECT_EQ(fakeGroupsRunning("reboot"), 0);

    serve("1.5.0", noReboot());
    checkUntilReady("1.5.0", "c2");
    install("i2");
    ASSERT_TRUE(waitProgress("100 Success 1.5.0")) << daemon->log();
    EXPECT_EQ(runs(), (std::vector<std::string>{stagedRun("1.4.0"), stagedRun("1.5.0")}));
    EXPECT_EQ(fakeCalls("reboot").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonUpdateRebootFailure,
    ::testing::Values(RebootFailureCase{"ExitsWithOne", nullptr, 1, "reboot exited with 1"},
                      RebootFailureCase{"ExitsWithZeroAndTheBoardStaysUp", nullptr, 0,
                                        "the board still runs 60 s after reboot"},
                      RebootFailureCase{"IgnoresTermPastItsLimit", "fake-deaf", 0,
                                        "reboot did not end within 60 s"}),
    DaemonUpdateRebootFailure::label);

struct InstallOnDownloadCase {
    const char* label;
    bool package;
    bool configured;
};

using DaemonUpdateInstallOnDownload = DaemonUpdateTable<InstallOnDownloadCase>;

TEST_P(DaemonUpdateInstallOnDownload, InstallsOnceRightAfterTheDownload) {
    const InstallOnDownloadCase& c = GetParam();
    serve("1.4.0", pkgtest::propertiesText(c.package, false));
    config["update"]["installOnDownload"] = c.configured;
    startDaemon();
    checkUntilReady("1.4.0");
    ASSERT_TRUE(waitProgress("100 Success 1.4.0")) << daemon->log();
    roundTrip("s1");
    const std::string log = daemon->log();
    EXPECT_EQ(occurrences(log, "WARN: Installing update immediatelly (reason=update.properties)."),
              c.package ? 1u : 0u);
    EXPECT_EQ(occurrences(log, "WARN: Installing update immediatelly (reason=configuration)."),
              c.configured ? 1u : 0u);
    EXPECT_EQ(occurrences(log, "WARN: Installing pending update now."), 1u);
    EXPECT_EQ(runs(), std::vector<std::string>{stagedRun("1.4.0")});
    EXPECT_TRUE(fakeCalls("reboot").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonUpdateInstallOnDownload,
                         ::testing::Values(InstallOnDownloadCase{"Package", true, false},
                                           InstallOnDownloadCase{"Configuration", false, true},
                                           InstallOnDownloadCase{"Both", true, true}),
                         DaemonUpdateInstallOnDownload::label);

namespace {

// A stored record of the version with the status, as the history keeps it.
std::string record(const std::string& version, const std::string& status,
                   const std::string& type = "software") {
    return version + "," + status + ",Release v" + version +
           ",2026-01-01 00:00:00,2026-01-02 00:00:00,MD5,abc,/nowhere/" + version + "_abc.sys," +
           type + ",100,\n";
}

} // namespace

// What stands at a package's download name before the download: only a
// regular file of the daemon's own is ever resumed; anything else is warned
// of and removed, the file a link leads to untouched, and a directory stops
// the download. A FIFO holds nothing up: the next package still comes.
TEST_F(DaemonUpdate, DownloadNameHoldsOnlyTheDaemonsOwnFile) {
    const std::string shorter = path("shorter"), longer = path("longer"), shared = path("shared");
    ASSERT_TRUE(rig::writeFile(shorter, "abc"));
    ASSERT_TRUE(rig::writeFile(longer, std::string(200000, 'x')));
    ASSERT_TRUE(rig::writeFile(shared, "kept"));
    struct Case {
        std::string version;
        std::function<void(const std::string&)> plant;
        std::string found; // "" for a download refused
    };
    const Case cases[] = {
        {"1.0.1", [&](const std::string& p) { ASSERT_EQ(symlink(shorter.c_str(), p.c_str()), 0); },
         "a symbolic link"},
        {"1.0.2", [&](const std::string& p) { ASSERT_EQ(symlink(longer.c_str(), p.c_str()), 0); },
         "a symbolic link"},
        {"1.0.3", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
        {"1.0.4", [&](const std::string& p) { ASSERT_EQ(link(shared.c_str(), p.c_str()), 0); },
         "a file with other names"},
        {"1.0.5", [](const std::string& p) { ASSERT_TRUE(rig::makeDirs(p + "/inside")); }, ""},
    };
    rig::makeDirs(storage());
    startDaemon();
    std::string previous;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        if (!previous.empty())
            std::filesystem::remove(previous);
        previous = serve(c.version, noReboot(), 0, 100000);
        const std::string name = storage(previous.substr(previous.rfind('/') + 1));
        c.plant(name);
        rig::FifoRelease release(name);
        const size_t from = daemon->logSize();
        ASSERT_EQ(rpc("update/software/check", "c" + c.version),
                  json({{"completed", true}, {"data", nullptr}}));
        if (c.found.empty()) {
            EXPECT_TRUE(daemon->waitForLog(
                "ERROR: Cannot download to " + name + " : a directory stands there", 20000, from))
                << daemon->log().substr(from);
            EXPECT_TRUE(rig::fileExists(name + "/inside"));
            continue;
        }
        ASSERT_TRUE(waitProgress("100 Ready To Install " + c.version)) << daemon->log();
        EXPECT_NE(daemon->log().find("WARN: Removed " + c.found +
                                         " standing at the package's name : " + name,
                                     from),
                  std::string::npos)
            << daemon->log().substr(from);
        struct stat info {};
        ASSERT_EQ(lstat(name.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(rig::readFile(name), rig::readFile(previous));
    }
    EXPECT_EQ(rig::readFile(shorter), "abc");
    EXPECT_EQ(rig::readFile(longer), std::string(200000, 'x'));
    EXPECT_EQ(rig::readFile(shared), "kept");
    // The start-up install may have taken an earlier one meanwhile on a slow run.
    EXPECT_EQ(rpc("status/get", "s")["data"]["update"]["software"]["pending"], "1.0.4");
}

// What stands at the history's and the pending record's names, at the start
// or planted while the daemon runs, before one download and install.
struct KeptFilesCase {
    std::string label;
    rig::FileKind kind;
    bool atStart;
};

using DaemonUpdateKeptFiles = DaemonUpdateTable<KeptFilesCase>;

// Neither file is ever written through a link or waited on as a FIFO; the
// name gets the daemon's own file, a refused file's content kept aside
// first. A directory cannot be replaced: the install is then refused, as its
// result could not be kept.
TEST_P(DaemonUpdateKeptFiles, NeverWrittenThroughAndJudgedAtEachSave) {
    const KeptFilesCase& c = GetParam();
    const std::string bundles = storage("bundles.ini"), lock = storage("install.lock");
    const std::string history = record("1.0.0", "Updated");
    const std::string pending = record("0.9.0", "Pending");
    const size_t historyLimit = Update::History::maxFileBytes;
    const size_t lockLimit = Update::Updater::maxLockFileBytes;
    rig::makeDirs(storage());
    rig::FifoRelease releaseHistory(bundles), releaseLock(lock);
    auto plant = [&](rig::FileKind kind) {
        std::filesystem::remove_all(bundles);
        rig::placeFile(kind, bundles, history, historyLimit);
        rig::placeFile(kind, lock, pending, lockLimit);
    };
    if (c.atStart)
        plant(c.kind);
    else
        ASSERT_TRUE(rig::writeFile(bundles, history));
    serve("1.0.1", noReboot());
    startDaemon();
    if (!c.atStart)
        plant(c.kind);

    const size_t from = daemon->logSize();
    checkUntilReady("1.0.1");
    install();
    if (c.kind == rig::FileKind::Directory) {
        ASSERT_TRUE(waitProgress("100 Could not record the install 1.0.1")) << daemon->log();
        EXPECT_TRUE(runs().empty());
        EXPECT_TRUE(rig::leftAsPlaced(c.kind, bundles, history, historyLimit));
        EXPECT_TRUE(rig::leftAsPlaced(c.kind, lock, pending, lockLimit));
        return;
    }
    ASSERT_TRUE(waitProgress("100 Success 1.0.1")) << daemon->log();
    EXPECT_EQ(runs(), std::vector<std::string>{stagedRun("1.0.1")});
    const std::string saved = rig::readFile(bundles);
    EXPECT_TRUE(rig::savedOverPlaced(c.kind, bundles, history, historyLimit, saved, c.atStart));
    const bool read = !c.atStart || c.kind == rig::FileKind::Regular;
    EXPECT_EQ(saved.rfind(history, 0) == 0, read) << saved;
    EXPECT_EQ(saved.substr(read ? history.size() : 0, 14), "1.0.1,Updated,") << saved;
    // The pending record went, by its own name.
    EXPECT_FALSE(rig::fileExists(lock));
    if (c.kind == rig::FileKind::Link) {
        EXPECT_EQ(rig::readFile(rig::linkTarget(lock)), pending);
    }
    if (c.kind == rig::FileKind::Oversized && c.atStart) {
        EXPECT_EQ(rig::readFile(lock + ".invalid").substr(0, pending.size()), pending);
    }
    if (c.kind == rig::FileKind::Link || c.kind == rig::FileKind::Fifo) {
        const std::string kind = c.kind == rig::FileKind::Link ? "a symbolic link" : "a FIFO";
        for (const std::string& name : {bundles, lock})
            EXPECT_NE(daemon->log().find("WARN: Replaced " + kind + " standing at : " + name, from),
                      std::string::npos)
                << name << daemon->log().substr(from);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonUpdateKeptFiles, ::testing::ValuesIn([] {
                             std::vector<KeptFilesCase> cases;
                             for (bool atStart : {true, false})
                                 for (rig::FileKind kind : rig::kFileKinds) {
                                     std::string label = rig::describe(kind) +
                                                         (atStart ? " at start" : " while running");
                                     for (char& ch : label)
                                         if (!isalnum(static_cast<unsigned char>(ch)))
                                             ch = '_';
                                     cases.push_back({label, kind, atStart});
                                 }
                             return cases;
                         }()),
                         DaemonUpdateKeptFiles::label);

// The files of the ThingsBoard side, each at the moment of its fault: the
// token's name holds something before provisioning, the notification queue's
// and the traffic figures' names get it while the daemon runs.
using DaemonServerFiles = DaemonUpdateTable<KeptFilesCase>;

TEST_P(DaemonServerFiles, NeverWrittenThroughAndJudgedAtEachSave) {
    const KeptFilesCase& c = GetParam();
    useThingsboard();
    const std::string token = path("bin-wendro/.token-TEST-UUID-1-127.0.0.1");
    const std::string queue = storage(".notifications.json");
    const std::string stats = path("home/.config/wendro/tb-stats.json");
    const size_t tokenLimit = Thingsboard::Client::maxTokenFileBytes;
    const size_t queueLimit = Update::Sources::ThingsboardMQTT::maxNotificationFileBytes;
    const size_t statsLimit = Thingsboard::Statistics::maxFileBytes;
    const std::string theirs = "someone else's";
    rig::makeDirs(path("bin-wendro"));
    rig::makeDirs(storage());
    rig::makeDirs(path("home/.config/wendro"));
    rig::FifoRelease releaseToken(token), releaseQueue(queue), releaseStats(stats);
    rig::placeFile(c.kind, token, theirs, tokenLimit);
    serve("1.0.1", noReboot());
    startDaemon();
    EXPECT_TRUE(tb->waitConnected(kToken)) << daemon->log();
    EXPECT_TRUE(rig::savedOverPlaced(c.kind, token, theirs, tokenLimit, kToken, true, 0600));

    for (const std::string& name : {queue, stats})
        std::filesystem::remove_all(name);
    rig::placeFile(c.kind, queue, theirs, queueLimit);
    rig::placeFile(c.kind, stats, theirs, statsLimit);
    const size_t from = daemon->logSize();
    checkUntilReady("1.0.1");
    // The traffic figures are saved once a minute; the warning comes after
    // the file.
    const std::string kind = c.kind == rig::FileKind::Link ? "a symbolic link" : "a FIFO";
    ASSERT_TRUE(rig::waitUntil(
        [&] {
            const std::string text = daemon->log().substr(from);
            const size_t at = text.find("Saving statistics to file : " + stats);
            if (at == std::string::npos)
                return false;
            switch (c.kind) {
            case rig::FileKind::Directory:
                return text.find("ERROR: Could not save file: " + stats, at) != std::string::npos;
            case rig::FileKind::Oversized:
                return parse(rig::readFile(stats)).is_object();
            default:
                return text.find("WARN: Replaced " + kind + " standing at : " + stats, at) !=
                       std::string::npos;
            }
        },
        90s))
        << daemon->log().substr(from);
    roundTrip("s1");
    const std::string lines = daemon->log().substr(from);
    EXPECT_TRUE(
        rig::savedOverPlaced(c.kind, queue, theirs, queueLimit, rig::readFile(queue), false));
    EXPECT_TRUE(
        rig::savedOverPlaced(c.kind, stats, theirs, statsLimit, rig::readFile(stats), false));
    if (c.kind == rig::FileKind::Directory) {
        EXPECT_NE(lines.find("ERROR: Could not save file : " + queue), std::string::npos) << lines;
        EXPECT_NE(lines.find("ERROR: Could not save file: " + stats), std::string::npos) << lines;
        return;
    }
    EXPECT_EQ(rig::readFile(queue), "null\n");
    EXPECT_TRUE(parse(rig::readFile(stats)).is_object()) << rig::readFile(stats);
    if (c.kind == rig::FileKind::Oversized) {
        // Put there while the daemon ran: kept before the save took the name.
        EXPECT_EQ(rig::readFile(stats + ".invalid").substr(0, theirs.size()), theirs);
    }
    if (c.kind != rig::FileKind::Oversized) {
        for (const std::string& name : {queue, stats})
            EXPECT_NE(lines.find("WARN: Replaced " + kind + " standing at : " + name),
                      std::string::npos)
                << name << lines;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonServerFiles,
    ::testing::Values(KeptFilesCase{"Link", rig::FileKind::Link, true},
                      KeptFilesCase{"Fifo", rig::FileKind::Fifo, true},
                      KeptFilesCase{"Directory", rig::FileKind::Directory, true},
                      KeptFilesCase{"Oversized", rig::FileKind::Oversized, true}),
    DaemonServerFiles::label);

// Packages announced by the server's OTA attributes and fetched in chunks.
class DaemonUpdateOta : public DaemonUpdate {
protected:
    // Serves a fresh package of the version for the kind ("sw" or "fw") and
    // announces it.
    void announce(const std::string& kind, const std::string& version) {
        announceFile(
            kind, version,
            pkgtest::buildPackage(path("ota"), version, Kind::Zip,
                                  {{"install.sh", pkgtest::installScript(path("runs"), version, 0)},
                                   {"update.properties", noReboot()}}));
    }
    // Serves the file for chunk requests of the kind and announces it.
    void announceFile(const std::string& kind, const std::string& version,
                      const std::string& file) {
        if (kind == "fw")
            ASSERT_TRUE(tb->serveFirmware(file));
        else
            ASSERT_TRUE(tb->serveSoftware(file));
        const std::string p = kind + "_";
        push({{p + "version", version},
              {p + "title", "Title " + version},
              {p + "checksum_algorithm", "MD5"},
              {p + "checksum", pkgtest::md5(file)},
              {p + "size", rig::readFile(file).size()}},
             version);
    }
    static rig::HttpPeer::Options stalling() {
        rig::HttpPeer::Options options;
        options.stall = true;
        return options;
    }
    // With ThingsBoard, the daemon caught in the download of firmware 8.0.0
    // from a link to `http`, a peer that stalls; the test stops it.
    void hangLinkDownload(rig::HttpPeer& http) {
        useThingsboard();
        ASSERT_TRUE(http.start()) << http.log();
        startDaemon();
        const std::string name = "8.0.0_" + std::string(32, 'd') + ".bin";
        ASSERT_TRUE(rig::writeFile(http.root() + "/" + name, noise(100000)));
        announceLink("8.0.0", http.url(name));
        ASSERT_TRUE(rig::waitUntil([&] { return !http.requests().empty(); })) << daemon->log();
    }
    // Announces a firmware package that lies behind the link.
    void announceLink(const std::string& version, const std::string& url) {
        push({{"fw_version", version}, {"fw_title", "Title " + version}, {"fw_url", url}}, version);
    }
    // Pushes the announcement until the updater weighs it: one that comes
    // while a download is still being handled is dropped unseen, as a
    // server's repeated announcement would be.
    void push(const json& attributes, const std::string& version) {
        const size_t from = daemon->logSize();
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(tb->pushAttributes(kToken, attributes));
            if (daemon->waitForLog("remote=" + version + ", downgrade", 1000, from))
                return;
        }
        ADD_FAILURE() << "no decision on " << version << "\n" << daemon->log().substr(from);
    }
    // Announces the file that `http` serves as software of the version, by
    // link, and waits until it is ready to install.
    void offerByLink(const rig::HttpPeer& http, const std::string& version,
                     const std::string& file) {
        const size_t from = daemon->logSize();
        push({{"sw_version", version},
              {"sw_title", "t"},
              {"sw_url", http.url(file.substr(file.rfind('/') + 1))}},
             version);
        ASSERT_TRUE(waitProgress("100 Ready To Install " + version)) << daemon->log().substr(from);
    }
    // The chunk requests of the kind so far, as "request chunk size".
    std::vector<std::string> chunks(const std::string& kind) {
        std::vector<std::string> out;
        std::regex topic("v2/" + kind + "/request/(\\d+)/chunk/(\\d+)");
        for (const auto& m : tb->published(kToken)) {
            std::smatch match;
            if (std::regex_match(m.topic, match, topic))
                out.push_back(match[1].str() + " " + match[2].str() + " " + m.payload);
        }
        return out;
    }
    // Announces the version and waits for the updater's decision: the line
    // it logs, or the package ready to install.
    void decide(const std::string& kind, const std::string& version, const std::string& line) {
        const size_t from = daemon->logSize();
        announce(kind, version);
        if (line.empty()) {
            EXPECT_TRUE(waitProgress("100 Ready To Install " + version, 30000,
                                     kind == "fw" ? "firmware" : "software"))
                << daemon->log().substr(from);
            return;
        }
        EXPECT_TRUE(daemon->waitForLog(line, 5000, from)) << daemon->log().substr(from);
        EXPECT_EQ(daemon->log().find("Downloading package : " + version, from), std::string::npos);
    }
    size_t chunkRequests(const std::string& kind) { return chunks(kind).size(); }
};

TEST_F(DaemonUpdateOta, AnnouncementsAreDecidedAgainstTheHistoryAndThePending) {
    useThingsboard();
    rig::makeDirs(storage());
    rig::makeDirs(path("storage/firmware"));
    std::string history = record("1.3.0", "Updated");
    for (int i = 0; i < 4; ++i)
        history += record("1.4.0", "Failed");
    for (int i = 0; i < 3; ++i)
        history += record("1.4.1", "Failed");
    ASSERT_TRUE(rig::writeFile(storage("bundles.ini"), history));
    ASSERT_TRUE(rig::writeFile(path("storage/firmware/bundles.ini"),
                               record("1.07", "Updated", "firmware")));
    startDaemon();

    struct Step {
        const char* label;
        const char* kind;
        const char* version;
        const char* line; // the refusal, "" when it is downloaded
    };
    const Step refusals[] = {
        {"older", "sw", "1.2.9", "No update required."},
        {"equal", "sw", "1.3.0", "No update required."},
        {"failed four times", "sw", "1.4.0",
         "WARN: Installation of this update has already failed 4 time(s). Skipping."},
        {"failed three times", "sw", "1.4.1", ""},
        {"equal to the pending", "sw", "1.4.1",
         "An update is already pending for installation : pending=1.4.1, remote=1.4.1"},
        {"pieces read in base 10", "fw", "1.08", ""},
    };
    for (const Step& s : refusals) {
        SCOPED_TRACE(s.label);
        decide(s.kind, s.version, s.line);
    }
    EXPECT_EQ(rig::readFile(path("storage/firmware/install.lock")).substr(0, 13), "1.08,Pending,");

    size_t from = daemon->logSize();
    ASSERT_TRUE(tb->pushAttributes(kToken, {{"config_update_allowDowngrade", true}}));
    ASSERT_TRUE(daemon->waitForLog("Configuring Software Update Manager", 10000, from));
    const Step downgrades[] = {
        {"equal, downgrades allowed", "sw", "1.3.0", "No update required."},
        {"older, downgrades allowed", "sw", "1.2.9", ""},
    };
    for (const Step& s : downgrades) {
        SCOPED_TRACE(s.label);
        decide(s.kind, s.version, s.line);
    }
    EXPECT_EQ(rig::readFile(storage("install.lock")).substr(0, 14), "1.2.9,Pending,");
}

// A package the server announces while a reboot is under way is not
// installed then; when the reboot leaves the board running, the install it
// was to get on download runs after all, not at the next start.
TEST_F(DaemonUpdateOta, InstallOnDownloadHeldByAFailedRebootRunsAfterIt) {
    useThingsboard();
    config["update"]["installOnDownload"] = true;
    setFakeExitCode("reboot", 0); // says it reboots; the board stays up
    startDaemon();
    announceFile(
        "sw", "1.4.0",
        pkgtest::buildPackage(path("ota"), "1.4.0", Kind::Zip,
                              {{"install.sh", pkgtest::installScript(path("runs"), "1.4.0", 0)},
                               {"update.properties", pkgtest::propertiesText(false, true)}}));
    ASSERT_TRUE(waitProgress("100 Success 1.4.0", 60000)) << daemon->log();
    ASSERT_TRUE(rig::waitUntil([&] { return fakeCalls("reboot").size() == 1; }, 20s))
        << daemon->log();

    const size_t from = daemon->logSize();
    announce("sw", "1.5.0");
    ASSERT_TRUE(daemon->waitForLog(
        "WARN: Reboot in progress. Aborting installation of pending SOFTWARE update : 1.5.0", 30000,
        from))
        << daemon->log().substr(from);
    EXPECT_TRUE(waitProgress(
        "100 Reboot did not happen : the board still runs 60 s after reboot 1.4.0", 90000))
        << daemon->log().substr(from);
    EXPECT_TRUE(waitProgress("100 Success 1.5.0", 60000)) << daemon->log().substr(from);
    EXPECT_EQ(runs(), (std::vector<std::string>{stagedRun("1.4.0"), stagedRun("1.5.0")}));
    EXPECT_EQ(fakeCalls("reboot").size(), 1u);
}

TEST_F(DaemonUpdateOta, FailedDownloadsAreCountedAndLeaveThePendingPackage) {
    useThingsboard();
    config["update"]["downloadMaxRetries"] = 2;
    startDaemon();
    decide("sw", "2.0.0", "");

    ASSERT_TRUE(tb->failSoftware("Chunk refused"));
    for (const char* version : {"2.1.0", "2.2.0"}) {
        SCOPED_TRACE(version);
        const size_t from = daemon->logSize();
        push({{"sw_version", version},
              {"sw_title", "Title"},
              {"sw_checksum_algorithm", "MD5"},
              {"sw_checksum", "0123456789abcdef"},
              {"sw_size", 1000}},
             version);
        EXPECT_TRUE(daemon->waitForLog("Download complete : Failed (Chunk refused)", 20000, from))
            << daemon->log().substr(from);
        // The package downloaded before stays pending, in memory and on disk.
        roundTrip(std::string("s") + version);
        EXPECT_EQ(rpc("status/get", "p")["data"]["update"]["software"]["pending"], "2.0.0");
        EXPECT_EQ(rig::readFile(storage("install.lock")).substr(0, 14), "2.0.0,Pending,");
    }
    const size_t requests = chunkRequests("sw");
    decide("sw", "2.3.0", "WARN: Maximum allowed downloads reached. Skipping download.");
    EXPECT_EQ(chunkRequests("sw"), requests);

    install();
    ASSERT_TRUE(waitProgress("100 Success 2.0.0")) << daemon->log();
}

// A check of the firmware updater holds the Manager's loop only as long as
// its one source needs to answer.
TEST_F(DaemonUpdate, FirmwareCheckHoldsTheLoopBoundedly) {
    useThingsboard();
    startDaemon();
    struct Case {
        const char* label;
        rig::ThingsboardPeer::AttributeAnswer answer;
    };
    const Case cases[] = {{"silent server", rig::ThingsboardPeer::AttributeAnswer::Silent},
                          {"bare answer", rig::ThingsboardPeer::AttributeAnswer::BareWhenNone}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        tb->setAttributeAnswer(c.answer);
        const size_t from = daemon->logSize();
        EXPECT_EQ(rpc("update/firmware/check", "c")["completed"], true);
        EXPECT_EQ(rpc("status/get", "s", json::object(), 35000)["completed"], true);
        EXPECT_TRUE(daemon->waitForLog("Checking for updates : source=Thingsboard", 1000, from));
    }
}

TEST_F(DaemonUpdate, UnreachableThingsboardAnswersTheCheckAtOnce) {
    device = std::make_unique<rig::Broker>(path("device"));
    ASSERT_TRUE(device->start()) << device->log();
    config["device"]["url"] = device->address();
    config["thingsboard"]["url"] = "tcp://127.0.0.1:" + std::to_string(rig::freePort());
    startDaemon();
    // The OTA sources come with the client, which then tries to connect.
    ASSERT_TRUE(daemon->waitForLog("Loading device token from")) << daemon->log();
    const size_t from = daemon->logSize();
    EXPECT_EQ(rpc("update/firmware/check", "c")["completed"], true);
    EXPECT_EQ(rpc("status/get", "s", json::object(), 5000)["completed"], true);
    EXPECT_TRUE(daemon->waitForLog("Checking for updates : source=Thingsboard", 1000, from));
    EXPECT_EQ(rpc("update/firmware/install", "i")["error"],
              json({{"code", -1}, {"desc", "No pending firmware update"}}));
    // Any other word is the software updater's.
    const size_t before = daemon->logSize();
    EXPECT_EQ(rpc("update/anything/check", "a")["completed"], true);
    roundTrip("s2");
    EXPECT_TRUE(daemon->waitForLog("Checking for updates : source=FTP", 1000, before));
}

// A package left pending by an earlier run.
struct RestartCase {
    const char* label;
    bool thingsboard; // a quick connection installs before the start-up timer
    bool fileThere;
};

using DaemonUpdateRestart = DaemonUpdateTable<RestartCase>;

TEST_P(DaemonUpdateRestart, PendingPackageIsInstalledOnceAfterStart) {
    const RestartCase& c = GetParam();
    if (c.thingsboard)
        useThingsboard();
    rig::makeDirs(storage());
    const std::string file =
        pkgtest::buildPackage(storage(), "1.4.0", Kind::Zip,
                              {{"install.sh", pkgtest::installScript(path("runs"), "1.4.0", 0)},
                               {"update.properties", noReboot()}});
    Package pkg;
    pkg.fromFile(file, 0);
    ASSERT_TRUE(rig::writeFile(storage("install.lock"), pkg.toCSV() + "\n"));
    if (!c.fileThere)
        std::filesystem::remove(file);
    const auto started = std::chrono::steady_clock::now();
    startDaemon();
    if (!c.fileThere) {
        EXPECT_TRUE(daemon->waitForLog(
            "WARN: The pending update refers to a file that does not exist : " + file));
        EXPECT_FALSE(rig::fileExists(storage("install.lock")));
        EXPECT_EQ(rpc("update/software/install", "i")["error"]["desc"],
                  "No pending software update");
        return;
    }
    ASSERT_TRUE(waitProgress("100 Success 1.4.0", 20000)) << daemon->log();
    const std::string log = daemon->log();
    if (c.thingsboard) {
        const size_t installing = log.find("Installing pending update now");
        ASSERT_NE(installing, std::string::npos);
        EXPECT_LT(log.find("Connected to Thingsboard"), installing);
    }
    // Past the start-up timer: still one install.
    std::this_thread::sleep_until(started + 7s);
    roundTrip("s");
    EXPECT_EQ(occurrences(daemon->log(), "Installing pending update now"), 1u);
    EXPECT_EQ(runs(), std::vector<std::string>{stagedRun("1.4.0")});
    EXPECT_FALSE(rig::fileExists(storage("install.lock")));
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonUpdateRestart,
                         ::testing::Values(RestartCase{"StartUpTimer", false, true},
                                           RestartCase{"QuickThingsboard", true, true},
                                           RestartCase{"FileGone", false, false}),
                         DaemonUpdateRestart::label);

TEST_F(DaemonUpdate, RebootTimerStartsOnceAndAConnectionStopsIt) {
    useThingsboard();
    config["thingsboard"]["rebootAfterDisconnectSec"] = 1800;
    startDaemon();
    const std::string line = "Starting device's reboot timer for 1800 seconds";
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        waitConnectionHandled(round);
        ASSERT_TRUE(tb->drop(kToken));
        // Each new countdown shows that the connection in between stopped the last.
        ASSERT_TRUE(rig::waitUntil([&] { return occurrences(daemon->log(), line) == round; }))
            << daemon->log();
    }
    // The server gone for good: failure after failure, one countdown.
    waitConnectionHandled(3);
    tb->stop();
    const size_t from = daemon->logSize();
    ASSERT_TRUE(rig::waitUntil(
        [&] {
            return occurrences(daemon->log(), "ERROR: Could not connect to Thingsboard", from) >= 2;
        },
        30s))
        << daemon->log().substr(from);
    EXPECT_EQ(occurrences(daemon->log(), line), 3u);
    EXPECT_TRUE(fakeCalls("reboot").empty());
}

struct DisconnectCase {
    const char* label;
    long long seconds;
    std::vector<std::string> lines;
};

using DaemonUpdateDisconnect = DaemonUpdateTable<DisconnectCase>;

TEST_P(DaemonUpdateDisconnect, RebootAfterDisconnectSettingIsCheckedOnEachLoss) {
    const DisconnectCase& c = GetParam();
    useThingsboard();
    config["thingsboard"]["rebootAfterDisconnectSec"] = c.seconds;
    startDaemon();
    ASSERT_TRUE(tb->drop(kToken));
    // The rule runs before the client reconnects.
    ASSERT_TRUE(rig::waitUntil(
        [&] { return occurrences(daemon->log(), "Connected to Thingsboard : ") == 2; }, 20s))
        << daemon->log();
    const std::string log = daemon->log();
    for (const std::string& line : c.lines)
        EXPECT_EQ(occurrences(log, line), 1u) << line << "\n" << log;
    if (c.lines.empty()) {
        EXPECT_EQ(log.find("reboot timer"), std::string::npos);
        EXPECT_EQ(log.find("Invalid reboot after disconnect"), std::string::npos);
    }
    if (c.seconds < 1800) {
        EXPECT_EQ(log.find("Starting device's reboot timer"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonUpdateDisconnect,
    ::testing::Values(
        // Refused when the file is read, so never discarded on a loss.
        DisconnectCase{"TooShort",
                       600,
                       {"ERROR: Setting thingsboard/rebootAfterDisconnectSec refused : "
                        "'thingsboard/rebootAfterDisconnectSec' must be 0 or an integer from "
                        "1800 to 2147483647"}},
        DisconnectCase{"Off", 0, {}}, DisconnectCase{"Negative", -5, {}},
        DisconnectCase{"Capped",
                       5000000,
                       {"Starting device's reboot timer for 5000000 seconds",
                        "WARN: Interval of 5000000 sec(s) is too long for a timer, capped at "
                        "2147483647 ms"}}),
    DaemonUpdateDisconnect::label);

TEST_F(DaemonUpdate, StatesQueuedWhileTheServerIsAwayGoOutOnReconnection) {
    useThingsboard();
    serve("1.4.0", noReboot());
    // A queue file spoilt by hand is reported, kept aside as found and
    // starts the queue afresh.
    const std::string queueFile = storage(".notifications.json");
    rig::makeDirs(storage());
    ASSERT_TRUE(rig::writeFile(queueFile, "[{\"sw_state\": "));
    startDaemon();
    EXPECT_TRUE(daemon->waitForLog("ERROR: Could not parse JSON file : " + queueFile));
    const size_t from = daemon->logSize();
    tb->stop();
    ASSERT_TRUE(daemon->waitForLog("WARN: Disconnected from Thingsboard", 15000, from))
        << daemon->log();
    checkUntilReady("1.4.0");
    json queued = parse(rig::readFile(queueFile));
    ASSERT_TRUE(queued.is_array()) << rig::readFile(queueFile) << daemon->log().substr(from);
    std::vector<std::string> words;
    for (const json& state : queued)
        words.push_back(state["sw_state"]);
    EXPECT_EQ(words, (std::vector<std::string>{"DOWNLOADING", "DOWNLOADED", "VERIFIED"}));
    EXPECT_EQ(rig::readFile(queueFile + ".invalid"), "[{\"sw_state\": ");

    ASSERT_TRUE(tb->restart()) << tb->log();
    ASSERT_TRUE(rig::waitUntil([&] { return otaStates().size() == 3; }, 30s)) << daemon->log();
    words.clear();
    for (const json& state : otaStates())
        words.push_back(state["sw_state"]);
    EXPECT_EQ(words, (std::vector<std::string>{"DOWNLOADING", "DOWNLOADED", "VERIFIED"}));
    // Sent after the connection's attribute requests.
    const auto published = tb->published(kToken);
    size_t request = published.size(), state = published.size();
    for (size_t i = 0; i < published.size(); ++i) {
        if (request == published.size() &&
            published[i].topic.rfind("v1/devices/me/attributes/request/", 0) == 0)
            request = i;
        if (state == published.size() && published[i].payload.find("sw_state") != std::string::npos)
            state = i;
    }
    EXPECT_LT(request, state);
    ASSERT_TRUE(rig::waitUntil([&] { return rig::readFile(queueFile) == "null\n"; }));
}

// The Manager on its own, for the reboot timer's expiry that nobody waits 1800 s for.
class ManagerReboot : public rig::RigTest {};

TEST_F(ManagerReboot, TimerExpiryRebootsAndStopsUpdates) {
    mqtttest::LogCopy log(path("log"));
    json conf = rig::Daemon(dir()).baseConfig(rig::freePort());
    ASSERT_TRUE(rig::writeFile(path("wendro.conf"), conf.dump(4)));
    tuvik::Manager manager(path("wendro.conf"));
    EXPECT_FALSE(manager.rebootDecided());
    manager.rebootDevice();
    EXPECT_TRUE(log.contains("Disconnected timer expired, rebooting device after 5 seconds"));
    EXPECT_TRUE(manager.rebootDecided());
    EXPECT_TRUE(fakeCalls("reboot").empty());
    ASSERT_TRUE(rig::waitUntil([&] { return fakeCalls("reboot").size() == 1; }, 20s));
    manager.onMessage(CheckForUpdates{0});
    EXPECT_TRUE(log.contains("WARN: Reboot in progress. Aborting check."));
}

TEST_F(DaemonUpdateOta, FirmwareComesInChunksAndAPartialFileResumes) {
    useThingsboard();
    startDaemon();
    rig::makeDirs(path("ota"));
    const std::string data = noise(1200000, 1);
    ASSERT_TRUE(rig::writeFile(path("ota/fw-5.0.0"), data));
    const std::string sum = pkgtest::md5(path("ota/fw-5.0.0"));
    announceFile("fw", "5.0.0", path("ota/fw-5.0.0"));
    ASSERT_TRUE(waitProgress("100 Ready To Install 5.0.0", 30000, "firmware")) << daemon->log();
    std::vector<std::string> requests = chunks("fw");
    ASSERT_EQ(requests.size(), 3u);
    const int first = std::stoi(requests[0]);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(requests[i], String::format("%d %d 524288", first + i, i));
    EXPECT_EQ(rig::readFile(path("storage/firmware/5.0.0_" + sum + ".sys")), data);

    // A file left half-way by an earlier run goes on from its last whole chunk.
    const std::string next = noise(1200000, 2);
    ASSERT_TRUE(rig::writeFile(path("ota/fw-5.1.0"), next));
    const std::string local =
        path("storage/firmware/5.1.0_" + pkgtest::md5(path("ota/fw-5.1.0")) + ".sys");
    ASSERT_TRUE(rig::writeFile(local, next.substr(0, 700000)));
    announceFile("fw", "5.1.0", path("ota/fw-5.1.0"));
    ASSERT_TRUE(waitProgress("100 Ready To Install 5.1.0", 30000, "firmware")) << daemon->log();
    requests = chunks("fw");
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[3], String::format("%d 1 524288", first + 3));
    EXPECT_EQ(requests[4], String::format("%d 2 524288", first + 4));
    EXPECT_EQ(rig::readFile(local), next);
    EXPECT_EQ(rig::readFile(path("storage/firmware/install.lock")).substr(0, 14), "5.1.0,Pending,");
}

TEST_F(DaemonUpdateOta, LinksAreFetchedByTheirScheme) {
    useThingsboard();
    rig::HttpPeer http(path("http"));
    ASSERT_TRUE(http.start()) << http.log();
    startDaemon();
    rig::makeDirs(path("storage/firmware"));

    // Over HTTP, a partial file is resumed with one ranged request.
    const std::string data = noise(300000, 3);
    ASSERT_TRUE(rig::writeFile(http.root() + "/tmp.bin", data));
    const std::string name = "6.0.0_" + pkgtest::md5(http.root() + "/tmp.bin") + ".bin";
    std::filesystem::rename(http.root() + "/tmp.bin", http.root() + "/" + name);
    ASSERT_TRUE(rig::writeFile(path("storage/firmware/" + name), data.substr(0, 100000)));
    announceLink("6.0.0", http.url(name));
    ASSERT_TRUE(waitProgress("100 Ready To Install 6.0.0", 30000, "firmware")) << daemon->log();
    std::vector<std::string> gets;
    for (const std::string& request : http.requests())
        if (request.rfind("GET ", 0) == 0)
            gets.push_back(request);
    EXPECT_EQ(gets, std::vector<std::string>{"GET /" + name + " bytes=100000-"});
    EXPECT_EQ(rig::readFile(path("storage/firmware/" + name)), data);

    // Over FTP, from the FTP server.
    const std::string other = noise(200000, 4);
    rig::makeDirs(ftp->root() + "/fw");
    ASSERT_TRUE(rig::writeFile(ftp->root() + "/fw/tmp.bin", other));
    const std::string ftpName = "6.1.0_" + pkgtest::md5(ftp->root() + "/fw/tmp.bin") + ".bin";
    std::filesystem::rename(ftp->root() + "/fw/tmp.bin", ftp->root() + "/fw/" + ftpName);
    announceLink("6.1.0", ftp->url("fw/" + ftpName));
    ASSERT_TRUE(waitProgress("100 Ready To Install 6.1.0", 30000, "firmware")) << daemon->log();
    EXPECT_EQ(rig::readFile(path("storage/firmware/" + ftpName)), other);

    // Any other scheme fetches nothing and fails at once.
    http.clearRequests();
    const std::string port = std::to_string(http.port());
    const std::string links[] = {
        "https://127.0.0.1:" + port + "/6.2.0_" + std::string(32, 'a') + ".bin",
        "file://" + http.root() + "/6.3.0_" + std::string(32, 'b') + ".bin"};
    const char* versions[] = {"6.2.0", "6.3.0"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(links[i]);
        const size_t from = daemon->logSize();
        announceLink(versions[i], links[i]);
        EXPECT_TRUE(
            daemon->waitForLog("ERROR: Unsupported download link : " + links[i], 20000, from))
            << daemon->log().substr(from);
        EXPECT_TRUE(daemon->waitForLog("Download complete : Failed (Download failed)", 5000, from));
    }
    EXPECT_TRUE(http.requests().empty());
    EXPECT_EQ(rig::readFile(path("storage/firmware/install.lock")).substr(0, 14), "6.1.0,Pending,");
}

TEST_F(DaemonUpdateOta, HostileAnnouncementsRunAndFetchNothing) {
    useThingsboard();
    rig::HttpPeer http(path("http"));
    ASSERT_TRUE(http.start()) << http.log();
    startDaemon();
    const std::string sum(32, 'c');
    const std::string host = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
    auto chunked = [&](const std::string& version, const std::string& checksum) {
        return json{{"sw_version", version},
                    {"sw_title", "t"},
                    {"sw_checksum_algorithm", "MD5"},
                    {"sw_checksum", checksum},
                    {"sw_size", 100}};
    };
    auto linked = [&](const std::string& url) {
        return json{{"sw_version", "7.0.0"}, {"sw_title", "t"}, {"sw_url", url}};
    };
    struct Case {
        const char* label;
        json attributes;
        const char* line;
    };
    const Case cases[] = {
        {"semicolon in the version", chunked("7.0;touch marker", sum),
         "ERROR: Invalid characters in version : 7.0;touch marker"},
        {"command in the version", chunked("$(touch marker)", sum),
         "ERROR: Invalid characters in version : $(touch marker)"},
        {"blank in the version", chunked("7.0 1", sum), "ERROR: Invalid characters in version"},
        {"slash in the version", chunked("../../7.0", sum), "ERROR: Invalid characters in version"},
        {"leading dot in the version", chunked(".7.0", sum),
         "ERROR: Invalid characters in version"},
        {"semicolon in the checksum", chunked("7.0.0", "abc;touch marker"),
         "ERROR: Invalid characters in checksum"},
        {"slash in the checksum", chunked("7.0.0", "../../../marker"),
         "ERROR: Invalid characters in checksum"},
        {"semicolon in the link", linked(host + "7.0.0_" + sum + ".bin;touch marker"),
         "ERROR: Invalid characters in file name"},
        {"command in the link", linked(host + "$(touch marker)/7.0.0_" + sum + ".bin"),
         "ERROR: Invalid characters in link"},
        {"blank in the link", linked(host + "a b/7.0.0_" + sum + ".bin"),
         "ERROR: Invalid characters in link"},
        {"leading dot in the link's name", linked(host + ".7.0.0_" + sum + ".bin"),
         "ERROR: Invalid characters in file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t from = daemon->logSize();
        ASSERT_TRUE(tb->pushAttributes(kToken, c.attributes));
        EXPECT_TRUE(daemon->waitForLog(c.line, 10000, from)) << daemon->log().substr(from);
        EXPECT_EQ(daemon->log().find("Downloading package", from), std::string::npos);
    }
    roundTrip("s");
    EXPECT_TRUE(chunks("sw").empty());
    EXPECT_TRUE(http.requests().empty());
    EXPECT_TRUE(pkgtest::findFiles(dir(), "marker").empty());
    EXPECT_EQ(rpc("status/get", "p")["data"]["update"]["software"]["pending"], nullptr);
    EXPECT_FALSE(rig::fileExists(storage("install.lock")));
}

TEST_F(DaemonUpdateOta, DeviceBrokerRestartDuringALinkDownload) {
    rig::HttpPeer http(path("http"), stalling());
    ASSERT_NO_FATAL_FAILURE(hangLinkDownload(http));

    // A new ThingsBoard client, and new OTA sources, while the transfer hangs.
    ASSERT_TRUE(device->restart()) << device->log();
    ASSERT_TRUE(rig::waitUntil(
        [&] { return occurrences(daemon->log(), "Connected to Thingsboard : ") == 2; }, 30s))
        << daemon->log();
    for (const char* kind : {"firmware", "software"}) {
        SCOPED_TRACE(kind);
        const size_t from = daemon->logSize();
        EXPECT_EQ(rpc(std::string("update/") + kind + "/check", "c")["completed"], true);
        roundTrip("s");
        EXPECT_EQ(occurrences(daemon->log(), "Checking for updates : source=Thingsboard", from),
                  1u);
    }
    // The old source's transfer ends on its own, and the daemon lives on.
    const size_t from = daemon->logSize();
    http.stop();
    EXPECT_TRUE(daemon->waitForLog("Download complete : Failed", 30000, from)) << daemon->log();
    roundTrip("s2");
    EXPECT_TRUE(daemon->running());
}

// An install.sh that is no regular file of the package leads outside staging
// or nowhere: nothing is changed or run, and the install fails. The packages
// come by link, so that the name decides between unzip and tar.
TEST_F(DaemonUpdateOta, InstallScriptMustBeARegularFileOfThePackage) {
    useThingsboard();
    rig::HttpPeer http(path("http"));
    ASSERT_TRUE(http.start()) << http.log();
    const std::string victim = path("victim.sh");
    const std::string victimDir = path("victim-dir");
    ASSERT_TRUE(
        rig::writeFile(victim, "#!/bin/sh\ntouch " + rig::shellQuote(path("marker")) + "\n"));
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    ASSERT_TRUE(rig::makeDirs(victimDir));
    ASSERT_EQ(chmod(victimDir.c_str(), 0600), 0);
    // From <staging>/software/staging up to the test's folder.
    const std::string up = "../../../";
    using pkgtest::Entry;
    struct Case {
        const char* label;
        Kind kind;
        pkgtest::Member script;
    };
    const Case cases[] = {
        {"zip, absolute link", Kind::Zip, {"install.sh", victim, Entry::Link}},
        {"zip, relative link", Kind::Zip, {"install.sh", up + "victim.sh", Entry::Link}},
        {"zip, link to a directory", Kind::Zip, {"install.sh", victimDir, Entry::Link}},
        {"tar, absolute link", Kind::TarGz, {"install.sh", victim, Entry::Link}},
        {"tar, relative link", Kind::TarGz, {"install.sh", up + "victim.sh", Entry::Link}},
        {"tar, link to a directory", Kind::TarGz, {"install.sh", victimDir, Entry::Link}},
        {"tar, FIFO", Kind::TarGz, {"install.sh", "", Entry::Fifo}},
    };
    startDaemon();
    int patch = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string version = "1.0." + std::to_string(++patch);
        const std::string file = pkgtest::buildPackage(
            http.root(), version, c.kind, {c.script, {"update.properties", noReboot()}});
        ASSERT_FALSE(file.empty());
        const size_t from = daemon->logSize();
        ASSERT_NO_FATAL_FAILURE(offerByLink(http, version, file));
        install("i" + version);
        ASSERT_TRUE(waitProgress("100 Install script is not a regular file " + version))
            << daemon->log().substr(from);
        EXPECT_TRUE(daemon->waitForLog("ERROR: Install script is not a regular file", 1000, from));
        EXPECT_EQ(daemon->log().find("chmod +x ./install.sh", from), std::string::npos);
    }
    roundTrip("s");
    EXPECT_FALSE(rig::fileExists(path("marker")));
    struct stat info;
    ASSERT_EQ(lstat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(lstat(victimDir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Every attempt is recorded as failed; nothing counts as installed.
    std::istringstream history(rig::readFile(storage("bundles.ini")));
    size_t failed = 0;
    for (std::string line; std::getline(history, line);) {
        EXPECT_EQ(fields(line).at(1), "Failed") << line;
        ++failed;
    }
    EXPECT_EQ(failed, std::size(cases));
    EXPECT_EQ(rpc("status/get", "p")["data"]["update"]["software"],
              json({{"current", nullptr}, {"pending", nullptr}}));
}

// A link whose last part names one of the updater's own files is refused as
// an invalid package: the history and the pending record stay as they are.
TEST_F(DaemonUpdateOta, LinksNamingTheUpdatersOwnFilesAreRefused) {
    useThingsboard();
    rig::HttpPeer http(path("http"));
    ASSERT_TRUE(http.start()) << http.log();
    rig::makeDirs(storage());
    // 2.0.2 is pending; its install, started as soon as ThingsBoard is there,
    // waits for the test, so that both files stand while the links come.
    const std::string hold = path("hold");
    ASSERT_TRUE(rig::writeFile(hold, ""));
    const std::string waitForHold =
        "while [ -e " + rig::shellQuote(hold) + " ]; do sleep 0.1; done";
    const std::shared_ptr<Package> pending = placePending("2.0.2", waitForHold);
    const std::string lock = pending->toCSV() + "\n";
    const std::string history = record("2.0.1", "Updated");
    ASSERT_TRUE(rig::writeFile(storage("bundles.ini"), history));
    for (const char* name : {"bundles.ini", "install.lock"})
        ASSERT_TRUE(rig::writeFile(http.root() + "/" + name, "not a package"));

    startDaemon();
    ASSERT_TRUE(daemon->waitForLog("Installing pending update now")) << daemon->log();
    for (const char* name : {"bundles.ini", "install.lock"}) {
        SCOPED_TRACE(name);
        const size_t from = daemon->logSize();
        ASSERT_TRUE(tb->pushAttributes(
            kToken, {{"sw_version", "9.0.0"}, {"sw_title", "t"}, {"sw_url", http.url(name)}}));
        EXPECT_TRUE(daemon->waitForLog(
            std::string("ERROR: Invalid file name, the updater's own : ") + name, 10000, from))
            << daemon->log().substr(from);
        EXPECT_TRUE(daemon->waitForLog("No updates available", 5000, from));
        EXPECT_EQ(daemon->log().find("Downloading package", from), std::string::npos);
    }
    EXPECT_TRUE(http.requests().empty());
    EXPECT_EQ(rig::readFile(storage("bundles.ini")), history);
    // The pending record, marked as under way by the install.
    pending->setStatus(Package::Updating);
    EXPECT_EQ(rig::readFile(storage("install.lock")), pending->toCSV() + "\n");

    // The install never ended; a restarted daemon reads both files back.
    daemon->stop();
    std::filesystem::remove(hold);
    const size_t from = probe->count();
    ASSERT_TRUE(daemon->start());
    auto status = probe->waitFor(kBase + "update/software/status", 20000, from);
    EXPECT_EQ(parse(status.payload), json({{"version", "2.0.1"}, {"pending", "2.0.2"}}))
        << daemon->log();
    ASSERT_TRUE(waitProgress("100 Success 2.0.2")) << daemon->log();
}

// update.properties is read from the archive itself, never unpacked, and only
// up to a sane size; the staging path is made by the install alone.
struct PropertiesCase {
    const char* label;
    std::string properties;
    bool installs;
};

using DaemonUpdateProperties = DaemonUpdateTable<PropertiesCase>;

TEST_P(DaemonUpdateProperties, DecideTheInstallOnDownload) {
    const PropertiesCase& c = GetParam();
    const std::string staging = path("fresh/staging");
    config["update"]["staging"] = staging;
    const std::string file = serve("1.4.0", c.properties);
    startDaemon();
    ASSERT_FALSE(rig::fileExists(staging));
    checkUntilReady("1.4.0");
    const std::string oversize = "WARN: Could not read update.properties file : " + storage() +
                                 "/" + Utils::getFilenameFromFilepath(file) +
                                 "/update.properties (larger than 65536 bytes). Using defaults.";
    if (c.installs) {
        ASSERT_TRUE(waitProgress("100 Success 1.4.0")) << daemon->log();
        EXPECT_EQ(runs(), std::vector<std::string>{staging + "/software/staging 1.4.0"});
        EXPECT_EQ(daemon->log().find("Could not read update.properties"), std::string::npos);
    } else {
        roundTrip("s");
        EXPECT_TRUE(rpc("status/get", "p")["data"]["update"]["software"]["pending"] == "1.4.0");
        EXPECT_TRUE(runs().empty());
        EXPECT_EQ(occurrences(daemon->log(), oversize), 1u) << daemon->log();
    }
    if (!c.installs) {
        EXPECT_FALSE(rig::fileExists(staging));
        return;
    }
    struct stat info;
    ASSERT_EQ(lstat(staging.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    std::vector<std::string> made;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(staging, ec))
        made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"software"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonUpdateProperties,
    ::testing::Values(PropertiesCase{"Small", pkgtest::propertiesText(true, false), true},
                      // Over the bound the defaults hold, though the first line asks to install.
                      PropertiesCase{"Oversize",
                                     pkgtest::propertiesText(true, false) +
                                         std::string(70000, '#') + "\n",
                                     false}),
    DaemonUpdateProperties::label);

// An update.properties that is no regular file of the package is not read,
// and nothing of it is unpacked when the package is announced: no member of a
// directory of that name, no device, nothing a link leads to. Each would ask
// for an install right after the download. The packages come by link.
TEST_F(DaemonUpdateOta, UpdatePropertiesMustBeARegularFileOfThePackage) {
    useThingsboard();
    rig::HttpPeer http(path("http"));
    ASSERT_TRUE(http.start()) << http.log();
    const std::string staging = path("fresh/staging");
    config["update"]["staging"] = staging;
    const std::string yes = pkgtest::propertiesText(true, false);
    const std::string outside = path("outside.properties");
    ASSERT_TRUE(rig::writeFile(outside, yes));
    using pkgtest::Entry;
    struct Case {
        const char* label;
        std::vector<pkgtest::Member> members;
    };
    const Case cases[] = {
        {"directory with members",
         {{"update.properties", "", Entry::Directory},
          {"update.properties/m0", yes},
          {"update.properties/update.properties", yes}}},
        {"character device", {{"update.properties", "", Entry::CharDevice}}},
        {"symbolic link", {{"update.properties", outside, Entry::Link}}},
        {"hard link", {{"m0", yes}, {"update.properties", "m0", Entry::HardLink}}},
    };
    startDaemon();
    int patch = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string version = "1.0." + std::to_string(++patch);
        std::vector<pkgtest::Member> members = c.members;
        members.push_back({"install.sh", pkgtest::installScript(path("runs"), version, 0)});
        const std::string file = pkgtest::buildPackage(http.root(), version, Kind::TarGz, members);
        ASSERT_FALSE(file.empty());
        const size_t from = daemon->logSize();
        ASSERT_NO_FATAL_FAILURE(offerByLink(http, version, file));
        EXPECT_TRUE(
            daemon->waitForLog("WARN: Could not read update.properties file : ", 10000, from))
            << daemon->log().substr(from);
    }
    roundTrip("s");
    EXPECT_EQ(daemon->log().find("reason=update.properties"), std::string::npos);
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(rig::fileExists(staging));
}

// An announcement that comes while a download is being handled is weighed
// once the updater is free.
TEST_F(DaemonUpdateOta, AnnouncementDuringADownloadIsKeptAndHandledAfterIt) {
    rig::HttpPeer http(path("http"), stalling());
    ASSERT_NO_FATAL_FAILURE(hangLinkDownload(http));

    // Two announcements while the transfer hangs: the newer one is kept.
    size_t from = daemon->logSize();
    const std::string file =
        pkgtest::buildPackage(path("ota"), "8.1.0", Kind::Zip,
                              {{"install.sh", pkgtest::installScript(path("runs"), "8.1.0", 0)}});
    ASSERT_TRUE(tb->serveFirmware(file));
    for (const char* version : {"8.0.5", "8.1.0"}) {
        ASSERT_TRUE(tb->pushAttributes(kToken, {{"fw_version", version},
                                                {"fw_title", "Title"},
                                                {"fw_checksum_algorithm", "MD5"},
                                                {"fw_checksum", pkgtest::md5(file)},
                                                {"fw_size", rig::readFile(file).size()}}));
        EXPECT_TRUE(daemon->waitForLog(
            std::string("Update announced while a download is handled, kept for later : ") +
                version,
            10000, from))
            << daemon->log().substr(from);
    }
    EXPECT_EQ(daemon->log().find("remote=8.1.0", from), std::string::npos);

    from = daemon->logSize();
    http.stop();
    ASSERT_TRUE(daemon->waitForLog("Download complete : Failed", 30000, from)) << daemon->log();
    EXPECT_TRUE(
        daemon->waitForLog("Handling update announced during the download : 8.1.0", 10000, from))
        << daemon->log().substr(from);
    ASSERT_TRUE(waitProgress("100 Ready To Install 8.1.0", 30000, "firmware"))
        << daemon->log().substr(from);
    EXPECT_EQ(daemon->log().find("remote=8.0.5", from), std::string::npos);
}

// A staging area shared with other users, where one of them made the stage
// directory first and planted a link in it: the install goes through a
// private folder and nothing outside is written.
TEST_F(DaemonUpdate, StageDirectoryPreparedByAnotherUserIsNotUsed) {
    const uid_t nobody = 65534;
    const std::string shm = path("shm");
    const std::string stage = shm + "/software";
    const std::string victim = path("victim");
    ASSERT_TRUE(rig::makeDirs(stage));
    ASSERT_TRUE(rig::makeDirs(victim));
    ASSERT_EQ(chmod(shm.c_str(), 01777), 0);
    ASSERT_EQ(chmod(stage.c_str(), 0777), 0);
    ASSERT_EQ(symlink(victim.c_str(), (stage + "/staging").c_str()), 0);
    ASSERT_EQ(lchown((stage + "/staging").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(stage.c_str(), nobody, nobody), 0);
    config["update"]["staging"] = shm;
    serve("1.4.0", pkgtest::propertiesText(true, false));
    startDaemon();
    checkUntilReady("1.4.0");
    ASSERT_TRUE(waitProgress("100 Success 1.4.0")) << daemon->log();
    EXPECT_TRUE(daemon->waitForLog("WARN: Stage path refused (owned by uid 65534). Using a "
                                   "private folder : " +
                                   stage + "-"));
    const std::vector<std::string> ran = runs();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].rfind(stage + "-", 0), 0u) << ran[0];
    EXPECT_TRUE(std::filesystem::is_empty(victim));
    EXPECT_TRUE(std::filesystem::is_symlink(stage + "/staging"));
    struct stat info;
    ASSERT_EQ(lstat(stage.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody);
    // Only the other user's folder is left in the shared area; the private
    // one goes once the install has reported its success.
    auto left = [&] {
        size_t others = 0;
        for (const auto& entry : std::filesystem::directory_iterator(shm))
            others += entry.path() != stage;
        return others;
    };
    EXPECT_TRUE(rig::waitUntil([&] { return left() == 0; })) << left() << " left";
}

// On a staging as small as a board's /dev/shm (a tmpfs of the test's own),
// a package of more files than it has inodes fails before anything is
// written, and the staging is as free as before.
TEST_F(DaemonUpdate, UnpackPastTheStagingsInodesLeavesItAsItWas) {
    const std::string shm = path("shm");
    ASSERT_TRUE(rig::mountPrivateTmpfs(shm, "size=16m,nr_inodes=2000"));
    pkgtest::Shape many;
    many.emptyFiles = 3000;
    ASSERT_FALSE(pkgtest::buildShapedPackage(ftp->root() + "/pkgs", "1.4.0", Kind::Zip,
                                             pkgtest::installScript(path("runs"), "1.4.0", 0), many)
                     .empty());
    config["update"]["staging"] = shm;
    startDaemon();
    checkUntilReady("1.4.0");
    struct statvfs before = {}, after = {};
    ASSERT_EQ(statvfs(shm.c_str(), &before), 0);
    install();
    EXPECT_TRUE(waitProgress("100 Could not unzip 1.4.0")) << daemon->log();
    EXPECT_TRUE(daemon->waitForLog("ERROR: Unpacked archive would not fit (it holds 3001 entries, "
                                   "and the staging has "))
        << daemon->log();
    roundTrip("r");
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(rig::fileExists(shm + "/software/staging"));
    ASSERT_EQ(statvfs(shm.c_str(), &after), 0);
    // The stage folder itself may be new: one inode, no block.
    EXPECT_GE(after.f_favail + 1, before.f_favail);
    EXPECT_GE(after.f_bavail, before.f_bavail);
    daemon->stop();
    EXPECT_TRUE(rig::unmountPrivate(shm));
}

// What a check may hold the management commands for: the download and a
// read of update.properties that ends at the member and within its bounds,
// whatever the archive holds after it. The entry's type is judged from what
// no name can forge, and a name that comes twice counts as none. Each
// package answers a check, by link.
struct ArchiveCase {
    const char* label;
    std::function<std::string(const std::string& dir, const std::string& version)> build;
    bool read;       // its update.properties counts
    bool installs;   // it asks for an install on download
    const char* why; // in the warning when none counts
};

TEST_F(DaemonUpdateOta, ArchivesAnsweringACheck) {
    using pkgtest::Entry;
    useThingsboard();
    rig::HttpPeer http(path("http"));
    ASSERT_TRUE(http.start()) << http.log();
    const std::string yes = pkgtest::propertiesText(true, false);
    const std::string outside = path("outside.properties");
    ASSERT_TRUE(rig::writeFile(outside, yes));
    const long long eightGiB = 8LL << 30;
    auto script = [&](const std::string& version) {
        return pkgtest::Member{"install.sh", pkgtest::installScript(path("runs"), version, 0)};
    };
    auto tar = [&](std::vector<pkgtest::Member> members) {
        return [&, members](const std::string& dir, const std::string& version) {
            std::vector<pkgtest::Member> all = members;
            all.push_back(script(version));
            return pkgtest::buildPackage(dir, version, Kind::TarGz, all);
        };
    };
    const ArchiveCase cases[] = {
        {"8 GiB of zeros after the properties",
         [&](const std::string& dir, const std::string& version) {
             return pkgtest::buildZerosPackage(
                 dir, version, {script(version), {"update.properties", noReboot()}}, eightGiB);
         },
         true, false, nullptr},
        {"properties after 8 GiB of zeros",
         [&](const std::string& dir, const std::string& version) {
             return pkgtest::buildZerosPackage(dir, version, {script(version)}, eightGiB,
                                               {{"update.properties", yes}});
         },
         false, false, "none in the archive"},
        {"link whose owner name starts a line",
         tar({{"update.properties", outside, Entry::Link, -1, -1,
               "x\n-rw-r--r-- root/root 48 2024-01-01 00:00 update.properties"}}),
         false, false, "not a regular file"},
        {"two regular entries",
         tar({{"update.properties", "# nothing\n"}, {"update.properties", yes}}), false, false,
         "more than one entry of that name"},
        {"zip, a link beside a regular entry",
         [&](const std::string& dir, const std::string& version) {
             return pkgtest::buildPackage(
                 dir, version, Kind::Zip,
                 {{"update.properties", "installOnDownload=true", Entry::Link},
                  {"update.properties", "# nothing\n"},
                  script(version)});
         },
         false, false, "more than one entry of that name"},
        {"one regular entry", tar({{"update.properties", yes}}), true, true, nullptr},
    };
    startDaemon();
    int patch = 0;
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string version = "1.0." + std::to_string(++patch);
        const std::string file = c.build(http.root(), version);
        ASSERT_FALSE(file.empty());
        tb->setSharedAttributes({{"sw_version", version},
                                 {"sw_title", "t"},
                                 {"sw_url", http.url(file.substr(file.rfind('/') + 1))}});
        const size_t from = daemon->logSize();
        ASSERT_EQ(rpc("update/software/check", "c" + version)["completed"], true);
        // Queued behind the check: answered once the check has let go.
        EXPECT_EQ(rpc("status/get", "s" + version, json::object(), 20000)["completed"], true)
            << daemon->log().substr(from);
        ASSERT_TRUE(waitProgress("100 Ready To Install " + version)) << daemon->log().substr(from);
        const std::string log = daemon->log().substr(from);
        EXPECT_EQ(occurrences(log, "Read update.properties file"), c.read ? 1u : 0u) << log;
        const std::string warning =
            std::string("/update.properties (") + (c.why ? c.why : "") + "). Using defaults.";
        EXPECT_EQ(occurrences(log, warning), c.why ? 1u : 0u) << log;
        if (c.installs) {
            EXPECT_TRUE(waitProgress("100 Success " + version)) << daemon->log().substr(from);
        }
        roundTrip("r" + version);
        EXPECT_EQ(occurrences(daemon->log().substr(from), "reason=update.properties"),
                  c.installs ? 1u : 0u);
    }
    EXPECT_EQ(runs(), std::vector<std::string>{stagedRun("1.0.6")});
}

// A package left pending is read at start off the Manager's thread, which
// answers at once though the tool hangs; stopping the daemon ends the tool.
TEST_F(DaemonUpdate, PendingPackageIsReadOffTheLoopAndItsToolEndsWithTheDaemon) {
    rig::makeDirs(storage());
    const std::string file =
        pkgtest::buildPackage(storage(), "1.4.0", Kind::Zip,
                              {{"install.sh", pkgtest::installScript(path("runs"), "1.4.0", 0)}});
    Package pkg;
    pkg.fromFile(file, 0);
    ASSERT_TRUE(rig::writeFile(storage("install.lock"), pkg.toCSV() + "\n"));
    // The listing hangs.
    const std::string sleeper = proctest::uniqueSleep(path(""));
    ASSERT_TRUE(rig::writeFile(binDir() + "/unzip",
                               "#!/bin/sh\n"
                               "[ \"$1\" = -Z ] && exec " +
                                   rig::shellQuote(sleeper) +
                                   " 600\n"
                                   "exec /usr/bin/unzip \"$@\"\n",
                               0755));
    startDaemon();
    EXPECT_EQ(rpc("status/get", "s", json::object(), 5000)["completed"], true) << daemon->log();
    ASSERT_TRUE(rig::waitUntil([&] { return proctest::processesOf(sleeper) == 1; }))
        << daemon->log();
    daemon->stop();
    EXPECT_TRUE(rig::waitUntil([&] { return proctest::processesOf(sleeper) == 0; }, 2s))
        << "the listing outlived the daemon";
}

// An install.sh that ends by starting a program on its output, as many end
// with `myservice &`: the install's result is the script's, when it ends,
// and the bus answers meanwhile; what it left running goes with it.
TEST_F(DaemonUpdate, InstallEndsWithItsScriptNotWithWhatItLeftRunning) {
    const std::string sleeper = proctest::uniqueSleep(path(""));
    pkgtest::buildPackage(
        ftp->root() + "/pkgs", "1.4.0", Kind::Zip,
        {{"install.sh", pkgtest::installScript(path("runs"), "1.4.0", 0,
                                               rig::shellQuote(sleeper) + " 1000 &\necho started")},
         {"update.properties", noReboot()}});
    startDaemon();
    checkUntilReady("1.4.0");
    install();
    EXPECT_EQ(rpc("status/get", "s1")["completed"], true) << daemon->log();
    ASSERT_TRUE(waitProgress("100 Success 1.4.0")) << daemon->log();
    EXPECT_EQ(proctest::processesOf(sleeper), 0);
    std::vector<std::string> logs;
    for (const auto& entry : std::filesystem::directory_iterator(storage("logs")))
        if (Utils::match(entry.path().filename().string(), "1.4.0_*_install.log"))
            logs.push_back(entry.path().string());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(rig::readFile(logs[0]), "out:1.4.0\nerr:1.4.0\nstarted\n");
    roundTrip("s2");
}

// A daemon killed by SIGKILL leaves its install running; the next start ends
// it, whole, before it installs the package again.
TEST_F(DaemonUpdate, StartEndsWhatAKilledDaemonsInstallLeftBeforeInstallingAgain) {
    const std::string sleeper = proctest::uniqueSleep(path(""));
    const std::string first = path("first");
    // The first run stays; the second counts what is left of it.
    const std::string before = "if [ ! -e " + rig::shellQuote(first) + " ]; then echo $$ > " +
                               rig::shellQuote(first) + "; exec " + rig::shellQuote(sleeper) +
                               " 1000; fi\necho \"left=$(pgrep -c -f " + rig::shellQuote(sleeper) +
                               ")\" >> " + rig::shellQuote(path("runs"));
    placePending("1.4.0", before);
    // The killed daemon's install is no process of the rig's: it is ended
    // here however the test ends.
    struct EndedAtTheEnd {
        std::string sleeper;
        ~EndedAtTheEnd() {
            for (const pid_t pid : proctest::pidsOf(sleeper))
                kill(pid, SIGKILL);
        }
    } ended{sleeper};
    startDaemon();
    ASSERT_TRUE(rig::waitUntil([&] { return proctest::processesOf(sleeper) == 1; }, 30s))
        << daemon->log();
    daemon->kill9();
    ASSERT_EQ(proctest::processesOf(sleeper), 1) << "the install went with the daemon";

    const size_t from = daemon->logSize();
    startDaemon();
    ASSERT_TRUE(waitProgress("100 Success 1.4.0")) << daemon->log().substr(from);
    EXPECT_EQ(runs(), (std::vector<std::string>{stagedRun("1.4.0"), stagedRun("1.4.0"), "left=0"}));
    EXPECT_TRUE(daemon->waitForLog("WARN: Ended 1 program group(s) an earlier install left running",
                                   1000, from));
    if (proctest::processesOf(sleeper) > 0)
        kill(static_cast<pid_t>(std::atol(rig::readFile(first).c_str())), SIGKILL);
}

// Every kept file, refused at start for any reason, is kept as found: a
// regular file as "<name>.invalid" with its bytes before a save takes the
// name (or the next free kept name, so a second refusal loses no earlier
// copy), a link's target untouched; with every kept name taken the file is
// left as found and not saved over.

#include "kept_files.h"

#include "Config.h"
#include "Connector.h"
#include "DateTime.h"
#include "DeviceProfile.h"
#include "Packages.h"
#include "Rig.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>

namespace {

using Update::Package;

// Takes what is at the name as a start does, then saves over it.
class SyncSource : public Update::Source {
public:
    // Reports a package available the moment the updater checks, and a download as done without
    // fetching, so a check can reach a pending install with no server.
    explicit SyncSource(std::shared_ptr<Package> pkg) : Source("Sync"), m_pkg(std::move(pkg)) {}
    void check() override { checkComplete.emit(this, m_pkg, true, "Update available"); }
    void download(std::shared_ptr<Package> pkg) override {
        downloadComplete.emit(this, pkg, true, "Success");
    }

private:
    std::shared_ptr<Package> m_pkg;
};

class KeptFiles : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        // The log copy lets each case read back only the lines its own start and save added.
        log = std::make_unique<mqtttest::LogCopy>(path("log"));
    }
    void TearDown() override {
        log.reset();
        rig::RigTest::TearDown();
    }

    // Removed before every case, so each start meets only what that case placed.
    std::string storage() const { return path("storage"); }

    // Where each file lies, and a start and a save of it.
    struct Runner {
        std::function<std::string()> where;
        std::function<void()> startAndSave;
    };
    // Keyed by the kept file's name: where gives the path the start reads, and startAndSave builds
    // the object that reads it and then makes it write the file.
    std::map<std::string, Runner> runners() {
        return {
            {"tb-stats.json",
             {[this] { return path("tb-stats.json"); },
              [this] {
                  Thingsboard::Statistics statistics(path("tb-stats.json"));
                  statistics.save();
              }}},
            {".notifications.json",
             {[this] { return storage() + "/software/.notifications.json"; },
              [this] {
                  // The notifications source needs a config; its storage is pointed into storage()
                  // so the notifications file lies where the where lambda says.
                  tuvik::Config config(path("wendro.conf"));
                  tuvik::Config::UpdateSettings settings = config.update();
                  settings.storage = storage();
                  config.setUpdate(settings);
                  Thingsboard::Connector connector;
                  auto source = std::make_shared<Update::Sources::ThingsboardMQTT>(
                      Package::Software, connector, config);
                  source->savePendingNotifications();
                  source->detach();
              }}},
            {"install.lock",
             {[this] { return storage() + "/software/install.lock"; },
              [this] {
                  // A zip package of version 1.0.1 with an install script is what SyncSource
                  // offers, so the check below can leave an install pending.
                  auto pkg = std::make_shared<Package>();
                  pkg->fromFile(pkgtest::buildPackage(path("packages"), "1.0.1", pkgtest::Kind::Zip,
                                                      {{"install.sh", "exit 0\n"}}),
                                0);
                  Update::Updater updater("Software");
                  updater.setStoragePath(storage() + "/software");
                  updater.setStagePath(path("staging/software"));
                  updater.init();
                  updater.addSource(std::make_shared<SyncSource>(pkg));
                  updater.check();
                  // ASSERT inside the lambda only returns from the lambda; the failure is still
                  // recorded against the test.
                  ASSERT_TRUE(updater.pending());
              }}},
            {"bundles.ini",
             {[this] { return storage() + "/software/bundles.ini"; },
              [this] {
                  Update::History history(storage() + "/software/bundles.ini");
                  history.save();
              }}},
            {"wendro.conf",
             {[this] { return path("conf/wendro.conf"); },
              [this] {
                  tuvik::Config config(path("conf/wendro.conf"));
                  tuvik::Config::UpdateSettings settings = config.update();
                  // 77 differs from the good content's 60, so a save that goes through changes the
                  // file.
                  settings.ftpIntervalSec = 77;
                  // A refused file may make the save throw; the case is then judged by what is
                  // left on disk and in the log.
                  try {
                      config.setUpdate(settings);
                  } catch (const std::exception&) {
                      // refused, and said so in the log
                  }
              }}},
            {"profile.json",
             {[this] { return path("conf/profile.json"); },
              [this] {
                  Device::Profile profile(path("conf/profile.json"), "A1");
                  try {
                      profile.save();
                  } catch (const std::exception&) {
                      // refused, and said so in the log
                  }
              }}},
            {".lastLogUploadTime",
             {[this] { return storage() + "/inspector/.lastLogUploadTime"; },
              [this] {
                  // The bookmark is loaded first, as at start, then saved with the current time.
                  Inspector::LogUpload::loadLastLogUploadTime(storage() + "/inspector");
                  Inspector::LogUpload::saveLastLogUploadTime(storage() + "/inspector",
                                                              DateTime::currentDateTime());
              }}},
        };
    }

    std::unique_ptr<mqtttest::LogCopy> log;
};

TEST_F(KeptFiles, WhatAStartRefusesIsKeptBeforeASaveTakesItsName) {
    // Every combination of kept file, refusal and earlier occupant of the kept name runs as its
    // own traced case.
    std::map<std::string, Runner> run = runners();
    for (const kept::File& file : kept::kFiles) {
        if (file.name == ".token")
            continue; // needs a server to provision: tb_client_test
        // A file added to kept::kFiles without a runner fails here instead of being skipped
        // silently.
        ASSERT_EQ(run.count(file.name), 1u) << "no start and save for " << file.name;
        for (kept::Refusal refusal : kept::kRefusals) {
            if (refusal == kept::Refusal::NotWritten && file.notWritten.empty())
                continue;
            for (kept::Earlier earlier : kept::kEarlier) {
                // Nothing is kept of a link, and the operator's own is followed.
                if (refusal == kept::Refusal::Kind &&
                    (earlier != kept::Earlier::None || file.operatorNamed))
                    continue;
                SCOPED_TRACE(file.name + ", " + kept::describe(refusal) + ", " +
                             kept::describe(earlier));
                // Each case starts clean: the storage tree, the file and every kept name up to
                // index kKeptCopies, one past what AllTaken fills, are removed.
                std::filesystem::remove_all(storage());
                const std::string name = run[file.name].where();
                ASSERT_TRUE(rig::makeDirs(Utils::getPathFromFilepath(name)));
                std::filesystem::remove(name);
                for (int n = 0; n <= Utils::kKeptCopies; ++n)
                    std::filesystem::remove_all(kept::keptName(name, n));
                // The earlier occupant goes in before the file, so the refusal meets it.
                kept::placeEarlier(earlier, name);
                const std::string placed = file.content(refusal);
                // For Kind the name becomes a link whose target holds the good content, and placed
                // stays empty.
                if (refusal == kept::Refusal::Kind)
                    rig::placeFile(rig::FileKind::Link, name, file.good, file.limit);
                else
                    ASSERT_TRUE(rig::writeFile(name, placed));
                // Log lines from this offset on belong to this case alone.
                const size_t from = log->text().size();
                run[file.name].startAndSave();
                const std::string lines = log->text().substr(from);
                if (refusal == kept::Refusal::Kind) {
                    // The link's target keeps the good content, and nothing is kept as a copy.
                    EXPECT_EQ(rig::readFile(rig::linkTarget(name)), file.good);
                    EXPECT_FALSE(rig::fileExists(name + ".invalid"));
                    continue;
                }
                EXPECT_TRUE(kept::earlierKept(earlier, name));
                // Named on a line of its own when it is refused.
                EXPECT_NE(lines.find(name), std::string::npos) << lines;
                if (earlier == kept::Earlier::AllTaken) {
                    // Nowhere to keep it: left as found, not saved over.
                    EXPECT_EQ(rig::readFile(name), placed) << lines;
                    continue;
                }
                // With nothing at .invalid the copy takes that name; an earlier file, link or
                // folder keeps .invalid, so the copy goes to .invalid.1.
                const std::string copy =
                    kept::keptName(name, earlier == kept::Earlier::None ? 0 : 1);
                if (!rig::fileExists(copy)) {
                    ADD_FAILURE() << "not kept as " << copy << "\n" << lines;
                    continue;
                }
                EXPECT_EQ(rig::readFile(copy), placed);
                // The save has replaced the refused bytes at the name.
                EXPECT_NE(rig::readFile(name), placed);
            }
        }
    }
}

} // namespace

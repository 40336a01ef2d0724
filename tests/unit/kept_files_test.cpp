// Every kept file, refused at start for any reason, is kept as found: a
// regular file as "<name>.invalid" with its bytes before a save takes the
// name, a link's target untouched.

#include "kept_files.h"

#include "Config.h"
#include "Connector.h"
#include "DateTime.h"
#include "Packages.h"
#include "Rig.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

namespace {

using Update::Package;

// Takes what is at the name as a start does, then saves over it.
class SyncSource : public Update::Source {
public:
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
        log = std::make_unique<mqtttest::LogCopy>(path("log"));
    }
    void TearDown() override {
        log.reset();
        rig::RigTest::TearDown();
    }

    std::string storage() const { return path("storage"); }

    // Where each file lies, and a start and a save of it.
    struct Runner {
        std::function<std::string()> where;
        std::function<void()> startAndSave;
    };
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
                  ASSERT_TRUE(updater.pending());
              }}},
            {"bundles.ini",
             {[this] { return storage() + "/software/bundles.ini"; },
              [this] {
                  Update::History history(storage() + "/software/bundles.ini");
                  history.save();
              }}},
            {".lastLogUploadTime",
             {[this] { return storage() + "/inspector/.lastLogUploadTime"; },
              [this] {
                  Inspector::LogUpload::loadLastLogUploadTime(storage() + "/inspector");
                  Inspector::LogUpload::saveLastLogUploadTime(storage() + "/inspector",
                                                              DateTime::currentDateTime());
              }}},
        };
    }

    std::unique_ptr<mqtttest::LogCopy> log;
};

TEST_F(KeptFiles, WhatAStartRefusesIsKeptBeforeASaveTakesItsName) {
    std::map<std::string, Runner> run = runners();
    for (const kept::File& file : kept::kFiles) {
        if (file.name == ".token")
            continue; // needs a server to provision: tb_client_test
        ASSERT_EQ(run.count(file.name), 1u) << "no start and save for " << file.name;
        for (kept::Refusal refusal : kept::kRefusals) {
            SCOPED_TRACE(file.name + ", " + kept::describe(refusal));
            std::filesystem::remove_all(storage());
            const std::string name = run[file.name].where();
            ASSERT_TRUE(rig::makeDirs(Utils::getPathFromFilepath(name)));
            std::filesystem::remove(name);
            std::filesystem::remove(name + ".invalid");
            const std::string placed = file.content(refusal);
            if (refusal == kept::Refusal::Kind)
                rig::placeFile(rig::FileKind::Link, name, file.good, file.limit);
            else
                ASSERT_TRUE(rig::writeFile(name, placed));
            const size_t from = log->text().size();
            run[file.name].startAndSave();
            const std::string lines = log->text().substr(from);
            if (refusal == kept::Refusal::Kind) {
                EXPECT_EQ(rig::readFile(rig::linkTarget(name)), file.good);
                EXPECT_FALSE(rig::fileExists(name + ".invalid"));
                continue;
            }
            if (!rig::fileExists(name + ".invalid")) {
                ADD_FAILURE() << "not kept: " << file.name << ", " << kept::describe(refusal)
                              << "\n"
                              << lines;
                continue;
            }
            EXPECT_EQ(rig::readFile(name + ".invalid"), placed);
            EXPECT_NE(rig::readFile(name), placed);
            // Named on a line of its own when it is refused.
            EXPECT_NE(lines.find(name), std::string::npos) << lines;
        }
    }
}

} // namespace

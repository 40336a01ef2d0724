#include "Installer.h"

#include "Packages.h"
#include "Rig.h"
#include "String.h"
#include "mqtt_support.h"
#include "process_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pkgtest::Kind;
using Update::Package;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// What an installer emitted, one text per emission.
struct Recorder {
    explicit Recorder(Update::Installer& installer) : installer(installer) {
        progressId = installer.progress.connect(
            [this](std::shared_ptr<Package> pkg, int percent, const std::string& step) {
                add(pkg, String::format("progress %d %s", percent, step.c_str()));
            });
        completeId = installer.complete.connect(
            [this](std::shared_ptr<Package> pkg, bool ok, const std::string& message) {
                add(pkg, String::format("complete %d %s", ok ? 1 : 0, message.c_str()));
            });
    }
    ~Recorder() {
        installer.progress.disconnect(progressId);
        installer.complete.disconnect(completeId);
    }
    void add(const std::shared_ptr<Package>& pkg, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(pkg->version() + " " + text);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    Update::Installer& installer;
    int progressId = 0, completeId = 0;
    std::mutex mutex;
    std::vector<std::string> events;
};

const std::vector<std::string> kAllSteps = {"1.2.3 progress 10 Verifying",
                                            "1.2.3 progress 20 Decompressing",
                                            "1.2.3 progress 30 Installing"};

std::vector<std::string> stepsThen(const std::string& last) {
    std::vector<std::string> events = kAllSteps;
    events.push_back("1.2.3 " + last);
    return events;
}

size_t entries(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

int modeOf(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

} // namespace

class InstallerTest : public rig::RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        log = std::make_unique<mqtttest::LogCopy>(path("log"));
        ASSERT_TRUE(rig::makeDirs(storage()));
        ASSERT_TRUE(rig::makeDirs(path("logs")));
        installer.logFile = path("logs/install.log");
    }
    void TearDown() override {
        log.reset();
        RigTest::TearDown();
    }

    std::string storage() const { return path("storage"); }
    std::string stage() const { return path("stage"); }
    std::string staging() const { return stage() + "/staging"; }
    std::string record() const { return path("record"); }

    // A package of the archive built with the members, as the FTP source
    // would find it.
    std::shared_ptr<Package> package(Kind kind, const std::vector<pkgtest::Member>& members,
                                     const std::string& dir = "", bool dotSlash = false) {
        std::string file =
            pkgtest::buildPackage(dir.empty() ? storage() : dir, "1.2.3", kind, members, dotSlash);
        auto pkg = std::make_shared<Package>();
        pkg->fromFile(file, 0);
        EXPECT_TRUE(pkg->isValid()) << file;
        return pkg;
    }
    std::shared_ptr<Package> scriptPackage(Kind kind, int exitCode, const std::string& before = "",
                                           const std::string& dir = "", bool dotSlash = false) {
        return package(kind,
                       {{"install.sh", pkgtest::installScript(record(), "ran", exitCode, before)},
                        {"data/payload.bin", "payload"}},
                       dir, dotSlash);
    }

    // One install of a package of the shape on a tmpfs of the test's own (a
    // staging as small as a board's /dev/shm), with `fill` bytes there first
    // and, when not 0, that soft limit of open files meanwhile.
    struct TmpfsInstall {
        std::shared_ptr<Package> pkg;
        std::vector<std::string> events;
        std::string logged;
        std::string ran;     // the script's record
        bool staged = false; // the staging folder was left
        struct statvfs before = {}, after = {};
    };
    TmpfsInstall installOnTmpfs(Kind kind, const pkgtest::Shape& shape, const std::string& options,
                                long long fill, int openFiles = 0) {
        TmpfsInstall result;
        unlink(record().c_str());
        const std::string tmpfs = path("tmpfs");
        const std::string file = pkgtest::buildShapedPackage(
            storage(), "1.2.3", kind, pkgtest::installScript(record(), "ran", 0), shape);
        EXPECT_FALSE(file.empty());
        result.pkg = std::make_shared<Package>();
        result.pkg->fromFile(file, 0);
        if (!rig::mountPrivateTmpfs(tmpfs, options)) {
            ADD_FAILURE() << std::strerror(errno);
            return result;
        }
        if (fill > 0) {
            EXPECT_TRUE(rig::writeFile(tmpfs + "/fill", std::string(fill, 'f')));
        }
        EXPECT_EQ(statvfs(tmpfs.c_str(), &result.before), 0);
        struct rlimit files = {};
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
        if (openFiles > 0) {
            struct rlimit lower = files;
            lower.rlim_cur = openFiles;
            EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
        }
        Recorder recorder(installer);
        const size_t from = log->text().size();
        installer.install(result.pkg, tmpfs + "/software");
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
        result.logged = log->text().substr(from);
        result.events = recorder.all();
        EXPECT_EQ(statvfs(tmpfs.c_str(), &result.after), 0);
        result.staged = rig::fileExists(tmpfs + "/software/staging");
        result.ran = rig::readFile(record());
        EXPECT_TRUE(rig::unmountPrivate(tmpfs));
        unlink(file.c_str());
        return result;
    }

    std::unique_ptr<mqtttest::LogCopy> log;
    Update::Installers::Default installer;
};

TEST_F(InstallerTest, ArchivesOfBothKindsInstall) {
    struct Case {
        const char* what;
        Kind kind;
        bool dotSlash;
    };
    const Case cases[] = {
        {"zip named .sys", Kind::Zip, false},
        {"tar.gz", Kind::TarGz, false},
        {"tar.gz with ./", Kind::TarGz, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(record().c_str());
        unlink(installer.logFile.c_str());
        Recorder recorder(installer);
        auto pkg = scriptPackage(c.kind, 0, "", "", c.dotSlash);
        installer.install(pkg, stage());

        EXPECT_EQ(recorder.all(), stepsThen("complete 1 Success"));
        EXPECT_EQ(pkg->status(), Package::Updated);
        EXPECT_NE(pkg->installDate().toString("%Y"), "1970");
        EXPECT_EQ(lines(rig::readFile(record())), std::vector<std::string>{staging() + " ran"});
        const std::string output = rig::readFile(installer.logFile);
        EXPECT_NE(output.find("out:ran"), std::string::npos) << output;
        EXPECT_NE(output.find("err:ran"), std::string::npos) << output;
        EXPECT_FALSE(rig::fileExists(staging()));
        EXPECT_EQ(modeOf(stage()), 0700);
    }
}

// tar runs as root: the archive's owners, and a "./" entry's owner and mode,
// stay out of the staging folder and what is unpacked into it.
TEST_F(InstallerTest, ArchiveOwnersAreNotTaken) {
    const int nobody = 65534;
    const std::string seen = path("seen");
    const std::string note = "stat -c '%u %a' . ./install.sh >> " + rig::shellQuote(seen);
    auto pkg =
        package(Kind::TarGz, {{".", "", pkgtest::Entry::Directory, nobody, 0777},
                              {"install.sh", pkgtest::installScript(record(), "ran", 0, note),
                               pkgtest::Entry::File, nobody, 0755}});
    installer.install(pkg, stage());
    EXPECT_EQ(pkg->status(), Package::Updated);
    EXPECT_EQ(lines(rig::readFile(seen)), (std::vector<std::string>{"0 700", "0 755"}));
}

TEST_F(InstallerTest, FailingScriptKeepsStagingAndItsOutput) {
    Recorder recorder(installer);
    auto pkg = scriptPackage(Kind::Zip, 3);
    installer.install(pkg, stage());

    EXPECT_EQ(recorder.all(), stepsThen("complete 0 Could not install"));
    EXPECT_EQ(pkg->status(), Package::Failed);
    EXPECT_TRUE(log->contains("ERROR: Return code    : 768")) << log->text();
    EXPECT_TRUE(log->contains("ERROR: Could not install : " + pkg->filepath()));
    EXPECT_NE(rig::readFile(installer.logFile).find("err:ran"), std::string::npos);
    EXPECT_TRUE(rig::fileExists(staging() + "/install.sh"));
    EXPECT_TRUE(rig::fileExists(staging() + "/data/payload.bin"));

    // Without a log file the code is the script's too.
    installer.logFile.clear();
    Recorder again(installer);
    auto second = scriptPackage(Kind::TarGz, 3);
    installer.install(second, stage());
    EXPECT_EQ(second->status(), Package::Failed);
    EXPECT_EQ(lines(rig::readFile(record())).size(), 2u);
}

// An archive that unpacks to far more than the package could hold fails
// before its script runs, and what it wrote goes at once: on the default
// staging that is RAM.
TEST_F(InstallerTest, UnpackPastItsBoundFailsAndLeavesNothing) {
    const size_t zeros = 8 << 20;
    const std::string script = pkgtest::installScript(record(), "ran", 0);
    struct Case {
        const char* what;
        std::function<std::shared_ptr<Package>()> make;
    };
    const Case cases[] = {
        {"tar.gz",
         [&] {
             auto pkg = std::make_shared<Package>();
             pkg->fromFile(
                 pkgtest::buildZerosPackage(storage(), "1.2.3", {{"install.sh", script}}, zeros),
                 0);
             return pkg;
         }},
        {"zip", [&] {
             return package(Kind::Zip,
                            {{"install.sh", script}, {"zeros", std::string(zeros, '\0')}});
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder recorder(installer);
        auto pkg = c.make();
        ASSERT_TRUE(pkg->isValid());
        ASSERT_LT(rig::readFile(pkg->filepath()).size() * 64, zeros);
        installer.install(pkg, stage());
        EXPECT_EQ(recorder.all(), (std::vector<std::string>{kAllSteps[0], kAllSteps[1],
                                                            "1.2.3 complete 0 Could not unzip"}));
        EXPECT_EQ(pkg->status(), Package::Failed);
        EXPECT_TRUE(log->contains("ERROR: Unpacked archive would not fit (it holds "))
            << log->text();
        EXPECT_FALSE(rig::fileExists(staging()));
        EXPECT_FALSE(rig::fileExists(record()));
    }
}

// The unpack's bound holds however the archive is shaped, on a staging
// filesystem as small as a board's /dev/shm (a tmpfs of the test's own).
// Past it nothing of the unpack is left: the filesystem has as much free,
// blocks and inodes, as before.
TEST_F(InstallerTest, UnpackBoundHoldsForEveryShapeOfArchive) {
    using pkgtest::Shape;
    const long long MiB = 1 << 20;
    const std::string tmpfs = path("tmpfs");
    struct Case {
        const char* what;
        Kind kind;
        Shape shape;
        const char* options; // of the tmpfs
        long long fill;      // bytes there before the install
        int openFiles;       // the soft limit meanwhile, 0 unchanged
        bool installs;
    };
    // Paths past PATH_MAX from the root though not from the staging folder,
    // and more folders deep than the daemon may open files.
    const Shape longNames{16, 254, 48 * MiB};
    const Shape nested{1100, 2, 48 * MiB};
    Shape understated = nested;
    understated.understated = true;
    const Shape many{0, 1, 0, 0, 3000};
    const Shape crowded{0, 1, 12 * MiB, MiB};
    Shape crowdedUnderstated = crowded;
    crowdedUnderstated.understated = true;
    const Case cases[] = {
        {"tar.gz, 16 folders of 254-character names over 48 MiB of zeros", Kind::TarGz, longNames,
         "size=128m", 0, 0, false},
        {"zip, the same", Kind::Zip, longNames, "size=128m", 0, 0, false},
        {"tar.gz, 1,100 nested folders over 48 MiB of zeros, 1024 open files", Kind::TarGz, nested,
         "size=128m", 0, 1024, false},
        {"zip, the same", Kind::Zip, nested, "size=128m", 0, 1024, false},
        {"zip declaring one byte a member, the same", Kind::Zip, understated, "size=128m", 0, 1024,
         false},
        {"zip, 3,000 empty files, 2,000 inodes", Kind::Zip, many, "size=128m,nr_inodes=2000", 0, 0,
         false},
        {"tar.gz, the same", Kind::TarGz, many, "size=128m,nr_inodes=2000", 0, 0, false},
        {"zip, 1 MiB random and 12 MiB of zeros, 12 MiB free", Kind::Zip, crowded, "size=64m",
         52 * MiB, 0, false},
        {"zip declaring one byte a member, the same", Kind::Zip, crowdedUnderstated, "size=64m",
         52 * MiB, 0, false},
        {"tar.gz, long names over 16 KiB", Kind::TarGz, Shape{16, 254, 16 << 10}, "size=64m", 0, 0,
         true},
        {"zip, 1,000 empty files, 2,000 inodes", Kind::Zip, Shape{0, 1, 0, 0, 1000},
         "size=64m,nr_inodes=2000", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TmpfsInstall r = installOnTmpfs(c.kind, c.shape, c.options, c.fill, c.openFiles);
        EXPECT_FALSE(r.staged) << r.logged;
        // The stage folder itself is one inode, and no block.
        EXPECT_GE(r.after.f_favail + 1, r.before.f_favail) << r.logged;
        EXPECT_GE(r.after.f_bavail, r.before.f_bavail) << r.logged;
        if (c.installs) {
            EXPECT_EQ(r.pkg->status(), Package::Updated) << r.logged;
            EXPECT_EQ(r.ran, tmpfs + "/software/staging ran\n");
        } else {
            EXPECT_EQ(r.pkg->status(), Package::Failed);
            EXPECT_EQ(r.events.back(), "1.2.3 complete 0 Could not unzip");
            EXPECT_NE(r.logged.find("ERROR: Unpacked archive "), std::string::npos) << r.logged;
            EXPECT_EQ(r.ran, "");
        }
    }
}

// GNU tar writes a member as a regular file whatever its type byte, short of
// a directory, link or device: contiguous files ('7'), GNU sparse ones ('S')
// and types it does not know ('Z', '?') too. Each counts for the bound with
// every byte it will write: past it nothing is unpacked, within it the
// member is there as a file for the script.
TEST_F(InstallerTest, EveryMemberTarWritesAsAFileCountsForTheBound) {
    struct Case {
        const char* what;
        int type;
    };
    const Case cases[] = {{"regular '0'", '0'},      {"old regular NUL", 0},
                          {"contiguous '7'", '7'},   {"GNU sparse 'S'", 'S'},
                          {"unknown type 'Z'", 'Z'}, {"unknown type '?'", '?'}};
    const std::string seen = path("seen");
    const std::string script = pkgtest::installScript(
        record(), "ran", 0, "stat -c '%F %s' member >> " + rig::shellQuote(seen));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool fits : {true, false}) {
            unlink(record().c_str());
            unlink(seen.c_str());
            pkgtest::Member member{"member", std::string(fits ? 1000 : 1000000, '\0')};
            member.tarType = c.type;
            auto pkg = package(Kind::TarGz, {{"install.sh", script}, member});
            ASSERT_LT(rig::readFile(pkg->filepath()).size() * 64, 1000000u);
            Recorder recorder(installer);
            const size_t from = log->text().size();
            installer.install(pkg, stage());
            const std::string logged = log->text().substr(from);
            if (fits) {
                EXPECT_EQ(pkg->status(), Package::Updated) << logged;
                EXPECT_EQ(rig::readFile(seen), "regular file 1000\n") << logged;
                continue;
            }
            EXPECT_EQ(recorder.all().back(), "1.2.3 complete 0 Could not unzip");
            EXPECT_NE(logged.find("ERROR: Unpacked archive would not fit (it holds 100"),
                      std::string::npos)
                << logged;
            EXPECT_FALSE(rig::fileExists(staging()));
            EXPECT_FALSE(rig::fileExists(record()));
        }
    }
}

// The staging keeps an eighth of its free space and inodes at both checks:
// the listing refuses an archive that would eat into that margin before
// anything is written; one whose listing understates what it writes (a
// tmpfs gives each small file a whole page) is stopped while it unpacks, and
// what it wrote is removed. Either way the staging is as it was.
TEST_F(InstallerTest, StagingMarginHoldsAtTheListingAndWhileUnpacking) {
    using pkgtest::Shape;
    const long long KiB = 1 << 10, MiB = 1 << 20;
    const std::string listing = "ERROR: Unpacked archive would not fit (";
    const std::string watch = "ERROR: Unpacked archive leaves less than ";
    struct Case {
        const char* what;
        Kind kind;
        Shape shape;
        const char* options; // of the tmpfs
        long long fill;      // bytes there before the install
        const std::string& refusal;
        const char* reason; // the listing's, after the figures
    };
    // 2,000 inodes leave 1,997 free once the stage folders are made, of which
    // 249 are kept: 1,862 entries fit the inodes, not the margin.
    const Shape inodes{0, 1, 0, 256 * KiB, 1860};
    // 12 MiB free keeps 1.5 MiB: 11.25 MiB fit the space, not the margin.
    const Shape bytes{0, 1, 11 * MiB, 256 * KiB};
    // Listed as 4 MiB with their inodes, unpacked as 4,000 pages of 4 KiB.
    Shape pages{0, 1, 0, 256 * KiB, 4000};
    pages.manyBytes = 1;
    const Case cases[] = {
        {"tar.gz, 1,862 entries, 1,997 inodes free", Kind::TarGz, inodes, "size=64m,nr_inodes=2000",
         0, listing, " entries, and the staging has 1997 inodes free"},
        {"zip, the same", Kind::Zip, inodes, "size=64m,nr_inodes=2000", 0, listing,
         " entries, and the staging has 1997 inodes free"},
        {"tar.gz, 11.25 MiB, 12 MiB free", Kind::TarGz, bytes, "size=64m", 52 * MiB, listing,
         " bytes, and the staging has 12582912 free"},
        {"zip, the same", Kind::Zip, bytes, "size=64m", 52 * MiB, listing,
         " bytes, and the staging has 12582912 free"},
        {"tar.gz, 4,000 one-byte files, 16 MiB free", Kind::TarGz, pages, "size=16m", 0, watch, ""},
        {"zip, the same", Kind::Zip, pages, "size=16m", 0, watch, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TmpfsInstall r = installOnTmpfs(c.kind, c.shape, c.options, c.fill);
        EXPECT_EQ(r.pkg->status(), Package::Failed) << r.logged;
        EXPECT_EQ(r.events.back(), "1.2.3 complete 0 Could not unzip");
        EXPECT_EQ(r.ran, "");
        EXPECT_NE(r.logged.find(c.refusal), std::string::npos) << r.logged;
        EXPECT_NE(r.logged.find(c.reason), std::string::npos) << r.logged;
        const bool unpacked = &c.refusal == &watch;
        EXPECT_EQ(r.logged.find("ERROR: Unpack failed. Removing what it wrote : ") !=
                      std::string::npos,
                  unpacked)
            << r.logged;
        EXPECT_FALSE(r.staged) << r.logged;
        // The stage folder itself is one inode, and no block.
        EXPECT_EQ(r.after.f_favail + 1, r.before.f_favail) << r.logged;
        EXPECT_EQ(r.after.f_bavail, r.before.f_bavail) << r.logged;
    }
}

TEST_F(InstallerTest, RefusedPackages) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<Package>()> make;
        std::vector<std::string> events;
        std::string logged;
    };
    const std::string good = pkgtest::installScript(record(), "ran", 0);
    auto withRecord = [](const std::shared_ptr<Package>& pkg, const std::string& from,
                         const std::string& to) {
        auto changed = std::make_shared<Package>();
        changed->fromCSV(String::replace(pkg->toCSV(), from, to));
        return changed;
    };
    auto truncated = [this](Kind kind) {
        auto pkg = scriptPackage(kind, 0);
        const std::string old = pkg->filepath();
        EXPECT_TRUE(pkgtest::truncateFile(old, 100));
        std::string name = "1.2.3_" + pkgtest::md5(old) + (kind == Kind::Zip ? ".sys" : ".tar.gz");
        EXPECT_EQ(rename(old.c_str(), (storage() + "/" + name).c_str()), 0);
        auto cut = std::make_shared<Package>();
        cut->fromFile(storage() + "/" + name, 0);
        return cut;
    };
    const Case cases[] = {
        {"missing file",
         [&] {
             auto pkg = std::make_shared<Package>();
             pkg->fromFile(storage() + "/1.2.3_abc.sys", 0);
             return pkg;
         },
         {"1.2.3 progress 10 Verifying", "1.2.3 complete 0 File does not exist"},
         "ERROR: File does not exist : " + storage() + "/1.2.3_abc.sys"},
        {"upper-case checksum",
         [&] {
             auto pkg = scriptPackage(Kind::Zip, 0);
             return withRecord(pkg, pkg->checksum(), String::toUpper(pkg->checksum()));
         },
         {"1.2.3 progress 10 Verifying", "1.2.3 complete 0 Package verification failed"},
         "ERROR: Pacakage verification failed"},
        {"empty checksum",
         [&] {
             auto pkg = scriptPackage(Kind::Zip, 0);
             return withRecord(pkg, ",MD5," + pkg->checksum() + ",", ",MD5,,");
         },
         {"1.2.3 progress 10 Verifying", "1.2.3 complete 0 Package verification failed"},
         "ERROR: Checksum failed : expected= received="},
        {"unsupported algorithm",
         [&] {
             auto pkg = scriptPackage(Kind::Zip, 0);
             return withRecord(pkg, ",MD5,", ",SHA1,");
         },
         {"1.2.3 progress 10 Verifying", "1.2.3 complete 0 Package verification failed"},
         "ERROR: Checksum algorithm not supported : SHA1"},
        {"no install.sh",
         [&] {
             return package(Kind::Zip, {{"readme.txt", "hello"}, {"sub/install.sh", good}});
         },
         stepsThen("complete 0 Install script does not exist"),
         "ERROR: Install script does not exist : " + staging() + "/install.sh"},
        {"truncated zip",
         [&] { return truncated(Kind::Zip); },
         {kAllSteps[0], kAllSteps[1], "1.2.3 complete 0 Could not unzip"},
         "ERROR: Could not unzip : "},
        {"truncated tar.gz",
         [&] { return truncated(Kind::TarGz); },
         {kAllSteps[0], kAllSteps[1], "1.2.3 complete 0 Could not unzip"},
         "ERROR: Could not unzip : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What an earlier install left behind stays until one gets past the checks.
        ASSERT_TRUE(rig::makeDirs(staging()));
        ASSERT_TRUE(rig::writeFile(staging() + "/earlier", "x"));
        auto pkg = c.make();
        Recorder recorder(installer);
        installer.install(pkg, stage());
        EXPECT_EQ(recorder.all(), c.events);
        EXPECT_EQ(pkg->status(), Package::Failed);
        EXPECT_TRUE(log->contains(c.logged)) << log->text();
        bool checked = c.events.size() > 2;
        EXPECT_EQ(rig::fileExists(staging() + "/earlier"), !checked);
        if (c.events.size() == 4) {
            EXPECT_TRUE(rig::fileExists(staging() + "/readme.txt"));
        }
    }
    EXPECT_FALSE(rig::fileExists(record()));
}

TEST_F(InstallerTest, EmptyDigestFromAFailingToolIsNoMatch) {
    auto pkg = scriptPackage(Kind::Zip, 0);
    auto blank = std::make_shared<Package>();
    blank->fromCSV(String::replace(pkg->toCSV(), ",MD5," + pkg->checksum() + ",", ",MD5,,"));
    installFake("md5sum"); // prints nothing, as md5sum does for a file it cannot read
    for (const auto& candidate : {pkg, blank}) {
        Recorder recorder(installer);
        installer.install(candidate, stage());
        EXPECT_EQ(candidate->status(), Package::Failed);
        EXPECT_EQ(recorder.all().back(), "1.2.3 complete 0 Package verification failed");
    }
    EXPECT_FALSE(rig::fileExists(record()));
}

TEST_F(InstallerTest, SecondInstallWhileOneRunsOnlyWarns) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Update::Installers::Default slow(60); // a bound in case the test never lets go
    slow.logFile = installer.logFile;
    Recorder recorder(slow);
    auto first = scriptPackage(Kind::Zip, 0, "read line < " + rig::shellQuote(fifo));
    std::thread running([&] { slow.install(first, stage()); });

    int writer = -1;
    EXPECT_TRUE(rig::waitUntil([&] {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        return writer >= 0;
    }));
    auto second = package(Kind::TarGz, {{"install.sh", "exit 0\n"}});
    second->setStatus(Package::Downloaded);
    slow.install(second, path("other-stage"));
    EXPECT_EQ(second->status(), Package::Downloaded);
    EXPECT_EQ(second->installDate().toString("%Y"), "1970");
    EXPECT_TRUE(log->contains("WARN: Another operation is in progress. Aborting."));

    if (writer >= 0) {
        EXPECT_EQ(write(writer, "go\n", 3), 3);
        close(writer);
    }
    running.join();
    EXPECT_EQ(recorder.all(), stepsThen("complete 1 Success"));
    EXPECT_EQ(first->status(), Package::Updated);
    EXPECT_FALSE(rig::fileExists(path("other-stage")));
}

TEST_F(InstallerTest, HostilePathsAreQuoted) {
    const std::string odd = path("it's a dir; $(touch PWNED) `touch PWNED`");
    ASSERT_TRUE(rig::makeDirs(odd));
    installer.logFile = odd + "/-install log.txt";
    Recorder recorder(installer);
    auto pkg = scriptPackage(Kind::Zip, 0, "", odd);
    installer.install(pkg, odd + "/stage");

    EXPECT_EQ(recorder.all(), stepsThen("complete 1 Success"));
    EXPECT_EQ(lines(rig::readFile(record())), std::vector<std::string>{odd + "/stage/staging ran"});
    EXPECT_NE(rig::readFile(installer.logFile).find("out:ran"), std::string::npos);
    EXPECT_TRUE(pkgtest::findFiles(dir(), "PWNED").empty());

    auto tarred = scriptPackage(Kind::TarGz, 0, "", odd);
    installer.install(tarred, odd + "/stage");
    EXPECT_EQ(tarred->status(), Package::Updated);
    EXPECT_TRUE(pkgtest::findFiles(dir(), "PWNED").empty());
}

TEST_F(InstallerTest, StagePathsThatAreLinksAreRemovedNotFollowed) {
    const std::string victim = path("victim");
    struct Case {
        const char* what;
        std::string link;
    };
    const Case cases[] = {{"staging", staging()}, {"stage directory", stage()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(stage());
        unlink(record().c_str());
        ASSERT_TRUE(rig::makeDirs(victim + "/staging"));
        ASSERT_TRUE(rig::writeFile(victim + "/keep", "k"));
        ASSERT_TRUE(rig::writeFile(victim + "/staging/keep", "k"));
        ASSERT_TRUE(rig::makeDirs(fs::path(c.link).parent_path().string()));
        ASSERT_EQ(symlink(victim.c_str(), c.link.c_str()), 0);

        auto pkg = scriptPackage(Kind::Zip, 0);
        installer.install(pkg, stage());
        EXPECT_EQ(pkg->status(), Package::Updated);
        EXPECT_EQ(lines(rig::readFile(record())), std::vector<std::string>{staging() + " ran"});
        EXPECT_TRUE(rig::fileExists(victim + "/keep"));
        EXPECT_TRUE(rig::fileExists(victim + "/staging/keep"));
        EXPECT_EQ(modeOf(stage()), 0700);
    }
}

TEST_F(InstallerTest, ScriptGetsNoInputAndNoDescriptorOfTheDaemon) {
    int held = open(path("held").c_str(), O_WRONLY | O_CREAT, 0600); // no O_CLOEXEC
    ASSERT_GE(held, 0);
    ASSERT_EQ(dup2(held, 47), 47);
    close(held);
    auto pkg = scriptPackage(
        Kind::Zip, 0,
        "echo \"stdin=$(readlink /proc/$$/fd/0)\" >> " + rig::shellQuote(record()) + "\n" +
            "echo \"held=$(readlink /proc/$$/fd/47)\" >> " + rig::shellQuote(record()));
    installer.install(pkg, stage());
    close(47);
    EXPECT_EQ(pkg->status(), Package::Updated);
    EXPECT_EQ(lines(rig::readFile(record())),
              (std::vector<std::string>{staging() + " ran", "stdin=/dev/null", "held="}));
}

TEST_F(InstallerTest, ScriptOverTheTimeLimitIsStopped) {
    Update::Installers::Default limited(1);
    Recorder recorder(limited);
    auto pkg = scriptPackage(Kind::Zip, 0, "sleep 60");
    limited.install(pkg, stage());
    EXPECT_EQ(pkg->status(), Package::Failed);
    EXPECT_EQ(recorder.all(), stepsThen("complete 0 Could not install"));
    EXPECT_TRUE(log->contains("ERROR: Command timed out after 1 s : bash -c ")) << log->text();
}

// The script's end is the install's: what it started and left running, on
// its output or not, in a session of its own or ignoring TERM, neither holds
// the install nor outlives it; what the script printed is in the log.
TEST_F(InstallerTest, ScriptsEndEndsTheInstallAndWhatItLeftRunning) {
    const std::string sleeper = proctest::uniqueSleep(dir());
    const std::string run = rig::shellQuote(sleeper) + " 1000";
    struct Case {
        const char* what;
        std::string line;
        int exitCode;
    } cases[] = {
        {"on the output", run + " &", 0},
        {"in a session of its own", "setsid " + run + " &", 0},
        {"ignoring TERM", "(trap '' TERM; exec " + run + ") &", 0},
        {"its output let go", run + " >/dev/null 2>&1 &", 0},
        {"after a failing script", run + " &", 4},
    };
    // Bounded, so that an install held by them fails instead of hanging.
    Update::Installers::Default limited(60);
    limited.logFile = installer.logFile;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto pkg = scriptPackage(Kind::Zip, c.exitCode, c.line + "\necho started");
        limited.install(pkg, stage());
        EXPECT_EQ(pkg->status(), c.exitCode == 0 ? Package::Updated : Package::Failed);
        EXPECT_EQ(proctest::processesOf(sleeper), 0);
        EXPECT_NE(rig::readFile(limited.logFile).find("out:ran\nerr:ran\nstarted\n"),
                  std::string::npos)
            << rig::readFile(limited.logFile);
        EXPECT_FALSE(log->contains("timed out"));
    }
}

// The daemon's own output may be a pipe nobody reads any more (a service
// manager's log that went away): the script's output copied there costs
// the daemon nothing, and the install goes on.
TEST_F(InstallerTest, DaemonOutputThatIsGoneEndsNeitherTheInstallNorTheDaemon) {
    // unzip lists what it writes, tar writes without a word.
    for (Kind kind : {Kind::TarGz, Kind::Zip}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto pkg = scriptPackage(kind, 0, "echo more");
        const pid_t child = fork();
        if (child == 0) {
            int ends[2];
            if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0)
                _exit(10);
            close(ends[0]);
            installer.install(pkg, stage());
            _exit(pkg->status() == Package::Updated ? 0 : 11);
        }
        ASSERT_GT(child, 0);
        int status = -1;
        if (!rig::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 60s)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(rig::readFile(installer.logFile), "out:ran\nerr:ran\nmore\n");
    }
}

// The install log keeps a bounded part of what the script prints, marked
// where it was cut; the script runs to its end all the same.
TEST_F(InstallerTest, InstallLogIsBoundedAndMarksTheCut) {
    using Update::Installers::Default;
    struct Case {
        size_t prints;
        bool cut;
    } cases[] = {{Default::kLogLimit - 100, false}, {3 * Default::kLogLimit, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prints);
        ::unlink(record().c_str());
        auto pkg =
            scriptPackage(Kind::Zip, 0,
                          "head -c " + std::to_string(c.prints) +
                              " /dev/zero | tr '\\0' x\necho done >> " + rig::shellQuote(record()));
        installer.install(pkg, stage());
        EXPECT_EQ(pkg->status(), Package::Updated);
        EXPECT_EQ(lines(rig::readFile(record())).back(), "done");
        const std::string logged = rig::readFile(installer.logFile);
        const std::string mark = Default::kLogCutMark;
        if (c.cut) {
            EXPECT_EQ(logged.size(), Default::kLogLimit + mark.size());
            EXPECT_EQ(logged.substr(logged.size() - mark.size()), mark);
        } else {
            EXPECT_EQ(logged.find(mark), std::string::npos);
            EXPECT_EQ(logged.size(), c.prints + std::string("out:ran\nerr:ran\n").size());
        }
    }
}

// A daemon killed without its stop leaves its install running in the
// staging; the next install ends it, its whole group, before it touches the
// staging again.
TEST_F(InstallerTest, InstallEndsWhatAnEarlierRunLeftInTheStaging) {
    const std::string sleeper = proctest::uniqueSleep(dir());
    ASSERT_TRUE(rig::makeDirs(staging()));
    // As the killed daemon's install left it: a script in the staging, in a
    // session of its own, its child ignoring TERM.
    const pid_t left = fork();
    if (left == 0) {
        setsid();
        if (chdir(staging().c_str()) == 0)
            execl("/bin/sh", "sh", "-c",
                  ("(trap '' TERM; cd /; exec " + rig::shellQuote(sleeper) + " 1000) & exec " +
                   rig::shellQuote(sleeper) + " 1000")
                      .c_str(),
                  static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(left, 0);
    ASSERT_TRUE(rig::waitUntil([&] { return proctest::processesOf(sleeper) == 2; }));
    auto pkg = scriptPackage(Kind::Zip, 0,
                             "echo \"left=$(pgrep -c -f " + rig::shellQuote(sleeper) + ")\" >> " +
                                 rig::shellQuote(record()));
    installer.install(pkg, stage());
    EXPECT_EQ(pkg->status(), Package::Updated);
    EXPECT_EQ(lines(rig::readFile(record())),
              (std::vector<std::string>{staging() + " ran", "left=0"}));
    EXPECT_TRUE(log->contains("WARN: Ended 1 program group(s) an earlier install left running"))
        << log->text();
    if (proctest::processesOf(sleeper) > 0)
        kill(-left, SIGKILL);
    int status = 0;
    waitpid(left, &status, 0);
}

// A daemon killed while it unpacks leaves the unpack running, writing into
// the staging wherever it was started from: the next install ends it too.
TEST_F(InstallerTest, InstallEndsAnUnpackAKilledDaemonLeft) {
    const std::string sleeper = proctest::uniqueSleep(dir());
    const std::string fakes = path("fakes");
    ASSERT_TRUE(rig::makeDirs(fakes));
    // The listing runs as it does; the unpack holds on as a large one would.
    for (const char* tool : {"unzip", "tar"}) {
        std::string real = std::string("/usr/bin/") + tool;
        if (access(real.c_str(), X_OK) != 0)
            real = std::string("/bin/") + tool;
        ASSERT_TRUE(rig::writeFile(fakes + "/" + tool,
                                   "#!/bin/sh\ncase \"$1\" in -o|-xzf) exec " +
                                       rig::shellQuote(sleeper) + " 1000;; esac\nexec " +
                                       rig::shellQuote(real) + " \"$@\"\n",
                                   0755));
    }
    for (Kind kind : {Kind::Zip, Kind::TarGz}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const size_t logged = log->text().size();
        auto killed = scriptPackage(kind, 0);
        const pid_t daemon = fork();
        if (daemon == 0) {
            setenv("PATH", (fakes + ":" + getenv("PATH")).c_str(), 1);
            installer.install(killed, stage());
            _exit(0);
        }
        ASSERT_GT(daemon, 0);
        EXPECT_TRUE(rig::waitUntil([&] { return proctest::processesOf(sleeper) == 1; }));
        kill(daemon, SIGKILL);
        int status = 0;
        waitpid(daemon, &status, 0);
        auto pkg = scriptPackage(kind, 0);
        installer.install(pkg, stage());
        EXPECT_EQ(pkg->status(), Package::Updated);
        EXPECT_NE(log->text().find("WARN: Ended 1 program group(s) an earlier install left running",
                                   logged),
                  std::string::npos)
            << log->text();
        EXPECT_TRUE(rig::waitUntil([&] { return proctest::processesOf(sleeper) == 0; }));
        for (pid_t left : proctest::pidsOf(sleeper))
            kill(left, SIGKILL);
    }
}

// The staging area is shared with every local user. A stage directory that
// somebody else made first, with a link planted in it, is left alone: the
// install runs in a private folder beside it. A staging area that others can
// rearrange under the daemon is refused.
TEST_F(InstallerTest, StageDirectoryOfAnotherUserIsNotUsed) {
    const uid_t nobody = 65534;
    const std::string victim = path("victim");
    struct Case {
        const char* what;
        std::string root;
        std::function<bool(const std::string& stage)> plant;
        bool installs;
        const char* line;
    };
    const Case cases[] = {
        {"directory of another user with a planted link", path("shm1"),
         [&](const std::string& stage) {
             return rig::makeDirs(stage) && chmod(stage.c_str(), 0777) == 0 &&
                    symlink(victim.c_str(), (stage + "/staging").c_str()) == 0 &&
                    lchown((stage + "/staging").c_str(), nobody, nobody) == 0 &&
                    chown(stage.c_str(), nobody, nobody) == 0;
         },
         true, "WARN: Stage path refused (owned by uid 65534). Using a private folder : "},
        {"file of another user", path("shm2"),
         [&](const std::string& stage) {
             return rig::writeFile(stage, "x") && chown(stage.c_str(), nobody, nobody) == 0;
         },
         true, "WARN: Stage path refused (not a directory). Using a private folder : "},
        {"staging area writable by all, not sticky", path("open"),
         [&](const std::string& stage) {
             const std::string root = fs::path(stage).parent_path().string();
             return rig::makeDirs(root) && chmod(root.c_str(), 0777) == 0;
         },
         false, "(writable by other users and not sticky)"},
        {"staging area of another user", path("theirs"),
         [&](const std::string& stage) {
             const std::string root = fs::path(stage).parent_path().string();
             return chown(root.c_str(), nobody, nobody) == 0;
         },
         false, "(owned by another user)"},
        {"staging area a link of another user", path("link"),
         [&](const std::string& stage) {
             const std::string root = fs::path(stage).parent_path().string();
             return rmdir(root.c_str()) == 0 && symlink(victim.c_str(), root.c_str()) == 0 &&
                    lchown(root.c_str(), nobody, nobody) == 0;
         },
         false, "(a symbolic link of another user)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stage = c.root + "/software";
        unlink(record().c_str());
        fs::remove_all(victim);
        ASSERT_TRUE(rig::makeDirs(victim + "/staging"));
        ASSERT_TRUE(rig::makeDirs(c.root));
        ASSERT_EQ(chmod(c.root.c_str(), 01777), 0);
        ASSERT_TRUE(c.plant(stage));
        struct stat before = {};
        const bool existed = lstat(stage.c_str(), &before) == 0;

        auto pkg = scriptPackage(Kind::Zip, 0);
        const size_t from = log->text().size();
        installer.install(pkg, stage);
        EXPECT_NE(log->text().find(c.line, from), std::string::npos) << log->text().substr(from);
        EXPECT_EQ(pkg->status(), c.installs ? Package::Updated : Package::Failed);
        // Nothing reached the victim, and what the other user made stays as it was.
        EXPECT_EQ(entries(victim), 1u);
        EXPECT_EQ(entries(victim + "/staging"), 0u);
        struct stat after = {};
        EXPECT_EQ(lstat(stage.c_str(), &after) == 0, existed);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (!c.installs) {
            EXPECT_FALSE(rig::fileExists(record()));
            continue;
        }
        // It ran in the private folder, which is gone afterwards.
        const std::vector<std::string> ran = lines(rig::readFile(record()));
        ASSERT_EQ(ran.size(), 1u);
        EXPECT_EQ(ran[0].rfind(stage + "-", 0), 0u) << ran[0];
        EXPECT_EQ(ran[0].substr(ran[0].size() - 12), "/staging ran");
        EXPECT_FALSE(fs::exists(ran[0].substr(0, ran[0].size() - 4)));
    }
}

// A daemon started from a terminal keeps it; the unpack must not find it:
// unzip would ask there for an encrypted package's password and wait until
// the install's limit, holding the management bus all along.
TEST_F(InstallerTest, EncryptedPackageFailsWithoutAskingOnTheDaemonsTerminal) {
    ASSERT_TRUE(rig::makeDirs(path("plain")));
    ASSERT_TRUE(rig::writeFile(path("plain/install.sh"), "#!/bin/sh\nexit 0\n", 0755));
    const std::string archive = path("encrypted.sys");
    ASSERT_EQ(std::system(("zip -q -j -P secret " + rig::shellQuote(archive) + " " +
                           rig::shellQuote(path("plain/install.sh")))
                              .c_str()),
              0);
    ASSERT_TRUE(rig::makeDirs(staging()));
    const pid_t child = fork();
    if (child == 0) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || setsid() < 0)
            _exit(10);
        const int slave = open(ptsname(master), O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
            _exit(11);
        _exit(installer.decompress(archive, staging()) ? 1 : 0);
    }
    int status = -1;
    const bool ended = rig::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                      std::chrono::seconds(60));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the unpack waited for a password on the terminal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

/*
 * Unit tests for the update Package type and the helpers around it. They cover how a package takes
 * its version, checksum and file name from a local file name, from OTA attribute JSON, or from a
 * CSV record, and how names carrying shell, path or line-break characters are refused with a
 * logged reason. They also cover how update.properties is read out of tar.gz and zip archives
 * through external tools under size, output and time bounds, and how that answer is cached. Most
 * tests run in PackageTest, which gives each test a fresh working directory and a copy of the log
 * to search. Archives, fake tools and polling come from the pkgtest and rig helpers.
 */
#include "Log.h"
#include "Package.h"
#include "Process.h"

#include "Packages.h"
#include "Rig.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Update::json;
using Update::Package;

namespace {

// Dates are compared as text through this pattern. For example, the epoch default renders as
// "1970-01-01 00:00:00".
const char kDatePattern[] = "%Y-%m-%d %H:%M:%S";

// Counts matches that may overlap, because each search restarts one past the last hit rather than
// past its whole length: "aaa" holds "aa" twice. The tests use it on a slice of the log to require
// a warning exactly once or not at all.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// An update.properties of exactly `size` bytes that asks for an install on
// download in its first line.
std::string sized(size_t size) {
    // The first line is 23 bytes, so size must be at least 24. For sized(65536) that gives 23 +
    // 65512 '#' + 1 newline = 65536 bytes.
    std::string text = "installOnDownload=true\n";
    text += std::string(size - text.size() - 1, '#');
    return text + "\n";
}

// Uses the error_code overloads, so a missing or unreadable directory stops the count instead of
// throwing. The result is 0 for a directory that does not exist.
size_t entries(const std::string& dir) {
    std::error_code ec;
    size_t count = 0;
    // The loop stops as soon as ec is set, so an error part-way returns the entries counted so
    // far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

} // namespace

// Works from an empty directory of its own and copies the log.
class PackageTest : public rig::RigTest {
protected:
    // Order matters here: the directory must exist before chdir, and the old cwd is saved first so
    // TearDown can return to it. LogCopy starts only after the move, so it records just this
    // test's output.
    void SetUp() override {
        RigTest::SetUp();
        ASSERT_TRUE(rig::makeDirs(cwd()));
        char buffer[4096];
        // getcwd fails when the path exceeds the 4096-byte buffer, and the assert then stops the
        // test before m_oldCwd is used.
        ASSERT_NE(getcwd(buffer, sizeof(buffer)), nullptr);
        m_oldCwd = buffer;
        ASSERT_EQ(chdir(cwd().c_str()), 0);
        log = std::make_unique<mqtttest::LogCopy>(path("log"));
    }
    // Releases the log copy first, then restores the directory saved in SetUp, before the base
    // teardown runs.
    void TearDown() override {
        log.reset();
        EXPECT_EQ(chdir(m_oldCwd.c_str()), 0);
        RigTest::TearDown();
    }

    std::string cwd() const { return path("cwd"); }

    // A size of 0 makes fromFile take the size from the file on disk, or 0 when no file is there.
    // A nonzero size is used as given, as FileNames checks with 5 and 99.
    std::shared_ptr<Package> packageAt(const std::string& file) {
        auto pkg = std::make_shared<Package>();
        pkg->fromFile(file, 0);
        return pkg;
    }

    // Holds what the code under test logged during this test; contains() and text() are searched
    // by the expectations.
    std::unique_ptr<mqtttest::LogCopy> log;

private:
    // The working directory from before SetUp, restored in TearDown so later tests are not left
    // inside this test's folder.
    std::string m_oldCwd;
};

TEST_F(PackageTest, DefaultPackageIsInvalidSoftwarePending) {
    Package pkg;
    EXPECT_FALSE(pkg.isValid());
    EXPECT_EQ(pkg.type(), Package::Software);
    EXPECT_EQ(pkg.status(), Package::Pending);
    EXPECT_EQ(pkg.installDate().toString(kDatePattern), "1970-01-01 00:00:00");
    // A package that never named a file still answers properties() with the defaults, marked as
    // not loaded.
    Package::Properties props = pkg.properties();
    EXPECT_FALSE(props.loaded);
    EXPECT_FALSE(props.installOnDownload);
    EXPECT_TRUE(props.rebootAfterUpdate);
}

// Names follow <version>_<checksum><extension>. "1.02.3" reads as 1.2.3 and "1_2_3_x" as version
// 1.2.3 with checksum x. The non-numeric "v1" reads as 0, and "-rc+1" is dropped.
TEST_F(PackageTest, FileNames) {
    struct Case {
        std::string name;
        bool valid;
        std::string version;
        std::string checksum;
        std::string logged; // a line the log must hold
    };
    // The refused names carry shell metacharacters, a space, a leading dot, or a newline. The
    // newline is logged escaped as the two characters "\n", so it cannot start a log line of its
    // own.
    const Case cases[] = {
        {"1.2.3_abc.sys", true, "1.2.3", "abc", ""},
        {"1.02.3_x.sys", true, "1.2.3", "x", ""},
        {"1_2_3_x.sys", true, "1.2.3", "x", ""},
        {"v1.2.3_abc.sys", true, "0.2.3", "abc", ""},
        {"1.2.3_9f86d0.tar.gz", true, "1.2.3", "9f86d0", ""},
        {"1.2.3-rc+1_abc.sys", true, "1.2.3", "abc", ""},
        {"1.2_abc", false, "", "", "ERROR: Filename format is incorrect : 1.2_abc"},
        {"1.2.3", false, "", "", "ERROR: Filename format is incorrect : 1.2.3"},
        {"1.2.3_abc;touch PWNED;.sys", false, "", "",
         "ERROR: Invalid characters in file name : 1.2.3_abc;touch PWNED;.sys"},
        {"1.2.3_$(touch PWNED).sys", false, "", "", "1.2.3_$(touch PWNED).sys"},
        {"1.2.3_a'b`touch PWNED`.sys", false, "", "", "1.2.3_a'b`touch PWNED`.sys"},
        {"1.2.3_a b.sys", false, "", "", "Invalid characters in file name : 1.2.3_a b.sys"},
        {".1.2.3_abc.sys", false, "", "", "Invalid characters in file name : .1.2.3_abc.sys"},
        {"1.2.3_abc\n[0.000] forged.sys", false, "", "", "1.2.3_abc\\n[0.000] forged.sys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // storage/software does not exist under the fixture, so every valid case sees size 0 and
        // no URL.
        auto pkg = packageAt(path("storage/software/" + c.name));
        EXPECT_EQ(pkg->isValid(), c.valid);
        EXPECT_EQ(pkg->version(), c.version);
        EXPECT_EQ(pkg->checksum(), c.checksum);
        if (c.valid) {
            EXPECT_EQ(pkg->filename(), c.name);
            EXPECT_EQ(pkg->filepath(), path("storage/software/" + c.name));
            // A package read from a file name gets its title built from the version and the MD5
            // algorithm by default.
            EXPECT_EQ(pkg->title(), "Release v" + c.version);
            EXPECT_EQ(pkg->algorithm(), "MD5");
            EXPECT_EQ(pkg->type(), Package::Software);
            EXPECT_EQ(pkg->status(), Package::Pending);
            EXPECT_EQ(pkg->size(), 0u); // no such local file
            EXPECT_EQ(pkg->url(), "");
        } else {
            // A refused name leaves the file name empty, so nothing downstream can build a path
            // from it.
            EXPECT_EQ(pkg->filename(), "");
            EXPECT_TRUE(log->contains(c.logged)) << log->text();
        }
        // Reading the properties of a refused name runs nothing of it.
        pkg->properties();
    }
    // No file named PWNED exists anywhere under the fixture, which shows none of the refused names
    // reached a shell.
    EXPECT_TRUE(pkgtest::findFiles(dir(), "PWNED").empty());

    ASSERT_TRUE(rig::writeFile(path("1.0.0_abc.sys"), "12345"));
    EXPECT_EQ(packageAt(path("1.0.0_abc.sys"))->size(), 5u);
    Package sized;
    // fromFile returns the package itself, so the call chains. An explicit size of 99 wins over
    // the file's real 5 bytes.
    EXPECT_EQ(sized.fromFile(path("1.0.0_abc.sys"), 99).size(), 99u);
    // Both static helpers return empty unless the name has three version parts before the
    // underscore.
    EXPECT_EQ(Package::extractVer("1_abc"), "");
    EXPECT_EQ(Package::extractChecksum("1.2_abc"), "");
}

// fromJson reads fw_-prefixed keys for Firmware and sw_-prefixed keys for Software. With a URL,
// the file name is its last segment and version and checksum come from that name. Without a URL,
// the name is built as <version>_<checksum>.sys.
TEST_F(PackageTest, OtaAttributes) {
    struct Case {
        const char* what;
        Package::Type type;
        json attributes;
        bool valid;
        std::string version, filename, checksum, algorithm, url, title;
        // Sizes are stored in 32 bits. An fw_size of 4294967297 (2^32 + 1) comes back as 1, and
        // 12.9 comes back as 12.
        uint32_t size;
    };
    const Case cases[] = {
        {"firmware with url",
         Package::Firmware,
         {{"fw_version", "v2.0.1"},
          {"fw_title", "Board"},
          {"fw_url", "http://h/fw/2.0.1_9f86d0.bin"}},
         true,
         "2.0.1",
         "2.0.1_9f86d0.bin",
         "9f86d0",
         "MD5",
         "http://h/fw/2.0.1_9f86d0.bin",
         "Board",
         0},
        {"firmware without url",
         Package::Firmware,
         {{"fw_version", "2.0.1"},
          {"fw_title", "Board"},
          {"fw_checksum_algorithm", "SHA256"},
          {"fw_checksum", "9f86d0"},
          {"fw_size", 4294967297LL}},
         true,
         "2.0.1",
         "2.0.1_9f86d0.sys",
         "9f86d0",
         "SHA256",
         "",
         "Board",
         1},
        {"fraction size",
         Package::Software,
         {{"sw_version", "1.0"},
          {"sw_title", "T"},
          {"sw_checksum_algorithm", "MD5"},
          {"sw_checksum", "ab"},
          {"sw_size", 12.9}},
         true,
         "1.0",
         "1.0_ab.sys",
         "ab",
         "MD5",
         "",
         "T",
         12},
        {"software without title",
         Package::Software,
         {{"sw_version", "1.4"}},
         true,
         "1.4",
         "",
         "",
         "",
         "",
         "",
         0},
        {"hostile version",
         Package::Software,
         {{"sw_version", "1.0;touch PWNED"}, {"sw_title", "T"}, {"sw_url", "http://h/1.0_a.sys"}},
         false,
         "",
         "",
         "",
         "",
         "",
         "",
         0},
        {"hostile file name in url",
         Package::Software,
         {{"sw_version", "1.0"}, {"sw_title", "T"}, {"sw_url", "http://h/1.0_$(touch PWNED).sys"}},
         false,
         "",
         "",
         "",
         "",
         "",
         "T",
         0},
        // A link to a folder names no file to store the download in.
        {"link ending in '/'",
         Package::Software,
         {{"sw_version", "1.0"}, {"sw_title", "T"}, {"sw_url", "http://h/pkgs/"}},
         false,
         "",
         "",
         "",
         "",
         "",
         "T",
         0},
        {"hostile checksum",
         Package::Software,
         {{"sw_version", "1.0"},
          {"sw_title", "T"},
          {"sw_checksum_algorithm", "MD5"},
          {"sw_checksum", "../../x"},
          {"sw_size", 5}},
         false,
         "",
         "",
         "",
         "",
         "",
         "T",
         0},
        {"not an object", Package::Firmware, json::array({1, 2}), false, "", "", "", "", "", "", 0},
    };
    // Each case starts from a fresh Package, so no field can leak from the previous one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Package pkg;
        pkg.fromJson(c.attributes, c.type);
        EXPECT_EQ(pkg.isValid(), c.valid);
        // The type passed in is kept even when the attributes are refused, including when the JSON
        // is an array.
        EXPECT_EQ(pkg.type(), c.type);
        EXPECT_EQ(pkg.version(), c.version);
        EXPECT_EQ(pkg.filename(), c.filename);
        EXPECT_EQ(pkg.checksum(), c.checksum);
        EXPECT_EQ(pkg.algorithm(), c.algorithm);
        EXPECT_EQ(pkg.url(), c.url);
        EXPECT_EQ(pkg.title(), c.title);
        EXPECT_EQ(pkg.size(), c.size);
    }
    // Each refusal logs the offending text as received, so the cause can be found in the device
    // log.
    EXPECT_TRUE(log->contains("ERROR: Invalid characters in version : 1.0;touch PWNED"));
    EXPECT_TRUE(log->contains("ERROR: Invalid characters in file name : 1.0_$(touch PWNED).sys"));
    EXPECT_TRUE(log->contains("ERROR: Invalid characters in checksum : ../../x"));
}

// A link's last part becomes the file in the updater's storage folder; the
// updater's own names there are no package's.
TEST_F(PackageTest, LinksNamingTheUpdatersOwnFilesAreInvalid) {
    // A filesystem that ignores case and drops trailing dots (vfat) stores
    // "bundles.ini." as bundles.ini.
    const char* const reserved[] = {"bundles.ini",
                                    "install.lock",
                                    "logs",
                                    "staging",
                                    "Bundles.INI",
                                    "bundles.ini.",
                                    "install.lock.",
                                    "BUNDLES.INI..",
                                    "logs.",
                                    "install.lock.tmp-a1B2c3",
                                    "bundles.ini.tmp-a1B2c3",
                                    "update-properties-x1Y2z3"};
    // A software package offered at a link ending in that name.
    auto offer = [](Package& pkg, const char* name) {
        // The package's file name is the last part of this URL, which is how a reserved name would
        // land in the storage folder.
        pkg.fromJson({{"sw_version", "2.0.2"},
                      {"sw_title", "t"},
                      {"sw_url", std::string("http://host/pkgs/") + name}},
                     Package::Software);
    };
    // Reserved names are refused whatever their case, with trailing dots, and with the temporary
    // suffixes the updater uses. This matters because a vfat storage folder would map each of them
    // onto the real file.
    for (const char* name : reserved) {
        SCOPED_TRACE(name);
        Package pkg;
        offer(pkg, name);
        EXPECT_FALSE(pkg.isValid());
        EXPECT_EQ(pkg.filename(), "");
        EXPECT_TRUE(
            log->contains(std::string("ERROR: Invalid file name, the updater's own : ") + name));
    }
    // Names that only look alike are packages as before.
    for (const char* name : {"bundles.ini.sys", "logs_1.2.3.sys", "2.0.2_abc_install.lock",
                             "bundles..ini", "install.lock.1.2.3_abc.sys", "2.0.2_abc.sys."}) {
        // Names that only contain a reserved name are accepted and kept exactly as given,
        // including "2.0.2_abc.sys." with its trailing dot.
        SCOPED_TRACE(name);
        Package pkg;
        offer(pkg, name);
        EXPECT_TRUE(pkg.isValid());
        EXPECT_EQ(pkg.filename(), name);
    }
}

// toCSV writes eleven fields, so ten commas. A title's commas, CR and LF are each written as a
// space: "Fix, then\r\nmore" comes back as "Fix  then  more", with two spaces where \r\n stood.
// The title in memory is left untouched.
TEST_F(PackageTest, RecordRoundTripKeepsElevenFields) {
    Package pkg;
    pkg.fromJson({{"sw_version", "2.0.1"},
                  {"sw_title", "Fix, then\r\nmore"},
                  {"sw_checksum_algorithm", "SHA256"},
                  {"sw_checksum", "9f86d0"},
                  {"sw_size", 1234}},
                 Package::Software);
    pkg.setPath("/data/storage/software");
    pkg.setStatus(Package::Updated);
    DateTime installed = DateTime::fromString("2024-01-02 03:04:05", kDatePattern);
    pkg.setInstallDate(installed);

    const std::string line = pkg.toCSV();
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 10) << line;
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    // The URL is the last field and this package has none, so the line ends with the separating
    // comma.
    EXPECT_EQ(line.back(), ',') << "no url";
    EXPECT_EQ(pkg.title(), "Fix, then\r\nmore");

    Package back;
    // The trailing newline a file line carries is accepted on read.
    back.fromCSV(line + "\n");
    ASSERT_TRUE(back.isValid());
    EXPECT_EQ(back.version(), "2.0.1");
    EXPECT_EQ(back.status(), Package::Updated);
    EXPECT_EQ(back.title(), "Fix  then  more");
    EXPECT_EQ(back.downloadDate().toString(kDatePattern),
              pkg.downloadDate().toString(kDatePattern));
    EXPECT_EQ(back.installDate().toString(kDatePattern), "2024-01-02 03:04:05");
    EXPECT_EQ(back.algorithm(), "SHA256");
    EXPECT_EQ(back.checksum(), "9f86d0");
    // The stored filepath is split back into the folder and the file name.
    EXPECT_EQ(back.path(), "/data/storage/software");
    EXPECT_EQ(back.filename(), "2.0.1_9f86d0.sys");
    EXPECT_EQ(back.type(), Package::Software);
    EXPECT_EQ(back.size(), 1234u);
    EXPECT_EQ(back.url(), "");

    Package firmware;
    firmware.fromJson({{"fw_version", "3.1.0"},
                       {"fw_title", "Board"},
                       {"fw_url", "https://h/x,y/3.1.0_ab12.bin"}},
                      Package::Firmware);
    ASSERT_TRUE(firmware.isValid());
    Package firmwareBack;
    firmwareBack.fromCSV(firmware.toCSV());
    EXPECT_EQ(firmwareBack.type(), Package::Firmware);
    // A comma inside the URL cannot survive a comma-separated record, so the URL comes back with a
    // space in its place.
    EXPECT_EQ(firmwareBack.url(), "https://h/x y/3.1.0_ab12.bin");
}

TEST_F(PackageTest, Records) {
    // Fields in order: version, status, title, download date, install date, algorithm, checksum,
    // filepath, type, size, url. head stops just before the filepath.
    const std::string head = "1.2.3,Failed,T,2024-01-02 03:04:05,2024-01-03 03:04:05,MD5,abc,";
    struct Case {
        std::string line;
        bool valid;
        std::string url;
        std::string path;
        std::string logged;
    };
    // Sizes are read with a base prefix: "0x10" and "020" (octal) are both 16. 4294967295 is the
    // largest accepted, and a sign, a leading space, trailing text or an empty field is refused.
    // Ten fields are enough, because the URL is optional.
    const Case cases[] = {
        {head + "/s/1.2.3_abc.sys,firmware,0x10,http://u", true, "http://u", "/s", ""},
        {head + "/s/1.2.3_abc.sys,firmware,0x10", true, "", "/s", ""},
        {head + "/1.2.3_abc.sys,firmware,0x10,", true, "", "/", ""},
        {head + "/s/1.2.3_abc.sys,firmware", false, "", "", ""},
        {"   \r", false, "", "", ""},
        {",Pending,,,,,,,software,0,", false, "", "", ""},
        {",Pending,,,,,,,software,7,", true, "", "", ""},
        {"1.0;reboot" + head.substr(5) + "/s/1.0_abc.sys,software,1,", false, "", "",
         "ERROR: Invalid characters in version : 1.0;reboot"},
        {head + "/s/1.0_a b.sys,software,1,", false, "", "",
         "ERROR: Invalid characters in file name : 1.0_a b.sys"},
        {head.substr(0, head.size() - 4) + "$(x),/s/1.0_a.sys,software,1,", false, "", "",
         "ERROR: Invalid characters in checksum : $(x)"},
        // Words and sizes the daemon never writes are no record of its own.
        {"1.2.3,Weird" + head.substr(12) + "/s/1.2.3_abc.sys,firmware,16,", false, "", "",
         "ERROR: Invalid status in record : Weird"},
        {"1.2.3,pending" + head.substr(12) + "/s/1.2.3_abc.sys,firmware,16,", false, "", "",
         "ERROR: Invalid status in record : pending"},
        {head + "/s/1.2.3_abc.sys,Firmware,16,", false, "", "",
         "ERROR: Invalid type in record : Firmware"},
        {head + "/s/1.2.3_abc.sys,firmware,-5,", false, "", "",
         "ERROR: Invalid size in record : -5"},
        {head + "/s/1.2.3_abc.sys,firmware, 16,", false, "", "",
         "ERROR: Invalid size in record :  16"},
        {head + "/s/1.2.3_abc.sys,firmware,16 bytes,", false, "", "",
         "ERROR: Invalid size in record : 16 bytes"},
        {head + "/s/1.2.3_abc.sys,firmware,4294967296,", false, "", "",
         "ERROR: Invalid size in record : 4294967296"},
        {head + "/s/1.2.3_abc.sys,firmware,,", false, "", "", ""},
        {head + "/s/1.2.3_abc.sys,firmware,020,", true, "", "/s", ""},
        {",Pending,,,,,,,software,4294967295,", true, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Package pkg;
        pkg.fromCSV(c.line);
        EXPECT_EQ(pkg.isValid(), c.valid);
        // Records with an empty version are checked only for url and path, since the other
        // expectations describe head.
        if (c.valid && !pkg.version().empty()) {
            EXPECT_EQ(pkg.status(), Package::Failed);
            EXPECT_EQ(pkg.type(), Package::Firmware);
            EXPECT_EQ(pkg.size(), 16u);
            EXPECT_EQ(pkg.installDate().toString(kDatePattern), "2024-01-03 03:04:05");
            EXPECT_EQ(pkg.filename(), "1.2.3_abc.sys");
        }
        if (c.valid) {
            EXPECT_EQ(pkg.url(), c.url);
            EXPECT_EQ(pkg.path(), c.path);
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(log->contains(c.logged)) << log->text();
        }
    }
}

// Each of the seven status words maps both ways. An enum value outside the listed ones prints as
// "<unknown>".
TEST_F(PackageTest, StatusAndTypeWords) {
    const std::pair<Package::Status, const char*> statuses[] = {
        {Package::Pending, "Pending"},       {Package::Downloading, "Downloading"},
        {Package::Downloaded, "Downloaded"}, {Package::Verified, "Verified"},
        {Package::Updating, "Updating"},     {Package::Updated, "Updated"},
        {Package::Failed, "Failed"},
    };
    for (const auto& s : statuses) {
        EXPECT_EQ(Package::statusToString(s.first), s.second);
        EXPECT_EQ(Package::stringToStatus(s.second), s.first);
    }
    EXPECT_EQ(Package::statusToString(static_cast<Package::Status>(7)), "<unknown>");
    EXPECT_EQ(Package::typeToString(static_cast<Package::Type>(0)), "<unknown>");
    EXPECT_EQ(Package::typeToString(Package::Firmware), "firmware");
    EXPECT_EQ(Package::stringToType("firmware"), Package::Firmware);
    // Words are case-sensitive; the unknown ones read as the defaults.
    EXPECT_EQ(Package::stringToStatus("updated"), Package::Pending);
    // Words are matched case-sensitively, and an unknown word falls back to Pending or Software
    // rather than failing.
    EXPECT_EQ(Package::stringToType("FIRMWARE"), Package::Software);

    Package pkg;
    pkg.fromFile("/s/1.2.3_abc.sys", 2500000);
    pkg.setStatus(Package::Verified);
    const std::string text = pkg.toString();
    EXPECT_NE(text.find(" Update Package (SOFTWARE)\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Status        : Verified\n"), std::string::npos);
    // Sizes are shown in decimal megabytes: 2500000 / 1000000 = 2.5 MB.
    EXPECT_NE(text.find(" Size          : 2.5 MB\n"), std::string::npos);
    EXPECT_NE(text.find(" Checksum      : (MD5) abc\n"), std::string::npos);
    EXPECT_NE(text.find(" Install  date : 1970-01-01 00:00:00\n"), std::string::npos);
}

// Every archive gives its answer, kept for good: the file read, or the
// defaults when it has none that counts. Only a sole regular file at the top
// counts, judged from a listing that no name the archive chooses can forge.
TEST_F(PackageTest, PropertiesFromArchives) {
    using pkgtest::Entry;
    using pkgtest::Kind;
    // The script would create the file "ran" if executed. The check at the end shows that reading
    // properties never runs anything from the archive.
    const std::string script = pkgtest::installScript(path("ran"), "x", 0);
    const std::string yes = pkgtest::propertiesText(true, false);
    // A real properties file asking for an install. The link cases point at it, so following a
    // link would visibly change the answer.
    const std::string outside = path("outside.properties");
    ASSERT_TRUE(rig::writeFile(outside, yes));
    // The answer when nothing counts: not loaded, no install on download, reboot after update, and
    // absent set.
    const Package::Properties none{false, false, true, true};
    // Six hundred members of the same name, more than the listing bound allows, are treated as
    // duplicates rather than read.
    const std::vector<pkgtest::Member> manyEntries(600, pkgtest::Member{"update.properties", yes});
    struct Case {
        const char* what;
        Kind kind;
        bool dotSlash;
        std::vector<pkgtest::Member> members;
        Package::Properties expected;
        const char* why = nullptr; // in the warning when none counts
    };
    // The accepted cases show keys matched without case, ':' as a separator, CRLF and leading
    // blanks tolerated, and a "./" prefix allowed. A file of exactly 65536 bytes is read, while
    // 65537 is refused.
    const Case cases[] = {
        {"tar.gz",
         Kind::TarGz,
         false,
         {{"install.sh", script}, {"update.properties", pkgtest::propertiesText(true, false)}},
         {true, true, false}},
        {"tar.gz with ./",
         Kind::TarGz,
         true,
         {{"update.properties", "InstallOnDownload: yes\r\n rebootafterupdate = false\n"}},
         {true, true, false}},
        {"zip",
         Kind::Zip,
         false,
         {{"install.sh", script}, {"update.properties", "installOnDownload=1\n"}},
         {true, true, true}},
        {"empty file", Kind::Zip, false, {{"update.properties", ""}}, {true, false, true}},
        {"zip without", Kind::Zip, false, {{"install.sh", script}}, none, "none in the archive"},
        {"tar.gz without",
         Kind::TarGz,
         true,
         {{"install.sh", script}},
         none,
         "none in the archive"},
        {"zip, only in a subdirectory",
         Kind::Zip,
         false,
         {{"sub/update.properties", pkgtest::propertiesText(true, false)}},
         none,
         "none in the archive"},
        {"tar.gz, only in a subdirectory",
         Kind::TarGz,
         false,
         {{"sub/update.properties", pkgtest::propertiesText(true, false)}},
         none,
         "none in the archive"},
        {"64 KiB", Kind::Zip, false, {{"update.properties", sized(65536)}}, {true, true, true}},
        {"one byte over 64 KiB",
         Kind::TarGz,
         false,
         {{"update.properties", sized(65537)}},
         none,
         "larger than 65536 bytes"},
        {"zip, 4 MB",
         Kind::Zip,
         false,
         {{"update.properties", sized(4000000)}},
         none,
         "larger than 65536 bytes"},
        // Nothing under a directory of that name, nothing a link leads to, and
        // no device is read or made.
        {"tar.gz, a directory with members",
         Kind::TarGz,
         false,
         {{"update.properties", "", Entry::Directory},
          {"update.properties/m0", yes},
          {"update.properties/update.properties", yes}},
         none,
         "not a regular file"},
        {"zip, a directory with members",
         Kind::Zip,
         false,
         {{"update.properties", "", Entry::Directory}, {"update.properties/m0", yes}},
         none,
         "not a regular file"}, // a zip names it "update.properties/"
        {"tar.gz, a character device",
         Kind::TarGz,
         true,
         {{"update.properties", "", Entry::CharDevice}},
         none,
         "not a regular file"},
        {"tar.gz, a link",
         Kind::TarGz,
         false,
         {{"update.properties", outside, Entry::Link}},
         none,
         "not a regular file"},
        {"zip, a link",
         Kind::Zip,
         false,
         {{"update.properties", outside, Entry::Link}},
         none,
         "not a regular file"},
        {"tar.gz, a hard link",
         Kind::TarGz,
         false,
         {{"m0", yes}, {"update.properties", "m0", Entry::HardLink}},
         none,
         "not a regular file"},
        // An owner name is the archive's to choose: a line break in it would
        // start a listing line of its own.
        {"tar.gz, a link whose owner name starts a line",
         Kind::TarGz,
         false,
         {{"update.properties", outside, Entry::Link, -1, -1,
           "x\n-rw-r--r-- root/root 23 2024-01-01 00:00 update.properties"}},
         none,
         "not a regular file"},
        // Which one counts would be anybody's guess.
        {"tar.gz, two regular entries",
         Kind::TarGz,
         false,
         {{"update.properties", "# nothing\n"}, {"update.properties", yes}},
         none,
         "more than one entry of that name"},
        {"tar.gz, with and without ./",
         Kind::TarGz,
         false,
         {{"./update.properties", "# nothing\n"}, {"update.properties", yes}},
         none,
         "more than one entry of that name"},
        {"zip, a link beside a regular entry",
         Kind::Zip,
         false,
         {{"update.properties", "installOnDownload=true", Entry::Link},
          {"update.properties", "# nothing\n"}},
         none,
         "more than one entry of that name"},
        {"zip, a directory beside a regular entry",
         Kind::Zip,
         false,
         {{"update.properties", "", Entry::Directory}, {"update.properties", yes}},
         none,
         "more than one entry of that name"},
        {"tar.gz, a directory beside a regular entry",
         Kind::TarGz,
         false,
         {{"update.properties", "", Entry::Directory}, {"update.properties", yes}},
         none,
         "more than one entry of that name"},
        // More than the listing's bound holds.
        {"tar.gz, 600 regular entries", Kind::TarGz, false, manyEntries, none,
         "more than one entry of that name"},
        {"zip, 600 regular entries", Kind::Zip, false, manyEntries, none,
         "more than one entry of that name"},
    };
    // One beside the packages, where a read of anything but the archive's own
    // member would find it and ask for an install: never read, never replaced.
    const std::string packages = path("packages");
    // stale sits beside the archives. Reading it instead of the archive member would turn
    // install-on-download on.
    ASSERT_TRUE(rig::makeDirs(packages));
    const std::string stale = packages + "/update.properties";
    ASSERT_TRUE(rig::writeFile(stale, yes));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = pkgtest::buildPackage(packages, "1.2.3", c.kind, c.members, c.dotSlash);
        ASSERT_FALSE(file.empty());
        // Only the log written from here on is searched, so each case's warning is counted apart
        // from earlier ones.
        const size_t from = log->text().size();
        auto pkg = packageAt(file);
        ASSERT_TRUE(pkg->isValid());
        // Nothing is read when the package is built; the archive is first opened by properties().
        EXPECT_FALSE(pkg->knownProperties().known());
        Package::Properties props = pkg->properties();
        EXPECT_EQ(props.loaded, c.expected.loaded);
        EXPECT_EQ(props.installOnDownload, c.expected.installOnDownload);
        EXPECT_EQ(props.rebootAfterUpdate, c.expected.rebootAfterUpdate);
        EXPECT_EQ(props.absent, c.expected.absent);
        // Nothing is extracted into the working directory, whatever the case.
        EXPECT_EQ(entries(cwd()), 0u);
        const std::string warning =
            "WARN: Could not read update.properties file : " + pkg->filepath() +
            "/update.properties (" + (c.why ? c.why : "") + "). Using defaults.";
        // A warning appears exactly once when the defaults were used, and not at all when the file
        // was read.
        EXPECT_EQ(occurrences(log->text().substr(from), warning), c.why ? 1u : 0u)
            << log->text().substr(from);
        // Known either way: asked again, nothing reads the archive.
        pkg->properties();
        EXPECT_EQ(pkg->knownProperties().installOnDownload, c.expected.installOnDownload);
        // One "Reading" line across both calls shows the second call answered from the cached
        // result, failures included.
        EXPECT_EQ(occurrences(log->text().substr(from), "Reading update.properties file"), 1u);
    }
    // The member m0 was never written out anywhere under the fixture, so links and directories
    // were not unpacked.
    EXPECT_TRUE(pkgtest::findFiles(dir(), "m0").empty());
    EXPECT_EQ(rig::readFile(stale), yes);
    EXPECT_FALSE(rig::fileExists(path("ran")));
}

// The board's tools run in a process group of their own, stopped whole once
// the output passes the bound or the time runs out; a command that ends
// within both comes back complete with what it printed.
TEST_F(PackageTest, ToolsAreReadUpToTheBoundsAndStoppedWhole) {
    // ys is 500 copies of "y\n", exactly 1000 bytes: the output cut at the bound.
    const size_t limit = 1000;
    std::string ys;
    while (ys.size() < limit)
        ys += "y\n";
    struct Case {
        const char* what;
        const char* command; // run after it wrote its process group down
        int limitSec;
        std::string text;
        bool complete;
        bool cut;
    };
    // Forever: cut at 1000 bytes and not complete. Ends: complete and not cut. Sleeps: neither,
    // keeping what it printed before the time ran out.
    const Case cases[] = {
        {"prints forever", "sleep 600 >/dev/null & yes", 600, ys, false, true},
        {"prints and ends", "printf 'a=1\\n'", 600, "a=1\n", true, false},
        {"sleeps past its time", "echo started; sleep 600", 1, "started\n", false, false},
    };
    const std::string groupFile = path("group");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(groupFile.c_str());
        // Field 5 of /proc/<pid>/stat is the process group id of the shell running the command,
        // recorded before the command itself starts.
        const Process::Output out = Process::read("cut -d' ' -f5 /proc/$$/stat > " +
                                                      rig::shellQuote(groupFile) + "; " + c.command,
                                                  limit, c.limitSec);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.complete, c.complete);
        EXPECT_EQ(out.cut, c.cut);
        const pid_t group = static_cast<pid_t>(std::atol(rig::readFile(groupFile).c_str()));
        ASSERT_GT(group, 0);
        // A group different from the test's own shows the command was started in a new process
        // group.
        EXPECT_NE(group, getpgrp());
        // Waiting until the group has no members shows background children such as "sleep 600"
        // were stopped too, not just the shell.
        EXPECT_TRUE(rig::waitUntil([&] { return rig::groupMembers(group) == 0; })) << group;
    }
}

TEST_F(PackageTest, PropertiesAreKeptOnceReadAndRetriedUntilThen) {
    // Commas, quotes and $( ) in the folder name show the path reaches the tools without shell
    // interpretation; no PWNED appears at the end.
    const std::string packages = path("a dir, with 'quotes' and $(touch PWNED)");
    ASSERT_TRUE(rig::makeDirs(packages));
    std::string built =
        pkgtest::buildPackage(packages, "1.0.0", pkgtest::Kind::TarGz,
                              {{"update.properties", pkgtest::propertiesText(true, false)}});
    ASSERT_FALSE(built.empty());
    const std::string moved = built + ".away";
    // With the archive moved away, the first read fails, and that failure must not be cached.
    ASSERT_EQ(rename(built.c_str(), moved.c_str()), 0);

    auto pkg = packageAt(built);
    EXPECT_FALSE(pkg->properties().known());
    EXPECT_TRUE(log->contains("WARN: Could not read update.properties file : " + built +
                              "/update.properties (the package cannot be read)"))
        << log->text();

    ASSERT_EQ(rename(moved.c_str(), built.c_str()), 0);
    // After the archive is back, the next call reads it, so an unreadable package is retried
    // rather than remembered.
    Package::Properties props = pkg->properties();
    EXPECT_TRUE(props.loaded);
    EXPECT_TRUE(props.installOnDownload);
    EXPECT_FALSE(props.rebootAfterUpdate);

    ASSERT_EQ(unlink(built.c_str()), 0);
    // Once read, the answer is kept even after the file is deleted.
    EXPECT_TRUE(pkg->properties().installOnDownload) << "kept once read";
    EXPECT_TRUE(pkgtest::findFiles(dir(), "PWNED").empty());
}

// While one caller reads the archive, another that asks gets what is known
// at once: it neither waits for the tool nor runs one of its own.
TEST_F(PackageTest, ASecondAskerGoesOnWhileTheFirstReads) {
    const std::string file =
        pkgtest::buildPackage(path("packages"), "1.0.0", pkgtest::Kind::TarGz,
                              {{"update.properties", pkgtest::propertiesText(true, false)}});
    ASSERT_FALSE(file.empty());
    auto pkg = packageAt(file);
    // The fake tar is held until releaseFake, so the first call stays inside the tool while the
    // second asks.
    installFake("tar");
    holdFake("tar");
    std::atomic<bool> firstDone{false}, secondDone{false};
    std::thread first([&] {
        pkg->properties();
        firstDone = true;
    });
    // One recorded tar call means the first thread is inside the listing before the second thread
    // starts.
    ASSERT_TRUE(rig::waitUntil([&] { return fakeCalls("tar").size() == 1; }));
    Package::Properties second;
    std::thread other([&] {
        second = pkg->properties();
        secondDone = true;
    });
    const bool returned = rig::waitUntil([&] { return secondDone.load(); });
    // Checked before the release, this shows the second call returned while the first was still
    // blocked.
    const bool firstHeld = !firstDone.load();
    releaseFake("tar");
    first.join();
    other.join();
    EXPECT_TRUE(returned) << "the second asker waited for the first one's tool";
    EXPECT_TRUE(firstHeld);
    // The second caller gets an answer marked not known rather than waiting, and it starts no tar
    // of its own, as the single call shows.
    EXPECT_FALSE(second.known());
    EXPECT_EQ(fakeCalls("tar").size(), 1u);
}

// A tool that stops answering is stopped at the bound, and what it printed
// before counts for nothing, however right it looks.
TEST_F(PackageTest, ListingThatRunsOutOfTimeIsAFailure) {
    const std::string file =
        pkgtest::buildPackage(path("packages"), "1.0.0", pkgtest::Kind::TarGz,
                              {{"update.properties", pkgtest::propertiesText(true, false)}});
    ASSERT_FALSE(file.empty());
    // This tar prints a listing line and content that look valid, then sleeps, so only the time
    // bound can end it.
    ASSERT_TRUE(rig::writeFile(binDir() + "/tar",
                               "#!/bin/sh\n"
                               "echo '-rw-r--r-- 0/0 48 2024-01-01 00:00 update.properties'\n"
                               "echo 'installOnDownload=true'\n"
                               "exec sleep 600\n"));
    ASSERT_EQ(chmod((binDir() + "/tar").c_str(), 0755), 0);
    auto pkg = packageAt(file);
    // With a bound of 1 the listing is stopped. The partial output counts for nothing, and the
    // defaults come back marked as unknown.
    const Package::Properties props = Package::readProperties(pkg.get(), 1);
    EXPECT_FALSE(props.known());
    EXPECT_FALSE(props.installOnDownload);
    EXPECT_TRUE(log->contains("WARN: Could not read update.properties file : " + file +
                              "/update.properties (the listing did not end in time)"))
        << log->text();
}

TEST(PackageProperties, Lines) {
    struct Case {
        const char* text;
        bool install, reboot;
    };
    const Case cases[] = {
        {"", false, true},
        {"installOnDownload=true\nrebootAfterUpdate=false\n", true, false},
        {"INSTALLONDOWNLOAD : Yes\r\nRebootAfterUpdate:0\r\n", true, false},
        {"installOnDownload=true\ninstallOnDownload=off\n", false, true},
        {"installOnDownload\nrebootAfterUpdate=\n# rebootAfterUpdate=false\n", false, true},
        {"installOnDownload = on = off\nother=1\n", true, true},
        {"installOnDownloadX=true\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // parseProperties always reports loaded, even for empty text. A later line overrides an
        // earlier one. Lines with no value or no separator, comment lines and unknown keys change
        // nothing.
        Package::Properties props = Package::parseProperties(c.text);
        EXPECT_TRUE(props.loaded);
        EXPECT_EQ(props.installOnDownload, c.install);
        EXPECT_EQ(props.rebootAfterUpdate, c.reboot);
    }
}

// The one check both the sources and the installer make before a file counts.
TEST_F(PackageTest, ChecksumVerification) {
    Oskadem::Core::Logger logger("Verify");
    const std::string dir = path("files");
    ASSERT_TRUE(rig::makeDirs(dir));
    ASSERT_TRUE(rig::writeFile(dir + "/content", "payload"));
    // The expected digest is computed by the helper, independently of the code under test.
    const std::string digest = pkgtest::md5(dir + "/content");
    // Writes or removes the file at the package's own filepath after setPath, so each case
    // controls exactly whether the file exists.
    auto make = [&](const json& attributes, bool withFile) {
        auto pkg = std::make_shared<Package>();
        pkg->fromJson(attributes, Package::Software);
        pkg->setPath(dir);
        if (withFile)
            EXPECT_TRUE(rig::writeFile(pkg->filepath(), "payload"));
        else
            std::remove(pkg->filepath().c_str());
        return pkg;
    };
    auto announced = [](const std::string& algorithm, const std::string& checksum) {
        return json{{"sw_version", "1.0"},
                    {"sw_title", "T"},
                    {"sw_checksum_algorithm", algorithm},
                    {"sw_checksum", checksum},
                    {"sw_size", 7}};
    };
    // A link whose name carries no checksum part announces none.
    const json link = {{"sw_version", "1.0"}, {"sw_title", "T"}, {"sw_url", "http://h/pkg.sys"}};
    struct Case {
        const char* name;
        std::shared_ptr<Package> pkg;
        bool ok;
        const char* error; // a line the refusal logs
    } cases[] = {
        {"matching", make(announced("MD5", digest), true), true, ""},
        {"other content", make(announced("MD5", "0123abcd"), true), false, "Checksum failed"},
        {"unknown algorithm", make(announced("CRC1", digest), true), false, "not supported"},
        {"no file, no checksum", make(link, false), false, "Checksum failed"},
        {"no package", nullptr, false, ""},
    };
    // Guards the case's premise: a URL whose name has no checksum part leaves the checksum empty.
    ASSERT_EQ(cases[3].pkg->checksum(), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // verifyChecksum is true only for an existing file whose digest matches under a supported
        // algorithm. A null package gives false without a logged line.
        EXPECT_EQ(Update::verifyChecksum(c.pkg, logger), c.ok);
        // An empty error string means that case expects no particular log line.
        if (*c.error) {
            EXPECT_TRUE(log->contains(c.error));
        }
    }
}

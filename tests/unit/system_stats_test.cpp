/*
 * Tests the CPU, memory and disk statistics against files written under a temporary system root
 * and a fake df, so each case sets exactly what the readers see. The fixture points Inspector's
 * system root at a "root" directory inside the test directory before each test, and points it back
 * at "/" afterwards, so writeProc decides what the readers find under proc. CPU load comes from
 * comparing the tick counters of two /proc/stat snapshots. Memory comes from meminfo and disks
 * from df's table, and Statistics bundles the three JSON documents. The last test uses no fixture
 * and reads the real machine.
 */
#include "Rig.h"
#include "SystemRoot.h"
#include "SystemStats.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

class SystemStats : public rig::RigTest {
protected:
    // The base SetUp runs first so that path() already names the test directory when the fake root
    // is made and installed.
    void SetUp() override {
        rig::RigTest::SetUp();
        ASSERT_TRUE(rig::makeDirs(path("root/proc")));
        Inspector::setSystemRootForTests(path("root"));
    }
    // The root goes back to "/" before the base teardown, so later tests, such as
    // SystemStatsOnThisMachine, read the real proc files.
    void TearDown() override {
        Inspector::setSystemRootForTests("/");
        rig::RigTest::TearDown();
    }
    void writeProc(const std::string& name, const std::string& content) {
        ASSERT_TRUE(rig::writeFile(path("root/proc/" + name), content));
    }
};

// Only user, system, idle and iowait are set; every other counter keeps the CpuInfoLine default.
CPU::CpuInfoLine ticks(const std::string& name, uint64_t user, uint64_t system, uint64_t idle,
                       uint64_t iowait = 0) {
    CPU::CpuInfoLine line;
    line.name = name;
    line.user = user;
    line.system = system;
    line.idle = idle;
    line.iowait = iowait;
    return line;
}

// The aggregate line has ten counters, with user past 32 bits. cpu0 has only five columns, as an
// older kernel writes them. The intr and ctxt lines are not cpu lines, so parsing yields three
// records.
const char* const kStat = "cpu  5000000000 20 300 4000 50 6 7 8 9 10\n"
                          "cpu0 100 2 30 400 5\n"
                          "cpu1 200 0 60 800 0 0 0 0 0 0\n"
                          "intr 12345 0 0 0\n"
                          "ctxt 999\n";

} // namespace

TEST_F(SystemStats, StatLinesBecomeNamedRecordsWithWideCounters) {
    const std::vector<CPU::CpuInfoLine> lines = CPU::parseStat(kStat);
    ASSERT_EQ(lines.size(), 3u);
    // The aggregate "cpu" line is named "total", and each "cpuN" line is named by its number
    // alone.
    EXPECT_EQ(lines[0].name, "total");
    EXPECT_EQ(lines[1].name, "0");
    EXPECT_EQ(lines[2].name, "1");
    // Past 32 bits on a long uptime.
    EXPECT_EQ(lines[0].user, 5000000000ull);
    EXPECT_EQ(lines[0].guest_nice, 10u);
    // Columns an older kernel does not write stay 0.
    EXPECT_EQ(lines[1].iowait, 5u);
    EXPECT_EQ(lines[1].irq, 0u);
    EXPECT_EQ(lines[1].guest_nice, 0u);
}

TEST_F(SystemStats, UsageComparesTheTicksOfTwoSnapshots) {
    struct Case {
        const char* what;
        CPU::CpuInfoLine older, newer;
        float usage;
    };
    const uint64_t big = 6000000000ull;
    // Iowait counts as idle. In "busy and idle alike" the tick sum grows from 125 to 185, so 60
    // ticks passed. Of these, user and system grew by 30, which is 50%. In "beyond 32 bits", 25
    // busy ticks out of 100 give 25%. In "sums past 64 bits" the newer counters add up to more
    // than a uint64_t holds, yet 100% is expected. So the comparison must not depend on a plain
    // 64-bit sum.
    const Case cases[] = {
        {"only idle grew", ticks("0", 10, 10, 100), ticks("0", 10, 10, 200), 0.0f},
        {"only user grew", ticks("0", 10, 10, 100), ticks("0", 60, 10, 100), 100.0f},
        {"busy and idle alike", ticks("0", 10, 10, 100, 5), ticks("0", 30, 20, 120, 15), 50.0f},
        {"no tick passed", ticks("0", 10, 10, 100), ticks("0", 10, 10, 100), 0.0f},
        {"beyond 32 bits", ticks("0", big, 0, big), ticks("0", big + 25, 0, big + 75), 25.0f},
        {"sums past 64 bits", ticks("0", 0, 0, 0), ticks("0", UINT64_MAX, UINT64_MAX, 5), 100.0f},
    };
    for (const Case& c : cases) {
        const std::vector<float> usage = CPU::compare({c.older}, {c.newer});
        ASSERT_EQ(usage.size(), 1u) << c.what;
        EXPECT_FALSE(std::isnan(usage[0])) << c.what;
        EXPECT_FLOAT_EQ(usage[0], c.usage) << c.what;
    }
}

TEST_F(SystemStats, CoreGoingOfflineBetweenSnapshotsKeepsThePreviousFigures) {
    writeProc("stat", kStat);
    CPU cpu;
    ASSERT_EQ(cpu.coreCount(), 2);

    const std::vector<CPU::CpuInfoLine> before = {ticks("total", 100, 0, 100),
                                                  ticks("0", 50, 0, 50), ticks("1", 50, 0, 50)};
    const std::vector<CPU::CpuInfoLine> after = {ticks("total", 175, 0, 125),
                                                 ticks("0", 100, 0, 50), ticks("1", 75, 0, 75)};
    // The total goes from 200 to 300 ticks with 75 busy, giving 75%. Core 0 is 50 busy of 50,
    // giving 100%. Core 1 is 25 of 50, giving 50%.
    cpu.updateFrom(before, after);
    EXPECT_FLOAT_EQ(cpu.usage(), 75.0f);
    EXPECT_EQ(cpu.coreUsages(), (std::vector<float>{100.0f, 50.0f}));

    // Core 1 went offline: its line is gone from the second snapshot.
    const std::vector<CPU::CpuInfoLine> offline = {ticks("total", 300, 0, 125),
                                                   ticks("0", 150, 0, 50)};
    // A comparison of the totals alone would give 125 busy of 125, which is 100%. The expected 75
    // shows that the whole update is skipped when the snapshots differ in cores, and the core
    // count stays 2.
    cpu.updateFrom(after, offline);
    EXPECT_FLOAT_EQ(cpu.usage(), 75.0f);
    EXPECT_EQ(cpu.coreUsages(), (std::vector<float>{100.0f, 50.0f}));
    EXPECT_EQ(cpu.coreCount(), 2);
}

TEST_F(SystemStats, SamplerReadsNameAndCoresFromProc) {
    writeProc("cpuinfo", "processor\t: 0\n"
                         "model name\t: ARMv7 Processor rev 10 (v7l)\n"
                         "BogoMIPS\t: 6.00\n\n"
                         "processor\t: 1\n"
                         "model name\t: another one\n");
    writeProc("stat", kStat);
    // The constructor reads the same stat file for both snapshots, so every delta is zero.
    const CPU cpu;
    EXPECT_EQ(cpu.name(), "ARMv7 Processor rev 10 (v7l)");
    EXPECT_EQ(cpu.coreCount(), 2);
    // The same file twice: no tick passed, which is no load, not NaN.
    EXPECT_EQ(cpu.usage(), 0.0f);
    const nlohmann::json json = cpu.toJson();
    EXPECT_EQ(json["name"], "ARMv7 Processor rev 10 (v7l)");
    EXPECT_EQ(json["usage"], 0.0);
    EXPECT_EQ(json["cores"], nlohmann::json::parse("[0.0, 0.0]"));
}

TEST_F(SystemStats, SamplerWithoutProcFilesHasNoNameAndNoCores) {
    const CPU cpu;
    EXPECT_EQ(cpu.name(), "Undefined");
    EXPECT_EQ(cpu.coreCount(), 0);
    EXPECT_EQ(cpu.usage(), 0.0f);
    EXPECT_EQ(cpu.toJson()["cores"], nlohmann::json::array());
}

// Only the first colon splits the line, so "a: b" stays whole. A missing "model name" gives
// "Undefined", while an empty value gives "". In the last case a valid multi-byte sequence passes
// through, and lone bytes that are not UTF-8 become '?'.
TEST_F(SystemStats, ModelNameIsTheTextAfterTheFirstColon) {
    const std::pair<const char*, const char*> cases[] = {
        {"model name\t: Cortex-A7\n", "Cortex-A7"},
        {"cpu family\t: 6\nmodel\t\t: 158\nmodel name\t: Intel(R) Core(TM) i7 @ 2.60GHz\n",
         "Intel(R) Core(TM) i7 @ 2.60GHz"},
        {"model name\t: a: b\n", "a: b"},
        {"Processor\t: ARMv7\nHardware\t: BCM2835\n", "Undefined"},
        {"model name:", ""},
        {"", "Undefined"},
        {"model name\t: Caf\xc3\xa9 \xe9t\xe9\n", "Caf\xc3\xa9 ?t?"},
    };
    for (const auto& [cpuinfo, name] : cases)
        EXPECT_EQ(CPU::parseName(cpuinfo), name) << cpuinfo;
}

// The figures are kB times 1024. "Free" is MemAvailable, not MemFree. Used is 2013027 kB of
// 8052108 kB, which is about 25.0%.
TEST_F(SystemStats, MemoryAboveFourGibibytesInBytes) {
    writeProc("meminfo", "MemTotal:        8052108 kB\n"
                         "MemFree:          902344 kB\n"
                         "MemAvailable:    6039081 kB\n"
                         "Buffers:          123456 kB\n");
    const Memory::Stats memory = Memory::stats();
    EXPECT_EQ(memory.total, 8052108ull * 1024);
    EXPECT_EQ(memory.free, 6039081ull * 1024);
    EXPECT_EQ(memory.used, (8052108ull - 6039081ull) * 1024);
    EXPECT_NEAR(memory.usage(), 25.0f, 0.01f);
    const nlohmann::json json = memory.toJson();
    EXPECT_EQ(json["total"], 8052108ull * 1024);
    EXPECT_EQ(json["used"], memory.used);
    EXPECT_FLOAT_EQ(json["usage"].get<float>(), memory.usage());
}

TEST_F(SystemStats, MemoryWithMissingOrOddFigures) {
    struct Case {
        const char* meminfo;
        uint64_t total, free, used;
    };
    // A blank or negative figure reads as 0. A figure too large for 64 bits saturates at
    // UINT64_MAX. Used is total minus free, so with no MemAvailable all memory is used.
    const Case cases[] = {
        // No MemAvailable on old kernels: everything counts as used.
        {"MemTotal: 1000 kB\nMemFree: 500 kB\n", 1024000, 0, 1024000},
        {"", 0, 0, 0},
        {"MemTotal: kB\nMemAvailable: 10 kB\n", 0, 10240, 0},
        {"MemTotal: -5 kB\n", 0, 0, 0},
        {"MemTotal: 99999999999999999999999 kB\n", UINT64_MAX, 0, UINT64_MAX},
    };
    for (const Case& c : cases) {
        const Memory::Stats memory = Memory::parse(c.meminfo);
        EXPECT_EQ(memory.total, c.total) << c.meminfo;
        EXPECT_EQ(memory.free, c.free) << c.meminfo;
        EXPECT_EQ(memory.used, c.used) << c.meminfo;
        EXPECT_FALSE(std::isnan(memory.usage())) << c.meminfo;
    }
    // A default Stats has a total of zero, and its usage is 0 rather than the NaN of 0/0.
    EXPECT_EQ(Memory::Stats().usage(), 0.0f);
    // The fixture wrote no meminfo, so every figure stays zero.
    EXPECT_EQ(Memory::stats().total, 0u); // no file at all
}

TEST_F(SystemStats, DisksKeepTheLocalFilesystemsOfDf) {
    installFake("df", "fake-df");
    const Disks::List disks = Disks::mounts();
    // df is asked for types and local filesystems only, and to sync first. Its sizes are 1K
    // blocks, multiplied by 1024.
    EXPECT_EQ(fakeCalls("df"), std::vector<std::string>{"--print-type --local --sync"});
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].mount, "/");
    EXPECT_EQ(disks[1].mount, "/boot");
    EXPECT_EQ(disks[2].mount, "/data");
    EXPECT_EQ(disks[1].name, "/dev/mmcblk0p1");
    EXPECT_EQ(disks[1].type, "vfat");
    EXPECT_EQ(disks[1].total, 40862ull * 1024);
    EXPECT_EQ(disks[1].used, 6206ull * 1024);
    EXPECT_EQ(disks[1].free, 34656ull * 1024);
    const nlohmann::json json = disks.toJson();
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[1]["mount"], "/boot");
    EXPECT_EQ(json[1]["total"], 40862ull * 1024);
    EXPECT_FLOAT_EQ(json[1]["usage"].get<float>(), disks[1].usage());
}

TEST_F(SystemStats, DfTableWithWrappedLineAndFourGibibyteRoot) {
    installFake("df", "fake-df");
    setFakeOutput("df",
                  "Filesystem                         Type  1K-blocks   Used Available Use% "
                  "Mounted on\n"
                  "tmpfs                              tmpfs    249384      0    249384   0% /run\n"
                  "/dev/disk/by-id/a-very-long-device-name-that-df-wraps\n"
                  "                                   ext4     102400  51200     51200  50% /mnt\n"
                  "/dev/root                          ext4    4194304 1048576  3145728  25% /\n"
                  "/dev/mmcblk0p4\text4\t100\t10\t90\t10%\t/data\textra\n");
    // Only / and /data are expected. The tmpfs line and the /mnt entry, whose figures df wrapped
    // onto a second line, are left out. The header is skipped. Tab separators and an extra
    // trailing field still parse.
    const Disks::List disks = Disks::mounts();
    ASSERT_EQ(disks.size(), 2u);
    const Disks::Stats root = disks.rootfs();
    EXPECT_EQ(root.name, "/dev/root");
    EXPECT_EQ(root.type, "ext4");
    // 4194304 kB times 1024 gives 4294967296 bytes, a size past 32 bits.
    EXPECT_EQ(root.total, 4294967296ull);
    EXPECT_EQ(root.used, 1073741824ull);
    EXPECT_EQ(root.free, 3221225472ull);
    EXPECT_FLOAT_EQ(root.usage(), 25.0f);
    EXPECT_EQ(disks[1].mount, "/data");
}

TEST_F(SystemStats, DfTextsThatAreNotUtf8StillGoOutAsJson) {
    installFake("df", "fake-df");
    // Mount points are bytes; a Latin-1 name must not break the document.
    setFakeOutput("df", "/dev/sda1 vfat 100 10 90 10% /media/caf\xe9\n"
                        "/dev/sdb1 vfat 100 10 90 10% /media/\xc3\xa9t\xc3\xa9\n");
    const Disks::List disks = Disks::mounts();
    ASSERT_EQ(disks.size(), 2u);
    // The lone Latin-1 byte becomes '?', and the valid UTF-8 name is kept. Without this,
    // nlohmann's dump would throw on invalid UTF-8.
    EXPECT_EQ(disks[0].mount, "/media/caf?");
    EXPECT_EQ(disks[1].mount, "/media/\xc3\xa9t\xc3\xa9");
    EXPECT_NO_THROW(disks.toJson().dump());
}

TEST_F(SystemStats, FailingDfGivesNoDisks) {
    installFake("df", "fake-df");
    setFakeOutput("df", "");
    setFakeExitCode("df", 1);
    const Disks::List disks = Disks::mounts();
    EXPECT_TRUE(disks.empty());
    // With no disks, rootfs gives a default Stats whose total and usage are zero.
    const Disks::Stats root = disks.rootfs();
    EXPECT_EQ(root.mount, "");
    EXPECT_EQ(root.total, 0u);
    EXPECT_EQ(root.usage(), 0.0f);
    EXPECT_EQ(disks.toJson(), nlohmann::json::array());

    // df also fails when one filesystem cannot be read; the others still count.
    setFakeOutput("df", "Filesystem Type 1K-blocks Used Available Use% Mounted on\n"
                        "/dev/root ext4 1000 500 500 50% /\n");
    // The exit code is still 1 from above, but the table is parsed anyway: 1000 kB gives 1024000
    // bytes.
    EXPECT_EQ(Disks::mounts().rootfs().total, 1024000u);
}

TEST_F(SystemStats, StatisticsBundleTheThreeDocuments) {
    writeProc("stat", kStat);
    writeProc("meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
    installFake("df", "fake-df");
    const Inspector::Statistics stats(CPU(), Disks::mounts(), Memory::stats());
    // 2048 kB gives 2097152 bytes. The document holds exactly the three keys cpu, disks and
    // memory.
    const nlohmann::json json = stats.toJson();
    EXPECT_EQ(json["memory"]["total"], 2097152u);
    EXPECT_EQ(json["disks"].size(), 3u);
    EXPECT_EQ(json["cpu"]["cores"].size(), 2u);
    EXPECT_EQ(json.size(), 3u);
}

// Reads only: the figures of the machine the tests run on.
TEST(SystemStatsOnThisMachine, ProcFiguresArePlausible) {
    const CPU cpu;
    EXPECT_NE(cpu.name(), "");
    EXPECT_GE(cpu.coreCount(), 1);
    EXPECT_EQ(static_cast<int>(cpu.coreUsages().size()), cpu.coreCount());
    EXPECT_GE(cpu.usage(), 0.0f);
    EXPECT_LE(cpu.usage(), 100.0f);
    for (float usage : cpu.coreUsages()) {
        EXPECT_GE(usage, 0.0f);
        EXPECT_LE(usage, 100.0f);
    }

    const Memory::Stats memory = Memory::stats();
    EXPECT_GT(memory.total, 16ull * 1024 * 1024);
    EXPECT_LE(memory.free, memory.total);
    EXPECT_EQ(memory.used, memory.total - memory.free);
    // Meminfo reports in kB, so the total in bytes is a multiple of 1024.
    EXPECT_EQ(memory.total % 1024, 0u);
}

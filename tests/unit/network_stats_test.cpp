/*
 * Tests the per-interface traffic counters of Network against a fake system root in the test
 * directory. SetUp creates sys/class/net and a proc/uptime of 3600.75 seconds and points
 * Inspector's root there; TearDown puts it back to "/". setCounters writes an interface's rx_bytes
 * and tx_bytes, and the tests show that constructing a Network takes the first reading while each
 * update returns, per interface in name order, the bytes since the previous reading. The parsing
 * helpers and the blacklist are tested directly, and a last test reads the real machine.
 */
#include "Network.h"
#include "Rig.h"
#include "SystemRoot.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class NetworkStats : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        ASSERT_TRUE(rig::makeDirs(path("root/sys/class/net")));
        ASSERT_TRUE(rig::makeDirs(path("root/proc")));
        ASSERT_TRUE(rig::writeFile(path("root/proc/uptime"), "3600.75 7000.10\n"));
        Inspector::setSystemRootForTests(path("root"));
    }
    void TearDown() override {
        // Runs even after a failed assertion, so later tests do not read the fake root.
        Inspector::setSystemRootForTests("/");
        rig::RigTest::TearDown();
    }
    void setCounters(const std::string& name, uint64_t rx, uint64_t tx) {
        const std::string dir = path("root/sys/class/net/" + name + "/statistics");
        ASSERT_TRUE(rig::makeDirs(dir));
        ASSERT_TRUE(rig::writeFile(dir + "/rx_bytes", std::to_string(rx) + "\n"));
        ASSERT_TRUE(rig::writeFile(dir + "/tx_bytes", std::to_string(tx) + "\n"));
    }
    static std::vector<std::string> names(const std::map<std::string, Network::Stats>& deltas) {
        std::vector<std::string> out;
        for (const auto& entry : deltas)
            out.push_back(entry.first);
        return out;
    }
};

} // namespace

TEST_F(NetworkStats, CountsOnlyRealInterfacesInNameOrder) {
    for (const char* name :
         {"wwan0", "lo", "eth0", "bridge0", "dummy0", "sit0", "p2p-wlan0", "rmnet_data0", "loop"})
        setCounters(name, 1000, 2000);
    // The constructor takes 1000 and 2000 as the base of all nine; only counters written after it
    // change the deltas.
    Network network;
    setCounters("eth0", 1500, 2100);
    setCounters("wwan0", 6000000000ull, 2000);
    const auto deltas = network.update();
    // Six of the nine are left out by the blacklist; loop stays although lo is left out, and the
    // map gives name order.
    EXPECT_EQ(names(deltas), (std::vector<std::string>{"eth0", "loop", "wwan0"}));
    // 1500 − 1000 = 500 and 2100 − 2000 = 100.
    EXPECT_EQ(deltas.at("eth0").rx, 500u);
    EXPECT_EQ(deltas.at("eth0").tx, 100u);
    // 6000000000 is past 32 bits, so a delta of 5999999000 shows the counts are 64-bit.
    EXPECT_EQ(deltas.at("wwan0").rx, 6000000000ull - 1000);
    EXPECT_EQ(deltas.at("wwan0").tx, 0u);
    EXPECT_EQ(deltas.at("loop").rx, 0u);
}

TEST_F(NetworkStats, EachPeriodStartsWhereThePreviousEnded) {
    setCounters("eth0", 100, 100);
    Network network;
    const auto first = network.update();
    const auto second = network.update();
    EXPECT_EQ(second.at("eth0").rx, 0u);
    EXPECT_EQ(second.at("eth0").tx, 0u);
    // Periods chain: the second reading starts at the end time of the first.
    EXPECT_EQ(second.at("eth0").from, first.at("eth0").to);
    EXPECT_LE(first.at("eth0").from, first.at("eth0").to);
    // The totals count from the boot, an hour before construction.
    EXPECT_NEAR(DateTime::diff(network.readStats("eth0").to, network.readStats("eth0").from), 3600,
                60);
}

TEST_F(NetworkStats, CounterBelowTheStoredOneIsCountedFromZero) {
    setCounters("eth0", 5000000, 7000);
    Network network;
    // The interface was re-created (a driver reload): counters start over.
    setCounters("eth0", 300, 40);
    auto deltas = network.update();
    // A counter below the stored one counts from zero, so the delta is the new value itself, 300
    // and 40, not a negative or wrapped difference.
    EXPECT_EQ(deltas.at("eth0").rx, 300u);
    EXPECT_EQ(deltas.at("eth0").tx, 40u);
    setCounters("eth0", 1300, 50);
    deltas = network.update();
    // The reset reading is now the base: 1300 − 300 = 1000 and 50 − 40 = 10.
    EXPECT_EQ(deltas.at("eth0").rx, 1000u);
    EXPECT_EQ(deltas.at("eth0").tx, 10u);
}

TEST_F(NetworkStats, InterfaceAppearingLaterIsCountedFromItsFirstReading) {
    setCounters("eth0", 100, 100);
    Network network;
    // The modem comes up after start, with traffic already on its counters.
    setCounters("wwan0", 800, 900);
    // An interface first seen in an update gives no delta yet; its 800 and 900 become its base.
    EXPECT_EQ(names(network.update()), std::vector<std::string>{"eth0"});
    setCounters("wwan0", 850, 1000);
    const auto deltas = network.update();
    EXPECT_EQ(names(deltas), (std::vector<std::string>{"eth0", "wwan0"}));
    // 850 − 800 = 50 and 1000 − 900 = 100.
    EXPECT_EQ(deltas.at("wwan0").rx, 50u);
    EXPECT_EQ(deltas.at("wwan0").tx, 100u);
}

TEST_F(NetworkStats, NoInterfacesGiveNoDeltas) {
    // A plain file in the interface directory is not taken for an interface.
    ASSERT_TRUE(rig::writeFile(path("root/sys/class/net/not-a-dir"), ""));
    Network network;
    EXPECT_TRUE(network.update().empty());
}

TEST_F(NetworkStats, OddCounterFilesReadAsZeroOrTheirLeadingDigits) {
    // Empty, non-numeric and negative text read as 0, digits before other text are read, and the
    // largest unsigned 64-bit value comes out as the largest signed one.
    const std::pair<const char*, uint64_t> cases[] = {
        {"", 0},
        {"abc", 0},
        {"-42\n", 0},
        {"17 trailing\n", 17},
        {"18446744073709551615\n", 9223372036854775807ull},
    };
    for (const auto& [content, value] : cases) {
        ASSERT_TRUE(rig::writeFile(path("counter"), content));
        EXPECT_EQ(Network::readInt(path("counter")), value) << content;
    }
    // A missing file also reads as 0.
    EXPECT_EQ(Network::readInt(path("missing")), 0u);
}

TEST_F(NetworkStats, UptimeIsTheWholeSecondsOfTheFirstWord) {
    // Only the first word counts and its fraction is dropped; a first word that is empty, not a
    // number, negative or too large for an int gives 0, whatever follows it.
    const std::pair<const char*, int> cases[] = {
        {"3600.75 7000.10\n", 3600},
        {"12\n", 12},
        {"", 0},
        {"\n", 0},
        {"abc 12\n", 0},
        {"-5 1\n", 0},
        {"1e300 1\n", 0},
    };
    for (const auto& [content, seconds] : cases)
        EXPECT_EQ(Network::parseUptime(content), seconds) << content;
}

TEST_F(NetworkStats, BlacklistMatchesWholeNames) {
    // lo and bridge are listed while lo0 and br0 are not.
    const std::pair<const char*, bool> cases[] = {
        {"lo", true},     {"lo0", false},   {"dummy0", true}, {"p2p0", true},
        {"rmnet0", true}, {"sit0", true},   {"bridge", true}, {"br0", false},
        {"eth0", false},  {"wwan0", false}, {"wlan0", false},
    };
    for (const auto& [name, listed] : cases)
        EXPECT_EQ(Network::inBlacklist(name), listed) << name;
}

// Reads only: the interfaces of the machine the tests run on.
TEST(NetworkStatsOnThisMachine, RealInterfacesGivePlausibleDeltas) {
    // No fixture here, so no fake root is set; the fixture's TearDown has put the root back to
    // "/".
    Network network;
    const auto deltas = network.update();
    for (const auto& [name, stats] : deltas) {
        EXPECT_FALSE(Network::inBlacklist(name)) << name;
        EXPECT_LE(stats.from, stats.to) << name;
        // Less than a terabyte in the blink between construction and refresh.
        EXPECT_LT(stats.rx, 1ull << 40) << name;
        EXPECT_LT(stats.tx, 1ull << 40) << name;
    }
    EXPECT_EQ(deltas.count("lo"), 0u);
    // A running machine has been up for at least a second.
    EXPECT_GE(Network::readUptime(), 1);
}

/*
 * Tests the NTP records and the NTP backend of Inspector. makeConfig and makeInfo build Config and
 * SyncInfo values. The tests check their JSON forms both ways, their equality and their text, and
 * how fromJson treats missing keys and wrong types. They also check how NtpConfig adds an enabled
 * flag, how NtpStatus picks its text, and that this platform's backend supports no reading and no
 * change.
 */
#include "NTP.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Inspector::NtpConfig;
using Inspector::NtpStatus;
using Inspector::NTP::Config;
using Inspector::NTP::SyncInfo;
using nlohmann::json;

namespace {

// Takes the fields in order: server, fallback list, then the three limits in seconds.
Config makeConfig(const std::string& server, std::vector<std::string> fallback, int rootDistance,
                  int pollMin, int pollMax) {
    Config config;
    config.server = server;
    config.fallback = std::move(fallback);
    config.rootDistanceMaxSec = rootDistance;
    config.pollIntervalMinSec = pollMin;
    config.pollIntervalMaxSec = pollMax;
    return config;
}

SyncInfo makeInfo(const std::string& server, const std::string& packetCount) {
    // Aggregate initialisation fills the twelve fields in declaration order, the same order as the
    // keys checked in SyncInfoJsonAndText; only server and packetCount vary between uses.
    SyncInfo info{server, "64",  "4",   "2",   "PPS",       "-20",
                  "0.5",  "1.2", "3.4", "0.7", packetCount, "12.5"};
    return info;
}

} // namespace

TEST(NtpRecords, ConfigJsonRoundTripsAndEqualityIsOrderSensitive) {
    const Config config = makeConfig("ntp1", {"a", "b"}, 7, 16, 1024);
    const json expected = {{"server", "ntp1"},
                           {"fallback", {"a", "b"}},
                           {"rootDistanceMaxSec", 7},
                           {"pollIntervalMinSec", 16},
                           {"pollIntervalMaxSec", 1024}};
    EXPECT_EQ(config.toJson(), expected);
    Config back;
    back.fromJson(config.toJson());
    // A round trip through toJson and fromJson gives an equal Config.
    EXPECT_EQ(back, config);
    // The defaults are an empty server, no fallback, and 5, 32 and 2048 seconds.
    EXPECT_EQ(Config{}, makeConfig("", {}, 5, 32, 2048));
    // The same fallback names in another order make a different Config, as does one second less on
    // a limit.
    EXPECT_NE(makeConfig("ntp1", {"b", "a"}, 7, 16, 1024), config);
    EXPECT_NE(makeConfig("ntp1", {"a", "b"}, 7, 16, 1023), config);

    const NtpConfig ntpConfig{true, config};
    json withFlag = expected;
    withFlag["enabled"] = true;
    // The flag is one more key at the top level beside the Config keys, not a nested object.
    EXPECT_EQ(ntpConfig.toJson(), withFlag);
    NtpConfig ntpBack;
    ntpBack.fromJson(ntpConfig.toJson());
    EXPECT_EQ(ntpBack, ntpConfig);
    // Equality compares the flag too.
    EXPECT_NE(ntpBack, (NtpConfig{false, config}));
}

TEST(NtpRecords, ConfigFromJsonReadsPresentKeysAndStopsAtAWrongType) {
    struct Case {
        const char* name;
        json input;
        Config expected; // the fields after the call, thrown or not
        bool throws;
    };
    // Missing keys keep their values, and input that is not an object is ignored without an error.
    // A wrong type throws json::type_error after the keys read before it are set, e.g. in "number
    // as text" the server is already "s" while rootDistanceMaxSec keeps 5. The fallback list is
    // set only when it is a list of text, so {"x", 3} leaves it empty.
    const std::vector<Case> cases = {
        {"partial",
         {{"server", "ntp1"}, {"pollIntervalMaxSec", 1024}},
         makeConfig("ntp1", {}, 5, 32, 1024),
         false},
        {"not an object", json::array({1, 2}), Config{}, false},
        {"string", json("ntp1"), Config{}, false},
        {"empty object", json::object(), Config{}, false},
        {"null server", {{"server", nullptr}, {"pollIntervalMaxSec", 1}}, Config{}, true},
        {"number as text",
         {{"server", "s"}, {"rootDistanceMaxSec", "9"}},
         makeConfig("s", {}, 5, 32, 2048),
         true},
        {"boolean as number",
         {{"fallback", {"x"}}, {"rootDistanceMaxSec", 1}, {"pollIntervalMinSec", true}},
         makeConfig("", {"x"}, 1, 32, 2048),
         true},
        {"fallback element",
         {{"server", "s"}, {"fallback", {"x", 3}}},
         makeConfig("s", {}, 5, 32, 2048),
         true},
        {"fallback not a list", {{"fallback", "x"}}, Config{}, true},
    };
    // The fields are compared after the call either way, so what a throwing call left behind is
    // part of each case.
    for (const auto& c : cases) {
        Config config;
        if (c.throws)
            EXPECT_THROW(config.fromJson(c.input), json::type_error) << c.name;
        else
            EXPECT_NO_THROW(config.fromJson(c.input)) << c.name;
        EXPECT_EQ(config, c.expected) << c.name;
    }
}

TEST(NtpRecords, NtpConfigEnabledFlag) {
    NtpConfig config{true, makeConfig("old", {}, 5, 32, 2048)};
    // A key missing from the input leaves enabled as it was.
    config.fromJson({{"server", "new"}});
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.config.server, "new");
    config.fromJson({{"enabled", false}});
    EXPECT_FALSE(config.enabled);
    // The config keys are read before enabled: this call sets the server to "later", then throws
    // on "yes" and leaves enabled false.
    try {
        config.fromJson({{"server", "later"}, {"enabled", "yes"}});
        FAIL() << "no type error";
    } catch (const json::type_error& error) {
        // 302 is the nlohmann type_error id for a value of the wrong type.
        EXPECT_EQ(error.id, 302);
        EXPECT_NE(std::string(error.what()).find("type must be boolean, but is string"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(config.config.server, "later");
    EXPECT_FALSE(config.enabled);
}

TEST(NtpRecords, SyncInfoJsonAndText) {
    const SyncInfo info = makeInfo("ntp1", "12");
    const json expected = {{"server", "ntp1"},  {"pollInterval", "64"}, {"version", "4"},
                           {"stratum", "2"},    {"reference", "PPS"},   {"precision", "-20"},
                           {"distance", "0.5"}, {"offset", "1.2"},      {"delay", "3.4"},
                           {"jitter", "0.7"},   {"packetCount", "12"},  {"frequency", "12.5"}};
    EXPECT_EQ(info.toJson(), expected);
    // A default SyncInfo still gives all twelve keys.
    EXPECT_EQ(SyncInfo{}.toJson().size(), 12u);
    // The text is framed above and below by a rule of 33 dashes and holds a title and the twelve
    // values aligned at the colon.
    const std::string rule(33, '-');
    EXPECT_EQ(info.toString(), "\n" + rule + "\n NTP Sync Status\n" + rule +
                                   "\n"
                                   " Server        : ntp1\n"
                                   " Poll Interval : 64\n"
                                   " Version       : 4\n"
                                   " Stratum       : 2\n"
                                   " Reference     : PPS\n"
                                   " Precision     : -20\n"
                                   " Distance      : 0.5\n"
                                   " Offset        : 1.2\n"
                                   " Delay         : 3.4\n"
                                   " Jitter        : 0.7\n"
                                   " PacketCount   : 12\n"
                                   " Frequency     : 12.5\n" +
                                   rule);
    // An empty server gives the text "null" instead of the table.
    EXPECT_EQ(makeInfo("", "12").toString(), "null");
    // Equality includes packetCount: "0" against "12" differs.
    EXPECT_NE(makeInfo("ntp1", "0"), info);
}

TEST(NtpRecords, StatusTextAndJson) {
    struct Case {
        bool enabled;
        bool synced;
        const char* packetCount;
        const char* text;
    };
    // Disabled wins over synced, and enabled but not synced is lost sync. When synced, a packet
    // count of "0" still reads as syncing, while any other count, the empty one too, reads as
    // synced; both name the server.
    const std::vector<Case> cases = {
        {false, true, "12", "NTP Disabled"},   {true, false, "12", "NTP Enabled. Lost Sync."},
        {true, true, "0", "Sync'ing : ntp1"},  {true, true, "12", "NTP Synced : ntp1"},
        {true, true, "", "NTP Synced : ntp1"},
    };
    for (const auto& c : cases) {
        const NtpStatus status{c.enabled, c.synced, makeInfo("ntp1", c.packetCount)};
        EXPECT_EQ(status.toString(), c.text) << c.text;
        // The JSON holds the two flags and the details' own JSON, whatever the text.
        EXPECT_EQ(status.toJson(), (json{{"synced", c.synced},
                                         {"enabled", c.enabled},
                                         {"details", status.details.toJson()}}));
    }
}

TEST(NtpBackend, SupportsNothingOnThisPlatform) {
    // Reads give the defaults, and lastError stays empty until a change is tried.
    EXPECT_FALSE(Inspector::NTP::isEnabled());
    EXPECT_FALSE(Inspector::NTP::isSynced());
    EXPECT_EQ(Inspector::NTP::syncInfo(), SyncInfo{});
    EXPECT_EQ(Inspector::NTP::config(), Config{});
    EXPECT_EQ(Inspector::NTP::lastError(), "");
    EXPECT_FALSE(Inspector::NTP::enable());
    // Each change fails with "Not supported" and alters nothing, as the last two checks show.
    EXPECT_EQ(Inspector::NTP::lastError(), "Not supported");
    EXPECT_FALSE(Inspector::NTP::disable());
    EXPECT_FALSE(Inspector::NTP::setConfig(makeConfig("ntp1", {}, 1, 2, 3)));
    EXPECT_EQ(Inspector::NTP::lastError(), "Not supported");
    EXPECT_FALSE(Inspector::NTP::isEnabled());
    EXPECT_EQ(Inspector::NTP::config(), Config{});
}

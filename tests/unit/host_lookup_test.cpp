#include "HostLookup.h"

#include "Dns.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lookups through a name server of the test's own that holds every query
// until told to answer; its give-up time (30 s) is far beyond every wait here.
class HostLookupTest : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        ASSERT_TRUE(dns.ok()) << "no UDP port 53 on a loopback address";
        if (!rig::useNameServer(dns.address(), 30, dir()))
            GTEST_SKIP() << "no mount namespace of our own here";
    }

    rig::DnsServer dns;
};

} // namespace

TEST_F(HostLookupTest, NumericAddressesAnswerAtOnceWithoutAQuery) {
    for (const std::string host : {"127.0.0.1", "10.1.2.3", "::1", "fe80::1"}) {
        EXPECT_TRUE(HostLookup::isNumeric(host)) << host;
        HostLookup::Answer answer = HostLookup::resolve(host, 0);
        EXPECT_TRUE(answer.found) << host << ": " << answer.error;
        EXPECT_EQ(answer.address, host);
    }
    for (const std::string host : {"", "broker", "broker.wendro.test", "1.2.3.4.5", "[::1]"})
        EXPECT_FALSE(HostLookup::isNumeric(host)) << host;
    EXPECT_EQ(dns.held(), 0u);
}

TEST_F(HostLookupTest, AnsweredNameGivesItsAddress) {
    dns.answer();
    HostLookup::Answer answer = HostLookup::resolve("answered.wendro.test", 10000);
    EXPECT_TRUE(answer.found) << answer.error;
    EXPECT_EQ(answer.address, "127.0.0.1");
}

// A name whose server never answers: each caller gives up at its limit, the
// retries wait for the one lookup under way instead of starting more, and its
// late answer serves the next caller.
TEST_F(HostLookupTest, RetriesShareTheOneLookupOfAMuteNameAndItsLateAnswer) {
    const std::string name = "mute.wendro.test";
    HostLookup::Answer first = HostLookup::resolve(name, 200);
    EXPECT_FALSE(first.found);
    EXPECT_EQ(first.error, "No answer in 200 ms");
    ASSERT_TRUE(rig::waitUntil([&] { return dns.queries(name) > 0; }));
    const size_t asked = dns.queries(name);

    for (int retry = 0; retry < 3; ++retry) {
        HostLookup::Answer again = HostLookup::resolve(name, 100);
        EXPECT_FALSE(again.found);
        EXPECT_EQ(again.error, "No answer in 100 ms");
    }
    EXPECT_EQ(dns.queries(name), asked) << "a retry started a lookup of its own";

    dns.answer();
    HostLookup::Answer late = HostLookup::resolve(name, 10000);
    EXPECT_TRUE(late.found) << late.error;
    EXPECT_EQ(late.address, "127.0.0.1");
    EXPECT_EQ(dns.queries(name), asked) << "the late answer was not kept";
}

// Names that never answer cannot pile up lookup threads: past the bound a
// new name is refused at once, without a query; once the lookups under way
// end, names are looked up again.
TEST_F(HostLookupTest, LookupsUnderWayAreBounded) {
    std::vector<std::string> names;
    for (int i = 0;; ++i) {
        const std::string name = "stuck" + std::to_string(i) + ".wendro.test";
        HostLookup::Answer answer = HostLookup::resolve(name, 10);
        ASSERT_FALSE(answer.found) << name;
        if (answer.error == "Too many name lookups under way") {
            EXPECT_GE(i, 2) << "refused with hardly any lookup under way";
            break;
        }
        ASSERT_LT(i, 64) << "nothing bounds the lookups under way";
        names.push_back(name);
    }
    const std::string refused = "stuck" + std::to_string(names.size()) + ".wendro.test";
    EXPECT_EQ(dns.queries(refused), 0u);

    dns.answer();
    for (const std::string& name : names)
        EXPECT_TRUE(HostLookup::resolve(name, 10000).found) << name;
    HostLookup::Answer now = HostLookup::resolve(refused, 10000);
    EXPECT_TRUE(now.found) << now.error;
}

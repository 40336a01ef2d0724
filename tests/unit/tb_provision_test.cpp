/*
 * Tests ProvisionClient against the peer's provisioning endpoint. Each test first arranges how the
 * peer will answer, then calls provision with secret, key and device name. It reads the single
 * finished signal, recorded as "token|error". ProvisionAnswerTest runs one instance per AnswerCase
 * and checks the signal, token(), a log line and the exact request JSON.
 * RequestIsSentAgainOnEveryConnection checks that an unanswered request is sent again after the
 * server drops the connection.
 */
#include "ProvisionClient.h"

#include "thingsboard_support.h"

#include <gtest/gtest.h>

using namespace tbtest;
using mqtttest::Events;
using Thingsboard::ProvisionClient;

namespace {

class ProvisionClientTest : public ThingsboardTest {
protected:
    static void record(ProvisionClient& client, Events& events) {
        // Joining token and error with "|" lets one string comparison check both. A failure gives
        // an empty token, as in "|Bad secret".
        client.finished.connect([&events](const std::string& token, const std::string& error) {
            events.add("finished", token + "|" + error);
        });
    }

    // Only publications on /provision/request by the "provision" client are counted.
    int requests() {
        int count = 0;
        for (const auto& m : peer().published("provision"))
            count += m.topic == "/provision/request" ? 1 : 0;
        return count;
    }
};

} // namespace

// A successful answer carrying the token as given.
std::string success(const std::string& token) {
    return nlohmann::json{
        {"status", "SUCCESS"}, {"credentialsType", "ACCESS_TOKEN"}, {"credentialsValue", token}}
        .dump();
}

// arrange configures the peer before the client exists, and a false return fails the test. token
// and error are what finished must carry, and log is a substring the log must contain.
struct AnswerCase {
    std::string name;
    std::function<bool(rig::ThingsboardPeer&)> arrange;
    std::string token, error, log;
};

// gtest prints the case name for a failing parameter instead of a dump of its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

// One test per answer, so the cases run side by side.
class ProvisionAnswerTest : public ProvisionClientTest,
                            public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProvisionAnswerTest, EndsTheExchange) {
    const AnswerCase& c = GetParam();
    // The answer is set up before the client connects, so the first request already gets it.
    ASSERT_TRUE(c.arrange(peer()));
    Events events;
    ProvisionClient client(peer().address());
    record(client, events);
    client.provision("secret", "key", "dev-1");
    ASSERT_TRUE(events.waitCount("finished", 1));
    EXPECT_EQ(events.details("finished").front(), c.token + "|" + c.error);
    // token() holds the same value as the signal, which is empty on any failure.
    EXPECT_EQ(client.token(), c.token);
    EXPECT_TRUE(logs().contains(c.log)) << logs().text();
    auto request = peer().waitForPublication("provision", "/provision/request");
    ASSERT_TRUE(request.has_value());
    // Keys come out in alphabetical order, since nlohmann::json sorts object keys by default.
    EXPECT_EQ(
        request->payload,
        R"({"deviceName":"dev-1","provisionDeviceKey":"key","provisionDeviceSecret":"secret"})");
}

// Only "SUCCESS" with a string token that is non-empty and free of blanks and control characters
// succeeds, whatever credentialsType says. A lowercase "success" status fails. Missing or mistyped
// fields fail with the nlohmann::json exception text as the error. The generator names each test
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Answers, ProvisionAnswerTest,
    ::testing::Values(
        AnswerCase{
            "SuccessWhateverTheCredentialsType",
            [](rig::ThingsboardPeer& p) { return p.provisionSucceeds("token-x509", "X509"); },
            "token-x509", "", "Provisioning completed : type=X509"},
        AnswerCase{"Refused",
                   [](rig::ThingsboardPeer& p) { return p.provisionFails("Bad secret"); }, "",
                   "Bad secret", "ERROR: Provisioning failed : (FAILURE) Bad secret"},
        AnswerCase{"StatusComparedExactly",
                   [](rig::ThingsboardPeer& p) { return p.provisionFails("Odd", "success"); }, "",
                   "Odd", "ERROR: Provisioning failed : (success) Odd"},
        AnswerCase{"NotJson",
                   [](rig::ThingsboardPeer& p) { return p.provisionAnswers("<html>oops"); }, "",
                   "[json.exception.type_error.304] cannot use at() with null",
                   "ERROR: Provisioning failed : [json.exception.type_error.304]"},
        AnswerCase{"NoStatus",
                   [](rig::ThingsboardPeer& p) { return p.provisionAnswers(R"({"x":1})"); }, "",
                   "[json.exception.out_of_range.403] key 'status' not found",
                   "ERROR: Provisioning failed : [json.exception.out_of_range.403]"},
        AnswerCase{
            "TokenNotAString",
            [](rig::ThingsboardPeer& p) {
                return p.provisionAnswers(
                    R"({"status":"SUCCESS","credentialsType":"ACCESS_TOKEN","credentialsValue":7})");
            },
            "", "[json.exception.type_error.302] type must be string, but is number",
            "ERROR: Provisioning failed : [json.exception.type_error.302]"},
        // Tokens the token file would give back as another one, or as none.
        AnswerCase{"TokenWithABlank",
                   [](rig::ThingsboardPeer& p) { return p.provisionAnswers(success("abc def")); },
                   "", "the access token holds blanks or control characters",
                   "ERROR: Provisioning failed : the access token holds blanks or control "
                   "characters"},
        AnswerCase{"TokenWithALineEnd",
                   [](rig::ThingsboardPeer& p) { return p.provisionAnswers(success("abc\ndef")); },
                   "", "the access token holds blanks or control characters",
                   "ERROR: Provisioning failed : the access token holds blanks"},
        AnswerCase{"TokenWithAControlCharacter",
                   [](rig::ThingsboardPeer& p) { return p.provisionAnswers(success("abc\x01")); },
                   "", "the access token holds blanks or control characters",
                   "ERROR: Provisioning failed : the access token holds blanks"},
        AnswerCase{"EmptyToken",
                   [](rig::ThingsboardPeer& p) { return p.provisionAnswers(success("")); }, "",
                   "the access token is empty",
                   "ERROR: Provisioning failed : the access token is empty"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(ProvisionClientTest, RequestIsSentAgainOnEveryConnection) {
    // The peer receives the request but does not answer it.
    ASSERT_TRUE(peer().provisionSilent());
    Events events;
    ProvisionClient client(peer().address());
    record(client, events);
    client.provision("s", "k", "dev-2");
    ASSERT_TRUE(rig::waitUntil([&] { return requests() == 1; }));
    // The success answer is set only after the first request went unanswered, so only a request
    // sent again can get it.
    ASSERT_TRUE(peer().provisionSucceeds("token-late"));
    // The first request stays unanswered even after the answer is set.
    EXPECT_EQ(events.count("finished"), 0u);

    // The server lost the first request; the one sent on reconnection is answered.
    ASSERT_TRUE(peer().drop("provision"));
    // The longer wait covers the reconnection and the request sent on it.
    ASSERT_TRUE(events.waitCount("finished", 1, 20s));
    // The peer reports what it received over a connection of its own, which may lag.
    EXPECT_TRUE(rig::waitUntil([&] { return requests() == 2; })) << requests();
    EXPECT_EQ(client.token(), "token-late");
}

#include "Json.h"
#include "Secret.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

TEST(Secret, UrlPasswordsInALineAreHidden) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"ftp://user:pw12@host/dir", "ftp://user:<4 characters>@host/dir"},
        {"'ftp://u:a@b@h:21/x' and 'ftp://v:second@h/y' left",
         "'ftp://u:<3 characters>@h:21/x' and 'ftp://v:<6 characters>@h/y' left"},
        {"to ftp://u:0123456789abcdefXYZ@h (level=7)",
         "to ftp://u:<0123...19 characters>@h (level=7)"},
        {"tcp://127.0.0.1:1883", "tcp://127.0.0.1:1883"},
        {"ftp://anonymous@host/dir", "ftp://anonymous@host/dir"},
        {"ftp://host:21/path then mail@example", "ftp://host:21/path then mail@example"},
        {"no URL: a:b@c", "no URL: a:b@c"},
        // A password written with a blank, as a URL setting takes it.
        {"ftp://user:pa ss@host/dir", "ftp://user:<5 characters>@host/dir"},
        {" ftpUrl : ftp://u:a b@c@h/x\n next@line",
         " ftpUrl : ftp://u:<5 characters>@h/x\n next@line"},
        {R"({"ftpUrl":"ftp://u:pa ss@h/x","m":"a@b"})",
         R"({"ftpUrl":"ftp://u:<5 characters>@h/x","m":"a@b"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Secret::url(c.text), c.shown) << c.text;
}

TEST(Secret, CredentialMembersAtAnyDepthAreFingerprinted) {
    const json given = {
        {"mqtt", {{"password", "p"}, {"url", "tcp://h:1"}}},
        {"config.profile.deviceSecret", "0123456789abcdefgh"},
        {"config.profile.deviceKey", 7},
        {"list", {{{"credentialsValue", "tok"}}, "ftp://u:pw@h/"}},
        {"provisionDeviceKey", "k"},
        {"name", "n"},
        {"ftpUrl", "ftp://u:p w@h/"},
    };
    const json shown = {
        {"mqtt", {{"password", "<1 characters>"}, {"url", "tcp://h:1"}}},
        {"config.profile.deviceSecret", "<0123...18 characters>"},
        {"config.profile.deviceKey", "<hidden>"},
        {"list", {{{"credentialsValue", "<3 characters>"}}, "ftp://u:<2 characters>@h/"}},
        {"provisionDeviceKey", "<1 characters>"},
        {"name", "n"},
        {"ftpUrl", "ftp://u:<3 characters>@h/"},
    };
    EXPECT_EQ(Secret::redacted(given), shown);
    EXPECT_EQ(json::parse(Secret::redactedText(given.dump())), shown);
    // Text without a credential is shown as it came, spacing and order kept.
    const std::string plain = R"({"b": 1, "a": "x"})";
    EXPECT_EQ(Secret::redactedText(plain), plain);
    EXPECT_EQ(Secret::redactedText("password=x"), "password=x");
    // A document that does not parse has no member to hide: only its length
    // shows, an object's or an array's alike.
    const std::string broken = R"( {"password": "Hunter2-secret)";
    EXPECT_EQ(Secret::redactedText(broken), "<not JSON, 29 characters>");
    EXPECT_EQ(Secret::redactedText(R"( [{"password": "Hunter2-secre)"),
              "<not JSON, 29 characters>");
    EXPECT_EQ(Secret::redactedText(R"({"a": "no credential)"), R"({"a": "no credential)");
}

// Four characters show only from sixteen on.
TEST(Secret, FingerprintShowsTheStartOfLongValuesOnly) {
    EXPECT_EQ(Secret::fingerprint("0123456789abcdef"), "<0123...16 characters>");
    EXPECT_EQ(Secret::fingerprint("0123456789abcde"), "<15 characters>");
    EXPECT_EQ(Secret::fingerprint(""), "<0 characters>");
}

TEST(Secret, ParseErrorsDropTheInputTheyQuote) {
    for (const std::string& text :
         {std::string(R"({"password": "Hunter2-secret)"),
          std::string(R"({"password": "Hunter2-secret" x})"),
          std::string(R"({"password": Hunter2-secret})"),
          // The input may hold what follows the quote in the library's text.
          std::string("{\"token\":\"abc'; expected Hunter2-secret\u0001\"}"),
          std::string("{\"token\":\"x\u0001'; expected end of input Hunter2-secret\"}"),
          std::string("{\"token\": Hunter2-secret'; expected end of input")}) {
        std::string error;
        json out;
        ASSERT_FALSE(Json::parse(text, out, &error)) << text;
        ASSERT_NE(error.find("; last read: '"), std::string::npos) << error;
        const std::string shown = Secret::parseError(error);
        EXPECT_EQ(shown.find("Hunter2"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("last read"), std::string::npos) << shown;
        EXPECT_EQ(shown.rfind("[json.exception.parse_error.101] parse error at line 1, column ", 0),
                  0u)
            << shown;
    }
    EXPECT_EQ(Secret::parseError("type must be string, but is number"),
              "type must be string, but is number");
}

// What the daemon holds is hidden wherever it stands in a line, by whoever
// holds it, and no longer once its owner holds another value.
TEST(Secret, HeldValuesAreHiddenAnywhereInALine) {
    Secret::hold("token", {"TOKEN-0123456789abcdef"});
    Secret::holdFrom("configuration",
                     json{{"mqtt", {{"password", "MqttPass"}, {"url", "tcp://h:1"}}},
                          {"update", {{"ftpUrl", "ftp://u:Ftp%20Pw@h/x"}}},
                          {"short", {{"password", "abc"}}},
                          {"name", "not-a-secret"}});
    std::string line = "GET http://h/TOKEN-0123456789abcdef/pkg MqttPassMqttPass "
                       "Ftp%20Pw abc not-a-secret";
    Secret::hideHeld(line);
    EXPECT_EQ(line, "GET http://h/<TOKE...22 characters>/pkg <8 characters><8 characters> "
                    "<8 characters> abc not-a-secret");
    Secret::hold("token", {"TOKEN-new"});
    std::string again = "TOKEN-0123456789abcdef TOKEN-new MqttPass";
    Secret::hideHeld(again);
    EXPECT_EQ(again, "TOKEN-0123456789abcdef <9 characters> <8 characters>");
    for (const char* owner : {"token", "configuration"})
        Secret::hold(owner, {});
    std::string none = "TOKEN-new MqttPass";
    Secret::hideHeld(none);
    EXPECT_EQ(none, "TOKEN-new MqttPass");
}

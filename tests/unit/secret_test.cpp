#include "Json.h"
#include "Log.h"
#include "Secret.h"
#include "String.h"
#include "Url.h"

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

namespace {
struct Carried {
    std::string line;  // a line as a road of the daemon builds it
    std::string piece; // the value as it stands in that line
};

std::string inner(const std::string& quoted) {
    return quoted.substr(1, quoted.size() - 2);
}

// The lines a held value reaches the log in, built the way the daemon's roads
// build them: as given, inside a document (a payload, config/get), inside a
// document carried in another (the retained configuration inside an
// attribute), each of those through the log's escapes, and as a URL's password
// percent-encoded either way or decoded.
std::vector<Carried> linesCarrying(const std::string& value) {
    const std::string once = json{{"password", value}}.dump();
    const std::string twice = json{{"config", once}}.dump();
    const std::string onceEscaped = inner(json(value).dump());
    const std::string twiceEscaped = inner(json(onceEscaped).dump());
    const std::string encoded = Url::encode(value);
    std::string lowerEncoded = encoded;
    for (size_t i = 0; i < lowerEncoded.size(); ++i)
        if (lowerEncoded[i] == '%' && i + 2 < lowerEncoded.size())
            for (size_t j = i + 1; j <= i + 2; ++j)
                lowerEncoded[j] = static_cast<char>(std::tolower(lowerEncoded[j]));
    std::string decoded;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(value[i + 1]) &&
            std::isxdigit(value[i + 2])) {
            decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += value[i];
        }
    }
    std::vector<Carried> carried = {{"run " + value + " now", value},
                                    {once, onceEscaped},
                                    {twice, twiceEscaped},
                                    {"get " + decoded + " at", decoded},
                                    {"ftp://u:" + decoded + "@h/x", decoded},
                                    {"ftp://u:" + encoded + "@h", encoded},
                                    {"ftp://u:" + lowerEncoded + "@h", lowerEncoded}};
    const size_t plain = carried.size();
    for (size_t i = 0; i < plain; ++i)
        carried.push_back(
            {String::printable(carried[i].line), String::printable(carried[i].piece)});
    return carried;
}
} // namespace

// Whatever spelling a line carries a held value in, none of it is left, on the
// log's every road: the line given whole, and the line made from a format.
TEST(Secret, HeldValuesAreHiddenInEverySpellingTheLogCanPrint) {
    const std::vector<std::string> values = {"q\"uo\\te-pw",  "nl\nline-pw", "tab\there-pw",
                                             "p%40ss%2Fw0rd", "ctl\x01x-pw", "\xc3\xa9t\xc3\xa9-pw",
                                             "ab!d",          "sp ace pw",   "a'b<c>d&e"};
    Log::open("wendro-test", true, false);
    Log::setLevel(Log::Debug);
    for (const std::string& value : values) {
        SCOPED_TRACE(String::printable(value));
        Secret::holdFrom("configuration", json{{"mqtt", {{"password", value}}}});
        for (const Carried& carried : linesCarrying(value)) {
            std::string hidden = carried.line;
            Secret::hideHeld(hidden);
            testing::internal::CaptureStderr();
            Log::print(Log::Info, carried.line);
            Log::info("%s", carried.line.c_str());
            const std::string printed = testing::internal::GetCapturedStderr();
            for (const std::string& out : {hidden, printed}) {
                EXPECT_EQ(out.find(carried.piece), std::string::npos) << out;
                EXPECT_NE(out.find(" characters>"), std::string::npos) << out;
            }
        }
    }
    Secret::hold("configuration", {});
}

// A credential that is also a word of the daemon's own is hidden where it
// stands as a value, not inside client ids, paths and the daemon's literals.
TEST(Secret, AWordHeldIsHiddenOnlyWhereItStandsAsAValue) {
    Secret::hold("configuration", {"wendro", "true", "1883"});
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"client wendro_123 at /work/wendro/local/wendro.conf and wendro-server.x",
         "client wendro_123 at /work/wendro/local/wendro.conf and wendro-server.x"},
        {R"(retained=true {"completed":true,"port":1883} tcp://h:1883)",
         R"(retained=true {"completed":true,"port":1883} tcp://h:1883)"},
        {R"({"password":"wendro"} -P wendro)",
         R"({"password":"<6 characters>"} -P <6 characters>)"},
        {R"({"password":"true"} tcp://u:1883@h {\"password\":\"true\"})",
         R"({"password":"<4 characters>"} tcp://u:<4 characters>@h {\"password\":\"<4 characters>\"})"},
    };
    for (const auto& row : rows) {
        std::string line = row.first;
        Secret::hideHeld(line);
        EXPECT_EQ(line, row.second);
    }
    Secret::hold("configuration", {});
}

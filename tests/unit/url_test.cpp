#include "Url.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlParse, PartsInCutOrder) {
    struct Case {
        const char* text;
        const char *scheme, *username, *password, *host;
        int port;
        const char* path;
        const char* composed; // compose(false): also shows query items and fragment
    };
    const Case cases[] = {
        {"ftp://user@host:21/updates/file.sys?a=1&&b=2#top", "ftp", "user", "", "host", 21,
         "/updates/file.sys", "ftp://host:21/updates/file.sys?a=1&b=2#top"},
        {"ftp://name:pa:ss@host/x", "ftp", "name", "pa:ss", "host", 0, "/x", "ftp://host/x"},
        {"host:1883", "", "", "", "host", 1883, "/", "host:1883/"},
        {"tcp://broker", "tcp", "", "", "broker", 0, "/", "tcp://broker/"},
        {"ftp://h/dir:x", "ftp", "", "", "h", 0, "/dir:x", "ftp://h/dir:x"},
        // The last '@' ends the user information, even past the path.
        {"ftp://a@b@host/x", "ftp", "a@b", "", "host", 0, "/x", "ftp://host/x"},
        {"ftp://host/p?mail=x@y", "ftp", "host/p?mail=x", "", "y", 0, "/", "ftp://y/"},
        // The port reads as decimal, leading zeros too, as the MQTT library
        // and curl read it.
        {"host:010", "", "", "", "host", 10, "/", "host:10/"},
        {"host:0080/x", "", "", "", "host", 80, "/x", "host:80/x"},
        {"host:99999999999/x", "", "", "", "host", 2147483647, "/x", "host:2147483647/x"},
        {"host:abc/x", "", "", "", "host", 0, "abc/x", "hostabc/x"},
        {"host:/x", "", "", "", "host", 0, "/x", "host/x"},
        // An IPv6 address in brackets is the host, brackets and all.
        {"[::1]:80", "", "", "", "[::1]", 80, "/", "[::1]:80/"},
        {"ftp://u:p@[fe80::1]/a:b", "ftp", "u", "p", "[fe80::1]", 0, "/a:b", "ftp://[fe80::1]/a:b"},
        {"[::1/x]", "", "", "", "[", 0, ":1/x]", "[:1/x]"},
        {"", "", "", "", "", 0, "/", "/"},
        {"mqtt://broker:1883/gps/time#", "mqtt", "", "", "broker", 1883, "/gps/time",
         "mqtt://broker:1883/gps/time"},
        {"http://h/a#frag?not=query", "http", "", "", "h", 0, "/a", "http://h/a#frag?not=query"},
        {"http://h?&&", "http", "", "", "h", 0, "/", "http://h/"},
        {"http://h/%41", "http", "", "", "h", 0, "/%41", "http://h/%41"},
    };
    for (const Case& c : cases) {
        Url url(c.text);
        EXPECT_EQ(url.scheme(), c.scheme) << c.text;
        EXPECT_EQ(url.username(), c.username) << c.text;
        EXPECT_EQ(url.password(), c.password) << c.text;
        EXPECT_EQ(url.host(), c.host) << c.text;
        EXPECT_EQ(url.port(), c.port) << c.text;
        EXPECT_EQ(url.path(), c.path) << c.text;
        EXPECT_EQ(url.compose(false), c.composed) << c.text;
    }
}

TEST(UrlParse, ParsingAgainReplacesEveryPart) {
    Url url("ftp://u:p@h:21/x?q#f");
    url.parse("other");
    EXPECT_EQ(url.toString(), "other/");
    EXPECT_EQ(url.port(), 0);
}

TEST(UrlEncode, UnreservedBytesStay) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"us er", "us%20er"},
        {"a@b", "a%40b"},
        {"%40", "%2540"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string("\0/:", 3), "%00%2F%3A"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Url::encode(c.text), c.expected) << c.text;
}

TEST(UrlCompose, CredentialsAreEncodedAndOptional) {
    struct Case {
        const char* text;
        const char* withCredentials;
        const char* without;
    };
    const Case cases[] = {
        {"ftp://us er:pw@host/f", "ftp://us%20er:pw@host/f", "ftp://host/f"},
        {"ftp://user:p@ss@host:2121/f", "ftp://user:p%40ss@host:2121/f", "ftp://host:2121/f"},
        {"ftp://user:%40@host/f", "ftp://user:%2540@host/f", "ftp://host/f"},
        {"ftp://user@host/f", "ftp://user@host/f", "ftp://host/f"},
        // A password without a user name is not written.
        {"ftp://:secret@host/f", "ftp://host/f", "ftp://host/f"},
        {"user:pw@host", "user:pw@host/", "host/"},
    };
    for (const Case& c : cases) {
        Url url(c.text);
        EXPECT_EQ(url.toString(), c.withCredentials) << c.text;
        EXPECT_EQ(url.compose(true), c.withCredentials) << c.text;
        EXPECT_EQ(url.compose(false), c.without) << c.text;
    }
}

} // namespace

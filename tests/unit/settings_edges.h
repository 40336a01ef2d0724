#pragma once

// What each setting must take and refuse at its edges, written by hand from
// the README's settings reference: the declaration is checked against it,
// never the other way round.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace edges {

using nlohmann::json;

struct Edge {
    std::string key;
    json value;
    bool taken;
    // Other settings of the same section sent with it (a password's user name).
    json beside = json::object();
};

inline std::vector<Edge> all() {
    const json user = {{"username", "u"}};
    std::vector<Edge> rows = {
        {"mqtt/keepAliveSec", 0, true},
        {"mqtt/keepAliveSec", 65535, true},
        {"mqtt/keepAliveSec", 65536, false},
        {"mqtt/keepAliveSec", -1, false},
        {"mqtt/keepAliveSec", "60", false},
        {"thingsboard/rebootAfterDisconnectSec", 0, true},
        {"thingsboard/rebootAfterDisconnectSec", 1, false},
        {"thingsboard/rebootAfterDisconnectSec", 1799, false},
        {"thingsboard/rebootAfterDisconnectSec", 1800, true},
        {"thingsboard/rebootAfterDisconnectSec", 2147483647, true},
        {"thingsboard/rebootAfterDisconnectSec", 2147483648LL, false},
        {"inspector/logUploadLevel", 0, true},
        {"inspector/logUploadLevel", 7, true},
        {"inspector/logUploadLevel", 8, false},
        {"inspector/logUploadLevel", -1, false},
        {"update/allowDowngrade", true, true},
        {"update/installOnDownload", "true", false},
        {"update/rebootAfterUpdate", 1, false},
        {"update/ftpMode", "passive", true},
        {"update/ftpMode", "", true},
        {"update/ftpMode", "Active", false},
        {"inspector/logFtpMode", "active", true},
        {"inspector/logFtpMode", "pasv", false},
        {"update/ftpUrl", "ftp://u:p w@127.0.0.1/pkgs", true},
        {"update/ftpUrl", "ftp://h/\t", false},
        {"inspector/logUploadUrl", "", true},
        {"update/storage", "/tmp/with space", true},
        {"inspector/staging", std::string("/tmp/a\0b", 8), false},
        {"mqtt/base", "", true},
        {"mqtt/base", "t/+/x", false},
        {"mqtt/base", "t/dev/", false},

        // Broker URLs: a host name, an IPv4 or a bracketed IPv6 address, a
        // decimal port from 1 to 65535, the login in its own settings.
        {"mqtt/url", "localhost:1883", true},
        {"mqtt/url", "tcp://127.0.0.1:01883", true},
        {"mqtt/url", "tcp://[::1]:1883", true},
        {"mqtt/url", "ssl://broker.example:8883", true},
        {"mqtt/url", "tcp://h_1.example", true},
        {"mqtt/url", "h:65535", true},
        {"mqtt/url", "ws://h:8080/mqtt", true},
        {"mqtt/url", "tcp://h:1883/a:5", false},
        {"mqtt/url", "ws://h:8080/a b", false},
        {"mqtt/url", "tcp://[::1]:1884/]", false},
        {"device/url", "wss://[::1]/m[", false},
        {"mqtt/url", "", false},
        {"mqtt/url", "h:0", false},
        {"mqtt/url", "h:65536", false},
        {"mqtt/url", "h:1883x", false},
        {"mqtt/url", "tcp://user:pass@127.0.0.1:1883", false},
        {"mqtt/url", "tcp:// 127.0.0.1:1883", false},
        {"mqtt/url", "tcp://a b:1883", false},
        {"mqtt/url", "tcp://::1:1883", false},
        {"mqtt/url", "tcp://[::1:1883", false},
        {"mqtt/url", "tcp://[::g]:1883", false},
        {"mqtt/url", "tcp://999.1.1.1:1883", false},
        {"mqtt/url", "tcp://1.2.3:1883", false},
        {"mqtt/url", "tcp://a..b:1883", false},
        {"mqtt/url", "http://h:1", false},
        {"mqtt/url", "TCP://h:1", false},
        {"mqtt/url", "mqtts://h:8883", true},
        {"mqtt/url", "wss://[::1]", true},
        {"mqtt/url", "tcp://[::1]", true},
        {"mqtt/url", "::1", false},
        {"mqtt/url", "h:", false},
        {"mqtt/url", "h:00000", false},
        {"mqtt/url", "tcp://h:1883?x", false},
        {"device/url", "", true},
        {"device/url", "tcp://127.0.0.1:1884", true},
        {"device/url", "tcp://u@127.0.0.1:1884", false},
        {"device/url", "tcp://127.0.0.1:0", false},
        {"thingsboard/url", "", true},
        {"thingsboard/url", "tcp://user:pass@127.0.0.1:1883", false},
        {"thingsboard/url", "tcp://tb.example:99999", false},

        // Logins: what a CONNECT carries, a password only with a user name.
        {"mqtt/username", "operator", true},
        {"mqtt/username", "d\xc3\xa9v", true},
        {"mqtt/username", std::string("ab\0cd", 5), false},
        {"mqtt/username", "a\nb", false},
        {"mqtt/password", "", true},
        {"mqtt/password", "secret", false},
        {"mqtt/password", "secret", true, user},
        {"mqtt/password", "se\ncret", false, user},
        {"mqtt/password", "se\x7f", false, user},
        {"device/username", "a\tb", false},
        {"device/password", "secret", false},
        {"device/password", "s p@ss:word", true, user},

        // The identifier: a level of a topic and part of a file's name.
        {"device/deviceUuid", "A1-b_2.c", true},
        {"device/deviceUuid", "$(cat /etc/serialnumber)", true},
        {"device/deviceUuid", "null", true},
        {"device/deviceUuid", "", true},
        {"device/deviceUuid", std::string(128, 'a'), true},
        {"device/deviceUuid", std::string(129, 'a'), false},
        {"device/deviceUuid", "a/b", false},
        {"device/deviceUuid", "#", false},
        {"device/deviceUuid", "a+b", false},
        {"device/deviceUuid", "a$b", false},
        {"device/deviceUuid", std::string("x\0y", 3), false},
        {"device/deviceUuid", "a\nb", false},

        // Time sources; a GPS one is a broker URL whose path is its topic.
        {"clock/sources", json::array({"ntp", "tb", "thingsboard"}), true},
        {"clock/sources", json::array({"what"}), false},
        {"clock/sources", json::array({"tcp://127.0.0.1:1883/gps/t"}), true},
        {"clock/sources", json::array({"tcp://127.0.0.1:010/gps/t"}), true},
        {"clock/sources", json::array({"gps://u:p@[::1]/gps/t"}), true},
        {"clock/sources", json::array({"tcp://127.0.0.1:0/gps/t"}), false},
        {"clock/sources", json::array({"tcp://127.0.0.1:65536/gps/t"}), false},
        {"clock/sources", json::array({"a.b"}), false},
        {"clock/sources", json::array({"gps://a.b/"}), false},
        {"clock/sources", json::array({"gps://h:1/gps/#"}), false},
        {"clock/sources", json::array({"gps://h:1/gps/+/t"}), false},
        {"clock/sources", json::array({"gps://:p@h:1/t"}), false},
        {"clock/sources", json::array({"gps://h x:1/t"}), false},
        {"clock/sources", json::array({"wss://h/gps/t"}), true},
        {"clock/sources", json::array({"gps://u\x01:p@h/t"}), false},
        {"clock/sources", json::array({"gps://[::1/t"}), false},
        {"clock/sources", json::array({"{\"\":1}"}), false},
    };
    // Every interval, delay and count: 0 to the largest int.
    for (const char* key :
         {"thingsboard/txDelayMaxSec", "thingsboard/mqttReconnectDelayMaxSec",
          "update/ftpIntervalSec", "update/ftpTimeoutSec", "update/downloadIntervalMin",
          "update/downloadMaxRetries", "inspector/statsUpdateIntervalSec",
          "inspector/netstatUpdateIntervalSec", "inspector/ntpUpdateIntervalSec",
          "inspector/logUploadIntervalHours", "inspector/logUploadSplitHours", "clock/syncSec"}) {
        rows.push_back({key, 0, true});
        rows.push_back({key, 2147483647, true});
        rows.push_back({key, -1, false});
        rows.push_back({key, 2147483648LL, false});
        rows.push_back({key, 2.5, false});
        // A whole number written as a float is that number on every road.
        rows.push_back({key, 60.0, true});
        rows.push_back({key, "60", false});
    }
    return rows;
}

inline std::string section(const Edge& e) {
    return e.key.substr(0, e.key.find('/'));
}
inline std::string name(const Edge& e) {
    return e.key.substr(e.key.find('/') + 1);
}
inline json::json_pointer at(const Edge& e) {
    return json::json_pointer("/" + e.key);
}

} // namespace edges

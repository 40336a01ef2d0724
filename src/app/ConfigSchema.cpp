#include "ConfigSchema.h"

#include "String.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tuvik {
namespace Schema {

namespace {
const long long kIntMax = INT32_MAX;
const std::vector<std::string> kFtpModes = {"auto", "active", "passive"};

Setting make(const char* key, Kind kind, Serves serves, Variant value, const char* meaning) {
    Setting s;
    s.key = key;
    s.kind = kind;
    s.serves = serves;
    s.defaultValue = std::move(value);
    s.meaning = meaning;
    return s;
}

Setting text(const char* key, Serves serves, const char* value, const char* meaning) {
    return make(key, Kind::Text, serves, Variant(value), meaning);
}

Setting integer(const char* key, int value, long long min, long long max, const char* meaning) {
    Setting s =
        make(key, Kind::Int, Serves::Nothing, Variant(static_cast<int32_t>(value)), meaning);
    s.min = min;
    s.max = max;
    return s;
}

Setting flag(const char* key, bool value, const char* meaning) {
    return make(key, Kind::Bool, Serves::Nothing, Variant(value), meaning);
}

std::vector<Setting> declare() {
    std::vector<Setting> all = {
        text("mqtt/url", Serves::BrokerUrl, "localhost:1883", "management broker"),
        text("mqtt/username", Serves::Login, "", "management broker user"),
        text("mqtt/password", Serves::Login, "", "management broker password"),
        text("mqtt/base", Serves::TopicBase, "tuvik/device", "topic base of the management bus"),
        // The protocol carries the keep-alive in 16 bits.
        integer("mqtt/keepAliveSec", 60, 0, 65535, "MQTT keep-alive, seconds"),
        text("device/url", Serves::BrokerUrl, "localhost:1883", "Device broker"),
        text("device/username", Serves::Login, "", "Device broker user"),
        text("device/password", Serves::Login, "", "Device broker password"),
        text("device/deviceUuid", Serves::DeviceId, "$(cat /etc/serialnumber)",
             "device identifier, or a command in $( ) that prints it"),
        text("thingsboard/url", Serves::BrokerUrl, "127.0.0.1:1883", "ThingsBoard MQTT server"),
        text("thingsboard/storage", Serves::Path, "./storage", "ThingsBoard client's storage"),
        text("thingsboard/profile", Serves::Path, "", "device profile file; \"\" none"),
        integer("thingsboard/txDelayMaxSec", 0, 0, kIntMax,
                "largest random delay before periodic transmission starts"),
        integer("thingsboard/mqttReconnectDelayMaxSec", 0, 0, kIntMax,
                "largest random extra reconnect delay"),
        integer("thingsboard/rebootAfterDisconnectSec", 0, 0, kIntMax,
                "reboot after this long without ThingsBoard; 0 never"),
        text("update/storage", Serves::Path, "./storage", "installed and pending packages"),
        text("update/staging", Serves::Path, "/dev/shm", "base of the updaters' staging folders"),
        text("update/ftpUrl", Serves::Url, "", "FTP update server; \"\" none"),
        text("update/ftpMode", Serves::Nothing, "auto", "FTP mode"),
        integer("update/ftpIntervalSec", 1800, 0, kIntMax, "FTP check interval, seconds"),
        integer("update/ftpTimeoutSec", 300, 0, kIntMax, "FTP transfer timeout, seconds"),
        flag("update/allowDowngrade", false, "accept older versions"),
        flag("update/installOnDownload", false, "install as soon as downloaded"),
        flag("update/rebootAfterUpdate", false, "reboot after a successful install"),
        integer("update/downloadIntervalMin", 0, 0, kIntMax, "minutes between download attempts"),
        integer("update/downloadMaxRetries", 0, 0, kIntMax, "failed downloads; 0 unlimited"),
        text("inspector/storage", Serves::Path, "./storage", "inspection service storage"),
        text("inspector/staging", Serves::Path, "/dev/shm", "journal upload temporary files"),
        integer("inspector/statsUpdateIntervalSec", 60, 0, kIntMax, "statistics refresh, seconds"),
        integer("inspector/netstatUpdateIntervalSec", 60, 0, kIntMax,
                "network counters refresh, seconds"),
        integer("inspector/ntpUpdateIntervalSec", 0, 0, kIntMax, "NTP status refresh; 0 none"),
        integer("inspector/logUploadIntervalHours", 1, 0, kIntMax,
                "scheduled journal upload interval, hours; 0 none"),
        integer("inspector/logUploadSplitHours", 1, 0, kIntMax, "length of one archive, hours"),
        // journalctl's priorities.
        integer("inspector/logUploadLevel", 7, 0, 7, "journal priority of uploaded logs"),
        text("inspector/logUploadUrl", Serves::Url, "", "FTP folder of log uploads; \"\" none"),
        text("inspector/logFtpMode", Serves::Nothing, "auto", "FTP mode of log uploads"),
        integer("clock/syncSec", 0, 0, kIntMax, "clock sync interval, seconds; 0 none"),
        make("clock/sources", Kind::List, Serves::TimeSource, Variant(),
             "time sources, best first"),
    };
    for (Setting& s : all) {
        const std::string key = s.key;
        if (key == "mqtt/url")
            s.required = true; // without it the daemon is off its own bus
        if (key == "update/ftpMode" || key == "inspector/logFtpMode")
            s.choices = kFtpModes;
        // Shorter ones are discarded when the connection is lost.
        if (key == "thingsboard/rebootAfterDisconnectSec")
            s.leastOn = 1800;
        // The broker refuses a CONNECT with a password and no user name.
        if (key == "mqtt/password")
            s.needs = "mqtt/username";
        if (key == "device/password")
            s.needs = "device/username";
    }
    return all;
}

// Whether the broker takes the text in a topic: UTF-8 in its shortest form,
// with no control characters (C0, DEL, C1), surrogates or non-characters.
bool brokerText(const std::string& text) {
    static const uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        uint32_t point;
        size_t length;
        if (lead < 0x80) {
            point = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            point = lead & 0x1Fu;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            point = lead & 0x0Fu;
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            point = lead & 0x07u;
            length = 4;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3Fu);
        }
        if (point < kShortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        if (point < 0x20 || (point >= 0x7F && point <= 0x9F))
            return false;
        if ((point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE)
            return false;
        i += length;
    }
    return true;
}

// Room for the commands and RPC ids under the base, within what the broker
// takes for a topic (65,535 bytes, some 200 levels).
const size_t kMaxBaseBytes = 4096;
const long kMaxBaseLevels = 100;

std::string controlCharacter(const std::string& text) {
    // A NUL would cut the text short where the system or a library reads
    // it; a URL may hold a blank, in credentials written as they are.
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "it holds a control character";
    }
    return "";
}

bool allDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host name (letters, digits, '-' and '_' in dot-separated labels), an
// IPv4 address, or an IPv6 address in brackets: what the daemon's lookup and
// the MQTT library both read as the host.
std::string hostProblem(const std::string& host) {
    const std::string why = "its host '" + String::printable(host) +
                            "' is no host name, IPv4 address nor IPv6 address in brackets";
    if (host.empty())
        return "it names no host";
    if (host[0] == '[') {
        in6_addr address;
        if (host.size() < 3 || host.back() != ']' ||
            ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) != 1)
            return why;
        return "";
    }
    if (host.size() > 253)
        return why;
    bool numeric = true; // the last label: a resolver reads such a host as an address
    size_t start = 0;
    while (start <= host.size()) {
        const size_t dot = std::min(host.find('.', start), host.size());
        const std::string label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63)
            return why;
        for (char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                return why;
        }
        numeric = allDigits(label);
        start = dot + 1;
    }
    in_addr address;
    if (numeric && ::inet_pton(AF_INET, host.c_str(), &address) != 1)
        return why;
    return "";
}

// A port in decimal, leading zeros included, as the MQTT library reads it.
std::string portProblem(const std::string& port) {
    if (port.empty())
        return "its port is empty";
    const std::string::size_type first = port.find_first_not_of('0');
    if (!allDigits(port) || first == std::string::npos || port.size() - first > 5 ||
        std::atol(port.c_str() + first) > 65535)
        return "its port is not a number from 1 to 65535";
    return "";
}

const char* const kBrokerSchemes[] = {"tcp", "ssl", "mqtt", "mqtts", "ws", "wss"};

// What follows the scheme up to the path: HOST[:PORT].
std::string hostAndPortProblem(const std::string& authority) {
    std::string host = authority;
    std::string::size_type colon = authority.find(':');
    if (!authority.empty() && authority[0] == '[') {
        const std::string::size_type close = authority.find(']');
        if (close == std::string::npos)
            return "its IPv6 address has no ']'";
        host = authority.substr(0, close + 1);
        colon = close + 1;
        if (colon < authority.size() && authority[colon] != ':')
            return "text follows its IPv6 address";
    }
    if (colon != std::string::npos && colon < authority.size()) {
        host = authority.substr(0, colon);
        const std::string why = hostProblem(host);
        return why.empty() ? portProblem(authority.substr(colon + 1)) : why;
    }
    return hostProblem(host);
}

// What the MQTT library connects to: [scheme://]host[:port][/path].
std::string brokerUrlProblem(const std::string& text, const std::string& section) {
    if (text.empty())
        return "it is empty";
    std::string why = controlCharacter(text);
    if (!why.empty())
        return why;
    std::string rest = text;
    const std::string::size_type scheme = text.find("://");
    if (scheme != std::string::npos) {
        const std::string name = text.substr(0, scheme);
        if (std::none_of(std::begin(kBrokerSchemes), std::end(kBrokerSchemes),
                         [&name](const char* s) { return name == s; }))
            return "'" + String::printable(name) +
                   "' is not a broker scheme (tcp, ssl, mqtt, mqtts, ws, wss)";
        rest = text.substr(scheme + 3);
    }
    // The library would send it as the host, not as a login.
    if (rest.find('@') != std::string::npos)
        return "it holds '@': a user name and password go in " + section + "/username and " +
               section + "/password, not in the URL";
    const std::string::size_type slash = rest.find('/');
    // The library takes the port after the last ':' of the whole URL.
    if (slash != std::string::npos && rest.find(':', slash) != std::string::npos)
        return "its path holds ':', which the MQTT library would read as the port";
    // A web socket's path goes into its request line as written; a bracket
    // in the path would end the library's reading of an IPv6 address there.
    if (slash != std::string::npos && rest.find_first_of(" []", slash) != std::string::npos)
        return "its path holds a blank, '[' or ']'";
    return hostAndPortProblem(rest.substr(0, slash));
}

std::string loginProblem(const std::string& text) {
    // The CONNECT carries each in at most 65,535 bytes, the user name as
    // UTF-8 that the broker checks; a control character breaks it.
    if (text.size() > 65535)
        return "it is longer than 65535 bytes";
    if (!brokerText(text))
        return "it is not UTF-8 text free of control characters";
    return "";
}

// A GPS source: [SCHEME://][USER[:PASSWORD]@]HOST[:PORT]/TOPIC, read as the
// source reads it (user and password go to its client apart, the topic is
// the path); no port is the broker's default one.
std::string gpsSourceProblem(const std::string& text) {
    std::string rest = text;
    const std::string::size_type scheme = text.find("://");
    if (scheme != std::string::npos) {
        const std::string name = text.substr(0, scheme);
        if (name != "gps" && std::none_of(std::begin(kBrokerSchemes), std::end(kBrokerSchemes),
                                          [&name](const char* s) { return name == s; }))
            return "'" + String::printable(name) +
                   "' is not a GPS broker scheme (gps, tcp, ssl, mqtt, mqtts, ws, wss)";
        rest = text.substr(scheme + 3);
    }
    const std::string::size_type slash = rest.find('/');
    const std::string topic = slash == std::string::npos ? "" : rest.substr(slash + 1);
    std::string authority = rest.substr(0, slash);
    const std::string::size_type at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string login = authority.substr(0, at);
        const std::string::size_type colon = login.find(':');
        const std::string user = login.substr(0, colon);
        if (!loginProblem(login).empty())
            return "its user name or password is not UTF-8 text free of control characters";
        if (user.empty() && colon != std::string::npos)
            return "it holds a password without a user name";
        authority.erase(0, at + 1);
    }
    const std::string why = hostAndPortProblem(authority);
    if (!why.empty())
        return why;
    if (topic.empty())
        return "it names no topic (the path after the broker)";
    // The URL's reading would cut the topic at '?' or '#', or end a login at '@'.
    if (topic.find_first_of("+#?@") != std::string::npos)
        return "its topic holds '+', '#', '?' or '@'";
    if (!brokerText(topic))
        return "its topic is not UTF-8 text free of control characters";
    return "";
}

std::string topicBaseProblem(const std::string& text) {
    if (text.find_first_of("+#") != std::string::npos)
        return "it holds a wildcard ('+' or '#')";
    if (!text.empty() && text[0] == '$')
        return "it starts with '$', which the broker keeps for itself";
    // The commands would then be looked for one level deeper.
    if (!text.empty() && text.back() == '/')
        return "it ends with '/'";
    if (text.size() > kMaxBaseBytes)
        return "it is longer than " + std::to_string(kMaxBaseBytes) + " bytes";
    if (std::count(text.begin(), text.end(), '/') + 1 > kMaxBaseLevels)
        return "it has more than " + std::to_string(kMaxBaseLevels) + " levels";
    if (!brokerText(text))
        return "it is not UTF-8 text free of control characters";
    return "";
}

std::string quoted(const std::string& key) {
    return "'" + String::printable(key) + "'";
}

std::string kindWords(const Setting& s) {
    switch (s.kind) {
    case Kind::Text:
        return "a text";
    case Kind::Int:
        if (s.leastOn > 0)
            return "0 or an integer from " + std::to_string(s.leastOn) + " to " +
                   std::to_string(s.max);
        return "an integer from " + std::to_string(s.min) + " to " + std::to_string(s.max);
    case Kind::Bool:
        return "true or false";
    case Kind::List:
        return "a list of texts";
    }
    return "";
}

// Why the text cannot serve its setting; "" when it can.
std::string useProblem(const Setting& s, const std::string& text, const char*& as) {
    switch (s.serves) {
    case Serves::TopicBase:
        as = "a topic base";
        return topicBaseProblem(text);
    case Serves::BrokerUrl: {
        as = "a broker URL";
        // Only the management broker is needed to reach the daemon at all.
        if (text.empty() && !s.required)
            return "";
        const std::string key = s.key;
        return brokerUrlProblem(text, key.substr(0, key.find('/')));
    }
    case Serves::Url:
        as = "a URL";
        return controlCharacter(text);
    case Serves::Path:
        as = "a path";
        return controlCharacter(text);
    case Serves::TimeSource:
        as = "a time source";
        // "" holds the place of a removed source.
        if (text.empty() || text == "ntp" || text == "thingsboard" || text == "tb")
            return "";
        if (text.find_first_of(":/.") == std::string::npos)
            return "it is not \"ntp\", \"thingsboard\", \"tb\" nor a GPS broker URL";
        return gpsSourceProblem(text);
    case Serves::Login:
        as = "a broker login";
        return loginProblem(text);
    case Serves::DeviceId:
        as = "a device identifier";
        // The command's text goes to the shell whole; what it prints is
        // judged when it runs.
        if (text.find("$(") != std::string::npos)
            return text.find('\0') == std::string::npos ? "" : "it holds a NUL";
        // "null" says there is none, as "" does.
        if (text.empty() || text == "null" || text == "NULL")
            return "";
        return identifierProblem(text);
    case Serves::Nothing:
        break;
    }
    return "";
}
} // namespace

const std::vector<Setting>& all() {
    static const std::vector<Setting> settings = declare();
    return settings;
}

const Setting* owner(const std::string& key) {
    for (const Setting& s : all()) {
        const size_t n = std::char_traits<char>::length(s.key);
        if (key.compare(0, n, s.key) == 0 && (key.size() == n || key[n] == '/'))
            return &s;
    }
    return nullptr;
}

std::string refusal(const Setting& s, const std::string& key, const Variant& value) {
    const std::string name = quoted(s.key);
    const std::string must = name + " must be " + kindWords(s);
    if (s.kind == Kind::List) {
        const std::string element = key.size() > std::char_traits<char>::length(s.key)
                                        ? key.substr(std::char_traits<char>::length(s.key) + 1)
                                        : std::string();
        if (!allDigits(element) || value.type() != Variant::Text)
            return must;
    } else if (key != s.key) {
        return must; // a list or an object in its place
    }
    switch (s.kind) {
    case Kind::Int: {
        if (value.type() != Variant::Int && value.type() != Variant::UInt)
            return must;
        errno = 0;
        const long long n = std::strtoll(value.toString().c_str(), nullptr, 10);
        if (errno != 0 || n < s.min || n > s.max || (n != 0 && n < s.leastOn))
            return must;
        return "";
    }
    case Kind::Bool:
        return value.type() == Variant::Bool ? "" : must;
    case Kind::Text:
    case Kind::List:
        break;
    }
    if (value.type() != Variant::Text)
        return must;
    const std::string& text = value.toString();
    // "" reads as a missing setting, which a section sent in part leaves.
    if (!s.choices.empty() && !text.empty() &&
        std::find(s.choices.begin(), s.choices.end(), text) == s.choices.end()) {
        std::string words;
        for (const std::string& choice : s.choices)
            words += (words.empty() ? "\"" : ", \"") + choice + "\"";
        return name + " must be one of " + words;
    }
    const char* as = "";
    const std::string why = useProblem(s, text, as);
    if (why.empty())
        return "";
    return quoted(key) + " cannot be used as " + as + ": " + why;
}

Variant storedAs(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return Variant(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
        return Variant(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return Variant(value.dump(), Variant::Int);
    case nlohmann::json::value_t::number_float: {
        const double number = value.get<double>();
        // Within 2^53 a whole float is exactly that integer.
        if (std::floor(number) == number && std::fabs(number) <= 9007199254740992.0)
            return Variant(std::to_string(static_cast<long long>(number)), Variant::Int);
        return Variant(value.dump(), Variant::Double);
    }
    default:
        return Variant(value.dump(), Variant::Map);
    }
}

std::string unmet(const Setting& s, const std::string& text, const std::string& needed) {
    if (*s.needs == '\0' || text.empty() || !needed.empty())
        return "";
    return quoted(s.key) + " needs " + quoted(s.needs) +
           ": the broker refuses a password without a user name";
}

std::string identifierProblem(const std::string& text) {
    if (text.empty())
        return "it is empty";
    if (text.size() > maxIdentifierBytes)
        return "it is longer than " + std::to_string(maxIdentifierBytes) + " bytes";
    // '$' would start a variable of the profile's topics.
    if (text.find_first_of("/+#$") != std::string::npos)
        return "it holds '/', '+', '#' or '$'";
    if (!brokerText(text))
        return "it is not UTF-8 text free of control characters";
    return "";
}

std::string missing(const Setting& s) {
    if (!s.required)
        return "";
    return refusal(s, s.key, Variant(std::string()));
}

} // namespace Schema
} // namespace tuvik

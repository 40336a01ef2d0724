#include "ClockGPS.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <exception>

namespace tuvik {
namespace Clock {

namespace {

constexpr int kDisconnectWaitMs = 5000;
constexpr size_t kLoggedPayload = 128;

bool digits(const std::string& text, size_t at, size_t count, int& value) {
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to the given proleptic Gregorian date, in 64 bits
// whatever this build's time_t is.
long long daysFromCivil(long long year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;
    const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool leapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// "%Y-%m-%dT%H:%M:%SZ" and nothing else: four-digit year, two digits for the
// rest, a real calendar date and time, UTC; gives its Unix seconds.
bool readStamp(const std::string& text, long long& seconds) {
    static const char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != sizeof(shape) - 1)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (shape[i] != 'd' && text[i] != shape[i])
            return false;
    }
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second))
        return false;
    static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day < 1)
        return false;
    // 30 February names no time.
    if (day > monthDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0))
        return false;
    seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

} // namespace

GPS::GPS(int priority, const Url& url)
    : Source("gps", priority), client(std::make_shared<MQTT::Client>()), topic(getTopic(url)) {
    m_connectedId = client->connected.connect([this] { sync(); });
    m_disconnectedId = client->disconnected.connect([this] { onDisconnected(); });
    m_connectFailedId = client->connectFailed.connect(
        [this](const std::string& reason) { onConnectFailed(reason); });
    // The client stores a topic's handler only after asking for the
    // subscription: a retained message quicker than that arrives here, and
    // without this the source would wait for it for ever.
    m_receivedId = client->messageReceived.connect([this](const MQTT::Message& message) {
        if (subscribed && message.topic() == topic)
            onReceived(message);
    });
    client->setClientId("wendro_gpsclksrc_" + Utils::getProcessId());
    client->setUrl(getUrl(url));
    client->setUsername(url.username());
    client->setPassword(url.password());
    client->connect();
}

GPS::~GPS() {
    // Each disconnect waits for an emission of that signal under way.
    client->connected.disconnect(m_connectedId);
    client->disconnected.disconnect(m_disconnectedId);
    client->connectFailed.disconnect(m_connectFailedId);
    client->messageReceived.disconnect(m_receivedId);
    if (client->isConnected()) {
        // Only the end of this disconnection counts, not one reported earlier.
        Semaphore& ended = client->disconnected.semaphore;
        while (ended.Wait(0)) {
        }
        client->disconnect();
        if (!ended.Wait(kDisconnectWaitMs))
            Log::error("[Clock::Source::GPS] ERROR: No disconnection after %d ms",
                       kDisconnectWaitMs);
    }
    // The client waits for a message handler under way before it goes, so no
    // report reaches this source once its own members are gone.
    client.reset();
}

void GPS::sync() {
    if (!client->isConnected())
        return;
    bool expected = false;
    if (!subscribed.compare_exchange_strong(expected, true))
        return;
    client->subscribe(topic, this, &GPS::onReceived, 0);
}

void GPS::onReceived(const MQTT::Message& message) {
    try {
        Reading reading = Reading::None;
        DateTime t = timeOf(message.json(), &reading);
        if (reading == Reading::Unrepresentable) {
            if (Log::enabled(Log::Warning)) {
                // The value as JSON text: control characters come out escaped.
                const json& j = message.json();
                std::string value;
                for (const char* key : {"timestamp", "time", "unixtime"}) {
                    auto it = j.find(key);
                    if (it != j.end()) {
                        value = it->dump(-1, ' ', true, json::error_handler_t::replace);
                        break;
                    }
                }
                Log::warning("[Clock::Source::GPS] WARN: The time in the message on %s cannot be "
                             "represented on this system : %s",
                             message.topic().c_str(), value.substr(0, kLoggedPayload).c_str());
            }
        } else if (t == DateTime()) {
            if (Log::enabled(Log::Warning)) {
                const std::string& payload = message.payload();
                Log::warning("[Clock::Source::GPS] WARN: No time in the message on %s : %s%s",
                             String::printable(message.topic()).c_str(),
                             String::printable(payload.substr(0, kLoggedPayload)).c_str(),
                             payload.size() > kLoggedPayload ? "..." : "");
            }
        } else {
            setTime(t);
        }
    } catch (const std::exception& e) {
        Log::error("[Clock::Source::GPS] ERROR: Time message failed : %s", e.what());
    }
    // Whatever the message held: one per cycle, the next cycle subscribes again.
    client->unsubscribe(topic);
    subscribed = false;
}

void GPS::onDisconnected() {
    Log::error("[Clock::Source::GPS] Disconnected");
    subscribed = false;
}

void GPS::onConnectFailed(const std::string& reason) {
    Log::error("[Clock::Source::GPS] Connection failed : %s", String::printable(reason).c_str());
    subscribed = false;
}

std::string GPS::getUrl(const Url& url) {
    const std::string scheme = url.scheme();
    std::string prefix;
    if (scheme == "gps" || scheme == "mqtt")
        prefix = "tcp://";
    else if (!scheme.empty())
        prefix = scheme + "://";
    // Port 0 can never connect: a URL without one means the scheme's
    // default, as the MQTT library takes it for the management broker.
    int port = url.port();
    if (port <= 0)
        port = scheme == "ssl" || scheme == "mqtts" ? 8883
               : scheme == "ws"                     ? 80
               : scheme == "wss"                    ? 443
                                                    : 1883;
    return prefix + url.host() + ":" + std::to_string(port);
}

std::string GPS::getTopic(const Url& url) {
    const std::string path = url.path();
    if (!path.empty() && path[0] == '/')
        return path.substr(1);
    return path;
}

DateTime GPS::parse(const json& value, Reading* reading) {
    Reading local = Reading::None;
    Reading& result = reading ? *reading : local;
    result = Reading::None;
    long long seconds = 0;
    if (value.is_string()) {
        if (!readStamp(value.get_ref<const std::string&>(), seconds))
            return DateTime();
    } else if (value.is_number_unsigned()) {
        const auto count = value.get<json::number_unsigned_t>();
        if (count > static_cast<json::number_unsigned_t>(INT64_MAX)) {
            result = Reading::Unrepresentable;
            return DateTime();
        }
        seconds = static_cast<long long>(count);
    } else if (value.is_number_integer()) {
        seconds = value.get<json::number_integer_t>();
    } else if (value.is_number_float()) {
        const double count = std::trunc(value.get<double>());
        // Checked before the conversion, which is undefined out of range; NaN
        // and the infinities are no time at all.
        if (!std::isfinite(count))
            return DateTime();
        if (!(count > -9.2e18 && count < 9.2e18)) {
            result = Reading::Unrepresentable;
            return DateTime();
        }
        seconds = static_cast<long long>(count);
    } else {
        return DateTime();
    }
    if (!representable(seconds)) {
        result = Reading::Unrepresentable;
        return DateTime();
    }
    result = Reading::Time;
    return fromUnixSeconds(seconds);
}

DateTime GPS::timeOf(const json& message, Reading* reading) {
    if (reading)
        *reading = Reading::None;
    if (!message.is_object())
        return DateTime();
    for (const char* key : {"timestamp", "time", "unixtime"}) {
        auto it = message.find(key);
        if (it != message.end())
            return parse(*it, reading);
    }
    return DateTime();
}

} // namespace Clock
} // namespace tuvik

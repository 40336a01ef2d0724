#include "ClockGPS.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"

#include <cctype>
#include <cmath>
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
    tm fields{};
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second))
        return false;
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    tm given = fields;
    const time_t instant = timegm(&fields);
    // timegm rolls 30 February over into March: such a text names no time.
    if (fields.tm_year != given.tm_year || fields.tm_mon != given.tm_mon ||
        fields.tm_mday != given.tm_mday || fields.tm_hour != given.tm_hour ||
        fields.tm_min != given.tm_min || fields.tm_sec != given.tm_sec)
        return false;
    seconds = static_cast<long long>(instant);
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
        DateTime t = timeOf(message.json());
        if (t == DateTime()) {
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
    // Port 0 can never connect: a URL without one means the broker's default.
    int port = url.port();
    if (port <= 0)
        port = scheme == "ssl" ? 8883 : 1883;
    return prefix + url.host() + ":" + std::to_string(port);
}

std::string GPS::getTopic(const Url& url) {
    const std::string path = url.path();
    if (!path.empty() && path[0] == '/')
        return path.substr(1);
    return path;
}

DateTime GPS::parse(const json& value) {
    if (value.is_string()) {
        long long seconds = 0;
        if (!readStamp(value.get_ref<const std::string&>(), seconds))
            return DateTime();
        return fromUnixSeconds(seconds);
    }
    if (value.is_number_unsigned()) {
        const auto seconds = value.get<json::number_unsigned_t>();
        if (seconds > static_cast<json::number_unsigned_t>(INT32_MAX))
            return DateTime();
        return fromUnixSeconds(static_cast<long long>(seconds));
    }
    if (value.is_number_integer())
        return fromUnixSeconds(value.get<json::number_integer_t>());
    if (value.is_number_float()) {
        const double seconds = std::trunc(value.get<double>());
        // Checked before the conversion, which is undefined out of range.
        if (!(seconds >= static_cast<double>(INT32_MIN) &&
              seconds <= static_cast<double>(INT32_MAX)))
            return DateTime();
        return fromUnixSeconds(static_cast<long long>(seconds));
    }
    return DateTime();
}

DateTime GPS::timeOf(const json& message) {
    if (!message.is_object())
        return DateTime();
    for (const char* key : {"timestamp", "time", "unixtime"}) {
        auto it = message.find(key);
        if (it != message.end())
            return parse(*it);
    }
    return DateTime();
}

} // namespace Clock
} // namespace tuvik

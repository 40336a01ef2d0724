// GPS time messages as the broker delivers them: the payload read as the MQTT
// client reads it, then the time taken out of it. Whatever the payload, the
// result is no time or a time inside the signed 32-bit range of Unix seconds,
// and a text time is one that writes back as the very text it came from.

#include "ClockGPS.h"
#include "FuzzSupport.h"
#include "MQTTMessage.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

void fail(const std::string& payload, const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, payload.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const MQTT::Message message("gnss/time", payload, 0, false, "");
    const DateTime t = tuvik::Clock::GPS::timeOf(message.json());
    if (t == DateTime())
        return 0;

    const nlohmann::json& j = message.json();
    if (!j.is_object())
        fail(payload, "a time from a message that is no object");
    // The reported local fields carry their zone's offset: the instant, in
    // whatever zone this machine is.
    tm fields = t.toCTime();
    const long offset = fields.tm_gmtoff;
    const long long seconds = static_cast<long long>(timegm(&fields)) - offset;
    if (seconds < INT32_MIN || seconds > INT32_MAX)
        fail(payload, "a time outside 32 bits");
    const time_t instant = static_cast<time_t>(seconds);
    tm utcFields{};
    gmtime_r(&instant, &utcFields);
    char written[32] = {};
    strftime(written, sizeof(written), "%Y-%m-%dT%H:%M:%SZ", &utcFields);

    const char* keys[] = {"timestamp", "time", "unixtime"};
    for (const char* key : keys) {
        auto it = j.find(key);
        if (it == j.end())
            continue;
        if (it->is_string() && it->get<std::string>() != written)
            fail(payload, "a text time that does not write back as itself");
        if (!it->is_string() && !it->is_number())
            fail(payload, "a time from a value that is neither text nor number");
        break;
    }
    return 0;
}

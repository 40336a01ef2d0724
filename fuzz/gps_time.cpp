// GPS time messages as the broker delivers them: the payload read as the MQTT
// client reads it, then the time taken out of it. Whatever the payload, a time
// comes only from an object, out of the first of its time members, and is the
// very instant that member names: a text time writes back as the text it came
// from, a number is its whole seconds. It is a time this build can hold; a
// number past that is said to be one it cannot hold, and gives no time.

#include "ClockGPS.h"
#include "FuzzSupport.h"
#include "MQTTMessage.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using tuvik::Clock::GPS;
using tuvik::Clock::Source;

void fail(const std::string& payload, const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, payload.c_str());
    std::abort();
}

// The instant of reported local fields, which carry their zone's offset, in
// whatever zone this machine is.
long long instantOf(const DateTime& t) {
    tm fields = t.toCTime();
    const long offset = fields.tm_gmtoff;
    return static_cast<long long>(timegm(&fields)) - offset;
}

// As a GPS receiver writes it; by hand, for strftime pads no year below 1000.
std::string written(long long seconds) {
    const time_t instant = static_cast<time_t>(seconds);
    tm f{};
    gmtime_r(&instant, &f);
    char text[64] = {};
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", f.tm_year + 1900,
                  f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
    return text;
}

// Whether a number names whole seconds that this build cannot hold.
bool beyondThisBuild(const nlohmann::json& value) {
    if (value.is_number_unsigned())
        return value.get<nlohmann::json::number_unsigned_t>() > INT64_MAX ||
               !Source::representable(value.get<long long>());
    if (value.is_number_integer())
        return !Source::representable(value.get<long long>());
    const double whole = std::trunc(value.get<double>());
    return !(whole > -9.2e18 && whole < 9.2e18) ||
           !Source::representable(static_cast<long long>(whole));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const MQTT::Message message("gnss/time", payload, 0, false, "");
    const nlohmann::json& j = message.json();
    GPS::Reading reading = GPS::Reading::Time;
    const DateTime t = GPS::timeOf(j, &reading);

    const nlohmann::json* value = nullptr;
    if (j.is_object()) {
        for (const char* key : {"timestamp", "time", "unixtime"}) {
            auto it = j.find(key);
            if (it != j.end()) {
                value = &*it;
                break;
            }
        }
    }
    if (!value) {
        if (reading != GPS::Reading::None || !(t == DateTime()))
            fail(payload, "a time from a message without a time member");
        return 0;
    }

    switch (reading) {
    case GPS::Reading::Time: {
        const long long seconds = instantOf(t);
        if (!Source::representable(seconds))
            fail(payload, "a time this build cannot hold");
        if (value->is_string()) {
            if (written(seconds) != value->get<std::string>())
                fail(payload, "a text time that does not write back as itself");
        } else if (value->is_number_float()) {
            if (static_cast<double>(seconds) != std::trunc(value->get<double>()))
                fail(payload, "a time that is not the number's whole seconds");
        } else if (value->is_number()) {
            if (value->is_number_unsigned()
                    ? value->get<unsigned long long>() != static_cast<unsigned long long>(seconds)
                    : value->get<long long>() != seconds)
                fail(payload, "a time that is not the number's seconds");
        } else {
            fail(payload, "a time from a value that is neither text nor number");
        }
        break;
    }
    case GPS::Reading::Unrepresentable:
        if (!(t == DateTime()))
            fail(payload, "a time given although it cannot be held");
        if (!value->is_number() || !beyondThisBuild(*value))
            fail(payload, "a time called beyond this build that is not");
        break;
    case GPS::Reading::None:
        if (!(t == DateTime()))
            fail(payload, "a time given although none was read");
        if (value->is_number() && std::isfinite(value->get<double>()))
            fail(payload, "a number that gives neither a time nor a refusal");
        break;
    }
    return 0;
}

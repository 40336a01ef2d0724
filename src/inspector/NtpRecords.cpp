/*
 * Converts the NTP configuration and status records to and from nlohmann JSON, renders status as
 * text and compares records field by field. Config::fromJson updates only the keys present and
 * reads integers through numberOf, so booleans, non-numbers and values outside int throw instead
 * of converting. NtpConfig adds an enabled flag to a Config's flat object, and NtpStatus nests its
 * SyncInfo under "details".
 */
#include "NTP.h"

#include <climits>
#include <tuple>

using nlohmann::json;

namespace Inspector {
namespace NTP {

namespace {
// json's own conversion would take a boolean as a number.
int numberOf(const json& value) {
    // Booleans fail here, since nlohmann reports is_number as false for them.
    if (!value.is_number())
        throw json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    // Converting a number past an int is undefined, not just wrong.
    if (!(value.get<double>() >= INT_MIN && value.get<double>() <= INT_MAX))
        throw json::out_of_range::create(406, "number out of range: " + value.dump(), &value);
    // Reached only for values inside int's range, and the negated test also turns away NaN; a
    // fraction truncates toward zero, so 2.7 becomes 2, while 3e9 has already thrown out_of_range.
    return value.get<int>();
}

// References to the twelve members that toJson writes, so operator== compares them in this order
// without copies.
auto fields(const SyncInfo& info) {
    return std::tie(info.server, info.pollInterval, info.version, info.stratum, info.reference,
                    info.precision, info.distance, info.offset, info.delay, info.jitter,
                    info.packetCount, info.frequency);
}
} // namespace

json Config::toJson() const {
    return json{{"server", server},
                {"fallback", fallback},
                {"rootDistanceMaxSec", rootDistanceMaxSec},
                {"pollIntervalMinSec", pollIntervalMinSec},
                {"pollIntervalMaxSec", pollIntervalMaxSec}};
}

// A non-object changes nothing and an absent key keeps its current value; a present key of the
// wrong type throws, possibly after earlier keys were already assigned.
void Config::fromJson(const json& value) {
    if (!value.is_object())
        return;
    if (value.contains("server"))
        server = value.at("server").get<std::string>();
    if (value.contains("fallback"))
        fallback = value.at("fallback").get<std::vector<std::string>>();
    if (value.contains("rootDistanceMaxSec"))
        rootDistanceMaxSec = numberOf(value.at("rootDistanceMaxSec"));
    if (value.contains("pollIntervalMinSec"))
        pollIntervalMinSec = numberOf(value.at("pollIntervalMinSec"));
    if (value.contains("pollIntervalMaxSec"))
        pollIntervalMaxSec = numberOf(value.at("pollIntervalMaxSec"));
}

bool Config::operator==(const Config& other) const {
    return std::tie(server, fallback, rootDistanceMaxSec, pollIntervalMinSec, pollIntervalMaxSec) ==
           std::tie(other.server, other.fallback, other.rootDistanceMaxSec,
                    other.pollIntervalMinSec, other.pollIntervalMaxSec);
}

json SyncInfo::toJson() const {
    return json{{"server", server},
                {"pollInterval", pollInterval},
                {"version", version},
                {"stratum", stratum},
                {"reference", reference},
                {"precision", precision},
                {"distance", distance},
                {"offset", offset},
                {"delay", delay},
                {"jitter", jitter},
                {"packetCount", packetCount},
                {"frequency", frequency}};
}

// An empty server means no sync information and prints as null; otherwise a block with one aligned
// line per field, framed by two rules of 33 dashes.
std::string SyncInfo::toString() const {
    if (server.empty())
        return "null";
    const std::string rule(33, '-');
    return "\n" + rule + "\n NTP Sync Status\n" + rule + "\n Server        : " + server +
           "\n Poll Interval : " + pollInterval + "\n Version       : " + version +
           "\n Stratum       : " + stratum + "\n Reference     : " + reference +
           "\n Precision     : " + precision + "\n Distance      : " + distance +
           "\n Offset        : " + offset + "\n Delay         : " + delay +
           "\n Jitter        : " + jitter + "\n PacketCount   : " + packetCount +
           "\n Frequency     : " + frequency + "\n" + rule;
}

bool SyncInfo::operator==(const SyncInfo& other) const {
    return fields(*this) == fields(other);
}

} // namespace NTP

json NtpStatus::toJson() const {
    return json{{"synced", synced}, {"enabled", enabled}, {"details", details.toJson()}};
}

// Precedence order: disabled wins over any sync state, then lost sync. The packet count is
// compared as text, so only exactly "0" counts as still syncing.
std::string NtpStatus::toString() const {
    if (!enabled)
        return "NTP Disabled";
    if (!synced)
        return "NTP Enabled. Lost Sync.";
    // No packet exchanged yet: synced in name only.
    if (details.packetCount == "0")
        return "Sync'ing : " + details.server;
    return "NTP Synced : " + details.server;
}

bool NtpStatus::operator==(const NtpStatus& other) const {
    return enabled == other.enabled && synced == other.synced && details == other.details;
}

// The config keys and "enabled" share one flat object, the shape fromJson below reads.
json NtpConfig::toJson() const {
    json out = config.toJson();
    out["enabled"] = enabled;
    return out;
}

// A non-boolean "enabled" throws only after the config keys have already been taken.
void NtpConfig::fromJson(const json& value) {
    config.fromJson(value);
    if (value.is_object() && value.contains("enabled"))
        enabled = value.at("enabled").get<bool>();
}

bool NtpConfig::operator==(const NtpConfig& other) const {
    return enabled == other.enabled && config == other.config;
}

} // namespace Inspector

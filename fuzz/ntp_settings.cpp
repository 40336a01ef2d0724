// NTP settings from outside: a "clock/ntp/config/set" payload read over the
// defaults, and a ThingsBoard attribute message read over the current
// settings. Wrong types and numbers past an int are refused with the JSON
// library's exceptions; nothing else may escape.

#include "FuzzSupport.h"
#include "Json.h"
#include "Manager.h"
#include "NTP.h"

#include <cstdio>
#include <cstdlib>

namespace {

void expect(bool ok, const char* what, const std::string& input) {
    if (ok)
        return;
    std::fprintf(stderr, "%s fails for: %s\n", what, input.c_str());
    std::abort();
}

// Settings as their JSON gives them back.
void expectRoundTrip(const Inspector::NtpConfig& ntp, const std::string& input) {
    Inspector::NtpConfig again;
    again.enabled = !ntp.enabled;
    again.fromJson(ntp.toJson());
    expect(again == ntp, "settings survive their JSON", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json payload = Json::parse(text);
    if (payload.is_discarded())
        return 0;

    // The management command: the defaults, the current flag kept when absent.
    Inspector::NtpConfig set;
    set.enabled = true;
    if (fuzz::accepted([&] { set.fromJson(payload); })) {
        if (!payload.is_object() || !payload.contains("enabled"))
            expect(set.enabled, "an absent flag is kept", text);
        if (!payload.is_object() || !payload.contains("server"))
            expect(set.config.server.empty(), "the default server", text);
        expectRoundTrip(set, text);
    }

    // The ThingsBoard attributes over settings already in force.
    Inspector::NtpConfig current;
    current.enabled = true;
    current.config.server = "ntp.example";
    current.config.fallback = {"a.example"};
    current.config.pollIntervalMaxSec = 1024;
    Inspector::NtpConfig read = current;
    if (fuzz::accepted([&] { tuvik::Manager::readClockNtpConfig(payload, read); })) {
        if (!payload.is_object() || !payload.contains("config.clock.ntp.pollIntervalMinSec") ||
            payload["config.clock.ntp.pollIntervalMinSec"].is_null())
            expect(read.config.pollIntervalMinSec == current.config.pollIntervalMinSec,
                   "an absent or null interval is kept", text);
        if (!payload.is_object() || !payload.contains("config.clock.ntp.enabled") ||
            payload["config.clock.ntp.enabled"].is_null())
            expect(read.enabled == current.enabled, "an absent or null flag is kept", text);
        expectRoundTrip(read, text);
    }
    return 0;
}

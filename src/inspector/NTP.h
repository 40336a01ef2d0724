#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace Inspector {

// The platform's NTP synchronisation; each platform supplies NTP.<platform>.cpp.
// A failing change returns false and leaves its reason for lastError().
namespace NTP {

struct Config {
    std::string server;
    std::vector<std::string> fallback;
    int rootDistanceMaxSec = 5;
    int pollIntervalMinSec = 32;
    int pollIntervalMaxSec = 2048;

    nlohmann::json toJson() const;
    // Reads only the keys present; a key of the wrong type throws
    // nlohmann::json::type_error after the earlier fields were taken.
    void fromJson(const nlohmann::json& value);

    bool operator==(const Config& other) const;
    bool operator!=(const Config& other) const { return !(*this == other); }
};

// As the backend reports them, all texts.
struct SyncInfo {
    std::string server;
    std::string pollInterval;
    std::string version;
    std::string stratum;
    std::string reference;
    std::string precision;
    std::string distance;
    std::string offset;
    std::string delay;
    std::string jitter;
    std::string packetCount;
    std::string frequency;

    nlohmann::json toJson() const;
    // "null" without a server, else a framed table.
    std::string toString() const;

    bool operator==(const SyncInfo& other) const;
    bool operator!=(const SyncInfo& other) const { return !(*this == other); }
};

bool enable();
bool disable();
bool isEnabled();
bool isSynced();
SyncInfo syncInfo();
Config config();
bool setConfig(const Config& config);
std::string lastError();

} // namespace NTP

struct NtpStatus {
    bool enabled = false;
    bool synced = false;
    NTP::SyncInfo details;

    nlohmann::json toJson() const;
    std::string toString() const;

    bool operator==(const NtpStatus& other) const;
    bool operator!=(const NtpStatus& other) const { return !(*this == other); }
};

// A value and a queue message; its JSON is the settings object plus "enabled".
struct NtpConfig {
    bool enabled = false;
    NTP::Config config;

    nlohmann::json toJson() const;
    void fromJson(const nlohmann::json& value);

    bool operator==(const NtpConfig& other) const;
    bool operator!=(const NtpConfig& other) const { return !(*this == other); }
};

// Queue message: asks for a synchronisation.
struct NtpSync {
    std::string rpcId; // empty unless a management RPC waits for the answer

    bool operator==(const NtpSync& other) const { return rpcId == other.rpcId; }
    bool operator!=(const NtpSync& other) const { return !(*this == other); }
};

// Queue message: asks for the logs to be uploaded.
struct UploadLogs {
    nlohmann::json params;

    bool operator==(const UploadLogs& other) const { return params == other.params; }
    bool operator!=(const UploadLogs& other) const { return !(*this == other); }
};

} // namespace Inspector

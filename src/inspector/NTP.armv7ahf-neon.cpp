#include "NTP.h"

// This platform has no NTP client to drive: changes fail, queries answer off.
namespace Inspector {
namespace NTP {

namespace {
std::string NTP_lastError;

bool unsupported() {
    NTP_lastError = "Not supported";
    return false;
}
} // namespace

bool enable() {
    return unsupported();
}
bool disable() {
    return unsupported();
}
bool isEnabled() {
    return false;
}
bool isSynced() {
    return false;
}
SyncInfo syncInfo() {
    return SyncInfo{};
}
Config config() {
    return Config{};
}
bool setConfig(const Config&) {
    return unsupported();
}
std::string lastError() {
    return NTP_lastError;
}

} // namespace NTP
} // namespace Inspector

#include "Manager.h"

#include "Client.h"
#include "DateTime.h"
#include "Version.h"

#include <ctime>

namespace tuvik {

json Manager::makeInfoMessage() {
    json info;
    info["service"] = {{"type", "kvx"}, {"version", kAppVersion}};
    info["device"] = {{"uuid", config.deviceUuid()}};
    return info;
}

json Manager::makeStatusMessage() {
    json status;
    status["service"] = true;
    std::shared_ptr<Device::Client> client = device();
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    status["backend"] = {{"device", client && client->isConnected()},
                         {"thingsboard", tb && tb->isConnected()},
                         {"inspector", inspectorInstance() != nullptr}};
    json update = makeUpdateStatus();
    if (!update.empty())
        status["update"] = update;
    return status;
}

json Manager::makeClockMessage() {
    DateTime now = DateTime::currentDateTime();
    json clock;
    clock["time"] = now.toString("%Y-%m-%dT%H:%M:%S");
    clock["unixtime"] = static_cast<long long>(now.toUnixTime());
    clock["offset"] = now.utcOffset();
    clock["timezone"] = nullptr;
    clock["synced"] = false;
    clock["source"] = nullptr;
    return clock;
}

void Manager::publishInfo() {
    publish("info", makeInfoMessage(), true);
}
void Manager::publishStatus() {
    publish("status", makeStatusMessage(), true);
}
void Manager::publishConfig() {
    publish("config", config.toJson(), true);
}

void Manager::publishProfile() {
    if (profile)
        publish("profile", profile->toJson(), true);
}

void Manager::publishClock() {
    publish("clock", makeClockMessage(), false);
}

} // namespace tuvik

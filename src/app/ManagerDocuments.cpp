/*
 * Builds the info and status documents answered on the management topics and published to them
 * retained. Hardware figures and usage come from the inspector only when it exists, and the status
 * adds an update section only when makeUpdateStatus has something to report.
 */
#include "Manager.h"

#include "BoardService.h"
#include "Client.h"
#include "DateTime.h"
#include "Version.h"

#include <ctime>

namespace tuvik {

json Manager::makeInfoMessage() {
    json info;
    info["service"] = {{"type", "kvx"}, {"version", kAppVersion}};
    info["device"] = {{"uuid", config.deviceUuid()}};
    std::shared_ptr<Inspector::Manager> service = inspectorInstance();
    if (service) {
        Inspector::Statistics stats = service->statistics();
        json& device = info["device"];
        device["cpuName"] = stats.cpu.name();
        device["cpuCores"] = stats.cpu.coreCount();
        // Bytes become MiB by dividing by 1048576, and root disk bytes become GiB by dividing by
        // 1073741824, kept as fractions.
        device["memoryMb"] = static_cast<double>(stats.memory.total) / 1048576.0;
        device["diskGb"] = static_cast<double>(stats.disks.rootfs().total) / 1073741824.0;
    }
    return info;
}

json Manager::makeStatusMessage() {
    json status;
    status["service"] = true;
    std::shared_ptr<Device::Client> client = device();
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    std::shared_ptr<Inspector::Manager> service = inspectorInstance();
    // Each backend counts as up only when it exists and reports itself connected or running.
    status["backend"] = {{"device", client && client->isConnected()},
                         {"thingsboard", tb && tb->isConnected()},
                         {"inspector", service && service->isRunning()}};
    if (service) {
        Inspector::Statistics stats = service->statistics();
        status["device"] = {{"memory", stats.memory.usage()},
                            {"disk", stats.disks.rootfs().usage()},
                            {"cpu", stats.cpu.usage()}};
    }
    json update = makeUpdateStatus();
    if (!update.empty())
        status["update"] = update;
    return status;
}

// These documents are published retained, so a later subscriber gets the last one at once.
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

} // namespace tuvik

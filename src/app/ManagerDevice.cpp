/*
 * Creates and replaces the device MQTT client and relays its events to the rest of the manager.
 * Each signal is wired through a check that the sending client is still the installed one, and the
 * new client is installed under m_components before connect() is called. A device connect starts
 * Thingsboard, a disconnect takes Thingsboard down, data changes go on through sendMsg, and RPC
 * responses are returned to Thingsboard.
 */
#include "Manager.h"
#include "Thread.h"

#include "Client.h"
#include "String.h"

namespace tuvik {

std::shared_ptr<Device::Client> Manager::device() const {
    std::lock_guard<CountedMutex> lock(m_components);
    return deviceClient;
}

void Manager::initDeviceClient(const Config::DeviceSettings& settings,
                               const std::shared_ptr<Device::Profile>& deviceProfile) {
    log(Log::Info, "Connecting to 'Device' MQTT broker : %s",
        String::printable(settings.url).c_str());
    log(Log::Info, "Using Device Profile : %s",
        String::printable(deviceProfile ? deviceProfile->name() : "").c_str());
    if (deviceProfile)
        deviceProfile->print();

    auto client = std::make_shared<Device::Client>();
    Device::Client* raw = client.get();
    // A replaced client may still report; only the current one is heard.
    auto current = [this, raw] { return device().get() == raw; };
    client->connected.connect(
        whileCurrent(current, "device connected", &Manager::onDeviceConnected));
    client->disconnected.connect(
        whileCurrent(current, "device disconnected", &Manager::onDeviceDisconnected));
    // Every device message passes here: a slot whose inner call fits the
    // function wrapper's own storage, so nothing is allocated on the way.
    client->dataChanged.connect([this, current](const json& values) {
        if (current())
            guarded("device data", [this, &values] { onDeviceDataChanged(values); });
    });
    client->rpcResponseReceived.connect(
        whileCurrent(current, "device RPC response", &Manager::onDeviceRpcResponseReceived));
    client->ignitionChanged.connect(
        whileCurrent(current, "device ignition", &Manager::onDeviceIgnitionChanged));

    std::shared_ptr<Device::Client> previous;
    {
        // The swap is made under the lock, so device() and the current check see either the old
        // client or the new one, never a mix.
        std::lock_guard<CountedMutex> lock(m_components);
        previous = deviceClient;
        deviceClient = client;
    }
    // Its broker may accept and never answer: the old client's disconnect
    // waits for it, on a thread of its own.
    retire(std::move(previous), "Device client");

    client->setProfile(deviceProfile);
    client->setBroker(settings.url);
    client->setUsername(settings.username);
    client->setPassword(settings.password);
    client->connect();
}

void Manager::onDeviceConnected() {
    log(Log::Info, "Device MQTT connected");
    initThingsboard();
    publishStatus();
}

void Manager::onDeviceDisconnected() {
    log(Log::Error, "ERROR: Device MQTT disconnected.");
    log(Log::Warning, "WARN: Disconnecting from Thingsboard");
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (tb)
        tb->disconnect();
    publishStatus();
}

// Device data is handed on through sendMsg instead of being sent from this signal.
void Manager::onDeviceDataChanged(const json& values) {
    sendMsg(values);
}

// An ignition change sends the full document at once, whatever the update policy.
void Manager::onDeviceIgnitionChanged() {
    std::shared_ptr<Device::Client> client = device();
    log(Log::Warning, "WARN: Device ignition changed : %s",
        client && client->ignition() ? "ON" : "OFF");
    sendDeviceData();
}

// The response is sent back to Thingsboard under the same id it arrived with.
void Manager::onDeviceRpcResponseReceived(const std::string& command, const std::string& id,
                                          const json& data) {
    if (Log::enabled(Log::Info))
        log(Log::Info, "Device RPC response : method=%s id=%s data=%s",
            String::printable(command).c_str(), String::printable(id).c_str(),
            compact(data).c_str());
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (!tb) {
        log(Log::Error, "ERROR: No thingsboard instance.");
        return;
    }
    tb->sendRpcResponse(id, data);
}

} // namespace tuvik

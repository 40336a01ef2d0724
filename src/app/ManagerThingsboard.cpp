#include "Manager.h"
#include "Thread.h"

#include "BoardService.h"
#include "Client.h"
#include "Secret.h"
#include "String.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

namespace tuvik {

namespace {
// How long the end of a replaced client waits for copies still in use elsewhere.
constexpr int kSoleOwnerWaitMs = 5000;
} // namespace

void Manager::initThingsboard() {
    if (!m_thingsboardBuilds.ask())
        return;
    while (m_thingsboardBuilds.next())
        guarded("thingsboard client", [this] { buildThingsboard(config.thingsboard()); });
}

void Manager::buildThingsboard(const Config::ThingsboardSettings& settings) {
    log(Log::Info, "Connecting to Thingsboard : %s", String::printable(settings.url).c_str());
    auto client = std::make_shared<Thingsboard::Client>();
    Thingsboard::Client* raw = client.get();
    // A replaced client may still report (a late `disconnected` above all):
    // only the current one is heard, so it never stops the new one's timers.
    auto current = [this, raw] { return thingsboard().get() == raw; };
    client->connected.connect(
        whileCurrent(current, "thingsboard connected", &Manager::onThingsboardClientConnected));
    client->connectFailed.connect(whileCurrent(current, "thingsboard connect failed",
                                               &Manager::onThingsboardClientConnectFailed));
    client->disconnected.connect(whileCurrent(current, "thingsboard disconnected",
                                              &Manager::onThingsboardClientDisconnected));
    client->deleted.connect(
        whileCurrent(current, "thingsboard deleted", &Manager::onThingsboardClientDeleted));
    client->attributesReceived.connect(
        whileCurrent(current, "thingsboard attributes", &Manager::onThingsboardAttributesReceived));
    client->rpcRequestReceived.connect(
        whileCurrent(current, "thingsboard RPC", &Manager::onThingsboardRpcReceived));

    // The old client's OTA sources are cut off before the client goes.
    replaceOtaSources(*client);
    // And its time source: the new client brings its own when it connects.
    removeClockSource("tb");
    std::shared_ptr<Thingsboard::Client> previous;
    {
        std::lock_guard<CountedMutex> lock(m_components);
        previous = thingsboardClient;
        thingsboardClient = client;
    }
    retireThingsboard(std::move(previous));

    client->setUrl(settings.url);
    client->setMqttReconnectDelayMaxSec(settings.mqttReconnectDelayMaxSec);
    client->setName(config.deviceUuid());
    if (profile)
        client->setProfile(profile->deviceKey(), profile->deviceSecret());
    client->setStorage(settings.storage);
    connectThingsboard(std::move(client));
}

void Manager::retireThingsboard(std::shared_ptr<Thingsboard::Client> previous) {
    if (!previous)
        return;
    // Stopped first: a provisioning exchange it may be in ends at once.
    Thingsboard::Client* client = previous.get();
    retire(std::move(previous), "Thingsboard client", [client] { client->disconnect(); });
}

void Manager::retire(std::shared_ptr<void> previous, const char* what,
                     std::function<void()> first) {
    if (!previous)
        return;
    // The end of a client waits (bounded) for its last request and its
    // disconnect: a stalled server would hold up the caller, the Manager's
    // thread or an MQTT thread, and the device's data meanwhile. It ends on a
    // thread of its own, which holds no reference to the Manager.
    try {
        std::thread([component = std::move(previous), what, first = std::move(first)]() mutable {
            try {
                if (first)
                    first();
            } catch (const std::exception& e) {
                Log::error("[Manager] ERROR: Previous %s not stopped : %s", what, e.what());
            }
            // A copy still in use (a publish under way) would otherwise be the
            // last and end the client on that thread, the Manager's perhaps.
            for (int waited = 0; component.use_count() > 1 && waited < kSoleOwnerWaitMs; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            component.reset();
            Log::debug("[Manager] Previous %s closed", what);
        }).detach();
    } catch (const std::exception& e) {
        // The client went with the thread that could not start, on this one.
        log(Log::Error, "ERROR: No thread to close the previous %s : %s", what, e.what());
    }
}

void Manager::connectThingsboard(std::shared_ptr<Thingsboard::Client> client) {
    // A device without a token is provisioned inside the connect, which waits
    // for the server's answer: never on the Manager's thread, which answers
    // the management bus meanwhile. The outcome comes through the client's
    // signals, as every later attempt's does.
    try {
        Thingsboard::Client::connectInBackground(std::move(client));
    } catch (const std::system_error& e) {
        log(Log::Error, "ERROR: No thread to connect to Thingsboard : %s", e.what());
    }
}

void Manager::onThingsboardClientConnectFailed(const std::string& reason) {
    log(Log::Error, "ERROR: Could not connect to Thingsboard : %s",
        String::printable(reason).c_str());
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    std::string uuid = config.deviceUuid();
    if (tb && uuid != tb->name()) {
        log(Log::Info, "Device UUID changed to : %s", String::printable(uuid).c_str());
        tb->setName(uuid);
    }
    startRebootTimerIfRequired();
}

void Manager::onThingsboardClientDeleted() {
    log(Log::Warning, "WARN: Thingsboard refused connection. Device %s deleted?",
        String::printable(config.deviceUuid()).c_str());
}

void Manager::onThingsboardAttributesReceived(const json& attributes) {
    log(Log::Info, "Attributes received from server");
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Attributes : %s", compact(Secret::redacted(attributes)).c_str());
    try {
        processApplicationConfig(attributes);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not apply the settings from server : %s", e.what());
    }
    // The device application gets every attribute message, whatever the settings made of it.
    std::shared_ptr<Device::Client> client = device();
    if (client)
        client->sendAttributes(attributes);
}

void Manager::onThingsboardRpcReceived(const std::string& method, const std::string& id,
                                       const json& params) {
    if (Log::enabled(Log::Info))
        log(Log::Info, "RPC request received from server (id=%s) : %s params=%s",
            String::printable(id).c_str(), String::printable(method).c_str(),
            compact(Secret::redacted(params)).c_str());
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (method == "uploadLogs") {
        std::shared_ptr<Inspector::Manager> service = inspectorInstance();
        if (service)
            service->sendMsg(Inspector::UploadLogs{params});
        if (tb)
            tb->sendRpcResponse(id, service ? "Upload started"
                                            : "Upload failed. Inspector is disabled.");
        return;
    }
    if (method == "ntpSync") {
        std::shared_ptr<Inspector::Manager> service = inspectorInstance();
        // No management RPC waits for this one.
        if (service)
            service->sendMsg(Inspector::NtpSync{""});
        if (tb)
            tb->sendRpcResponse(id, service ? "NTP sync started"
                                            : "NTP sync failed. Inspector is disabled.");
        return;
    }
    std::shared_ptr<Device::Client> client = device();
    if (client)
        client->sendRpcRequest(method, id, params);
}

} // namespace tuvik

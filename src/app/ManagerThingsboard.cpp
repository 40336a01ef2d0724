#include "Manager.h"

#include "Client.h"

namespace tuvik {

void Manager::initThingsboard(const Config::ThingsboardSettings& settings) {
    log(Log::Info, "Connecting to Thingsboard : %s", settings.url.c_str());
    auto client = std::make_shared<Thingsboard::Client>();
    Thingsboard::Client* raw = client.get();
    // A replaced client may still report (a late `disconnected` above all):
    // only the current one is heard, so it never stops the new one's timers.
    auto current = [this, raw] { return thingsboard().get() == raw; };
    client->connected.connect([this, current] {
        if (current())
            guarded("thingsboard connected", [this] { onThingsboardClientConnected(); });
    });
    client->connectFailed.connect([this, current](const std::string& reason) {
        if (current())
            guarded("thingsboard connect failed",
                    [&] { onThingsboardClientConnectFailed(reason); });
    });
    client->disconnected.connect([this, current] {
        if (current())
            guarded("thingsboard disconnected", [this] { onThingsboardClientDisconnected(); });
    });
    client->deleted.connect([this, current] {
        if (current())
            guarded("thingsboard deleted", [this] { onThingsboardClientDeleted(); });
    });
    client->attributesReceived.connect([this, current](const json& attributes) {
        if (current())
            guarded("thingsboard attributes", [&] { onThingsboardAttributesReceived(attributes); });
    });
    client->rpcRequestReceived.connect(
        [this, current](const std::string& method, const std::string& id, const json& params) {
            if (current())
                guarded("thingsboard RPC", [&] { onThingsboardRpcReceived(method, id, params); });
        });

    std::shared_ptr<Thingsboard::Client> previous;
    {
        std::lock_guard<std::mutex> lock(m_components);
        previous = thingsboardClient;
        thingsboardClient = client;
    }
    previous.reset();

    client->setUrl(settings.url);
    client->setMqttReconnectDelayMaxSec(settings.mqttReconnectDelayMaxSec);
    client->setName(config.deviceUuid());
    if (profile)
        client->setProfile(profile->deviceKey(), profile->deviceSecret());
    client->setStorage(settings.storage);
    client->connect();
}

void Manager::onThingsboardClientConnectFailed(const std::string& reason) {
    log(Log::Error, "ERROR: Could not connect to Thingsboard : %s", reason.c_str());
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    std::string uuid = config.deviceUuid();
    if (tb && uuid != tb->name()) {
        log(Log::Info, "Device UUID changed to : %s", uuid.c_str());
        tb->setName(uuid);
    }
}

void Manager::onThingsboardClientDeleted() {
    log(Log::Warning, "WARN: Thingsboard refused connection. Device %s deleted?",
        config.deviceUuid().c_str());
}

void Manager::onThingsboardAttributesReceived(const json& attributes) {
    log(Log::Info, "Attributes received from server");
    log(Log::Debug, "Attributes : %s",
        attributes.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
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
    log(Log::Info, "RPC request received from server (id=%s) : %s params=%s", id.c_str(),
        method.c_str(), params.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (method == "uploadLogs") {
        if (tb && !inspectorInstance())
            tb->sendRpcResponse(id, "Upload failed. Inspector is disabled.");
        return;
    }
    if (method == "ntpSync") {
        if (tb && !inspectorInstance())
            tb->sendRpcResponse(id, "NTP sync failed. Inspector is disabled.");
        return;
    }
    std::shared_ptr<Device::Client> client = device();
    if (client)
        client->sendRpcRequest(method, id, params);
}

} // namespace tuvik

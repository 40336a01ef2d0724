/*
 * Device::Client links the Device broker to the rest of the daemon. Setters store the broker and
 * credentials under m_mutex, and connect() builds a fresh MQTT client from them. Connection events
 * are relayed as this client's own signals, and on connecting it subscribes the profile's topics.
 * Incoming messages are dropped if too deep; RPC responses are re-emitted as they are, and other
 * messages are transformed by the profile into the shared Data document before their ignition
 * member is read. Attributes and RPC requests from the caller go through the profile's transforms
 * and are published topic by topic.
 */
#include "DeviceClient.h"
#include "Thread.h"

#include "Json.h"
#include "MQTTAppClient.h"
#include "MQTTMessage.h"
#include "Secret.h"
#include "String.h"
#include "Utils.h"

#include <exception>
#include <utility>

namespace Device {

namespace {

// For log lines: a text the device or the server sent may not be valid UTF-8.
// For a log line: what the device is sent may name credentials of its own.
std::string indented(const json& value) {
    // The replace error handler substitutes bad bytes rather than throwing, so a log line can
    // never abort the caller's work.
    return Secret::redacted(value).dump(4, ' ', false, json::error_handler_t::replace);
}

} // namespace

Client::Client() : Oskadem::Core::Logger("Device::Client"), m_data(std::make_shared<Data>()) {
    // The slot captures this, so the destructor must disconnect it; every change to the document
    // is forwarded as dataChanged.
    m_dataSlot = m_data->changed.connect([this](const json& update) { dataChanged.emit(update); });
}

Client::~Client() {
    // The MQTT client goes first: once it is gone no slot of ours runs any
    // more, so none can reach the members destroyed after it.
    std::shared_ptr<MQTT::Client> mqtt;
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        // Once m_mqtt is empty, any slot still calling mqtt() gets null and publishes or
        // subscribes nothing.
        mqtt = std::move(m_mqtt);
    }
    mqtt.reset();
    // Whoever still holds the document must not reach this client through it.
    m_data->changed.disconnect(m_dataSlot);
}

void Client::setBroker(const std::string& url) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_broker = url;
}

void Client::setUsername(const std::string& name) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_username = name;
}

void Client::setPassword(const std::string& password) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_password = password;
}

void Client::setProfile(std::shared_ptr<Device::Profile> profile) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_profile = std::move(profile);
}

std::shared_ptr<MQTT::Client> Client::mqtt() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_mqtt;
}

std::string Client::brokerUrl() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_broker;
}

std::shared_ptr<Device::Profile> Client::profile() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_profile;
}

bool Client::isConnected() const {
    return m_connected;
}

bool Client::ignition() const {
    return m_ignition;
}

std::shared_ptr<Device::Data> Client::data() const {
    return m_data;
}

// ---------------------------------------------------------------------------
// Connection

void Client::connect() {
    // Built from the process id, so every connect of every Client in one process presents the same
    // client id.
    const std::string clientId = String::format("DeviceClient_%s", Utils::getProcessId().c_str());
    std::string broker, username, password;
    {
        // Copied under the lock so the MQTT client below is configured without holding it.
        std::lock_guard<CountedMutex> lock(m_mutex);
        broker = m_broker;
        username = m_username;
        password = m_password;
    }
    log(Log::Info, "Connecting to MQTT broker %s (Client ID: %s)",
        String::printable(broker).c_str(), clientId.c_str());

    auto client = std::make_shared<MQTT::Client>();
    // All slots are attached before the client is published or started, so no early event can fire
    // unobserved.
    client->connected.connect([this] { onMqttConnected(); });
    client->disconnected.connect([this] { onMqttDisconnected(); });
    client->connectFailed.connect(
        [this](const std::string& reason) { onMqttConnectFailed(reason); });
    client->subscribed.connect([this](const std::string& topic) { onMqttSubscribed(topic); });
    client->messageReceived.connect(
        [this](const MQTT::Message& message) { onMqttMessageReceived(message); });

    std::shared_ptr<MQTT::Client> previous;
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        previous = std::move(m_mqtt);
        m_mqtt = client;
    }
    // Released outside the lock: its destructor waits for its slots under
    // way, and those take the lock.
    previous.reset();

    // Configuration happens after the swap, and connect() comes last, once every setting is in
    // place.
    client->setClientId(clientId);
    client->setUrl(broker);
    client->setUsername(username);
    client->setPassword(password);
    client->connect();
}

void Client::onMqttConnected() {
    try {
        log(Log::Info, "Connected to MQTT broker : %s", String::printable(brokerUrl()).c_str());
        std::shared_ptr<Device::Profile> rows = profile();
        std::shared_ptr<MQTT::Client> client = mqtt();
        // Without a profile nothing is subscribed, yet the connection still counts as made; each
        // topic is asked for at QoS 0.
        if (rows && client) {
            for (const std::string& topic : rows->topics())
                client->subscribe(topic, 0);
        }
        // Set once the subscribe calls are issued, not once the broker confirms them;
        // onMqttSubscribed only logs those confirmations.
        m_connected = true;
        connected.emit();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Connection to Device broker not handled : %s", e.what());
    } catch (...) {
        log(Log::Error, "ERROR: Connection to Device broker not handled");
    }
}

void Client::onMqttDisconnected() {
    try {
        log(Log::Info, "Disconnected from MQTT broker : %s",
            String::printable(brokerUrl()).c_str());
        m_connected = false;
        disconnected.emit();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Disconnection from Device broker not handled : %s", e.what());
    } catch (...) {
        log(Log::Error, "ERROR: Disconnection from Device broker not handled");
    }
}

void Client::onMqttConnectFailed(const std::string& reason) {
    try {
        log(Log::Error, "ERROR: MQTT connection failed : %s", String::printable(reason).c_str());
        m_connected = false;
        connectFailed.emit(reason);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Failed connect to Device broker not handled : %s", e.what());
    } catch (...) {
        log(Log::Error, "ERROR: Failed connect to Device broker not handled");
    }
}

void Client::onMqttSubscribed(const std::string& topic) {
    log(Log::Info, "Subsribed to topic : %s", String::printable(topic).c_str());
}

// ---------------------------------------------------------------------------
// From the device

void Client::onMqttMessageReceived(const MQTT::Message& message) {
    try {
        if (Log::enabled(Log::Info)) {
            // rpcId is derived only when the line is actually logged; an empty id marks a plain
            // message.
            const std::string rpcId = message.rpcId();
            log(Log::Info, "MQTT message received from Device (rpcId=%s, isRpc=%s) : %s",
                String::printable(rpcId).c_str(), rpcId.empty() ? "no" : "yes",
                String::printable(message.topic()).c_str());
        }
        // As null it would still reach ThingsBoard as a row of nulls.
        if (message.tooDeep()) {
            log(Log::Error,
                "ERROR: Dropped device message on %s : JSON nested deeper than %d levels",
                String::printable(message.topic()).c_str(), Json::MaxDepth);
            return;
        }
        // A snapshot of the profile, so a setProfile during handling does not change the rows used
        // for this message.
        std::shared_ptr<Device::Profile> rows = profile();
        if (!rows) {
            log(Log::Warning, "WARN: No active profile. Discarding message.");
            return;
        }
        // RPC answers bypass the transform and the ignition reading altogether.
        if (message.isRpcResponse()) {
            rpcResponseReceived.emit(message.command(), message.rpcId(), message.json());
            return;
        }
        // A faulty row, or a slot of dataChanged that throws, costs this
        // message its data but not its ignition reading.
        try {
            // Data::set merges only what changes the document, so a repeated reading emits no
            // dataChanged.
            json update = rows->transform(message.topic(), message.json());
            // Null is a message that no row takes: never a replacement of the
            // whole document.
            if (!update.is_null())
                m_data->set(update);
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Could not take device data from %s : %s",
                String::printable(message.topic()).c_str(), String::printable(e.what()).c_str());
        }
        // Read from the raw payload, not from the transformed update, so it does not depend on any
        // row.
        readIgnition(message.json());
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not handle device message on %s : %s",
            String::printable(message.topic()).c_str(), String::printable(e.what()).c_str());
    } catch (...) {
        log(Log::Error, "ERROR: Could not handle device message on %s",
            String::printable(message.topic()).c_str());
    }
}

void Client::readIgnition(const json& payload) {
    // Arrays and scalars carry no named member and leave the ignition state as it was.
    if (!payload.is_object())
        return;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        // Any key containing the word counts, e.g. "ignitionOn"; only the first such member in
        // iteration order is read, because of the return below.
        if (it.key().find("ignition") == std::string::npos)
            continue;
        // The member's JSON text, so a string keeps its quotes and reads as off.
        bool on = String::toBool(it.value().dump(-1, ' ', false, json::error_handler_t::replace));
        // exchange returns the previous value, so the signal fires only on a real change; starting
        // at true, a first "off" reading emits it.
        if (m_ignition.exchange(on) != on)
            ignitionChanged.emit();
        return;
    }
}

// ---------------------------------------------------------------------------
// To the device

void Client::sendAttributes(const json& attributes) {
    try {
        std::shared_ptr<Device::Profile> rows = profile();
        std::shared_ptr<MQTT::Client> client = mqtt();
        // Both are snapshots, so a concurrent connect() or setProfile cannot swap them mid-send.
        if (!rows || !client) {
            log(Log::Error, "ERROR: No profile or no connection for attributes to Device");
            return;
        }
        // The transform is expected to yield an object of topic to payload; anything else sends
        // nothing and logs nothing.
        json messages = rows->transform(attributes);
        if (!messages.is_object())
            return;
        for (auto it = messages.begin(); it != messages.end(); ++it) {
            log(Log::Info, "Sending MQTT message to : %s", String::printable(it.key()).c_str());
            // One publish per topic, in the object's key order.
            client->publish(it.key(), it.value(), 0, false);
        }
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not send attributes to Device : %s",
            String::printable(e.what()).c_str());
    } catch (...) {
        log(Log::Error, "ERROR: Could not send attributes to Device");
    }
}

void Client::sendRpcRequest(const std::string& method, const std::string& rpcId,
                            const json& params) {
    try {
        std::shared_ptr<Device::Profile> rows = profile();
        std::shared_ptr<MQTT::Client> client = mqtt();
        if (!rows || !client) {
            log(Log::Error, "ERROR: No profile or no connection for RPC request to Device");
            return;
        }
        // Same shape as for attributes: each member is one request, keyed by the topic it goes to.
        json requests = rows->transformRpc(method, rpcId, params);
        if (!requests.is_object())
            return;
        for (auto it = requests.begin(); it != requests.end(); ++it) {
            // The redacted, indented dump is built only when Info is enabled, sparing its cost on
            // every request.
            if (Log::enabled(Log::Info))
                log(Log::Info, "Sending MQTT RPC request to : %s %s",
                    String::printable(it.key()).c_str(), indented(it.value()).c_str());
            client->publish(it.key(), it.value(), 0, false);
        }
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not send RPC request %s to Device : %s",
            String::printable(method).c_str(), String::printable(e.what()).c_str());
    } catch (...) {
        log(Log::Error, "ERROR: Could not send RPC request %s to Device",
            String::printable(method).c_str());
    }
}

} // namespace Device

#pragma once

#include "Log.h"
#include "MQTTAppClient.h"
#include "Signal.h"
#include "Statistics.h"
#include "Thread.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Thingsboard {

using json = nlohmann::json;

// The one MQTT connection to ThingsBoard over its device API: it logs in with
// the access token, routes what the server sends to its signals, publishes
// for the rest of the daemon and counts the traffic.
//
// Every signal is emitted on an MQTT thread.
class Connector : private Oskadem::Core::Logger {
public:
    Signal<> connected;
    Signal<> disconnected;
    Signal<const std::string&> connectFailed;
    Signal<const json&> attributesReceived;
    Signal<const std::string&, const std::string&, const json&> rpcRequestReceived;
    Signal<const std::string&, const std::string&, const json&> rpcResponseReceived;
    Signal<const std::string&> firmwareChunkReceived;
    Signal<const std::string&> firmwareErrorReceived;
    Signal<const std::string&> softwareChunkReceived;
    Signal<const std::string&> softwareErrorReceived;

    Connector();
    ~Connector() override;
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    void setUrl(const std::string& url);
    void setToken(const std::string& token);
    void setMqttReconnectDelayMaxSec(int seconds);

    void connect();
    void disconnect();
    bool isConnected() const;
    Statistics& stats() const;

    void sendTelemetry(const json& telemetry);
    void sendAttributes(const json& attributes);
    void sendRpcResponse(const std::string& id, const json& response);
    void sendRpcRequest(const std::string& method, const json& params);
    void requestAttributes(const std::vector<std::string>& keys);
    void sendFirmwareChunkRequest(int requestId, int chunkId, int chunkSize);
    void sendSoftwareChunkRequest(int requestId, int chunkId, int chunkSize);

    // Where the statistics of the connection are kept: under the home
    // directory, or under the program's directory when there is no home.
    static std::string statisticsPath();

    // Slots of the MQTT client, open so that messages can be fed without a broker.
    void onConnected();
    void onMessageReceived(const MQTT::Message& message);

private:
    void onDisconnected();
    void onConnectFailed(const std::string& reason);
    void processRpcRequest(const std::string& topic, const std::string& payload);
    void processRpcResponse(const std::string& topic, const std::string& payload);

    int nextRequestId();
    void publish(const std::string& topic, const std::string& payload, int qos);
    void count(std::uint64_t tx, std::uint64_t rx, std::uint32_t disconnections,
               std::uint32_t failedConnect);

    mutable CountedMutex m_mutex; // the settings below
    std::string m_url;
    std::string m_token;
    int m_reconnectDelayMaxSec = 0;
    std::atomic<int> m_requestId{0};
    std::shared_ptr<Statistics> m_stats;
    std::atomic<bool> m_connected{false};
    // Last, so it goes first: once it is gone no event reaches the rest, and
    // the statistics can take their last counts to the file.
    MQTT::Client m_mqtt;
};

} // namespace Thingsboard

#pragma once

#include "DeviceData.h"
#include "DeviceProfile.h"
#include "Log.h"
#include "Signal.h"
#include "Thread.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace MQTT {
class Client;
class Message;
} // namespace MQTT

namespace Device {

// The connection to the Device broker, where the device's own application
// publishes its data and takes its commands. Device messages become device
// data through the profile; ThingsBoard attributes and RPCs go the other way.
//
// The MQTT slots run on the MQTT client's threads; sendAttributes and
// sendRpcRequest on the caller's. No exception leaves any of them.
class Client : private Oskadem::Core::Logger {
public:
    Client();
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Signal<> connected;
    Signal<const std::string&> connectFailed;
    Signal<> disconnected;
    Signal<const json&> dataChanged;
    // command (the topic before "/response/"), rpc id, the device's answer
    Signal<const std::string&, const std::string&, const json&> rpcResponseReceived;
    Signal<> ignitionChanged;

    void setBroker(const std::string& url);
    void setUsername(const std::string& name);
    void setPassword(const std::string& password);
    // Rows the profile gains later are matched at once but subscribed only at
    // the next connection.
    void setProfile(std::shared_ptr<Device::Profile> profile);

    // A new MQTT client each time; it reconnects by itself after a loss.
    void connect();
    bool isConnected() const;
    bool ignition() const;
    std::shared_ptr<Device::Data> data() const;

    void sendAttributes(const json& attributes);
    void sendRpcRequest(const std::string& method, const std::string& rpcId, const json& params);

private:
    void onMqttConnected();
    void onMqttDisconnected();
    void onMqttConnectFailed(const std::string& reason);
    void onMqttSubscribed(const std::string& topic);
    void onMqttMessageReceived(const MQTT::Message& message);

    void readIgnition(const json& payload);
    std::shared_ptr<MQTT::Client> mqtt() const;
    std::shared_ptr<Device::Profile> profile() const;
    std::string brokerUrl() const;

    std::shared_ptr<MQTT::Client> m_mqtt;
    std::shared_ptr<Device::Data> m_data;
    std::shared_ptr<Device::Profile> m_profile;
    std::string m_broker = "localhost:1883";
    std::string m_username;
    std::string m_password;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_ignition{true};
    // The settings and pointers above, which the MQTT threads read while the
    // owner may replace them.
    mutable CountedMutex m_mutex;
    int m_dataSlot = 0;
};

} // namespace Device

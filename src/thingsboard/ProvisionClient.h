#pragma once

#include "Log.h"
#include "MQTTAppClient.h"
#include "Signal.h"
#include "Thread.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace Thingsboard {

// Obtains an access token for a device that has none, over a short-lived MQTT
// connection of its own as the user "provision": the request goes out on
// every connection, and the first answer ends the exchange with `finished`.
class ProvisionClient : private Oskadem::Core::Logger {
public:
    // The token (empty on failure) and an error text (empty on success).
    Signal<const std::string&, const std::string&> finished;

    explicit ProvisionClient(const std::string& url);
    ~ProvisionClient() override;
    ProvisionClient(const ProvisionClient&) = delete;
    ProvisionClient& operator=(const ProvisionClient&) = delete;

    void provision(const std::string& deviceSecret, const std::string& deviceKey,
                   const std::string& deviceName);
    std::string token() const;
    // The slot that reads the server's answer, open so that answers can be
    // fed without a broker.
    void onMessageReceived(const MQTT::Message& message);

    // Why the token could not be kept and read back as it is (the token file
    // holds one word), or "" when it can.
    static std::string tokenProblem(const std::string& token);

private:
    void onConnected();

    mutable CountedMutex m_mutex; // the request and the token
    nlohmann::json m_request;
    std::string m_token;
    // Last, so it goes first: once it is gone no event reaches the rest.
    MQTT::Client m_mqtt;
};

} // namespace Thingsboard

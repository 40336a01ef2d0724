/*
 * Gets a device access token through ThingsBoard provisioning: provision() stores the request,
 * clears any earlier token and connects; onConnected() publishes the stored request, and
 * onMessageReceived() reads the answer, checks a returned token, stores it and emits finished with
 * the token and an error text. The mutex guards the request and the token between the caller's
 * thread and the MQTT threads. Connection settings are fixed at construction, so provision() must
 * be called for anything to be sent.
 */
#include "ProvisionClient.h"
#include "Thread.h"

#include "Secret.h"
#include "String.h"

#include <exception>

namespace Thingsboard {

using json = nlohmann::json;

// Url, user name and empty password are set once here; later connects reuse them.
ProvisionClient::ProvisionClient(const std::string& url)
    : Oskadem::Core::Logger("Thingsboard::ProvisionClient") {
    m_mqtt.setUrl(url);
    m_mqtt.setUsername("provision");
    m_mqtt.setPassword("");
    m_mqtt.connected.connect([this] { onConnected(); });
    m_mqtt.messageReceived.connect([this](const MQTT::Message& m) { onMessageReceived(m); });
}

ProvisionClient::~ProvisionClient() = default;

void ProvisionClient::provision(const std::string& deviceSecret, const std::string& deviceKey,
                                const std::string& deviceName) {
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        // Cleared so token() reads empty until a new answer has been handled.
        m_token.clear();
        m_request = json{{"deviceName", deviceName},
                         {"provisionDeviceKey", deviceKey},
                         {"provisionDeviceSecret", deviceSecret}};
    }
    // Connects outside the lock; onConnected takes the lock itself to read the request.
    m_mqtt.connect();
}

std::string ProvisionClient::tokenProblem(const std::string& token) {
    if (token.empty())
        return "the access token is empty";
    for (char c : token) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Bytes up to 0x20 cover space, tab, newlines and other control characters, and 0x7f is
        // DEL; bytes from 0x80 up pass, so "abc def" is refused while UTF-8 text is accepted.
        if (byte <= 0x20 || byte == 0x7f)
            return "the access token holds blanks or control characters";
    }
    return "";
}

std::string ProvisionClient::token() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_token;
}

void ProvisionClient::onConnected() {
    try {
        json request;
        {
            std::lock_guard<CountedMutex> lock(m_mutex);
            // Copied so the publish and the logging run without holding the mutex.
            request = m_request;
        }
        const auto replace = json::error_handler_t::replace;
        log(Log::Info, "Connected to Thingsboard");
        if (Log::enabled(Log::Info))
            log(Log::Info, "Sending provisioning request : %s",
                Secret::redacted(request).dump(4, ' ', false, replace).c_str());
        // Only the log line is redacted; the request goes out whole, in compact form, at QoS 0 and
        // not retained.
        m_mqtt.publish("/provision/request", request.dump(-1, ' ', false, replace), 0, false);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Provisioning request could not be sent : %s", e.what());
    }
}

void ProvisionClient::onMessageReceived(const MQTT::Message& message) {
    std::string token, error;
    try {
        const json& answer = message.json();
        if (Log::enabled(Log::Info))
            log(Log::Info, "Received provisiong response : %s",
                Secret::redacted(answer)
                    .dump(4, ' ', false, json::error_handler_t::replace)
                    .c_str());
        try {
            // A missing field or a field of the wrong type throws json::exception, caught below,
            // and its message becomes the error; a payload that did not parse reaches here as null
            // and fails the same way at "status".
            std::string status = answer.at("status").get<std::string>();
            if (status == "SUCCESS") {
                std::string type = answer.at("credentialsType").get<std::string>();
                log(Log::Info, "Provisioning completed : type=%s", String::printable(type).c_str());
                token = answer.at("credentialsValue").get<std::string>();
                // Handed to Secret::hold under the name "token" before it is checked.
                Secret::hold("token", {token});
                // Saved, it would come back as another token or none at all.
                error = tokenProblem(token);
                if (!error.empty()) {
                    // Cleared, so finished carries an empty token together with a non-empty error.
                    token.clear();
                    log(Log::Error, "ERROR: Provisioning failed : %s", error.c_str());
                }
            } else {
                error = answer.at("errorMsg").get<std::string>();
                log(Log::Error, "ERROR: Provisioning failed : (%s) %s",
                    String::printable(status).c_str(), String::printable(error).c_str());
            }
        } catch (const json::exception& e) {
            error = e.what();
            log(Log::Error, "ERROR: Provisioning failed : %s", error.c_str());
        }
        {
            std::lock_guard<CountedMutex> lock(m_mutex);
            // Stored even when empty, replacing what a previous answer left.
            m_token = token;
        }
        // Emitted outside the lock, with the same token that token() now returns.
        finished.emit(token, error);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Provisioning answer could not be handled : %s", e.what());
    }
}

} // namespace Thingsboard

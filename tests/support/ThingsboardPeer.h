#pragma once

#include "Rig.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mqtt {
class async_client;
}

namespace rig {

// A ThingsBoard server for the tests: mosquitto with our plugin loaded, steered
// by a controller connection of its own. The plugin checks tokens, answers
// provisioning, getTime and OTA chunk requests to the requesting client only,
// and routes nothing between clients; the controller sees every device
// publication and every message delivered to a device, and pushes to one
// device. Devices are named by their access token (the provisioning session by
// "provision"); pushes go to the newest connected session of that name.
class ThingsboardPeer {
public:
    static constexpr const char* kProvisionUser = "provision";

    // One message the peer saw, from or to a device.
    struct Message {
        bool fromDevice = false;
        unsigned long session = 0;
        std::string clientId, token, topic, payload;
    };

    // One accepted login; session ids grow from 1.
    struct Session {
        unsigned long id = 0;
        std::string clientId, token;
        bool connected = false;
    };

    // pluginOptions: further "plugin_opt_..." lines, for the stand-in
    // features that script/server turns on (provisioning by key and secret,
    // consoles).
    explicit ThingsboardPeer(const std::string& dir, const std::string& pluginOptions = "");
    ~ThingsboardPeer();
    ThingsboardPeer(const ThingsboardPeer&) = delete;
    ThingsboardPeer& operator=(const ThingsboardPeer&) = delete;

    // Starts the broker with the plugin and connects the controller.
    bool start();
    void stop();
    // The server goes down and comes back on the same port with the same
    // settings; every device session is gone.
    bool restart();
    Broker& broker() { return *m_broker; }
    int port() const { return m_broker->port(); }
    std::string address() const { return m_broker->address(); }
    std::string log() const { return m_broker->log(); }

    // Server behaviour. Each returns once the plugin has taken it, false when
    // the controller could not hand it over.
    bool setTokens(const std::vector<std::string>& tokens);
    bool addToken(const std::string& token);
    bool removeToken(const std::string& token);

    bool provisionSucceeds(const std::string& token,
                           const std::string& credentialsType = "ACCESS_TOKEN"); // accepts it too
    bool provisionFails(const std::string& errorMsg, const std::string& status = "FAILURE");
    bool provisionAnswers(const std::string& raw); // sent as it is, e.g. garbage
    bool provisionSilent();

    bool setTime(long long unixSeconds); // time of the getTime replies
    bool useClockTime();

    // Chunk requests are served by byte range from the file, or answered with
    // the error text on the error topic; the last call of either wins.
    bool serveFirmware(const std::string& path) { return serveOta("fw", path); }
    bool serveSoftware(const std::string& path) { return serveOta("sw", path); }
    bool failFirmware(const std::string& error) { return failOta("fw", error); }
    bool failSoftware(const std::string& error) { return failOta("sw", error); }

    // From now on attribute requests are answered from these shared attributes
    // (only the requested keys that exist); without it they go unanswered.
    void setSharedAttributes(const nlohmann::json& shared);

    // How a request is answered once shared attributes are set.
    enum class AttributeAnswer {
        Shared,       // {"shared": {...}}, empty when none of the asked keys exist
        BareWhenNone, // {} without "shared" when none of the asked keys exist
        Silent,       // no answer at all
    };
    void setAttributeAnswer(AttributeAnswer answer);

    // Pushes to one device.
    bool send(const std::string& token, const std::string& topic, const std::string& payload);
    bool pushAttributes(const std::string& token, const nlohmann::json& attributes);
    bool pushRpcRequest(const std::string& token, const std::string& id, const std::string& method,
                        const nlohmann::json& params);
    bool pushAttributeResponse(const std::string& token, const std::string& id,
                               const nlohmann::json& response);
    bool drop(const std::string& token); // closes the newest connected session

    // The controller reads no event until resumeEvents() (a minute at most),
    // as on a machine too busy to run it; the server keeps what comes
    // meanwhile. The library serves every connection of the process from the
    // same threads, so no other client of the process sends or receives
    // meanwhile either.
    void pauseEvents();
    void resumeEvents();

    // What was seen.
    std::vector<Message> messages() const;
    std::vector<Message> published(const std::string& token) const; // by the device
    std::vector<Message> delivered(const std::string& token) const; // to the device
    std::vector<Session> sessions() const;
    std::vector<std::string> refused() const; // user names of refused logins
    bool isConnected(const std::string& token) const;
    std::uint64_t bytesSentBy(const std::string& token) const;     // payload bytes published
    std::uint64_t bytesReceivedBy(const std::string& token) const; // payload bytes delivered
    void clearMessages();

    // Bounded waits on what the peer sees.
    std::optional<Message>
    waitForMessage(const std::function<bool(const Message&)>& match,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::optional<Message>
    waitForPublication(const std::string& token, const std::string& topicPrefix,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool waitConnected(const std::string& token,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool waitDisconnected(const std::string& token,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool waitRefused(const std::string& user,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    bool connectController();
    bool control(const std::string& topic, const std::string& payload,
                 const std::string& setting = "");
    bool serveOta(const std::string& kind, const std::string& path);
    bool failOta(const std::string& kind, const std::string& error);
    bool sendTokens();
    void waitWhilePaused();
    void onEvent(const std::string& topic, const std::string& payload);
    void answerAttributeRequest(const Message& request);
    std::string clientIdOf(const std::string& token) const;
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<mqtt::async_client> m_controller;
    std::string m_secret;
    // mosquitto started as root loads its plugin as the user "mosquitto", who
    // may not enter the build folder (a checkout under /root): a copy here.
    TempDir m_pluginDir;
    // The last control message of each setting, handed over again after a restart.
    std::map<std::string, std::pair<std::string, std::string>> m_settings;
    unsigned long m_sessionBase = 0; // session ids start again at 1 in a restarted server

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<std::string> m_tokens;
    std::vector<Message> m_messages;
    std::vector<Session> m_sessions;
    std::vector<std::string> m_refused;
    std::optional<nlohmann::json> m_shared;
    AttributeAnswer m_answer = AttributeAnswer::Shared;
    std::optional<std::chrono::steady_clock::time_point> m_pausedUntil;
};

} // namespace rig

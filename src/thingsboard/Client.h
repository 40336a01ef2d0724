#pragma once

#include "Connector.h"
#include "Log.h"
#include "Shell.h"
#include "Signal.h"
#include "Thread.h"
#include "Timer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Thingsboard {

using json = nlohmann::json;

// The device's ThingsBoard connection as the rest of the daemon sees it: it
// finds the access token (in memory, in the token file beside the program, or
// by provisioning the device), connects and retries, asks for the shared
// attributes after each connection, serves the remote shell and turns the
// server's time into an event.
class Client : private Oskadem::Core::Logger {
public:
    Signal<> connected;
    Signal<const std::string&> connectFailed;
    Signal<> disconnected;
    Signal<> deleted; // the server refused the token
    Signal<const json&> attributesReceived;
    Signal<const std::string&, const std::string&, const json&> rpcRequestReceived;
    Signal<long> timeReceived;

    Client();
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void setUrl(const std::string& url);
    void setName(const std::string& name);
    void setMqttReconnectDelayMaxSec(int seconds);
    void setStorage(const std::string& path);
    void setProfile(const std::string& deviceKey, const std::string& deviceSecret);
    // How long a provisioning exchange may take before it counts as failed.
    void setProvisionWaitMs(int ms);
    std::string name() const;

    // May block for a whole provisioning exchange; `disconnect` ends it.
    void connect();
    // connect() with its attempt on a thread of its own, which keeps `client`
    // until the attempt ends. Returns at once; a disconnect() made after it
    // holds, however late the thread runs. std::system_error: no thread.
    static void connectInBackground(std::shared_ptr<Client> client);
    void disconnect();
    bool isConnected() const;

    void sendTelemetry(const json& telemetry);
    void sendAttributes(const json& attributes);
    void sendRpcResponse(const std::string& id, const json& response);
    Connector& connector();
    void getTime();

    // Where this device's token is kept: beside the program, named by the
    // device and the server's host.
    std::string tokenFile() const;
    // The token a token file holds: its first whitespace-delimited word.
    static std::string readToken(std::istream& file);
    // Far above a real token, a word of some 20 characters.
    static constexpr size_t maxTokenFileBytes = 4096;
    // The token of the file at `path`, read only as a regular file of at most
    // maxTokenFileBytes; false with `why` when it cannot be, errno ENOENT when
    // there is no such file.
    static bool readTokenFile(const std::string& path, std::string& token, std::string& why);

private:
    void attempt();
    void retryLater();
    std::string getToken();
    std::string loadDeviceToken();
    void saveDeviceToken(const std::string& token);
    std::string provisionDevice();

    void onConnected();
    void onConnectFailed(const std::string& reason);
    void onDisconnected();
    void onAttributesReceived(const json& attributes);
    void onRpcRequestReceived(const std::string& method, const std::string& id, const json& params);
    void onRpcResponseReceived(const std::string& method, const std::string& id,
                               const json& params);
    void onRequestAttrbTimerTimeout();
    void serveRpc(const std::string& method, const std::string& id, const json& params);
    void serveShell(const std::string& method, const std::string& id, const json& params);
    void shellWorker();

    mutable CountedMutex m_mutex; // the settings and the token
    std::string m_url;
    std::string m_token;
    std::string m_name;
    std::string m_deviceSecret;
    std::string m_deviceKey;
    std::string m_storage;
    // Why the token file found was not read; it is kept aside before a save.
    std::string m_tokenFileUnread;
    int m_reconnectDelayMaxSec = 0;
    int m_provisionWaitMs = 30000;

public:
    Timer connectTimer;
    Timer attributesTimer;

private:
    std::atomic<bool> m_connected{false};
    // Set by disconnect: no attempt goes on, no retry is scheduled.
    std::atomic<bool> m_stopped{false};
    CountedMutex m_stopMutex; // m_stopped against starting the connector or a retry
    // The connector's connect() under way, made outside the lock: a
    // disconnect() waits for it to return.
    std::condition_variable_any m_connectEnded;
    bool m_connecting = false;
    std::thread::id m_connectingThread;

    // The connect attempt under way, so that only one runs and the client
    // does not go while it does.
    CountedMutex m_attemptMutex;
    std::condition_variable_any m_attemptEnded;
    bool m_attempting = false;
    std::thread::id m_attemptThread;

    Shell m_shell;
    // The remote shell's requests, taken from the MQTT library's thread and
    // served in their order on a thread of their own: "sendCommand" waits
    // for its command a while.
    struct ShellRequest {
        std::string method;
        std::string id;
        json params;
    };
    CountedMutex m_shellMutex; // the queue, the flag and the thread
    std::condition_variable_any m_shellWake;
    std::deque<ShellRequest> m_shellQueue;
    bool m_shellStopping = false;
    std::thread m_shellThread;
    // Last, so it goes first: once it is gone no event reaches the rest.
    Connector m_connector;
};

} // namespace Thingsboard

#pragma once

#include "Thread.h"
#include <mqtt/async_client.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What the broker connection reports, always from a thread of the MQTT library
// (or the connect thread when a connect cannot even be started).
class MQTTClientListener {
public:
    virtual ~MQTTClientListener() = default;
    virtual void onConnected() = 0;
    virtual void onDisconnected() = 0;
    virtual void onSubscribed(const std::string& topic) = 0;
    virtual void onUnsubscribed(const std::string& topic) = 0;
    virtual void onMessageSent(int messageId) = 0;
    virtual void onMessageDelivered(int messageId) = 0;
    virtual void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                                   bool retained) = 0;
    virtual void onConnectFailed(const std::string& reason) = 0;
    virtual void onSubscribeFailed(const std::string& topic) = 0;
    virtual void onUnsubscribeFailed(const std::string& topic) = 0;
    virtual void onMessageSendFailed(int messageId) = 0;
};

// The action listeners run on the library's threads: nothing they call may
// throw back into the library, so each one catches and logs.
class MQTTConnectListener : public virtual mqtt::iaction_listener {
public:
    explicit MQTTConnectListener(MQTTClientListener* listener) : m_listener(listener) {}
    ~MQTTConnectListener() override = default;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

    // The text told to the listener for the return code of a refused connect.
    static std::string reason(int returnCode);

private:
    MQTTClientListener* m_listener;
};

class MQTTDisconnectListener : public virtual mqtt::iaction_listener {
public:
    explicit MQTTDisconnectListener(MQTTClientListener* listener) : m_listener(listener) {}
    ~MQTTDisconnectListener() override = default;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

private:
    MQTTClientListener* m_listener;
};

class MQTTSubscribeListener : public virtual mqtt::iaction_listener {
public:
    explicit MQTTSubscribeListener(MQTTClientListener* listener) : m_listener(listener) {}
    ~MQTTSubscribeListener() override = default;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

private:
    MQTTClientListener* m_listener;
};

class MQTTUnSubscribeListener : public virtual mqtt::iaction_listener {
public:
    explicit MQTTUnSubscribeListener(MQTTClientListener* listener) : m_listener(listener) {}
    ~MQTTUnSubscribeListener() override = default;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

private:
    MQTTClientListener* m_listener;
};

class MQTTPublishListener : public virtual mqtt::iaction_listener {
public:
    explicit MQTTPublishListener(MQTTClientListener* listener) : m_listener(listener) {}
    ~MQTTPublishListener() override = default;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

private:
    MQTTClientListener* m_listener;
};

// The library's message state, kept in memory only. The library calls it from
// its own threads and from the caller's, hence the lock.
class MQTTMemoryPersistence : public virtual mqtt::iclient_persistence {
public:
    ~MQTTMemoryPersistence() override = default;
    void open(const std::string& clientId, const std::string& serverUri) override;
    void close() override;
    void clear() override;
    bool contains_key(const std::string& key) override;
    mqtt::string_collection keys() const override;
    void put(const std::string& key, const std::vector<mqtt::string_view>& buffers) override;
    std::string get(const std::string& key) const override;
    void remove(const std::string& key) override;

private:
    mutable CountedMutex m_mutex;
    std::map<std::string, std::string> m_store;
};

// The thin layer over the library's asynchronous client: settings, one fresh
// library client per connect, and every asynchronous outcome turned into a
// call on the listener. Requests return at once.
//
// The library clients report to a relay that shares the wrapper's core (the
// mqtt::callback overrides below do the same as that relay), so the wrapper
// can go while library threads are still busy.
class MQTTClient : public mqtt::callback {
public:
    explicit MQTTClient(MQTTClientListener* listener);
    ~MQTTClient() override;
    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr msg) override;
    void delivery_complete(mqtt::delivery_token_ptr tok) override;

    void setClientId(const std::string& id);
    void setUrl(const std::string& url);
    void setKeepAlive(int seconds);
    void setEnableServerCertAuth(bool enable);
    void setUsername(const std::string& name);
    void setPassword(const std::string& password);
    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);

    bool connect();
    bool disconnect(int timeoutMs);
    bool subscribe(const std::string& topic, int qos);
    bool unsubscribe(const std::string& topic);
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained);
    bool isConnected() const;
    bool wait(int timeoutMs);

    // A server URI cut where the library cuts it: what comes before the host,
    // the host, and what follows (the port, a path). `named` when the library
    // would look the host up (a name, not an address); `keepName` when it must
    // still get the name after our lookup (TLS sends it to the server and may
    // check the certificate against it; a web socket sends it in its request).
    struct ServerUri {
        std::string head, host, tail;
        bool named = false;
        bool keepName = false;
    };
    static ServerUri splitServerUri(const std::string& uri);
    // The URI with the numeric address in place of the host; false when the
    // library would still have a name to look up in it.
    static bool withAddress(const ServerUri& parts, const std::string& address, std::string& uri);

    // Stops every report to the listener and waits (a few seconds at most) for
    // the reports under way on other threads. An owner that is itself the
    // listener calls this before it goes, so no report reaches it half-destroyed.
    void detachListener();

private:
    // What the library clients and the connect threads refer to: it lives on
    // after this object while any of them still needs it.
    struct Core;

    // `why`, when given, says why a request was not taken.
    template <typename Request>
    bool request(Request&& send, std::string* why = nullptr);
    static void connectTask(std::shared_ptr<Core> core, std::string url, std::string clientId,
                            mqtt::connect_options options);
    static bool libraryUri(const std::string& url, int timeoutMs, std::string& uri);
    static void retire(std::shared_ptr<Core> core, std::shared_ptr<mqtt::async_client> client,
                       mqtt::token_ptr lastToken);
    static void retireQuietly(Core& core, std::shared_ptr<mqtt::async_client> client);

    mutable CountedMutex m_settingsMutex; // the settings below
    std::string m_clientId = "tuvik_mqtt_client";
    std::string m_url;
    mqtt::connect_options m_connectOptions;
    mqtt::ssl_options m_sslOptions;
    mqtt::will_options m_willOptions;
    std::shared_ptr<Core> m_core;
};

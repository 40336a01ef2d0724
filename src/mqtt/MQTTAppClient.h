#pragma once

#include "MQTTClient.h"
#include "MQTTMessage.h"
#include "Signal.h"
#include "Thread.h"
#include "Timer.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace MQTT {

// The daemon's MQTT client: an optional topic base in front of every topic it
// subscribes or publishes (and a filter on what it receives), per-topic
// handlers, reconnection after a loss or a failed connect, and signals.
//
// `connected` and `disconnected` are emitted off the MQTT library's threads,
// one at a time and in the order the connection went through them: a slot of
// one never runs beside, or after a later, slot of the other. So a slot must
// not wait for a later `connected` or `disconnected` of its own client (that
// one comes only once the slot has returned). The other signals and the
// handlers run on the MQTT library's threads.
class Client : public MQTTClientListener {
public:
    using Handler = std::function<void(const Message&)>;

    Client();
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void onConnected() override;
    void onDisconnected() override;
    void onSubscribed(const std::string& topic) override;
    void onUnsubscribed(const std::string& topic) override;
    void onMessageSent(int messageId) override;
    void onMessageDelivered(int messageId) override;
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override;
    void onConnectFailed(const std::string& reason) override;
    void onSubscribeFailed(const std::string& topic) override;
    void onUnsubscribeFailed(const std::string& topic) override;
    void onMessageSendFailed(int messageId) override;

    void setClientId(const std::string& id);
    void setUsername(const std::string& name);
    void setPassword(const std::string& password);
    void setUrl(const std::string& url);
    void setKeepAlive(unsigned int seconds);
    void setBase(const std::string& base);
    void setWill(const std::string& topic, const std::string& payload);
    void setMqttReconnectDelayMaxSec(int seconds);

    bool connect();
    bool disconnect();
    bool isConnected() const;

    void subscribe(const std::string& topic, int qos);
    void subscribe(const std::string& topic, const Handler& handler, int qos);
    template <typename T>
    void subscribe(const std::string& topic, T* object, void (T::*method)(const Message&),
                   int qos) {
        subscribe(topic, Handler([object, method](const Message& m) { (object->*method)(m); }),
                  qos);
    }
    void unsubscribe(const std::string& topic);

    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained);
    // A text literal would fit the JSON overloads as well as the text one.
    bool publish(const std::string& topic, const char* payload, int qos, bool retained) {
        return publish(topic, std::string(payload ? payload : ""), qos, retained);
    }
    bool publish(const std::string& topic, const json& payload, int qos, bool retained);
    bool publish(const std::string& topic, const ordered_json& payload, int qos, bool retained);

    bool publishRPCOk(const std::string& command, const std::string& rpcId, const json& data);
    bool publishRPCError(const std::string& command, const std::string& rpcId, int code,
                         const std::string& desc);

    // The reply to a received RPC request, on its response topic under the
    // base the request came in on, whatever this client's base is now.
    bool publishReply(const Message& request, const json& reply);

    static int random(int lo, int hi);

    // The topic base in front of every topic ("" for none).
    std::string base() const;

    Signal<> connected;
    Signal<const std::string&> connectFailed;
    Signal<> disconnected;
    Signal<const std::string&> subscribed;
    Signal<const std::string&> unsubscribed;
    Signal<int> messageSent;
    Signal<int> messageDelivered;
    Signal<const Message&> messageReceived;

    // Shared with the emission thread and the reconnect timer, which reach
    // the client only through it, and never once the client is going.
    struct Life;

private:
    std::string fullTopic(const std::string& topic) const;
    int reconnectDelay() const;
    bool publishFull(const std::string& topic, const std::string& payload, int qos, bool retained);
    void emitDetached(Signal<> Client::*signal);
    static void emitPending(const std::shared_ptr<Life>& life);
    void replyError(const Message& message, const std::string& text);

    MQTTClient m_wrapper;
    Timer m_timer;
    std::atomic<bool> m_reconnect{false};
    // A disconnect() caller still waits for `disconnected`: the next report of
    // the connection's end, or the call itself when the request is refused.
    std::atomic<bool> m_disconnectOwed{false};
    mutable CountedMutex m_mutex; // the base, the handler table and the delay below
    std::string m_base;
    std::map<std::string, Handler> m_handlers;
    int m_reconnectDelayMaxSec = 0;
    std::shared_ptr<Life> m_life;
};

} // namespace MQTT

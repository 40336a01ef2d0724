#include "MQTTAppClient.h"
#include "Thread.h"

#include "Log.h"
#include "Secret.h"
#include "String.h"
#include "Utils.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <random>
#include <system_error>
#include <thread>

namespace MQTT {

namespace {

constexpr int kShutdownWaitMs = 5000;
constexpr long long kReconnectBaseSec = 5;

} // namespace

struct Client::Life {
    explicit Life(Client* c) : client(c) {}

    CountedMutex mutex;
    std::condition_variable_any idle;
    Client* client;                          // null once the client is going
    std::map<std::thread::id, int> visiting; // threads inside the client through this
    // Connection events not yet emitted, oldest first, and whether a thread
    // is emitting them: one thread at a time, so they reach slots in order.
    std::deque<Signal<> Client::*> pending;
    bool emitting = false;
};

namespace {

// Entry of an emission thread or the timer into the client: none once the
// client has started going, and the client waits for the ones inside.
class Visit {
public:
    explicit Visit(std::shared_ptr<Client::Life> life) : m_life(std::move(life)) {
        std::lock_guard<CountedMutex> lock(m_life->mutex);
        m_client = m_life->client;
        if (m_client)
            ++m_life->visiting[std::this_thread::get_id()];
    }
    ~Visit() {
        if (!m_client)
            return;
        std::lock_guard<CountedMutex> lock(m_life->mutex);
        auto it = m_life->visiting.find(std::this_thread::get_id());
        if (it != m_life->visiting.end() && --it->second == 0)
            m_life->visiting.erase(it);
        m_life->idle.notify_all();
    }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

    Client* client() const { return m_client; }

private:
    std::shared_ptr<Client::Life> m_life;
    Client* m_client = nullptr;
};

const char* boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

Client::Client() : m_wrapper(this), m_timer(Timer::OneShot), m_life(std::make_shared<Life>(this)) {
    std::shared_ptr<Life> life = m_life;
    m_timer.timeout.connect([life] {
        Visit visit(life);
        Client* client = visit.client();
        // A disconnect may have come between the expiry and this call.
        if (client && client->m_reconnect)
            client->connect();
    });
}

Client::~Client() {
    m_reconnect = false;
    m_timer.stop();
    // Owners go away right after this: from here on no report, emission or
    // timer call reaches their slots. Both steps wait (bounded) for the ones
    // under way on other threads.
    m_wrapper.detachListener();
    {
        std::unique_lock<CountedMutex> lock(m_life->mutex);
        m_life->client = nullptr;
        const std::thread::id self = std::this_thread::get_id();
        // A slot destroying its own client cannot wait for itself.
        bool idle = m_life->idle.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs), [&] {
            return m_life->visiting.empty() ||
                   (m_life->visiting.size() == 1 && m_life->visiting.count(self) == 1);
        });
        if (!idle)
            Log::error("[MQTT] ERROR: A connection event is still running after %d ms",
                       kShutdownWaitMs);
    }
    m_timer.stop(); // a report may have started it again meanwhile
    // The wrapper's destructor waits (bounded) for this to complete.
    m_wrapper.disconnect(0);
}

// ---------------------------------------------------------------------------
// Settings

void Client::setClientId(const std::string& id) {
    m_wrapper.setClientId(id);
}

void Client::setUsername(const std::string& name) {
    m_wrapper.setUsername(name);
}

void Client::setPassword(const std::string& password) {
    m_wrapper.setPassword(password);
}

void Client::setUrl(const std::string& url) {
    if (url.compare(0, 6, "ssl://") == 0)
        m_wrapper.setEnableServerCertAuth(true);
    m_wrapper.setUrl(url);
}

void Client::setKeepAlive(unsigned int seconds) {
    m_wrapper.setKeepAlive(static_cast<int>(seconds));
}

void Client::setBase(const std::string& base) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_base = base;
}

void Client::setWill(const std::string& topic, const std::string& payload) {
    m_wrapper.setWill(fullTopic(topic), payload, 0, true);
}

void Client::setMqttReconnectDelayMaxSec(int seconds) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_reconnectDelayMaxSec = seconds;
}

std::string Client::base() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_base;
}

std::string Client::fullTopic(const std::string& topic) const {
    std::string prefix = base();
    return prefix.empty() ? topic : Utils::combinePath(prefix, topic);
}

int Client::reconnectDelay() const {
    int maxExtra;
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        maxExtra = m_reconnectDelayMaxSec;
    }
    return Timer::msFromSeconds(kReconnectBaseSec + random(0, maxExtra));
}

int Client::random(int lo, int hi) {
    if (hi <= 0)
        return 0;
    if (lo > hi)
        std::swap(lo, hi); // an empty range would be undefined for the distribution
    unsigned int seed;
    try {
        std::random_device device("default");
        seed = device();
    } catch (const std::exception&) {
        seed =
            static_cast<unsigned int>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    std::mt19937 generator(seed);
    return std::uniform_int_distribution<int>(lo, hi)(generator);
}

// ---------------------------------------------------------------------------
// Connection

bool Client::connect() {
    Log::debug("[MQTT] Connecting to broker");
    m_reconnect = true;
    return m_wrapper.connect();
}

bool Client::disconnect() {
    m_reconnect = false;
    m_timer.stop();
    // Owed before the request: its completion may be reported before the
    // request returns.
    m_disconnectOwed = true;
    bool accepted = m_wrapper.disconnect(0);
    // Nothing will complete a disconnect that was not accepted (no connection
    // at all, one already lost, or one still being made): tell the waiters
    // ourselves, unless a report of the connection's end already did.
    if (!accepted && m_disconnectOwed.exchange(false))
        emitDetached(&Client::disconnected);
    return accepted;
}

bool Client::isConnected() const {
    return m_wrapper.isConnected();
}

void Client::emitDetached(Signal<> Client::*signal) {
    std::shared_ptr<Life> life = m_life;
    {
        std::lock_guard<CountedMutex> lock(life->mutex);
        if (!life->client)
            return;
        life->pending.push_back(signal);
        if (life->emitting)
            return; // the thread emitting the earlier ones takes this one too
        life->emitting = true;
    }
    try {
        std::thread([life] { emitPending(life); }).detach();
    } catch (const std::system_error& e) {
        // Left queued: the next event's thread emits it, still in order.
        Log::error("[MQTT] ERROR: No thread for a connection event: %s", e.what());
        std::lock_guard<CountedMutex> lock(life->mutex);
        life->emitting = false;
    }
}

void Client::emitPending(const std::shared_ptr<Life>& life) {
    for (;;) {
        Visit visit(life);
        Client* client = visit.client();
        Signal<> Client::*signal;
        {
            std::lock_guard<CountedMutex> lock(life->mutex);
            if (!client || life->pending.empty()) {
                life->pending.clear(); // nobody to hear them once the client is going
                life->emitting = false;
                return;
            }
            signal = life->pending.front();
            life->pending.pop_front();
        }
        // A disconnect() since the connection came up: the owner is not to
        // hear of a connection it has already given up.
        if (signal == &Client::connected && !client->m_reconnect)
            continue;
        try {
            (client->*signal).emit();
        } catch (const std::exception& e) {
            Log::error("[MQTT] ERROR: Connection slot failed: %s", e.what());
        } catch (...) {
            Log::error("[MQTT] ERROR: Connection slot failed");
        }
    }
}

// ---------------------------------------------------------------------------
// Subscriptions and publishing

void Client::subscribe(const std::string& topic, int qos) {
    std::string full = fullTopic(topic);
    if (Log::enabled(Log::Debug))
        Log::debug("[MQTT] Subscribing to (QoS=%d) : %s", qos, String::printable(full).c_str());
    m_wrapper.subscribe(full, qos);
}

void Client::subscribe(const std::string& topic, const Handler& handler, int qos) {
    subscribe(topic, qos);
    std::string full = fullTopic(topic);
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_handlers[full] = handler;
}

void Client::unsubscribe(const std::string& topic) {
    std::string full = fullTopic(topic);
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        auto it = m_handlers.find(full);
        if (it == m_handlers.end())
            return;
        if (Log::enabled(Log::Debug))
            Log::debug("[MQTT] Unsubscribing from : %s,", String::printable(full).c_str());
        m_handlers.erase(it);
    }
    m_wrapper.unsubscribe(full);
}

bool Client::publishFull(const std::string& topic, const std::string& payload, int qos,
                         bool retained) {
    if (Log::enabled(Log::Debug))
        Log::debug("[MQTT] Publishing message (topic=%s, qos=%d, retained=%s) : %s",
                   String::printable(topic).c_str(), qos, boolText(retained),
                   String::printable(Secret::redactedText(payload)).c_str());
    return m_wrapper.publish(topic, payload, qos, retained);
}

bool Client::publish(const std::string& topic, const std::string& payload, int qos, bool retained) {
    return publishFull(fullTopic(topic), payload, qos, retained);
}

// Texts from the device or the board may hold bytes that are not UTF-8: the
// document still goes out, with those bytes replaced, instead of throwing at
// whichever thread happens to publish it.
bool Client::publish(const std::string& topic, const json& payload, int qos, bool retained) {
    return publish(topic, payload.dump(-1, ' ', false, json::error_handler_t::replace), qos,
                   retained);
}

bool Client::publish(const std::string& topic, const ordered_json& payload, int qos,
                     bool retained) {
    return publish(topic, payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace), qos,
                   retained);
}

bool Client::publishRPCOk(const std::string& command, const std::string& rpcId, const json& data) {
    json reply = {{"completed", true}, {"data", data}};
    return publish(Utils::combinePath(command, "/response/" + rpcId), reply, 0, false);
}

bool Client::publishRPCError(const std::string& command, const std::string& rpcId, int code,
                             const std::string& desc) {
    json reply = {{"completed", false},
                  {"error", {{"cmd", command}, {"code", code}, {"desc", desc}}}};
    return publish(Utils::combinePath(command, "/response/" + rpcId), reply, 0, false);
}

bool Client::publishReply(const Message& request, const json& reply) {
    return publishFull(Message::rpcRespTopic(request),
                       reply.dump(-1, ' ', false, json::error_handler_t::replace), 0, false);
}

// ---------------------------------------------------------------------------
// Reports of the broker connection

void Client::onConnected() {
    m_timer.stop();
    if (!m_reconnect) {
        // disconnect() came while this connect was under way and has already
        // told its caller that the client is down: the late connection goes
        // unannounced, or the owner would hold a session nobody wants.
        m_wrapper.disconnect(0);
        return;
    }
    emitDetached(&Client::connected);
}

void Client::onDisconnected() {
    bool owed = m_disconnectOwed.exchange(false);
    if (m_reconnect) {
        m_timer.start(reconnectDelay());
        emitDetached(&Client::disconnected);
    } else if (owed) {
        emitDetached(&Client::disconnected);
    }
    // Otherwise the end of a connection that was never announced, or of one
    // whose disconnect() was already told.
}

void Client::onConnectFailed(const std::string& reason) {
    if (m_reconnect)
        m_timer.start(reconnectDelay());
    connectFailed.emit(reason);
}

void Client::onSubscribed(const std::string& topic) {
    if (Log::enabled(Log::Debug))
        Log::debug("[MQTT] Subscribed to topic: %s", String::printable(topic).c_str());
    subscribed.emit(topic);
}

void Client::onUnsubscribed(const std::string& topic) {
    if (Log::enabled(Log::Debug))
        Log::debug("[MQTT] Unsubscribed from topic: %s", String::printable(topic).c_str());
    unsubscribed.emit(topic);
}

void Client::onMessageSent(int messageId) {
    Log::debug("[MQTT] Message sent : id=%d", messageId);
    messageSent.emit(messageId);
}

void Client::onMessageDelivered(int messageId) {
    Log::debug("[MQTT] Message delivered : id=%d", messageId);
    messageDelivered.emit(messageId);
}

void Client::onSubscribeFailed(const std::string& topic) {
    Log::error("[MQTT] ERROR: Failed to subscribe to topic: %s", String::printable(topic).c_str());
}

void Client::onUnsubscribeFailed(const std::string& topic) {
    Log::error("[MQTT] ERROR: Failed to unsubscribe from topic: %s",
               String::printable(topic).c_str());
}

void Client::onMessageSendFailed(int messageId) {
    Log::error("[MQTT] ERROR: Message send failed : id=%d", messageId);
}

void Client::onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                               bool retained) {
    if (Log::enabled(Log::Debug))
        Log::debug("[MQTT] New message received (topic=%s, qos=%d, retained=%s) : %s",
                   String::printable(topic).c_str(), qos, boolText(retained),
                   String::printable(Secret::redactedText(payload)).c_str());
    std::string text;
    try {
        const std::string prefix = base();
        Message message(topic, payload, qos, retained, prefix);
        if (!prefix.empty() && !message.hasBaseTopic())
            return;
        try {
            // The topic scans below are for the log only.
            if (Log::enabled(Log::Debug)) {
                Log::debug("[MQTT] Message Parsed");
                Log::debug("[MQTT] Topic    : %s", String::printable(topic).c_str());
                Log::debug("[MQTT] Command  : %s", String::printable(message.command()).c_str());
                Log::debug("[MQTT] RPC Id   : %s", String::printable(message.rpcId()).c_str());
                Log::debug("[MQTT] Is RPC   : %d", message.isRpc() ? 1 : 0);
                Log::debug("[MQTT] Payload  : %s",
                           String::printable(Secret::redactedText(payload)).c_str());
            }
            bool found = false;
            Handler handler;
            {
                std::lock_guard<CountedMutex> lock(m_mutex);
                auto it = m_handlers.find(topic);
                if (it != m_handlers.end()) {
                    found = true;
                    handler = it->second;
                }
            }
            // Called outside the lock: a handler may unsubscribe itself.
            if (found) {
                if (Log::enabled(Log::Debug))
                    Log::debug("[MQTT] Subscribed response  : %s",
                               String::printable(topic).c_str());
                handler(message);
            } else {
                messageReceived.emit(message);
            }
            return;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "Unknown exception";
        }
        replyError(message, text);
    } catch (const std::exception& e) {
        Log::error("[MQTT] ERROR: Message could not be handled: %s",
                   String::printable(e.what()).c_str());
    } catch (...) {
        Log::error("[MQTT] ERROR: Message could not be handled");
    }
}

void Client::replyError(const Message& message, const std::string& text) {
    Log::error("[MQTT] ERROR: Invalid JSON received : %s", String::printable(text).c_str());
    // A reply to a reply would go round for ever on a client that also hears
    // the response topics.
    if (message.isRpcResponse())
        return;
    Message reply = Message::makeError(message, text);
    if (message.isRpc())
        publishFull(reply.topic(), reply.payload(), reply.qos(), reply.retained());
    else
        publish(reply.topic(), reply.payload(), reply.qos(), reply.retained());
}

} // namespace MQTT

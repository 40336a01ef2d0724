#include "MQTTClient.h"

#include "HostLookup.h"
#include "Log.h"
#include "String.h"
#include "Thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace {

// Bound of every wait on the way out: a broker that never answers must not
// hold an owner forever.
constexpr int kShutdownWaitMs = 5000;
// An earlier connect thread closes its client (bounded twice by the above)
// before it connects anew.
constexpr int kConnectTurnWaitMs = 30000;
// How long a connection that is closed waits for the answers still due to it.
constexpr int kAnswersWaitMs = 500;

// How deep this thread is in callbacks of the library. The library runs every
// connection's callbacks on the same few threads, so such a thread must never
// be held waiting for another MQTT event.
thread_local int t_libraryCalls = 0;

// Counts the callbacks that have ended. A thread that lets a token go reads it
// first, which orders everything an ended callback did with the token (it is
// handed one by reference) before the token is freed.
std::atomic<unsigned> g_callbacksEnded{0};

struct LibraryCall {
    LibraryCall() { ++t_libraryCalls; }
    ~LibraryCall() {
        --t_libraryCalls;
        g_callbacksEnded.fetch_add(1, std::memory_order_release);
    }
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
};

// An exception must never unwind into the library's C code.
template <typename Report>
void guarded(const char* what, Report&& report) {
    try {
        report();
    } catch (const std::exception& e) {
        Log::error("[MQTTClient] ERROR: %s: %s", what, e.what());
    } catch (...) {
        Log::error("[MQTTClient] ERROR: %s: unknown exception", what);
    }
}

// An answer or a document the library did not take, or took and then
// dropped, is never lost without a word.
void logUnsent(const std::string& topic, const std::string& why) {
    Log::error("[MQTTClient] ERROR: Message not sent (topic=%s) : %s",
               String::printable(topic).c_str(), String::printable(why).c_str());
}

// The library holds at most this many publishes not yet written for a
// client, and refuses more. Its own default, 100, is less than what one burst
// of requests to the Manager brings (its queue alone takes 100), so answers
// went unsent; this bounds the memory a stalled connection may take.
constexpr int kMaxBufferedMessages = 1000;

std::string firstTopic(const mqtt::token& tok) {
    mqtt::const_string_collection_ptr topics = tok.get_topics();
    if (!topics || topics->empty())
        return "";
    return (*topics)[0];
}

// Waits until no request holds the library client but the caller.
void awaitSoleHolder(const std::shared_ptr<mqtt::async_client>& client) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownWaitMs);
    while (client.use_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Destroys a library client once no request holds it any more: a request on
// a library thread must never be the one to destroy it.
void release(std::shared_ptr<mqtt::async_client>& client) {
    if (!client)
        return;
    awaitSoleHolder(client);
    client.reset();
}

bool waitBounded(const mqtt::token_ptr& tok, int ms) {
    if (!tok)
        return true;
    try {
        return tok->wait_for(ms);
    } catch (const std::exception&) {
        return true; // completed, with an error
    }
}

// Forwards every report to the owner's listener until it is closed; closing
// waits for the reports under way on other threads.
class MQTTListenerGate final : public MQTTClientListener {
public:
    explicit MQTTListenerGate(MQTTClientListener* listener) : m_listener(listener) {}

    void onConnected() override {
        m_lastConnectFailed = false;
        pass([](MQTTClientListener& l) { l.onConnected(); });
    }
    void onDisconnected() override {
        pass([](MQTTClientListener& l) { l.onDisconnected(); });
    }
    void onSubscribed(const std::string& topic) override {
        pass([&](MQTTClientListener& l) { l.onSubscribed(topic); });
    }
    void onUnsubscribed(const std::string& topic) override {
        pass([&](MQTTClientListener& l) { l.onUnsubscribed(topic); });
    }
    void onMessageSent(int messageId) override {
        pass([&](MQTTClientListener& l) { l.onMessageSent(messageId); });
    }
    void onMessageDelivered(int messageId) override {
        pass([&](MQTTClientListener& l) { l.onMessageDelivered(messageId); });
    }
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override {
        pass([&](MQTTClientListener& l) { l.onMessageReceived(topic, payload, qos, retained); });
    }
    void onConnectFailed(const std::string& reason) override {
        m_lastConnectFailed = true;
        pass([&](MQTTClientListener& l) { l.onConnectFailed(reason); });
    }
    void onSubscribeFailed(const std::string& topic) override {
        pass([&](MQTTClientListener& l) { l.onSubscribeFailed(topic); });
    }
    void onUnsubscribeFailed(const std::string& topic) override {
        pass([&](MQTTClientListener& l) { l.onUnsubscribeFailed(topic); });
    }
    void onMessageSendFailed(int messageId) override {
        pass([&](MQTTClientListener& l) { l.onMessageSendFailed(messageId); });
    }

    // Whether the latest connect attempt ended in failure (a retry follows it).
    bool lastConnectFailed() const { return m_lastConnectFailed; }

    void close() {
        std::unique_lock<CountedMutex> lock(m_mutex);
        m_listener = nullptr;
        const std::thread::id self = std::this_thread::get_id();
        // A report on this very thread (the owner going away from inside one
        // of its own slots) cannot be waited for.
        bool idle = m_idle.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs), [&] {
            return m_busy.empty() || (m_busy.size() == 1 && m_busy.count(self) == 1);
        });
        if (!idle)
            Log::error("[MQTTClient] ERROR: A report is still running after %d ms",
                       kShutdownWaitMs);
    }

private:
    template <typename Report>
    void pass(Report&& report) {
        MQTTClientListener* listener;
        const std::thread::id self = std::this_thread::get_id();
        {
            std::lock_guard<CountedMutex> lock(m_mutex);
            listener = m_listener;
            if (!listener)
                return;
            ++m_busy[self];
        }
        guarded("Listener failed", [&] { report(*listener); });
        std::lock_guard<CountedMutex> lock(m_mutex);
        if (--m_busy[self] == 0)
            m_busy.erase(self);
        m_idle.notify_all();
    }

    CountedMutex m_mutex;
    std::condition_variable_any m_idle;
    MQTTClientListener* m_listener;
    std::map<std::thread::id, int> m_busy;
    std::atomic<bool> m_lastConnectFailed{false};
};

// The callback object of every library client. It lives with the shared core,
// not with the wrapper, so a library thread still running a callback never
// reaches a destroyed wrapper.
class MQTTCallbackRelay final : public mqtt::callback {
public:
    explicit MQTTCallbackRelay(MQTTClientListener& listener) : m_listener(listener) {}

    void connected(const std::string&) override {
        LibraryCall mark;
        m_listener.onConnected();
    }
    void connection_lost(const std::string&) override {
        LibraryCall mark;
        m_listener.onDisconnected();
    }
    void message_arrived(mqtt::const_message_ptr msg) override {
        LibraryCall mark;
        guarded("Message report failed", [&] {
            // References into the library's message: the receiver copies what it keeps.
            static const std::string none;
            const std::string& topic = msg ? msg->get_topic() : none;
            const std::string& payload = msg ? msg->get_payload_str() : none;
            int qos = msg ? msg->get_qos() : 0;
            bool retained = msg ? msg->is_retained() : false;
            m_listener.onMessageReceived(topic, payload, qos, retained);
        });
    }
    void delivery_complete(mqtt::delivery_token_ptr tok) override {
        LibraryCall mark;
        m_listener.onMessageDelivered(tok ? tok->get_message_id() : 0);
    }

private:
    MQTTClientListener& m_listener;
};

} // namespace

// ---------------------------------------------------------------------------
// Action listeners

std::string MQTTConnectListener::reason(int returnCode) {
    switch (returnCode) {
    case 0:
        return "Connection accepted";
    case 1:
        return "Unacceptable protocol version";
    case 2:
        return "Identifier rejected";
    case 3:
        return "Service unavailable";
    case 4:
        return "Bad user name or password";
    case 5:
        return "Not authorized";
    case -1:
        return "Connection timeout";
    default:
        return "Unknown reason";
    }
}

void MQTTConnectListener::on_failure(const mqtt::token& tok) {
    LibraryCall mark;
    if (!m_listener)
        return;
    guarded("Connect report failed",
            [&] { m_listener->onConnectFailed(reason(tok.get_return_code())); });
}

// The connected callback reports the connection; the library may also call
// this more than once for one connect.
void MQTTConnectListener::on_success(const mqtt::token&) {}

void MQTTDisconnectListener::on_failure(const mqtt::token&) {
    LibraryCall mark;
    Log::error("[MQTTClient] Disconnect failed.");
}

void MQTTDisconnectListener::on_success(const mqtt::token&) {
    LibraryCall mark;
    if (!m_listener)
        return;
    guarded("Disconnect report failed", [&] { m_listener->onDisconnected(); });
}

void MQTTSubscribeListener::on_failure(const mqtt::token& tok) {
    LibraryCall mark;
    if (!m_listener)
        return;
    guarded("Subscribe report failed", [&] { m_listener->onSubscribeFailed(firstTopic(tok)); });
}

void MQTTSubscribeListener::on_success(const mqtt::token& tok) {
    LibraryCall mark;
    if (!m_listener)
        return;
    guarded("Subscribe report failed", [&] { m_listener->onSubscribed(firstTopic(tok)); });
}

void MQTTUnSubscribeListener::on_failure(const mqtt::token& tok) {
    LibraryCall mark;
    if (!m_listener)
        return;
    guarded("Unsubscribe report failed", [&] { m_listener->onUnsubscribeFailed(firstTopic(tok)); });
}

void MQTTUnSubscribeListener::on_success(const mqtt::token& tok) {
    LibraryCall mark;
    if (!m_listener)
        return;
    guarded("Unsubscribe report failed", [&] { m_listener->onUnsubscribed(firstTopic(tok)); });
}

void MQTTPublishListener::on_failure(const mqtt::token& tok) {
    LibraryCall mark;
    // Taken, then dropped (the connection went before it was written): said
    // here with its topic, since the id of a QoS 0 message names nothing.
    guarded("Publish report failed", [&] {
        auto delivery = dynamic_cast<const mqtt::delivery_token*>(&tok);
        mqtt::const_message_ptr message = delivery ? delivery->get_message() : nullptr;
        logUnsent(message ? message->get_topic() : std::string(),
                  mqtt::exception::error_str(tok.get_return_code()));
    });
    if (!m_listener)
        return;
    guarded("Publish report failed",
            [&] { m_listener->onMessageSendFailed(tok.get_message_id()); });
}

void MQTTPublishListener::on_success(const mqtt::token& tok) {
    LibraryCall mark;
    if (!m_listener)
        return;
    guarded("Publish report failed", [&] { m_listener->onMessageSent(tok.get_message_id()); });
}

// ---------------------------------------------------------------------------
// Persistence

void MQTTMemoryPersistence::open(const std::string&, const std::string&) {}

void MQTTMemoryPersistence::close() {}

void MQTTMemoryPersistence::clear() {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_store.clear();
}

bool MQTTMemoryPersistence::contains_key(const std::string& key) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_store.count(key) != 0;
}

mqtt::string_collection MQTTMemoryPersistence::keys() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    mqtt::string_collection result;
    for (const auto& entry : m_store)
        result.push_back(entry.first);
    return result;
}

void MQTTMemoryPersistence::put(const std::string& key,
                                const std::vector<mqtt::string_view>& buffers) {
    // Sized once: the library hands every command over in several pieces.
    std::size_t size = 0;
    for (const mqtt::string_view& buffer : buffers)
        size += buffer.size();
    std::string bytes;
    bytes.reserve(size);
    for (const mqtt::string_view& buffer : buffers)
        bytes.append(buffer.data(), buffer.size());
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_store[key] = std::move(bytes);
}

namespace {

// The library keeps each request it has taken but not yet sent under a key of
// these stems, and a library client created on the store takes over those of
// the one it replaces.
bool isQueuedRequest(const std::string& key) {
    return key.compare(0, 2, "c-") == 0 || key.compare(0, 3, "c5-") == 0;
}

} // namespace

std::string MQTTMemoryPersistence::get(const std::string& key) const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    auto it = m_store.find(key);
    if (it == m_store.end())
        throw mqtt::persistence_exception(-2, "MQTTMemoryPersistance::get(): Key not found.");
    if (!isQueuedRequest(key))
        return it->second;
    // The library (1.3.12) refuses to read back a request whose last topic
    // ends the record, as an unsubscribe's does, frees it, and its send thread
    // then crashes on the null left in its place. A byte after the record,
    // which it never reads, keeps that topic's end inside.
    std::string bytes;
    bytes.reserve(it->second.size() + 1);
    bytes.append(it->second);
    bytes.push_back('\0');
    return bytes;
}

void MQTTMemoryPersistence::remove(const std::string& key) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    auto it = m_store.find(key);
    if (it == m_store.end())
        throw mqtt::persistence_exception(-2);
    m_store.erase(it);
}

// ---------------------------------------------------------------------------
// The wrapper

struct MQTTClient::Core {
    explicit Core(MQTTClientListener* listener)
        : gate(listener), relay(gate), connectListener(&gate), disconnectListener(&gate),
          subscribeListener(&gate), unsubscribeListener(&gate), publishListener(&gate) {}

    MQTTListenerGate gate;
    MQTTCallbackRelay relay;
    MQTTConnectListener connectListener;
    MQTTDisconnectListener disconnectListener;
    MQTTSubscribeListener subscribeListener;
    MQTTUnSubscribeListener unsubscribeListener;
    MQTTPublishListener publishListener;
    MQTTMemoryPersistence persistence;

    // One connect thread at a time. A turn, not a lock: it is held across
    // calls into the library, which no lock of ours may be.
    Semaphore connectTurn{"", 1, 1};

    // The library client, the tokens and the closing flag. Never held while
    // calling the library, which runs some callbacks under its own lock, nor
    // while a token goes.
    CountedMutex mutex;
    std::shared_ptr<mqtt::async_client> client;
    mqtt::token_ptr lastToken;
    bool closing = false;
    // Tokens the last one replaced. The library calls a token's listener,
    // goes on using the token, and lets go of its own reference last of all:
    // ours is released only after that, so the token is never freed under
    // the library's feet.
    std::vector<mqtt::token_ptr> replaced;
    size_t nextSweep = 0; // the count of replaced tokens that starts a sweep

    // Waits, up to `ms` in all, for the answers still due to the requests
    // made on `client`. The library drops, and never frees, an answer that
    // it reads from a socket it is closing meanwhile: a connection is closed
    // once its answers are in.
    void awaitAnswers(const mqtt::async_client* retiring, int ms) {
        const mqtt::iasync_client* client = retiring;
        std::vector<mqtt::token_ptr> due;
        {
            std::lock_guard<CountedMutex> lock(mutex);
            for (const mqtt::token_ptr& t : replaced) {
                if (t->get_client() == client)
                    due.push_back(t);
            }
            if (lastToken && lastToken->get_client() == client)
                due.push_back(lastToken);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (const mqtt::token_ptr& t : due) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waitBounded(t, static_cast<int>(left.count())))
                return;
        }
    }

    // Makes `tok` the last token.
    void holdLast(mqtt::token_ptr tok) {
        std::vector<mqtt::token_ptr> done;
        {
            std::lock_guard<CountedMutex> lock(mutex);
            if (lastToken)
                replaced.push_back(std::move(lastToken));
            lastToken = std::move(tok);
            // Swept once the list has doubled: a few steps per request.
            if (replaced.size() >= nextSweep) {
                auto libraryDone = std::stable_partition(
                    replaced.begin(), replaced.end(),
                    [](const mqtt::token_ptr& t) { return t.use_count() > 1; });
                done.assign(std::make_move_iterator(libraryDone),
                            std::make_move_iterator(replaced.end()));
                replaced.erase(libraryDone, replaced.end());
                nextSweep = 2 * replaced.size() + 16;
            }
        }
        if (!done.empty())
            g_callbacksEnded.load(std::memory_order_acquire);
    }
};

namespace {

// Without TLS in use, OpenSSL's tables and error strings would be loaded for
// nothing (a few MB of the daemon's pages); OpenSSL 3 initialises itself at
// the first TLS connection. The library's global set-up makes its locks anew,
// so it must come before any use of the library in the process, whoever the
// user: it runs while the program starts.
//
// The library records every function entry and exit in an in-memory trace at
// its default level, a third of its cost per message; only errors are kept
// unless someone debugging the library asks for its trace with its own
// variables (MQTT_C_CLIENT_TRACE, MQTT_C_CLIENT_TRACE_LEVEL), which it reads
// when its first client is created.
const bool g_libraryReady = [] {
    MQTTAsync_init_options options = MQTTAsync_init_options_initializer;
    options.do_openssl_init = 0;
    MQTTAsync_global_init(&options);
    if (!std::getenv("MQTT_C_CLIENT_TRACE") && !std::getenv("MQTT_C_CLIENT_TRACE_LEVEL"))
        MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    return true;
}();

// The library clients of the process, for wakeReceiver.
struct LiveClients {
    CountedMutex mutex;
    std::vector<std::weak_ptr<mqtt::async_client>> clients;
};

LiveClients& liveClients() {
    // Never destroyed: connect threads may still run at the program's exit.
    static LiveClients* instance = new LiveClients;
    return *instance;
}

void addLiveClient(const std::shared_ptr<mqtt::async_client>& client) {
    LiveClients& live = liveClients();
    std::lock_guard<CountedMutex> lock(live.mutex);
    auto& all = live.clients;
    all.erase(std::remove_if(all.begin(), all.end(), [](const auto& c) { return c.expired(); }),
              all.end());
    all.push_back(client);
}

std::shared_ptr<mqtt::async_client> connectedSibling(const mqtt::async_client* self) {
    LockCheck::none("MQTTClient sibling");
    LiveClients& live = liveClients();
    std::vector<std::weak_ptr<mqtt::async_client>> clients;
    {
        std::lock_guard<CountedMutex> lock(live.mutex);
        clients = live.clients;
    }
    // Asked outside the lock: the question is a call into the library.
    for (const auto& weak : clients) {
        std::shared_ptr<mqtt::async_client> client = weak.lock();
        if (client && client.get() != self && client->is_connected())
            return client;
    }
    return nullptr;
}

// The library serves all its clients from one receive thread, which polls the
// sockets it knew when the poll began, for up to a second, and takes a socket
// whose TCP connect completed only once a poll has ended. So a connection made
// beside one that is up and quiet waited about two seconds before it even sent
// its CONNECT. A reply on the quiet connection ends the poll: an unsubscribe
// from a topic nobody uses (and no broker forwards anywhere) brings one. A few
// of them in the first tenth of a second of a connect take a loopback connect
// through in milliseconds. They are packets on someone else's connection (a
// server may count each as activity), so they stop once the quick rounds are
// over, none go out for a retry after a failed attempt (the server is away,
// not slow to be noticed), and the process sends at most kWakeBudget of them.
constexpr int kWakeBudget = 10;
std::atomic<int> g_wakesLeft{kWakeBudget};

bool takeWake() {
    int left = g_wakesLeft.load();
    while (left > 0 && !g_wakesLeft.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

void wakeReceiver(const mqtt::token_ptr& connecting, const mqtt::async_client* self) {
    static const std::string kWakeTopic = "$wendro/wake";
    // Pauses after each packet: about 110 ms in all.
    static const int kPausesMs[] = {5, 5, 10, 10, 20, 20, 40};
    for (int pauseMs : kPausesMs) {
        if (!connecting || connecting->is_complete())
            return;
        std::shared_ptr<mqtt::async_client> sibling = connectedSibling(self);
        if (!sibling || !takeWake())
            return;
        LockCheck::none("MQTTClient wake-up");
        try {
            sibling->unsubscribe(kWakeTopic);
        } catch (const std::exception&) {
            // Lost meanwhile: the next round takes another.
        }
        sibling.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

} // namespace

MQTTClient::MQTTClient(MQTTClientListener* listener) : m_core(std::make_shared<Core>(listener)) {
    (void)g_libraryReady;
    m_connectOptions.set_keep_alive_interval(20);
    m_connectOptions.set_clean_session(true);
    m_connectOptions.set_connect_timeout(5);
}

MQTTClient::~MQTTClient() {
    LockCheck::none("MQTTClient::~MQTTClient");
    std::shared_ptr<mqtt::async_client> client;
    mqtt::token_ptr lastToken;
    {
        std::lock_guard<CountedMutex> lock(m_core->mutex);
        m_core->closing = true; // no connect thread installs a client any more
        client = std::move(m_core->client);
        lastToken = m_core->lastToken;
    }
    m_core->gate.close();
    if (t_libraryCalls > 0) {
        // Inside a library callback the waits below would hold the library's
        // thread: the connection is closed on a thread of its own.
        try {
            std::thread(&MQTTClient::retire, m_core, client, lastToken).detach();
            return;
        } catch (const std::system_error& e) {
            Log::error("[MQTTClient] ERROR: No thread to close the connection: %s", e.what());
        }
    }
    retire(m_core, std::move(client), lastToken);
}

void MQTTClient::retire(std::shared_ptr<Core> core, std::shared_ptr<mqtt::async_client> client,
                        mqtt::token_ptr lastToken) {
    LockCheck::none("MQTTClient retire");
    // The tokens outlive the library client: the library may still be
    // signalling a completed token when a waiter wakes up.
    mqtt::token_ptr disconnectToken;
    try {
        if (lastToken && !lastToken->is_complete() && !waitBounded(lastToken, kShutdownWaitMs))
            Log::error("[MQTTClient] ERROR: The last request did not complete in %d ms",
                       kShutdownWaitMs);
        if (client && client->is_connected()) {
            awaitSoleHolder(client);
            core->awaitAnswers(client.get(), kAnswersWaitMs);
            try {
                disconnectToken = client->disconnect(500, nullptr, core->disconnectListener);
            } catch (const mqtt::exception&) {
            }
            if (!waitBounded(disconnectToken, kShutdownWaitMs))
                Log::error("[MQTTClient] ERROR: Disconnect did not complete in %d ms",
                           kShutdownWaitMs);
        }
        release(client);
    } catch (const std::exception& e) {
        Log::error("[MQTTClient] ERROR: Closing the connection failed: %s", e.what());
    }
}

void MQTTClient::retireQuietly(Core& core, std::shared_ptr<mqtt::async_client> client) {
    LockCheck::none("MQTTClient retire");
    if (!client)
        return;
    // A replaced connection is not a lost one: its end is told to no one,
    // or the owner would start reconnecting over the new connection. The
    // token outlives the library client, as in retire().
    mqtt::token_ptr tok;
    if (client->is_connected()) {
        awaitSoleHolder(client); // no request on it is still being made
        core.awaitAnswers(client.get(), kAnswersWaitMs);
        try {
            tok = client->disconnect(500);
        } catch (const mqtt::exception&) {
        }
        if (!waitBounded(tok, kShutdownWaitMs))
            Log::error("[MQTTClient] ERROR: Disconnect did not complete in %d ms", kShutdownWaitMs);
    }
    // The library may report the old client's pending requests on this
    // thread while it goes.
    release(client);
}

void MQTTClient::detachListener() {
    m_core->gate.close();
}

void MQTTClient::connected(const std::string& cause) {
    m_core->relay.connected(cause);
}

void MQTTClient::connection_lost(const std::string& cause) {
    m_core->relay.connection_lost(cause);
}

void MQTTClient::message_arrived(mqtt::const_message_ptr msg) {
    m_core->relay.message_arrived(std::move(msg));
}

void MQTTClient::delivery_complete(mqtt::delivery_token_ptr tok) {
    m_core->relay.delivery_complete(std::move(tok));
}

void MQTTClient::setClientId(const std::string& id) {
    std::lock_guard<CountedMutex> lock(m_settingsMutex);
    m_clientId = id;
}

void MQTTClient::setUrl(const std::string& url) {
    std::lock_guard<CountedMutex> lock(m_settingsMutex);
    m_url = url;
}

void MQTTClient::setKeepAlive(int seconds) {
    std::lock_guard<CountedMutex> lock(m_settingsMutex);
    m_connectOptions.set_keep_alive_interval(seconds);
}

void MQTTClient::setEnableServerCertAuth(bool enable) {
    std::lock_guard<CountedMutex> lock(m_settingsMutex);
    m_sslOptions.set_enable_server_cert_auth(enable);
    m_connectOptions.set_ssl(m_sslOptions);
}

void MQTTClient::setUsername(const std::string& name) {
    std::lock_guard<CountedMutex> lock(m_settingsMutex);
    m_connectOptions.set_user_name(name);
}

void MQTTClient::setPassword(const std::string& password) {
    std::lock_guard<CountedMutex> lock(m_settingsMutex);
    m_connectOptions.set_password(password);
}

void MQTTClient::setWill(const std::string& topic, const std::string& payload, int qos,
                         bool retained) {
    std::lock_guard<CountedMutex> lock(m_settingsMutex);
    m_willOptions = mqtt::will_options(topic, payload, qos, retained);
    m_connectOptions.set_will(m_willOptions);
}

bool MQTTClient::connect() {
    LockCheck::none("MQTTClient::connect");
    std::string url, clientId;
    mqtt::connect_options options;
    {
        std::lock_guard<CountedMutex> lock(m_settingsMutex);
        url = m_url;
        clientId = m_clientId;
        options = m_connectOptions;
    }
    try {
        // Detached: the thread needs nothing but the shared core.
        std::thread(&MQTTClient::connectTask, m_core, std::move(url), std::move(clientId),
                    std::move(options))
            .detach();
    } catch (const std::system_error& e) {
        Log::error("[MQTTClient] ERROR: No thread to connect: %s", e.what());
        m_core->gate.onConnectFailed("Unknown reason");
    }
    return true;
}

MQTTClient::ServerUri MQTTClient::splitServerUri(const std::string& uri) {
    struct Scheme {
        const char* prefix;
        bool keepName;
        bool webSocket;
    };
    static const Scheme kSchemes[] = {
        {"tcp://", false, false},  {"mqtt://", false, false}, {"ssl://", true, false},
        {"mqtts://", true, false}, {"ws://", true, true},     {"wss://", true, true},
    };
    ServerUri out;
    size_t start = 0;
    bool webSocket = false;
    if (uri.find("://") != std::string::npos) {
        const Scheme* scheme = nullptr;
        for (const Scheme& s : kSchemes) {
            if (uri.compare(0, std::strlen(s.prefix), s.prefix) == 0) {
                scheme = &s;
                break;
            }
        }
        if (!scheme) {
            out.head = uri; // refused by the library before any lookup
            return out;
        }
        start = std::strlen(scheme->prefix);
        out.keepName = scheme->keepName;
        webSocket = scheme->webSocket;
    }
    // As the library reads it: the port follows the last colon, unless that
    // colon lies inside an IPv6 address in brackets, which are not part of
    // the host; a web socket's path starts at the first slash.
    size_t end = uri.size();
    if (webSocket)
        end = std::min(end, uri.find('/', start));
    size_t hostEnd = end;
    const size_t colon = uri.rfind(':', end == 0 ? 0 : end - 1);
    if (colon != std::string::npos && colon >= start) {
        const size_t close = uri.rfind(']', end == 0 ? 0 : end - 1);
        const bool inBrackets = uri.compare(start, 1, "[") == 0 && close != std::string::npos &&
                                close >= start && colon < close;
        if (!inBrackets)
            hostEnd = colon;
    }
    size_t hostStart = start;
    if (hostStart < hostEnd && uri[hostStart] == '[')
        ++hostStart;
    if (hostEnd > hostStart && uri[hostEnd - 1] == ']' && uri[start] == '[')
        --hostEnd;
    out.head = uri.substr(0, hostStart);
    out.host = uri.substr(hostStart, hostEnd - hostStart);
    out.tail = uri.substr(hostEnd);
    // No host at all is the library's to refuse.
    out.named = !out.host.empty() && !HostLookup::isNumeric(out.host);
    return out;
}

bool MQTTClient::withAddress(const ServerUri& parts, const std::string& address, std::string& uri) {
    const bool bracketed = !parts.head.empty() && parts.head.back() == '[';
    const bool v6 = address.find(':') != std::string::npos;
    uri = parts.head + (v6 && !bracketed ? "[" + address + "]" : address) + parts.tail;
    // A host text no name can have (say a stray bracket) would still leave
    // the library something to look up.
    return !splitServerUri(uri).named;
}

// The library looks a broker's name up on its one send thread, under the
// lock that all its connections share: a resolver that never answers would
// hold every connection of the daemon for its whole give-up time. So the
// name is looked up here first, and the library gets the address. TLS and
// web sockets need the name itself (it goes to the server, and a certificate
// may be checked against it), and the library takes no separate address: for
// them our lookup only makes sure the name answers before the library asks.
bool MQTTClient::libraryUri(const std::string& url, int timeoutMs, std::string& uri) {
    uri = url;
    const ServerUri parts = splitServerUri(url);
    if (!parts.named)
        return true;
    const HostLookup::Answer answer = HostLookup::resolve(parts.host, timeoutMs);
    if (!answer.found) {
        Log::error("[MQTTClient] ERROR: Cannot look up '%s': %s",
                   String::printable(parts.host).c_str(), answer.error.c_str());
        return false;
    }
    if (!parts.keepName && !withAddress(parts, answer.address, uri)) {
        Log::error("[MQTTClient] ERROR: Cannot put the address of '%s' in its place",
                   String::printable(parts.host).c_str());
        return false;
    }
    if (Log::enabled(Log::Debug))
        Log::debug("[MQTTClient] '%s' is %s", String::printable(parts.host).c_str(),
                   answer.address.c_str());
    return true;
}

void MQTTClient::connectTask(std::shared_ptr<Core> core, std::string url, std::string clientId,
                             mqtt::connect_options options) {
    struct Turn {
        Semaphore& semaphore;
        bool held;
        void release() {
            if (held)
                semaphore.Post(1);
            held = false;
        }
        ~Turn() { release(); }
    } serial{core->connectTurn, core->connectTurn.Wait(kConnectTurnWaitMs)};
    if (!serial.held) {
        Log::error("[MQTTClient] ERROR: An earlier connect still runs after %d ms",
                   kConnectTurnWaitMs);
        core->gate.onConnectFailed("Unknown reason");
        return;
    }
    const bool retry = core->gate.lastConnectFailed();
    std::shared_ptr<mqtt::async_client> fresh, previous;
    mqtt::token_ptr connecting;
    {
        std::lock_guard<CountedMutex> lock(core->mutex);
        if (core->closing)
            return; // the destructor closes whatever is left
        previous = std::move(core->client);
    }
    // The old library client must be gone before the new one opens the shared
    // store: it still removes its finished commands from it while it lives.
    LockCheck::none("MQTTClient::connect");
    guarded("Retiring a client failed", [&] { retireQuietly(*core, std::move(previous)); });
    // A name that does not answer within the connect timeout fails the
    // attempt as a broker that does not answer would.
    std::string uri;
    bool known = false;
    guarded("Looking up the broker failed", [&] {
        const auto limit =
            std::chrono::duration_cast<std::chrono::milliseconds>(options.get_connect_timeout());
        known = libraryUri(url, static_cast<int>(limit.count()), uri);
    });
    if (!known) {
        serial.release(); // the owner's slots run in the report
        core->gate.onConnectFailed(MQTTConnectListener::reason(-1));
        return;
    }
    bool installed = false;
    std::string failure; // reported once the lock is let go
    try {
        mqtt::create_options created(MQTTVERSION_DEFAULT);
        created.set_max_buffered_messages(kMaxBufferedMessages);
        fresh = std::make_shared<mqtt::async_client>(uri, clientId, created, &core->persistence);
        fresh->set_callback(core->relay);
        {
            std::lock_guard<CountedMutex> lock(core->mutex);
            if (!core->closing) {
                core->client = fresh;
                installed = true;
            }
        }
        if (installed) {
            mqtt::token_ptr tok = fresh->connect(options, nullptr, core->connectListener);
            core->holdLast(tok);
            addLiveClient(fresh);
            connecting = tok;
        }
    } catch (const mqtt::exception& e) {
        Log::error("[MQTTClient] ERROR: Cannot connect to '%s': %s", String::printable(url).c_str(),
                   String::printable(e.what()).c_str());
        failure = MQTTConnectListener::reason(e.get_return_code());
    } catch (const std::exception& e) {
        Log::error("[MQTTClient] ERROR: Cannot connect to '%s': %s", String::printable(url).c_str(),
                   String::printable(e.what()).c_str());
        failure = "Unknown reason";
    }
    const mqtt::async_client* self = fresh.get();
    guarded("Releasing a client failed", [&] {
        if (installed)
            fresh.reset(); // the core holds it
        else
            release(fresh);
    });
    serial.release();
    if (!failure.empty())
        core->gate.onConnectFailed(failure);
    if (connecting && !retry)
        guarded("Waking the receiver failed", [&] { wakeReceiver(connecting, self); });
}

template <typename Request>
bool MQTTClient::request(Request&& send, std::string* why) {
    std::shared_ptr<mqtt::async_client> client;
    {
        std::lock_guard<CountedMutex> lock(m_core->mutex);
        client = m_core->client;
    }
    if (!client) {
        if (why)
            *why = "no connection";
        return false;
    }
    mqtt::token_ptr tok;
    try {
        tok = send(*client, *m_core);
    } catch (const std::exception& e) {
        if (why)
            *why = e.what();
        return false;
    }
    m_core->holdLast(std::move(tok));
    return true;
}

bool MQTTClient::disconnect(int timeoutMs) {
    LockCheck::none("MQTTClient::disconnect");
    return request([&](mqtt::async_client& client, Core& core) {
        return client.disconnect(timeoutMs, nullptr, core.disconnectListener);
    });
}

bool MQTTClient::subscribe(const std::string& topic, int qos) {
    LockCheck::none("MQTTClient::subscribe");
    return request([&](mqtt::async_client& client, Core& core) {
        return client.subscribe(topic, qos, nullptr, core.subscribeListener);
    });
}

bool MQTTClient::unsubscribe(const std::string& topic) {
    LockCheck::none("MQTTClient::unsubscribe");
    return request([&](mqtt::async_client& client, Core& core) {
        return client.unsubscribe(topic, nullptr, core.unsubscribeListener);
    });
}

bool MQTTClient::publish(const std::string& topic, const std::string& payload, int qos,
                         bool retained) {
    LockCheck::none("MQTTClient::publish");
    std::string why;
    bool taken = request(
        [&](mqtt::async_client& client, Core& core) -> mqtt::token_ptr {
            return client.publish(mqtt::make_message(topic, payload, qos, retained), nullptr,
                                  core.publishListener);
        },
        &why);
    if (!taken)
        logUnsent(topic, why);
    return taken;
}

bool MQTTClient::isConnected() const {
    LockCheck::none("MQTTClient::isConnected");
    std::shared_ptr<mqtt::async_client> client;
    {
        std::lock_guard<CountedMutex> lock(m_core->mutex);
        client = m_core->client;
    }
    return client && client->is_connected();
}

bool MQTTClient::wait(int timeoutMs) {
    LockCheck::none("MQTTClient::wait");
    mqtt::token_ptr tok;
    {
        std::lock_guard<CountedMutex> lock(m_core->mutex);
        tok = m_core->lastToken;
    }
    if (!tok)
        return false;
    try {
        if (tok->is_complete())
            return true;
        if (t_libraryCalls > 0)
            timeoutMs = 0; // only a test on a library thread, never a wait
        if (timeoutMs < 0) {
            tok->wait();
            return true;
        }
        if (timeoutMs == 0)
            return tok->try_wait();
        return tok->wait_for(static_cast<long>(timeoutMs));
    } catch (const std::exception&) {
        return false;
    }
}

#include "ThingsboardPeer.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace rig {

namespace {

// The broker runs without anonymous access, so the controller logs in under this name with
// m_secret as its password; the plugin gets the same secret as plugin_opt_controller_secret.
const char* const kControllerUser = "tbpeer-controller";
// How long a connect, disconnect or acknowledged control publication may take before it counts as
// failed.
const auto kControlLimit = std::chrono::seconds(5);
// The upper bound on a pause, so a test that never resumes cannot hold the callback thread
// forever.
const auto kPauseLimit = std::chrono::minutes(1);

// Four 32-bit values from std::random_device, each printed as 8 hex digits, give a 32-character
// secret; part has 9 bytes to hold the eight digits plus the terminating NUL.
std::string randomSecret() {
    std::random_device device;
    std::string secret;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof(part), "%08x", static_cast<unsigned>(device()));
        secret += part;
    }
    return secret;
}

// The plugin's events: session, client id, user name and topic, each ended by
// a NUL, then the payload.
bool splitEvent(const std::string& payload, std::vector<std::string>& fields, std::string& rest) {
    // Exactly four fields come out on success. Example: "3\0cid\0tok\0t/x\0abc" gives
    // {"3","cid","tok","t/x"} and rest "abc"; the payload may contain NULs itself, since rest is
    // everything after the fourth. With fewer than four NULs it returns false, and rest is left
    // untouched.
    std::size_t at = 0;
    fields.clear();
    for (int i = 0; i < 4; ++i) {
        std::size_t end = payload.find('\0', at);
        if (end == std::string::npos)
            return false;
        fields.push_back(payload.substr(at, end - at));
        at = end + 1;
    }
    rest = payload.substr(at);
    return true;
}

// compare clamps the compared length to the text's size, so a text shorter than the prefix
// compares unequal and gives false.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// m_pluginDir is built before this body runs, so the plugin copy can go into it. Mode 0644 lets
// the broker's own user read the copy.
ThingsboardPeer::ThingsboardPeer(const std::string& dir, const std::string& pluginOptions)
    : m_secret(randomSecret()) {
    const std::string plugin = m_pluginDir.file("thingsboard_peer.so");
    if (!writeFile(plugin, readFile(WENDRO_THINGSBOARD_PLUGIN), 0644))
        throw std::runtime_error("Cannot copy the ThingsBoard peer's plugin");
    Broker::Options options;
    options.anonymous = false;
    // Every event waits for the controller however far behind it falls (a
    // loaded machine): past the broker's default of 1000 waiting messages a
    // client, it drops them, and the record would miss what devices sent.
    // No limit at all (0) is no use here: this broker then closes the
    // connection of every client whose publication is denied, as all are.
    options.extraConfig = std::string("max_queued_messages 1000000\nplugin ") + plugin +
                          "\nplugin_opt_controller_secret " + m_secret + "\n" + pluginOptions;
    // The broker is only configured here; start() launches it.
    m_broker = std::make_unique<Broker>(dir, options);
}

ThingsboardPeer::~ThingsboardPeer() {
    stop();
}

// The controller connects only once the broker runs; if it fails, the broker keeps running until
// stop() or the destructor.
bool ThingsboardPeer::start() {
    return m_broker->start() && connectController();
}

bool ThingsboardPeer::connectController() {
    try {
        // Assigning a new client replaces any earlier one, so a restart starts from a fresh client
        // object.
        m_controller = std::make_unique<mqtt::async_client>(address(), "tbpeer-controller");
        // The callback blocks in waitWhilePaused while events are paused. Exceptions, such as
        // std::stoul on a bad session field, become test failures instead of escaping into the
        // library.
        m_controller->set_message_callback([this](mqtt::const_message_ptr message) {
            try {
                waitWhilePaused();
                onEvent(message->get_topic(), message->get_payload_str());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "ThingsBoard peer event: " << e.what();
            }
        });
        auto options = mqtt::connect_options_builder()
                           .mqtt_version(MQTTVERSION_3_1_1)
                           .clean_session(true)
                           .user_name(kControllerUser)
                           .password(m_secret)
                           .finalize();
        // Success needs both the connect token to finish within kControlLimit and the client to
        // report itself connected.
        return m_controller->connect(options)->wait_for(kControlLimit) &&
               m_controller->is_connected();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "ThingsBoard peer controller: " << e.what();
        return false;
    }
}

void ThingsboardPeer::stop() {
    resumeEvents(); // the disconnect needs the library's reading thread
    // Disconnect errors are swallowed, since stop() also runs from the destructor. The client is
    // dropped either way.
    if (m_controller) {
        try {
            if (m_controller->is_connected())
                m_controller->disconnect()->wait_for(kControlLimit);
        } catch (const std::exception&) {
        }
        m_controller.reset();
    }
    // The broker goes down after the controller has left it.
    m_broker->stop();
}

bool ThingsboardPeer::restart() {
    // A device may have its CONNACK before the controller has the event of
    // its session, which the old server would take down with it: session
    // numbers and the record would then miss it. The broker sends the
    // acknowledgement of a control message after the events queued before
    // it, and Paho hands those over first. (A server stopped already has
    // nothing in flight.)
    if (m_controller && m_controller->is_connected())
        control("tbpeer/ctl/sync", "");
    stop();
    {
        // Every old session counts as gone, and the base rises to the highest id seen. Example:
        // sessions 1 to 3 were seen, so the base becomes 3 and the new server's session 1 is
        // recorded as 4. Ids already include the old base, so repeated restarts keep growing.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Session& session : m_sessions) {
            session.connected = false;
            m_sessionBase = std::max(m_sessionBase, session.id);
        }
    }
    // Wakes waitDisconnected callers for the sessions just closed.
    m_changed.notify_all();
    if (!m_broker->restart() || !connectController())
        return false;
    // The settings are copied so the lock is not held while each control call publishes and waits.
    // Holding it would block onEvent, which needs m_mutex. Replay uses no setting name, so
    // m_settings stays as it is; it runs in key order and stops at the first failure.
    std::map<std::string, std::pair<std::string, std::string>> settings;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        settings = m_settings;
    }
    for (const auto& [setting, message] : settings) {
        if (!control(message.first, message.second))
            return false;
    }
    return true;
}

bool ThingsboardPeer::control(const std::string& topic, const std::string& payload,
                              const std::string& setting) {
    if (!m_controller)
        return false;
    // The setting is recorded before the publish, so even one that fails here is sent again after
    // a restart.
    if (!setting.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_settings[setting] = {topic, payload};
    }
    try {
        // The plugin acts on the message before the broker acknowledges it.
        auto token = m_controller->publish(topic, payload.data(), payload.size(), 1, false);
        // QoS 1, not retained: the wait ends with the broker's acknowledgement or after
        // kControlLimit.
        return token->wait_for(kControlLimit);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "ThingsBoard peer control " << topic << ": " << e.what();
        return false;
    }
}

// Each change sends the whole table, one token per line, sorted and without duplicates because it
// is a std::set; an empty set sends an empty payload. The table is stored as the "tokens" setting,
// so a restart resends the latest one.
bool ThingsboardPeer::sendTokens() {
    std::string table;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& token : m_tokens)
            table += token + "\n";
    }
    return control("tbpeer/ctl/tokens", table, "tokens");
}

bool ThingsboardPeer::setTokens(const std::vector<std::string>& tokens) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tokens = std::set<std::string>(tokens.begin(), tokens.end());
    }
    return sendTokens();
}

bool ThingsboardPeer::addToken(const std::string& token) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tokens.insert(token);
    }
    return sendTokens();
}

bool ThingsboardPeer::removeToken(const std::string& token) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tokens.erase(token);
    }
    return sendTokens();
}

// The token is accepted first, so a device using the returned credentials can log in; if that
// fails, no answer is sent.
bool ThingsboardPeer::provisionSucceeds(const std::string& token,
                                        const std::string& credentialsType) {
    nlohmann::json answer = {
        {"status", "SUCCESS"}, {"credentialsType", credentialsType}, {"credentialsValue", token}};
    return addToken(token) && provisionAnswers(answer.dump());
}

bool ThingsboardPeer::provisionFails(const std::string& errorMsg, const std::string& status) {
    nlohmann::json answer = {{"status", status}, {"errorMsg", errorMsg}};
    return provisionAnswers(answer.dump());
}

// The answer and provisionSilent share the "provision" setting, so only the later of the two is
// replayed after a restart.
bool ThingsboardPeer::provisionAnswers(const std::string& raw) {
    return control("tbpeer/ctl/provision/answer", raw, "provision");
}

bool ThingsboardPeer::provisionSilent() {
    return control("tbpeer/ctl/provision/silence", "", "provision");
}

// setTime and useClockTime share the "time" setting; an empty payload is what useClockTime sends.
bool ThingsboardPeer::setTime(long long unixSeconds) {
    return control("tbpeer/ctl/time", std::to_string(unixSeconds), "time");
}

bool ThingsboardPeer::useClockTime() {
    return control("tbpeer/ctl/time", "", "time");
}

// An empty error is sent before the file path. Error and file are kept as separate settings per
// kind, e.g. "fw/error" and "fw/file".
bool ThingsboardPeer::serveOta(const std::string& kind, const std::string& path) {
    return control("tbpeer/ctl/" + kind + "/error", "", kind + "/error") &&
           control("tbpeer/ctl/" + kind + "/file", path, kind + "/file");
}

bool ThingsboardPeer::failOta(const std::string& kind, const std::string& error) {
    return control("tbpeer/ctl/" + kind + "/error", error, kind + "/error");
}

// Stored locally only: attribute requests are answered by this class itself in
// answerAttributeRequest, not by the plugin.
void ThingsboardPeer::setSharedAttributes(const nlohmann::json& shared) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shared = shared;
}

void ThingsboardPeer::setAttributeAnswer(AttributeAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = answer;
}

// Scans from the newest session, so the latest connected session with the token wins; returns ""
// when none is connected.
std::string ThingsboardPeer::clientIdOf(const std::string& token) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_sessions.rbegin(); it != m_sessions.rend(); ++it) {
        if (it->connected && it->token == token)
            return it->clientId;
    }
    return "";
}

bool ThingsboardPeer::send(const std::string& token, const std::string& topic,
                           const std::string& payload) {
    std::string clientId = clientIdOf(token);
    if (clientId.empty())
        return false;
    // The plugin's send request is the client id, NUL, topic, NUL, then the payload. It is not a
    // setting, so a restart does not repeat it.
    std::string request = clientId;
    request += '\0';
    request += topic;
    request += '\0';
    request += payload;
    return control("tbpeer/ctl/send", request);
}

bool ThingsboardPeer::pushAttributes(const std::string& token, const nlohmann::json& attributes) {
    return send(token, "v1/devices/me/attributes", attributes.dump());
}

bool ThingsboardPeer::pushRpcRequest(const std::string& token, const std::string& id,
                                     const std::string& method, const nlohmann::json& params) {
    nlohmann::json request = {{"method", method}, {"params", params}};
    return send(token, "v1/devices/me/rpc/request/" + id, request.dump());
}

bool ThingsboardPeer::pushAttributeResponse(const std::string& token, const std::string& id,
                                            const nlohmann::json& response) {
    return send(token, "v1/devices/me/attributes/response/" + id, response.dump());
}

bool ThingsboardPeer::drop(const std::string& token) {
    std::string clientId = clientIdOf(token);
    return !clientId.empty() && control("tbpeer/ctl/kick", clientId);
}

void ThingsboardPeer::pauseEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a deadline is set; waitWhilePaused enforces it on the callback thread.
    m_pausedUntil = std::chrono::steady_clock::now() + kPauseLimit;
}

void ThingsboardPeer::resumeEvents() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pausedUntil.reset();
    }
    m_changed.notify_all();
}

void ThingsboardPeer::waitWhilePaused() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Once the deadline has passed, m_pausedUntil stays set but the wait returns at once, so
    // events flow again without a resume. The predicate ends the wait early on resumeEvents.
    if (m_pausedUntil)
        m_changed.wait_until(lock, *m_pausedUntil, [&] { return !m_pausedUntil; });
}

void ThingsboardPeer::onEvent(const std::string& topic, const std::string& payload) {
    std::vector<std::string> fields;
    std::string rest;
    if (!startsWith(topic, "tbpeer/ev/") || !splitEvent(payload, fields, rest))
        return;
    // 10 is the length of "tbpeer/ev/", so kind is what follows it, e.g. "connect".
    std::string kind = topic.substr(10);
    unsigned long session = std::stoul(fields[0]);
    std::optional<Message> attributeRequest;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Session 0 is left as it is; every other id is moved past the sessions of earlier
        // servers.
        if (session != 0)
            session += m_sessionBase;
        if (kind == "connect") {
            // The user name of the login is recorded as the session's token.
            m_sessions.push_back({session, fields[1], fields[2], true});
        } else if (kind == "disconnect") {
            for (Session& s : m_sessions) {
                if (s.id == session)
                    s.connected = false;
            }
        } else if (kind == "refuse") {
            m_refused.push_back(fields[2]);
        } else if (kind == "publish" || kind == "deliver") {
            Message message{kind == "publish", session, fields[1], fields[2], fields[3], rest};
            // Attribute requests are answered only once shared attributes are set; that happens
            // after the lock is released, because answerAttributeRequest takes m_mutex itself and
            // publishes.
            if (message.fromDevice && m_shared &&
                startsWith(message.topic, "v1/devices/me/attributes/request/"))
                attributeRequest = message;
            m_messages.push_back(std::move(message));
        }
    }
    m_changed.notify_all();
    if (attributeRequest)
        answerAttributeRequest(*attributeRequest);
}

void ThingsboardPeer::answerAttributeRequest(const Message& request) {
    nlohmann::json shared = nlohmann::json::object();
    AttributeAnswer answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        answer = m_answer;
        // The answer mode and attributes are read again under the lock, since a test may change
        // them between the event and this call.
        if (!m_shared || !m_shared->is_object() || answer == AttributeAnswer::Silent)
            return;
        // Invalid JSON parses to a discarded value, which is no object, so the whole shared set is
        // returned.
        nlohmann::json asked = nlohmann::json::parse(request.payload, nullptr, false);
        if (asked.is_object() && asked.contains("sharedKeys") && asked["sharedKeys"].is_string()) {
            std::string keys = asked["sharedKeys"];
            std::size_t at = 0;
            // Splits on commas, taking the last piece up to the end. Example: shared {"a":1} and
            // sharedKeys "a,z" give {"shared":{"a":1}}, since "z" is skipped; "" yields one empty
            // key.
            while (at <= keys.size()) {
                std::size_t end = keys.find(',', at);
                if (end == std::string::npos)
                    end = keys.size();
                std::string key = keys.substr(at, end - at);
                if (m_shared->contains(key))
                    shared[key] = (*m_shared)[key];
                at = end + 1;
            }
        } else {
            shared = *m_shared;
        }
    }
    // The request id is whatever follows the last '/' of the request topic.
    std::string id = request.topic.substr(request.topic.rfind('/') + 1);
    std::string message = request.clientId;
    message += '\0';
    message += "v1/devices/me/attributes/response/" + id;
    message += '\0';
    // Example: with only "z" asked, BareWhenNone sends {}, while Shared sends {"shared":{}}.
    bool bare = shared.empty() && answer == AttributeAnswer::BareWhenNone;
    message += bare ? std::string("{}") : nlohmann::json({{"shared", shared}}).dump();
    // On the controller's own callback thread: hand it over without waiting.
    try {
        m_controller->publish("tbpeer/ctl/send", message.data(), message.size(), 1, false);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "ThingsBoard peer attribute response: " << e.what();
    }
}

// Returns a copy taken under the lock, so callers filter it without holding m_mutex.
std::vector<ThingsboardPeer::Message> ThingsboardPeer::messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

std::vector<ThingsboardPeer::Message> ThingsboardPeer::published(const std::string& token) const {
    std::vector<Message> result;
    for (const Message& m : messages()) {
        if (m.fromDevice && m.token == token)
            result.push_back(m);
    }
    return result;
}

std::vector<ThingsboardPeer::Message> ThingsboardPeer::delivered(const std::string& token) const {
    std::vector<Message> result;
    for (const Message& m : messages()) {
        if (!m.fromDevice && m.token == token)
            result.push_back(m);
    }
    return result;
}

std::vector<ThingsboardPeer::Session> ThingsboardPeer::sessions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions;
}

std::vector<std::string> ThingsboardPeer::refused() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
}

bool ThingsboardPeer::isConnected(const std::string& token) const {
    return !clientIdOf(token).empty();
}

// Counts payload bytes only, not topics, over messages recorded since the last clearMessages.
std::uint64_t ThingsboardPeer::bytesSentBy(const std::string& token) const {
    std::uint64_t total = 0;
    for (const Message& m : published(token))
        total += m.payload.size();
    return total;
}

std::uint64_t ThingsboardPeer::bytesReceivedBy(const std::string& token) const {
    std::uint64_t total = 0;
    for (const Message& m : delivered(token))
        total += m.payload.size();
    return total;
}

void ThingsboardPeer::clearMessages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
}

// The condition runs under m_mutex, so it may read members directly. Notifications come from
// onEvent, restart and resumeEvents; the result is the condition's last value.
bool ThingsboardPeer::waitFor(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, condition);
}

std::optional<ThingsboardPeer::Message>
ThingsboardPeer::waitForMessage(const std::function<bool(const Message&)>& match,
                                std::chrono::milliseconds limit) {
    // Gives the first match in recorded order, messages seen before the call included, or nullopt
    // at the limit.
    std::optional<Message> found;
    waitFor(
        [&] {
            for (const Message& m : m_messages) {
                if (match(m)) {
                    found = m;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

std::optional<ThingsboardPeer::Message>
ThingsboardPeer::waitForPublication(const std::string& token, const std::string& topicPrefix,
                                    std::chrono::milliseconds limit) {
    return waitForMessage(
        [&](const Message& m) {
            return m.fromDevice && m.token == token && startsWith(m.topic, topicPrefix);
        },
        limit);
}

bool ThingsboardPeer::waitConnected(const std::string& token, std::chrono::milliseconds limit) {
    return waitFor(
        [&] {
            for (const Session& s : m_sessions) {
                if (s.connected && s.token == token)
                    return true;
            }
            return false;
        },
        limit);
}

// Also true at once for a token that never connected.
bool ThingsboardPeer::waitDisconnected(const std::string& token, std::chrono::milliseconds limit) {
    return waitFor(
        [&] {
            for (const Session& s : m_sessions) {
                if (s.connected && s.token == token)
                    return false;
            }
            return true;
        },
        limit);
}

// Compares the refused login's user name exactly.
bool ThingsboardPeer::waitRefused(const std::string& user, std::chrono::milliseconds limit) {
    return waitFor(
        [&] {
            for (const std::string& r : m_refused) {
                if (r == user)
                    return true;
            }
            return false;
        },
        limit);
}

} // namespace rig

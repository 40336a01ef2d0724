/*
 * Keeps the device's one MQTT session with ThingsBoard: settings are stored under a mutex and
 * copied into the MQTT client only when connect() runs, which logs in with the token as user name
 * and an empty password. Each time the session comes up, the attribute, attribute response, RPC
 * request and firmware error topics are subscribed again. Every incoming message is first counted
 * as received, attribute messages are checked next, and then the topic picks which signal gets the
 * payload. Outgoing sends build a topic, turn the JSON into compact text and go through publish(),
 * which counts bytes only when the client took them. Traffic, disconnections and failed connects
 * all go into the Statistics instance shared for statisticsPath().
 */
#include "Connector.h"
#include "Thread.h"

#include "Json.h"
#include "Secret.h"
#include "String.h"
#include "Utils.h"

#include <climits>
#include <exception>
#include <stdexcept>

namespace Thingsboard {

namespace {

// Used only for publishing; incoming topics are matched against the constants below.
const char kTelemetryTopic[] = "v1/devices/me/telemetry";
// Compared with == on receipt, because every attribute response topic also contains this text.
const char kAttributesTopic[] = "v1/devices/me/attributes";
// Matched with contains(), so it covers every response topic with its request id after it, such as
// "v1/devices/me/attributes/response/7".
const char kAttributesResponse[] = "v1/devices/me/attributes/response";
// Only a common part of both RPC directions; "request" or "response" elsewhere in the topic
// decides which handler runs.
const char kRpcTopics[] = "v1/devices/me/rpc";

// A plain substring search, not a prefix test: the text may appear anywhere in the topic.
bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Texts from the board (a command's output, say) may be anything but UTF-8;
// they go out with replacement characters rather than not at all.
std::string text(const json& value, int indent = -1) {
    // An indent of -1 gives one compact line, and ensure_ascii false leaves non-ASCII text as it
    // is; the replace handler puts U+FFFD where bytes are not valid UTF-8, where the default
    // handler would throw type_error.
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Why an attribute message is not taken: nothing of it is applied when the
// parsed value is not what the server sent (or no value at all), and the log
// says so rather than the message going as null or with one of two values.
std::string attributesFault(const MQTT::Message& message) {
    // Checked before the null test, so a message refused for its depth is reported for its depth
    // and not as invalid JSON.
    if (message.tooDeep())
        return "JSON nested deeper than " + std::to_string(Json::MaxDepth) + " levels";
    // A null value comes either from a literal "null" payload or from a payload that did not
    // parse, so the payload is parsed again to tell the two apart.
    if (message.json().is_null()) {
        // "null" itself reads as null; only a text that is no JSON is refused.
        json value;
        std::string error;
        if (!Json::parse(message.payload(), value, &error))
            // The parser quotes the input, which may be part of a credential.
            return "not valid JSON (" + Secret::parseError(error) + ")";
        // An empty result means no fault: a payload of "null" goes on and is emitted as a null
        // value.
        return "";
    }
    // The parsed value keeps only one value for a repeated key, so the raw payload is scanned for
    // duplicates; for {"a":1,"a":2} the fault reads "'a' is given twice".
    const std::string twice = Json::duplicateKey(message.payload());
    if (!twice.empty())
        return "'" + twice + "' is given twice";
    return "";
}

// The id is the text after the last slash: "v1/devices/me/rpc/request/42" gives "42", and a topic
// with no slash is returned whole.
std::string idOf(const std::string& topic) {
    std::string::size_type pos = topic.rfind('/');
    return pos == std::string::npos ? topic : topic.substr(pos + 1);
}

} // namespace

// The shared statistics are set up in the initializer, before any MQTT event is wired to this
// object.
Connector::Connector()
    : Oskadem::Core::Logger("Thingsboard::Connector"),
      m_stats(Statistics::shared(statisticsPath())) {
    // Each client event is forwarded to a member handler; the lambdas capture this, which relies
    // on the client going first at destruction as the header describes.
    m_mqtt.connected.connect([this] { onConnected(); });
    m_mqtt.disconnected.connect([this] { onDisconnected(); });
    m_mqtt.messageReceived.connect([this](const MQTT::Message& m) { onMessageReceived(m); });
    m_mqtt.connectFailed.connect([this](const std::string& reason) { onConnectFailed(reason); });
}

Connector::~Connector() = default;

std::string Connector::statisticsPath() {
    std::string path = Utils::getHomePath() + "/.config/wendro/tb-stats.json";
    // The suffix is always appended, so front() always has a character; only a relative home path,
    // such as "user", gives a path without a leading '/', and that path is placed under the
    // program's directory.
    if (path.front() != '/')
        path = Utils::combinePath(Utils::getAppPath(), path);
    return path;
}

// ---------------------------------------------------------------------------
// Configuration and connection

void Connector::setUrl(const std::string& url) {
    // The same lock is taken by connect() to copy all three settings together.
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_url = url;
}

void Connector::setToken(const std::string& token) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_token = token;
}

void Connector::setMqttReconnectDelayMaxSec(int seconds) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_reconnectDelayMaxSec = seconds;
}

void Connector::connect() {
    std::string url, token;
    int delayMax;
    {
        // Copied under the lock and used outside it, so calls into the MQTT client never hold
        // m_mutex.
        std::lock_guard<CountedMutex> lock(m_mutex);
        url = m_url;
        token = m_token;
        delayMax = m_reconnectDelayMaxSec;
    }
    // A missing url or token only logs; the client is not touched and keeps whatever it was given
    // before.
    if (url.empty()) {
        log(Log::Error, "ERROR: Cannot connect without valid url.");
        return;
    }
    if (token.empty()) {
        log(Log::Error, "ERROR: Cannot connect without valid token.");
        return;
    }
    m_mqtt.setUrl(url);
    // ThingsBoard's access-token login: the token is the MQTT user name and the password stays
    // empty.
    m_mqtt.setUsername(token);
    m_mqtt.setMqttReconnectDelayMaxSec(delayMax);
    m_mqtt.setPassword("");
    m_mqtt.connect();
}

void Connector::disconnect() {
    m_mqtt.disconnect();
}

// Set only in onConnected after the subscriptions and cleared in onDisconnected.
bool Connector::isConnected() const {
    return m_connected.load();
}

Statistics& Connector::stats() const {
    return *m_stats;
}

// ---------------------------------------------------------------------------
// Publishing

int Connector::nextRequestId() {
    // The loop starts from the loaded value; compare_exchange_weak reloads current whenever it
    // fails, so concurrent callers each get a distinct id.
    int current = m_requestId.load();
    int next;
    do {
        // From 0 the first id is 1, and after INT_MAX it wraps to 1, so ids stay positive and no
        // overflow occurs.
        next = current == INT_MAX ? 1 : current + 1;
    } while (!m_requestId.compare_exchange_weak(current, next));
    return next;
}

void Connector::publish(const std::string& topic, const std::string& payload, int qos) {
    // What the library refuses (its buffer of waiting commands full, or no
    // connection) never leaves: only what it took counts as sent.
    if (m_mqtt.publish(topic, payload, qos, false))
        count(payload.size(), 0, 0, 0);
}

// Counting never throws into its caller: a Statistics failure is logged, so a send or an MQTT
// event handler runs on.
void Connector::count(std::uint64_t tx, std::uint64_t rx, std::uint32_t disconnections,
                      std::uint32_t failedConnect) {
    try {
        m_stats->update(tx, rx, disconnections, failedConnect);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Traffic could not be counted : %s", e.what());
    }
}

void Connector::sendTelemetry(const json& telemetry) {
    // nlohmann's empty() is true for null and for an empty object or array; sendAttributes has no
    // such check.
    if (telemetry.empty()) {
        log(Log::Warning, "Skipping telemetry send, empty message");
        return;
    }
    log(Log::Debug, "Sending 'telemetry' message");
    publish(kTelemetryTopic, text(telemetry), 0);
}

void Connector::sendAttributes(const json& attributes) {
    log(Log::Debug, "Sending 'attributes' message");
    publish(kAttributesTopic, text(attributes), 0);
}

void Connector::sendRpcResponse(const std::string& id, const json& response) {
    log(Log::Debug, "Sending 'RPC response' message : id=%s", String::printable(id).c_str());
    publish("v1/devices/me/rpc/response/" + id, text(response), 0);
}

void Connector::sendRpcRequest(const std::string& method, const json& params) {
    // Each request gets a new id from nextRequestId in its topic; params are redacted only for the
    // log line and go out unredacted.
    std::string topic = String::format("v1/devices/me/rpc/request/%d", nextRequestId());
    // The check keeps the indented dump from being built when debug logging is off.
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Sending 'RPC request' message : method=%s params=%s",
            String::printable(method).c_str(), text(Secret::redacted(params), 4).c_str());
    publish(topic, text(json{{"method", method}, {"params", params}}), 0);
}

void Connector::requestAttributes(const std::vector<std::string>& keys) {
    std::string topic = String::format("v1/devices/me/attributes/request/%d", nextRequestId());
    json request = json::object();
    // With no keys the request is {}, and with keys "a" and "b" it is {"sharedKeys":"a,b"}.
    if (!keys.empty())
        request["sharedKeys"] = String::join(keys, ",");
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Requesting attributes from server : %s %s",
            String::printable(topic).c_str(), text(request, 4).c_str());
    publish(topic, text(request), 0);
}

void Connector::sendFirmwareChunkRequest(int requestId, int chunkId, int chunkSize) {
    log(Log::Debug, "Requesting firmware chunk : requestId=%d, chunkId=%d, chunkSize=%d", requestId,
        chunkId, chunkSize);
    // The payload is the chunk size as a bare JSON number, so 1024 goes out as "1024"; chunk
    // requests use QoS 1, unlike every other send here.
    publish(String::format("v2/fw/request/%d/chunk/%d", requestId, chunkId), json(chunkSize).dump(),
            1);
}

void Connector::sendSoftwareChunkRequest(int requestId, int chunkId, int chunkSize) {
    log(Log::Debug, "Requesting software chunk : requestId=%d, chunkId=%d, chunkSize=%d", requestId,
        chunkId, chunkSize);
    publish(String::format("v2/sw/request/%d/chunk/%d", requestId, chunkId), json(chunkSize).dump(),
            1);
}

// ---------------------------------------------------------------------------
// Events of the MQTT client

void Connector::onConnected() {
    try {
        log(Log::Debug, "Connected to Thingsboard");
        // Subscriptions are made again on every connection, and m_connected and the connected
        // signal follow only after them.
        m_mqtt.subscribe("v1/devices/me/attributes", 0);
        m_mqtt.subscribe("v1/devices/me/attributes/response/+", 0);
        m_mqtt.subscribe("v1/devices/me/rpc/request/+", 0);
        m_mqtt.subscribe("v2/fw/error", 0);
        m_connected = true;
        connected.emit();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Connection could not be handled : %s", e.what());
    }
}

void Connector::onDisconnected() {
    try {
        log(Log::Debug, "Disconnected from Thingsboard");
        m_connected = false;
        disconnected.emit();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Disconnection could not be handled : %s", e.what());
    }
    // Outside the try, so the disconnection is counted even when a slot throws.
    count(0, 0, 1, 0);
}

void Connector::onConnectFailed(const std::string& reason) {
    try {
        log(Log::Error, "ERROR: Failed to connect : %s", String::printable(reason).c_str());
        connectFailed.emit(reason);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Failed connect could not be handled : %s", e.what());
    }
    // Also outside the try, so a failed connect is counted even when a slot throws.
    count(0, 0, 0, 1);
}

void Connector::onMessageReceived(const MQTT::Message& message) {
    const std::string& topic = message.topic();
    // Counted before any check, so dropped messages still count as received traffic.
    count(0, message.payload().size(), 0, 0);
    try {
        // Only attribute messages are checked; RPC and firmware payloads are checked by their own
        // handlers or not at all.
        if (topic == kAttributesTopic || contains(topic, kAttributesResponse)) {
            const std::string fault = attributesFault(message);
            if (!fault.empty()) {
                log(Log::Error, "ERROR: Dropped message on %s : %s",
                    String::printable(topic).c_str(), String::printable(fault).c_str());
                return;
            }
        }
        if (topic == kAttributesTopic) {
            if (Log::enabled(Log::Debug))
                log(Log::Debug, "Received attributes update : %s",
                    String::printable(topic).c_str());
            attributesReceived.emit(message.json());
        } else if (contains(topic, kAttributesResponse)) {
            if (Log::enabled(Log::Debug))
                log(Log::Debug, "Received attributes response : %s",
                    String::printable(topic).c_str());
            const json& response = message.json();
            // Only the "shared" member is forwarded; a response that is not an object or lacks it
            // emits nothing.
            if (response.is_object() && response.contains("shared"))
                attributesReceived.emit(response.at("shared"));
        } else if (contains(topic, kRpcTopics)) {
            // "request" is tested first, so a topic containing both words goes to
            // processRpcRequest.
            if (contains(topic, "request"))
                processRpcRequest(topic, message.payload());
            else if (contains(topic, "response"))
                processRpcResponse(topic, message.payload());
        } else if (contains(topic, "v2/fw/error")) {
            // Firmware and software payloads are passed on raw, without parsing.
            firmwareErrorReceived.emit(message.payload());
        } else if (contains(topic, "v2/fw/response")) {
            firmwareChunkReceived.emit(message.payload());
        } else if (contains(topic, "v2/sw/error")) {
            softwareErrorReceived.emit(message.payload());
        } else if (contains(topic, "v2/sw/response")) {
            softwareChunkReceived.emit(message.payload());
        }
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not process message on %s : %s",
            String::printable(topic).c_str(), String::printable(e.what()).c_str());
    }
}

void Connector::processRpcRequest(const std::string& topic, const std::string& payload) {
    try {
        std::string id = idOf(topic);
        json request = Json::parseOrThrow(payload);
        // Non-const operator[] inserts null for a missing key, and get<std::string> then throws
        // type_error; a non-object payload throws already at operator[].
        std::string method = request["method"].get<std::string>();
        // Without "params" the slots get a null value.
        json params = request.contains("params") ? request["params"] : json();
        if (Log::enabled(Log::Debug))
            log(Log::Debug,
                "Received from Server -> Device RPC request : method=%s, id=%s, params=%s",
                String::printable(method).c_str(), String::printable(id).c_str(),
                text(Secret::redacted(params), 4).c_str());
        // The emit is inside the try, so an exception from a slot is logged by the catch below
        // like a parse error.
        rpcRequestReceived.emit(method, id, params);
    } catch (const std::exception& e) {
        // The parser quotes the input, which may be part of a credential.
        log(Log::Error, "ERROR: Could not process RPC request : %s",
            String::printable(Secret::parseError(e.what())).c_str());
    }
}

void Connector::processRpcResponse(const std::string& topic, const std::string& payload) {
    try {
        std::string id = idOf(topic);
        json response = Json::parseOrThrow(payload);
        // Read the same way as a request: a missing or non-string "method" throws and only the log
        // sees it.
        std::string method = response["method"].get<std::string>();
        json params = response.contains("params") ? response["params"] : json();
        if (Log::enabled(Log::Debug))
            log(Log::Debug,
                "Received from Server -> Device RPC response : method=%s, id=%s, params=%s",
                String::printable(method).c_str(), String::printable(id).c_str(),
                text(Secret::redacted(params), 4).c_str());
        rpcResponseReceived.emit(method, id, params);
    } catch (const std::exception& e) {
        // The parser quotes the input, which may be part of a credential.
        log(Log::Error, "ERROR: Could not process RPC response : %s",
            String::printable(Secret::parseError(e.what())).c_str());
    }
}

} // namespace Thingsboard

#include "Client.h"
#include "Thread.h"

#include "ProvisionClient.h"
#include "Secret.h"
#include "String.h"
#include "Url.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Thingsboard {

namespace {

constexpr int kRetryMs = 5000;
constexpr int kAttributesDelayMs = 5000;
constexpr int kTimerStopWaitMs = 5000;
constexpr int kProvisionSliceMs = 100;
constexpr auto kAttemptWait = std::chrono::seconds(10);
// How long "sendCommand" waits for its command before it answers.
constexpr int kCommandWaitMs = 100;
// Remote shell requests waiting for the one served; the server sends one at a time.
constexpr size_t kShellQueueLimit = 32;
// A file name's bound, less what a replacement's temporary adds to it
// (".tmp-XXXXXX").
constexpr size_t kTokenNameMax = 255 - 11;

// FNV-1a: the same on every build, so a shortened name is found again.
std::string digest(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return String::format("%016llx", static_cast<unsigned long long>(hash));
}

std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

Client::Client()
    : Oskadem::Core::Logger("Thingsboard::Client"), connectTimer(Timer::OneShot),
      attributesTimer(Timer::OneShot) {
    m_connector.connected.connect([this] { onConnected(); });
    m_connector.connectFailed.connect(
        [this](const std::string& reason) { onConnectFailed(reason); });
    m_connector.disconnected.connect([this] { onDisconnected(); });
    m_connector.attributesReceived.connect(
        [this](const json& attributes) { onAttributesReceived(attributes); });
    m_connector.rpcRequestReceived.connect(
        [this](const std::string& method, const std::string& id, const json& params) {
            onRpcRequestReceived(method, id, params);
        });
    m_connector.rpcResponseReceived.connect(
        [this](const std::string& method, const std::string& id, const json& params) {
            onRpcResponseReceived(method, id, params);
        });
    connectTimer.timeout.connect([this] { attempt(); });
    attributesTimer.timeout.connect([this] { onRequestAttrbTimerTimeout(); });
}

Client::~Client() {
    {
        std::lock_guard<CountedMutex> lock(m_shellMutex);
        m_shellStopping = true;
        m_shellQueue.clear();
    }
    m_shellWake.notify_all();
    // It serves at most one request more, and waits at most kCommandWaitMs in it.
    if (m_shellThread.joinable())
        m_shellThread.join();
    {
        std::lock_guard<CountedMutex> lock(m_stopMutex);
        m_stopped = true;
    }
    connectTimer.stopAndWait(kTimerStopWaitMs);
    attributesTimer.stopAndWait(kTimerStopWaitMs);
    {
        // An attempt on a caller's thread ends soon once stopped; one on this
        // very thread (a slot destroying its client) cannot be waited for.
        std::unique_lock<CountedMutex> lock(m_attemptMutex);
        if (!m_attemptEnded.wait_for(lock, kAttemptWait, [this] {
                return !m_attempting || m_attemptThread == std::this_thread::get_id();
            }))
            log(Log::Error, "ERROR: A connect attempt is still running");
    }
    // The connector goes first of the members and takes its events with it.
}

// ---------------------------------------------------------------------------
// Settings

void Client::setUrl(const std::string& url) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_url = url;
}

void Client::setName(const std::string& name) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_name = name;
}

void Client::setMqttReconnectDelayMaxSec(int seconds) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_reconnectDelayMaxSec = seconds;
}

void Client::setStorage(const std::string& path) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_storage = path;
}

void Client::setProfile(const std::string& deviceKey, const std::string& deviceSecret) {
    Secret::hold("provisioning", {deviceKey, deviceSecret});
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_deviceKey = deviceKey;
    m_deviceSecret = deviceSecret;
}

void Client::setProvisionWaitMs(int ms) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_provisionWaitMs = ms;
}

std::string Client::name() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_name;
}

std::string Client::tokenFile() const {
    std::string name, url;
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        name = m_name;
        url = m_url;
    }
    // Beside the program, wherever the process's working directory is. A
    // long identifier beside a long host name would pass a file name's
    // bound, the token never saved and the device provisioned at every
    // start: such a pair is named by its digest instead.
    const std::string pair = name + "-" + Url(url).host();
    const std::string file = ".token-" + pair;
    return Utils::combinePath(Utils::getAppPath(),
                              file.size() <= kTokenNameMax ? file : ".token-" + digest(pair));
}

// ---------------------------------------------------------------------------
// Connecting

void Client::connect() {
    {
        std::lock_guard<CountedMutex> lock(m_stopMutex);
        m_stopped = false;
    }
    attempt();
}

void Client::connectInBackground(std::shared_ptr<Client> client) {
    // Cleared here rather than on the thread, which might otherwise undo a
    // disconnect() made before it ran.
    {
        std::lock_guard<CountedMutex> lock(client->m_stopMutex);
        client->m_stopped = false;
    }
    std::thread([client] {
        try {
            client->attempt();
        } catch (...) {
            // attempt() reports its own failures; nothing may leave the thread.
        }
    }).detach();
}

void Client::disconnect() {
    {
        std::unique_lock<CountedMutex> lock(m_stopMutex);
        m_stopped = true;
        connectTimer.stop();
        attributesTimer.stop();
        // A connect under way is let finish first, so that this disconnect
        // comes after it; one on this very thread (a slot) cannot be waited for.
        if (!m_connectEnded.wait_for(lock, kAttemptWait, [this] {
                return !m_connecting || m_connectingThread == std::this_thread::get_id();
            }))
            log(Log::Error, "ERROR: A connect is still running");
    }
    m_connector.disconnect();
}

bool Client::isConnected() const {
    return m_connected.load();
}

void Client::retryLater() {
    std::lock_guard<CountedMutex> lock(m_stopMutex);
    if (!m_stopped)
        connectTimer.start(kRetryMs);
}

void Client::attempt() {
    {
        std::lock_guard<CountedMutex> lock(m_attemptMutex);
        if (m_attempting)
            return; // the attempt under way does it
        m_attempting = true;
        m_attemptThread = std::this_thread::get_id();
    }
    try {
        if (!m_stopped && !m_connected) {
            std::string url, name;
            int delayMax;
            {
                std::lock_guard<CountedMutex> lock(m_mutex);
                url = m_url;
                name = m_name;
                delayMax = m_reconnectDelayMaxSec;
            }
            if (url.empty()) {
                connectFailed.emit("URL is empty");
            } else if (name.empty()) {
                connectFailed.emit("Device name (or uuid) is empty");
                retryLater();
            } else {
                std::string token = getToken();
                bool started = false;
                {
                    std::lock_guard<CountedMutex> lock(m_stopMutex);
                    if (!m_stopped && !token.empty()) {
                        m_connecting = true;
                        m_connectingThread = std::this_thread::get_id();
                        started = true;
                    }
                }
                if (started) {
                    // Called outside the lock (it reaches the MQTT library and
                    // may emit); a disconnect() meanwhile waits for it to return.
                    struct Done {
                        Client& client;
                        ~Done() {
                            std::lock_guard<CountedMutex> lock(client.m_stopMutex);
                            client.m_connecting = false;
                            client.m_connectingThread = std::thread::id();
                            client.m_connectEnded.notify_all();
                        }
                    } done{*this};
                    m_connector.setUrl(url);
                    m_connector.setToken(token);
                    m_connector.setMqttReconnectDelayMaxSec(delayMax);
                    m_connector.connect();
                } else if (!m_stopped) {
                    connectFailed.emit("Not provisioned");
                    retryLater();
                }
            }
        }
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Connect attempt failed : %s", e.what());
    }
    std::lock_guard<CountedMutex> lock(m_attemptMutex);
    m_attempting = false;
    m_attemptThread = std::thread::id();
    m_attemptEnded.notify_all();
}

std::string Client::getToken() {
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        if (!m_token.empty())
            return m_token;
    }
    std::string token = loadDeviceToken();
    if (token.empty()) {
        token = provisionDevice();
        saveDeviceToken(token);
    }
    Secret::hold("token", {token});
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_token = token;
    return token;
}

std::string Client::loadDeviceToken() {
    std::string path = tokenFile();
    log(Log::Info, "Loading device token from : %s", path.c_str());
    std::string token, why;
    const bool read = readTokenFile(path, token, why);
    const bool missing = !read && errno == ENOENT;
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        m_tokenFileUnread = read || missing ? "" : why;
    }
    if (missing)
        log(Log::Warning, "WARN: Could not load from file : %s", path.c_str());
    else if (!read)
        log(Log::Warning, "WARN: Could not load from file : %s (%s)", path.c_str(), why.c_str());
    return token;
}

bool Client::readTokenFile(const std::string& path, std::string& token, std::string& why) {
    token.clear();
    std::string content;
    if (!Utils::readSmallFile(path, maxTokenFileBytes, content, why))
        return false;
    // Anyone who could have written the file could have put their own
    // device's token there: only a file of the daemon's own is trusted.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid() || info.st_nlink != 1 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = String::format("not the daemon's own file (uid %u, mode %04o, %u names)",
                             static_cast<unsigned>(info.st_uid),
                             static_cast<unsigned>(info.st_mode & 07777),
                             static_cast<unsigned>(info.st_nlink));
        errno = EPERM;
        return false;
    }
    // The daemon writes one line; what follows a first one is someone else's.
    const std::string::size_type lineEnd = content.find('\n');
    if (lineEnd != std::string::npos && lineEnd + 1 < content.size()) {
        why = "more than one line";
        errno = EINVAL;
        return false;
    }
    std::istringstream file(content);
    token = readToken(file);
    // What the daemon would not save is no token of its own either.
    const std::string problem = content.empty() ? "" : ProvisionClient::tokenProblem(token);
    if (!problem.empty()) {
        token.clear();
        why = problem;
        errno = EINVAL;
        return false;
    }
    return true;
}

std::string Client::readToken(std::istream& file) {
    std::string token;
    file >> token;
    return token;
}

void Client::saveDeviceToken(const std::string& token) {
    if (token.empty())
        return;
    const std::string problem = ProvisionClient::tokenProblem(token);
    if (!problem.empty()) {
        log(Log::Error, "ERROR: Device token not saved : %s", problem.c_str());
        return;
    }
    std::string path = tokenFile();
    log(Log::Info, "Saving device token to : %s", path.c_str());
    log(Log::Info, "Token : %s", Secret::fingerprint(token).c_str());
    std::string unread;
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        unread = m_tokenFileUnread;
    }
    if (!unread.empty()) {
        // What could not be read at the load may be a token still in use:
        // it is kept aside before the name is given a new file.
        std::string keptAs, why;
        if (!Utils::keepAside(path, keptAs, why)) {
            log(Log::Error, "ERROR: Could not save to file : %s (left as found: %s; %s)",
                path.c_str(), unread.c_str(), why.c_str());
            return;
        }
        if (!keptAs.empty())
            log(Log::Warning, "WARN: Unreadable token file kept as : %s", keptAs.c_str());
        std::lock_guard<CountedMutex> lock(m_mutex);
        m_tokenFileUnread.clear();
    }
    // The token lets its holder act as this device: the daemon's alone,
    // whatever stood at the name.
    std::string found;
    if (!Utils::replaceFileAtomic(path, token, 0600, found))
        log(Log::Error, "ERROR: Could not save to file : %s", path.c_str());
    else if (!found.empty())
        log(Log::Warning, "WARN: Replaced %s standing at : %s", found.c_str(), path.c_str());
}

std::string Client::provisionDevice() {
    std::string url, name, key, secret;
    int waitMs;
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        url = m_url;
        name = m_name;
        key = m_deviceKey;
        secret = m_deviceSecret;
        waitMs = m_provisionWaitMs;
    }
    log(Log::Info, "Provisioning device : %s", String::printable(name).c_str());
    ProvisionClient provisioning(url);
    provisioning.provision(secret, key, name);
    log(Log::Info, "Waiting for provision to be completed");
    // Bounded, and in short slices so that a disconnect ends it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!m_stopped) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            log(Log::Error, "ERROR: Provisioning not completed in %d ms", waitMs);
            return "";
        }
        int slice = static_cast<int>(std::min<long long>(left, kProvisionSliceMs));
        if (provisioning.finished.semaphore.Wait(slice))
            return provisioning.token();
    }
    return "";
}

// ---------------------------------------------------------------------------
// Events of the connector

void Client::onConnected() {
    try {
        m_connected = true;
        {
            std::lock_guard<CountedMutex> lock(m_stopMutex);
            if (!m_stopped)
                attributesTimer.start(kAttributesDelayMs);
        }
        connected.emit();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Connection could not be handled : %s", e.what());
    }
}

void Client::onConnectFailed(const std::string& reason) {
    try {
        m_connected = false;
        if (reason == "Not authorized")
            deleted.emit();
        else
            connectFailed.emit(reason);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Failed connect could not be handled : %s", e.what());
    }
}

void Client::onDisconnected() {
    try {
        m_connected = false;
        disconnected.emit();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Disconnection could not be handled : %s", e.what());
    }
}

void Client::onAttributesReceived(const json& attributes) {
    try {
        attributesReceived.emit(attributes);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Attributes could not be handled : %s", e.what());
    }
}

void Client::onRequestAttrbTimerTimeout() {
    try {
        log(Log::Info, "Requesting attributes from Thingsboard server.");
        m_connector.requestAttributes({});
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Attributes could not be requested : %s", e.what());
    }
}

void Client::onRpcRequestReceived(const std::string& method, const std::string& id,
                                  const json& params) {
    try {
        if (Log::enabled(Log::Debug))
            log(Log::Debug, "RPC request received from server (id=%s) : %s params=%s",
                String::printable(id).c_str(), String::printable(method).c_str(),
                compact(Secret::redacted(params)).c_str());
        serveRpc(method, id, params);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not process RPC request : %s",
            String::printable(e.what()).c_str());
    }
}

void Client::serveRpc(const std::string& method, const std::string& id, const json& params) {
    if (method != "getTermInfo" && method != "sendCommand" && method != "getCommandStatus" &&
        method != "terminateCommand") {
        rpcRequestReceived.emit(method, id, params);
        return;
    }
    // Handed over, never served here: this is the MQTT library's thread.
    std::lock_guard<CountedMutex> lock(m_shellMutex);
    if (m_shellStopping)
        return;
    if (m_shellQueue.size() >= kShellQueueLimit) {
        log(Log::Error, "ERROR: Remote shell busy, request dropped (id=%s) : %s",
            String::printable(id).c_str(), method.c_str());
        return;
    }
    if (!m_shellThread.joinable())
        m_shellThread = std::thread(&Client::shellWorker, this);
    m_shellQueue.push_back({method, id, params});
    m_shellWake.notify_one();
}

void Client::shellWorker() {
    for (;;) {
        ShellRequest request;
        {
            std::unique_lock<CountedMutex> lock(m_shellMutex);
            m_shellWake.wait(lock, [this] { return m_shellStopping || !m_shellQueue.empty(); });
            if (m_shellStopping)
                return;
            request = std::move(m_shellQueue.front());
            m_shellQueue.pop_front();
        }
        try {
            serveShell(request.method, request.id, request.params);
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Could not process RPC request : %s",
                String::printable(e.what()).c_str());
        }
    }
}

void Client::serveShell(const std::string& method, const std::string& id, const json& params) {
    if (method == "getTermInfo") {
        sendRpcResponse(id, json{{"cwd", m_shell.cwd()},
                                 {"platform", m_shell.info().platform},
                                 {"release", m_shell.info().release}});
    } else if (method == "sendCommand") {
        std::string command = params.at("command").get<std::string>();
        m_shell.execute(command);
        m_shell.wait(kCommandWaitMs);
        int rc = m_shell.result();
        sendRpcResponse(
            id, json{{"error", rc != 0 ? m_shell.output() : ""}, {"ok", rc == 0}, {"qos", 0}});
    } else if (method == "getCommandStatus") {
        // Done is read first: a command seen done has all its output collected.
        bool done = m_shell.finished();
        std::string output = m_shell.output();
        sendRpcResponse(id, json{{"cwd", m_shell.cwd()},
                                 {"data", json::array({json{{"stdout", output}}})},
                                 {"done", done},
                                 {"qos", 0}});
    } else if (method == "terminateCommand") {
        sendRpcResponse(id, json{{"ok", m_shell.terminate()}, {"qos", 0}});
    }
}

void Client::onRpcResponseReceived(const std::string& method, const std::string& id,
                                   const json& params) {
    try {
        if (Log::enabled(Log::Debug))
            log(Log::Debug, "RPC response received from server (id=%s) : %s params=%s",
                String::printable(id).c_str(), String::printable(method).c_str(),
                compact(Secret::redacted(params)).c_str());
        if (method == "getTime" && params.is_object() && params.contains("time") &&
            params.at("time").is_number_integer())
            timeReceived.emit(params.at("time").get<long>());
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not process RPC response : %s",
            String::printable(e.what()).c_str());
    }
}

// ---------------------------------------------------------------------------
// Forwarding

void Client::sendTelemetry(const json& telemetry) {
    m_connector.sendTelemetry(telemetry);
}

void Client::sendAttributes(const json& attributes) {
    m_connector.sendAttributes(attributes);
}

void Client::sendRpcResponse(const std::string& id, const json& response) {
    m_connector.sendRpcResponse(id, response);
}

Connector& Client::connector() {
    return m_connector;
}

void Client::getTime() {
    m_connector.sendRpcRequest("getTime", nullptr);
}

} // namespace Thingsboard

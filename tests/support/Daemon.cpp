/*
 * Runs the daemon under test as a child process and gives the test its own MQTT client on the same
 * broker. Daemon copies the binary into the test's directory, writes a JSON configuration, then
 * forks and execs the copy with its output appended to one log file. It tracks a single child in
 * m_pid, which running, stopWith and the stop/kill9 path reset to -1. The log is never truncated,
 * so a caller takes logSize() before an action and passes it as `from` to waitForLog. MqttProbe
 * keeps every received message in a mutex-guarded list, filled on the client library's thread and
 * searched by waits that sleep on a condition variable.
 */
#include "Daemon.h"

#include <mqtt/async_client.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace rig {

// The binary is copied rather than run in place, and its mode set to 0755 so execv can start it;
// copy errors go into `ec` and are not reported from here.
Daemon::Daemon(const std::string& dir) : m_dir(dir) {
    makeDirs(m_dir + "/bin-wendro");
    std::error_code ec;
    fs::copy_file(WENDRO_DAEMON_PATH, binary(), fs::copy_options::overwrite_existing, ec);
    chmod(binary().c_str(), 0755);
}

Daemon::~Daemon() {
    stop();
}

std::string Daemon::log() const {
    return readFile(logPath());
}

// Both the management and device connections point at the one broker on `managementPort`. Empty
// URLs name no server, and zero delays make the daemon act without waiting, so tests stay fast.
nlohmann::json Daemon::baseConfig(int managementPort) const {
    std::string broker = "tcp://127.0.0.1:" + std::to_string(managementPort);
    return {
        {"mqtt",
         {{"url", broker},
          {"username", ""},
          {"password", ""},
          {"base", "tuvik/device"},
          {"keepAliveSec", 60}}},
        {"device",
         {{"url", broker}, {"username", ""}, {"password", ""}, {"deviceUuid", "TEST-UUID-1"}}},
        {"thingsboard",
         {{"url", ""}, // no server unless a test names one
          {"storage", m_dir + "/storage"},
          {"profile", m_dir + "/profile.json"},
          {"txDelayMaxSec", 0},
          {"mqttReconnectDelayMaxSec", 0},
          {"rebootAfterDisconnectSec", 0}}},
        {"update",
         {{"storage", m_dir + "/storage"},
          {"staging", m_dir + "/staging"},
          {"ftpUrl", ""},
          {"ftpMode", "auto"},
          {"ftpIntervalSec", 1800},
          {"ftpTimeoutSec", 300},
          {"allowDowngrade", false},
          {"installOnDownload", false},
          {"rebootAfterUpdate", false},
          {"downloadIntervalMin", 0},
          {"downloadMaxRetries", 0}}},
        {"inspector",
         {{"storage", m_dir + "/storage"},
          {"staging", m_dir + "/staging"},
          {"statsUpdateIntervalSec", 60},
          {"netstatUpdateIntervalSec", 60},
          {"ntpUpdateIntervalSec", 0},
          {"logUploadIntervalHours", 1},
          {"logUploadSplitHours", 1},
          {"logUploadLevel", 7},
          {"logUploadUrl", ""},
          {"logFtpMode", "auto"}}},
        {"clock", {{"syncSec", 0}}},
    };
}

void Daemon::writeConfig(const nlohmann::json& config) const {
    // Indented by four so the file is readable when a test fails; it is rewritten whole on each
    // call.
    writeFile(confPath(), config.dump(4) + "\n");
}

bool Daemon::start(const std::vector<std::string>& extra) {
    // Created on every start, so a test may delete them between runs.
    makeDirs(m_dir + "/storage");
    makeDirs(m_dir + "/staging");
    std::vector<std::string> args = {binary(), "-e", "-vvv", "-f", confPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Opened for append: successive starts share one log, which is why log offsets from logSize()
    // stay valid across restarts.
    int logFd = open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    // Child side: between fork and execv only descriptor, directory and environment changes
    // happen, then the image is replaced.
    if (pid == 0) {
        dup2(logFd, 1);
        dup2(logFd, 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        chdir(m_dir.c_str());
        // Applied in the order added, with overwrite on, so a later setEnv of the same name wins.
        for (const auto& variable : m_env)
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        std::vector<char*> argv;
        // `args` is the child's own copy after fork, so handing out writable pointers into it is
        // fine for execv.
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit rather than exit, so the child does not run the parent's atexit handlers or flush
        // its buffers when execv fails; 127 marks that failure.
        _exit(127);
    }
    // The parent's copy of the log descriptor is no longer needed once the child holds it as
    // stdout and stderr.
    close(logFd);
    m_pid = pid;
    endsWithTheTest(pid);
    return true;
}

void Daemon::setEnv(const std::string& name, const std::string& value) {
    // Appended, not replaced: only the children started after this call see the value.
    m_env.emplace_back(name, value);
}

void Daemon::recordClockSets(const std::string& recordFile) {
    setEnv("LD_PRELOAD", WENDRO_CLOCK_RECORDER);
    setEnv("WENDRO_CLOCK_RECORD", recordFile);
    // The recorder comes before the sanitizer's runtime in the list.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The existing ASAN_OPTIONS are kept and the flag appended after a colon; with none set the
    // result is ":verify_asan_link_order=0".
    setEnv("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
}

bool Daemon::waitForLog(const std::string& text, int timeoutMs, size_t from) const {
    return waitUntil(
        [&] {
            // The whole file is reread on every poll. `from` is a byte offset, so text logged
            // before that offset does not count.
            std::string content = log();
            return content.size() > from && content.find(text, from) != std::string::npos;
        },
        std::chrono::milliseconds(timeoutMs));
}

bool Daemon::running() {
    if (m_pid <= 0)
        return false;
    int status = 0;
    // With WNOHANG, waitpid returns the pid only once the child has ended. Any other result,
    // including 0 for still running, counts as running.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        reaped(m_pid);
        m_pid = -1;
        return false;
    }
    return true;
}

void Daemon::reap(int signal) {
    endProcess(m_pid, signal);
    m_pid = -1;
}

void Daemon::stop() {
    reap(SIGTERM);
}
// Returns the raw wait status for the caller to decode with WIFEXITED and similar macros. It is -1
// with no signal sent when nothing runs, and -1 when the grace period ran out and SIGKILL was
// needed.
int Daemon::stopWith(int signal, int graceMs) {
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, signal);
    int status = -1;
    const bool ended = waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                 std::chrono::milliseconds(graceMs));
    if (!ended) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        status = -1;
    }
    reaped(m_pid);
    m_pid = -1;
    return status;
}

void Daemon::kill9() {
    reap(SIGKILL);
}

// Standard output goes to runonce.out, truncated on each call, and stderr is discarded. A signal
// death or a timeout returns -1; on timeout the child is killed and `out` holds whatever it wrote
// first.
int Daemon::runOnce(const std::vector<std::string>& args, std::string& out, int timeoutMs) {
    std::string outPath = m_dir + "/runonce.out";
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 2);
        chdir(m_dir.c_str());
        std::vector<std::string> all = {binary()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fd);
    int status = 0;
    bool done = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                          std::chrono::milliseconds(timeoutMs));
    if (!done) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        out = readFile(outPath);
        return -1;
    }
    out = readFile(outPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// message_arrived runs on the client library's own thread, so `messages` is touched only under
// `mutex`, and each append wakes every waiter.
struct MqttProbe::Impl : public virtual mqtt::callback {
    std::unique_ptr<mqtt::async_client> client;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Received> messages;

    void message_arrived(mqtt::const_message_ptr msg) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back({msg->get_topic(), msg->to_string(), msg->is_retained()});
        arrived.notify_all();
    }
};

// The pid keeps concurrent test processes apart, and the atomic counter keeps probes within one
// process apart, so no two probes share a client id on the broker.
static std::string probeId() {
    static std::atomic<int> counter{0};
    return "probe-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

MqttProbe::MqttProbe(int port, const std::string& clientId) : m_impl(new Impl) {
    std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    m_impl->client = std::make_unique<mqtt::async_client>(
        uri, clientId.empty() ? probeId() : clientId, mqtt::create_options(MQTTVERSION_3_1_1));
    // The callback is set before connect, so no message arriving right after the subscription is
    // lost.
    m_impl->client->set_callback(*m_impl);
    auto options = mqtt::connect_options_builder().clean_session(true).finalize();
    // A broker that is down or slow is not an error here: the probe is simply left unconnected,
    // and callers check connected().
    try {
        m_impl->client->connect(options)->wait_for(std::chrono::seconds(10));
    } catch (const std::exception&) {
    }
}

MqttProbe::~MqttProbe() {
    try {
        if (m_impl->client->is_connected())
            m_impl->client->disconnect()->wait_for(std::chrono::seconds(5));
    } catch (const std::exception&) {
    }
    // Paho refuses this while it still counts a connection whose broker
    // went away first; a throwing destructor would end the test program.
    try {
        m_impl->client->disable_callbacks();
    } catch (const std::exception&) {
    }
}

bool MqttProbe::connected() const {
    return m_impl->client->is_connected();
}

bool MqttProbe::subscribe(const std::string& filter, int qos) {
    try {
        // True only if the broker acknowledged within ten seconds; a library exception also gives
        // false.
        return m_impl->client->subscribe(filter, qos)->wait_for(std::chrono::seconds(10));
    } catch (const std::exception&) {
        return false;
    }
}

bool MqttProbe::publish(const std::string& topic, const std::string& payload, bool retained,
                        int qos) {
    try {
        return m_impl->client->publish(topic, payload, qos, retained)
            ->wait_for(std::chrono::seconds(10));
    } catch (const std::exception&) {
        return false;
    }
}

// QoS 0 and not retained for every message. An empty list returns true without waiting.
bool MqttProbe::publishBurst(const std::vector<std::pair<std::string, std::string>>& messages) {
    try {
        mqtt::delivery_token_ptr last;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (const auto& message : messages) {
            for (;;) {
                try {
                    last = m_impl->client->publish(message.first, message.second, 0, false);
                    // On success the retry loop ends; the token kept in `last` is the only one
                    // waited for later.
                    break;
                } catch (const mqtt::exception& e) {
                    // The library holds only so many messages not yet written.
                    if (e.get_return_code() != MQTTASYNC_MAX_BUFFERED_MESSAGES ||
                        std::chrono::steady_clock::now() > until)
                        throw;
                    // Waits briefly for the library to write some buffered messages out, then
                    // retries. A single 30-second deadline, counted from the start of the call,
                    // covers the whole burst.
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
        }
        return !last || last->wait_for(std::chrono::seconds(30));
    } catch (const std::exception&) {
        return false;
    }
}

MqttProbe::Received MqttProbe::waitFor(const std::string& topic, int timeoutMs, size_t from) {
    return waitForMatch(
        topic, [](const Received&) { return true; }, timeoutMs, from);
}

MqttProbe::Received MqttProbe::waitForMatch(const std::string& topic,
                                            const std::function<bool(const Received&)>& check,
                                            int timeoutMs, size_t from) {
    // `check` runs while this lock is held, so it must not call back into this probe's locking
    // methods such as messages() or count().
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    Received found;
    auto have = [&] {
        for (size_t i = from; i < m_impl->messages.size(); ++i) {
            if (m_impl->messages[i].topic == topic && check(m_impl->messages[i])) {
                found = m_impl->messages[i];
                return true;
            }
        }
        return false;
    };
    // The predicate form rechecks after every wakeup, so spurious wakeups and messages on other
    // topics do not end the wait early. On timeout `found` keeps its empty topic.
    m_impl->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), have);
    return found;
}

std::vector<MqttProbe::Received> MqttProbe::messages() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->messages;
}

size_t MqttProbe::count() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->messages.size();
}

void MqttProbe::clear() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Indices shift after this, so a `from` value taken before clear() no longer points at the
    // same message.
    m_impl->messages.clear();
}

} // namespace rig

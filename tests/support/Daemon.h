#pragma once

#include "Rig.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace mqtt {
class async_client;
}

namespace rig {

// The real daemon, run as a copy of the binary in a test's temp dir with an
// absolute configuration, HOME in the temp dir, the fakes first on PATH and a
// full log on standard error, kept in a file the test reads.
class Daemon {
public:
    explicit Daemon(const std::string& dir);
    ~Daemon();

    std::string binary() const { return m_dir + "/bin-wendro/wendro"; }
    std::string confPath() const { return m_dir + "/wendro.conf"; }
    std::string logPath() const { return m_dir + "/wendro.log"; }
    std::string log() const;

    // Starts the copy with "-e -vvv -f <conf>" plus the extra arguments.
    bool start(const std::vector<std::string>& extra = {});
    // Set in the environment of the copies started from now on.
    void setEnv(const std::string& name, const std::string& value);
    // Preloads the clock recorder (tests/preload): the copy's attempts to set
    // the system clock are recorded, one line of Unix seconds each, and
    // answered as done without touching the clock.
    void recordClockSets(const std::string& recordFile);
    // Waits (bounded) for a log line containing the text; counts from `from`.
    bool waitForLog(const std::string& text, int timeoutMs = 15000, size_t from = 0) const;
    size_t logSize() const { return log().size(); }
    void stop(); // SIGTERM, then SIGKILL
    // Sends the signal and waits (bounded) for the end: the wait status, or
    // -1 when the daemon had to be killed.
    int stopWith(int signal, int graceMs = 20000);
    void kill9(); // a crash
    bool running();
    pid_t pid() const { return m_pid; }

    // Runs the copy in the foreground with these arguments (no -f added):
    // returns the exit code, with standard output in `out`.
    int runOnce(const std::vector<std::string>& args, std::string& out, int timeoutMs = 10000);

    // A configuration for a management broker on the given port, storage and
    // staging inside the temp dir, and every outside address on loopback.
    nlohmann::json baseConfig(int managementPort) const;
    void writeConfig(const nlohmann::json& config) const;

private:
    void reap(int signal);
    std::string m_dir;
    pid_t m_pid = -1;
    std::vector<std::pair<std::string, std::string>> m_env;
};

// A real MQTT client for the test's side of the bus: subscribes, records
// every message, publishes, and waits (bounded) for what it expects.
class MqttProbe {
public:
    struct Received {
        std::string topic;
        std::string payload;
        bool retained = false;
    };

    explicit MqttProbe(int port, const std::string& clientId = "");
    ~MqttProbe();

    bool connected() const;
    bool subscribe(const std::string& filter, int qos = 0);
    bool publish(const std::string& topic, const std::string& payload, bool retained = false,
                 int qos = 0);
    // Hands every message to the library at once, then waits (bounded) for
    // the last to go out: a burst as fast as the connection takes it.
    bool publishBurst(const std::vector<std::pair<std::string, std::string>>& messages);
    // The first message on the topic (after `from` messages), or nullopt-like
    // empty topic on timeout.
    Received waitFor(const std::string& topic, int timeoutMs = 10000, size_t from = 0);
    // Like waitFor but also requires the payload to satisfy the check.
    Received waitForMatch(const std::string& topic,
                          const std::function<bool(const Received&)>& check, int timeoutMs = 10000,
                          size_t from = 0);
    std::vector<Received> messages() const;
    size_t count() const;
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace rig

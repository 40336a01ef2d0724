/*
 * Gives MQTT tests three helpers, each locking its own data so library threads and test threads
 * can share it. Peer wraps an async library client whose connect, subscribe and publish block up
 * to ten seconds and turn any exception into false. The library's callback thread appends each
 * incoming message to a list that waitFor and on read under the same mutex. Events records named
 * events with a steady-clock time and lets a test wait for a count of them, and LogCopy sends
 * standard error, and with it the process's syslog lines, into a file while it lives.
 */
#pragma once

// Helpers of the MQTT tests: a plain library client as the other side of a
// test, a recorder of events, and a copy of the log lines.

#include "Rig.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace mqtttest {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Received {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
};

// The other side of a test: a plain client of the MQTT library that records
// every message it receives.
class Peer : public mqtt::callback {
public:
    explicit Peer(const std::string& url, const std::string& id = "test-peer") : m_client(url, id) {
        m_client.set_callback(*this);
    }
    ~Peer() override {
        // Exceptions from disconnecting are swallowed because a destructor must not throw; the
        // disconnect gets 500 ms and the wait at most five seconds.
        try {
            if (m_client.is_connected())
                m_client.disconnect(500)->wait_for(5000);
        } catch (const std::exception&) {
        }
    }

    bool connect() {
        try {
            mqtt::connect_options options;
            options.set_clean_session(true);
            // A clean session keeps nothing from an earlier session of the same id; wait_for gives
            // false if the connect did not finish within ten seconds.
            return m_client.connect(options)->wait_for(10000);
        } catch (const std::exception&) {
            return false;
        }
    }
    bool subscribe(const std::string& filter, int qos = 0) {
        try {
            return m_client.subscribe(filter, qos)->wait_for(10000);
        } catch (const std::exception&) {
            return false;
        }
    }
    bool publish(const std::string& topic, const std::string& payload, int qos = 0,
                 bool retained = false) {
        try {
            return m_client.publish(topic, payload, qos, retained)->wait_for(10000);
        } catch (const std::exception&) {
            return false;
        }
    }

    // Runs on the library's thread; notify_all wakes every waitFor so each rechecks the count for
    // its own topic.
    void message_arrived(mqtt::const_message_ptr msg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(
            {msg->get_topic(), msg->to_string(), msg->get_qos(), msg->is_retained()});
        m_changed.notify_all();
    }

    std::vector<Received> on(const std::string& topic) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Received> result;
        for (const Received& r : m_received) {
            if (r.topic == topic)
                result.push_back(r);
        }
        return result;
    }

    // Waits until `count` messages arrived on the topic.
    bool waitFor(const std::string& topic, size_t count = 1,
                 std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is checked before waiting and after each wake-up, so messages already
        // received count; at the limit the result is the predicate's last value, e.g. a count of 2
        // with one message on the topic gives false after ten seconds.
        return m_changed.wait_for(lock, limit, [&] {
            return static_cast<size_t>(
                       std::count_if(m_received.begin(), m_received.end(),
                                     [&](const Received& r) { return r.topic == topic; })) >= count;
        });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Received> m_received;
    // Declared last, so it is destroyed first, before the mutex, condition and list that
    // message_arrived uses.
    mqtt::async_client m_client;
};

// Named events with the time they happened, from any thread.
class Events {
public:
    void add(const std::string& name, const std::string& detail = "") {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({name, detail, std::chrono::steady_clock::now()});
        m_changed.notify_all();
    }
    size_t count(const std::string& name) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return countLocked(name);
    }
    // As in Peer::waitFor, this returns at once if the count is already reached, e.g. after two
    // add("x") calls, waitCount("x", 2) does not wait.
    bool waitCount(const std::string& name, size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return countLocked(name) >= count; });
    }
    std::vector<std::string> details(const std::string& name) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> result;
        for (const Event& e : m_events) {
            if (e.name == name)
                result.push_back(e.detail);
        }
        return result;
    }
    std::vector<SteadyTime> times(const std::string& name) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SteadyTime> result;
        for (const Event& e : m_events) {
            if (e.name == name)
                result.push_back(e.when);
        }
        return result;
    }

private:
    struct Event {
        std::string name;
        std::string detail;
        SteadyTime when;
    };
    size_t countLocked(const std::string& name) const {
        return static_cast<size_t>(std::count_if(m_events.begin(), m_events.end(),
                                                 [&](const Event& e) { return e.name == name; }));
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// Copies the log lines into a file while it lives: syslog prints every line on
// standard error too, and standard error goes to the file.
class LogCopy {
public:
    explicit LogCopy(const std::string& path) : m_path(path) {
        // Flushes first so text buffered for the old standard error is written there, not into the
        // file.
        fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        // O_TRUNC empties a file left by an earlier run and O_APPEND keeps each write at the end;
        // if the open fails, standard error stays as it was and the log lines go there.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        // LOG_PERROR makes syslog print each line on standard error as well, and the mask lets
        // every priority up to debug through.
        openlog("wendro-test", LOG_PERROR, LOG_LOCAL1);
        setlogmask(LOG_UPTO(LOG_DEBUG));
    }
    ~LogCopy() {
        closelog();
        // Flushed before standard error is put back so buffered lines still land in the file.
        fflush(stderr);
        if (m_saved >= 0) {
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
        }
    }
    LogCopy(const LogCopy&) = delete;
    LogCopy& operator=(const LogCopy&) = delete;

    std::string text() const { return rig::readFile(m_path); }
    // A substring test over the whole file, read again on each call, so part of a longer line also
    // matches.
    bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    std::string m_path;
    int m_saved = -1;
};

} // namespace mqtttest

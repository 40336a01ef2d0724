#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rig {

// A name server on UDP port 53 of a loopback address of its own
// (127.53.x.y), as slow as a resolver whose uplink is down: it holds every
// query it gets and answers none, until told to answer. Then it answers the
// held queries and every later one: 127.0.0.1 for an address (A) query, no
// address for any other type.
class DnsServer {
public:
    DnsServer();
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    bool ok() const { return m_fd >= 0; }
    const std::string& address() const { return m_address; }

    // Answers what it holds, and from now on every query at once.
    void answer();
    // Queries received for the name (every type), held or answered.
    size_t queries(const std::string& name) const;
    size_t held() const;

private:
    struct Query {
        std::string packet;
        std::vector<unsigned char> from; // the sender's sockaddr
    };
    void serve();
    void reply(const Query& query);

    int m_fd = -1;
    std::string m_address;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    bool m_answering = false;
    std::vector<Query> m_held;
    std::map<std::string, size_t> m_queries;
    std::thread m_thread;
};

// Moves the calling thread, and every process and thread it starts from now
// on, into a mount namespace of its own (mounts kept private to it) in which
// /etc/resolv.conf is a file in `dir` naming only `server`, with the given
// timeout and a single attempt: the real /etc is never written, and the
// namespace ends with the test's process. False, with nothing changed that
// others could see, when the system does not allow it.
bool useNameServer(const std::string& server, int timeoutSec, const std::string& dir);

} // namespace rig

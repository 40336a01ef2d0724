#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rig {

// A TCP relay on 127.0.0.1 and a free port, forwarding every connection to a
// local target port and holding the target's bytes back for a while before
// they reach the client: a peer that answers late (a broker whose CONNACK
// comes after the client has moved on). Every thread polls with a short
// timeout, so stop() (and the destructor) returns within a fraction of a
// second.
class Relay {
public:
    Relay(int targetPort, std::chrono::milliseconds delayToClient);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool start();
    void stop();
    int port() const { return m_port; }
    std::string address() const; // "tcp://127.0.0.1:<port>"

    // The connections open now pass nothing either way, and read nothing,
    // until release(): a peer that has stopped reading, so the client's
    // writes back up. Connections made later pass as usual.
    void hold();
    void release();
    // Until let go, the target's bytes reach no client (what the client
    // sends still passes): a peer whose answer comes exactly when the test
    // says, however slow the machine.
    void holdAnswers() { m_holdAnswers = true; }
    void letAnswersGo() { m_holdAnswers = false; }

    size_t connections() const { return m_connections; }
    // Bytes of the target that have reached a client so far.
    size_t bytesToClient() const { return m_bytesToClient; }

private:
    void acceptLoop();
    void pump(int client, int target, size_t index);

    int m_targetPort;
    std::chrono::milliseconds m_delay;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_connections{0};
    std::atomic<size_t> m_heldBelow{0}; // connections with a lower index are held
    std::atomic<size_t> m_bytesToClient{0};
    std::atomic<bool> m_holdAnswers{false};
    std::thread m_acceptor;
    std::mutex m_mutex; // the pumps
    std::vector<std::thread> m_pumps;
};

} // namespace rig

/*
 * Relays loopback TCP connections to a target port. The bytes coming back from the target reach
 * the client only after a delay. start() binds a kernel-chosen port and runs acceptLoop on a
 * thread, and that loop gives each accepted connection its own pump thread and a running index.
 * The pumps read the shared atomics for hold(), holdAnswers() and stop, and add to the counters,
 * while m_mutex guards only the list of pump threads. stop() joins the acceptor before the pumps,
 * so no pump can be added once the list is taken.
 */
#include "Relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rig {

namespace {

using Clock = std::chrono::steady_clock;

// Every poll and sleep uses this timeout, which bounds how long a thread takes to notice m_stop.
constexpr int kPollMs = 20;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Writes everything unless the peer goes or the relay stops; the sockets are
// non-blocking so a peer that does not read cannot hold stop().
bool sendAll(int fd, const char* data, size_t size, const std::atomic<bool>& stop) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and that
        // error ends the loop with false.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        // EAGAIN and EINTR mean "try again": the loop waits up to kPollMs for room, then sends the
        // rest.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (stop)
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, kPollMs);
    }
    return true;
}

} // namespace

Relay::Relay(int targetPort, std::chrono::milliseconds delayToClient)
    : m_targetPort(targetPort), m_delay(delayToClient) {}

Relay::~Relay() {
    stop();
}

std::string Relay::address() const {
    return "tcp://127.0.0.1:" + std::to_string(m_port);
}

bool Relay::start() {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return false;
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Port 0 lets the kernel choose; getsockname below reads the chosen port back into addr.
    sockaddr_in addr = loopback(0); // the kernel's pick: never a broker of the machine
    socklen_t len = sizeof(addr);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listenFd, 16) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    // The flag is cleared before the thread starts, so the relay can start again after a stop().
    m_stop = false;
    m_acceptor = std::thread(&Relay::acceptLoop, this);
    return true;
}

void Relay::stop() {
    m_stop = true;
    // The acceptor is joined first, because it is the only one that adds pumps; the swap below
    // then sees every pump there will be.
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> pumps;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The threads are moved out under the lock and joined outside it.
        pumps.swap(m_pumps);
    }
    for (std::thread& t : pumps)
        t.join();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

void Relay::hold() {
    // Every connection made so far has an index below this count, so each one pauses. With three
    // connections (indices 0 to 2) the value is 3, and a fourth, with index 3, passes.
    m_heldBelow = m_connections.load();
}

void Relay::release() {
    m_heldBelow = 0;
}

void Relay::acceptLoop() {
    while (!m_stop) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        // Only the client socket is non-blocking from the start.
        int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0)
            continue;
        int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(m_targetPort);
        // The target is connected while still blocking, so connect completes here. When it fails,
        // the client is closed and no index is used.
        if (target < 0 ||
            ::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            if (target >= 0)
                ::close(target);
            ::close(client);
            continue;
        }
        ::fcntl(target, F_SETFL, ::fcntl(target, F_GETFL) | O_NONBLOCK);
        // Post-increment gives indices 0, 1, 2, … in accept order, and connections() counts
        // relayed connections only.
        const size_t index = m_connections++;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pumps.emplace_back(&Relay::pump, this, client, target, index);
    }
}

void Relay::pump(int client, int target, size_t index) {
    struct Held {
        Clock::time_point due;
        std::string bytes;
    };
    std::deque<Held> held; // the target's bytes, each until its time has come
    bool targetOpen = true;
    char buffer[4096];
    bool clientOpen = true;
    // The pump keeps running after the target closes until its held bytes have gone out, and ends
    // as soon as the client goes or stop is set.
    while (!m_stop && clientOpen && (targetOpen || !held.empty())) {
        // A held connection neither reads nor writes, so data waits in the kernel buffers.
        if (index < m_heldBelow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        // Chunks go out in arrival order, only once their due time has passed, and not at all
        // while holdAnswers is set.
        while (clientOpen && !m_holdAnswers && !held.empty() && held.front().due <= Clock::now()) {
            const std::string& bytes = held.front().bytes;
            clientOpen = sendAll(client, bytes.data(), bytes.size(), m_stop);
            // A chunk counts toward bytesToClient only when all of it was sent.
            if (clientOpen)
                m_bytesToClient += bytes.size();
            held.pop_front();
        }
        // A closed target is left out, or its hang-up would wake every poll.
        pollfd p[2] = {{client, POLLIN, 0}, {targetOpen ? target : -1, POLLIN, 0}};
        if (::poll(p, 2, kPollMs) <= 0)
            continue;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break; // the client went: nothing more to hold for it
            // A failed write to the target stops reading from it; data from the client is then
            // dropped.
            if (n > 0 && !sendAll(target, buffer, static_cast<size_t>(n), m_stop))
                targetOpen = false;
        }
        if (targetOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::recv(target, buffer, sizeof(buffer), 0);
            if (n > 0)
                held.push_back(
                    {Clock::now() + m_delay, std::string(buffer, static_cast<size_t>(n))});
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                targetOpen = false; // what it said still reaches the client, late
        }
    }
    ::close(client);
    ::close(target);
}

} // namespace rig

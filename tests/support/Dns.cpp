/*
 * Provides a fake DNS server that withholds answers until the test allows them, and a way to point
 * this process's resolver at it. A background thread polls a UDP socket, counts every parsed query
 * by name and either holds it or replies. The hold-or-reply choice and the switch made by answer()
 * happen under one mutex, so each query is either queued before answer() takes the queue or
 * answered directly. useNameServer hides a bind-mounted resolv.conf in a private mount namespace.
 */
#include "Dns.h"

#include "Rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace rig {

namespace {

// The question's name in dotted lower case, and where the question ends; an
// empty name for a packet that is not a plain query.
std::string questionName(const std::string& packet, size_t& end) {
    std::string name;
    // The question section begins right after the fixed 12-byte DNS header.
    size_t at = 12;
    while (at < packet.size()) {
        const size_t length = static_cast<unsigned char>(packet[at]);
        if (length == 0) {
            end = at + 1 + 4; // type and class
            return end <= packet.size() ? name : std::string();
        }
        // A length over 63 cannot be a plain label, since it would be a compression pointer or
        // invalid. A label running past the packet's end is rejected too.
        if (length > 63 || at + 1 + length > packet.size())
            return "";
        if (!name.empty())
            name += '.';
        for (size_t i = 0; i < length; ++i)
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(packet[at + 1 + i])));
        at += 1 + length;
    }
    return "";
}

} // namespace

DnsServer::DnsServer() {
    const unsigned seed = static_cast<unsigned>(::getpid());
    for (unsigned attempt = 0; attempt < 16 && m_fd < 0; ++attempt) {
        const unsigned n = seed + attempt * 7919;
        const std::string address =
            "127.53." + std::to_string((n >> 8) % 256) + "." + std::to_string(n % 254 + 1);
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // If no socket can be made, no address is tried at all and ok() stays false.
        if (fd < 0)
            return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            m_fd = fd;
            m_address = address;
        } else {
            ::close(fd);
        }
    }
    if (m_fd >= 0)
        m_thread = std::thread([this] { serve(); });
}

DnsServer::~DnsServer() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void DnsServer::serve() {
    while (!m_stop) {
        pollfd ready{m_fd, POLLIN, 0};
        // The 50 ms timeout lets the loop see m_stop soon after the destructor sets it.
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        char buffer[1500];
        sockaddr_storage from{};
        socklen_t size = sizeof(from);
        const ssize_t n =
            ::recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
        // Anything shorter than the 12-byte header is dropped without being counted.
        if (n < 12)
            continue;
        Query query;
        query.packet.assign(buffer, static_cast<size_t>(n));
        const auto* bytes = reinterpret_cast<const unsigned char*>(&from);
        query.from.assign(bytes, bytes + size);
        size_t end = 0;
        const std::string name = questionName(query.packet, end);
        if (name.empty())
            continue;
        bool now;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_queries[name];
            now = m_answering;
            if (!now)
                m_held.push_back(query);
        }
        // The reply is sent outside the lock, so a slow sendto does not block queries(), held() or
        // answer().
        if (now)
            reply(query);
    }
}

void DnsServer::reply(const Query& query) {
    size_t end = 0;
    // The packet is parsed again only to find where the question ends; it was already checked when
    // received.
    if (questionName(query.packet, end).empty())
        return;
    const std::string& q = query.packet;
    const bool addressQuery = q[end - 4] == 0 && q[end - 3] == 1; // type A
    std::string out = q.substr(0, 2);                             // the query's id
    out += static_cast<char>(0x84 | (q[2] & 0x79)); // a reply, authoritative, opcode and RD kept
    out += static_cast<char>(0x80);                 // recursion available, no error
    out += std::string("\0\1\0", 3) + static_cast<char>(addressQuery ? 1 : 0);
    out += std::string(4, '\0'); // no authority, no additional records
    // The question is echoed back unchanged, which a resolver requires in order to match the reply
    // to its query.
    out += q.substr(12, end - 12);
    if (addressQuery) {
        static const char kAnswer[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        // The fixed answer record for an A query; a query of any other type gets a header and
        // question with no answer.
        out.append(kAnswer, sizeof(kAnswer));
    }
    ::sendto(m_fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(query.from.data()),
             static_cast<socklen_t>(query.from.size()));
}

void DnsServer::answer() {
    std::vector<Query> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answering = true;
        // The held queries are moved out under the lock and answered after it is released.
        held.swap(m_held);
    }
    for (const Query& query : held)
        reply(query);
}

size_t DnsServer::queries(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_queries.find(name);
    return it == m_queries.end() ? 0 : it->second;
}

size_t DnsServer::held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.size();
}

bool useNameServer(const std::string& server, int timeoutSec, const std::string& dir) {
    const std::string conf = dir + "/resolv.conf";
    if (!writeFile(conf, "nameserver " + server +
                             "\noptions timeout:" + std::to_string(timeoutSec) + " attempts:1\n"))
        return false;
    // Only after the new namespace exists are mounts changed, so a failure before it leaves
    // nothing changed.
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    // Private first: a mount made under a shared mount would show outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace rig

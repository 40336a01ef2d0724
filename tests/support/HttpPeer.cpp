/*
 * Starts, stops and queries a pyftpdlib-free HTTP test server run as a child python3 process. The
 * constructor only makes the served root; start() launches the script with paths under the peer's
 * directory and the chosen flags, and stop() ends it by process id. The script writes the request
 * log and the server log, and the accessors read those files back.
 */
#include "HttpPeer.h"

#include "Rig.h"

#include <signal.h>
#include <sstream>

namespace rig {

HttpPeer::HttpPeer(const std::string& dir) : HttpPeer(dir, Options()) {}

HttpPeer::HttpPeer(const std::string& dir, Options options)
    : m_dir(dir), m_root(dir + "/root"), m_options(options) {
    makeDirs(m_root);
}

HttpPeer::~HttpPeer() {
    stop();
}

std::string HttpPeer::url(const std::string& path) const {
    std::string rest = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + rest;
}

bool HttpPeer::start() {
    // Calling start() while a child is running launches no second server.
    if (m_pid > 0)
        return true;
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(WENDRO_TESTS_DIR) + "/peers/http/http_peer.py",
                                     "--root",
                                     m_root,
                                     "--log",
                                     m_dir + "/requests.log"};
    // Each set option becomes one command-line flag of the script.
    if (m_options.ignoreRanges)
        args.push_back("--ignore-ranges");
    if (m_options.noLength)
        args.push_back("--no-length");
    if (m_options.stall)
        args.push_back("--stall");
    m_pid = startPeerProcess(args, m_dir + "/server.log", m_port);
    return m_pid > 0;
}

void HttpPeer::stop() {
    // m_pid is reset afterwards so running() is false and a later start() launches a fresh child.
    endProcess(m_pid, SIGTERM, 5000);
    m_pid = -1;
}

std::vector<std::string> HttpPeer::requests() const {
    std::vector<std::string> lines;
    // One entry per line of the log; a missing log reads as empty, giving no requests.
    std::istringstream in(readFile(m_dir + "/requests.log"));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void HttpPeer::clearRequests() {
    // The log is emptied rather than removed, so requests() afterwards lists only later requests.
    writeFile(m_dir + "/requests.log", "");
}

std::string HttpPeer::log() const {
    return readFile(m_dir + "/server.log");
}

} // namespace rig

/*
 * Runs a Python FTP server as a child process over a root directory inside the test's temp dir and
 * lets the test steer and inspect it through files. start passes the peer the paths of its command
 * log and of the listing-order and listing-text files, which setListOrder, setListText and
 * clearListText then write or remove while it runs. commands() reads back the logged commands, and
 * url/userUrl build addresses on loopback at the peer's port.
 */
#include "FtpPeer.h"

#include "Rig.h"

#include <signal.h>
#include <sstream>

namespace rig {

static const char* kPython = "/usr/bin/python3";

FtpPeer::FtpPeer(const std::string& dir) : FtpPeer(dir, Options()) {}

FtpPeer::FtpPeer(const std::string& dir, Options options)
    : m_dir(dir), m_root(dir + "/root"), m_options(std::move(options)) {
    makeDirs(m_root);
}

FtpPeer::~FtpPeer() {
    stop();
}

std::string FtpPeer::url(const std::string& path) const {
    std::string rest = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    return "ftp://127.0.0.1:" + std::to_string(m_port) + "/" + rest;
}

std::string FtpPeer::userUrl(const std::string& path) const {
    std::string plain = url(path);
    return "ftp://" + m_options.user + ":" + m_options.password + "@" + plain.substr(6);
}

bool FtpPeer::start() {
    // Calling start again while the peer runs changes nothing, even if the options would differ.
    if (m_pid > 0)
        return true;
    std::vector<std::string> args = {
        kPython,        std::string(WENDRO_TESTS_DIR) + "/peers/ftp/ftp_peer.py",
        "--root",       m_root,
        "--log",        m_dir + "/commands.log",
        "--list-order", m_dir + "/list-order",
        "--list-text",  m_dir + "/list-text"};
    if (!m_options.user.empty()) {
        args.insert(args.end(), {"--user", m_options.user, "--password", m_options.password});
    }
    if (m_options.refusePassive)
        args.push_back("--refuse-passive");
    if (m_options.failSize)
        args.push_back("--fail-size");
    if (m_options.stall)
        args.push_back("--stall");
    m_pid = startPeerProcess(args, m_dir + "/server.log", m_port);
    return m_pid > 0;
}

void FtpPeer::stop() {
    endProcess(m_pid, SIGTERM, 5000);
    m_pid = -1;
}

void FtpPeer::setListOrder(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += name + "\n";
    writeFile(m_dir + "/list-order", text);
}

void FtpPeer::setListText(const std::string& text) {
    writeFile(m_dir + "/list-text", text);
}

void FtpPeer::clearListText() {
    unlink((m_dir + "/list-text").c_str());
}

std::vector<std::string> FtpPeer::commands() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(m_dir + "/commands.log"));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> FtpPeer::commands(const std::string& verb) const {
    std::vector<std::string> found;
    for (const std::string& line : commands()) {
        // A bare verb yields an empty argument, and "RETR a.bin" yields "a.bin" for verb "RETR".
        // The required space keeps "RETRX" from matching "RETR".
        if (line == verb)
            found.push_back("");
        else if (line.compare(0, verb.size() + 1, verb + " ") == 0)
            found.push_back(line.substr(verb.size() + 1));
    }
    return found;
}

void FtpPeer::clearCommands() {
    // Truncates the log rather than removing it, so the file the running peer writes to stays in
    // place.
    writeFile(m_dir + "/commands.log", "");
}

std::string FtpPeer::log() const {
    return readFile(m_dir + "/server.log");
}

} // namespace rig

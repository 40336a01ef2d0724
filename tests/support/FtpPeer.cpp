#include "FtpPeer.h"

#include "Rig.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <unistd.h>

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

// Reads the "PORT <n>" line the peer prints once it listens, within the limit.
static int readPort(int fd, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        char buffer[64];
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got <= 0)
            return -1;
        text.append(buffer, static_cast<size_t>(got));
        std::string::size_type end = text.find('\n');
        if (end != std::string::npos) {
            int port = -1;
            return std::sscanf(text.c_str(), "PORT %d", &port) == 1 ? port : -1;
        }
    }
}

bool FtpPeer::start() {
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
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    std::string errPath = m_dir + "/server.log";
    int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        if (errFd >= 0)
            close(errFd);
        return false;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        if (errFd >= 0)
            dup2(errFd, 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    if (errFd >= 0)
        close(errFd);
    m_pid = pid;
    m_port = readPort(out[0], std::chrono::seconds(20));
    close(out[0]);
    if (m_port <= 0) {
        stop();
        return false;
    }
    return true;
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
        if (line == verb)
            found.push_back("");
        else if (line.compare(0, verb.size() + 1, verb + " ") == 0)
            found.push_back(line.substr(verb.size() + 1));
    }
    return found;
}

void FtpPeer::clearCommands() {
    writeFile(m_dir + "/commands.log", "");
}

std::string FtpPeer::log() const {
    return readFile(m_dir + "/server.log");
}

} // namespace rig

#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace rig {

// An HTTP server for the tests (tests/peers/http/http_peer.py on
// http.server): a child of the test on 127.0.0.1 and a port the kernel
// chose, stopped by its own process id. It serves root() with HEAD and GET,
// answers "bytes=N-" ranges with 206 (416 past the end), a missing file with
// 404 and an error page, "/moved/NAME" with a 302 to "/NAME", and logs each
// request before answering it.
class HttpPeer {
public:
    struct Options {
        bool ignoreRanges = false; // 200 with the whole file, whatever the Range
        bool noLength = false;     // no Content-Length: the body ends with the connection
        bool stall = false;        // GET sends the headers, then nothing
    };

    explicit HttpPeer(const std::string& dir);
    HttpPeer(const std::string& dir, Options options);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    bool start();
    void stop();
    bool running() const { return m_pid > 0; }
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    const std::string& root() const { return m_root; }
    // "http://127.0.0.1:<port>/" followed by the path.
    std::string url(const std::string& path = "") const;

    // The requests received so far, in order: "METHOD PATH", followed by a
    // blank and the Range header when there was one ("GET /a bytes=10-").
    std::vector<std::string> requests() const;
    void clearRequests();
    std::string log() const; // the server's own log, for failure messages

private:
    std::string m_dir, m_root;
    Options m_options;
    int m_port = 0;
    pid_t m_pid = -1;
};

} // namespace rig

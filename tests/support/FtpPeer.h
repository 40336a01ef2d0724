#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace rig {

// An FTP server for the tests (tests/peers/ftp/ftp_peer.py on pyftpdlib): a
// child of the test on 127.0.0.1 and a port the kernel chose, stopped by its
// own process id. It serves root() to anonymous logins and to user() with
// password(), with every permission, and logs each command it receives
// ("VERB argument", the password masked) before answering it.
class FtpPeer {
public:
    struct Options {
        std::string user = "wendro";
        std::string password = "pa:ss w@rd";
        bool refusePassive = false; // PASV and EPSV answered 502
        bool failSize = false;      // SIZE answered 502: the size is unknown
        bool stall = false;         // RETR and LIST open the data connection, send nothing
    };

    // Everything of the peer lives under dir: the served root, the command
    // log, the list control files and the server's own log.
    explicit FtpPeer(const std::string& dir);
    FtpPeer(const std::string& dir, Options options);
    ~FtpPeer();
    FtpPeer(const FtpPeer&) = delete;
    FtpPeer& operator=(const FtpPeer&) = delete;

    bool start();
    void stop();
    bool running() const { return m_pid > 0; }
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    const std::string& root() const { return m_root; }
    const std::string& user() const { return m_options.user; }
    const std::string& password() const { return m_options.password; }
    // "ftp://127.0.0.1:<port>/" followed by the path, anonymous or with the
    // user's credentials as they are, the way a configuration holds them
    // (FtpClient encodes them).
    std::string url(const std::string& path = "") const;
    std::string userUrl(const std::string& path = "") const;

    // LIST gives these names first, in this order (pyftpdlib sorts).
    void setListOrder(const std::vector<std::string>& names);
    // LIST answers with exactly these bytes, whatever the directory holds,
    // until clearListText. Both take effect at the next LIST.
    void setListText(const std::string& text);
    void clearListText();

    // The commands received so far, in order.
    std::vector<std::string> commands() const;
    // The arguments of the commands with this verb ("REST" gives "1000", ...).
    std::vector<std::string> commands(const std::string& verb) const;
    void clearCommands();
    std::string log() const; // pyftpdlib's own log, for failure messages

private:
    std::string m_dir, m_root;
    Options m_options;
    int m_port = 0;
    pid_t m_pid = -1;
};

} // namespace rig

#pragma once

#include "Utils.h"

#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <memory>
#include <ostream>
#include <string>

// A download's target as an output stream, opened by its name alone through
// Utils::openDownloadTarget, so the bytes never land in a file a link leads
// to and the open never waits on a FIFO.
class DownloadFile : public std::ostream {
public:
    DownloadFile() : std::ostream(nullptr) {}
    ~DownloadFile() override { close(); }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // With `resume` the file is continued at its end, else emptied. False
    // with errno set when the name holds anything but a regular file of ours.
    bool open(const std::string& path, bool resume) {
        close();
        const int fd = Utils::openDownloadTarget(path, resume);
        if (fd < 0)
            return false;
        m_buf.reset(new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::out | std::ios::binary));
        rdbuf(m_buf.get());
        clear();
        return true;
    }
    bool is_open() const { return m_buf && m_buf->is_open(); }
    // False when what was buffered could not be written.
    bool close() {
        if (!m_buf)
            return true;
        const bool ok = m_buf->close() != nullptr;
        rdbuf(nullptr);
        m_buf.reset();
        return ok;
    }

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_buf;
};

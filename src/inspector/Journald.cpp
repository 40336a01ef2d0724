#include "Journald.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>

namespace Inspector {

namespace {

const char* const kTimeFormat = "%Y-%m-%d %H:%M:%S";

// Closes the pipe on every path, exceptions included, once.
class Pipe {
public:
    explicit Pipe(FILE* file) : m_file(file) {}
    ~Pipe() {
        if (m_file)
            pclose(m_file);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    FILE* get() const { return m_file; }
    int close() {
        FILE* file = m_file;
        m_file = nullptr;
        return pclose(file);
    }

private:
    FILE* m_file;
};

} // namespace

std::string Journald::command(const DateTime& from, const DateTime& to, const std::string& unit,
                              LogLevel level, const std::string& file, unsigned boot) {
    std::string cmd = "journalctl --no-pager";
    const DateTime none;
    if (from != none)
        cmd += " --since='" + from.toString(kTimeFormat) + "'";
    if (to != none)
        cmd += " --until='" + to.toString(kTimeFormat) + "'";
    if (!unit.empty() && unit != "system")
        cmd += " --unit=" + Utils::shellQuote(unit);
    cmd += " --priority=" + std::to_string(level);
    if (boot != 0)
        cmd += " --boot=" + std::to_string(boot);
    if (!file.empty())
        cmd += " --file=" + Utils::shellPath(file);
    return cmd;
}

bool Journald::collect(const DateTime& from, const DateTime& to, const std::string& unit,
                       LogLevel level, const std::string& file, unsigned boot, std::string& text,
                       std::string& error) {
    text.clear();
    const bool ok = collect(
        from, to, unit, level, file, boot,
        [&text](const char* data, size_t count) {
            text.append(data, count);
            return true;
        },
        error);
    if (!ok)
        text.clear();
    return ok;
}

bool Journald::collect(const DateTime& from, const DateTime& to, const std::string& unit,
                       LogLevel level, const std::string& file, unsigned boot,
                       const std::function<bool(const char*, size_t)>& sink, std::string& error) {
    error.clear();
    const std::string cmd = command(from, to, unit, level, file, boot);
    Log::debug("[Inspector::Journald] Collecting logs using `%s`...",
               String::printable(cmd).c_str());
    Pipe pipe(popen(cmd.c_str(), "r"));
    if (!pipe.get())
        throw std::runtime_error("popen() failed!");
    // Read by length: a journal line may hold a NUL byte, and what follows it
    // is part of the log all the same.
    char buffer[4096];
    for (;;) {
        const size_t count = fread(buffer, 1, sizeof(buffer), pipe.get());
        if (count > 0 && !sink(buffer, count))
            return false; // the pipe's close ends journalctl
        if (count == sizeof(buffer))
            continue;
        if (ferror(pipe.get()) && errno == EINTR) {
            clearerr(pipe.get());
            continue;
        }
        break;
    }
    const int status = pipe.close();
    if (status == -1) {
        error = String::format("Could not get logs : %s", strerror(errno));
    } else {
        // A journalctl killed by a signal has no exit code; it failed all the same.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code != 0)
            error = String::format("Could not get logs : binary exited with %d", code);
    }
    if (error.empty())
        return true;
    Log::error("[Inspector::Journald] %s", error.c_str());
    return false;
}

std::string Journald::logs(const DateTime& from, const DateTime& to, const std::string& unit,
                           LogLevel level, const std::string& file, unsigned boot) {
    std::string text, error;
    collect(from, to, unit, level, file, boot, text, error);
    return text;
}

} // namespace Inspector

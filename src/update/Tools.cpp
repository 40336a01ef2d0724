#include "Tools.h"

#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Update {
namespace Tools {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kKillGrace = std::chrono::seconds(5); // from KILL to giving up the child

} // namespace

bool reap(pid_t pid, Clock::time_point deadline, int& status) {
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR)
            return false;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

Output read(const std::string& command, size_t limit, int limitSec) {
    Output out;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return out;
    const pid_t pid = Utils::spawnShell("/bin/sh", "exec 2>/dev/null; " + command, "", fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return out;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limitSec);
    bool ended = false;
    char chunk[4096];
    while (!ended && !out.cut) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd readable{fds[0], POLLIN, 0};
        int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        ssize_t count = ::read(fds[0], chunk, sizeof(chunk));
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (count == 0) {
            ended = true;
            break;
        }
        const size_t room = limit - out.text.size();
        out.cut = static_cast<size_t>(count) > room;
        out.text.append(chunk, out.cut ? room : static_cast<size_t>(count));
    }
    ::close(fds[0]);
    int status = 0;
    bool reaped = ended && reap(pid, deadline, status);
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        reaped = reap(pid, Clock::now() + kKillGrace, status);
    }
    out.complete = ended && reaped;
    return out;
}

} // namespace Tools
} // namespace Update

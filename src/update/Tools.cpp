/*
 * Runs the board's shell tools, each in a process group of its own, and records the group ids in a
 * fixed table of atomic slots that a stop-signal handler can read. `start` installs the handlers
 * the first time it runs, spawns the command and records its group. `finish` frees the slot, and
 * `reap` polls for the child's exit until a deadline. `read` joins these steps: it collects the
 * command's output through a pipe within a byte bound and a time bound, then reaps the child,
 * killing its group when it has not ended. On SIGTERM, SIGINT or SIGHUP every recorded group is
 * killed before the previously installed handling runs.
 */
#include "Tools.h"

#include "Utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Update {
namespace Tools {

namespace {

// The polling step of `reap`: a child that has ended is noticed at most this long afterwards.
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kKillGrace = std::chrono::seconds(5); // from KILL to giving up the child

// The groups still running, read by the stop handler: plain slots, since a
// signal handler may take no lock. A tool that finds no free slot runs all
// the same, only it would outlive a stop.
constexpr int kSlots = 64;
// Each slot holds a group leader's pid, or 0 when it is free. `keep` and `finish` change a slot
// only by compare-exchange, so two threads never claim the same slot.
std::atomic<pid_t> g_groups[kSlots];

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The dispositions found before ours, one entry per entry of kStopSignals, in the same order;
// `onStop` hands each signal on to its own entry.
struct sigaction g_previous[sizeof(kStopSignals) / sizeof(kStopSignals[0])];
std::once_flag g_handlersOnce;

// Runs in signal context and uses only atomic loads, kill, sigaction and raise. errno is saved and
// restored so that the interrupted code sees its own value.
void onStop(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    for (std::atomic<pid_t>& slot : g_groups) {
        const pid_t pid = slot.load();
        // A negative pid signals the whole group, so every member of a pipeline dies, not only its
        // shell.
        if (pid > 0)
            ::kill(-pid, SIGKILL);
    }
    for (size_t i = 0; i < sizeof(kStopSignals) / sizeof(kStopSignals[0]); ++i) {
        if (kStopSignals[i] != signal)
            continue;
        // Then what would have happened without us: by default the end.
        const struct sigaction& previous = g_previous[i];
        // A siginfo handler gets the same three arguments. A default disposition is restored and
        // the signal is raised again, so the process ends as it would have without us. An ignored
        // signal goes no further.
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            if (previous.sa_sigaction)
                previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler == SIG_DFL) {
            ::sigaction(signal, &previous, nullptr);
            ::raise(signal);
        } else if (previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
        }
    }
    errno = saved;
}

void installHandlers() {
    for (size_t i = 0; i < sizeof(kStopSignals) / sizeof(kStopSignals[0]); ++i) {
        struct sigaction current;
        // A signal whose disposition cannot be read is left as it is, and it kills no group.
        if (::sigaction(kStopSignals[i], nullptr, &current) != 0)
            continue;
        // An ignored signal stops nothing, so it kills nothing either.
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN)
            continue;
        g_previous[i] = current;
        struct sigaction mine = {};
        mine.sa_sigaction = onStop;
        // Our handler takes siginfo so that it can pass the same arguments on to a previous
        // SA_SIGINFO handler.
        mine.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&mine.sa_mask);
        ::sigaction(kStopSignals[i], &mine, nullptr);
    }
}

void keep(pid_t pid) {
    for (std::atomic<pid_t>& slot : g_groups) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, pid))
            return;
    }
}

} // namespace

pid_t start(const char* shell, const std::string& command, int outFd) {
    // The handlers are installed at the first start, so they chain whatever the program installed
    // before that point.
    std::call_once(g_handlersOnce, installHandlers);
    const pid_t pid = Utils::spawnShell(shell, command, "", outFd);
    if (pid > 0)
        keep(pid);
    return pid;
}

void finish(pid_t pid) {
    if (pid <= 0)
        return;
    for (std::atomic<pid_t>& slot : g_groups) {
        // A failed compare writes the slot's value into `kept`, which is why `kept` is set again
        // for each slot.
        pid_t kept = pid;
        if (slot.compare_exchange_strong(kept, 0))
            return;
    }
}

bool reap(pid_t pid, Clock::time_point deadline, int& status) {
    for (;;) {
        // WNOHANG gives 0 while the child still runs. EINTR is retried, and any other error gives
        // false at once.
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
    return read(command, limit, Clock::now() + std::chrono::seconds(limitSec));
}

Output read(const std::string& command, size_t limit, Clock::time_point deadline) {
    Output out;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return out;
    // The child's standard error is sent to /dev/null, and the pipe's write end becomes its
    // standard output. The parent then closes its own copy of the write end, so that the read end
    // sees end of file once the group's last writer exits.
    const pid_t pid = start("/bin/sh", "exec 2>/dev/null; " + command, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return out;
    }
    bool ended = false;
    char chunk[4096];
    while (!ended && !out.cut) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd readable{fds[0], POLLIN, 0};
        // Each poll waits for whichever is less: one second, or the time left before the deadline.
        // With 2500 ms left, it waits 1000 ms.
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
        // Worked example with limit 10, 8 bytes held and 4096 bytes read: room is 2, cut is set, 2
        // bytes are appended and the loop ends. The text never grows past `limit`.
        const size_t room = limit - out.text.size();
        out.cut = static_cast<size_t>(count) > room;
        out.text.append(chunk, out.cut ? room : static_cast<size_t>(count));
    }
    ::close(fds[0]);
    int status = 0;
    // The child is waited for within the deadline only after end of file. After a timeout, a cut
    // or a read error, the group is killed first and given five more seconds.
    bool reaped = ended && reap(pid, deadline, status);
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        reaped = reap(pid, Clock::now() + kKillGrace, status);
    }
    // The slot is freed even when the child could not be reaped, so the table does not fill up.
    finish(pid);
    // `complete` needs both end of file and a reaped child; otherwise status stays -1.
    out.complete = ended && reaped;
    if (out.complete)
        out.status = status;
    return out;
}

} // namespace Tools
} // namespace Update

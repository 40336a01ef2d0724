#include "Process.h"

#include "Log.h"
#include "String.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Process {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kWatchStep = std::chrono::milliseconds(100);
constexpr auto kTermGrace = std::chrono::seconds(2); // from TERM to KILL
constexpr auto kKillGrace = std::chrono::seconds(5); // from KILL to giving up the child
constexpr int kNullFd = -2;

// The groups still running, read by the stop handler: plain slots, since a
// signal handler may take no lock.
std::atomic<pid_t> g_groups[kMaxGroups];

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr size_t kStopCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);
struct sigaction g_previous[kStopCount];
std::once_flag g_handlersOnce;
// Set by stopAll: no program starts any more, and one started meanwhile is
// killed as soon as it is kept.
std::atomic<bool> g_stopping{false};

// For a process that did not install its own stop (the daemon's main does):
// the groups die with it, then the signal takes its usual course.
void onStop(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    stopAll();
    for (size_t i = 0; i < kStopCount; ++i) {
        if (kStopSignals[i] != signal)
            continue;
        const struct sigaction& previous = g_previous[i];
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
    for (size_t i = 0; i < kStopCount; ++i) {
        struct sigaction current;
        if (::sigaction(kStopSignals[i], nullptr, &current) != 0)
            continue;
        // An ignored signal stops nothing, so it kills nothing either.
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN)
            continue;
        g_previous[i] = current;
        struct sigaction mine = {};
        mine.sa_sigaction = onStop;
        mine.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&mine.sa_mask);
        ::sigaction(kStopSignals[i], &mine, nullptr);
    }
}

bool keep(pid_t pid) {
    for (std::atomic<pid_t>& slot : g_groups) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, pid))
            return true;
    }
    return false;
}

// outFd and errFd: a descriptor, -1 for the daemon's own, kNullFd for /dev/null.
pid_t spawn(const std::vector<std::string>& args, int outFd, int errFd, const std::string& dir) {
    if (args.empty())
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    else if (errFd == kNullFd)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // A session of its own: no controlling terminal, and a group whose id is
    // the program's own.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& arg : copy)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // PWD tells a shell the directory as named, symbolic links and all.
    std::vector<std::string> variables;
    std::vector<char*> envp;
    if (!dir.empty()) {
        variables.push_back("PWD=" + dir);
        for (char** variable = environ; variable && *variable; ++variable) {
            if (std::strncmp(*variable, "PWD=", 4) != 0)
                variables.emplace_back(*variable);
        }
        for (std::string& variable : variables)
            envp.push_back(&variable[0]);
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(),
                                     envp.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return error == 0 ? pid : -1;
}

pid_t startKept(const std::vector<std::string>& argv, int outFd, int errFd,
                const std::string& dir) {
    std::call_once(g_handlersOnce, installHandlers);
    if (g_stopping)
        return -1;
    // The slot is taken first, so that a program is never left without one.
    if (!keep(-1)) {
        Log::error("[Process] ERROR: Too many programs running, not starting : %s",
                   String::printable(argv.empty() ? "" : argv[0]).c_str());
        return -1;
    }
    const pid_t pid = spawn(argv, outFd, errFd, dir);
    for (std::atomic<pid_t>& slot : g_groups) {
        pid_t reserved = -1;
        if (slot.compare_exchange_strong(reserved, pid > 0 ? pid : 0))
            break;
    }
    if (pid > 0 && g_stopping)
        ::kill(-pid, SIGKILL);
    return pid;
}

// Past the stop's own limit the caller gets the program's end as it is.
constexpr std::chrono::seconds kStopHold(30);

std::string nameOf(const std::vector<std::string>& argv) {
    if (argv.empty())
        return "";
    // For a command line the line says more than the shell's name.
    if (argv.size() >= 3 && argv[1] == "-c")
        return String::printable(argv[2]);
    return String::printable(argv[0]);
}

} // namespace

std::vector<std::string> shell(const std::string& command) {
    return {"/bin/sh", "-c", command};
}

pid_t start(const std::vector<std::string>& argv, int outFd, const std::string& dir) {
    return startKept(argv, outFd, outFd, dir);
}

void holdWhileStopping() {
    const Clock::time_point until = Clock::now() + kStopHold;
    while (g_stopping && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void finish(pid_t pid) {
    if (pid <= 0)
        return;
    for (std::atomic<pid_t>& slot : g_groups) {
        pid_t kept = pid;
        if (slot.compare_exchange_strong(kept, 0))
            return;
    }
}

bool reap(pid_t pid, Clock::time_point deadline, int& status) {
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            holdWhileStopping();
            return true;
        }
        if (done < 0 && errno != EINTR)
            return false;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

int end(pid_t pid, std::chrono::milliseconds grace) {
    int status = -1;
    ::kill(-pid, SIGTERM);
    if (!reap(pid, Clock::now() + grace, status)) {
        ::kill(-pid, SIGKILL);
        if (!reap(pid, Clock::now() + kKillGrace, status))
            status = -1;
    }
    finish(pid);
    return status;
}

void stopAll() {
    g_stopping = true;
    for (std::atomic<pid_t>& slot : g_groups) {
        const pid_t pid = slot.load();
        if (pid > 0)
            ::kill(-pid, SIGKILL);
    }
}

int kept() {
    int count = 0;
    for (std::atomic<pid_t>& slot : g_groups)
        count += slot.load() > 0 ? 1 : 0;
    return count;
}

Output run(const Run& run) {
    Output out;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return out;
    const pid_t pid = startKept(run.argv, fds[1], run.errors ? fds[1] : kNullFd, "");
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        Log::error("[Process] ERROR: Could not start : %s", nameOf(run.argv).c_str());
        return out;
    }
    bool ended = false, stopped = false, dropping = false;
    Clock::time_point nextWatch = Clock::now() + kWatchStep;
    char chunk[4096];
    while (!ended && !stopped) {
        const Clock::time_point now = Clock::now();
        if (now >= run.deadline) {
            out.timedOut = true;
            break;
        }
        if (run.within && now >= nextWatch) {
            nextWatch = now + kWatchStep;
            if (!run.within()) {
                stopped = true;
                break;
            }
        }
        Clock::time_point wake = run.deadline;
        if (run.within)
            wake = std::min(wake, nextWatch);
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::clamp(left, 1LL, 1000LL)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t count = ::read(fds[0], chunk, sizeof(chunk));
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (count == 0) {
            ended = true;
            break;
        }
        if (run.sink) {
            if (!run.sink(chunk, static_cast<size_t>(count)))
                stopped = true;
            continue;
        }
        if (dropping)
            continue;
        const size_t room = run.limit - out.text.size();
        if (static_cast<size_t>(count) > room) {
            out.cut = true;
            out.text.append(chunk, room);
            if (run.stopWhenCut)
                stopped = true;
            else
                dropping = true;
            continue;
        }
        out.text.append(chunk, static_cast<size_t>(count));
    }
    ::close(fds[0]);
    int status = 0;
    const bool reaped = ended && reap(pid, run.deadline, status);
    if (!reaped) {
        out.timedOut = out.timedOut || (ended && Clock::now() >= run.deadline);
        status = end(pid, std::chrono::duration_cast<std::chrono::milliseconds>(kTermGrace));
    } else {
        finish(pid);
    }
    out.complete = reaped && !stopped && !(out.cut && run.stopWhenCut);
    if (out.complete)
        out.status = status;
    if (out.timedOut) {
        Log::error("[Process] ERROR: Stopped at its time limit : %s", nameOf(run.argv).c_str());
    } else if (!out.complete) {
        Log::warning("[Process] WARN: Stopped (%s) : %s",
                     out.cut ? "output past its bound" : "stopped by its caller",
                     nameOf(run.argv).c_str());
    } else if (Log::enabled(Log::Debug)) {
        Log::debug("[Process] Ended (status=%d) : %s", status, nameOf(run.argv).c_str());
    }
    return out;
}

Output read(const std::string& command, size_t limit, Clock::time_point deadline) {
    Run r;
    r.argv = shell(command);
    r.limit = limit;
    r.deadline = deadline;
    return run(r);
}

Output read(const std::string& command, size_t limit, int limitSec) {
    return read(command, limit, Clock::now() + std::chrono::seconds(limitSec));
}

} // namespace Process

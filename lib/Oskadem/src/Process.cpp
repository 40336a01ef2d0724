#include "Process.h"

#include "Log.h"
#include "String.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Process {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kLeaderStep = std::chrono::milliseconds(50); // looks at a leader that ends the run
constexpr auto kEndStep = std::chrono::milliseconds(20);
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

// Calls `each` with every process id in /proc until it returns false.
template <typename Each>
void forEachProcess(Each each) {
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        if (!each(static_cast<pid_t>(std::atol(entry->d_name))))
            break;
    }
    ::closedir(proc);
}

// A process's state letter and group; false when it is gone.
bool statOf(pid_t pid, char& state, pid_t& group) {
    char path[40];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    const ssize_t count = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (count <= 0)
        return false;
    text[count] = '\0';
    // pid (comm) state ppid pgrp ...: the name may hold blanks and parentheses.
    const char* close = std::strrchr(text, ')');
    int parent = 0, pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %d %d", &state, &parent, &pgrp) != 3)
        return false;
    group = pgrp;
    return true;
}

std::string readLink(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t count = ::readlink(path.c_str(), target, sizeof(target) - 1);
    return count > 0 ? std::string(target, static_cast<size_t>(count)) : std::string();
}

// Whether a process other than this one has the file open.
bool holds(pid_t pid, const std::string& link) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] != '.' && readLink(dir + "/" + entry->d_name) == link) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// Whether somebody still writes to the pipe whose read end is `fd`.
bool outputHeld(int fd) {
    if (fd < 0)
        return false;
    pollfd hangup{fd, 0, 0};
    return ::poll(&hangup, 1, 0) >= 0 && (hangup.revents & POLLHUP) == 0;
}

// Signals a process through a handle taken before it is checked once more,
// so a pid handed out again in between is never reached.
void signalChecked(pid_t pid, int signal, const std::function<bool(pid_t)>& still) {
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) {
        // A kernel before 5.3 has no such handle: the check just before does.
        if (errno == ENOSYS && still(pid))
            ::kill(pid, signal);
        return;
    }
    if (still(pid))
        ::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0);
    ::close(handle);
}

// The leader has exited, left unreaped so that its pid, and with it the
// group's id, is not handed out again meanwhile.
bool leaderExited(pid_t pid) {
    siginfo_t info;
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

// Waits until the leader has exited, nothing of its group runs and nobody
// holds its output, or the deadline.
bool waitSettled(pid_t pid, int output, Clock::time_point deadline) {
    for (;;) {
        if (leaderExited(pid) && !outputHeld(output) && !groupRuns(pid))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kEndStep);
    }
}

// `end`, with whatever else holds the pipe of `output` ended too. Sets `left`
// when anything ran besides a leader that had exited already.
int endGroup(pid_t pid, std::chrono::milliseconds grace, int output, bool* left = nullptr) {
    if (left)
        *left = !leaderExited(pid) || outputHeld(output) || groupRuns(pid);
    signalGroup(pid, output, SIGTERM);
    if (!waitSettled(pid, output, Clock::now() + grace)) {
        signalGroup(pid, output, SIGKILL);
        if (!waitSettled(pid, output, Clock::now() + kKillGrace))
            Log::error("[Process] ERROR: Still running after KILL : group %d",
                       static_cast<int>(pid));
    }
    int status = -1;
    if (!reap(pid, Clock::now(), status))
        status = -1;
    finish(pid);
    return status;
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
    return endGroup(pid, grace, -1);
}

bool groupRuns(pid_t group) {
    if (group <= 0 || (::kill(-group, 0) != 0 && errno == ESRCH))
        return false;
    bool runs = false;
    forEachProcess([&](pid_t pid) {
        char state = 0;
        pid_t of = 0;
        runs = statOf(pid, state, of) && of == group && state != 'Z' && state != 'X';
        return !runs;
    });
    return runs;
}

void signalGroup(pid_t group, int output, int signal) {
    if (group > 0)
        ::kill(-group, signal);
    struct stat info;
    if (!outputHeld(output) || ::fstat(output, &info) != 0)
        return;
    const std::string link = "pipe:[" + std::to_string(info.st_ino) + "]";
    const pid_t self = ::getpid();
    std::vector<pid_t> holders;
    forEachProcess([&](pid_t pid) {
        if (pid != self && holds(pid, link))
            holders.push_back(pid);
        return true;
    });
    for (pid_t holder : holders)
        signalChecked(holder, signal, [&](pid_t pid) { return holds(pid, link); });
}

int endRunningFrom(const std::string& path) {
    // The system names a working directory by its real path.
    char real[PATH_MAX];
    const std::string dir = ::realpath(path.c_str(), real) ? std::string(real) : path;
    if (dir.empty() || dir == "/")
        return 0;
    const auto within = [&](const std::string& path) {
        return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
    };
    const auto runsThere = [&](pid_t pid) {
        const std::string base = "/proc/" + std::to_string(pid);
        return within(readLink(base + "/cwd")) || within(readLink(base + "/exe"));
    };
    const pid_t self = ::getpid(), own = ::getpgrp();
    std::vector<pid_t> groups;
    forEachProcess([&](pid_t pid) {
        char state = 0;
        pid_t group = 0;
        if (pid != self && statOf(pid, state, group) && state != 'Z' && group > 0 && group != own &&
            runsThere(pid) && std::find(groups.begin(), groups.end(), group) == groups.end())
            groups.push_back(group);
        return true;
    });
    if (groups.empty())
        return 0;
    const auto anyRuns = [&] {
        return std::any_of(groups.begin(), groups.end(), [](pid_t g) { return groupRuns(g); });
    };
    const auto waitGone = [&](Clock::time_point until) {
        while (anyRuns() && Clock::now() < until)
            std::this_thread::sleep_for(kEndStep);
        return !anyRuns();
    };
    for (pid_t group : groups)
        ::kill(-group, SIGTERM);
    if (!waitGone(Clock::now() + kTermGrace)) {
        // Only the groups still there: an ended one's id may be another's by now.
        for (pid_t group : groups) {
            if (groupRuns(group))
                ::kill(-group, SIGKILL);
        }
        waitGone(Clock::now() + kKillGrace);
    }
    return static_cast<int>(groups.size());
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
    const pid_t pid = startKept(run.argv, fds[1], run.errors ? fds[1] : kNullFd, run.dir);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        Log::error("[Process] ERROR: Could not start : %s", nameOf(run.argv).c_str());
        return out;
    }
    bool ended = false, stopped = false, dropping = false, leaderGone = false;
    char chunk[4096];
    // Takes what was read; false once the program is to be stopped.
    const auto take = [&](size_t count) {
        if (run.sink)
            return run.sink(chunk, count);
        if (dropping)
            return true;
        const size_t room = run.limit - out.text.size();
        if (count <= room) {
            out.text.append(chunk, count);
            return true;
        }
        out.cut = true;
        out.text.append(chunk, room);
        dropping = !run.stopWhenCut;
        return dropping;
    };
    Clock::time_point nextWatch = Clock::now() + run.watchStep;
    while (!ended && !stopped) {
        const Clock::time_point now = Clock::now();
        if (now >= run.deadline) {
            out.timedOut = true;
            break;
        }
        if (run.within && now >= nextWatch) {
            nextWatch = now + run.watchStep;
            if (!run.within()) {
                stopped = true;
                break;
            }
        }
        if (run.leaderEnds && leaderExited(pid)) {
            // What is written by now is read; what comes later is not waited for.
            leaderGone = true;
            // At most a pipe's worth (64 KiB): a leftover that writes on is not followed.
            for (int reads = 0; !stopped && reads < 16; ++reads) {
                pollfd readable{fds[0], POLLIN, 0};
                if (::poll(&readable, 1, 0) <= 0 || (readable.revents & POLLIN) == 0)
                    break;
                const ssize_t count = ::read(fds[0], chunk, sizeof(chunk));
                if (count <= 0)
                    break;
                stopped = !take(static_cast<size_t>(count));
            }
            break;
        }
        Clock::time_point wake = run.deadline;
        if (run.within)
            wake = std::min(wake, nextWatch);
        if (run.leaderEnds)
            wake = std::min(wake, now + kLeaderStep);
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
        stopped = !take(static_cast<size_t>(count));
    }
    int status = 0;
    bool reaped = false, left = false;
    const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(kTermGrace);
    if (run.leaderEnds && (ended || leaderGone) && !stopped) {
        // Whatever the leader left running goes with it.
        while (!leaderExited(pid) && Clock::now() < run.deadline)
            std::this_thread::sleep_for(kEndStep);
        reaped = leaderExited(pid);
        out.timedOut = !reaped;
        status = endGroup(pid, grace, fds[0], &left);
        reaped = reaped && status != -1;
    } else {
        reaped = ended && reap(pid, run.deadline, status);
        if (!reaped) {
            out.timedOut = out.timedOut || (ended && Clock::now() >= run.deadline);
            status = endGroup(pid, grace, fds[0]);
        } else {
            finish(pid);
        }
    }
    ::close(fds[0]);
    out.complete = reaped && !stopped && !(out.cut && run.stopWhenCut);
    if (out.complete)
        out.status = status;
    if (out.timedOut) {
        Log::error("[Process] ERROR: Stopped at its time limit : %s", nameOf(run.argv).c_str());
    } else if (!out.complete) {
        Log::warning("[Process] WARN: Stopped (%s) : %s",
                     out.cut ? "output past its bound" : "stopped by its caller",
                     nameOf(run.argv).c_str());
    } else {
        if (left)
            Log::warning("[Process] WARN: Ended what it left running : %s",
                         nameOf(run.argv).c_str());
        if (Log::enabled(Log::Debug))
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

#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The one way the daemon runs a program of the board. Each program gets its
// arguments as they are (a shell only where a command line needs one), reads
// /dev/null, runs in a session of its own (so no terminal: nothing can ask
// for a password and wait), and forms a process group that is killed whole
// at its time limit and when the daemon is stopped (SIGTERM, SIGINT, SIGHUP).
// What it prints is kept to a bound.
namespace Process {

using Clock = std::chrono::steady_clock;

// The argument vector that runs a command line through /bin/sh.
std::vector<std::string> shell(const std::string& command);

// Starts the program (looked up in PATH unless a path) as described above,
// with its signals at their defaults and no descriptor of the daemon but 0 to
// 2 passed on. With `outFd` 0 or more its output and errors go there; with
// `dir` it runs there, PWD naming the directory as given. The group is kept
// until `finish`. The process id (also the group's), or -1 when it could not
// start, or when the daemon already keeps as many groups as it can end.
pid_t start(const std::vector<std::string>& argv, int outFd = -1, const std::string& dir = "");
// Forgets the group once its leader has been reaped or given up.
void finish(pid_t pid);
// Waits for the child until the deadline; true when it was reaped.
bool reap(pid_t pid, Clock::time_point deadline, int& status);
// A program ended by the daemon's stop has no result: its caller is held
// until the daemon has ended (bounded), so nothing acts on that end (an
// interrupted install recorded as failed and its pending record dropped).
// reap() and run() do it; one that reaps a program itself calls it then,
// under no lock.
void holdWhileStopping();
// From TERM to KILL when the runner ends a program.
constexpr std::chrono::seconds kTermGrace(2);
// Ends the group: TERM, then KILL after `grace` whenever anything of it is
// left (its leader's end is not the group's); returns once the leader is
// reaped and nothing of the group runs, or KILL has had its time. The
// leader's wait status, -1 when even KILL left it. Forgets the group.
int end(pid_t pid, std::chrono::milliseconds grace);
// Whether any process of the group still runs (a zombie has ended).
bool groupRuns(pid_t group);
// Sends the signal to the group and to every other process that still holds
// the pipe whose read end is `output` (-1: none): a child that made a session
// of its own has left the group, not the program's output.
void signalGroup(pid_t group, int output, int signal);
// Ends what runs from `dir` (its working directory or its program there): a
// program of an earlier run of the daemon that was killed without its stop.
// Their whole groups, TERM first, then KILL after the grace; returns once
// they are gone or KILL has had its time. How many groups there were.
int endRunningFrom(const std::string& dir);

// Groups kept at once at most: far more than ever run together. A program
// that finds no room is not started, as nothing could end it at a stop.
constexpr int kMaxGroups = 256;

// KILLs every group still kept. Safe in a signal handler: the daemon's stop
// calls it before anything else.
void stopAll();
// How many groups are kept now.
int kept();

struct Output {
    std::string text;      // what it printed, at most the bound
    bool complete = false; // it ended on its own within its time and bound
    bool cut = false;      // it printed more than the bound
    bool timedOut = false; // it was stopped at its time limit
    int status = -1;       // the wait status once complete, as system() gives it
};

struct Run {
    std::vector<std::string> argv;
    Clock::time_point deadline = Clock::time_point::max();
    size_t limit = 64 * 1024; // bytes of output kept
    bool errors = false;      // its errors are kept with its output (else dropped)
    // Takes the output as it comes instead of the text; false stops the program.
    std::function<bool(const char*, size_t)> sink;
    // Asked every `watchStep` while it runs; false stops the program.
    std::function<bool()> within;
    std::chrono::milliseconds watchStep{100};
    // Where it runs (empty: the daemon's own directory).
    std::string dir;
    bool stopWhenCut = true; // past the bound the program is stopped (else read and dropped)
    // The program is done when its leader ends: what is already written is
    // read, and whatever it left running in its group or on its output is
    // ended. Its status is the leader's.
    bool leaderEnds = false;
};

// Runs the program to its end, its deadline or its bound, and logs how it
// ended. The group, and whatever else holds its output, is ended as `end`
// does whenever it did not end on its own.
Output run(const Run& run);
// A command line through /bin/sh, its errors dropped.
Output read(const std::string& command, size_t limit, Clock::time_point deadline);
Output read(const std::string& command, size_t limit, int limitSec);

} // namespace Process

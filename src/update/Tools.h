#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace Update {

// The board's programs that the update code runs (tar, unzip, bash), each in
// a process group of its own, so that a bound stops the whole pipeline.
namespace Tools {

using Clock = std::chrono::steady_clock;

// Starts `shell -c command` in a process group of its own (Utils::spawnShell)
// and keeps the group until `finish`: when the daemon is stopped (SIGTERM,
// SIGINT or SIGHUP, unless ignored), every group still kept is killed before
// the signal takes its usual course. The process id, or -1.
pid_t start(const char* shell, const std::string& command, int outFd = -1);
// Forgets the group once its leader has been reaped or given up.
void finish(pid_t pid);

// Waits for the child until the deadline; true when it was reaped.
bool reap(pid_t pid, Clock::time_point deadline, int& status);

struct Output {
    std::string text;      // what the command printed, at most the bound
    bool complete = false; // it ended on its own within both bounds
    bool cut = false;      // it printed more than the bound
    int status = -1;       // the wait status once complete, as system() gives it
};

// Runs `sh -c command` and reads its standard output (its errors are
// dropped) up to `limit` bytes. Past that, or at the deadline, the process
// group is killed.
Output read(const std::string& command, size_t limit, Clock::time_point deadline);
Output read(const std::string& command, size_t limit, int limitSec);

} // namespace Tools
} // namespace Update

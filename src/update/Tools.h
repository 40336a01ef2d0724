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

// Waits for the child until the deadline; true when it was reaped.
bool reap(pid_t pid, Clock::time_point deadline, int& status);

struct Output {
    std::string text;      // what the command printed, at most the bound
    bool complete = false; // it ended on its own within both bounds
    bool cut = false;      // it printed more than the bound
};

// Runs `sh -c command` and reads its standard output (its errors are
// dropped) up to `limit` bytes. Past that, or after `limitSec` seconds, the
// process group is killed.
Output read(const std::string& command, size_t limit, int limitSec);

} // namespace Tools
} // namespace Update

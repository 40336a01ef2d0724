#pragma once

#include "Rig.h"

namespace rig {

// Whether this process, or a program it runs, could set the system clock:
// CAP_SYS_TIME among its effective, permitted or bounding capabilities. An
// unreadable /proc/self/status counts as yes.
bool canSetClock();

// Fails the running test at once, with the reason, while canSetClock(): the
// first thing every clock test's SetUp does (then checks HasFatalFailure()).
void refuseWhileClockSettable();

// The base fixture of every clock test. It refuses to run, before anything
// else, while the process could set the clock: a clock test run by hand as
// root must not be one mistake away from changing the machine's time, and a
// daemon it starts inherits what it holds.
class ClockTest : public RigTest {
protected:
    void SetUp() override;
};

} // namespace rig

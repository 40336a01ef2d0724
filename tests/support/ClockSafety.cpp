#include "ClockSafety.h"

#include <fstream>
#include <string>

namespace rig {

namespace {

constexpr int kCapSysTime = 25; // linux/capability.h

} // namespace

bool canSetClock() {
    // Effective: this process could set it now. Permitted: it could take it
    // up again. Bounding: a program it runs as root (the daemon under test)
    // would be given it.
    std::ifstream status("/proc/self/status");
    std::string line;
    int seen = 0;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0 && line.rfind("CapPrm:", 0) != 0 &&
            line.rfind("CapBnd:", 0) != 0)
            continue;
        ++seen;
        try {
            unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            if ((caps >> kCapSysTime) & 1ULL)
                return true;
        } catch (const std::exception&) {
            return true;
        }
    }
    return seen != 3;
}

void refuseWhileClockSettable() {
    ASSERT_FALSE(canSetClock())
        << "Refusing to run a clock test while this process holds CAP_SYS_TIME: run it "
           "through script/test, or under setpriv --bounding-set=-sys_time "
           "--inh-caps=-sys_time";
}

void ClockTest::SetUp() {
    refuseWhileClockSettable();
    if (HasFatalFailure())
        return;
    RigTest::SetUp();
}

} // namespace rig

#include "ClockSafety.h"

#include <fstream>
#include <string>

namespace rig {

namespace {

constexpr int kCapSysTime = 25; // linux/capability.h

} // namespace

bool canSetClock() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0)
            continue;
        try {
            unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            return ((caps >> kCapSysTime) & 1ULL) != 0;
        } catch (const std::exception&) {
            return true;
        }
    }
    return true;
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

#pragma once

// Helpers of the tests that start commands: a program of a name no other
// process has, and a count of the processes running it.

#include "Rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace proctest {

// A copy of sleep under a name unique to this test, in the given directory.
inline std::string uniqueSleep(const std::string& dir) {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : test) {
        if (c == '/')
            c = '-'; // parameterised tests
    }
    std::string name = dir + "/sleep-" + std::to_string(getpid()) + "-" + test;
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(rig::writeFile(name, bytes, 0755));
    return name;
}

// The processes whose program is the given path (zombies have no command line).
inline std::vector<pid_t> pidsOf(const std::string& program) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string cmdline = rig::readFile(std::string("/proc/") + entry->d_name + "/cmdline");
        if (cmdline.c_str() == program)
            pids.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
    closedir(proc);
    return pids;
}

inline int processesOf(const std::string& program) {
    return static_cast<int>(pidsOf(program).size());
}

} // namespace proctest

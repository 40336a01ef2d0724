#pragma once

// Helpers of the tests that start commands: a program of a name no other
// process has, and a count of the processes running it.

#include "Rig.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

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

// Processes whose program is the given path (zombies have no command line).
inline int processesOf(const std::string& program) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return -1;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string cmdline = rig::readFile(std::string("/proc/") + entry->d_name + "/cmdline");
        if (cmdline.c_str() == program)
            ++count;
    }
    closedir(proc);
    return count;
}

} // namespace proctest

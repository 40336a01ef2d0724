#pragma once

// A crash in the middle of a file replacement, made deterministic: the save
// runs in a child whose file size limit is 0, so its first write raises
// SIGXFSZ and the child dies there, leaving what a power cut or a kill -9
// would leave.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crashtest {

inline void crashDuring(const std::function<void()>& save) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Not dumpable: the crash leaves no core file anywhere.
        prctl(PR_SET_DUMPABLE, 0);
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
        save();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
}

} // namespace crashtest

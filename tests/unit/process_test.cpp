#include "Process.h"
#include "Shell.h"

#include "Rig.h"
#include "process_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

class ProcessTest : public rig::RigTest {
protected:
    // Runs the body in a child of its own and gives its wait status: what
    // a stop by signal or a terminal does there stays there.
    static int inChild(const std::function<int()>& body) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_DUMPABLE, 0);
            _exit(body());
        }
        int status = -1;
        const bool ended =
            rig::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        return status;
    }

    // A process group given by the program's own line in a file.
    pid_t groupIn(const std::string& file) const {
        rig::waitUntil([&] { return !rig::readFile(file).empty(); });
        return static_cast<pid_t>(std::atol(rig::readFile(file).c_str()));
    }
};

} // namespace

// A daemon started from a terminal (or holding one) must not hand it on: a
// program that asks there (unzip for a password) would wait for good.
TEST_F(ProcessTest, ProgramsFindNoTerminalAndNothingToRead) {
    const std::string answer = path("answer");
    const int status = inChild([&] {
        // The child takes a terminal of its own, as a daemon run from a shell has.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || setsid() < 0)
            return 10;
        const int slave = open(ptsname(master), O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
            return 11;
        const Process::Output out =
            Process::read("if ( : </dev/tty ) 2>/dev/null; then echo terminal; else echo none; fi; "
                          "cut -d' ' -f1,5,6,7 /proc/$$/stat; cat",
                          4096, 30);
        return rig::writeFile(answer, out.text) && out.complete && out.status == 0 ? 0 : 12;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream lines(rig::readFile(answer));
    std::string terminal;
    long pid = 0, group = 0, session = 0, tty = -1;
    lines >> terminal >> pid >> group >> session >> tty;
    EXPECT_EQ(terminal, "none");
    EXPECT_EQ(group, pid) << "a process group of its own";
    EXPECT_EQ(session, pid) << "a session of its own";
    EXPECT_EQ(tty, 0);
    std::string rest;
    EXPECT_FALSE(lines >> rest) << "cat read something: " << rest;
}

TEST_F(ProcessTest, OutputIsKeptToItsBoundAndTheRestStopsOrIsDropped) {
    const size_t limit = 1000;
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        bool stopWhenCut;
        bool complete;
    } cases[] = {
        {"prints forever", {"yes"}, true, false},
        {"prints 5000 bytes and ends", {"head", "-c", "5000", "/dev/zero"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Process::Run run;
        run.argv = c.argv;
        run.limit = limit;
        run.stopWhenCut = c.stopWhenCut;
        run.deadline = Process::Clock::now() + 60s;
        const Process::Output out = Process::run(run);
        EXPECT_EQ(out.text.size(), limit);
        EXPECT_TRUE(out.cut);
        EXPECT_FALSE(out.timedOut);
        EXPECT_EQ(out.complete, c.complete);
        if (c.complete) {
            EXPECT_EQ(out.status, 0);
        }
    }
    // Errors go with the output only when asked for.
    Process::Run run;
    run.argv = Process::shell("echo out; echo err >&2");
    run.deadline = Process::Clock::now() + 60s;
    EXPECT_EQ(Process::run(run).text, "out\n");
    run.errors = true;
    EXPECT_EQ(Process::run(run).text, "out\nerr\n");
    EXPECT_EQ(Process::kept(), 0);
}

// The time limit, the caller's watch and the sink each stop the whole group,
// what the program left in the background included.
TEST_F(ProcessTest, EveryStopEndsTheWholeGroup) {
    const std::string groupFile = path("group");
    const std::string line = "cut -d' ' -f5 /proc/$$/stat > " + rig::shellQuote(groupFile) +
                             "; sleep 600 & echo started; sleep 600";
    struct Case {
        const char* what;
        int limitSec;
        bool watch, sink;
    } cases[] = {
        {"time limit", 1, false, false},
        {"watch says no", 600, true, false},
        {"sink says no", 600, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(groupFile.c_str());
        Process::Run run;
        run.argv = Process::shell(line);
        run.deadline = Process::Clock::now() + std::chrono::seconds(c.limitSec);
        if (c.watch)
            run.within = [&] { return !rig::fileExists(groupFile); };
        if (c.sink)
            run.sink = [](const char*, size_t) { return false; };
        const Process::Output out = Process::run(run);
        EXPECT_FALSE(out.complete);
        EXPECT_EQ(out.timedOut, c.limitSec == 1);
        const pid_t group = groupIn(groupFile);
        ASSERT_GT(group, 0);
        EXPECT_NE(group, getpgrp());
        EXPECT_TRUE(rig::waitUntil([&] { return rig::groupMembers(group) == 0; })) << group;
    }
    EXPECT_EQ(Process::kept(), 0);
}

// Every run gives its place back: after more runs than there are places, a
// program started last is still ended by the daemon's stop.
TEST_F(ProcessTest, StopBySignalEndsProgramsStartedAfterManyRuns) {
    const std::string groupFile = path("group");
    const int status = inChild([&] {
        for (int i = 0; i < Process::kMaxGroups + 6; ++i) {
            if (!Process::read("true", 16, 30).complete)
                return 20;
        }
        if (Process::kept() != 0)
            return 21;
        const pid_t pid =
            Process::start(Process::shell("cut -d' ' -f5 /proc/$$/stat > " +
                                          rig::shellQuote(groupFile) + "; sleep 600 & sleep 600"));
        if (pid <= 0)
            return 22;
        if (!rig::waitUntil([&] { return !rig::readFile(groupFile).empty(); }))
            return 23;
        raise(SIGTERM);
        return 24; // not reached
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const pid_t group = groupIn(groupFile);
    ASSERT_GT(group, 0);
    EXPECT_TRUE(rig::waitUntil([&] { return rig::groupMembers(group) == 0; }))
        << "left running: group " << group;
    if (rig::groupMembers(group) > 0)
        kill(-group, SIGKILL);
}

// A program ended by the daemon's stop has no result to act on: whoever
// waits for it, through any of the runner's roads, is held until the daemon
// has ended instead of taking the kill for the program's own failure (an
// install recorded as failed and its pending record dropped).
TEST_F(ProcessTest, ProgramEndedByTheStopGivesItsCallerNothingToActOn) {
    struct Road {
        const char* name;
        std::function<void(const std::string& pidFile)> wait;
    };
    const auto sleeper = [](const std::string& pidFile) {
        return "echo $$ > " + rig::shellQuote(pidFile) + "; exec sleep 600";
    };
    const std::vector<Road> roads = {
        {"run", [&](const std::string& f) { Process::read(sleeper(f), 64, 600); }},
        {"start and reap",
         [&](const std::string& f) {
             int status = 0;
             const pid_t pid = Process::start(Process::shell(sleeper(f)));
             Process::reap(pid, Process::Clock::now() + 600s, status);
         }},
        {"the remote shell",
         [&](const std::string& f) {
             // Left to end with the process: its destructor would wait for the held worker.
             auto* shell = new Shell();
             shell->execute(sleeper(f));
             while (!shell->commandFinished.semaphore.Wait(1000)) {
             }
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string pidFile = path(std::string(road.name) + ".pid");
        const int status = inChild([&] {
            std::atomic<bool> returned{false};
            std::thread waiter([&] {
                road.wait(pidFile);
                returned = true;
            });
            waiter.detach();
            if (!rig::waitUntil([&] { return !rig::readFile(pidFile).empty(); }))
                return 30;
            const pid_t pid = static_cast<pid_t>(std::atol(rig::readFile(pidFile).c_str()));
            Process::stopAll();
            // Gone, reaped by the waiter: it would have returned at once.
            if (!rig::waitUntil([&] { return kill(pid, 0) != 0; }))
                return 31;
            std::this_thread::sleep_for(500ms);
            return returned ? 32 : 0;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << " (32: the caller went on with the killed program's end)";
    }
}

// A program ended through any of the runner's roads is ended as a whole
// group: nothing of it is left once the runner reports its end, whether a
// member ignores TERM or is still busy with it when the leader has gone.
TEST_F(ProcessTest, EveryEndLeavesNothingOfTheGroup) {
    const std::string groupFile = path("group");
    struct Child {
        const char* what;
        std::string line; // started in the background, its output let go
    } children[] = {
        {"ignores TERM", "(trap '' TERM; exec sleep 600)"},
        {"still busy when the leader has gone",
         "sh -c 'trap \"exec sleep 600\" TERM; while :; do sleep 1; done'"},
    };
    // Each starts the program and returns once the runner reports its end.
    struct Road {
        const char* what;
        const char* then; // what the leader does once the child runs
        std::function<void(const std::string& line)> end;
    };
    const auto untilStarted = [&] {
        return rig::waitUntil([&] { return rig::fileExists(groupFile); });
    };
    const auto timeLimit = [](const std::string& line) {
        Process::Run run;
        run.argv = Process::shell(line);
        run.deadline = Process::Clock::now() + 2s;
        EXPECT_TRUE(Process::run(run).timedOut);
    };
    const std::vector<Road> roads = {
        {"time limit", "sleep 600", timeLimit},
        {"time limit, its output closed", "exec >&- 2>&-; sleep 600", timeLimit},
        {"output past its bound", "exec yes",
         [](const std::string& line) { EXPECT_TRUE(Process::read(line, 64, 600).cut); }},
        {"the sink stops it", "echo started; sleep 600",
         [](const std::string& line) {
             Process::Run run;
             run.argv = Process::shell(line);
             run.deadline = Process::Clock::now() + 600s;
             run.sink = [](const char*, size_t) { return false; };
             EXPECT_FALSE(Process::run(run).complete);
         }},
        {"the watch stops it", "sleep 600",
         [&](const std::string& line) {
             Process::Run run;
             run.argv = Process::shell(line);
             run.deadline = Process::Clock::now() + 600s;
             run.within = [&] { return !rig::fileExists(groupFile); };
             EXPECT_FALSE(Process::run(run).complete);
         }},
        {"end", "sleep 600",
         [&](const std::string& line) {
             const pid_t pid = Process::start(Process::shell(line));
             ASSERT_GT(pid, 0);
             ASSERT_TRUE(untilStarted());
             Process::end(pid, Process::kTermGrace);
         }},
        {"the remote shell's stop", "sleep 600",
         [&](const std::string& line) {
             Shell shell;
             shell.execute(line);
             ASSERT_TRUE(untilStarted());
             shell.terminate();
             // Its completion, not the flag terminate() clears at once.
             EXPECT_TRUE(shell.commandFinished.semaphore.Wait(60000));
         }},
    };
    for (const Road& road : roads) {
        for (const Child& child : children) {
            SCOPED_TRACE(std::string(road.what) + ", the child " + child.what);
            ::unlink(groupFile.c_str());
            // The file appears with its content: a stop waits for it.
            road.end(child.line + " >/dev/null 2>&1 & cut -d' ' -f5 /proc/$$/stat > " +
                     rig::shellQuote(groupFile + ".new") + "; mv " +
                     rig::shellQuote(groupFile + ".new") + " " + rig::shellQuote(groupFile) + "; " +
                     road.then);
            const pid_t group = groupIn(groupFile);
            ASSERT_GT(group, 0);
            ASSERT_NE(group, getpgrp());
            EXPECT_EQ(rig::groupMembers(group), 0) << "left of group " << group;
            if (rig::groupMembers(group) > 0)
                kill(-group, SIGKILL);
        }
    }
    EXPECT_EQ(Process::kept(), 0);
}

// A child that made a session of its own has left the group, not the
// program's output: it is ended with the program (an identifier command's
// child at each attempt).
TEST_F(ProcessTest, ChildInASessionOfItsOwnOnTheOutputEndsWithTheProgram) {
    const std::string sleeper = proctest::uniqueSleep(dir());
    const Process::Output out =
        Process::read("setsid " + rig::shellQuote(sleeper) + " 600 & echo serial-1", 64, 1);
    EXPECT_TRUE(out.timedOut);
    EXPECT_EQ(proctest::processesOf(sleeper), 0);
    // One that let go of the output is no longer the program's.
    const Process::Output detached = Process::read(
        "setsid " + rig::shellQuote(sleeper) + " 600 >/dev/null 2>&1 & echo serial-1", 64, 30);
    EXPECT_TRUE(detached.complete);
    EXPECT_EQ(detached.text, "serial-1\n");
    // The output is let go before setsid runs the program: it may come a little later.
    EXPECT_TRUE(rig::waitUntil([&] { return proctest::processesOf(sleeper) == 1; }));
    EXPECT_EQ(proctest::processesOf(sleeper), 1);
    for (const pid_t pid : proctest::pidsOf(sleeper))
        kill(pid, SIGKILL);
}

// Programs started while the daemon's stop runs are killed as well: none
// outlives it, however its start and the stop meet.
TEST_F(ProcessTest, ProgramStartedWhileTheStopRunsIsKilled) {
    const std::string pidsFile = path("pids");
    const int status = inChild([&] {
        constexpr int kStarts = 200; // fewer than the places kept
        static std::atomic<pid_t> started[kStarts];
        std::atomic<int> count{0};
        std::atomic<bool> stopping{false};
        std::thread starter([&] {
            for (int i = 0; i < kStarts; ++i) {
                // The rest of the starts meet the stop, however slow this
                // machine is.
                if (i == 10 && !rig::waitUntil([&] { return stopping.load(); }))
                    return;
                const pid_t pid = Process::start({"sleep", "600"});
                if (pid <= 0)
                    return; // the stop has begun
                started[count.load()] = pid;
                ++count;
            }
        });
        if (!rig::waitUntil([&] { return count.load() >= 10; }))
            return 40;
        stopping = true;
        Process::stopAll();
        starter.join();
        std::string pids;
        for (int i = 0; i < count.load(); ++i)
            pids += std::to_string(started[i].load()) + "\n";
        rig::writeFile(pidsFile, pids);
        for (int i = 0; i < count.load(); ++i) {
            if (!rig::waitUntil([&] { return rig::groupMembers(started[i].load()) == 0; }))
                return 41;
        }
        return count.load() < kStarts ? 0 : 42;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << " (41: one outlived the stop; 42: the stop never stopped the starts)";
    std::istringstream pids(rig::readFile(pidsFile));
    for (long pid = 0; pids >> pid;) {
        if (rig::groupMembers(static_cast<pid_t>(pid)) > 0)
            kill(-static_cast<pid_t>(pid), SIGKILL);
    }
}

#include "Shell.h"

#include "Rig.h"
#include "String.h"
#include "Utils.h"
#include "process_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

class ShellTest : public rig::RigTest {
protected:
    std::string uniqueSleep() { return proctest::uniqueSleep(dir()); }
    static int processesOf(const std::string& program) { return proctest::processesOf(program); }

    static std::string workingDirectory() { return Utils::getCurrPath(); }
};

} // namespace

TEST_F(ShellTest, CommandsGiveTheirStatusAndOutput) {
    struct Case {
        std::string command;
        int rc;
        std::string output; // exact, or a part of it when partial
        bool partial = false;
    } cases[] = {
        {"echo hello", 0, "hello"},
        {"ls /nonexistent-wendro", 512, "No such file or directory", true},
        {"echo out; echo err >&2", 0, "out\nerr"},
        {"printf 'a\\n\\n'", 0, "a\n"}, // only the last newline goes
        {"printf 'no newline'", 0, "no newline"},
        {"sh -c 'exit 3'", 768, ""},
        {"cdx", 127 * 256, "not found", true}, // a program name that begins with "cd"
        {"head -c 5000 /dev/zero | tr '\\0' a", 0, std::string(5000, 'a')},
        {"cat", 0, ""}, // its input is empty, not the daemon's
    };
    Shell shell;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        shell.execute(c.command);
        EXPECT_FALSE(shell.finished());
        EXPECT_EQ(shell.wait(10000), c.rc);
        EXPECT_TRUE(shell.finished());
        EXPECT_EQ(shell.result(), c.rc);
        std::string output = shell.output();
        if (c.partial)
            EXPECT_NE(output.find(c.output), std::string::npos) << output;
        else
            EXPECT_EQ(output, c.output);
        EXPECT_EQ(shell.output(), ""); // taken once
    }
}

TEST_F(ShellTest, CdAndExitMoveOnlyTheShell) {
    ASSERT_TRUE(rig::makeDirs(path("sub")));
    ASSERT_TRUE(rig::writeFile(path("plain"), "x"));
    const std::string home = Utils::getAppPath();
    const std::string before = workingDirectory();
    struct Case {
        std::string command;
        int rc;
        std::string output, cwd;
    } cases[] = {
        {"cd " + dir(), 0, "", dir()},
        {"pwd", 0, dir(), dir()},
        {"cd sub", 0, "", path("sub")},
        {"touch made", 0, "", path("sub")},
        {"cd ../sub/./..", 0, "", dir()},
        {"cd /nonexistent-wendro", -1, "No such file or directory", dir()},
        {"cd plain", -1, "No such file or directory", dir()},
        // No path holds a NUL: the part before it must not pass for the whole.
        {std::string("cd sub\0/x", 9), -1, "No such file or directory", dir()},
        {"cd", -1, "No such file or directory", dir()},
        {"exit", 0, "", home},
        {"pwd", 0, home, home},
        {"cd /", 0, "", "/"},
        {"cd ..", 0, "", "/"},
        {"exit now", 0, "", home},
    };
    Shell shell;
    EXPECT_EQ(shell.cwd(), home);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        shell.execute(c.command);
        EXPECT_EQ(shell.wait(10000), c.rc);
        EXPECT_EQ(shell.output(), c.output);
        EXPECT_EQ(shell.cwd(), c.cwd);
        EXPECT_EQ(workingDirectory(), before);
    }
    EXPECT_TRUE(rig::fileExists(path("sub/made")));
}

TEST_F(ShellTest, WaitsEndOnTimeOrOnTheirOwnCompletion) {
    std::string sleeper = uniqueSleep();
    Shell shell;
    shell.execute("true");
    ASSERT_TRUE(rig::waitUntil([&] { return shell.finished(); }));
    // The completion nobody waited for does not end the next command's wait.
    shell.execute(sleeper + " 30");
    EXPECT_EQ(shell.wait(200), -1);
    EXPECT_FALSE(shell.finished());
    EXPECT_EQ(shell.result(), 0);

    EXPECT_TRUE(shell.terminate());
    EXPECT_EQ(shell.wait(10000), SIGTERM); // the raw status of a command ended by TERM
    EXPECT_TRUE(shell.finished());
    EXPECT_EQ(shell.wait(200), -1); // that completion was taken
    EXPECT_TRUE(rig::waitUntil([&] { return processesOf(sleeper) == 0; }));

    EXPECT_TRUE(shell.terminate()); // nothing runs
    EXPECT_TRUE(fakeCalls("killall").empty());
}

TEST_F(ShellTest, StoppingReachesEveryProcessOfTheCommand) {
    std::string sleeper = uniqueSleep();
    struct Case {
        std::string name, command;
        int rc;
    } cases[] = {
        {"pipeline", sleeper + " 30 | cat", SIGTERM},
        {"background child holding the output", sleeper + " 30 & echo started", 0},
        {"TERM ignored", "trap '' TERM; " + sleeper + " 30", SIGKILL},
        {"TERM ignored with endless output", "trap '' TERM; " + sleeper + " 30 & yes", SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell;
        shell.execute(c.command);
        ASSERT_TRUE(rig::waitUntil([&] { return processesOf(sleeper) == 1; }));
        EXPECT_TRUE(shell.terminate());
        EXPECT_EQ(shell.wait(10000), c.rc);
        EXPECT_TRUE(shell.finished());
        EXPECT_TRUE(rig::waitUntil([&] { return processesOf(sleeper) == 0; }));
    }
    EXPECT_TRUE(fakeCalls("killall").empty());
}

// A new command stops the running one and starts at once: the caller (the
// MQTT library's receive thread) never waits for the old one's end, even one
// that ignores TERM until its KILL. What the old one does afterwards is not
// the new one's: no completion, no output, no code.
TEST_F(ShellTest, NewCommandOrDestructionEndsTheRunningOne) {
    std::string sleeper = uniqueSleep();
    {
        Shell shell;
        shell.execute("trap '' TERM; echo old; " + sleeper + " 30");
        ASSERT_TRUE(rig::waitUntil([&] { return processesOf(sleeper) == 1; }));
        shell.execute("echo next");
        EXPECT_EQ(processesOf(sleeper), 1) << "the new command waited for the old one";
        EXPECT_EQ(shell.wait(10000), 0);
        EXPECT_EQ(shell.output(), "next");
        EXPECT_TRUE(rig::waitUntil([&] { return processesOf(sleeper) == 0; }));
        EXPECT_EQ(shell.wait(500), -1);
        EXPECT_EQ(shell.output(), "");
        EXPECT_EQ(shell.result(), 0);
        EXPECT_TRUE(shell.finished());

        shell.execute(sleeper + " 30");
        ASSERT_TRUE(rig::waitUntil([&] { return processesOf(sleeper) == 1; }));
    }
    EXPECT_EQ(processesOf(sleeper), 0);
    {
        Shell finished;
        finished.execute("echo done");
        EXPECT_EQ(finished.wait(10000), 0);
    }
    EXPECT_TRUE(fakeCalls("killall").empty());
}

TEST_F(ShellTest, CompletionCarriesCodeAndOutput) {
    Shell shell;
    std::vector<std::pair<int, std::string>> seen;
    shell.commandFinished.connect(
        [&seen](int rc, std::string output) { seen.emplace_back(rc, output); });
    shell.execute("echo one; exit 2");
    EXPECT_EQ(shell.wait(10000), 512);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(512, std::string("one\n")));
}

TEST_F(ShellTest, PlatformIsTheKernelsNameAndRelease) {
    std::vector<std::string> version = String::split(rig::readFile("/proc/version"), " ");
    ASSERT_GE(version.size(), 3u);
    Shell shell;
    EXPECT_EQ(shell.info().platform, version[0]);
    EXPECT_EQ(shell.info().release, version[2]);
}

// A command that prints without end keeps at most the bound between two
// reads, marked as cut; it runs on to its end, and what comes after a read
// is kept again.
TEST_F(ShellTest, OutputIsKeptToItsBoundAndMarkedWhenCut) {
    const std::string bound(Shell::kOutputLimit, 'a');
    const std::string mark = Shell::kCutMark;
    const std::string cut = bound + mark.substr(0, mark.size() - 1);
    struct Case {
        std::string command;
        std::string output;
    } cases[] = {
        {"head -c " + std::to_string(Shell::kOutputLimit) + " /dev/zero | tr '\\0' a", bound},
        {"head -c " + std::to_string(Shell::kOutputLimit + 1) + " /dev/zero | tr '\\0' a", cut},
        {"head -c 20000000 /dev/zero | tr '\\0' a; echo done >&2", cut},
    };
    Shell shell;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.substr(0, 40));
        shell.execute(c.command);
        EXPECT_EQ(shell.wait(60000), 0);
        const std::string output = shell.output();
        EXPECT_EQ(output.size(), c.output.size());
        EXPECT_TRUE(output == c.output) << output.substr(output.size() - 60);
    }
    shell.execute("echo again");
    EXPECT_EQ(shell.wait(10000), 0);
    EXPECT_EQ(shell.output(), "again");
}

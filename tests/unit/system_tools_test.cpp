#include "Rig.h"
#include "String.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

using SystemTools = rig::RigTest;

TEST_F(SystemTools, DangerousToolsResolveToTheRecordingFakes) {
    for (const std::string& tool : rig::kDangerousTools) {
        std::string found = Utils::execute(("command -v " + Utils::shellQuote(tool)).c_str());
        EXPECT_EQ(String::trim(found), binDir() + "/" + tool) << tool;
    }
    // The way the daemon runs them: through the shell, output captured.
    setFakeOutput("killall", "app: no process found\n");
    EXPECT_EQ(Utils::execute("killall app"), "app: no process found\n");
    EXPECT_EQ(Utils::execute("reboot"), "");
    setFakeExitCode("hwclock", 3);
    EXPECT_EQ(WEXITSTATUS(std::system("hwclock -w -u")), 3);
    EXPECT_EQ(fakeCalls("killall"), std::vector<std::string>{"app"});
    EXPECT_EQ(fakeCalls("reboot"), std::vector<std::string>{""});
    EXPECT_EQ(fakeCalls("hwclock"), std::vector<std::string>{"-w -u"});
}

TEST_F(SystemTools, ScriptedDfAnswersLikeTheBoard) {
    installFake("df", "fake-df");
    std::string output = Utils::execute("df --print-type --local --sync");
    std::vector<std::string> lines = String::split(output, "\n");
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(String::split(lines[0], " \t")[0], "Filesystem");
    bool root = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> fields = String::split(lines[i], " \t");
        ASSERT_EQ(fields.size(), 7u) << lines[i];
        for (size_t column : {2u, 3u, 4u})
            EXPECT_TRUE(String::isNumeric(fields[column])) << lines[i];
        EXPECT_EQ(fields[5].back(), '%') << lines[i];
        root = root || fields[6] == "/";
    }
    EXPECT_TRUE(root);
    EXPECT_EQ(fakeCalls("df"), std::vector<std::string>{"--print-type --local --sync"});

    setFakeOutput("df", "Filesystem Type 1K-blocks Used Available Use% Mounted on\n");
    setFakeExitCode("df", 1);
    EXPECT_EQ(Utils::execute("df"), "Filesystem Type 1K-blocks Used Available Use% Mounted on\n");
}

TEST_F(SystemTools, ScriptedJournalctlHasNoEntriesByDefault) {
    installFake("journalctl", "fake-journalctl");
    EXPECT_EQ(Utils::execute("journalctl --no-pager --since='2024-01-01 00:00:00' --priority=6"),
              "-- No entries --\n");
    EXPECT_EQ(fakeCalls("journalctl"),
              std::vector<std::string>{"--no-pager --since=2024-01-01 00:00:00 --priority=6"});

    setFakeOutput("journalctl", "Jan 01 00:00:01 board app[1]: started\n");
    EXPECT_EQ(Utils::execute("journalctl --no-pager"), "Jan 01 00:00:01 board app[1]: started\n");
    setFakeExitCode("journalctl", 1);
    EXPECT_NE(std::system("journalctl --no-pager >/dev/null"), 0);
}

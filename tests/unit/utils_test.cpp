#include "Rig.h"
#include "SettingStore.h"
#include "String.h"
#include "Utils.h"
#include "crash_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The glob rule written out as it reads, branching at every star: the oracle
// for the linear matcher on texts short enough for it.
bool referenceMatch(const char* text, const char* pattern) {
    if (!*pattern)
        return !*text;
    if (*pattern == '*') {
        if (!pattern[1])
            return true;
        for (const char* from = text;; ++from) {
            if (referenceMatch(from, pattern + 1))
                return true;
            if (!*from)
                return false;
        }
    }
    if (!*text)
        return false;
    if (*pattern == '?' || *pattern == *text)
        return referenceMatch(text + 1, pattern + 1);
    return false;
}

// Names that would run "touch pwned" if they reached the shell unquoted.
const char* const kHostileNames[] = {
    "x;touch pwned;.sys", "it's;touch pwned;'x", "q'\\'';touch pwned;'", "$(touch pwned)",
    "`touch pwned`",      "a b && touch pwned",  "-rf;touch pwned",      "new\nline;touch pwned",
};

// A UNIX socket bound at `path`, left there when the descriptor closes.
bool makeSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// Runs `call` while a writer keeps trying to open the FIFO at `path`: it only
// gets in when a reader waits in its open, which lets that reader go (so the
// test never hangs). True when the call waited on the FIFO that way.
bool waitedOnFifo(const std::string& path, const std::function<void()>& call) {
    std::atomic<bool> done{false}, released{false};
    std::thread writer([&] {
        while (!done) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                released = true;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    call();
    done = true;
    writer.join();
    return released;
}

} // namespace

TEST(UtilsMatch, GlobRulesTable) {
    struct Case {
        std::string text, pattern;
        bool expected;
    };
    const std::string longText(10000, 'a');
    const Case cases[] = {
        {"", "*", true},
        {"", "*x", false},
        {"a", "a*b", false},
        {"ab", "a*b", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"a?c", "a?c", true},
        {"xaybzc", "*a*b*c", true},
        {"pkg-1.0.sys", "*.sys", true},
        {"pkg.sys.tmp", "*.sys", false},
        {"rmnet_data0", "rmnet*", true},
        {"rmnet", "rmnet*", true},
        {"a/b/c", "a/*/c", true},
        {"a//c", "a/*/c", true},
        {"key/", "key/*", true},
        {"key/x/y", "key/*", true},
        {"key", "key/*", false},
        {"", "", true},
        {"x", "", false},
        {"", "?", false},
        {"abc", "abc", true},
        {"abd", "abc", false},
        {"ab", "abc", false},
        {"abcd", "abc", false},
        {"ABC", "abc", false},
        {"*", "*", true},
        {"a*c", "a\\*c", false},
        {"abcbc", "*bc", true},
        {"abcbd", "*bc", false},
        {"aaab", "*a?b", true},
        {"mississippi", "*ss*ss*p?", true},
        {"mississippi", "*ss*ss*ss*", false},
        {"abc", "**a**b**c**", true},
        {"ab", "a**?", true},
        {"a", "a**?", false},
        // Quadratic or worse backtracking would never finish these.
        {longText, "*a*a*b", false},
        {longText, "*a*a*a", true},
        {longText + "b", "*a*a*b", true},
        {longText, "*a*?*a?", true},
        {longText, "*b*b*b*", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::match(c.text, c.pattern), c.expected)
            << "text '" << c.text.substr(0, 40) << "' pattern '" << c.pattern << "'";
}

TEST(UtilsMatch, AgreesWithTheBranchingRuleOnEveryShortCase) {
    // Every text over {a,b} up to 6 long against every pattern over
    // {a,b,?,*} up to 5 long.
    std::vector<std::string> texts{""}, patterns{""};
    std::function<void(std::vector<std::string>&, const std::string&, size_t)> grow =
        [](std::vector<std::string>& out, const std::string& alphabet, size_t maxLength) {
            for (size_t from = 0; from < out.size(); ++from) {
                if (out[from].size() == maxLength)
                    continue;
                for (char c : alphabet)
                    out.push_back(out[from] + c);
            }
        };
    grow(texts, "ab", 6);
    grow(patterns, "ab?*", 5);
    int mismatches = 0;
    for (const std::string& pattern : patterns) {
        for (const std::string& text : texts) {
            bool expected = referenceMatch(text.c_str(), pattern.c_str());
            if (Utils::match(text, pattern) != expected && ++mismatches <= 10)
                ADD_FAILURE() << "text '" << text << "' pattern '" << pattern << "' expected "
                              << expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(UtilsPathText, SplittingTable) {
    struct Case {
        std::string path, filename, dir, extension;
    };
    const Case cases[] = {
        {"archive.tar.gz", "archive.tar.gz", "archive.tar.gz", ".gz"},
        {"/etc/dir.d/file", "file", "/etc/dir.d", ".d/file"},
        {"README", "README", "README", ""},
        {"C:\\dir\\f.txt", "f.txt", "C:\\dir", ".txt"},
        {"f.txt", "f.txt", "f.txt", ".txt"},
        {"/f.txt", "f.txt", "", ".txt"},
        {"a/b\\c", "c", "a/b", ""},
        {"dir/", "", "dir", ""},
        {"", "", "", ""},
        {".hidden", ".hidden", ".hidden", ".hidden"},
        {"name.", "name.", "name.", "."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::getFilenameFromFilepath(c.path), c.filename) << c.path;
        EXPECT_EQ(Utils::getPathFromFilepath(c.path), c.dir) << c.path;
        EXPECT_EQ(Utils::getFileExtension(c.path), c.extension) << c.path;
    }
}

TEST(UtilsPathText, CombinePathTable) {
    struct Case {
        std::string first, second, expected;
    };
    const Case cases[] = {
        {"a", "b", "a/b"},
        {"a/", "/b", "a/b"},
        {"a", "//b", "a//b"},
        {"/", "x", "/x"},
        {"", "", ""},
        {"", "/x", "x"},
        {"", "x", "x"},
        {"dir/", "", "dir/"},
        {"dir", "", "dir"},
        {"a/", "b", "a/b"},
        {"a//", "/b", "a//b"},
        {"/", "/", "/"},
        {"base", "/", "base/"},
        {"a", "b/", "a/b/"},
        // The RPC reply topics are joined this way.
        {"a/b", "/response/", "a/b/response/"},
        {"a/b/response/", "17", "a/b/response/17"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::combinePath(c.first, c.second), c.expected)
            << "'" << c.first << "' + '" << c.second << "'";
}

class UtilsFiles : public rig::InTempDirTest {
protected:
    // "pwned" anywhere under the temp dir or in the working directory.
    bool pwned() const {
        if (rig::fileExists("pwned"))
            return true;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(dir(), ec))
            if (entry.path().filename() == "pwned")
                return true;
        return false;
    }
};

TEST_F(UtilsFiles, TestsSizesAndContents) {
    const std::string binary("a\0b\n \t\0", 7);
    ASSERT_TRUE(rig::writeFile(path("data.bin"), binary));
    ASSERT_TRUE(rig::writeFile(path("empty"), ""));
    ASSERT_TRUE(rig::makeDirs(path("sub")));
    fs::create_directory_symlink(path("sub"), path("link-to-dir"));
    fs::create_symlink(path("data.bin"), path("link-to-file"));
    fs::create_symlink(path("missing"), path("dangling"));

    struct Case {
        std::string name;
        bool exists, isDir;
        int64_t size;
        std::string content;
    };
    const Case cases[] = {
        {"data.bin", true, false, 7, binary},
        {"empty", true, false, 0, ""},
        {"sub", true, true, 0, ""},
        {"link-to-dir", true, true, 0, ""},
        {"link-to-file", true, false, 7, binary},
        {"dangling", false, false, 0, ""},
        {"missing", false, false, 0, ""},
    };
    for (const Case& c : cases) {
        std::string p = path(c.name);
        EXPECT_EQ(Utils::fileExists(p), c.exists) << c.name;
        EXPECT_EQ(Utils::pathExists(p), c.isDir) << c.name;
        EXPECT_EQ(Utils::fileSize(p), c.size) << c.name;
        std::vector<uint8_t> bytes = Utils::readFile(p);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.content) << c.name;
    }
    // Relative paths act on the working directory.
    EXPECT_EQ(Utils::fileSize("data.bin"), 7);
    // A FIFO has no size, and asking must not wait for a writer.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    int64_t fifoSize = -1;
    EXPECT_FALSE(waitedOnFifo(path("fifo"), [&] { fifoSize = Utils::fileSize(path("fifo")); }));
    EXPECT_EQ(fifoSize, 0);

    // Kernel files claim size 0 but have contents.
    std::vector<uint8_t> cmdline = Utils::readFile("/proc/self/cmdline");
    EXPECT_FALSE(cmdline.empty());

    EXPECT_TRUE(Utils::deleteFile(path("data.bin")));
    EXPECT_FALSE(Utils::fileExists(path("data.bin")));
    EXPECT_FALSE(Utils::deleteFile(path("data.bin")));
    EXPECT_FALSE(Utils::deleteFile(path("sub")));
    EXPECT_TRUE(Utils::pathExists(path("sub")));
}

TEST_F(UtilsFiles, ListsOnlyVisibleDirectoriesMatchingThePattern) {
    for (const char* d : {"pkg-a", "pkg-b", "other", ".hidden-pkg", "target"})
        ASSERT_TRUE(rig::makeDirs(path("list/") + d));
    ASSERT_TRUE(rig::writeFile(path("list/pkg-file"), "x"));
    fs::create_symlink(path("list/pkg-file"), path("list/pkg-link-file"));
    fs::create_directory_symlink(path("list/target"), path("list/pkg-link-dir"));
    fs::create_symlink(path("nowhere"), path("list/pkg-dangling"));

    auto sorted = [](std::list<std::string> items) {
        items.sort();
        return std::vector<std::string>(items.begin(), items.end());
    };
    const std::string base = path("list");
    struct Case {
        std::string dir, pattern;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {base, "pkg-*", {base + "/pkg-a", base + "/pkg-b", base + "/pkg-link-dir"}},
        {base,
         "",
         {base + "/other", base + "/pkg-a", base + "/pkg-b", base + "/pkg-link-dir",
          base + "/target"}},
        {base + "/", "?ther", {base + "/other"}},
        {base, "*hidden*", {}},
        {base, "pkg", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorted(Utils::listDirectories(c.dir, c.pattern)), c.expected)
            << c.dir << " " << c.pattern;
    }

    // Earlier contents stay in front; a missing directory changes nothing.
    std::list<std::string> out{"first"};
    EXPECT_TRUE(Utils::listDirectoriesInDir(base, out, "other"));
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()),
              (std::vector<std::string>{"first", base + "/other"}));
    EXPECT_FALSE(Utils::listDirectoriesInDir(path("missing"), out, ""));
    EXPECT_FALSE(Utils::listDirectoriesInDir(path("list/pkg-file"), out, ""));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(Utils::listDirectories(path("missing"), "").empty());

    // A relative directory gives relative paths.
    EXPECT_EQ(sorted(Utils::listDirectories("list", "other")),
              std::vector<std::string>{"list/other"});
}

TEST_F(UtilsFiles, RealPathResolvesOrGivesThePathBack) {
    ASSERT_TRUE(rig::makeDirs(path("a/b")));
    fs::create_directory_symlink(path("a/b"), path("link"));
    const std::string canonical = fs::canonical(path("a/b")).string();
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {path("a/b"), canonical},
        {path("link"), canonical},
        {path("a/../a/./b/"), canonical},
        {"a/b", canonical},
        {path("does/not/exist"), path("does/not/exist")},
        {"relative/missing", "relative/missing"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::realPath(c.in), c.out) << c.in;
}

TEST_F(UtilsFiles, ExecuteCapturesStandardOutputOnly) {
    struct Case {
        std::string command, output;
    };
    const std::string longLine(300, 'z');
    const Case cases[] = {
        {"true", ""},
        {"printf '%s\\n' " + longLine, longLine + "\n"},
        {"printf 'one\\ntwo\\n\\nfour'", "one\ntwo\n\nfour"},
        {"printf 'a\\000b'", std::string("a\0b", 3)},
        {"echo visible; echo hidden >&2", "visible\n"},
        {"echo before; exit 3", "before\n"},
        {"no-such-command-here", ""},
        {"head -c 1000 /dev/zero | tr '\\0' y", std::string(1000, 'y')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::execute(c.command.c_str()), c.output) << c.command;
    EXPECT_EQ(Utils::execute(nullptr), "");
}

TEST_F(UtilsFiles, ShellQuoteKeepsEveryTextOneWord) {
    std::vector<std::string> texts = {"",   "plain", "with space", "'", "''", "a'b",
                                      "\\", "\"",    "$HOME",      "*", "\n", "-n"};
    for (const char* name : kHostileNames)
        texts.push_back(name);
    for (const std::string& text : texts) {
        std::string command = "printf '%s|' " + Utils::shellQuote(text);
        EXPECT_EQ(Utils::execute(command.c_str()), text + "|") << text;
    }
    EXPECT_FALSE(pwned());
    EXPECT_EQ(Utils::shellPath("-rf"), "'./-rf'");
    EXPECT_EQ(Utils::shellPath("/a'b"), "'/a'\\''b'");
}

TEST_F(UtilsFiles, MakeAndRemovePathRunNothingHidden) {
    for (const char* name : kHostileNames) {
        for (bool relative : {false, true}) {
            std::string target =
                relative ? std::string(name) : Utils::combinePath(dir(), std::string(name));
            std::string nested = target + "/inner/" + name;
            EXPECT_TRUE(Utils::makePath(nested)) << nested;
            EXPECT_TRUE(Utils::pathExists(nested)) << nested;
            EXPECT_TRUE(Utils::removePath(target)) << target;
            EXPECT_FALSE(Utils::fileExists(target)) << target;
            EXPECT_FALSE(pwned()) << name;
        }
    }
}

TEST_F(UtilsFiles, MakeAndRemovePathReportTheToolsStatus) {
    ASSERT_TRUE(rig::writeFile(path("plain-file"), "x"));
    EXPECT_FALSE(Utils::makePath(path("plain-file/sub")));
    EXPECT_TRUE(Utils::makePath(path("x/y/z")));
    EXPECT_TRUE(Utils::makePath(path("x/y/z"))); // already there
    ASSERT_TRUE(rig::writeFile(path("x/y/z/file"), "x"));
    EXPECT_TRUE(Utils::removePath(path("x")));
    EXPECT_FALSE(Utils::fileExists(path("x")));
    EXPECT_TRUE(Utils::removePath(path("never-was")));
    EXPECT_TRUE(Utils::fileExists(path("plain-file")));
}

// The removal of an unpack's leftovers: a tree of any depth or name length
// goes with few descriptors (the daemon's may be nearly all taken), and
// nothing a link inside leads to is touched.
TEST_F(UtilsFiles, RemovePathTakesDeepAndLongTreesButNothingOutside) {
    ASSERT_TRUE(rig::makeDirs(path("outside")));
    ASSERT_TRUE(rig::writeFile(path("outside/kept"), "x"));
    struct Case {
        const char* what;
        int depth;
        size_t nameLength;
    } cases[] = {
        {"deeper than the open files allowed", 300, 1},
        {"longer than a path may be", 20, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string top = path("tree");
        ASSERT_TRUE(rig::makeDirs(top));
        // Made by descriptor: no path to the bottom exists in one piece.
        int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        const std::string name(c.nameLength, 'd');
        for (int level = 0; level < c.depth; ++level) {
            ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << level;
            const int file = openat(fd, "file", O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(file, 0);
            close(file);
            ASSERT_EQ(symlinkat(path("outside").c_str(), fd, "link"), 0);
            const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = next;
            ASSERT_GE(fd, 0);
        }
        close(fd);
        const pid_t child = fork();
        if (child == 0) {
            struct rlimit few = {16, 16};
            setrlimit(RLIMIT_NOFILE, &few);
            _exit(Utils::removePath(top) ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(rig::fileExists(top));
        EXPECT_EQ(rig::readFile(path("outside/kept")), "x");
    }
}

TEST_F(UtilsFiles, WorkingDirectoryChanges) {
    const std::string canonical = fs::canonical(dir()).string();
    ASSERT_TRUE(rig::makeDirs(path("sub")));
    EXPECT_EQ(Utils::getCurrPath(), canonical);
    EXPECT_EQ(Utils::changeToPath("sub"), "sub");
    EXPECT_EQ(Utils::getCurrPath(), canonical + "/sub");
    EXPECT_EQ(Utils::changeToPath(path("missing")), "");
    EXPECT_EQ(Utils::changeToPath(""), "");
    EXPECT_EQ(Utils::getCurrPath(), canonical + "/sub");

    // getcwd into 1024 bytes: a deeper working directory reads as "".
    std::string deep = dir();
    while (deep.size() <= 1100)
        deep += "/" + std::string(200, 'd');
    ASSERT_TRUE(rig::makeDirs(deep));
    ASSERT_EQ(Utils::changeToPath(deep), deep);
    EXPECT_EQ(Utils::getCurrPath(), "");

    const std::string app = Utils::getAppPath();
    EXPECT_EQ(Utils::changeToAppPath(), app);
    EXPECT_EQ(Utils::getCurrPath(), app);
}

TEST_F(UtilsFiles, HomeAndProcessId) {
    EXPECT_EQ(Utils::getHomePath(), path("home"));
    unsetenv("HOME");
    EXPECT_EQ(Utils::getHomePath(), ".");
    // The shell that execute starts is our child.
    EXPECT_EQ(Utils::execute("printf %s $PPID"), Utils::getProcessId());
}

TEST_F(UtilsFiles, AppPathIsTheProgramsDirectoryWhereverItStarted) {
    if (const char* probe = std::getenv("WENDRO_APP_PATH_PROBE")) {
        // The child: started under a relative name, it moves away first.
        ASSERT_EQ(chdir(dir().c_str()), 0);
        std::string report = Utils::getAppPath() + "\n";
        report += Utils::changeToAppPath() + "\n";
        report += Utils::getCurrPath() + "\n";
        ASSERT_TRUE(rig::writeFile(probe, report));
        return;
    }
    const fs::path exe = fs::canonical("/proc/self/exe");
    const std::string exeDir = exe.parent_path().string();
    EXPECT_EQ(Utils::getAppPath(), exeDir);

    const std::string report = path("probe.txt");
    std::string command =
        "cd " + Utils::shellQuote(exeDir) +
        " && WENDRO_APP_PATH_PROBE=" + Utils::shellQuote(report) + " ./" +
        Utils::shellQuote(exe.filename().string()) +
        " --gtest_filter=UtilsFiles.AppPathIsTheProgramsDirectoryWhereverItStarted"
        " >/dev/null 2>&1";
    Utils::execute(command.c_str());
    EXPECT_EQ(rig::readFile(report), exeDir + "\n" + exeDir + "\n" + exeDir + "\n");
}

TEST_F(UtilsFiles, AtomicWriteReplacesWholeOrLeavesTheOldContent) {
    std::string target = path("conf.json");
    ASSERT_TRUE(Utils::writeFileAtomic(target, "old"));
    ASSERT_TRUE(Utils::writeFileAtomic(target, "new content\n"));
    EXPECT_EQ(rig::readFile(target), "new content\n");
    EXPECT_TRUE(rig::leftovers(target).empty());
    // The replacement keeps the file's permissions.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(Utils::writeFileAtomic(target, "private"));
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A target that cannot be replaced keeps what it had and leaves no temporary.
    std::string blocked = path("blocked");
    ASSERT_TRUE(rig::makeDirs(blocked + "/inside"));
    EXPECT_FALSE(Utils::writeFileAtomic(blocked, "x"));
    EXPECT_TRUE(Utils::pathExists(blocked + "/inside"));
    EXPECT_TRUE(rig::leftovers(blocked).empty());
    EXPECT_FALSE(Utils::writeFileAtomic(path("missing/dir/file"), "x"));
}

TEST_F(UtilsFiles, AtomicWriteSyncsTheContentBeforeTheRenameAndTheFolderAfter) {
    if (const char* writer = std::getenv("WENDRO_SYNC_PROBE")) {
        // The child, with the recorder preloaded: one save by the given writer.
        const std::string target = std::getenv("WENDRO_SYNC_TARGET");
        if (std::string(writer) == "store") {
            SettingStore store;
            store.set("a", Variant("b"));
            ASSERT_TRUE(store.save(target, SettingStore::JsonFile));
        } else {
            ASSERT_TRUE(Utils::writeFileAtomic(target, "content"));
        }
        return;
    }
    // Compared with the kernel's names of the synced descriptors.
    const std::string folder = fs::canonical(dir()).string();
    const std::string exe = fs::canonical("/proc/self/exe").string();
    const char* asan = std::getenv("ASAN_OPTIONS");
    for (const std::string writer : {"writer", "store"}) {
        const std::string target = folder + "/" + writer + ".json";
        const std::string record = folder + "/" + writer + ".record";
        // The recorder comes before the sanitizer's runtime in the list.
        const std::string command =
            "LD_PRELOAD=" + rig::shellQuote(WENDRO_SYNC_RECORDER) +
            " WENDRO_SYNC_RECORD=" + rig::shellQuote(record) + " WENDRO_SYNC_PROBE=" + writer +
            " WENDRO_SYNC_TARGET=" + rig::shellQuote(target) + " ASAN_OPTIONS=" +
            rig::shellQuote(std::string(asan ? asan : "") + ":verify_asan_link_order=0") + " " +
            rig::shellQuote(exe) +
            " --gtest_filter=UtilsFiles.AtomicWriteSyncsTheContentBeforeTheRenameAndTheFolderAfter"
            " >/dev/null 2>&1 && echo saved";
        ASSERT_EQ(Utils::execute(command.c_str()), "saved\n") << writer;

        std::vector<std::string> calls = String::split(rig::readFile(record), "\n");
        ASSERT_EQ(calls.size(), 3u) << writer << ": " << rig::readFile(record);
        const std::vector<std::string> rename = String::split(calls[1], " ");
        ASSERT_EQ(rename.size(), 3u) << calls[1];
        const std::string temp = rename[1];
        EXPECT_EQ(temp.rfind(target + ".tmp-", 0), 0u) << writer << ": " << temp;
        EXPECT_EQ(rename[2], target) << writer;
        // Content first, then the rename, then the folder that holds it.
        EXPECT_EQ(calls[0], "sync " + temp) << writer;
        EXPECT_EQ(calls[2], "sync " + folder) << writer;
    }
}

TEST_F(UtilsFiles, AtomicWriteThroughALinkReplacesTheFileItLeadsTo) {
    // A file kept on a data partition and reached through a link: the link
    // must stay, and the temporary must go beside the real file, since a
    // rename cannot cross file systems.
    ASSERT_TRUE(rig::makeDirs(path("data")));
    ASSERT_TRUE(rig::makeDirs(path("etc")));
    struct Case {
        std::string name;   // the link the writer is given, under etc/
        std::string points; // what it points to
        std::string file;   // the file that must get the content
    };
    const Case cases[] = {
        {"absolute", path("data/absolute"), path("data/absolute")},
        {"relative", "../data/relative", path("data/relative")},
        {"chained", "absolute", path("data/absolute")},
        {"dangling", "../data/not-yet", path("data/not-yet")},
    };
    for (const Case& c : cases) {
        const std::string link = path("etc/" + c.name);
        ASSERT_EQ(symlink(c.points.c_str(), link.c_str()), 0) << c.name;
    }
    ASSERT_TRUE(rig::writeFile(path("data/absolute"), "old", 0600));
    ASSERT_TRUE(rig::writeFile(path("data/relative"), "old"));
    for (const Case& c : cases) {
        const std::string link = path("etc/" + c.name);
        ASSERT_TRUE(Utils::writeFileAtomic(link, "new " + c.name)) << c.name;
        struct stat info;
        ASSERT_EQ(lstat(link.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << c.name;
        EXPECT_EQ(fs::read_symlink(link).string(), c.points) << c.name;
        EXPECT_EQ(rig::readFile(c.file), "new " + c.name) << c.name;
        EXPECT_TRUE(rig::leftovers(link).empty()) << c.name;
        EXPECT_TRUE(rig::leftovers(c.file).empty()) << c.name;
    }
    struct stat info;
    ASSERT_EQ(stat(path("data/absolute").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A small file the daemon keeps is read, and replaced, by its name alone:
// what stands there instead is neither followed, waited on nor read past the
// limit, and the replacement puts a regular file of its own mode in its
// place, saying what it replaced.
TEST_F(UtilsFiles, SmallFileIsReadAndReplacedByItsNameOnly) {
    ASSERT_TRUE(rig::writeFile(path("other"), "12345678", 0644));
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string error; // "" when read
        std::string found; // what the replacement names ("" for a file or nothing)
        bool replaced;
    };
    const Case cases[] = {
        {"regular", [](const std::string& p) { ASSERT_TRUE(rig::writeFile(p, "1234\n", 0644)); },
         "", "", true},
        {"at the limit", [](const std::string& p) { ASSERT_TRUE(rig::writeFile(p, "12345678")); },
         "", "", true},
        {"past the limit",
         [](const std::string& p) { ASSERT_TRUE(rig::writeFile(p, "123456789")); },
         "larger than 8 bytes", "", true},
        {"link to a file",
         [this](const std::string& p) { ASSERT_EQ(symlink(path("other").c_str(), p.c_str()), 0); },
         "a symbolic link", "a symbolic link", true},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "not a regular file", "a FIFO", true},
        // Refused by its name: opening a socket would fail with another error.
        {"socket", [](const std::string& p) { ASSERT_TRUE(makeSocket(p)); }, "not a regular file",
         "a socket", true},
        {"directory", [](const std::string& p) { ASSERT_TRUE(rig::makeDirs(p)); }, "a directory",
         "a directory", false},
        {"missing", [](const std::string&) {}, "No such file or directory", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("kept-" + c.name);
        c.make(file);
        std::string content = "stale", error;
        errno = 0;
        bool read = false;
        if (c.name == "FIFO")
            EXPECT_FALSE(
                waitedOnFifo(file, [&] { read = Utils::readSmallFile(file, 8, content, error); }));
        else
            read = Utils::readSmallFile(file, 8, content, error);
        EXPECT_EQ(read, c.error.empty());
        EXPECT_EQ(error, c.error);
        if (read)
            EXPECT_EQ(content, rig::readFile(file));
        else
            EXPECT_EQ(content, "");
        EXPECT_EQ(errno == ENOENT, c.name == "missing");

        std::string found = "stale";
        EXPECT_EQ(Utils::replaceFileAtomic(file, "new\n", 0600, found), c.replaced);
        EXPECT_EQ(found, c.found);
        struct stat info {};
        ASSERT_EQ(lstat(file.c_str(), &info), 0);
        if (c.replaced) {
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0600u);
            EXPECT_EQ(rig::readFile(file), "new\n");
        } else {
            EXPECT_TRUE(S_ISDIR(info.st_mode));
        }
        EXPECT_TRUE(rig::leftovers(file).empty());
    }
    EXPECT_EQ(rig::readFile(path("other")), "12345678");
    struct stat other {};
    ASSERT_EQ(stat(path("other").c_str(), &other), 0);
    EXPECT_EQ(other.st_mode & 07777, 0644u);
}

// Only a link swapped in between the reader's look at the name and its open
// shows whether the open itself refuses to follow one, so the flags of the
// open are recorded instead.
TEST_F(UtilsFiles, SmallFileReaderOpensWithoutFollowingOrWaiting) {
    if (const char* target = std::getenv("WENDRO_OPEN_PROBE")) {
        std::string content, error;
        ASSERT_TRUE(Utils::readSmallFile(target, 64, content, error)) << error;
        return;
    }
    const std::string folder = fs::canonical(dir()).string();
    const std::string target = folder + "/kept.json";
    const std::string record = folder + "/open.record";
    ASSERT_TRUE(rig::writeFile(target, "{}"));
    const std::string exe = fs::canonical("/proc/self/exe").string();
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string command =
        "LD_PRELOAD=" + rig::shellQuote(WENDRO_SYNC_RECORDER) +
        " WENDRO_SYNC_RECORD=" + rig::shellQuote(record) +
        " WENDRO_OPEN_PREFIX=" + rig::shellQuote(target) +
        " WENDRO_OPEN_PROBE=" + rig::shellQuote(target) + " ASAN_OPTIONS=" +
        rig::shellQuote(std::string(asan ? asan : "") + ":verify_asan_link_order=0") + " " +
        rig::shellQuote(exe) +
        " --gtest_filter=UtilsFiles.SmallFileReaderOpensWithoutFollowingOrWaiting"
        " >/dev/null 2>&1 && echo read";
    ASSERT_EQ(Utils::execute(command.c_str()), "read\n");
    EXPECT_EQ(rig::readFile(record), "open " + target + " nofollow,nonblock\n");
}

// A download lands only in a regular file of its own: what else stands at
// the package's name is refused by the open and removed by the clearing,
// while the file a link leads to, or that shares the content, stays whole.
TEST_F(UtilsFiles, DownloadTargetIsARegularFileOfItsOwn) {
    ASSERT_TRUE(rig::writeFile(path("elsewhere"), "precious"));
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        int refusal; // errno of the open, 0 when it opens
        std::string found;
        bool cleared;
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, 0, "", true},
        {"partial", [](const std::string& p) { ASSERT_TRUE(rig::writeFile(p, "part")); }, 0, "",
         true},
        {"link",
         [this](const std::string& p) {
             ASSERT_EQ(symlink(path("elsewhere").c_str(), p.c_str()), 0);
         },
         ELOOP, "a symbolic link", true},
        {"second name",
         [this](const std::string& p) { ASSERT_EQ(link(path("elsewhere").c_str(), p.c_str()), 0); },
         EINVAL, "a file with other names", true},
        {"another user's",
         [](const std::string& p) {
             ASSERT_TRUE(rig::writeFile(p, "theirs"));
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         EINVAL, "a file of another user", true},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, EINVAL,
         "a FIFO", true},
        {"socket", [](const std::string& p) { ASSERT_TRUE(makeSocket(p)); }, EINVAL, "a socket",
         true},
        {"directory", [](const std::string& p) { ASSERT_TRUE(rig::makeDirs(p)); }, EISDIR,
         "a directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("pkg-" + c.name + ".zip");
        c.make(file);
        for (bool resume : {true, false}) {
            errno = 0;
            int fd = -1;
            if (c.name == "FIFO")
                EXPECT_FALSE(
                    waitedOnFifo(file, [&] { fd = Utils::openDownloadTarget(file, resume); }));
            else
                fd = Utils::openDownloadTarget(file, resume);
            EXPECT_EQ(fd < 0 ? errno : 0, c.refusal) << resume;
            if (fd < 0)
                continue;
            // Resumed at the end, or emptied.
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), resume && c.name == "partial" ? 4 : 0);
            ASSERT_EQ(::write(fd, "x", 1), 1);
            ::close(fd);
        }
        std::string found = "stale";
        EXPECT_EQ(Utils::clearDownloadTarget(file, found), c.cleared);
        EXPECT_EQ(found, c.found);
        if (c.cleared) {
            const int fd = Utils::openDownloadTarget(file, true);
            EXPECT_GE(fd, 0);
            if (fd >= 0)
                ::close(fd);
        }
        EXPECT_EQ(rig::readFile(path("elsewhere")), "precious");
    }
}

// A file refused at its load is kept aside before a save replaces it, unless
// nothing it holds could be lost; a copy kept earlier is never replaced, by
// whatever stands at its name, and when every name of the bound is taken the
// file stays where it is.
TEST_F(UtilsFiles, RefusedFileIsKeptAsideBeforeItsNameIsReplaced) {
    ASSERT_TRUE(rig::writeFile(path("elsewhere"), "precious"));
    ASSERT_TRUE(rig::writeFile(path("big"), "too large"));
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("linked").c_str()), 0);
    ASSERT_TRUE(rig::makeDirs(path("folder")));
    ASSERT_TRUE(rig::writeFile(path("held"), "mine"));
    ASSERT_TRUE(rig::writeFile(path("held.invalid"), "an older copy"));
    ASSERT_TRUE(rig::writeFile(path("linkedCopy"), "mine"));
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("linkedCopy.invalid").c_str()), 0);
    ASSERT_TRUE(rig::writeFile(path("full"), "mine"));
    const int last = Utils::kKeptCopies - 1;
    for (int n = 0; n <= last; ++n) {
        const std::string copy = path("full.invalid") + (n ? "." + std::to_string(n) : "");
        if (n == 4)
            ASSERT_TRUE(rig::makeDirs(copy));
        else
            ASSERT_TRUE(rig::writeFile(copy, "copy " + std::to_string(n)));
    }
    ASSERT_TRUE(rig::makeDirs(path("gap.invalid")));
    ASSERT_TRUE(rig::writeFile(path("gap.invalid.2"), "copy 2"));
    ASSERT_TRUE(rig::writeFile(path("gap"), "mine"));
    struct Case {
        std::string name;
        bool ok;
        std::string keptAs;
    };
    const Case cases[] = {
        {"big", true, path("big.invalid")},
        {"linked", true, ""},
        {"folder", true, ""},
        {"missing", true, ""},
        {"held", true, path("held.invalid.1")},
        {"linkedCopy", true, path("linkedCopy.invalid.1")},
        {"gap", true, path("gap.invalid.1")},
        {"full", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string keptAs = "stale", error;
        EXPECT_EQ(Utils::keepAside(path(c.name), keptAs, error), c.ok);
        EXPECT_EQ(keptAs, c.keptAs);
        EXPECT_EQ(error.empty(), c.ok);
        if (!c.keptAs.empty()) {
            EXPECT_EQ(rig::readFile(c.keptAs), c.name == "big" ? "too large" : "mine");
            EXPECT_FALSE(rig::fileExists(path(c.name)));
        }
    }
    EXPECT_EQ(rig::readFile(path("held.invalid")), "an older copy");
    EXPECT_EQ(rig::readFile(path("linked")), "precious");
    EXPECT_EQ(std::filesystem::read_symlink(path("linkedCopy.invalid")), path("nowhere"));
    EXPECT_EQ(rig::readFile(path("gap.invalid.2")), "copy 2");
    EXPECT_EQ(rig::readFile(path("full")), "mine");
    EXPECT_EQ(rig::readFile(path("full.invalid." + std::to_string(last))),
              "copy " + std::to_string(last));
    EXPECT_FALSE(rig::fileExists(path("full.invalid." + std::to_string(last + 1))));

    // Kept as a second name, the file stays where it is until a save replaces it.
    ASSERT_TRUE(rig::writeFile(path("linkedAside"), "mine"));
    ASSERT_TRUE(rig::writeFile(path("linkedAside.invalid"), "an older copy"));
    for (const char* kept : {"linkedAside.invalid.1", "linkedAside.invalid.2"}) {
        std::string keptAs, error;
        EXPECT_TRUE(Utils::keepAside(path("linkedAside"), keptAs, error, true)) << error;
        EXPECT_EQ(keptAs, path(kept));
        EXPECT_EQ(rig::readFile(path(kept)), "mine");
    }
    EXPECT_EQ(rig::readFile(path("linkedAside")), "mine");
    EXPECT_EQ(rig::readFile(path("linkedAside.invalid")), "an older copy");
    ASSERT_TRUE(Utils::replaceFileAtomic(path("linkedAside"), "new"));
    EXPECT_EQ(rig::readFile(path("linkedAside.invalid.1")), "mine");
}

// A file's load sweeps what a crashed save of it left, even when it is never
// saved again.
TEST_F(UtilsFiles, LoadingAFileSweepsItsStaleTemporaries) {
    const std::string target = path("profile.json");
    ASSERT_TRUE(rig::writeFile(target, "{}"));
    ASSERT_TRUE(rig::writeFile(target + ".tmp-Ab12Cd", "half"));
    ASSERT_TRUE(rig::writeFile(target + ".backup", "user's"));
    // Another user's file of the pattern's name is no temporary of ours.
    const std::string probe = path("probe.json");
    ASSERT_TRUE(rig::writeFile(probe, "{}"));
    ASSERT_TRUE(rig::writeFile(probe + ".tmp-Ab12Cd", "theirs"));
    ASSERT_EQ(::chown((probe + ".tmp-Ab12Cd").c_str(), 65534, 65534), 0);
    std::string content, error;
    ASSERT_TRUE(Utils::readSmallFile(target, 64, content, error));
    ASSERT_TRUE(Utils::readSmallFile(probe, 64, content, error));
    EXPECT_FALSE(rig::fileExists(target + ".tmp-Ab12Cd"));
    EXPECT_EQ(rig::readFile(target + ".backup"), "user's");
    EXPECT_EQ(rig::readFile(probe + ".tmp-Ab12Cd"), "theirs");
}

TEST_F(UtilsFiles, AtomicWriteRemovesTheTemporariesACrashLeft) {
    const std::string target = path("stats.json");
    ASSERT_TRUE(rig::makeDirs(path("keep")));
    // Files beside the target that are not temporaries of ours: a user's
    // backup, names near the pattern, and non-files with the pattern's name.
    const std::vector<std::string> others = {
        "stats.json.backup",     "stats.json.tmp-Ab12C", "stats.json.tmp-Ab12Cd3",
        "stats.json.tmp-Ab_2Cd", "stats.json.invalid",
    };
    for (const std::string& name : others)
        ASSERT_TRUE(rig::writeFile(path(name), "user's"));
    ASSERT_TRUE(rig::makeDirs(path("stats.json.tmp-Dir123")));
    ASSERT_EQ(symlink(path("keep").c_str(), path("stats.json.tmp-Lnk123").c_str()), 0);
    std::vector<std::string> before = rig::leftovers(target);

    // Each crashed run clears what the one before left, then leaves its own.
    for (int crash = 0; crash < 2; ++crash)
        crashtest::crashDuring([&] { Utils::writeFileAtomic(target, std::string(100, 'x')); });
    ASSERT_EQ(rig::leftovers(target).size(), before.size() + 1);

    ASSERT_TRUE(Utils::writeFileAtomic(target, "after"));
    EXPECT_EQ(rig::readFile(target), "after");
    std::vector<std::string> after = rig::leftovers(target);
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    for (const std::string& name : others)
        EXPECT_EQ(rig::readFile(path(name)), "user's") << name;

    // Writers busy on one file at once never take each other's temporary for
    // a leftover.
    const std::string shared = path("shared.json");
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (!Utils::writeFileAtomic(shared, std::to_string(t * 100 + i)))
                    ++failed;
            }
        });
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(rig::leftovers(shared).empty());
}

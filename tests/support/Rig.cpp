/*
 * Supplies a test rig: a scratch directory, helpers that place a file as a regular file, link,
 * FIFO, directory or oversized file and later check what the code under test left there, and fake
 * tools put ahead of PATH that exchange their output, exit codes and call records through files.
 * Each child a test starts is registered with a watchdog process, forked on first use, which kills
 * every survivor still carrying its recorded start time once the test process's end of the pipe
 * closes. Further helpers reserve loopback ports across processes, run and stop a broker or a peer
 * process, enter private network and mount namespaces, and build TLS files, payloads and thread
 * fan-outs.
 */
#include "Rig.h"

#include "Utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace rig {

// SetUp puts a fake of each of these names into the bin directory at the front of PATH, so a
// lookup of these names through PATH finds the fake first.
const std::vector<std::string> kDangerousTools = {"reboot", "hwclock", "killall", "journalctl",
                                                  "df"};

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one and falls back to /tmp.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/wendro-test-XXXXXX";
    // mkdtemp overwrites the trailing X's in place, so it needs a writable, NUL-terminated copy
    // rather than the string's own buffer.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    m_path = buffer.data();
    // mkdtemp creates the directory with mode 0700; widening it lets processes under other users
    // enter it. The result of chmod is ignored.
    chmod(m_path.c_str(), 0755);
}

TempDir::~TempDir() {
    // With this variable set, the directory is kept for inspection after the test.
    if (std::getenv("WENDRO_KEEP_TMP"))
        return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside a destructor.
    fs::remove_all(m_path, ec);
}

std::string readFile(const std::string& path) {
    // A missing or unreadable file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeFile(const std::string& path, const std::string& content, int mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << content;
        if (!out)
            return false;
    }
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

// Each of the six kinds, for tests that run the same case once per kind.
const std::vector<FileKind> kFileKinds = {FileKind::Regular,   FileKind::Missing,
                                          FileKind::Link,      FileKind::Fifo,
                                          FileKind::Directory, FileKind::Oversized};

std::string describe(FileKind kind) {
    switch (kind) {
    case FileKind::Regular:
        return "regular file";
    case FileKind::Missing:
        return "missing";
    case FileKind::Link:
        return "link to a regular file";
    case FileKind::Fifo:
        return "FIFO";
    case FileKind::Directory:
        return "directory";
    case FileKind::Oversized:
        return "past the bound";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// Not named like a temporary beside the file (see leftovers).
std::string linkTarget(const std::string& path) {
    // For example "/a/b/cfg" gives "/a/b/linked-cfg" and "cfg" gives "linked-cfg"; since the name
    // does not begin with "cfg.", leftovers never reports it.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos
               ? "linked-" + path
               : path.substr(0, slash + 1) + "linked-" + path.substr(slash + 1);
}

namespace {
std::string padded(const std::string& content, size_t limit) {
    // Pads with newlines to limit + 1 bytes, one past the bound: 10 bytes of content with limit
    // 100 gain 91 newlines. Content already past the limit gains one newline, so the result always
    // exceeds the limit.
    return content + std::string(limit + 1 - std::min(content.size(), limit), '\n');
}
} // namespace

void placeFile(FileKind kind, const std::string& path, const std::string& content, size_t limit) {
    switch (kind) {
    case FileKind::Regular:
        // The ASSERT macros return from this void function on failure, so a failed placement skips
        // the rest of the case.
        ASSERT_TRUE(writeFile(path, content));
        break;
    case FileKind::Missing:
        break;
    case FileKind::Link:
        // The target is written first so the link never dangles.
        ASSERT_TRUE(writeFile(linkTarget(path), content));
        ASSERT_EQ(::symlink(linkTarget(path).c_str(), path.c_str()), 0);
        break;
    case FileKind::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case FileKind::Directory:
        ASSERT_TRUE(makeDirs(path));
        break;
    case FileKind::Oversized:
        ASSERT_TRUE(writeFile(path, padded(content, limit)));
        break;
    }
}

// Text expected in the refusal for each kind; Regular and Missing are not refused and give an
// empty string.
std::string refusal(FileKind kind, size_t limit) {
    switch (kind) {
    case FileKind::Link:
        return "a symbolic link";
    case FileKind::Fifo:
        return "not a regular file";
    case FileKind::Directory:
        return "a directory";
    case FileKind::Oversized:
        return "larger than " + std::to_string(limit) + " bytes";
    default:
        return "";
    }
}

// Checks that the path is exactly as placeFile left it, for tests in which the code under test
// must not touch it.
bool leftAsPlaced(FileKind kind, const std::string& path, const std::string& content,
                  size_t limit) {
    struct stat info {};
    // lstat, not stat, so a link is seen as a link rather than as its target.
    const bool there = ::lstat(path.c_str(), &info) == 0;
    switch (kind) {
    case FileKind::Regular:
        return there && S_ISREG(info.st_mode) && readFile(path) == content;
    case FileKind::Missing:
        return !there;
    case FileKind::Link: {
        char target[4096];
        // readlink does not NUL-terminate, so the string is built from the returned length.
        const ssize_t size = ::readlink(path.c_str(), target, sizeof(target));
        return there && S_ISLNK(info.st_mode) && size > 0 &&
               std::string(target, static_cast<size_t>(size)) == linkTarget(path) &&
               ::lstat(linkTarget(path).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
               readFile(linkTarget(path)) == content;
    }
    case FileKind::Fifo:
        return there && S_ISFIFO(info.st_mode);
    case FileKind::Directory:
        return there && S_ISDIR(info.st_mode);
    case FileKind::Oversized:
        return there && S_ISREG(info.st_mode) && readFile(path) == padded(content, limit);
    }
    return false;
}

// Checks the path after a save: it must now be a regular file with exactly the given permission
// bits and the saved text, whatever kind was placed there.
bool savedOverPlaced(FileKind kind, const std::string& path, const std::string& content,
                     size_t limit, const std::string& saved, bool refusedAtLoad, int mode) {
    // A directory cannot be replaced by a file, so it must simply remain as placed.
    if (kind == FileKind::Directory)
        return leftAsPlaced(kind, path, content, limit);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & 07777) != static_cast<unsigned>(mode) || readFile(path) != saved)
        return false;
    if (kind == FileKind::Link)
        return readFile(linkTarget(path)) == content;
    if (kind == FileKind::Oversized && refusedAtLoad)
        return readFile(path + ".invalid") == padded(content, limit);
    return true;
}

// Keeps a reader from blocking forever in opening a FIFO: once a second, while a FIFO is at the
// path, a writer opens and at once closes it.
FifoRelease::FifoRelease(const std::string& path) : m_path(path) {
    m_thread = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Each pass waits up to one second; the predicate ends the loop as soon as the destructor
        // sets m_stopping.
        while (!m_stop.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping; })) {
            struct stat info {};
            if (::lstat(m_path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode))
                continue;
            // Fails at once with no reader waiting.
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // A reader blocked in open is woken by this open, and the close right after lets its
            // read see end of file.
            if (fd >= 0)
                ::close(fd);
        }
    });
}

FifoRelease::~FifoRelease() {
    {
        // The flag is set under the mutex so the waiting thread cannot miss it between checking
        // the predicate and going back to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_stop.notify_all();
    // Joining before the members go away keeps the thread from touching a destroyed path or mutex.
    m_thread.join();
}

bool fileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

bool makeDirs(const std::string& path, int mode) {
    std::error_code ec;
    // Creates all missing parents too; a directory that already exists is not an error.
    fs::create_directories(path, ec);
    // The mode is applied to the last component only; parents keep their default mode.
    return !ec && chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

// Names of the entries beside the file that begin with its name and a dot, such as "cfg.tmp" or
// "cfg.invalid" for "cfg". An unreadable directory gives an empty list.
std::vector<std::string> leftovers(const std::string& path) {
    fs::path file(path);
    std::string prefix = file.filename().string() + ".";
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            found.push_back(name);
    }
    return found;
}

// The condition is checked at least once, even with a zero limit, then every 5 ms until it holds
// or the limit passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void RigTest::SetUp() {
    // The scratch directory and fakes come first; the environment is changed only after the old
    // values are saved.
    m_dir = std::make_unique<TempDir>();
    makeDirs(m_dir->file("home"));
    makeDirs(fakeDir());
    makeDirs(binDir());
    for (const std::string& tool : kDangerousTools)
        installFake(tool);

    const char* home = std::getenv("HOME");
    m_hadHome = home != nullptr;
    // Whether a variable existed is kept apart from its value, so TearDown can tell unset from
    // empty.
    m_oldHome = home ? home : "";
    const char* pathEnv = std::getenv("PATH");
    m_hadPath = pathEnv != nullptr;
    m_oldPath = pathEnv ? pathEnv : "";

    setenv("HOME", m_dir->file("home").c_str(), 1);
    setenv("WENDRO_FAKE_DIR", fakeDir().c_str(), 1);
    // The bin directory goes first so its fakes shadow the real tools of the same names.
    setenv("PATH", (binDir() + ":" + m_oldPath).c_str(), 1);
}

void RigTest::TearDown() {
    // Restoring the environment before the directory is removed leaves no variable naming a
    // deleted path.
    if (m_hadHome)
        setenv("HOME", m_oldHome.c_str(), 1);
    else
        unsetenv("HOME");
    if (m_hadPath)
        setenv("PATH", m_oldPath.c_str(), 1);
    unsetenv("WENDRO_FAKE_DIR");
    // Destroying the TempDir removes the whole tree, fakes and their records included.
    m_dir.reset();
}

void RigTest::installFake(const std::string& tool) {
    // Installs the generic fake script under the tool's name.
    installFake(tool, "fake-tool");
}

void RigTest::installFake(const std::string& tool, const std::string& script) {
    std::string target = binDir() + "/" + tool;
    std::error_code ec;
    // The script is taken from the directory the build supplies through WENDRO_FAKES_DIR;
    // overwriting lets a test replace a fake installed by SetUp.
    fs::copy_file(std::string(WENDRO_FAKES_DIR) + "/" + script, target,
                  fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << "cannot install " << script << " as " << tool << ": " << ec.message();
    // The copy may lack the execute bit, so it is set explicitly.
    chmod(target.c_str(), 0755);
}

void RigTest::setFakeOutput(const std::string& tool, const std::string& output) {
    // Each of the following writes or removes a per-tool file in the fake directory: tool.out,
    // tool.rc and the marker tool.hold.
    writeFile(fakeDir() + "/" + tool + ".out", output);
}

void RigTest::setFakeExitCode(const std::string& tool, int code) {
    writeFile(fakeDir() + "/" + tool + ".rc", std::to_string(code));
}

void RigTest::holdFake(const std::string& tool) {
    // An empty marker file; its presence alone matters, and releaseFake removes it.
    writeFile(fakeDir() + "/" + tool + ".hold", "");
}

void RigTest::releaseFake(const std::string& tool) {
    ::unlink((fakeDir() + "/" + tool + ".hold").c_str());
}

std::vector<std::string> RigTest::fakeCalls(const std::string& tool) const {
    std::vector<std::string> calls;
    // One call per line of tool.calls; a missing file yields no calls.
    std::istringstream in(readFile(fakeDir() + "/" + tool + ".calls"));
    std::string line;
    while (std::getline(in, line))
        calls.push_back(line);
    return calls;
}

std::vector<RigTest::FakeRun> RigTest::fakeRuns(const std::string& tool) const {
    std::vector<FakeRun> runs;
    std::istringstream in(readFile(fakeDir() + "/" + tool + ".pids"));
    FakeRun run;
    // Records are four whitespace-separated numbers; reading stops at the first incomplete or
    // malformed record.
    while (in >> run.pid >> run.group >> run.session >> run.terminal)
        runs.push_back(run);
    return runs;
}

int RigTest::fakeGroupsRunning(const std::string& tool) const {
    // A set, so a group shared by several runs is counted once.
    std::set<pid_t> groups;
    for (const FakeRun& run : fakeRuns(tool))
        groups.insert(run.group);
    int count = 0;
    for (pid_t group : groups)
        count += groupMembers(group);
    return count;
}

namespace {

// A process as /proc/<pid>/stat gives it: running (not a zombie, not dead),
// its parent and its group. False when it is gone.
bool liveProcess(const std::string& pid, long& parent, long& pgrp) {
    // pid (comm) state ppid pgrp ...: the name may hold blanks and parentheses.
    const std::string stat = readFile("/proc/" + pid + "/stat");
    // Searching from the end skips any ')' inside the command name.
    const std::string::size_type close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    // Fields after the name: state, parent id, group id. A zombie (Z) or dead (X) process counts
    // as gone.
    return fields >> state >> parent >> pgrp && state != "Z" && state != "X";
}

} // namespace

namespace {

// The process's start time (field 22 of /proc/<pid>/stat), 0 when the text
// holds none. No allocation: the watchdog uses it too.
unsigned long long startTime(const char* stat, size_t size) {
    // With no ')' at all, at stays at size and the scan below finds no fields, giving 0.
    size_t at = size;
    for (size_t i = 0; i < size; ++i) {
        if (stat[i] == ')')
            at = i; // the name may hold parentheses: the last one ends it
    }
    // After the name: state is field 3, the start time field 22.
    int field = 2;
    unsigned long long value = 0;
    bool inNumber = false;
    for (size_t i = at + 1; i < size; ++i) {
        if (stat[i] == ' ') {
            if (inNumber && field == 22)
                return value;
            inNumber = false;
            continue;
        }
        if (!inNumber) {
            inNumber = true;
            ++field;
            value = 0;
        }
        if (field == 22) {
            if (stat[i] < '0' || stat[i] > '9')
                return 0;
            value = value * 10 + static_cast<unsigned long long>(stat[i] - '0');
        }
    }
    // Covers a start time that ends the text with no trailing space.
    return inNumber && field == 22 ? value : 0;
}

// Reads /proc/<pid>/stat into the buffer with system calls alone.
size_t readStat(pid_t pid, char* buffer, size_t size) {
    char path[40] = "/proc/";
    char digits[16];
    int n = 0;
    // Digits come out least significant first, and the n == 0 test still writes one digit for pid
    // 0; pid 123 yields "321", copied back in reverse to form "/proc/123/stat".
    for (unsigned long v = static_cast<unsigned long>(pid); n == 0 || v > 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    size_t at = 6;
    while (n > 0)
        path[at++] = digits[--n];
    const char tail[] = "/stat";
    // sizeof includes the terminating NUL, so the path ends up terminated.
    for (size_t i = 0; i < sizeof(tail); ++i)
        path[at + i] = tail[i];
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // A single read; a failure or an empty read returns 0, which startTime turns into a start time
    // of 0.
    ssize_t got = ::read(fd, buffer, size);
    ::close(fd);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

// 0 means the process's start time could not be read.
unsigned long long startTimeOf(pid_t pid) {
    char stat[1024];
    return startTime(stat, readStat(pid, stat, sizeof(stat)));
}

// The watchdog: forked from a process with threads, so system calls only.
// Lines "+pid start" and "-pid" come in until the test process's end of the
// pipe closes.
[[noreturn]] void watch(int in) {
    // Out of the test's process group, and deaf to what ends it.
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    // Held open here, another pipe's write end would keep its reader waiting.
    for (int fd = 0; fd < 4096; ++fd) {
        // This also closes the watchdog's copy of the pipe's write end, so end of file arrives
        // once the test process's copy closes.
        if (fd != in)
            ::close(fd);
    }
    // Fixed arrays, as no allocation happens here; registrations beyond kMax are dropped.
    constexpr int kMax = 1024;
    pid_t pids[kMax];
    unsigned long long starts[kMax];
    int count = 0;
    char line[64];
    size_t length = 0;
    char buffer[512];
    for (;;) {
        ssize_t got = ::read(in, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                // Characters past the 63rd of a line are dropped.
                if (length < sizeof(line) - 1)
                    line[length++] = buffer[i];
                continue;
            }
            // "+pid start" or "-pid"
            unsigned long long number[2] = {0, 0};
            int which = 0;
            // Parsing starts after the sign: "+4321 99" gives number[0] = 4321 and number[1] = 99.
            for (size_t c = 1; c < length; ++c) {
                if (line[c] == ' ')
                    which = 1;
                else
                    number[which] = number[which] * 10 + static_cast<unsigned>(line[c] - '0');
            }
            const pid_t pid = static_cast<pid_t>(number[0]);
            int found = -1;
            for (int k = 0; k < count; ++k) {
                if (pids[k] == pid)
                    found = k;
            }
            if (line[0] == '+' && found < 0 && count < kMax) {
                pids[count] = pid;
                starts[count++] = number[1];
            } else if (line[0] == '+' && found >= 0) {
                // A pid registered again gets its new start time rather than a second slot.
                starts[found] = number[1];
            } else if (line[0] == '-' && found >= 0) {
                // Removal moves the last entry into the freed slot, so order is not kept.
                pids[found] = pids[--count];
                starts[found] = starts[count];
            }
            length = 0;
        }
    }
    for (int k = 0; k < count; ++k) {
        // Killing only when the start time still matches spares an unrelated process that reused
        // the pid; an unknown start time of 0 is never killed.
        if (starts[k] != 0 && startTimeOf(pids[k]) == starts[k])
            ::kill(pids[k], SIGKILL);
    }
    ::_exit(0);
}

std::mutex g_watchMutex;
// -1 until the first registration forks the watchdog.
int g_watchFd = -1; // the test process's end of the watchdog's pipe

void tellWatchdog(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    if (g_watchFd < 0) {
        int fds[2];
        // O_CLOEXEC keeps programs exec'd by the test from holding the write end and so delaying
        // the watchdog's end of file.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        const pid_t watchdog = ::fork();
        if (watchdog == 0)
            watch(fds[0]);
        ::close(fds[0]);
        if (watchdog < 0) {
            ::close(fds[1]);
            return;
        }
        g_watchFd = fds[1];
    }
    // One write under PIPE_BUF: never interleaved with another.
    ssize_t written;
    do {
        // Retried only on EINTR; any other failure drops the line.
        written = ::write(g_watchFd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

} // namespace

// Registers a child with the watchdog together with its start time, so it is killed if the test
// process ends first.
void endsWithTheTest(pid_t child) {
    if (child > 0)
        tellWatchdog("+" + std::to_string(child) + " " + std::to_string(startTimeOf(child)) + "\n");
}

// Removes the child from the watchdog's list after it has been waited for.
void reaped(pid_t child) {
    if (child > 0)
        tellWatchdog("-" + std::to_string(child) + "\n");
}

int groupMembers(pid_t group) {
    int count = 0;
    DIR* proc = opendir("/proc");
    // -1 when /proc cannot be opened.
    if (!proc)
        return -1;
    while (dirent* entry = readdir(proc)) {
        // Only numeric entries of /proc are processes.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        long parent = 0, pgrp = 0;
        if (liveProcess(entry->d_name, parent, pgrp) && pgrp == group)
            ++count;
    }
    closedir(proc);
    return count;
}

bool processRuns(pid_t pid) {
    long parent = 0, pgrp = 0;
    return liveProcess(std::to_string(pid), parent, pgrp);
}

// -1 when the process is gone or its stat cannot be parsed.
pid_t parentOf(pid_t pid) {
    long parent = 0, pgrp = 0;
    return liveProcess(std::to_string(pid), parent, pgrp) ? static_cast<pid_t>(parent) : -1;
}

bool processCarries(pid_t pid, const std::string& entry) {
    // NUL-separated entries; gone, the file reads empty.
    const std::string environment = readFile("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < environment.size();) {
        const size_t end = std::min(environment.find('\0', at), environment.size());
        // Whole entries are compared: with "A=1\0B=2\0", "B=2" matches but "B=" does not.
        if (environment.compare(at, end - at, entry) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

bool enterPrivateNetwork() {
    // unshare moves the calling thread into a new network namespace, whose only interface, lo,
    // starts down.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that setting IFF_UP keeps the others.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

namespace {

ino_t mountNamespace() {
    struct stat info;
    // The inode of the namespace link identifies the thread's mount namespace; 0 when it cannot be
    // read.
    return ::stat("/proc/thread-self/ns/mnt", &info) == 0 ? info.st_ino : 0;
}

// A mount namespace of the thread's own whose mounts propagate nowhere.
bool enterPrivateMounts() {
    // Per thread, as unshare applies to the calling thread only; later calls on the same thread
    // reuse its namespace.
    thread_local bool entered = false;
    if (entered)
        return true;
    const ino_t before = mountNamespace();
    if (before == 0 || ::unshare(CLONE_NEWNS) != 0)
        return false;
    const ino_t after = mountNamespace();
    // An unchanged inode means no new namespace was entered.
    if (after == 0 || after == before)
        return false;
    // Making every mount private, recursively, keeps the mounts made later from propagating to the
    // namespace left behind.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    entered = true;
    return true;
}

} // namespace

bool mountPrivateTmpfs(const std::string& dir, const std::string& options) {
    if (!enterPrivateMounts() || !makeDirs(dir))
        return false;
    // options are passed as tmpfs mount data; the mount is visible only in this thread's private
    // namespace.
    return ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

bool unmountPrivate(const std::string& dir) {
    // MNT_DETACH unmounts lazily, even while the mount is still in use.
    return enterPrivateMounts() && ::umount2(dir.c_str(), MNT_DETACH) == 0;
}

void InTempDirTest::SetUp() {
    // The base SetUp creates the directory before it is entered.
    RigTest::SetUp();
    char buffer[4096];
    ASSERT_NE(getcwd(buffer, sizeof(buffer)), nullptr);
    // The old working directory is saved so TearDown can return to it.
    m_oldCwd = buffer;
    ASSERT_EQ(chdir(dir().c_str()), 0);
}

void InTempDirTest::TearDown() {
    // Leaves the directory before the base TearDown deletes it.
    EXPECT_EQ(chdir(m_oldCwd.c_str()), 0);
    RigTest::TearDown();
}

// A port handed out is kept from every other test process by a lock on a
// file of its own, held until this process ends, and lies below the kernel's
// range for outgoing connections, whose local ports would otherwise take a
// port between a test choosing it and its server binding it.
int freePort() {
    static std::mutex mutex;
    static std::set<int> handedOut;
    static std::random_device seed;
    // The statics persist across calls and are shared by the process's threads under the mutex.
    static std::mt19937 pick(seed());
    std::lock_guard<std::mutex> lock(mutex);
    const std::string folder = "/tmp/wendro-test-ports";
    ::mkdir(folder.c_str(), 01777);
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = ports(pick);
        // Skipped at once: a port this process already handed out.
        if (handedOut.count(port))
            continue;
        const std::string name = folder + "/" + std::to_string(port);
        // O_NOFOLLOW refuses a symbolic link in place of the lock file.
        const int held = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (held < 0)
            continue;
        if (::flock(held, LOCK_EX | LOCK_NB) != 0) {
            ::close(held);
            continue;
        }
        // Binding briefly on loopback checks that no other socket holds the port right now; the
        // socket is closed at once.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool bound =
            fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (fd >= 0)
            close(fd);
        if (!bound) {
            ::close(held);
            continue;
        }
        handedOut.insert(port);
        return port; // `held` stays open: the lock goes with the process
    }
    // -1 after 1000 candidates are locked by others, busy or failed.
    return -1;
}

bool canConnect(int port) {
    // A blocking connect to loopback: true once something listens on the port.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

static std::string mosquittoBinary() {
    // The first executable of the two fixed paths, else the bare name.
    for (const char* candidate : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
        if (access(candidate, X_OK) == 0)
            return candidate;
    }
    return "mosquitto";
}

Broker::Broker(const std::string& dir) : Broker(dir, Options()) {}

Broker::Broker(const std::string& dir, Options options) : m_dir(dir), m_options(options) {
    // Creates the broker's directory; its config and log are written there.
    makeDirs(m_dir);
}

Broker::~Broker() {
    stop();
}

std::string Broker::address() const {
    return "tcp://127.0.0.1:" + std::to_string(m_port);
}

std::string Broker::sslAddress() const {
    return "ssl://127.0.0.1:" + std::to_string(m_port);
}

std::string Broker::log() const {
    return readFile(m_dir + "/mosquitto.log");
}

bool Broker::launch() {
    std::ostringstream conf;
    // The broker listens on loopback only, at the port start or restart chose.
    conf << "listener " << m_port << " 127.0.0.1\n";
    if (!m_options.listenerConfig.empty())
        conf << m_options.listenerConfig << "\n";
    if (!m_options.certFile.empty())
        conf << "certfile " << m_options.certFile << "\n";
    if (!m_options.keyFile.empty())
        conf << "keyfile " << m_options.keyFile << "\n";
    if (!m_options.caFile.empty())
        conf << "cafile " << m_options.caFile << "\n";
    if (!m_options.passwordFile.empty())
        conf << "password_file " << m_options.passwordFile << "\n";
    conf << "allow_anonymous " << (m_options.anonymous ? "true" : "false") << "\n";
    conf << "persistence false\n";
    conf << "log_dest stderr\n";
    conf << "log_type all\n";
    conf << "connection_messages true\n";
    // extraConfig is always appended, even when empty.
    conf << m_options.extraConfig << "\n";
    std::string confPath = m_dir + "/mosquitto.conf";
    // The config is rewritten on each launch, so a restart picks up changed options.
    writeFile(confPath, conf.str());

    std::string logPath = m_dir + "/mosquitto.log";
    // Opened before the fork; the child's output and errors are appended to the same log across
    // restarts.
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string binary = mosquittoBinary();
    pid_t pid = fork();
    if (pid < 0) {
        if (logFd >= 0)
            close(logFd);
        return false;
    }
    if (pid == 0) {
        // It holds nothing of the test open: a runner waiting for the test's
        // output must not wait for the broker too.
        if (logFd >= 0) {
            dup2(logFd, 1);
            dup2(logFd, 2);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        // Closes every descriptor from 3 up, whatever the parent held, including inherited pipe
        // ends.
        close_range(3, ~0U, 0);
        execl(binary.c_str(), binary.c_str(), "-c", confPath.c_str(), static_cast<char*>(nullptr));
        // 127 reports a failed exec, as a shell would.
        _exit(127);
    }
    if (logFd >= 0)
        close(logFd);
    m_pid = pid;
    // Registered before waiting, so a broker left behind by a test that dies is still killed.
    endsWithTheTest(pid);

    bool up = waitUntil(
        [&] {
            int status = 0;
            // A child that exits during start-up is reaped here, so m_pid < 0 after waiting means
            // launch failed.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                reaped(m_pid);
                m_pid = -1;
                return true;
            }
            return canConnect(m_port);
        },
        std::chrono::seconds(10));
    if (!up || m_pid < 0) {
        if (m_pid > 0)
            reap(SIGKILL, 0);
        m_pid = -1;
        return false;
    }
    return true;
}

bool Broker::start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A fixed port is retried as is; otherwise each attempt reserves a fresh port, covering a
        // port taken between reservation and bind.
        m_port = m_options.port > 0 ? m_options.port : freePort();
        if (m_port > 0 && launch())
            return true;
    }
    return false;
}

bool Broker::restart() {
    if (m_pid > 0)
        stop();
    // The old socket may linger for a moment; the same port is wanted.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Reuses m_port; up to 50 attempts 100 ms apart, each of which may itself wait up to 10
        // seconds.
        if (launch())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Reads the "PORT <n>" line the peer prints once it listens, within the limit.
static int readPort(int fd, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // The remaining time is recomputed every pass, so repeated partial reads cannot extend the
        // overall limit.
        if (left.count() <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        char buffer[64];
        ssize_t got = read(fd, buffer, sizeof(buffer));
        // End of file or a read error means the peer exited or closed its output before printing.
        if (got <= 0)
            return -1;
        text.append(buffer, static_cast<size_t>(got));
        std::string::size_type end = text.find('\n');
        if (end != std::string::npos) {
            int port = -1;
            // Only the first line counts: "PORT 4567\n" gives 4567, any other line gives -1, and
            // data after the newline is dropped.
            return std::sscanf(text.c_str(), "PORT %d", &port) == 1 ? port : -1;
        }
    }
}

// args is taken by value so the pointers collected into argv stay valid until the exec.
pid_t startPeerProcess(std::vector<std::string> args, const std::string& errorLog, int& port) {
    port = -1;
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC closes the original pipe ends at exec, while dup2's copy on descriptor 1 survives
    // it.
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    int errFd = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        if (errFd >= 0)
            close(errFd);
        return -1;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        if (errFd >= 0)
            dup2(errFd, 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        // execv does not search PATH, so the first argument must be a path to the program.
        execv(argv[0], argv.data());
        _exit(127);
    }
    endsWithTheTest(pid);
    // Closing the parent's write end lets readPort see end of file if the child exits without
    // printing.
    close(out[1]);
    if (errFd >= 0)
        close(errFd);
    port = readPort(out[0], std::chrono::seconds(20));
    close(out[0]);
    if (port <= 0) {
        // A peer that never reported a port is ended with SIGTERM, then SIGKILL after five
        // seconds.
        endProcess(pid, SIGTERM, 5000);
        return -1;
    }
    return pid;
}

void endProcess(pid_t pid, int signal, int graceMs) {
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    bool gone = waitUntil(
        [&] {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            // ECHILD counts as gone: the process was already reaped or is not a child of this
            // process.
            return r == pid || (r < 0 && errno == ECHILD);
        },
        std::chrono::milliseconds(graceMs > 0 ? graceMs : 5000));
    if (!gone) {
        ::kill(pid, SIGKILL);
        int status = 0;
        // After SIGKILL the wait blocks until the process is reaped.
        waitpid(pid, &status, 0);
    }
    // Deregisters even when the process was reaped elsewhere, so the watchdog forgets it.
    reaped(pid);
}

void Broker::reap(int signal, int graceMs) {
    // With m_pid at -1, endProcess returns at once, so repeated stops are harmless.
    endProcess(m_pid, signal, graceMs);
    m_pid = -1;
}

void Broker::stop() {
    reap(SIGTERM, 5000);
}

void Broker::kill9() {
    // Still waits up to five seconds for the killed broker to be reaped.
    reap(SIGKILL, 5000);
}

std::string shellQuote(const std::string& text) {
    return Utils::shellQuote(text);
}

bool makePasswordFile(const std::string& path, const std::string& user,
                      const std::string& password) {
    // -c creates or overwrites the file and -b takes the password from the command line; every
    // argument is shell-quoted.
    std::string command = "mosquitto_passwd -c -b " + shellQuote(path) + " " + shellQuote(user) +
                          " " + shellQuote(password) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return false;
    // Readable by all so a broker running under another user can read the file.
    return chmod(path.c_str(), 0644) == 0;
}

bool makeTlsFiles(const std::string& dir, TlsFiles& files, const std::string& name) {
    const std::string base = dir + "/" + name;
    const std::string caKey = base + "-ca.key", csr = base + "-server.csr",
                      ext = base + "-server.ext";
    // The output paths are set before any command runs, so files holds them even when this returns
    // false.
    files.caFile = base + "-ca.pem";
    files.certFile = base + "-server.pem";
    files.keyFile = base + "-server.key";
    if (!writeFile(ext, "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"))
        return false;
    // P-256 EC keys, written without encryption so the broker can load them without a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string commands[] = {
        "openssl req -x509" + ec + " -days 2 -subj '/CN=wendro test " + name + " CA'" +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign" +
            " -keyout " + shellQuote(caKey) + " -out " + shellQuote(files.caFile),
        "openssl req" + ec + " -subj /CN=127.0.0.1 -keyout " + shellQuote(files.keyFile) +
            " -out " + shellQuote(csr),
        "openssl x509 -req -days 2 -set_serial 2 -in " + shellQuote(csr) + " -CA " +
            shellQuote(files.caFile) + " -CAkey " + shellQuote(caKey) + " -extfile " +
            shellQuote(ext) + " -out " + shellQuote(files.certFile),
    };
    // The three steps run in order: the self-signed CA, then the server key and request, then the
    // CA signs the request; the first failure stops the rest.
    for (const std::string& command : commands) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            return false;
    }
    // Keys and certificates become readable by all, for a broker under another user.
    for (const std::string& file : {caKey, files.caFile, files.certFile, files.keyFile}) {
        if (chmod(file.c_str(), 0644) != 0)
            return false;
    }
    return true;
}

// depth copies of open, then inner, then depth copies of close: depth 3 with "[", "]" and "0"
// gives "[[[0]]]".
std::string nestedText(int depth, const std::string& open, const std::string& close,
                       const std::string& inner) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (int i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}

std::string flatObject(size_t bytes, int members) {
    std::string text = "{";
    // members - 1 entries of the form "m0":0, with the last member being the padding string.
    for (int i = 0; i + 1 < members; ++i)
        text += "\"m" + std::to_string(i) + "\":0,";
    const std::string last = "\"pad\":\"\"}";
    // With room, the pad fills the text to exactly bytes: bytes 30 and members 2 give an 8-byte
    // prefix, 9 bytes of empty pad, and 13 x's for 30 in all. Without room, the text is longer
    // than bytes.
    if (text.size() + last.size() < bytes)
        text += "\"pad\":\"" + std::string(bytes - text.size() - last.size(), 'x') + "\"}";
    else
        text += last;
    return text;
}

std::string content(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + (i >> 8) + seed * 13) & 0xff);
    return bytes;
}

// Returns the message of a std::runtime_error thrown by action; other exceptions propagate.
std::string what(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

std::vector<std::string> onThreads(int count, const std::function<std::string(int)>& body) {
    std::vector<std::string> reports(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // Each thread writes only its own slot, so no lock is needed, and reports and body outlive
        // the threads because all are joined before returning.
        threads.emplace_back([&, i] {
            try {
                reports[static_cast<size_t>(i)] = body(i);
            } catch (const std::exception& e) {
                // A std::exception becomes that thread's report instead of ending the program.
                reports[static_cast<size_t>(i)] = e.what();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return reports;
}

} // namespace rig

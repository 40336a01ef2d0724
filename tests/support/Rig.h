#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace rig {

// Tools a test must never run for real; each gets a recording fake.
extern const std::vector<std::string> kDangerousTools;

// A private directory under $TMPDIR (or /tmp), removed with everything in it.
// Readable by others (0755) since the test broker runs as user mosquitto.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& content, int mode = 0644);
bool fileExists(const std::string& path);
bool makeDirs(const std::string& path, int mode = 0755);
// Files beside the given one whose names start with its name and a dot: the
// temporaries a replacement of the file left behind.
std::vector<std::string> leftovers(const std::string& path);

// What may stand at the name of a file the daemon reads back.
enum class FileKind { Regular, Missing, Link, Fifo, Directory, Oversized };
extern const std::vector<FileKind> kFileKinds;
std::string describe(FileKind kind);
// Puts one at `path`: `content` in a regular file; nothing; a link to the
// regular file linkTarget(path) holding `content`; a FIFO; a directory; or
// `content` with line breaks past `limit` bytes, which a reader without the
// bound would take for `content`.
void placeFile(FileKind kind, const std::string& path, const std::string& content, size_t limit);
std::string linkTarget(const std::string& path);
// Why Utils::readSmallFile refuses the kind; "" for a regular or missing file.
std::string refusal(FileKind kind, size_t limit);
// Whether what placeFile put at `path` is still there as it was, a link's
// target included.
bool leftAsPlaced(FileKind kind, const std::string& path, const std::string& content, size_t limit);
// Whether a save of a kept file over what placeFile put at `path` gave the
// name `saved` as a regular file of `mode` and lost nothing: a link's target
// stays as placed, and with `refusedAtLoad` an oversized file is kept as
// `path` + ".invalid". A directory cannot be replaced: it must still be there.
bool savedOverPlaced(FileKind kind, const std::string& path, const std::string& content,
                     size_t limit, const std::string& saved, bool refusedAtLoad, int mode = 0644);

// While it lives, a reader waiting to open the FIFO at `path` is let go now
// and then (a write end is opened and closed), so that it sees an empty file
// instead of hanging the test. A reader that never waits is never touched.
class FifoRelease {
public:
    explicit FifoRelease(const std::string& path);
    ~FifoRelease();
    FifoRelease(const FifoRelease&) = delete;
    FifoRelease& operator=(const FifoRelease&) = delete;

private:
    std::string m_path;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopping = false;
    std::thread m_thread;
};

// The processes of the group that still run (zombies not counted).
int groupMembers(pid_t group);
// Whether the process still runs: gone, or a zombie its parent has not
// reaped yet, it does not.
bool processRuns(pid_t pid);
// The parent of a process that still runs; -1 when it does not (one that
// ends while it is read has ended).
pid_t parentOf(pid_t pid);
// Whether the process's environment holds the entry ("NAME=value"); false
// once it has ended.
bool processCarries(pid_t pid, const std::string& entry);

// Polls the condition every few milliseconds until it holds or the time is up.

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// The base fixture of every test that touches files, tools or processes:
// its own temp dir, HOME inside it, recording fakes first on PATH.
class RigTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& name) const { return m_dir->file(name); }
    const std::string& dir() const { return m_dir->path(); }

    // Fake control: what the fake prints, its exit code, and what it was called with.
    void setFakeOutput(const std::string& tool, const std::string& output);
    void setFakeExitCode(const std::string& tool, int code);
    std::vector<std::string> fakeCalls(const std::string& tool) const;
    // Who ran each call of the fake, in order.
    struct FakeRun {
        pid_t pid = 0, group = 0, session = 0;
        long terminal = 0; // the controlling terminal's number, 0 for none
    };
    std::vector<FakeRun> fakeRuns(const std::string& tool) const;
    // How many processes of the calls' process groups still run (zombies
    // not counted): what the runner left behind.
    int fakeGroupsRunning(const std::string& tool) const;
    // Calls of the fake wait, once recorded, until released (or a minute).
    void holdFake(const std::string& tool);
    void releaseFake(const std::string& tool);
    void installFake(const std::string& tool);
    // Installs a scripted fake from tests/fakes (say "fake-df") under the tool's name.
    void installFake(const std::string& tool, const std::string& script);

    std::string fakeDir() const { return m_dir->file("fakes"); }
    // The environment entry that every process this test starts inherits and
    // no other test's does: what marks a process as this test's own when it
    // counts them (tests run beside it look at the same /proc).
    std::string ownMark() const { return "WENDRO_FAKE_DIR=" + fakeDir(); }
    std::string binDir() const { return m_dir->file("bin"); }

private:
    std::unique_ptr<TempDir> m_dir;
    std::string m_oldHome, m_oldPath;
    bool m_hadHome = false, m_hadPath = false;
};

// A RigTest that also works from its temp dir, so anything a command line
// lets loose lands there; the previous working directory comes back after.
class InTempDirTest : public RigTest {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::string m_oldCwd;
};

// What the rig starts ends with the test process, however that ends (a
// crash, CTest's kill at its time limit): a watchdog process, made on first
// use, is told of each child started and each one reaped, and kills those
// still listed once the test process has gone. A process is only killed
// while it is still the one that was listed (same start time), so a pid
// used again since is never hit.
void endsWithTheTest(pid_t child);
void reaped(pid_t child);

// Sends the signal and reaps the child, killing it after graceMs (bounded).
void endProcess(pid_t pid, int signal, int graceMs = 5000);

// Starts a test peer (a script given with its interpreter in args) that
// prints "PORT <n>" once it listens, its standard error appended to
// errorLog. The child's pid, or -1 when it did not report a port in time (it
// is stopped then).
pid_t startPeerProcess(std::vector<std::string> args, const std::string& errorLog, int& port);

// A loopback port no test process holds and nothing listens on, below the
// kernel's range for outgoing connections (never 1883); kept for this
// process until it ends.
int freePort();
bool canConnect(int port);

// Moves the calling process into a network namespace of its own with only a
// loopback interface, so a test may use fixed ports (1883, the daemon's
// default) without ever reaching a broker of the machine. False when the
// system does not allow it.
bool enterPrivateNetwork();

// Mounts a fresh tmpfs with the options ("size=...,nr_inodes=...") on `dir`
// (made when missing), in a mount namespace that the calling thread enters
// on first use and that its children inherit: the machine's own mounts never
// see it. False, with nothing mounted, when that cannot be done.
bool mountPrivateTmpfs(const std::string& dir, const std::string& options);
// Unmounts what mountPrivateTmpfs mounted there.
bool unmountPrivate(const std::string& dir);

// mosquitto on 127.0.0.1 and a free port, with a configuration written into
// the given directory, stopped by its own process id.
class Broker {
public:
    struct Options {
        bool anonymous = true;
        int port = 0;               // a fixed port, only inside a private network
        std::string extraConfig;    // appended to the generated configuration
        std::string listenerConfig; // lines right after the listener line
        std::string passwordFile;   // mosquitto_passwd file (see makePasswordFile)
        // A TLS listener when the certificate and key are set (see makeTlsFiles).
        std::string certFile;
        std::string keyFile;
        std::string caFile;
    };

    explicit Broker(const std::string& dir);
    Broker(const std::string& dir, Options options);
    ~Broker();

    bool start();
    void stop();    // SIGTERM, then SIGKILL if it does not go
    void kill9();   // a crash: SIGKILL at once
    bool restart(); // same port again
    bool running() const { return m_pid > 0; }
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    std::string address() const;    // "tcp://127.0.0.1:<port>"
    std::string sslAddress() const; // "ssl://127.0.0.1:<port>"
    std::string log() const;

private:
    bool launch();
    void reap(int signal, int graceMs);

    std::string m_dir;
    Options m_options;
    int m_port = 0;
    pid_t m_pid = -1;
};

// A mosquitto password file with one user, readable by the broker's user.
bool makePasswordFile(const std::string& path, const std::string& user,
                      const std::string& password);

// A throw-away certificate authority and a server certificate for 127.0.0.1
// signed by it, made with openssl in the given directory (all world-readable).
struct TlsFiles {
    std::string caFile;   // the authority's certificate (PEM)
    std::string certFile; // the server's certificate
    std::string keyFile;  // the server's private key
};
bool makeTlsFiles(const std::string& dir, TlsFiles& files, const std::string& name = "test");

// Bytes that differ from offset to offset, so a misplaced resume shows.
std::string content(size_t size, unsigned seed = 1);

// The text of the std::runtime_error the action throws, or "(nothing thrown)".
std::string what(const std::function<void()>& action);

// Runs the body on `count` threads at once (given 0 to count - 1) and gives
// what each one reported: its text, or the text of what it threw.
std::vector<std::string> onThreads(int count, const std::function<std::string(int)>& body);

// A text nested `depth` levels deep around `inner` ("[[1]]" for 2, "[", "]"),
// built without recursion.
std::string nestedText(int depth, const std::string& open, const std::string& close,
                       const std::string& inner = "1");

// A flat JSON object of `members` distinct members ("m0":0,"m1":0,...), the
// last a text "pad" long enough to make the whole exactly `bytes` long.
std::string flatObject(size_t bytes, int members);

// Single-quotes a text for /bin/sh.
std::string shellQuote(const std::string& text);

} // namespace rig

// script/server as a newcomer runs it, from a copy of the checkout in a folder
// only root may enter (as /root is), with the daemon and the ThingsBoard
// plugin under test, free ports and ./local in that copy: device data must
// reach the stand-in and come back, the stand-in's console is the starting
// user's alone, and nothing the script started may outlive it.
#include "Daemon.h"
#include "Rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Ended: the orphans of a killed script are reaped by whoever adopts them,
// in its own time.
bool ended(pid_t pid) {
    return rig::waitUntil([pid] { return !rig::processRuns(pid); });
}

// The device token every checkout's stand-in once gave: anyone could log in
// with it and receive the console's pushes.
const std::string kSharedToken = "local-device-token";
// Another local user, by number only: no account is made for the test.
const std::string kOtherUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

struct Result {
    int status;
    std::string output;
};

// A shell command's exit status and its output, stderr included.
Result runCommand(const std::string& command) {
    Result result{-1, ""};
    if (FILE* out = popen(("(" + command + ") 2>&1").c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), out)) > 0)
            result.output.append(buffer, n);
        int status = pclose(out);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

// A long-running client (mosquitto_sub) in the background, its output in a file.
// It runs in a process group of its own, ended whole: whatever the shell
// started (setpriv, stdbuf, the client) goes with it.
class Background {
public:
    Background(const std::string& command, const std::string& output) : m_output(output) {
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0)
                _exit(126);
            dup2(out, 1);
            dup2(out, 2);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Background() {
        if (m_pid <= 0)
            return;
        ::kill(-m_pid, SIGTERM);
        rig::endProcess(m_pid, SIGTERM, 2000);
        ::kill(-m_pid, SIGKILL);
    }
    std::string output() const { return rig::readFile(m_output); }
    bool waitForOutput(const std::string& text, int seconds = 15) const {
        return rig::waitUntil([&] { return output().find(text) != std::string::npos; },
                              std::chrono::seconds(seconds));
    }
    // The command's pid, when it execs its program.
    pid_t pid() const { return m_pid; }

private:
    std::string m_output;
    pid_t m_pid = -1;
};

// One run of the script in the background, its output kept in a file.
class ServerRun {
public:
    ServerRun(const std::string& checkout, const std::string& local, int port, int tbPort)
        : m_checkout(checkout), m_local(local) {
        m_env = {{"WENDRO_LOCAL", local},
                 {"WENDRO_PORT", std::to_string(port)},
                 {"WENDRO_TB_PORT", std::to_string(tbPort)},
                 {"WENDRO_BINARY", WENDRO_DAEMON_PATH},
                 {"WENDRO_TB_PLUGIN", checkout + "/build/thingsboard_peer.so"}};
    }

    ~ServerRun() {
        stop(SIGTERM);
        killLeftovers();
    }

    void setEnv(const std::string& name, const std::string& value) { m_env[name] = value; }

    bool start() {
        static int runs = 0;
        m_output = m_local + ".out." + std::to_string(++runs);
        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            // A process group of its own, as a terminal's session has.
            setpgid(0, 0);
            for (const auto& [name, value] : m_env)
                setenv(name.c_str(), value.c_str(), 1);
            // The shell can only trap signals that were not ignored when it started.
            signal(SIGINT, SIG_DFL);
            signal(SIGQUIT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            int out = open(m_output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int in = open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::string script = m_checkout + "/script/server";
            execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return true;
    }

    std::string output() const { return rig::readFile(m_output); }

    bool waitForOutput(const std::string& text, int seconds = 60) const {
        return rig::waitUntil([&] { return output().find(text) != std::string::npos; },
                              std::chrono::seconds(seconds));
    }

    // Signals the script or, as a terminal does, its whole process group.
    void signal(int signal, bool group = false) const {
        if (m_pid > 0)
            kill(group ? -m_pid : m_pid, signal);
    }

    // Signals it and waits (bounded) for it to end; its exit status.
    int stop(int signal, bool group = false) {
        if (m_pid <= 0)
            return -1;
        this->signal(signal, group);
        return waitForExit();
    }

    // Waits (bounded) for it to end on its own; its exit status, -1 when it
    // had to be killed.
    int waitForExit(int seconds = 30) {
        if (m_pid <= 0)
            return -1;
        int status = -1;
        bool ended = rig::waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                    std::chrono::seconds(seconds));
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        return ended ? status : -1;
    }

    // The script's own pid while it runs.
    pid_t pid() const { return m_pid; }

    // The pid in the line the script starts with `prefix` ("Running wendro (pid "), or -1.
    pid_t pidAfter(const std::string& prefix) const {
        std::string text = output();
        size_t at = text.find(prefix);
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + prefix.size());
    }

    // A failed test must not leave its brokers and daemon behind.
    void killLeftovers() const {
        for (pid_t pid : startedPids()) {
            if (::kill(pid, 0) == 0)
                ::kill(pid, SIGKILL);
        }
    }

    // The pids the script reports for what it started.
    std::vector<pid_t> startedPids() const {
        std::vector<pid_t> pids;
        std::string text = output();
        std::regex pid(R"(\(pid ([0-9]+))");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pid);
             it != std::sregex_iterator(); ++it)
            pids.push_back(std::stoi((*it)[1]));
        return pids;
    }

private:
    std::string m_checkout, m_local, m_output;
    std::map<std::string, std::string> m_env;
    pid_t m_pid = -1;
};

// The test's own processes (`mark`, see RigTest::ownMark) whose command line
// names the text (the script's brokers and daemon name their files in
// ./local): a run of another test beside it probes this checkout's folders
// too, and those probes are not this test's to count.
std::vector<std::string> processesNaming(const std::string& text, const std::string& mark) {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::string cmdline = rig::readFile(std::string("/proc/") + entry->d_name + "/cmdline");
        for (char& c : cmdline)
            c = c == '\0' ? ' ' : c;
        if (cmdline.find(text) != std::string::npos &&
            rig::processCarries(std::atoi(entry->d_name), mark))
            found.push_back(std::string(entry->d_name) + ": " + cmdline);
    }
    closedir(proc);
    return found;
}

// What the stand-in answers a provisioning request with, through mosquitto_rr
// (run as another user when `as` says so).
std::string provisionAnswer(int port, const json& request, const std::string& as = "") {
    std::string command = as + "mosquitto_rr -p " + std::to_string(port) +
                          " -u provision -t /provision/request -e /provision/response -W 10 -m " +
                          rig::shellQuote(request.dump());
    std::string answer;
    if (FILE* out = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), out))
            answer += buffer;
        pclose(out);
    }
    return answer;
}

// A listener (python, the port its argument, then the address, 127.0.0.1 if
// none) that notes every connection and what came on it, and refuses every
// MQTT login.
const std::string kLogger =
    "import socket, sys\n"
    "host = sys.argv[2] if len(sys.argv) > 2 else '127.0.0.1'\n"
    "s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET)\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind((host, int(sys.argv[1])))\n"
    "s.listen()\n"
    "print('listening', flush=True)\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    c.settimeout(3)\n"
    "    try:\n"
    "        print('got %r' % c.recv(4096), flush=True)\n"
    "        c.sendall(b'\\x20\\x02\\x00\\x05')\n"
    "    except OSError:\n"
    "        pass\n"
    "    c.close()\n";

// The text with every PORT in it replaced by the port.
std::string withPort(std::string text, const std::string& port) {
    for (size_t at; (at = text.find("PORT")) != std::string::npos;)
        text.replace(at, 4, port);
    return text;
}

json readJson(const std::string& path) {
    return json::parse(rig::readFile(path), nullptr, false);
}

// The files the stand-in's mosquitto has mapped whose name ends so.
std::vector<std::string> mappedFiles(const std::vector<pid_t>& pids, const std::string& ending) {
    std::vector<std::string> found;
    for (pid_t pid : pids) {
        std::istringstream maps(rig::readFile("/proc/" + std::to_string(pid) + "/maps"));
        for (std::string line; std::getline(maps, line);) {
            size_t at = line.find('/');
            if (at != std::string::npos && line.size() >= ending.size() &&
                line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
                found.push_back(line.substr(at));
        }
    }
    return found;
}

class ServerScriptTest : public rig::RigTest {
protected:
    // A checkout as root clones it under /root: no other user may enter it
    // (the stand-in's mosquitto drops to its own user before it loads the plugin).
    void SetUp() override {
        rig::RigTest::SetUp();
        ASSERT_TRUE(makeCheckout(checkout()));
    }

    static bool makeCheckout(const std::string& where) {
        if (!rig::makeDirs(where + "/script") || !rig::makeDirs(where + "/build"))
            return false;
        fs::copy_file(std::string(WENDRO_TESTS_DIR) + "/../script/server",
                      where + "/script/server");
        fs::copy_file(WENDRO_THINGSBOARD_PLUGIN, where + "/build/thingsboard_peer.so");
        return chmod(where.c_str(), 0700) == 0;
    }

    std::string checkout() const { return path("checkout"); }
    std::string local() const { return checkout() + "/local"; }
    // The stand-in's device token, made once for the checkout.
    std::string token() const { return rig::readFile(local() + "/console/device-token"); }
    std::string watchFrom() const { return "tbpeer/watch/from/" + token() + "/"; }
    // The tokens the daemon stored (".token-<uuid>-<host>").
    std::vector<std::string> storedTokens() const {
        std::vector<std::string> found;
        if (DIR* files = opendir(local().c_str())) {
            while (dirent* entry = readdir(files)) {
                if (std::string(entry->d_name).rfind(".token-", 0) == 0)
                    found.push_back(local() + "/" + entry->d_name);
            }
            closedir(files);
        }
        return found;
    }

    std::unique_ptr<ServerRun> server(const std::string& localDir = "") {
        return std::make_unique<ServerRun>(checkout(), localDir.empty() ? local() : localDir,
                                           m_port, m_tbPort);
    }

    // The README's console commands: the clients find port, user and password
    // in local/console.
    std::string console(const std::string& command, const std::string& localDir = "") const {
        return "XDG_CONFIG_HOME=" +
               rig::shellQuote((localDir.empty() ? local() : localDir) + "/console") + " " +
               command;
    }

    // The bus console's clients: they find port, user and password in
    // local/console/bus (and without it would go to the default port: they
    // do not run then).
    std::string busConsole(const std::string& command) const {
        const std::string bus = rig::shellQuote(local() + "/console/bus");
        return "for client in mosquitto_sub mosquitto_pub mosquitto_rr; do [ -s " + bus +
               "/$client ] || exit 1; done && XDG_CONFIG_HOME=" + bus + " " + command;
    }

    // What the daemon answers a management request with, asked through the
    // bus console.
    json busRequest(const std::string& command, const std::string& payload = "", int id = 1) const {
        const std::string topic = "tuvik/device/" + command;
        Result answer = runCommand(busConsole(
            "mosquitto_rr -W 10 -t " + topic + "/request/" + std::to_string(id) + " -e " + topic +
            "/response/" + std::to_string(id) + " -m " + rig::shellQuote(payload)));
        return json::parse(answer.output, nullptr, false);
    }

    // The run folders in /tmp that name this checkout as theirs.
    std::vector<std::string> runFolders() const {
        std::vector<std::string> found;
        if (DIR* tmp = opendir("/tmp")) {
            while (dirent* entry = readdir(tmp)) {
                std::string folder = std::string("/tmp/") + entry->d_name;
                if (folder.rfind("/tmp/wendro-server.", 0) == 0 &&
                    rig::readFile(folder + "/checkout") == local() + "\n")
                    found.push_back(folder);
            }
            closedir(tmp);
        }
        return found;
    }

    // Stops the run with the signal, sent `times` times 50 ms apart as a
    // closing terminal or an impatient user does, and checks that it took
    // everything with it, the stand-in's folder with its copy of the plugin
    // included.
    void stopAndCheckNothingLeft(ServerRun& run, int signal, bool group = false, int times = 1) {
        std::vector<pid_t> pids = run.startedPids();
        EXPECT_FALSE(pids.empty()) << run.output();
        std::vector<std::string> plugins = mappedFiles(pids, "thingsboard_peer.so");
        for (int i = 1; i < times; ++i) {
            run.signal(signal, group);
            usleep(50 * 1000);
        }
        int status = run.stop(signal, group);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        expectNothingLeft(pids, plugins);
        run.killLeftovers();
    }

    // One run on the script's own bus, until the daemon is connected, and
    // stopped: the checkout has its configuration and logins then.
    void runOnce() {
        auto first = server();
        ASSERT_TRUE(first->start());
        ASSERT_TRUE(first->waitForOutput("Connected to Thingsboard : ")) << first->output();
        stopAndCheckNothingLeft(*first, SIGTERM);
    }

    // Nothing a run started outlives it: processes, ports, the run folder
    // with its copy of the plugin, the record of its pids.
    void expectNothingLeft(const std::vector<pid_t>& pids,
                           const std::vector<std::string>& plugins = {}) const {
        for (pid_t pid : pids)
            EXPECT_TRUE(ended(pid)) << "pid " << pid << " still runs";
        EXPECT_EQ(processesNaming(dir(), ownMark()), std::vector<std::string>{});
        EXPECT_FALSE(rig::canConnect(m_port));
        EXPECT_FALSE(rig::canConnect(m_tbPort));
        for (const std::string& plugin : plugins) {
            EXPECT_FALSE(rig::fileExists(plugin)) << plugin;
            std::string folder = plugin.substr(0, plugin.rfind('/'));
            EXPECT_FALSE(rig::fileExists(folder)) << folder;
        }
        EXPECT_EQ(runFolders(), std::vector<std::string>{});
        EXPECT_FALSE(rig::fileExists(local() + "/server.pids"));
    }

    int m_port = rig::freePort();
    int m_tbPort = [this] {
        int port = rig::freePort();
        while (port == m_port)
            port = rig::freePort();
        return port;
    }();
};

} // namespace

TEST_F(ServerScriptTest, DeviceDataReachesTheStandInAndTheStandInReachesTheDevice) {
    auto run = server();
    ASSERT_TRUE(run->start());
    ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();
    EXPECT_NE(run->output().find("Provisioning completed : type=ACCESS_TOKEN"), std::string::npos);

    Background watch(console("exec stdbuf -oL mosquitto_sub -d -t 'tbpeer/watch/#' -v"),
                     path("watch.out"));
    ASSERT_TRUE(watch.waitForOutput("SUBACK")) << watch.output();
    rig::MqttProbe device(m_port);
    ASSERT_TRUE(device.subscribe("app/#"));
    json status = busRequest("status/get");
    EXPECT_EQ(status["data"]["backend"]["thingsboard"], true) << status;

    ASSERT_TRUE(device.publish("app/sensor", R"({"temperature":21.5})"));
    EXPECT_TRUE(
        watch.waitForOutput(watchFrom() + "v1/devices/me/telemetry " + R"({"temperature":21.5})"))
        << watch.output();

    Result pushed =
        runCommand(console("mosquitto_pub -t tbpeer/push/attributes -m '{\"interval\":30}'"));
    EXPECT_EQ(pushed.status, 0) << pushed.output;
    EXPECT_EQ(device.waitFor("app/settings/set").payload, R"({"interval":30})");

    // The stand-in answers attribute requests with the shared attributes
    // pushed so far, as a server holds them.
    pushed = runCommand(console("mosquitto_pub -t tbpeer/push/attributes -m " +
                                rig::shellQuote(R"({"mode": "eco", "limits": {"a": [1, "}"]}})")));
    EXPECT_EQ(pushed.status, 0) << pushed.output;
    struct AttributeRequest {
        std::string request, answer;
    } requests[] = {
        {R"({"sharedKeys":"interval,missing"})", R"({"shared":{"interval":30}})"},
        {R"({"sharedKeys":"limits,mode"})",
         R"({"shared":{"mode":"eco","limits":{"a": [1, "}"]}}})"},
        {"{}", R"({"shared":{"interval":30,"mode":"eco","limits":{"a": [1, "}"]}}})"},
    };
    for (const AttributeRequest& r : requests) {
        Result answer =
            runCommand("mosquitto_rr -p " + std::to_string(m_tbPort) + " -u " + token() +
                       " -t v1/devices/me/attributes/request/77"
                       " -e v1/devices/me/attributes/response/77 -W 10 -m " +
                       rig::shellQuote(r.request));
        EXPECT_EQ(answer.output, r.answer + "\n") << r.request;
    }
    // So an update check ends at once instead of waiting for an answer; the
    // status request is served after it.
    Result check =
        runCommand(busConsole("mosquitto_pub -t tuvik/device/update/software/check/request/2 -n"));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(busRequest("status/get", "", 3)["completed"], true);
    EXPECT_EQ(run->output().find("No attributes from server"), std::string::npos) << run->output();

    pushed = runCommand(console(
        "mosquitto_pub -t tbpeer/push/rpc -m '{\"method\":\"setLed\",\"params\":{\"on\":true}}'"));
    EXPECT_EQ(pushed.status, 0) << pushed.output;
    EXPECT_EQ(device.waitFor("app/led/request/1").payload, R"({"on":true})");
    ASSERT_TRUE(device.publish("app/led/response/1", R"({"ok":true})"));
    EXPECT_TRUE(
        watch.waitForOutput(watchFrom() + "v1/devices/me/rpc/response/1 " + R"({"ok":true})"))
        << watch.output();

    // The daemon's traffic statistics (under $HOME) stay in ./local, not in
    // the user's home.
    std::smatch daemon;
    std::string text = run->output();
    ASSERT_TRUE(std::regex_search(text, daemon, std::regex(R"(Running wendro \(pid ([0-9]+))")));
    std::string environment = rig::readFile("/proc/" + daemon[1].str() + "/environ");
    EXPECT_NE(environment.find(std::string("HOME=") + local() + '\0'), std::string::npos);

    stopAndCheckNothingLeft(*run, SIGTERM);
    json profile = readJson(local() + "/profile.json");
    EXPECT_EQ(profile["updatePolicy"], "on-change");
    EXPECT_EQ(readJson(local() + "/wendro.conf")["thingsboard"]["url"],
              "tcp://127.0.0.1:" + std::to_string(m_tbPort));
}

TEST_F(ServerScriptTest, ASecondRunKeepsWhatTheUserEditedAndEndsOnInterrupt) {
    auto first = server();
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(first->waitForOutput("Connected to Thingsboard : ")) << first->output();
    stopAndCheckNothingLeft(*first, SIGTERM);
    const std::string made = token();
    EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{32}"))) << made;

    // The user renames the profile, gives it credentials of their own and
    // changes the configuration; the device must provision again.
    std::string profilePath = local() + "/profile.json";
    json profile = readJson(profilePath);
    profile["name"] = "Edited";
    profile["deviceKey"] = "my-key";
    profile["deviceSecret"] = "my-secret";
    ASSERT_TRUE(rig::writeFile(profilePath, profile.dump(4) + "\n"));
    std::string confPath = local() + "/wendro.conf";
    json conf = readJson(confPath);
    conf["inspector"]["statsUpdateIntervalSec"] = 61;
    ASSERT_TRUE(rig::writeFile(confPath, conf.dump(4) + "\n"));
    std::string editedProfile = rig::readFile(profilePath);
    std::string editedConf = rig::readFile(confPath);
    const std::vector<std::string> stored = storedTokens();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(rig::readFile(stored[0]), made);
    // As a checkout of the days of one token for all has it: that token no
    // longer logs in, so the script must drop it.
    ASSERT_TRUE(rig::writeFile(stored[0], kSharedToken, 0600));

    auto second = server();
    ASSERT_TRUE(second->start());
    ASSERT_TRUE(second->waitForOutput("Connected to Thingsboard : ")) << second->output();
    std::string output = second->output();
    // The log shows a credential by its fingerprint only.
    EXPECT_NE(output.find(R"("provisionDeviceKey": "<6 characters>")"), std::string::npos);
    EXPECT_EQ(output.find("my-secret"), std::string::npos);
    EXPECT_NE(output.find("Provisioning completed"), std::string::npos);
    EXPECT_NE(output.find("Removed the old shared device token"), std::string::npos) << output;
    EXPECT_EQ(output.find("Wrote"), std::string::npos) << output;
    // The stand-in keeps the checkout's token, and the daemon has it again.
    EXPECT_EQ(token(), made);
    EXPECT_EQ(storedTokens(), stored);
    EXPECT_EQ(rig::readFile(stored[0]), made);
    // The stand-in takes the edited key and secret, and only them.
    struct Credentials {
        std::string key, secret, status;
    } credentials[] = {
        {"my-key", "my-secret", "SUCCESS"},
        {"sample-provision-key", "my-secret", "FAILURE"},
        {"my-key", "sample-provision-secret", "FAILURE"},
    };
    for (const Credentials& c : credentials) {
        json request = {{"deviceName", "other"},
                        {"provisionDeviceKey", c.key},
                        {"provisionDeviceSecret", c.secret}};
        EXPECT_NE(provisionAnswer(m_tbPort, request).find(R"("status":")" + c.status),
                  std::string::npos)
            << request;
    }
    stopAndCheckNothingLeft(*second, SIGINT);
    EXPECT_EQ(rig::readFile(profilePath), editedProfile);
    EXPECT_EQ(rig::readFile(confPath), editedConf);
}

TEST_F(ServerScriptTest, TheStandInRunsOnlyWhenTheConfigurationPointsAtIt) {
    const std::string standIn = "tcp://127.0.0.1:" + std::to_string(m_tbPort);
    const std::string management = "tcp://127.0.0.1:" + std::to_string(m_port);
    const std::string own = "tcp://127.0.0.1:" + std::to_string(rig::freePort());
    const std::string localhost = "tcp://localhost:" + std::to_string(m_tbPort);
    struct Case {
        std::string name, configured, envUrl;
        bool standInRuns;
        std::string url; // thingsboard/url afterwards
    } cases[] = {
        {"WENDRO_TB_URL on a first run", "", own, false, own},
        {"a configured server", own, "", false, own},
        {"WENDRO_TB_URL back to the stand-in", own, standIn, true, standIn},
        {"the old first guess, the management broker", management, "", true, standIn},
        {"WENDRO_TB_URL naming localhost", "", localhost, true, localhost},
    };
    json written; // the first configuration the script wrote, in the daemon's layout
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string localDir = checkout() + "/local-" + std::to_string(&c - cases);
        std::string confPath = localDir + "/wendro.conf";
        if (!c.configured.empty()) {
            ASSERT_TRUE(written.is_object());
            json conf = written;
            conf["thingsboard"]["url"] = c.configured;
            ASSERT_TRUE(rig::makeDirs(localDir));
            ASSERT_TRUE(rig::writeFile(confPath, conf.dump(4) + "\n"));
        }
        auto run = server(localDir);
        if (!c.envUrl.empty())
            run->setEnv("WENDRO_TB_URL", c.envUrl);
        ASSERT_TRUE(run->start());
        ASSERT_TRUE(run->waitForOutput("Connecting to Thingsboard : ")) << run->output();
        EXPECT_NE(run->output().find("Connecting to Thingsboard : " + c.url), std::string::npos)
            << run->output();
        EXPECT_EQ(run->output().find("ThingsBoard stand-in") != std::string::npos, c.standInRuns)
            << run->output();
        EXPECT_EQ(rig::canConnect(m_tbPort), c.standInRuns);
        EXPECT_EQ(readJson(confPath)["thingsboard"]["url"], c.url);
        stopAndCheckNothingLeft(*run, SIGTERM);
        if (c.configured.empty())
            written = readJson(confPath);
    }
}

TEST_F(ServerScriptTest, TheBusAndTheConsoleAreClosedToOtherLocalUsersAndTheDeviceTopicsAreNot) {
    // A checkout others may enter, as one under /home or /srv is: ./local
    // alone must keep them out.
    ASSERT_EQ(chmod(checkout().c_str(), 0755), 0);
    auto run = server();
    ASSERT_TRUE(run->start());
    ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();

    struct stat folder {};
    for (const char* name : {"", "/console", "/console/bus"}) {
        ASSERT_EQ(stat((local() + name).c_str(), &folder), 0) << name;
        EXPECT_EQ(folder.st_mode & 0777, 0700u) << name;
    }
    // The consoles' passwords, the device token, the stand-in's
    // configuration (password and token), the profile (the secret that
    // provisions the token), the daemon's configuration (its bus password)
    // and the logs that show the token.
    std::vector<std::string> secrets = storedTokens();
    ASSERT_EQ(secrets.size(), 1u);
    for (const char* name :
         {"console/mosquitto_sub", "console/mosquitto_pub", "console/mosquitto_rr",
          "console/device-token", "console/bus/mosquitto_sub", "console/bus/mosquitto_pub",
          "console/bus/mosquitto_rr", "thingsboard.conf", "profile.json", "wendro.conf",
          "thingsboard.log", "mosquitto.log"})
        secrets.push_back(local() + "/" + name);
    for (const std::string& file : secrets) {
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }

    Background watch(console("exec stdbuf -oL mosquitto_sub -d -t 'tbpeer/watch/#' -v"),
                     path("watch.out"));
    ASSERT_TRUE(watch.waitForOutput("SUBACK")) << watch.output();
    // Logins another user might try to read the traffic with: the
    // provisioning user is known, and the device's token, were it to leak,
    // sees no console traffic either.
    const std::string tb = " -p " + std::to_string(m_tbPort);
    const std::string bus = " -p " + std::to_string(m_port);
    Background asDevice(kOtherUser + "stdbuf -oL mosquitto_sub -d" + tb + " -u " + token() +
                            " -t '#' -v",
                        path("device.out"));
    Background asProvision(kOtherUser + "stdbuf -oL mosquitto_sub -d" + tb +
                               " -u provision -t '#' -v",
                           path("provision.out"));
    ASSERT_TRUE(asDevice.waitForOutput("SUBACK")) << asDevice.output();
    ASSERT_TRUE(asProvision.waitForOutput("SUBACK")) << asProvision.output();

    rig::MqttProbe device(m_port);
    ASSERT_TRUE(device.subscribe("app/#"));
    struct Attempt {
        std::string name, command;
    } attempts[] = {
        {"anonymous watch", "mosquitto_sub -C 1 -W 5" + tb + " -t 'tbpeer/watch/#'"},
        {"anonymous push",
         "mosquitto_pub" + tb + " -t tbpeer/push/rpc -m '{\"method\":\"setLed\"}'"},
        {"a guessed password", "mosquitto_pub" + tb +
                                   " -u console -P guess -t tbpeer/push/rpc -m "
                                   "'{\"method\":\"setLed\"}'"},
        {"the token every checkout once had",
         "mosquitto_pub" + tb + " -u " + kSharedToken + " -t v1/devices/me/telemetry -m '{}'"},
        {"the retained profile, anonymously",
         "mosquitto_sub -C 1 -W 5" + bus + " -t tuvik/device/profile"},
        {"the retained configuration, anonymously",
         "mosquitto_sub -C 1 -W 5" + bus + " -t tuvik/device/config"},
        {"a status request, anonymously",
         "mosquitto_rr -W 5" + bus +
             " -t tuvik/device/status/get/request/8 -e tuvik/device/status/get/response/8 -n"},
        {"the daemon's login with a guessed password",
         "mosquitto_sub -C 1 -W 5" + bus + " -u wendro -P guess -t '#'"},
        {"the bus console's login with a guessed password",
         "mosquitto_sub -C 1 -W 5" + bus + " -u console -P guess -t '#'"},
        {"a listing of ./local", "ls " + rig::shellQuote(local())},
    };
    for (const Attempt& a : attempts) {
        Result result = runCommand(kOtherUser + a.command);
        EXPECT_NE(result.status, 0) << a.name << ": " << result.output;
    }
    for (const std::string& file : secrets) {
        Result result = runCommand(kOtherUser + "cat " + rig::shellQuote(file));
        EXPECT_NE(result.status, 0) << file << ": " << result.output;
    }
    // Nor does the sample profile's secret of those days provision the token.
    json request = {{"deviceName", "other"},
                    {"provisionDeviceKey", "sample-provision-key"},
                    {"provisionDeviceSecret", "sample-provision-secret"}};
    std::string answer = provisionAnswer(m_tbPort, request, kOtherUser);
    EXPECT_NE(answer.find(R"("status":"FAILURE")"), std::string::npos) << answer;
    // A command from another user reaches nothing; the owner's console
    // reads the profile, secret and all, and sees the configuration as it was.
    Result command = runCommand(
        kOtherUser + "mosquitto_pub" + bus +
        " -t tuvik/device/config/set -m '{\"inspector\":{\"statsUpdateIntervalSec\":7}}'");
    EXPECT_EQ(command.status, 0) << command.output;
    EXPECT_EQ(busRequest("config/get")["data"]["inspector"]["statsUpdateIntervalSec"], 60);
    Result profile = runCommand(busConsole("mosquitto_sub -C 1 -W 10 -t tuvik/device/profile"));
    EXPECT_EQ(json::parse(profile.output, nullptr, false)["deviceSecret"],
              readJson(local() + "/profile.json")["deviceSecret"])
        << profile.output;
    // The device application's topics stay anonymous, for every local user.
    Result data = runCommand(kOtherUser + "mosquitto_pub" + bus +
                             " -t app/sensor -m '{\"temperature\":23.5}'");
    EXPECT_EQ(data.status, 0) << data.output;
    EXPECT_TRUE(
        watch.waitForOutput(watchFrom() + "v1/devices/me/telemetry " + R"({"temperature":23.5})"))
        << watch.output();
    // The refused pushes reached nothing; the owner's reaches the device.
    Result pushed = runCommand(console(
        "mosquitto_pub -t tbpeer/push/rpc -m '{\"method\":\"setLed\",\"params\":{\"on\":1}}'"));
    EXPECT_EQ(pushed.status, 0) << pushed.output;
    EXPECT_EQ(device.waitFor("app/led/request/1").payload, R"({"on":1})");
    EXPECT_EQ(asDevice.output().find("tbpeer/"), std::string::npos) << asDevice.output();
    EXPECT_EQ(asProvision.output().find("tbpeer/"), std::string::npos) << asProvision.output();
    stopAndCheckNothingLeft(*run, SIGTERM);
}

TEST_F(ServerScriptTest, HangingUpStopsEverythingAndTheNextRunMovesTheDaemonToItsPorts) {
    auto first = server();
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(first->waitForOutput("Connected to Thingsboard : ")) << first->output();
    // A closed terminal hangs up the script, the brokers and the daemon at once.
    stopAndCheckNothingLeft(*first, SIGHUP, true);

    const std::string confPath = local() + "/wendro.conf";
    const int oldPort = m_port, oldTbPort = m_tbPort;
    m_port = rig::freePort();
    m_tbPort = rig::freePort();
    ASSERT_TRUE(m_port != oldPort && m_tbPort != oldTbPort && m_port != m_tbPort);
    const std::string broker = "tcp://127.0.0.1:" + std::to_string(m_port);
    const std::string standIn = "tcp://127.0.0.1:" + std::to_string(m_tbPort);

    auto second = server();
    ASSERT_TRUE(second->start());
    ASSERT_TRUE(second->waitForOutput("Connected to Thingsboard : " + standIn)) << second->output();
    std::string output = second->output();
    // The token the daemon stored on the first run still logs in.
    EXPECT_EQ(output.find("Provisioning device"), std::string::npos) << output;
    for (const char* section : {"mqtt", "device", "thingsboard"}) {
        std::string url = std::string(section) == "thingsboard" ? standIn : broker;
        EXPECT_NE(output.find(std::string(section) + "/url is now " + url), std::string::npos)
            << output;
        EXPECT_EQ(readJson(confPath)[section]["url"], url) << section;
    }
    json status = busRequest("status/get", "", 2);
    EXPECT_EQ(status["data"]["backend"]["device"], true) << status;
    stopAndCheckNothingLeft(*second, SIGTERM);

    // Unchanged ports change nothing.
    std::string conf = rig::readFile(confPath);
    auto third = server();
    ASSERT_TRUE(third->start());
    ASSERT_TRUE(third->waitForOutput("Connected to Thingsboard : " + standIn)) << third->output();
    EXPECT_EQ(third->output().find("is now"), std::string::npos) << third->output();
    EXPECT_EQ(rig::readFile(confPath), conf);
    stopAndCheckNothingLeft(*third, SIGTERM);
}

TEST_F(ServerScriptTest, ASecondSignalDoesNotCutTheCleanUpShort) {
    // A closing terminal hangs up twice (the shell its job, the kernel the
    // foreground group); an impatient user presses Ctrl-C (or Ctrl-\\, which
    // quits) twice. Each case runs on the ports the one before it left: they
    // must be free again.
    struct Case {
        std::string name;
        int signal;
        bool group;
    } cases[] = {
        {"two hang-ups to the script", SIGHUP, false},
        {"two hang-ups to the terminal's group", SIGHUP, true},
        {"two interrupts to the terminal's group", SIGINT, true},
        {"two interrupts to the script", SIGINT, false},
        {"two quits to the terminal's group", SIGQUIT, true},
        {"two quits to the script", SIGQUIT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = server();
        ASSERT_TRUE(run->start());
        ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();
        stopAndCheckNothingLeft(*run, c.signal, c.group, 2);
    }
}

TEST_F(ServerScriptTest, AnOlderCheckoutsFilesBecomeTheUsersAloneAndItsOldSecretIsNamed) {
    auto first = server();
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(first->waitForOutput("Connected to Thingsboard : ")) << first->output();
    stopAndCheckNothingLeft(*first, SIGTERM);

    // As an older script left it: ./local and its files open to all, a
    // daemon without a bus login, the profile with the secret every
    // checkout had.
    ASSERT_EQ(chmod(checkout().c_str(), 0755), 0);
    ASSERT_EQ(chmod(local().c_str(), 0755), 0);
    const std::string confPath = local() + "/wendro.conf";
    const std::string profilePath = local() + "/profile.json";
    json conf = readJson(confPath);
    for (const char* section : {"mqtt", "device"}) {
        conf[section]["username"] = "";
        conf[section]["password"] = "";
    }
    ASSERT_TRUE(rig::writeFile(confPath, conf.dump(4) + "\n"));
    json profile = readJson(profilePath);
    profile["deviceSecret"] = "sample-provision-secret";
    ASSERT_TRUE(rig::writeFile(profilePath, profile.dump(4) + "\n"));
    const std::vector<std::string> files = {confPath, profilePath, local() + "/thingsboard.log",
                                            local() + "/mosquitto.log"};
    for (const std::string& file : files)
        ASSERT_EQ(chmod(file.c_str(), 0644), 0) << file;
    // Other users could read them: the token, the secret and the bus
    // console's password are theirs too.
    const std::string busConsoleFile = local() + "/console/bus/mosquitto_rr";
    const std::string oldToken = token(), oldConsole = rig::readFile(busConsoleFile);
    ASSERT_FALSE(oldToken.empty());
    ASSERT_FALSE(oldConsole.empty());

    auto second = server();
    ASSERT_TRUE(second->start());
    ASSERT_TRUE(second->waitForOutput("Connected to Thingsboard : ")) << second->output();
    EXPECT_NE(second->output().find("Warning: " + profilePath +
                                    " holds the secret every checkout once had, "
                                    "\"sample-provision-secret\""),
              std::string::npos)
        << second->output();
    struct stat folder {};
    ASSERT_EQ(stat(local().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    for (const std::string& file : files) {
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
        Result read = runCommand(kOtherUser + "cat " + rig::shellQuote(file));
        EXPECT_NE(read.status, 0) << file << ": " << read.output;
    }
    // The daemon got a login of the checkout's own, and logs in with it.
    conf = readJson(confPath);
    const std::string password = conf["mqtt"]["password"];
    EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{32}"))) << password;
    for (const char* section : {"mqtt", "device"}) {
        EXPECT_EQ(conf[section]["username"], "wendro") << section;
        EXPECT_EQ(conf[section]["password"], password) << section;
    }
    json status = busRequest("status/get");
    EXPECT_EQ(status["data"]["backend"]["device"], true) << status;
    EXPECT_NE(token(), oldToken);
    EXPECT_NE(rig::readFile(busConsoleFile), oldConsole);
    EXPECT_NE(readJson(profilePath)["deviceSecret"], "sample-provision-secret");
    EXPECT_NE(second->output().find("deviceSecret in " + profilePath + " is new"),
              std::string::npos)
        << second->output();
    EXPECT_NE(second->output().find("Provisioning completed"), std::string::npos)
        << second->output();
    stopAndCheckNothingLeft(*second, SIGTERM);
}

TEST_F(ServerScriptTest, ASecondRunInTheCheckoutRefusesAndLeavesTheFirstRunning) {
    auto first = server();
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(first->waitForOutput("Connected to Thingsboard : ")) << first->output();
    const std::vector<pid_t> pids = first->startedPids();
    const std::string binary = rig::readFile(local() + "/wendro");
    struct Case {
        std::string name;
        int port, tbPort;
    } cases[] = {
        {"on the same ports", m_port, m_tbPort},
        {"on ports of its own", rig::freePort(), rig::freePort()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRun second(checkout(), local(), c.port, c.tbPort);
        ASSERT_TRUE(second.start());
        int status = second.waitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(second.output().find("script/server already runs in this checkout as pid " +
                                       std::to_string(first->pid())),
                  std::string::npos)
            << second.output();
        // The first run keeps everything it started, its record and its bus.
        for (pid_t pid : pids)
            EXPECT_EQ(kill(pid, 0), 0) << "pid " << pid;
        EXPECT_NE(rig::readFile(local() + "/server.pids")
                      .find("script " + std::to_string(first->pid()) + "\n"),
                  std::string::npos);
        EXPECT_EQ(rig::readFile(local() + "/wendro"), binary);
        json answer = busRequest("status/get");
        EXPECT_EQ(answer["data"]["backend"]["thingsboard"], true) << answer;
    }
    stopAndCheckNothingLeft(*first, SIGTERM);
}

TEST_F(ServerScriptTest, ARunEndsWhatAKilledRunLeftOrNamesIt) {
    struct Case {
        std::string name;
        bool recordKept;
    } cases[] = {
        {"with the killed run's record", true},
        {"without it (an older script's run)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto killed = server();
        ASSERT_TRUE(killed->start());
        ASSERT_TRUE(killed->waitForOutput("Connected to Thingsboard : ")) << killed->output();
        const std::vector<pid_t> pids = killed->startedPids();
        ASSERT_EQ(pids.size(), 3u) << killed->output();
        const std::vector<std::string> plugins = mappedFiles(pids, "thingsboard_peer.so");
        ASSERT_FALSE(plugins.empty());
        const std::string folder = plugins[0].substr(0, plugins[0].rfind('/'));
        // A pid the record names may run something else by now.
        Background other("exec sleep 600", path("other.out"));
        ASSERT_TRUE(rig::waitUntil([&] {
            return rig::readFile("/proc/" + std::to_string(other.pid()) + "/cmdline")
                       .rfind("sleep", 0) == 0;
        }));
        // kill -9 of the script alone: what it started runs on.
        int status = killed->stop(SIGKILL);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string record = local() + "/server.pids";
        if (c.recordKept)
            ASSERT_TRUE(rig::writeFile(record, rig::readFile(record) + "daemon " +
                                                   std::to_string(other.pid()) + "\n"));
        else
            ASSERT_EQ(unlink(record.c_str()), 0);
        for (pid_t pid : pids)
            ASSERT_EQ(kill(pid, 0), 0) << "pid " << pid;

        auto next = server();
        ASSERT_TRUE(next->start());
        if (c.recordKept) {
            ASSERT_TRUE(next->waitForOutput("Connected to Thingsboard : ")) << next->output();
            for (pid_t pid : pids) {
                EXPECT_NE(next->output().find("a killed run left running, pid " +
                                              std::to_string(pid) + "\n"),
                          std::string::npos)
                    << next->output();
                EXPECT_TRUE(ended(pid)) << "pid " << pid;
            }
            EXPECT_NE(next->output().find("Removed " + folder), std::string::npos);
            EXPECT_FALSE(rig::fileExists(folder));
            EXPECT_EQ(kill(other.pid(), 0), 0) << "an unrelated process was stopped";
            stopAndCheckNothingLeft(*next, SIGTERM);
        } else {
            int status = next->waitForExit();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            for (pid_t pid : pids) {
                EXPECT_NE(next->output().find("still runs, pid " + std::to_string(pid) + ";"),
                          std::string::npos)
                    << next->output();
                EXPECT_EQ(kill(pid, 0), 0) << "pid " << pid;
            }
            EXPECT_EQ(next->output().find("Running wendro"), std::string::npos);
            killed->killLeftovers();
            fs::remove_all(folder);
        }
    }
}

TEST_F(ServerScriptTest, WhenAProcessItStartedEndsTheScriptSaysWhichAndStopsTheRest) {
    const std::string bus = std::to_string(m_port), standIn = std::to_string(m_tbPort);
    struct Case {
        std::string started; // the start of the line that gives its pid
        int signal;
        std::string said; // % stands for the pid
    } cases[] = {
        {"Started mosquitto on 127.0.0.1:" + bus + " (pid ", SIGKILL,
         "The mosquitto, pid %, ended by signal KILL; see " + local() + "/mosquitto.log"},
        {"Started ThingsBoard stand-in on 127.0.0.1:" + standIn + " (pid ", SIGKILL,
         "The ThingsBoard stand-in, pid %, ended by signal KILL; see " + local() +
             "/thingsboard.log"},
        {"Running wendro (pid ", SIGTERM, "The wendro, pid %, ended by signal TERM; stopping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.started);
        auto run = server();
        ASSERT_TRUE(run->start());
        ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();
        const std::vector<pid_t> pids = run->startedPids();
        const std::vector<std::string> plugins = mappedFiles(pids, "thingsboard_peer.so");
        pid_t pid = run->pidAfter(c.started);
        ASSERT_GT(pid, 0) << run->output();
        ASSERT_EQ(kill(pid, c.signal), 0);
        int status = run->waitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        std::string said = c.said;
        said.replace(said.find('%'), 1, std::to_string(pid));
        EXPECT_NE(run->output().find(said), std::string::npos) << run->output();
        expectNothingLeft(pids, plugins);
        run->killLeftovers();
    }
}

TEST_F(ServerScriptTest, APortHeldByAnotherProgramIsNamedAndOnlyABrokerIsUsed) {
    const std::string brokerConf = path("broker.conf");
    struct Case {
        std::string name;
        bool onBusPort;
        std::string listener; // a command; PORT stands for the port
        std::string said;     // HOLDER stands for the listener's name and pid
        bool runs;            // the script goes on with it
    } cases[] = {
        {"an HTTP server on the bus port", true,
         "exec /usr/bin/python3 -m http.server --bind 127.0.0.1 PORT",
         "Something that is not an MQTT broker listens on 127.0.0.1:PORT HOLDER; stop it", false},
        {"a listener that never answers on the bus port", true,
         "exec /usr/bin/python3 -c 'import socket, time\n"
         "s = socket.socket()\ns.bind((\"127.0.0.1\", PORT))\ns.listen()\ntime.sleep(600)'",
         "Something that is not an MQTT broker listens on 127.0.0.1:PORT HOLDER; stop it", false},
        {"a broker that refuses the daemon", true,
         "printf 'listener PORT 127.0.0.1\\nallow_anonymous false\\n' > " + brokerConf +
             " && exec mosquitto -c " + brokerConf,
         "The MQTT broker on 127.0.0.1:PORT HOLDER was not started by this script and refuses "
         "the daemon's login",
         false},
        {"the machine's own broker", true,
         "printf 'listener PORT 127.0.0.1\\nallow_anonymous true\\n' > " + brokerConf +
             " && exec mosquitto -c " + brokerConf,
         "Using the MQTT broker that already listens on 127.0.0.1:PORT HOLDER, not started by "
         "this script",
         true},
        {"an HTTP server on the stand-in port", false,
         "exec /usr/bin/python3 -m http.server --bind 127.0.0.1 PORT",
         "Something already listens on 127.0.0.1:PORT HOLDER, not an MQTT broker", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string port = std::to_string(c.onBusPort ? m_port : m_tbPort);
        auto replacePort = [&](const std::string& text) { return withPort(text, port); };
        auto listener = std::make_unique<Background>(replacePort(c.listener), path("listener.out"));
        ASSERT_TRUE(rig::waitUntil([&] { return rig::canConnect(std::stoi(port)); }));
        std::string said = replacePort(c.said);
        std::string program = rig::readFile("/proc/" + std::to_string(listener->pid()) + "/comm");
        said.replace(said.find("HOLDER"), 6,
                     "(" + program.substr(0, program.find('\n')) + ", pid " +
                         std::to_string(listener->pid()) + ")");

        auto run = server();
        ASSERT_TRUE(run->start());
        std::vector<pid_t> pids;
        std::vector<std::string> plugins;
        if (c.runs) {
            ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();
            // It adds no login to the configuration and no console of a bus it
            // does not run.
            EXPECT_EQ(readJson(local() + "/wendro.conf")["mqtt"]["username"], "");
            EXPECT_FALSE(rig::fileExists(local() + "/console/bus"));
            pids = run->startedPids();
            plugins = mappedFiles(pids, "thingsboard_peer.so");
            int status = run->stop(SIGTERM);
            EXPECT_TRUE(WIFEXITED(status)) << status;
        } else {
            int status = run->waitForExit();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_EQ(run->output().find("Running wendro"), std::string::npos);
            pids = run->startedPids();
        }
        EXPECT_NE(run->output().find(said), std::string::npos) << said << "\n" << run->output();
        listener.reset();
        expectNothingLeft(pids, plugins);
        run->killLeftovers();
    }
}

TEST_F(ServerScriptTest, AnInterruptDuringStartUpLeavesNoTraceback) {
    // The script's first Python program waits, at its start, until the
    // interrupt has come.
    const std::string marker = path("python-started"), release = path("interrupted");
    ASSERT_TRUE(rig::makeDirs(path("python")));
    ASSERT_TRUE(rig::writeFile(path("python/sitecustomize.py"), "import os, time\n"
                                                                "if not os.path.exists('" +
                                                                    release +
                                                                    "'):\n"
                                                                    "    open('" +
                                                                    marker +
                                                                    "', 'w').close()\n"
                                                                    "    for _ in range(1200):\n"
                                                                    "        if os.path.exists('" +
                                                                    release +
                                                                    "'):\n"
                                                                    "            break\n"
                                                                    "        time.sleep(0.05)\n"));
    auto run = server();
    run->setEnv("PYTHONPATH", path("python"));
    ASSERT_TRUE(run->start());
    ASSERT_TRUE(rig::waitUntil([&] { return rig::fileExists(marker); }, std::chrono::seconds(30)))
        << run->output();
    run->signal(SIGINT, true);
    ASSERT_TRUE(rig::writeFile(release, ""));
    int status = run->waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_EQ(run->output().find("Traceback"), std::string::npos) << run->output();
    EXPECT_EQ(run->output().find("KeyboardInterrupt"), std::string::npos) << run->output();
    expectNothingLeft(run->startedPids());
}

TEST_F(ServerScriptTest, AnotherUsersProcessPosingAsThisCheckoutsBrokerOrDaemonIsNotItsOwn) {
    // Any user can write its own command line: these read as what a run of
    // this checkout starts, and a killed run's record even names their pids.
    // The mosquitto user runs the script's brokers when root starts them, but
    // never its daemon.
    const std::string poser = "import sys, time\n"
                              "f = open('/proc/self/stat').read().rsplit(')', 1)[1].split()\n"
                              "start, end = int(f[45]), int(f[46])\n"
                              "line = b'\\0'.join(a.encode() for a in sys.argv[1:]) + b'\\0'\n"
                              "with open('/proc/self/mem', 'r+b') as m:\n"
                              "    m.seek(start)\n"
                              "    m.write(line + b'\\0' * (end - start - len(line)))\n"
                              "print('posing', flush=True)\n"
                              "time.sleep(600)\n";
    struct Case {
        std::string name, as, what;
        std::vector<std::string> commandLine;
    } cases[] = {
        {"another user as the bus",
         kOtherUser,
         "bus",
         {"mosquitto", "-c", local() + "/mosquitto.conf"}},
        {"the mosquitto user as the daemon",
         "setpriv --reuid=mosquitto --regid=mosquitto --clear-groups ",
         "daemon",
         {local() + "/wendro", "-e", "-vv", "-f", local() + "/wendro.conf"}},
    };
    ASSERT_TRUE(rig::makeDirs(local()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = c.as + "/usr/bin/python3 -c " + rig::shellQuote(poser);
        std::string shown;
        for (const std::string& arg : c.commandLine) {
            command += " " + rig::shellQuote(arg);
            shown += (shown.empty() ? "" : " ") + arg;
        }
        Background other(command, path("poser.out." + std::to_string(&c - cases)));
        ASSERT_TRUE(other.waitForOutput("posing")) << other.output();
        pid_t pid = -1;
        for (const std::string& process : processesNaming(c.commandLine.back(), ownMark())) {
            if (process.find(": " + shown) != std::string::npos)
                pid = std::stoi(process);
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(
            rig::writeFile(local() + "/server.pids", c.what + " " + std::to_string(pid) + "\n"));

        auto run = server();
        ASSERT_TRUE(run->start());
        ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();
        EXPECT_EQ(run->output().find("pid " + std::to_string(pid)), std::string::npos)
            << run->output();
        EXPECT_EQ(kill(pid, 0), 0) << "another user's process was stopped";
        EXPECT_EQ(busRequest("status/get")["completed"], true);
        std::vector<pid_t> pids = run->startedPids();
        int status = run->stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        for (pid_t started : pids)
            EXPECT_TRUE(ended(started)) << "pid " << started;
    }
}

TEST_F(ServerScriptTest, AListenerOfAnotherUserGetsNoLoginAndIsNeverTheBus) {
    ASSERT_NO_FATAL_FAILURE(runOnce());
    const std::string confPath = local() + "/wendro.conf";
    const std::string password = readJson(confPath)["mqtt"]["password"];
    ASSERT_FALSE(password.empty());

    const std::string brokerConf = path("broker.conf");
    struct Case {
        std::string name;
        bool onBusPort;
        std::string listener; // a command; PORT stands for the port
        std::string ready;    // what it prints once it listens
        std::string shown;    // its program's name as the script shows it
    } cases[] = {
        {"a listener that notes what it gets", true,
         "exec " + kOtherUser + "/usr/bin/python3 -c " + rig::shellQuote(kLogger) + " PORT",
         "listening", "python3"},
        {"a broker that takes anyone", true,
         "printf 'listener PORT 127.0.0.1\\nallow_anonymous true\\n' > " + brokerConf +
             " && exec " + kOtherUser + "mosquitto -v -c " + brokerConf,
         "Opening ipv4 listen socket on port PORT", "mosquitto"},
        {"a listener on the stand-in's port", false,
         "exec " + kOtherUser + "/usr/bin/python3 -c " + rig::shellQuote(kLogger) + " PORT",
         "listening", "python3"},
        // Its name is its own: control characters in it do not reach the terminal.
        {"a listener named with control characters", true,
         "exec " + kOtherUser + "/usr/bin/python3 -c " +
             rig::shellQuote("import ctypes\nctypes.CDLL(None).prctl(15, b'\\x1b[31mred\\x07', "
                             "0, 0, 0)\n" +
                             kLogger) +
             " PORT",
         "listening", "?[31mred?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string port = std::to_string(c.onBusPort ? m_port : m_tbPort);
        auto replacePort = [&](const std::string& text) { return withPort(text, port); };
        auto listener = std::make_unique<Background>(
            replacePort(c.listener), path("listener.out." + std::to_string(&c - cases)));
        ASSERT_TRUE(listener->waitForOutput(replacePort(c.ready))) << listener->output();

        auto run = server();
        ASSERT_TRUE(run->start());
        int status = run->waitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(
            run->output().find("What listens on 127.0.0.1:" + port + " (" + c.shown + ", pid "),
            std::string::npos)
            << run->output();
        EXPECT_NE(run->output().find(
                      "is another user's, nobody (uid 65534): the script neither logs in there "
                      "nor uses it; stop it or set " +
                      std::string(c.onBusPort ? "WENDRO_PORT" : "WENDRO_TB_PORT")),
                  std::string::npos)
            << run->output();
        EXPECT_EQ(run->output().find("Using the MQTT broker"), std::string::npos);
        EXPECT_EQ(run->output().find("Running wendro"), std::string::npos);
        EXPECT_EQ(run->output().find_first_of("\x1b\x07"), std::string::npos) << run->output();
        // No login, nor any MQTT packet, reached it.
        const std::string heard = listener->output();
        EXPECT_EQ(heard.find(password), std::string::npos) << heard;
        EXPECT_EQ(heard.find("probe"), std::string::npos) << heard;
        if (c.ready == "listening") {
            EXPECT_EQ(heard.find("MQTT"), std::string::npos) << heard;
        }
        listener.reset();
        expectNothingLeft(run->startedPids());
    }
    EXPECT_EQ(readJson(confPath)["mqtt"]["password"], password);

    // One that takes the port between the script's look and the start of its
    // own bus: the bus did not start, and the daemon never connects there.
    {
        const std::string fakes = path("fakes"), heard = path("taken.out");
        const std::string takenBy = path("taken-by");
        ASSERT_TRUE(rig::makeDirs(fakes));
        ASSERT_TRUE(rig::writeFile(fakes + "/mosquitto",
                                   "#!/bin/sh\n"
                                   "case $2 in\n"
                                   "*/mosquitto.conf)\n    " +
                                       kOtherUser + "/usr/bin/python3 -c " +
                                       rig::shellQuote(kLogger) + " " + std::to_string(m_port) +
                                       " > " + heard + " 2>&1 &\n    echo $! > " + takenBy +
                                       "\n    exec sleep 600 ;;\n"
                                       "esac\n"
                                       "exec /usr/sbin/mosquitto \"$@\"\n",
                                   0755));
        auto run = server();
        run->setEnv("PATH", fakes + ":" + std::getenv("PATH"));
        ASSERT_TRUE(run->start());
        int status = run->waitForExit(60);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(run->output().find("mosquitto did not start"), std::string::npos)
            << run->output();
        EXPECT_EQ(run->output().find("Running wendro"), std::string::npos) << run->output();
        ASSERT_TRUE(rig::waitUntil([&] { return rig::readFile(takenBy).size() > 1; }));
        EXPECT_TRUE(rig::waitUntil([&] { return rig::readFile(heard).find("listening") == 0; }));
        EXPECT_EQ(rig::readFile(heard).find(password), std::string::npos) << rig::readFile(heard);
        const pid_t taker = std::atoi(rig::readFile(takenBy).c_str());
        ASSERT_GT(taker, 0);
        EXPECT_EQ(kill(taker, SIGKILL), 0);
        EXPECT_TRUE(ended(taker));
    }
}

TEST_F(ServerScriptTest, ALoginTriedOnAListenerItThenDidNotUseIsMadeNew) {
    ASSERT_NO_FATAL_FAILURE(runOnce());
    const std::string confPath = local() + "/wendro.conf";
    const std::string password = readJson(confPath)["mqtt"]["password"];

    // A listener of root's own (the user's who runs the script) may be tried;
    // it refuses the login, and the next run on a bus of the script's own
    // makes the password new.
    {
        Background listener("exec /usr/bin/python3 -c " + rig::shellQuote(kLogger) + " " +
                                std::to_string(m_port),
                            path("own.out"));
        ASSERT_TRUE(listener.waitForOutput("listening")) << listener.output();
        auto run = server();
        ASSERT_TRUE(run->start());
        int status = run->waitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(run->output().find("refuses the daemon's login"), std::string::npos)
            << run->output();
        EXPECT_NE(listener.output().find(password), std::string::npos) << listener.output();
    }
    ASSERT_TRUE(rig::waitUntil([&] { return !rig::canConnect(m_port); }));
    auto next = server();
    ASSERT_TRUE(next->start());
    ASSERT_TRUE(next->waitForOutput("Connected to Thingsboard : ")) << next->output();
    EXPECT_NE(next->output().find("mqtt/password is new: the last run tried it on 127.0.0.1:" +
                                  std::to_string(m_port)),
              std::string::npos)
        << next->output();
    const std::string made = readJson(confPath)["mqtt"]["password"];
    EXPECT_NE(made, password);
    EXPECT_EQ(readJson(confPath)["device"]["password"], made);
    EXPECT_EQ(busRequest("status/get")["data"]["backend"]["device"], true);
    stopAndCheckNothingLeft(*next, SIGTERM);
}

TEST_F(ServerScriptTest, AFolderAnotherUserCanWriteOrPlantedInIsRefused) {
    // What another user can leave in a checkout it may write (as one in /tmp
    // or a shared folder is): the run must neither write through a link of
    // theirs nor run a program of theirs, nor change modes beyond ./local.
    const std::string rootFile = path("roots-file"), rootFolder = path("roots-folder");
    ASSERT_TRUE(rig::writeFile(rootFile, "root's\n", 0644));
    ASSERT_TRUE(rig::makeDirs(rootFolder + "/sub"));
    ASSERT_TRUE(rig::writeFile(rootFolder + "/file", "root's\n", 0644));
    const std::string marker = path("planted-ran");
    const std::string planted = "#!/bin/sh\\nid > " + marker + "\\n";
    struct Case {
        std::string name;
        std::string plant; // run as the other user in the checkout, left open to all
        bool closedAfter;  // the checkout is the user's alone again when the script runs
        std::string said;
        std::string pathFirst = ""; // a folder put first on the script's PATH
    } cases[] = {
        {"a checkout open to all", "true", false, "other users can write '"},
        {"local/ made first by another user", "mkdir local", false, "other users can write '"},
        {"local/ of another user's, the checkout closed since", "mkdir local", true,
         "is not yours but nobody (uid 65534)'s"},
        {"local/wendro.new a link to a file of root's",
         "mkdir local && chmod 777 local && ln -s " + rootFile + " local/wendro.new", true,
         "is not yours but nobody (uid 65534)'s"},
        {"local a link to a folder of root's", "ln -s " + rootFolder + " local", true,
         "is not yours but nobody (uid 65534)'s"},
        {"a loop that puts its program in place of local/wendro",
         "mkdir local && chmod 777 local && (while :; do if [ -e local/wendro ]; then "
         "rm -f local/wendro; printf '" +
             planted +
             "' > local/wendro; chmod 755 local/wendro; fi; sleep 0.01; done) >/dev/null 2>&1 &",
         false, "other users can write '"},
        // Looked for where the script runs its first look at the checkout.
        {"a module of python's at the checkout's top",
         "printf 'import os\\nos.system(\"id > " + marker + "\")\\n' > grp.py", false,
         "other users can write '"},
        {"python3 at the checkout's top, with a relative folder on PATH",
         "printf '" + planted + "exec /usr/bin/python3 \"$@\"\\n' > python3 && chmod 755 python3",
         false, "other users can write '", "."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(marker.c_str());
        const std::string co = path("open-" + std::to_string(++n));
        ASSERT_TRUE(makeCheckout(co));
        ASSERT_EQ(chmod(co.c_str(), 0777), 0);
        // In a process group of its own, so that a loop it leaves is ended with it.
        Background plant("cd " + rig::shellQuote(co) + " && " + kOtherUser + "sh -c " +
                             rig::shellQuote(c.plant + "\necho planted\nexec sleep 600"),
                         path("plant.out." + std::to_string(n)));
        ASSERT_TRUE(plant.waitForOutput("planted")) << plant.output();
        if (c.closedAfter) {
            ASSERT_EQ(chmod(co.c_str(), 0700), 0);
        }

        ServerRun run(co, co + "/local", m_port, m_tbPort);
        if (!c.pathFirst.empty())
            run.setEnv("PATH", c.pathFirst + ":" + std::getenv("PATH"));
        ASSERT_TRUE(run.start());
        int status = run.waitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(run.output().find("Not run: "), std::string::npos) << run.output();
        EXPECT_NE(run.output().find(c.said), std::string::npos) << run.output();
        EXPECT_EQ(run.output().find("Running wendro"), std::string::npos) << run.output();
        EXPECT_FALSE(rig::fileExists(marker));
        EXPECT_EQ(rig::readFile(rootFile), "root's\n");
        for (const std::string& file : {rootFile, rootFolder + "/file", rootFolder + "/sub"}) {
            struct stat info {};
            ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
            EXPECT_EQ(info.st_mode & 0777, file == rootFolder + "/sub" ? 0755u : 0644u) << file;
        }
        EXPECT_FALSE(rig::fileExists(rootFolder + "/wendro.conf"));
        EXPECT_FALSE(rig::canConnect(m_port));
        run.killLeftovers();
    }

    // Folders and files named by the environment: a build folder in a folder
    // open to all; a build folder, binary or plugin through a link of the
    // user's own that leads to another user's, in a folder open to all but
    // sticky (as /tmp is); a local folder to be made below another user's
    // link. Nothing is built, run or made for them.
    const std::string openBuild = path("open-build"), sticky = path("sticky");
    ASSERT_TRUE(rig::makeDirs(openBuild));
    ASSERT_EQ(chmod(openBuild.c_str(), 0777), 0);
    ASSERT_TRUE(rig::makeDirs(sticky));
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    Result made = runCommand(
        kOtherUser + "sh -c " +
        rig::shellQuote("cd " + sticky + " && mkdir build && printf '" + planted +
                        "' > wendro && chmod 755 wendro && cp wendro plugin.so && ln -s " +
                        rootFolder + " a"));
    ASSERT_EQ(made.status, 0) << made.output;
    for (const char* name : {"build", "wendro", "plugin.so"}) {
        const std::string link = path(std::string("link-to-") + name);
        ASSERT_EQ(symlink((sticky + "/" + name).c_str(), link.c_str()), 0) << link;
    }
    struct Named {
        std::string variable, value, said, untouched;
    } named[] = {
        {"BUILD_DIR", openBuild + "/build", "other users can write '" + openBuild + "'", local()},
        {"BUILD_DIR", path("link-to-build"), "'" + sticky + "/build' is not yours", local()},
        {"WENDRO_BINARY", path("link-to-wendro"), "'" + sticky + "/wendro' is not yours", local()},
        {"WENDRO_TB_PLUGIN", path("link-to-plugin.so"), "'" + sticky + "/plugin.so' is not yours",
         local()},
        {"WENDRO_LOCAL", sticky + "/a/made/local", "'" + sticky + "/a' is not yours",
         rootFolder + "/made"},
    };
    for (const Named& e : named) {
        SCOPED_TRACE(e.variable + "=" + e.value);
        std::remove(marker.c_str());
        auto run = server();
        if (e.variable == "BUILD_DIR")
            run->setEnv("WENDRO_BINARY", "");
        run->setEnv(e.variable, e.value);
        ASSERT_TRUE(run->start());
        int status = run->waitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(run->output().find("Not run: " + e.said), std::string::npos) << run->output();
        EXPECT_FALSE(rig::fileExists(marker));
        EXPECT_FALSE(rig::fileExists(e.untouched));
        run->killLeftovers();
    }

    // A checkout of mode 0700 whose access ACL lets another user write (as
    // setfacl -m u:nobody:rwx does): that user may swap its folders too.
    {
        const std::string co = path("acl");
        ASSERT_TRUE(makeCheckout(co));
        std::string acl = {2, 0, 0, 0};
        auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
            for (uint32_t value : {uint32_t(tag | perm << 16), id})
                for (int i = 0; i < 4; ++i)
                    acl += char(value >> (8 * i) & 0xff);
        };
        entry(0x01, 7, ~0u);   // the owner
        entry(0x02, 7, 65534); // nobody
        entry(0x04, 0, ~0u);   // the group
        entry(0x10, 7, ~0u);   // the mask
        entry(0x20, 0, ~0u);   // others
        ASSERT_EQ(setxattr(co.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
            << strerror(errno);
        ServerRun run(co, co + "/local", m_port, m_tbPort);
        ASSERT_TRUE(run.start());
        int status = run.waitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(run.output().find("Not run: other users can write '" + co + "'"),
                  std::string::npos)
            << run.output();
        run.killLeftovers();
    }

    // Left by another user in a local/ of the user's own, from the days it
    // was open: a link of theirs is not followed either.
    ASSERT_TRUE(rig::makeDirs(local(), 0700));
    ASSERT_EQ(symlink(rootFile.c_str(), (local() + "/wendro.new").c_str()), 0);
    ASSERT_EQ(lchown((local() + "/wendro.new").c_str(), 65534, 65534), 0);
    auto run = server();
    ASSERT_TRUE(run->start());
    int status = run->waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(run->output().find("Not run: '" + local() +
                                 "/wendro.new' is not yours but nobody (uid 65534)'s"),
              std::string::npos)
        << run->output();
    EXPECT_EQ(rig::readFile(rootFile), "root's\n");
}

TEST_F(ServerScriptTest, TheDaemonsClientIdOnTheStandInIsRefusedToAnotherUser) {
    auto run = server();
    ASSERT_TRUE(run->start());
    ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();
    Background watch(console("exec stdbuf -oL mosquitto_sub -d -t 'tbpeer/watch/#' -v"),
                     path("watch.out"));
    ASSERT_TRUE(watch.waitForOutput("SUBACK")) << watch.output();
    rig::MqttProbe device(m_port);
    ASSERT_TRUE(device.subscribe("app/#"));

    // Anyone may log in for provisioning, as the daemon does with that id.
    const std::string tb = " -p " + std::to_string(m_tbPort);
    for (const char* login : {"-u provision", "-u provision -P any", "-u console -P guess", ""}) {
        SCOPED_TRACE(login);
        Result takeover = runCommand(kOtherUser + "mosquitto_sub -W 3" + tb + " " + login +
                                     " -i tuvik_mqtt_client -t v1/devices/me/rpc/request/+");
        EXPECT_NE(takeover.output.find("not authorised"), std::string::npos) << takeover.output;
    }
    // The daemon kept its session: a push reaches the device, and the
    // stand-in saw no disconnection before it.
    Result pushed = runCommand(console(
        "mosquitto_pub -t tbpeer/push/rpc -m '{\"method\":\"setLed\",\"params\":{\"on\":2}}'"));
    EXPECT_EQ(pushed.status, 0) << pushed.output;
    EXPECT_EQ(device.waitFor("app/led/request/1").payload, R"({"on":2})");
    EXPECT_TRUE(watch.waitForOutput("tbpeer/watch/to/" + token() + "/v1/devices/me/rpc/request/1"))
        << watch.output();
    EXPECT_EQ(watch.output().find("tbpeer/watch/disconnect/"), std::string::npos) << watch.output();
    stopAndCheckNothingLeft(*run, SIGTERM);
}

TEST_F(ServerScriptTest, ACheckoutPathWithANewlineRunsAndABrokenConfigurationIsNamed) {
    const std::string co = path("new\nline") + "/checkout";
    ASSERT_TRUE(makeCheckout(co));
    const std::string confPath = co + "/local/wendro.conf";
    {
        ServerRun run(co, co + "/local", m_port, m_tbPort);
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.waitForOutput("Connected to Thingsboard : ")) << run.output();
        json conf = readJson(confPath);
        ASSERT_FALSE(conf.is_discarded()) << rig::readFile(confPath);
        EXPECT_NE(conf["device"]["deviceUuid"].get<std::string>().find(co + "/local/serialnumber"),
                  std::string::npos)
            << conf;
        int status = run.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        run.killLeftovers();
    }
    // A second run reads it back.
    {
        ServerRun run(co, co + "/local", m_port, m_tbPort);
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.waitForOutput("Connected to Thingsboard : ")) << run.output();
        int status = run.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        run.killLeftovers();
    }
    // As an older script wrote it: the newline raw in the string.
    std::string text = rig::readFile(confPath);
    const size_t at = text.find("new\\nline");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 9, "new\nline");
    ASSERT_TRUE(rig::writeFile(confPath, text));
    ServerRun run(co, co + "/local", m_port, m_tbPort);
    ASSERT_TRUE(run.start());
    int status = run.waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(run.output().find(confPath + " is not valid JSON ("), std::string::npos)
        << run.output();
    EXPECT_EQ(run.output().find("Traceback"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("Running wendro"), std::string::npos);
    expectNothingLeft(run.startedPids());
}

TEST_F(ServerScriptTest, BothLoginsWorkAfterTheReadmesConfigSetAndOneUserWithTwoPasswordsIsNamed) {
    auto first = server();
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(first->waitForOutput("Connected to Thingsboard : ")) << first->output();
    // The README's example, with the console's login: a user of its own.
    const std::string password = "new-password-of-the-test";
    json change = readJson(local() + "/wendro.conf");
    change = {{"mqtt", change["mqtt"]}};
    change["mqtt"]["username"] = "operator";
    change["mqtt"]["password"] = password;
    // The daemon answers on the old connection, then logs in again with it,
    // which this bus takes only from the next start.
    runCommand(busConsole("mosquitto_pub -t tuvik/device/config/set/request/1 -m " +
                          rig::shellQuote(change.dump())));
    ASSERT_TRUE(rig::waitUntil([&] {
        return readJson(local() + "/wendro.conf")["mqtt"]["password"] == password;
    })) << first->output();
    stopAndCheckNothingLeft(*first, SIGTERM);

    auto second = server();
    ASSERT_TRUE(second->start());
    ASSERT_TRUE(second->waitForOutput("Connected to Thingsboard : ")) << second->output();
    json status = busRequest("status/get", "", 2);
    EXPECT_EQ(status["data"]["backend"]["device"], true) << status;
    Result login = runCommand("mosquitto_sub -C 1 -W 10 -p " + std::to_string(m_port) +
                              " -u operator -P " + password + " -t tuvik/device/config");
    EXPECT_EQ(login.status, 0) << login.output;
    stopAndCheckNothingLeft(*second, SIGTERM);

    // One user, two passwords: the bus can take only one.
    json conf = readJson(local() + "/wendro.conf");
    conf["mqtt"]["username"] = "wendro";
    ASSERT_TRUE(rig::writeFile(local() + "/wendro.conf", conf.dump(4) + "\n"));
    auto third = server();
    ASSERT_TRUE(third->start());
    int exit = third->waitForExit();
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 1) << exit;
    EXPECT_NE(third->output().find("device/username in " + local() +
                                   "/wendro.conf is \"wendro\", as mqtt/username is, with "
                                   "another password"),
              std::string::npos)
        << third->output();
    EXPECT_EQ(third->output().find("Running wendro"), std::string::npos);
    expectNothingLeft(third->startedPids());
}

TEST_F(ServerScriptTest, WhatARunOnAForeignBrokerShowedIsMadeNewOnTheNextRunOnItsOwnBus) {
    auto first = server();
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(first->waitForOutput("Connected to Thingsboard : ")) << first->output();
    stopAndCheckNothingLeft(*first, SIGTERM);
    const std::string confPath = local() + "/wendro.conf", profilePath = local() + "/profile.json";
    const std::string password = readJson(confPath)["mqtt"]["password"];
    const std::string secret = readJson(profilePath)["deviceSecret"];
    const std::string made = token();

    // An anonymous broker that anyone may read, as Debian's mosquitto is.
    {
        const std::string brokerConf = path("broker.conf");
        ASSERT_TRUE(rig::writeFile(brokerConf, "listener " + std::to_string(m_port) +
                                                   " 127.0.0.1\nallow_anonymous true\n"));
        Background broker("exec mosquitto -c " + brokerConf, path("broker.out"));
        ASSERT_TRUE(rig::waitUntil([&] { return rig::canConnect(m_port); }));
        auto foreign = server();
        ASSERT_TRUE(foreign->start());
        ASSERT_TRUE(foreign->waitForOutput("Connected to Thingsboard : ")) << foreign->output();
        EXPECT_NE(foreign->output().find("the next run on a bus of this script's own makes them "
                                         "new"),
                  std::string::npos)
            << foreign->output();
        Result shown = runCommand(kOtherUser + "mosquitto_sub -C 1 -W 10 -p " +
                                  std::to_string(m_port) + " -t tuvik/device/profile");
        EXPECT_NE(shown.output.find(secret), std::string::npos) << shown.output;
        int status = foreign->stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status)) << status;
    }
    ASSERT_TRUE(rig::waitUntil([&] { return !rig::canConnect(m_port); }));

    auto next = server();
    ASSERT_TRUE(next->start());
    ASSERT_TRUE(next->waitForOutput("Connected to Thingsboard : ")) << next->output();
    const std::string output = next->output();
    for (const char* said : {"mqtt/password is new", "device/password is new", "deviceSecret in ",
                             "Provisioning completed"})
        EXPECT_NE(output.find(said), std::string::npos) << said << "\n" << output;
    json conf = readJson(confPath);
    EXPECT_NE(conf["mqtt"]["password"], password);
    EXPECT_EQ(conf["device"]["password"], conf["mqtt"]["password"]);
    EXPECT_NE(readJson(profilePath)["deviceSecret"], secret);
    EXPECT_NE(token(), made);
    EXPECT_EQ(busRequest("status/get")["data"]["backend"]["device"], true);
    // What was shown no longer logs in or provisions.
    Result login = runCommand(kOtherUser + "mosquitto_sub -C 1 -W 5 -p " + std::to_string(m_port) +
                              " -u wendro -P " + password + " -t tuvik/device/config");
    EXPECT_NE(login.status, 0) << login.output;
    json request = {{"deviceName", "other"},
                    {"provisionDeviceKey", "sample-provision-key"},
                    {"provisionDeviceSecret", secret}};
    std::string answer = provisionAnswer(m_tbPort, request, kOtherUser);
    EXPECT_NE(answer.find(R"("status":"FAILURE")"), std::string::npos) << answer;
    Result device = runCommand(kOtherUser + "mosquitto_pub -p " + std::to_string(m_tbPort) +
                               " -u " + made + " -t v1/devices/me/telemetry -m '{}'");
    EXPECT_NE(device.status, 0) << device.output;
    stopAndCheckNothingLeft(*next, SIGTERM);
    // Renewed once: a later run keeps them.
    auto later = server();
    ASSERT_TRUE(later->start());
    ASSERT_TRUE(later->waitForOutput("Connected to Thingsboard : ")) << later->output();
    EXPECT_EQ(later->output().find("is new"), std::string::npos) << later->output();
    stopAndCheckNothingLeft(*later, SIGTERM);
}

TEST_F(ServerScriptTest, ABusOfAnotherCheckoutsRunIsNamedAndNotUsed) {
    auto first = server();
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(first->waitForOutput("Connected to Thingsboard : ")) << first->output();

    const std::string other = path("other");
    ASSERT_TRUE(makeCheckout(other));
    ServerRun second(other, other + "/local", m_port, rig::freePort());
    ASSERT_TRUE(second.start());
    int status = second.waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(second.output().find("is the management bus of script/server in " + local() +
                                   ", another checkout; stop that run first, or set WENDRO_PORT"),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("Running wendro"), std::string::npos);
    EXPECT_EQ(busRequest("status/get")["data"]["backend"]["device"], true);
    stopAndCheckNothingLeft(*first, SIGTERM);
}

TEST_F(ServerScriptTest, WhatIsNotAPortNumberOrOnePortForBothIsRefusedBeforeAnythingIsWritten) {
    const std::string bus = std::to_string(m_port);
    struct Case {
        std::string variable, value, said;
    } cases[] = {
        {"WENDRO_PORT", "abc", ""},
        {"WENDRO_PORT", "0", ""},
        {"WENDRO_PORT", "65536", ""},
        {"WENDRO_PORT", "1883 ", ""},
        {"WENDRO_TB_PORT", "-1884", ""},
        {"WENDRO_TB_PORT", "0x75c", ""},
        {"WENDRO_TB_PORT", bus,
         "WENDRO_PORT and WENDRO_TB_PORT are both " + bus +
             ": the bus and the ThingsBoard stand-in need a port each"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable + "=" + c.value);
        auto run = server();
        run->setEnv(c.variable, c.value);
        ASSERT_TRUE(run->start());
        int status = run->waitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string said =
            c.said.empty() ? c.variable + " is not a port number (1 to 65535): " + c.value : c.said;
        EXPECT_NE(run->output().find(said), std::string::npos) << run->output();
        EXPECT_FALSE(rig::canConnect(m_port));
        EXPECT_FALSE(rig::fileExists(local())) << run->output();
    }
}

TEST_F(ServerScriptTest, AnonymousClientsKeepOffTheDaemonsTreeAndItsClientIds) {
    // Rows a device profile may hold that would open the base's own tree, or
    // no tree at all, beside one that opens its own.
    ASSERT_TRUE(rig::makeDirs(local()));
    json profile = {{"data",
                     {{"telemetry", "t", "tuvik/sensor", "t"},
                      {"telemetry", "u", "tuvik", "u"},
                      {"telemetry", "w", "+/sensor", "w"},
                      {"telemetry", "x", "$SYS/x", "x"},
                      {"telemetry", "y", "#", "y"},
                      {"telemetry", "temperature", "app/sensor", "temperature"}}},
                    {"deviceKey", "key"},
                    {"deviceSecret", "a-secret-of-the-test"},
                    {"name", "Test"},
                    {"updateIntervalSec", 60},
                    {"updatePolicy", "on-change"}};
    ASSERT_TRUE(rig::writeFile(local() + "/profile.json", profile.dump(4) + "\n"));
    auto run = server();
    ASSERT_TRUE(run->start());
    ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();
    for (const char* topic : {"tuvik/sensor", "tuvik", "+/sensor", "$SYS/x", "#"})
        EXPECT_NE(run->output().find("the profile topic '" + std::string(topic) +
                                     "' is not opened to anonymous clients"),
                  std::string::npos)
            << topic << "\n"
            << run->output();
    const std::string bus = " -p " + std::to_string(m_port);
    for (const char* filter : {"tuvik/#", "tuvik/device/profile", "#"}) {
        Result read =
            runCommand(kOtherUser + "mosquitto_sub -C 1 -W 5" + bus + " -t '" + filter + "' -v");
        EXPECT_EQ(read.output.find("a-secret-of-the-test"), std::string::npos)
            << filter << ": " << read.output;
    }
    Result data = runCommand(kOtherUser + "mosquitto_pub" + bus + " -t app/sensor -m '{}'");
    EXPECT_EQ(data.status, 0) << data.output;

    // The daemon's client ids show its pid: taken anonymously, they are refused.
    const pid_t daemon = run->pidAfter("Running wendro (pid ");
    ASSERT_GT(daemon, 0);
    for (const std::string& id :
         {"wendro_" + std::to_string(daemon), "DeviceClient_" + std::to_string(daemon)}) {
        Result takeover =
            runCommand(kOtherUser + "mosquitto_sub -W 3" + bus + " -i " + id + " -t app/sensor");
        EXPECT_NE(takeover.output.find("not authorised"), std::string::npos)
            << id << ": " << takeover.output;
    }
    json status = busRequest("status/get");
    EXPECT_EQ(status["data"]["backend"]["device"], true) << status;
    // Pushed off, it would have connected again.
    const std::string log = run->output();
    const size_t connected = log.find("Management MQTT Connected");
    EXPECT_NE(connected, std::string::npos);
    EXPECT_EQ(log.find("Management MQTT Connected", connected + 1), std::string::npos) << log;
    stopAndCheckNothingLeft(*run, SIGTERM);
}

TEST_F(ServerScriptTest, ItsHintsWorkInACheckoutWithABlankAndItsOwnSleepEndsItClearly) {
    const std::string spaced = path("with blank's") + "/checkout";
    ASSERT_TRUE(makeCheckout(spaced));
    ServerRun run(spaced, spaced + "/local", m_port, m_tbPort);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForOutput("Connected to Thingsboard : ")) << run.output();
    std::smatch ask, watch;
    const std::string output = run.output();
    ASSERT_TRUE(std::regex_search(output, ask, std::regex("    ask it: (.*)\n"))) << output;
    ASSERT_TRUE(std::regex_search(output, watch, std::regex("    watch it: (.*)\n"))) << output;
    Result asked = runCommand(ask[1].str() + " -W 10");
    EXPECT_EQ(json::parse(asked.output, nullptr, false)["completed"], true) << asked.output;
    Result watched = runCommand(watch[1].str() + " -W 2");
    EXPECT_NE(watched.output.find("Timed out"), std::string::npos) << watched.output;

    // The script's own sleep, killed. Each lasts half a second: one may end
    // on its own between being found and the kill, and the script goes on
    // with the next, which is tried then.
    std::vector<pid_t> pids = run.startedPids();
    const std::regex told("The script's own sleep, pid ([0-9]+), ended by signal KILL");
    std::set<pid_t> tried;
    pid_t sleeping = -1;
    ASSERT_TRUE(rig::waitUntil(
        [&] {
            std::smatch named;
            const std::string text = run.output();
            if (std::regex_search(text, named, told)) {
                sleeping = std::stoi(named[1].str());
                return true;
            }
            for (const std::string& entry : processesNaming("sleep 0.5", ownMark())) {
                const pid_t pid = std::stoi(entry);
                if (rig::parentOf(pid) == run.pid() && tried.insert(pid).second)
                    kill(pid, SIGKILL);
            }
            return false;
        },
        std::chrono::seconds(30)))
        << run.output();
    EXPECT_EQ(tried.count(sleeping), 1u) << sleeping;
    int status = run.waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(run.output().find("The script's own sleep, pid " + std::to_string(sleeping) +
                                ", ended by signal KILL; stopping the rest"),
              std::string::npos)
        << run.output();
    for (pid_t pid : pids)
        EXPECT_TRUE(ended(pid)) << "pid " << pid;
    run.killLeftovers();
}

TEST_F(ServerScriptTest, TheConsolesLogInOnlyWhereTheScriptsBrokersListen) {
    auto run = server();
    ASSERT_TRUE(run->start());
    ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();
    // Where localhost is ::1 first (as Debian's hosts file has it), another
    // user's listener on ::1 and a port of the script's takes a client that
    // goes to localhost; the brokers listen on 127.0.0.1 only.
    const std::string hosts = path("hosts");
    ASSERT_TRUE(rig::writeFile(hosts, "::1 localhost\n127.0.0.1 localhost\n"));
    std::vector<std::unique_ptr<Background>> listeners;
    for (int port : {m_port, m_tbPort}) {
        listeners.push_back(std::make_unique<Background>(kOtherUser + "/usr/bin/python3 -c " +
                                                             rig::shellQuote(kLogger) + " " +
                                                             std::to_string(port) + " ::1",
                                                         path("ipv6.out." + std::to_string(port))));
        ASSERT_TRUE(listeners.back()->waitForOutput("listening")) << listeners.back()->output();
    }
    // In a mount namespace of its own: the machine's hosts file is untouched.
    auto withHosts = [&](const std::string& command) {
        return "unshare -m sh -c " +
               rig::shellQuote("mount --bind " + rig::shellQuote(hosts) +
                               " /etc/hosts && exec sh -c " + rig::shellQuote(command));
    };
    Result asked = runCommand(
        withHosts(busConsole("mosquitto_rr -W 10 -t tuvik/device/status/get/request/1 -e "
                             "tuvik/device/status/get/response/1 -m ''")));
    const json answer = json::parse(asked.output, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.value("completed", false)) << asked.output;
    Result pushed =
        runCommand(withHosts(console("mosquitto_pub -t tbpeer/push/attributes -m '{}'")));
    EXPECT_EQ(pushed.status, 0) << pushed.output;
    for (const auto& listener : listeners)
        EXPECT_EQ(listener->output().find("got"), std::string::npos) << listener->output();
    stopAndCheckNothingLeft(*run, SIGTERM);
}

TEST_F(ServerScriptTest, ALocalFolderNamedAsAnOptionIsInTheCheckout) {
    // cd takes these as options: -P goes to HOME, - to where the script was started.
    const std::string home = path("home");
    ASSERT_TRUE(rig::makeDirs(home));
    for (const std::string name : {"-P", "-"}) {
        SCOPED_TRACE(name);
        auto run = server();
        run->setEnv("WENDRO_LOCAL", name);
        run->setEnv("HOME", home);
        ASSERT_TRUE(run->start());
        ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();
        EXPECT_TRUE(rig::fileExists(checkout() + "/" + name + "/wendro.conf"));
        stopAndCheckNothingLeft(*run, SIGTERM);
        EXPECT_TRUE(fs::is_empty(home));
    }
}

TEST_F(ServerScriptTest, AThingsBoardUrlWithAQuoteOrANewlineIsWrittenAsGiven) {
    const std::string url = "tcp://127.0.0.1:" + std::to_string(rig::freePort()) + "/\"a\nb";
    auto run = server();
    run->setEnv("WENDRO_TB_URL", url);
    ASSERT_TRUE(run->start());
    ASSERT_TRUE(run->waitForOutput("Running wendro")) << run->output();
    const json conf = readJson(local() + "/wendro.conf");
    ASSERT_TRUE(conf.is_object()) << rig::readFile(local() + "/wendro.conf");
    EXPECT_EQ(conf["thingsboard"]["url"], url);
    stopAndCheckNothingLeft(*run, SIGTERM);
}

TEST_F(ServerScriptTest, AnotherUsersRunFolderDoesNotSpeakForTheBrokerOnThePort) {
    // Where ss is missing, the run folders in /tmp say whose bus listens on a
    // port; another user can make one that names the port of the machine's
    // own broker, and text of theirs as its checkout.
    const std::string fakes = path("fakes"), brokerConf = path("broker.conf");
    ASSERT_TRUE(rig::makeDirs(fakes));
    ASSERT_TRUE(rig::writeFile(fakes + "/ss", "#!/bin/sh\nexit 1\n", 0755));
    ASSERT_TRUE(rig::writeFile(brokerConf, "listener " + std::to_string(m_port) +
                                               " 127.0.0.1\nallow_anonymous true\n"));
    auto broker =
        std::make_unique<Background>("exec mosquitto -c " + brokerConf, path("broker.out"));
    ASSERT_TRUE(rig::waitUntil([&] { return rig::canConnect(m_port); }));
    const std::string folder = "/tmp/wendro-server.test" + std::to_string(getpid());
    // Gone however the test ends: the script's own clean-up never takes
    // another user's folder.
    struct RemovedAtTheEnd {
        std::string path;
        ~RemovedAtTheEnd() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removed{folder};
    Result made = runCommand(
        kOtherUser + "sh -c " +
        rig::shellQuote("mkdir " + folder + " && echo " + std::to_string(m_port) + " > " + folder +
                        "/bus && printf '\\033[31m/theirs\\n' > " + folder + "/checkout"));
    ASSERT_EQ(made.status, 0) << made.output;
    auto run = server();
    run->setEnv("PATH", fakes + ":" + std::getenv("PATH"));
    ASSERT_TRUE(run->start());
    const bool used = run->waitForOutput("Connected to Thingsboard : ");
    fs::remove_all(folder);
    ASSERT_TRUE(used) << run->output();
    EXPECT_EQ(run->output().find("theirs"), std::string::npos) << run->output();
    EXPECT_NE(run->output().find("Using the MQTT broker that already listens on 127.0.0.1:" +
                                 std::to_string(m_port)),
              std::string::npos)
        << run->output();
    const std::vector<pid_t> pids = run->startedPids();
    const std::vector<std::string> plugins = mappedFiles(pids, "thingsboard_peer.so");
    int status = run->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    broker.reset();
    expectNothingLeft(pids, plugins);
}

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
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

using nlohmann::json;

namespace {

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
        int status = -1;
        bool ended = rig::waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                    std::chrono::seconds(30));
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        return ended ? status : -1;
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

// Processes whose command line names the directory (the script's brokers and
// daemon name their files in ./local).
std::vector<std::string> processesNaming(const std::string& dir) {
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
        if (cmdline.find(dir) != std::string::npos)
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
        namespace fs = std::filesystem;
        ASSERT_TRUE(rig::makeDirs(checkout() + "/script"));
        ASSERT_TRUE(rig::makeDirs(checkout() + "/build"));
        fs::copy_file(std::string(WENDRO_TESTS_DIR) + "/../script/server",
                      checkout() + "/script/server");
        fs::copy_file(WENDRO_THINGSBOARD_PLUGIN, checkout() + "/build/thingsboard_peer.so");
        ASSERT_EQ(chmod(checkout().c_str(), 0700), 0);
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
        for (pid_t pid : pids)
            EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "pid " << pid << " still runs";
        EXPECT_EQ(processesNaming(dir()), std::vector<std::string>{});
        EXPECT_FALSE(rig::canConnect(m_port));
        EXPECT_FALSE(rig::canConnect(m_tbPort));
        for (const std::string& plugin : plugins) {
            EXPECT_FALSE(rig::fileExists(plugin)) << plugin;
            std::string folder = plugin.substr(0, plugin.rfind('/'));
            EXPECT_FALSE(rig::fileExists(folder)) << folder;
        }
        run.killLeftovers();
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
    ASSERT_TRUE(device.subscribe("tuvik/device/status/get/response/1"));

    ASSERT_TRUE(device.publish("tuvik/device/status/get/request/1", ""));
    auto status =
        json::parse(device.waitFor("tuvik/device/status/get/response/1").payload, nullptr, false);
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
    ASSERT_TRUE(device.subscribe("tuvik/device/status/get/response/3"));
    ASSERT_TRUE(device.publish("tuvik/device/update/software/check/request/2", ""));
    ASSERT_TRUE(device.publish("tuvik/device/status/get/request/3", ""));
    EXPECT_FALSE(device.waitFor("tuvik/device/status/get/response/3").topic.empty());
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
    struct Case {
        std::string name, configured, envUrl;
        bool standInRuns;
        std::string url; // thingsboard/url afterwards
    } cases[] = {
        {"WENDRO_TB_URL on a first run", "", own, false, own},
        {"a configured server", own, "", false, own},
        {"WENDRO_TB_URL back to the stand-in", own, standIn, true, standIn},
        {"the old first guess, the management broker", management, "", true, standIn},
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

TEST_F(ServerScriptTest, TheConsoleIsClosedToOtherLocalUsersAndTheDeviceBusIsNot) {
    auto run = server();
    ASSERT_TRUE(run->start());
    ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();

    struct stat folder {};
    ASSERT_EQ(stat((local() + "/console").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    for (const char* name : {"mosquitto_sub", "mosquitto_pub", "mosquitto_rr", "device-token"}) {
        struct stat file {};
        ASSERT_EQ(stat((local() + "/console/" + name).c_str(), &file), 0) << name;
        EXPECT_EQ(file.st_mode & 0777, 0600u) << name;
    }
    // The stand-in's configuration holds the password and the token, the
    // profile the secret that provisions the token.
    for (const char* name : {"thingsboard.conf", "profile.json"}) {
        struct stat file {};
        ASSERT_EQ(stat((local() + "/" + name).c_str(), &file), 0) << name;
        EXPECT_EQ(file.st_mode & 0077, 0u) << name;
    }

    Background watch(console("exec stdbuf -oL mosquitto_sub -d -t 'tbpeer/watch/#' -v"),
                     path("watch.out"));
    ASSERT_TRUE(watch.waitForOutput("SUBACK")) << watch.output();
    // Logins another user might try to read the traffic with: the
    // provisioning user is known, and the device's token, were it to leak,
    // sees no console traffic either.
    const std::string tb = " -p " + std::to_string(m_tbPort);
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
        {"the console's files", "cat " + rig::shellQuote(local() + "/console/mosquitto_pub")},
        {"the stand-in's configuration", "cat " + rig::shellQuote(local() + "/thingsboard.conf")},
        {"the token every checkout once had",
         "mosquitto_pub" + tb + " -u " + kSharedToken + " -t v1/devices/me/telemetry -m '{}'"},
    };
    for (const Attempt& a : attempts) {
        Result result = runCommand(kOtherUser + a.command);
        EXPECT_NE(result.status, 0) << a.name << ": " << result.output;
    }
    // Nor does the sample profile's secret of those days provision the token.
    json request = {{"deviceName", "other"},
                    {"provisionDeviceKey", "sample-provision-key"},
                    {"provisionDeviceSecret", "sample-provision-secret"}};
    std::string answer = provisionAnswer(m_tbPort, request, kOtherUser);
    EXPECT_NE(answer.find(R"("status":"FAILURE")"), std::string::npos) << answer;
    // The device application's bus stays anonymous, for every local user.
    Result data = runCommand(kOtherUser + "mosquitto_pub -p " + std::to_string(m_port) +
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
    rig::MqttProbe management(m_port);
    ASSERT_TRUE(management.subscribe("tuvik/device/status/get/response/2"));
    ASSERT_TRUE(management.publish("tuvik/device/status/get/request/2", ""));
    auto status = json::parse(management.waitFor("tuvik/device/status/get/response/2").payload,
                              nullptr, false);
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
    // foreground group); an impatient user presses Ctrl-C twice. Each case
    // runs on the ports the one before it left: they must be free again.
    struct Case {
        std::string name;
        int signal;
        bool group;
    } cases[] = {
        {"two hang-ups to the script", SIGHUP, false},
        {"two hang-ups to the terminal's group", SIGHUP, true},
        {"two interrupts to the terminal's group", SIGINT, true},
        {"two interrupts to the script", SIGINT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = server();
        ASSERT_TRUE(run->start());
        ASSERT_TRUE(run->waitForOutput("Connected to Thingsboard : ")) << run->output();
        stopAndCheckNothingLeft(*run, c.signal, c.group, 2);
    }
}

// script/server as a newcomer runs it, with the daemon and the ThingsBoard
// plugin under test, free ports and ./local in the test's temp dir: device
// data must reach the stand-in and come back, and nothing the script started
// may outlive it.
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
#include <sys/wait.h>
#include <unistd.h>

using nlohmann::json;

namespace {

const std::string kToken = "local-device-token";
const std::string kWatchFrom = "tbpeer/watch/from/" + kToken + "/";

// One run of the script in the background, its output kept in a file.
class ServerRun {
public:
    ServerRun(const std::string& local, int port, int tbPort) : m_local(local) {
        m_env = {{"WENDRO_LOCAL", local},
                 {"WENDRO_PORT", std::to_string(port)},
                 {"WENDRO_TB_PORT", std::to_string(tbPort)},
                 {"WENDRO_BINARY", WENDRO_DAEMON_PATH},
                 {"WENDRO_TB_PLUGIN", WENDRO_THINGSBOARD_PLUGIN}};
    }

    ~ServerRun() { stop(SIGTERM); }

    void setEnv(const std::string& name, const std::string& value) { m_env[name] = value; }

    bool start() {
        static int runs = 0;
        m_output = m_local + ".out." + std::to_string(++runs);
        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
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
            std::string script = std::string(WENDRO_TESTS_DIR) + "/../script/server";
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

    // Signals the script and waits (bounded) for it to end; its exit status.
    int stop(int signal) {
        if (m_pid <= 0)
            return -1;
        kill(m_pid, signal);
        int status = -1;
        bool ended = rig::waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                    std::chrono::seconds(30));
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        // A failed test must not leave its brokers and daemon behind.
        for (pid_t pid : startedPids()) {
            if (::kill(pid, 0) == 0)
                rig::endProcess(pid, SIGKILL, 1000);
        }
        return ended ? status : -1;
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
    std::string m_local, m_output;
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

// What the stand-in answers a provisioning request with, through mosquitto_rr.
std::string provisionAnswer(int port, const json& request) {
    std::string command = "mosquitto_rr -p " + std::to_string(port) +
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

class ServerScriptTest : public rig::RigTest {
protected:
    std::string local() const { return path("local"); }

    std::unique_ptr<ServerRun> server(const std::string& localDir = "") {
        return std::make_unique<ServerRun>(localDir.empty() ? local() : localDir, m_port, m_tbPort);
    }

    // Stops the run with the signal and checks that it took everything with it.
    void stopAndCheckNothingLeft(ServerRun& run, int signal) {
        std::vector<pid_t> pids = run.startedPids();
        EXPECT_FALSE(pids.empty()) << run.output();
        int status = run.stop(signal);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        for (pid_t pid : pids)
            EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "pid " << pid << " still runs";
        EXPECT_EQ(processesNaming(dir()), std::vector<std::string>{});
        EXPECT_FALSE(rig::canConnect(m_port));
        EXPECT_FALSE(rig::canConnect(m_tbPort));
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

    rig::MqttProbe console(m_tbPort);
    ASSERT_TRUE(console.connected());
    ASSERT_TRUE(console.subscribe("tbpeer/watch/#"));
    rig::MqttProbe device(m_port);
    ASSERT_TRUE(device.subscribe("app/#"));
    ASSERT_TRUE(device.subscribe("tuvik/device/status/get/response/1"));

    ASSERT_TRUE(device.publish("tuvik/device/status/get/request/1", ""));
    auto status =
        json::parse(device.waitFor("tuvik/device/status/get/response/1").payload, nullptr, false);
    EXPECT_EQ(status["data"]["backend"]["thingsboard"], true) << status;

    ASSERT_TRUE(device.publish("app/sensor", R"({"temperature":21.5})"));
    // The connection's own transmission (board figures) may come first.
    auto telemetry = console.waitForMatch(
        kWatchFrom + "v1/devices/me/telemetry",
        [](const rig::MqttProbe::Received& r) { return r.payload == R"({"temperature":21.5})"; });
    EXPECT_FALSE(telemetry.topic.empty()) << run->output();

    ASSERT_TRUE(console.publish("tbpeer/push/attributes", R"({"interval":30})"));
    EXPECT_EQ(device.waitFor("app/settings/set").payload, R"({"interval":30})");

    ASSERT_TRUE(console.publish("tbpeer/push/rpc", R"({"method":"setLed","params":{"on":true}})"));
    EXPECT_EQ(device.waitFor("app/led/request/1").payload, R"({"on":true})");
    ASSERT_TRUE(device.publish("app/led/response/1", R"({"ok":true})"));
    EXPECT_EQ(console.waitFor(kWatchFrom + "v1/devices/me/rpc/response/1").payload,
              R"({"ok":true})");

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
    int tokens = 0;
    DIR* files = opendir(local().c_str());
    ASSERT_NE(files, nullptr);
    while (dirent* entry = readdir(files)) {
        std::string file = local() + "/" + entry->d_name;
        if (std::string(entry->d_name).rfind(".token-", 0) == 0) {
            ++tokens;
            EXPECT_EQ(rig::readFile(file), kToken);
            unlink(file.c_str());
        }
    }
    closedir(files);
    EXPECT_EQ(tokens, 1);

    auto second = server();
    ASSERT_TRUE(second->start());
    ASSERT_TRUE(second->waitForOutput("Connected to Thingsboard : ")) << second->output();
    std::string output = second->output();
    EXPECT_NE(output.find(R"("provisionDeviceKey": "my-key")"), std::string::npos);
    EXPECT_NE(output.find("Provisioning completed"), std::string::npos);
    EXPECT_EQ(output.find("Wrote"), std::string::npos) << output;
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
        std::string localDir = path("local-" + std::to_string(&c - cases));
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

#include "Client.h"

#include "String.h"
#include "Utils.h"
#include "kept_files.h"
#include "process_support.h"
#include "thingsboard_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <optional>
#include <unistd.h>

using namespace tbtest;
using mqtttest::Events;
using Thingsboard::Client;

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

class ClientTest : public ThingsboardTest {
protected:
    void SetUp() override {
        ThingsboardTest::SetUp();
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : test) {
            if (c == '/')
                c = '-';
        }
        m_name = "dev-" + test + "-" + std::to_string(getpid());
    }

    // The token file lies beside the test program: remove it.
    void TearDown() override {
        Utils::deleteFile(tokenFile());
        for (const std::string& name : rig::leftovers(tokenFile()))
            Utils::deleteFile(Utils::getAppPath() + "/" + name);
        ThingsboardTest::TearDown();
    }

    const std::string& name() const { return m_name; }
    std::string tokenFile() const {
        return Utils::combinePath(Utils::getAppPath(), ".token-" + m_name + "-127.0.0.1");
    }

    // A client's connection with the token the server gives, and its end.
    void connectOnce(const std::string& token) {
        Events events;
        Client client;
        configure(client);
        record(client, events);
        client.connect();
        ASSERT_TRUE(events.waitCount("connected", 1));
        EXPECT_TRUE(peer().waitConnected(token));
        client.disconnect();
    }

    void configure(Client& client) {
        client.setUrl(peer().address());
        client.setName(m_name);
        client.setProfile("key", "the-secret");
    }

    // Every signal of the client as an event; the events outlive it.
    static void record(Client& client, Events& events) {
        client.connected.connect([&events] { events.add("connected"); });
        client.disconnected.connect([&events] { events.add("disconnected"); });
        client.deleted.connect([&events] { events.add("deleted"); });
        client.connectFailed.connect(
            [&events](const std::string& reason) { events.add("connectFailed", reason); });
        client.attributesReceived.connect(
            [&events](const json& attributes) { events.add("attributes", attributes.dump()); });
        client.rpcRequestReceived.connect(
            [&events](const std::string& method, const std::string& id, const json& params) {
                events.add("rpc", method + " " + id + " " + params.dump());
            });
        client.timeReceived.connect(
            [&events](long time) { events.add("time", std::to_string(time)); });
    }

    // A client connected with a token of the server, read from its file.
    std::unique_ptr<Client> connectedClient(Events& events) {
        EXPECT_TRUE(rig::writeFile(tokenFile(), "token-A"));
        auto client = std::make_unique<Client>();
        configure(*client);
        record(*client, events);
        client->connect();
        EXPECT_TRUE(events.waitCount("connected", 1));
        return client;
    }

    int provisioningRequests() {
        int count = 0;
        for (const auto& m : peer().published("provision"))
            count += m.topic == "/provision/request" ? 1 : 0;
        return count;
    }

    std::string provisioningRequest() const {
        return json{{"deviceName", m_name},
                    {"provisionDeviceKey", "key"},
                    {"provisionDeviceSecret", "the-secret"}}
            .dump();
    }

    int sessionsOf(const std::string& token) {
        int count = 0;
        for (const auto& session : peer().sessions())
            count += session.token == token ? 1 : 0;
        return count;
    }

    std::optional<rig::ThingsboardPeer::Message>
    publication(const std::string& topic, std::chrono::milliseconds limit = 10s) {
        return peer().waitForMessage(
            [&](const rig::ThingsboardPeer::Message& m) {
                return m.fromDevice && m.token == "token-A" && m.topic == topic;
            },
            limit);
    }

    // A server RPC to the device and the device's reply, if any.
    std::optional<json> rpc(const std::string& method, const json& params,
                            std::chrono::milliseconds limit = 10s) {
        std::string id = std::to_string(++m_rpcId);
        EXPECT_TRUE(peer().pushRpcRequest("token-A", id, method, params));
        auto reply = publication("v1/devices/me/rpc/response/" + id, limit);
        if (!reply)
            return std::nullopt;
        return json::parse(reply->payload);
    }
    int lastRpcId() const { return m_rpcId; }

    // The output of the running command until it is done.
    std::string commandOutput(const std::string& cwd) {
        std::string text;
        for (int round = 0; round < 100; ++round) {
            std::optional<json> status = rpc("getCommandStatus", json::object());
            if (!status)
                break;
            EXPECT_EQ((*status)["cwd"], cwd);
            EXPECT_EQ((*status)["qos"], 0);
            text += (*status)["data"][0]["stdout"].get<std::string>();
            if ((*status)["done"].get<bool>())
                return text;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "command did not finish";
        return text;
    }

private:
    std::string m_name;
    int m_rpcId = 0;
};

} // namespace

TEST_F(ClientTest, ProvisionsOnceAndKeepsTheTokenBesideTheProgram) {
    ASSERT_TRUE(peer().provisionSucceeds("token-new"));
    // The process works elsewhere: the token file still goes beside the program.
    const std::string before = Utils::getCurrPath();
    ASSERT_EQ(chdir(dir().c_str()), 0);
    {
        Events events;
        Client client;
        configure(client);
        record(client, events);
        client.connect(); // through the whole provisioning exchange
        auto request = peer().waitForPublication("provision", "/provision/request");
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->payload, provisioningRequest());
        EXPECT_EQ(rig::readFile(tokenFile()), "token-new");
        struct stat info; // whoever reads it can act as this device
        ASSERT_EQ(stat(tokenFile().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_TRUE(rig::leftovers(tokenFile()).empty());
        EXPECT_FALSE(rig::fileExists(path(".token-" + name() + "-127.0.0.1")));
        ASSERT_TRUE(events.waitCount("connected", 1));
        EXPECT_TRUE(client.isConnected());
        EXPECT_TRUE(peer().waitConnected("token-new"));
        EXPECT_EQ(events.count("connectFailed"), 0u);
    }
    ASSERT_EQ(chdir(before.c_str()), 0);

    // The next start takes the token from its file.
    Events events;
    Client again;
    configure(again);
    record(again, events);
    again.connect();
    ASSERT_TRUE(events.waitCount("connected", 1));
    EXPECT_EQ(sessionsOf("token-new"), 2);
    EXPECT_EQ(sessionsOf("provision"), 1);
    EXPECT_EQ(provisioningRequests(), 1);
}

// An identifier and a host whose file name would pass the system's bound
// still keep their token: the next start connects with it, provisioning once.
TEST_F(ClientTest, ALongIdentifierKeepsItsTokenBesideTheProgram) {
    ASSERT_TRUE(peer().provisionSucceeds("token-new"));
    const std::string device = name() + std::string(250 - name().size(), 'x');
    std::string file;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        Events events;
        Client client;
        configure(client);
        client.setName(device);
        record(client, events);
        client.connect();
        ASSERT_TRUE(events.waitCount("connected", 1));
        EXPECT_TRUE(peer().waitConnected("token-new"));
        file = client.tokenFile();
        EXPECT_EQ(rig::readFile(file), "token-new");
    }
    EXPECT_EQ(provisioningRequests(), 1);
    EXPECT_TRUE(rig::leftovers(file).empty());
    Utils::deleteFile(file);
}

TEST_F(ClientTest, TokenFileGivesItsFirstWord) {
    ASSERT_TRUE(rig::writeFile(tokenFile(), "token-A second\n"));
    connectOnce("token-A");
    EXPECT_EQ(sessionsOf("provision"), 0);
    EXPECT_EQ(rig::readFile(tokenFile()), "token-A second\n");
}

// Only a regular file within the bound gives a token; anything else at the
// name is neither followed nor waited on, and says why.
TEST(TokenFile, IsReadOnlyAsARegularFileWithinItsBound) {
    rig::TempDir dir;
    const size_t limit = Client::maxTokenFileBytes;
    for (rig::FileKind kind : rig::kFileKinds) {
        SCOPED_TRACE(rig::describe(kind));
        const std::string file = dir.file(".token-" + std::to_string(static_cast<int>(kind)));
        rig::placeFile(kind, file, "token-A second\n", limit);
        rig::FifoRelease release(file);
        std::string token = "stale", why;
        errno = 0;
        const bool read = Client::readTokenFile(file, token, why);
        const bool missing = errno == ENOENT;
        EXPECT_EQ(read, kind == rig::FileKind::Regular);
        EXPECT_EQ(token, read ? "token-A" : "");
        EXPECT_EQ(missing, kind == rig::FileKind::Missing);
        EXPECT_EQ(why, missing ? "No such file or directory" : rig::refusal(kind, limit));
    }
}

// A token file that is not a regular file within the bound gives no token;
// the provisioned one then replaces the name, never written through a link,
// always 0600, and what a refused file held is kept aside first.
TEST_F(ClientTest, ProvisionedTokenReplacesWhatStoodAtTheName) {
    const size_t limit = Client::maxTokenFileBytes;
    ASSERT_TRUE(peer().provisionSucceeds("token-new"));
    for (rig::FileKind kind : rig::kFileKinds) {
        if (kind == rig::FileKind::Regular)
            continue; // read, so nothing is provisioned
        SCOPED_TRACE(rig::describe(kind));
        for (const std::string& p :
             {tokenFile(), rig::linkTarget(tokenFile()), tokenFile() + ".invalid"})
            std::filesystem::remove_all(p);
        rig::placeFile(kind, tokenFile(), "token-A", limit);
        const size_t from = logs().text().size();
        {
            rig::FifoRelease release(tokenFile());
            connectOnce("token-new");
        }
        const std::string lines = logs().text().substr(from);
        const std::string why = rig::refusal(kind, limit);
        if (!why.empty()) {
            EXPECT_NE(
                lines.find("WARN: Could not load from file : " + tokenFile() + " (" + why + ")"),
                std::string::npos)
                << lines;
        }
        EXPECT_TRUE(
            rig::savedOverPlaced(kind, tokenFile(), "token-A", limit, "token-new", true, 0600));
        std::filesystem::remove(tokenFile() + ".invalid"); // the copy kept aside
        EXPECT_TRUE(rig::leftovers(tokenFile()).empty());
    }
}

TEST_F(ClientTest, RefusedTokenIsReportedAndKept) {
    ASSERT_TRUE(rig::writeFile(tokenFile(), "token-gone"));
    Events events;
    Client client;
    configure(client);
    record(client, events);
    client.connect();
    ASSERT_TRUE(events.waitCount("deleted", 1));
    EXPECT_TRUE(peer().waitRefused("token-gone"));
    EXPECT_EQ(events.count("connectFailed"), 0u);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(rig::readFile(tokenFile()), "token-gone");
    EXPECT_EQ(sessionsOf("provision"), 0);
    client.disconnect();
}

// A token file the daemon would not have written, for any reason (what it
// holds, or who could have put it there), is no token: it is kept aside as
// found and the device is provisioned again.
TEST_F(ClientTest, TokenFileNotOfTheDaemonIsKeptAndProvisionedAgain) {
    const kept::File& file = kept::file(".token");
    ASSERT_TRUE(peer().provisionSucceeds("token-new"));
    struct Case {
        std::string label;
        std::string content;           // "" for a link to the good one
        std::function<void()> arrange; // after the file is written
    };
    std::vector<Case> cases;
    for (kept::Refusal refusal : kept::kRefusals)
        if (refusal == kept::Refusal::Kind || !file.content(refusal).empty())
            cases.push_back({kept::describe(refusal), file.content(refusal), nullptr});
    const std::string other = tokenFile() + "-other-name";
    cases.push_back({"another user's, mode 0666", file.good, [&] {
                         ASSERT_EQ(::chown(tokenFile().c_str(), 65534, 65534), 0);
                         ASSERT_EQ(::chmod(tokenFile().c_str(), 0666), 0);
                     }});
    cases.push_back({"writable by the group", file.good,
                     [&] { ASSERT_EQ(::chmod(tokenFile().c_str(), 0620), 0); }});
    cases.push_back({"a second name", file.good,
                     [&] { ASSERT_EQ(::link(tokenFile().c_str(), other.c_str()), 0); }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::string& p :
             {tokenFile(), rig::linkTarget(tokenFile()), tokenFile() + ".invalid", other})
            std::filesystem::remove_all(p);
        if (c.content.empty())
            rig::placeFile(rig::FileKind::Link, tokenFile(), file.good, file.limit);
        else
            ASSERT_TRUE(rig::writeFile(tokenFile(), c.content, 0600));
        if (c.arrange)
            c.arrange();
        const size_t refused = peer().refused().size();
        { connectOnce("token-new"); }
        // Never offered: the server refused no login.
        EXPECT_EQ(peer().refused().size(), refused);
        EXPECT_EQ(sessionsOf(file.good), 0);
        EXPECT_EQ(rig::readFile(tokenFile()), "token-new");
        if (c.content.empty())
            EXPECT_EQ(rig::readFile(rig::linkTarget(tokenFile())), file.good);
        else
            EXPECT_EQ(rig::readFile(tokenFile() + ".invalid"), c.content);
        std::filesystem::remove(tokenFile() + ".invalid");
    }
    std::filesystem::remove(other);
}

// A second refusal of the token file loses neither copy: the refused file
// takes the next free kept name; with every kept name taken it is left as
// found, and the provisioned token serves this run only.
TEST_F(ClientTest, RefusedTokenFileLosesNoEarlierCopy) {
    const kept::File& file = kept::file(".token");
    const std::string placed = file.content(kept::Refusal::NotWritten);
    ASSERT_TRUE(peer().provisionSucceeds("token-new"));
    auto clear = [this] {
        std::filesystem::remove(tokenFile());
        for (int n = 0; n <= Utils::kKeptCopies; ++n)
            std::filesystem::remove_all(kept::keptName(tokenFile(), n));
    };
    for (kept::Earlier earlier : kept::kEarlier) {
        SCOPED_TRACE(kept::describe(earlier));
        clear();
        kept::placeEarlier(earlier, tokenFile());
        ASSERT_TRUE(rig::writeFile(tokenFile(), placed, 0600));
        { connectOnce("token-new"); }
        EXPECT_TRUE(kept::earlierKept(earlier, tokenFile()));
        if (earlier == kept::Earlier::AllTaken) {
            EXPECT_EQ(rig::readFile(tokenFile()), placed);
            continue;
        }
        EXPECT_EQ(
            rig::readFile(kept::keptName(tokenFile(), earlier == kept::Earlier::None ? 0 : 1)),
            placed);
        EXPECT_EQ(rig::readFile(tokenFile()), "token-new");
    }
    clear();
}

struct ProvisioningCase {
    std::string name;
    std::function<bool(rig::ThingsboardPeer&)> arrange;
    int waitMs; // 0: the client's own limit
    std::string log;
};

void PrintTo(const ProvisioningCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedProvisioningTest : public ClientTest,
                               public ::testing::WithParamInterface<ProvisioningCase> {};

TEST_P(FailedProvisioningTest, IsRetriedFiveSecondsLater) {
    ASSERT_TRUE(GetParam().arrange(peer()));
    Events events;
    Client client;
    configure(client);
    if (GetParam().waitMs > 0)
        client.setProvisionWaitMs(GetParam().waitMs);
    record(client, events);
    client.connect();
    EXPECT_EQ(events.details("connectFailed"), std::vector<std::string>{"Not provisioned"});
    EXPECT_TRUE(logs().contains(GetParam().log));
    EXPECT_FALSE(rig::fileExists(tokenFile()));
    SteadyClock::time_point failed = SteadyClock::now();

    ASSERT_TRUE(peer().provisionSucceeds("token-new"));
    ASSERT_TRUE(events.waitCount("connected", 1, 15s));
    EXPECT_GE(secondsSince(failed), 4.5);
    EXPECT_EQ(provisioningRequests(), 2);
    EXPECT_EQ(rig::readFile(tokenFile()), "token-new");
    EXPECT_EQ(events.count("connectFailed"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailedProvisioningTest,
    ::testing::Values(
        ProvisioningCase{"Refused",
                         [](rig::ThingsboardPeer& p) { return p.provisionFails("Bad secret"); }, 0,
                         "ERROR: Provisioning failed : (FAILURE) Bad secret"},
        // Long enough for the provisioning connection to come up.
        ProvisioningCase{"Silent", [](rig::ThingsboardPeer& p) { return p.provisionSilent(); },
                         4000, "ERROR: Provisioning not completed in 4000 ms"},
        // Saved, it would be read back as "token" and refused for good.
        ProvisioningCase{"TokenWithABlank",
                         [](rig::ThingsboardPeer& p) {
                             return p.provisionAnswers(
                                 R"({"status":"SUCCESS","credentialsType":"ACCESS_TOKEN",)"
                                 R"("credentialsValue":"token with-blank"})");
                         },
                         0, "ERROR: Provisioning failed : the access token holds blanks"}),
    [](const ::testing::TestParamInfo<ProvisioningCase>& info) { return info.param.name; });

TEST_F(ClientTest, MissingSettingsAreReported) {
    Events noUrlEvents, noNameEvents;
    Client noUrl;
    noUrl.setName(name());
    record(noUrl, noUrlEvents);
    noUrl.connect();
    EXPECT_EQ(noUrlEvents.details("connectFailed"), std::vector<std::string>{"URL is empty"});
    EXPECT_FALSE(noUrl.connectTimer.running());

    Client noName;
    noName.setUrl(peer().address());
    record(noName, noNameEvents);
    noName.connect();
    ASSERT_TRUE(noNameEvents.waitCount("connectFailed", 2, 10s)); // retried
    EXPECT_EQ(noNameEvents.details("connectFailed").front(), "Device name (or uuid) is empty");
    noName.disconnect();
    EXPECT_FALSE(noName.connectTimer.running());

    EXPECT_EQ(noUrlEvents.count("connectFailed"), 1u);
    EXPECT_EQ(sessionsOf("provision"), 0);
}

TEST_F(ClientTest, AsksForAttributesFiveSecondsAfterEachConnection) {
    peer().setSharedAttributes({{"interval", 30}, {"mode", "eco"}});
    Events events;
    std::unique_ptr<Client> client = connectedClient(events);
    SteadyClock::time_point connected = SteadyClock::now();
    client->connect(); // connected already: nothing happens

    auto request = publication("v1/devices/me/attributes/request/1", 10s);
    ASSERT_TRUE(request.has_value());
    EXPECT_GE(secondsSince(connected), 4.5);
    EXPECT_EQ(request->payload, "{}");
    ASSERT_TRUE(events.waitCount("attributes", 1));
    EXPECT_EQ(events.details("attributes").front(), R"({"interval":30,"mode":"eco"})");
    EXPECT_EQ(sessionsOf("token-A"), 1);

    // The server drops the connection; it comes back and asks again.
    ASSERT_TRUE(peer().drop("token-A"));
    ASSERT_TRUE(events.waitCount("disconnected", 1));
    ASSERT_TRUE(events.waitCount("connected", 2, 20s));
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(publication("v1/devices/me/attributes/request/2", 10s).has_value());
    EXPECT_EQ(sessionsOf("token-A"), 2);
}

TEST_F(ClientTest, ServesTheRemoteShell) {
    const std::string home = Utils::getAppPath();
    const std::string before = Utils::getCurrPath();
    const std::string sleeper = proctest::uniqueSleep(dir());
    Events events;
    std::unique_ptr<Client> client = connectedClient(events);

    std::vector<std::string> version = String::split(rig::readFile("/proc/version"), " ");
    ASSERT_GE(version.size(), 3u);
    EXPECT_EQ(rpc("getTermInfo", json::object()),
              (json{{"cwd", home}, {"platform", version[0]}, {"release", version[2]}}));

    const json ok = {{"error", ""}, {"ok", true}, {"qos", 0}};
    EXPECT_EQ(rpc("sendCommand", {{"command", "echo hello; echo world"}}), ok);
    EXPECT_EQ(commandOutput(home), "hello\nworld");
    std::optional<json> again = rpc("getCommandStatus", json::object());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["data"], json::parse(R"([{"stdout":""}])"));
    EXPECT_EQ((*again)["done"], true);

    // A failing command hands its output over as the error.
    EXPECT_EQ(rpc("sendCommand", {{"command", "cd /nonexistent-wendro"}}),
              (json{{"error", "No such file or directory"}, {"ok", false}, {"qos", 0}}));

    // "cd" moves the remote shell, never the daemon.
    EXPECT_EQ(rpc("sendCommand", {{"command", "cd " + dir()}}), ok);
    EXPECT_EQ((*rpc("getTermInfo", json::object()))["cwd"], dir());
    EXPECT_EQ(Utils::getCurrPath(), before);
    EXPECT_EQ(rpc("sendCommand", {{"command", "pwd"}}), ok);
    EXPECT_EQ(commandOutput(dir()), dir());
    EXPECT_EQ(rpc("sendCommand", {{"command", "exit"}}), ok);
    EXPECT_EQ((*rpc("getTermInfo", json::object()))["cwd"], home);

    // A long command is left running, then stopped.
    EXPECT_EQ(rpc("sendCommand", {{"command", sleeper + " 30"}}), ok);
    EXPECT_TRUE(rig::waitUntil([&] { return proctest::processesOf(sleeper) == 1; }));
    EXPECT_EQ((*rpc("getCommandStatus", json::object()))["done"], false);
    EXPECT_EQ(rpc("terminateCommand", json::object()), (json{{"ok", true}, {"qos", 0}}));
    EXPECT_TRUE(rig::waitUntil([&] { return proctest::processesOf(sleeper) == 0; }));
    EXPECT_EQ((*rpc("getCommandStatus", json::object()))["done"], true);
    EXPECT_EQ(rpc("terminateCommand", json::object()), (json{{"ok", true}, {"qos", 0}}));

    // Without a command, and for methods the client does not serve, no reply.
    EXPECT_FALSE(rpc("sendCommand", {{"cmd", "ls"}}, 0ms).has_value());
    int badId = lastRpcId();
    EXPECT_FALSE(rpc("reboot", {{"delay", 1}}, 0ms).has_value());
    int otherId = lastRpcId();
    ASSERT_TRUE(rpc("getTermInfo", json::object()).has_value()); // both were handled by now
    for (int id : {badId, otherId})
        EXPECT_FALSE(publication("v1/devices/me/rpc/response/" + std::to_string(id), 0ms));
    EXPECT_TRUE(logs().contains("ERROR: Could not process RPC request : "
                                "[json.exception.out_of_range.403] key 'command' not found"));
    EXPECT_EQ(events.details("rpc"),
              std::vector<std::string>{"reboot " + std::to_string(otherId) + R"( {"delay":1})"});
    EXPECT_TRUE(fakeCalls("killall").empty());
    EXPECT_EQ(Utils::getCurrPath(), before);
}

TEST_F(ClientTest, TurnsTheServerTimeIntoAnEventAndCountsTheTraffic) {
    ASSERT_TRUE(peer().setTime(1700000000));
    Events events;
    std::unique_ptr<Client> client = connectedClient(events);
    client->getTime();
    ASSERT_TRUE(events.waitCount("time", 1));
    EXPECT_EQ(events.details("time").front(), "1700000000");
    auto request = publication("v1/devices/me/rpc/request/1");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->payload, R"({"method":"getTime","params":null})");

    struct Case {
        std::string payload, time; // no time: ignored
    } cases[] = {
        {R"({"method":"getTime","params":{"time":1.7e9}})", ""},
        {R"({"method":"getTime","params":{"time":"1700000000"}})", ""},
        {R"({"method":"getTime","params":[1700000000]})", ""},
        {R"({"method":"getTime"})", ""},
        {R"({"method":"getDate","params":{"time":5}})", ""},
        {R"({"method":"getTime","params":{"time":-5}})", "-5"},
        {R"({"method":"getTime","params":{"time":17}})", "17"},
    };
    std::vector<std::string> expected{"1700000000"};
    for (const Case& c : cases) {
        ASSERT_TRUE(peer().send("token-A", "v1/devices/me/rpc/response/9", c.payload));
        if (!c.time.empty())
            expected.push_back(c.time);
    }
    ASSERT_TRUE(events.waitCount("time", expected.size()));
    EXPECT_EQ(events.details("time"), expected);

    auto counted = [&] { return client->connector().stats().day(Date::currentDate()); };
    EXPECT_TRUE(rig::waitUntil([&] {
        return counted().txBytes == peer().bytesSentBy("token-A") &&
               counted().rxBytes == peer().bytesReceivedBy("token-A");
    })) << counted().toJson().dump();
    client.reset();
    // The statistics file under the home directory holds the same counts.
    json saved = json::parse(rig::readFile(statisticsFile()))[today()];
    EXPECT_TRUE(rig::waitUntil([&] {
        return saved["txBytes"] == peer().bytesSentBy("token-A") &&
               saved["rxBytes"] == peer().bytesReceivedBy("token-A");
    })) << saved.dump();
}

class ConnectInFlightTest : public ClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectInFlightTest, EndsWhenTheClientIsDisconnectedOrGoes) {
    const bool destroy = GetParam();
    ASSERT_TRUE(peer().provisionSilent());
    Events events;
    auto client = std::make_unique<Client>();
    configure(*client);
    record(*client, events);
    Client* raw = client.get();
    std::future<void> connecting = std::async(std::launch::async, [raw] { raw->connect(); });
    ASSERT_TRUE(rig::waitUntil([&] { return provisioningRequests() == 1; }));
    if (destroy) {
        client.reset();
    } else {
        client->disconnect();
    }
    EXPECT_EQ(connecting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(events.count("connectFailed"), 0u);
    if (!destroy) {
        EXPECT_FALSE(client->connectTimer.running());
    }
    EXPECT_FALSE(rig::fileExists(tokenFile()));
}

INSTANTIATE_TEST_SUITE_P(Ways, ConnectInFlightTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Destroyed" : "Disconnected";
                         });

// The daemon makes a client's first attempt on a thread of its own: a
// disconnect once that start has returned (the Device broker lost, the client
// replaced) holds, however late the thread gets to run.
TEST_F(ClientTest, DisconnectAfterABackgroundConnectHolds) {
    ASSERT_TRUE(peer().provisionSucceeds("token-new"));
    Events events;
    auto client = std::make_shared<Client>();
    configure(*client);
    record(*client, events);
    Client::connectInBackground(client);
    client->disconnect();
    // The attempt is over once its thread has let go of the client.
    ASSERT_TRUE(rig::waitUntil([&] { return client.use_count() == 1; }));
    EXPECT_EQ(provisioningRequests(), 0);
    EXPECT_FALSE(rig::fileExists(tokenFile()));
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->connectTimer.running());
}

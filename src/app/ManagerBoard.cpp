/*
 * Connects the inspector service to the manager and carries its figures, log upload and NTP state
 * outward. initInspector connects every inspector signal to an on… handler before it stores and
 * starts the service; each handler then publishes to the management client and sends telemetry or
 * attributes to ThingsBoard. Command handlers get the service through inspectorFor, which has
 * already answered the sender when there is none. oweBoardFigures and onInspectorStatsUpdated
 * share m_boardFiguresOwed, so the board's first real figures are sent once, by whichever of them
 * clears the flag.
 */
#include "Manager.h"
#include "Thread.h"

#include "BoardService.h"
#include "Client.h"

#include "DateTime.h"
#include "String.h"

namespace tuvik {

namespace {
const char* const kNoInspector = "No inspector instance. Cannot complete request.";

// Substring test, not a whole-word one: in handleStatsGetCommand the first branch whose text
// occurs anywhere in the command wins.
bool names(const std::string& command, const char* item) {
    return command.find(item) != std::string::npos;
}

// The six NTP settings as ThingsBoard shared attributes.
json ntpAttributes(const Inspector::NtpConfig& ntp) {
    // The same keys readClockNtpConfig reads from the server, so what goes out here can come back
    // unchanged.
    return json{{"config.clock.ntp.enabled", ntp.enabled},
                {"config.clock.ntp.server", ntp.config.server},
                {"config.clock.ntp.fallback", ntp.config.fallback},
                {"config.clock.ntp.pollIntervalMinSec", ntp.config.pollIntervalMinSec},
                {"config.clock.ntp.pollIntervalMaxSec", ntp.config.pollIntervalMaxSec},
                {"config.clock.ntp.rootDistanceMaxSec", ntp.config.rootDistanceMaxSec}};
}
// The board's figures as telemetry keys.
void addBoardFigures(json& telemetry, const Inspector::Statistics& stats) {
    // The fallback branch of appendInspectorTelemetry writes these three keys itself.
    telemetry["state_device_memory"] = stats.memory.toJson();
    telemetry["state_device_disks"] = stats.disks.toJson();
    telemetry["state_device_cpu"] = stats.cpu.toJson();
}
} // namespace

void Manager::initInspector() {
    log(Log::Info, "Initializing Inspector Manager");
    // Ended through Inspector::Manager::deleteDerived rather than a plain delete.
    std::shared_ptr<Inspector::Manager> created(new Inspector::Manager(config),
                                                &Inspector::Manager::deleteDerived);
    created->statsUpdated.connect(
        [this] { guarded("inspector statistics", [this] { onInspectorStatsUpdated(); }); });
    created->netStatsUpdated.connect([this](const std::map<std::string, Network::Stats>& deltas) {
        guarded("inspector network statistics", [&] { onInspectorNetStatsUpdated(deltas); });
    });
    created->uploadLogsProgress.connect([this](const std::string& text) {
        guarded("log upload progress", [&] { onInspectorUploadLogsProgress(text); });
    });
    created->uploadLogsComplete.connect([this](bool ok, const std::string& text) {
        guarded("log upload complete", [&] { onInspectorUploadLogsComplete(ok, text); });
    });
    created->ntpStatusChanged.connect([this](const Inspector::NtpStatus& status) {
        guarded("NTP status", [&] { onInspectorNtpStatusChanged(status); });
    });
    created->ntpConfigChanged.connect([this](const Inspector::NtpConfig& ntp) {
        guarded("NTP configuration", [&] { onInspectorNtpConfigChanged(ntp); });
    });
    created->ntpSyncComplete.connect(
        [this](bool ok, const std::string& message, const std::string& rpcId) {
            guarded("NTP sync", [&] { onInspectorNtpSyncComplete(ok, message, rpcId); });
        });
    {
        // Stored before run and before addClockSource: the NTP source is built from
        // inspectorInstance, which would find nothing earlier, and handlers that ask for the
        // service find it once the service reports.
        std::lock_guard<CountedMutex> lock(m_components);
        inspector = created;
    }
    created->run(false);
    addClockSource("ntp");
}

json Manager::makeStatsMessage() {
    // Stays null when there is neither service nor client; with only a client, it holds the
    // "thingsboard" key alone.
    json stats;
    std::shared_ptr<Inspector::Manager> service = inspectorInstance();
    if (service)
        stats = service->statistics().toJson();
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (tb)
        stats["thingsboard"] = tb->connector().stats().day(Date::currentDate()).toJson();
    return stats;
}

bool Manager::appendInspectorTelemetry(json& telemetry) {
    std::shared_ptr<Inspector::Manager> service = inspectorInstance();
    if (service) {
        bool measured = false;
        // The return value is what statistics reports through `measured`, not whether the service
        // exists.
        addBoardFigures(telemetry, service->statistics(&measured));
        Inspector::NtpStatus ntp = service->ntpStatus();
        telemetry["clock.ntp.sync"] = ntp.synced;
        telemetry["clock.ntp.details"] = ntp.details.toJson();
        return measured;
    }
    // Without a service the figures are read on the spot and count as measured; NTP is reported
    // unsynced with empty details.
    telemetry["state_device_memory"] = Memory::Stats().toJson();
    telemetry["state_device_disks"] = Disks::List().toJson();
    telemetry["state_device_cpu"] = CPU().toJson();
    telemetry["clock.ntp.sync"] = false;
    telemetry["clock.ntp.details"] = Inspector::NTP::SyncInfo().toJson();
    return true;
}

bool Manager::boardFiguresIn() {
    std::shared_ptr<Inspector::Manager> service = inspectorInstance();
    // With no service nothing will come later, so nothing is owed.
    return !service || service->measured();
}

void Manager::oweBoardFigures() {
    // After the transmission has gone out, so that the figures reach the
    // server after its empty ones. They may have come meanwhile, their slot
    // finding nothing owed yet: then they go from here.
    m_boardFiguresOwed = true;
    // exchange makes this and onInspectorStatsUpdated race for a single send: whichever clears the
    // flag first sends, and the other finds false.
    if (boardFiguresIn() && m_boardFiguresOwed.exchange(false))
        sendBoardFigures();
}

void Manager::sendBoardFigures() {
    std::shared_ptr<Inspector::Manager> service = inspectorInstance();
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    // Not connected, the next connection's full transmission carries them.
    if (!service || !tb || !tb->isConnected())
        return;
    json telemetry = json::object();
    // Only the board keys; NTP state goes through its own attribute messages.
    addBoardFigures(telemetry, service->statistics());
    log(Log::Info, "Sending the board's first figures to Thingsboard");
    tb->sendTelemetry(telemetry);
}

void Manager::appendClockNtpConfig(json& shared) {
    std::shared_ptr<Inspector::Manager> service = inspectorInstance();
    if (!service)
        return;
    json attributes = ntpAttributes(service->ntpConfig());
    // Keys already in `shared` with the same name are overwritten.
    for (auto it = attributes.begin(); it != attributes.end(); ++it)
        shared[it.key()] = it.value();
}

std::shared_ptr<Inspector::Manager> Manager::inspectorFor(const MQTT::Message& message) {
    std::shared_ptr<Inspector::Manager> service = inspectorInstance();
    if (!service)
        handleError(message, -1, kNoInspector);
    return service;
}

void Manager::handleStatsGetCommand(const MQTT::Message& message) {
    std::shared_ptr<Inspector::Manager> service = inspectorFor(message);
    if (!service)
        return;
    const std::string command = message.command();
    json data;
    // "stats/get" is tested first and answers with the whole stats message; the others pick a
    // single section.
    if (names(command, "stats/get")) {
        data = makeStatsMessage();
    } else if (names(command, "/memory/")) {
        data = service->statistics().memory.toJson();
    } else if (names(command, "/disks/")) {
        data = service->statistics().disks.toJson();
    } else if (names(command, "/cpu/")) {
        data = service->statistics().cpu.toJson();
    } else if (names(command, "/thingsboard/")) {
        std::shared_ptr<Thingsboard::Client> tb = thingsboard();
        if (tb)
            data = tb->connector().stats().day(Date::currentDate()).toJson();
    } else {
        // Left unanswered, an RPC caller would wait for ever.
        handleError(message, -1, "Unsupported command");
        return;
    }
    // A non-RPC request with nothing to report gets nothing back, while an RPC is answered even
    // with null.
    if (data.is_null() && !message.isRpc())
        return;
    // The reply topic is the command up to "/get", e.g. "stats/memory/get" becomes "stats/memory";
    // without "/get", find gives npos and the whole command is kept.
    answer(message, data, command.substr(0, command.find("/get")), false);
}

void Manager::handleLogsUploadCommand(const MQTT::Message& message) {
    std::shared_ptr<Inspector::Manager> service = inspectorFor(message);
    if (!service)
        return;
    service->sendMsg(Inspector::UploadLogs{objectPayload(message, true)});
    // Acknowledges the request once it is posted; the upload's outcome comes later through
    // uploadLogsComplete.
    acknowledge(message);
}

void Manager::handleClockNtpSyncCommand(const MQTT::Message& message) {
    std::shared_ptr<Inspector::Manager> service = inspectorFor(message);
    if (!service)
        return;
    // The empty id for a non-RPC request makes onInspectorNtpSyncComplete answer no one.
    service->sendMsg(Inspector::NtpSync{message.isRpc() ? message.rpcId() : ""});
}

void Manager::handleClockNtpStatusGetCommand(const MQTT::Message& message) {
    std::shared_ptr<Inspector::Manager> service = inspectorFor(message);
    if (!service)
        return;
    log(Log::Info, "Getting Clock NTP status");
    answer(message, service->ntpStatus().toJson(), "clock/ntp/status", false);
}

void Manager::handleClockNtpConfigGetCommand(const MQTT::Message& message) {
    std::shared_ptr<Inspector::Manager> service = inspectorFor(message);
    if (!service)
        return;
    log(Log::Info, "Getting Clock NTP configuration");
    answer(message, service->ntpConfig().toJson(), "clock/ntp/config", false);
}

void Manager::handleClockNtpConfigSetCommand(const MQTT::Message& message) {
    std::shared_ptr<Inspector::Manager> service = inspectorFor(message);
    if (!service)
        return;
    log(Log::Info, "Setting Clock NTP configuration");
    // The settings start from the defaults; a request that leaves out
    // "enabled" must not switch NTP off.
    Inspector::NtpConfig ntp;
    ntp.enabled = service->ntpConfig().enabled;
    ntp.fromJson(objectPayload(message));
    service->sendMsg(ntp);
    acknowledge(message);
}

void Manager::onInspectorStatsUpdated() {
    if (management())
        publish("stats", makeStatsMessage(), false);
    // Pairs with oweBoardFigures: figures owed before this update are sent now that real ones
    // exist.
    if (m_boardFiguresOwed.exchange(false))
        sendBoardFigures();
}

void Manager::onInspectorNetStatsUpdated(const std::map<std::string, Network::Stats>& deltas) {
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (!tb)
        return;
    json telemetry = json::object();
    for (const auto& entry : deltas) {
        // An interface "eth0" gives the keys "network.stats.eth0.rx" and "network.stats.eth0.tx".
        const std::string prefix = String::format("network.stats.%s.", entry.first.c_str());
        telemetry[prefix + "rx"] = entry.second.rx;
        telemetry[prefix + "tx"] = entry.second.tx;
    }
    // Checked first so the telemetry is serialized for its size only when the line will be logged.
    if (Log::enabled(Log::Info))
        log(Log::Info, "Sending network interface statistics to Thingsboard : %d byte(s)",
            static_cast<int>(compact(telemetry).size()));
    tb->sendTelemetry(telemetry);
}

void Manager::onInspectorUploadLogsProgress(const std::string& text) {
    if (management())
        publish("logs/upload/progress", json{{"message", text}}, false);
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (tb)
        tb->sendTelemetry(json{{"state_inspector_logUploadEvent", text}});
}

void Manager::onInspectorUploadLogsComplete(bool ok, const std::string& text) {
    if (management())
        publish("logs/upload/complete", json{{"message", text}, {"result", ok}}, false);
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    // The ok flag reaches only the management client; ThingsBoard sees the text under the progress
    // key.
    if (tb)
        tb->sendTelemetry(json{{"state_inspector_logUploadEvent", text}});
}

void Manager::onInspectorNtpStatusChanged(const Inspector::NtpStatus& status) {
    if (management())
        publish("clock/ntp/status", status.toJson(), false);
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (!tb)
        return;
    // Only "enabled" goes in the shared group, under the key ntpAttributes and the server's
    // settings use.
    tb->sendAttributes(json{{"clock.ntp.sync", status.synced},
                            {"clock.ntp.details", status.details.toJson()},
                            {"shared", {{"config.clock.ntp.enabled", status.enabled}}}});
    tb->sendTelemetry(json{{"clock.ntp.event", status.toString()}});
}

void Manager::onInspectorNtpConfigChanged(const Inspector::NtpConfig& ntp) {
    if (management())
        publish("clock/ntp/config", ntp.toJson(), false);
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (!tb)
        return;
    tb->sendAttributes(json{{"shared", ntpAttributes(ntp)}});
    tb->sendTelemetry(json{{"clock.ntp.event", "NTP Config changed"}});
}

void Manager::onInspectorNtpSyncComplete(bool ok, const std::string& message,
                                         const std::string& rpcId) {
    // Only a sync started by an RPC carries an id and gets an answer.
    if (rpcId.empty())
        return;
    std::shared_ptr<MQTT::Client> client = management();
    if (!client)
        return;
    std::shared_ptr<Inspector::Manager> service = inspectorInstance();
    // A sync that succeeded but whose service has gone meanwhile is answered as an error carrying
    // the inspector's message.
    if (ok && service)
        client->publishRPCOk("clock/ntp/sync", rpcId, service->ntpStatus().toJson());
    else
        client->publishRPCError("clock/ntp/sync", rpcId, -1, message);
}

} // namespace tuvik

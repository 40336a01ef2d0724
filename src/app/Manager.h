#pragma once

#include "Config.h"
#include "DateTime.h"
#include "DeviceClient.h"
#include "DeviceProfile.h"
#include "MQTTAppClient.h"
#include "MsgService.h"
#include "Network.h"
#include "Thread.h"
#include "Timer.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Thingsboard {
class Client;
}
namespace Inspector {
class Manager;
struct NtpStatus;
struct NtpConfig;
} // namespace Inspector
namespace Update {
class Package;
class Updater;
namespace Sources {
class ThingsboardMQTT;
}
} // namespace Update
namespace tuvik {
namespace Clock {
class Manager;
class Source;
} // namespace Clock
} // namespace tuvik

// Queue messages of the Manager: 0 both package types, 1 software, 2 firmware.
struct CheckForUpdates {
    int type = 0;
};
struct InstallPendingUpdates {
    int type = 0;
};
// A reboot that did not take the board down: why, and the package whose
// install asked for it (none for a reboot after a long loss of ThingsBoard).
struct RebootEnded {
    std::shared_ptr<Update::Package> package;
    std::string why;
};
// The clock document to publish again, with the clock telemetry when `telemetry`.
struct PublishClock {
    bool telemetry = false;
};

namespace tuvik {

// The top object: owns the configuration and every long-lived component,
// serves the management bus and runs its message loop on the main thread.
class Manager : public MsgService<Manager> {
public:
    explicit Manager(const std::string& configPath);
    ~Manager() override;

    void onStart() override;

    void onMessage(const MQTT::Message& message);
    void onMessage(const json& values);
    void onMessage(const CheckForUpdates& check);
    void onMessage(const InstallPendingUpdates& install);
    void onMessage(const RebootEnded& ended);
    void onMessage(const PublishClock& publish);

    using Command = std::function<void(const MQTT::Message&)>;
    using CommandTable = std::map<std::string, Command>;

    CommandTable::const_iterator matchTopic(const std::string& command) const;

    json makeInfoMessage();
    json makeStatusMessage();
    json makeClockMessage();
    json makeStatsMessage();

    // The NTP settings of a ThingsBoard attribute message over `ntp`: keys
    // that are absent keep their fields; a value of the wrong type throws the
    // JSON library's type error.
    static void readClockNtpConfig(const json& attributes, Inspector::NtpConfig& ntp);
    // The other settings sections of such a message over the given settings,
    // as the attribute handler reads them; "deleted" names read as null.
    static json withDeleted(const json& attributes);
    static void readUpdateConfig(const json& attributes, Config::UpdateSettings& u);
    static void readInspectorConfig(const json& attributes, Config::InspectorSettings& i);
    static void readClockConfig(const json& attributes, Config::ClockSettings& c);
    // An attribute's value as the setting takes it, judged as a change from
    // the bus is (a whole float is its integer); std::invalid_argument when refused.
    static Variant settingFromServer(const json& value, const char* setting);
    // The sections of a "config/set" payload, in the order they were written:
    // std::invalid_argument for a text that is no JSON object;
    // std::length_error, unread, for one longer than the configuration file may be.
    static nlohmann::ordered_json readConfigSet(const std::string& payload);
    // The JSON object a command takes; std::invalid_argument for any other
    // payload, but an empty one where the object is `optional` (then null).
    static const json& objectPayload(const MQTT::Message& message, bool optional = false);

    Config& configuration() { return config; }

    // Slot of the reboot timer: ThingsBoard stayed away for too long.
    void rebootDevice();
    bool rebootDecided() const { return rebootInProgress.load(); }

private:
    void initConfig();
    void initManagementMqtt(const Config::MqttSettings& settings, int waitMs);
    void onMqttChanged(const Config::MqttSettings& settings);

    void onManagementMqttConnected();
    void onManagementMqttConnectFailed(const std::string& reason);
    void onManagementMqttDisconnected();
    void onManagementMqttMessageReceived(const MQTT::Message& message);

    void initDeviceClient(const Config::DeviceSettings& settings,
                          const std::shared_ptr<Device::Profile>& deviceProfile);
    void onDeviceConnected();
    void onDeviceDisconnected();
    void onDeviceDataChanged(const json& values);
    void onDeviceIgnitionChanged();
    void onDeviceRpcResponseReceived(const std::string& command, const std::string& id,
                                     const json& data);
    std::shared_ptr<Device::Client> device() const;

    // A new ThingsBoard client from the settings in force, asked for from
    // several threads (a device connection, a configuration change). One
    // thread builds at a time, and one asked for meanwhile follows it, so no
    // two replacements interleave; no caller waits.
    void initThingsboard();
    void buildThingsboard(const Config::ThingsboardSettings& settings);
    // Closes a replaced client without holding up the caller.
    void retireThingsboard(std::shared_ptr<Thingsboard::Client> previous);
    // Ends a replaced component on a detached thread, after `first`: its end
    // may wait for a broker or a tool, which no caller of the Manager's may.
    void retire(std::shared_ptr<void> previous, const char* what,
                std::function<void()> first = nullptr);
    // Starts the client's first attempt on a thread of its own.
    void connectThingsboard(std::shared_ptr<Thingsboard::Client> client);
    void onThingsboardClientConnected();
    void onThingsboardClientConnectFailed(const std::string& reason);
    void onThingsboardClientDisconnected();
    void onThingsboardClientDeleted();
    void onThingsboardAttributesReceived(const json& attributes);
    void onThingsboardRpcReceived(const std::string& method, const std::string& id,
                                  const json& params);
    std::shared_ptr<Thingsboard::Client> thingsboard() const;

    void sendDeviceData();
    void sendDeviceData(const json& document);
    // False when the board's figures it added were not taken yet.
    bool appendApplicationData(json& document);
    void appendUpdateConfig(json& shared);
    void appendInspectorConfig(json& shared);
    void appendProfileConfig(json& shared);
    void printThingsboardStatistics();
    void txDelay();
    void startDataTimer(int intervalSec);
    void onProfileChanged();
    static int random(int a, int b);

    void initSoftwareUpdater();
    void initFirmwareUpdater();
    std::shared_ptr<Update::Updater> makeUpdater(int type);
    void configureUpdater(Update::Updater& updater, int type, const Config::UpdateSettings& u);
    void onUpdateChanged(const Config::UpdateSettings& settings);
    // Takes the OTA sources of the current ThingsBoard client out of the
    // updaters and cuts them off their connector, then gives the updaters
    // new ones on the connector of the given client.
    void replaceOtaSources(Thingsboard::Client& client);
    void onUpdateAvailable(std::shared_ptr<Update::Package> package);
    void onUpdateProgress(std::shared_ptr<Update::Package> package, int percent,
                          const std::string& message);
    void onUpdateComplete(std::shared_ptr<Update::Package> package, bool ok,
                          const std::string& message);
    void publishUpdateStatus(int type);
    void publishUpdateProgress(const std::shared_ptr<Update::Package>& package, int percent,
                               const std::string& message);
    json makeUpdateStatus() const;
    void appendUpdateData(json& client) const;
    // The reboot rule of a lost or failed ThingsBoard connection.
    void startRebootTimerIfRequired();
    // The connected slot's part: the countdown ends with a connection.
    void stopRebootTimer();
    // Runs "reboot" five seconds from now on a thread of its own, unless a
    // reboot is under way already; checks and installs stop meanwhile. One
    // that leaves the board running comes back as RebootEnded.
    void startReboot(std::shared_ptr<Update::Package> package);

    void processApplicationConfig(const json& attributes);
    void processUpdateConfig(const json& attributes);
    void processInspectorConfig(const json& attributes);
    void processProfileConfig(const json& attributes);
    void processClockConfig(const json& attributes);
    void processClockNtpConfig(const json& attributes);

    void initInspector();

    void initClockManager();
    void addClockSource(const std::string& kind);
    void removeClockSource(const std::string& kind);
    void onClockChanged(const Config::ClockSettings& settings);
    // A new clock manager for changed settings, built after the old one has
    // gone (a GPS source waits for its broker then), off the caller's thread.
    void rebuildClock();
    // The first build, on the caller's thread; a rebuild asked for meanwhile
    // follows on a thread of its own, as every later one does.
    void startClock();
    void startClockRebuilds();
    void onClockSourceChanged(std::shared_ptr<tuvik::Clock::Source> old,
                              std::shared_ptr<tuvik::Clock::Source> current,
                              const std::string& reason);
    void onClockTimeChanged(DateTime time);
    void onClockSyncStateChanged();
    void appendClockConfig(json& shared);
    void appendClockTelemetry(json& telemetry);
    void sendClockConfig();
    void sendClockTelemetry();
    void applyClockUpdates();

    void onInspectorStatsUpdated();
    void onInspectorNetStatsUpdated(const std::map<std::string, Network::Stats>& deltas);
    void onInspectorUploadLogsProgress(const std::string& text);
    void onInspectorUploadLogsComplete(bool ok, const std::string& text);
    void onInspectorNtpStatusChanged(const Inspector::NtpStatus& status);
    void onInspectorNtpConfigChanged(const Inspector::NtpConfig& ntpConfig);
    void onInspectorNtpSyncComplete(bool ok, const std::string& message, const std::string& rpcId);
    // The statistics and NTP keys of a full transmission; false when the
    // service had not taken its first figures yet.
    bool appendInspectorTelemetry(json& telemetry);
    // Whether the inspection service has its first figures (or there is no
    // service, whose fallback figures are all there is).
    bool boardFiguresIn();
    // A full transmission went out before the figures were in: they follow
    // as soon as they are.
    void oweBoardFigures();
    void sendBoardFigures();
    void appendClockNtpConfig(json& shared);

    void subscribeToTopics();
    void handleError(const MQTT::Message& message, int code, const std::string& text);
    // Replies with data to an RPC, or publishes it on the state topic.
    void answer(const MQTT::Message& message, const json& data, const std::string& stateTopic,
                bool retained);
    void acknowledge(const MQTT::Message& message);

    void handleInfoGetCommand(const MQTT::Message& message);
    void handleStatusGetCommand(const MQTT::Message& message);
    void handleConfigGetCommand(const MQTT::Message& message);
    void handleConfigSetCommand(const MQTT::Message& message);
    void handleProfileGetCommand(const MQTT::Message& message);
    void handleProfileSetCommand(const MQTT::Message& message);
    void handleClockGetCommand(const MQTT::Message& message);
    void handleClockNtpConfigGetCommand(const MQTT::Message& message);
    void handleClockNtpConfigSetCommand(const MQTT::Message& message);
    void handleClockNtpStatusGetCommand(const MQTT::Message& message);
    void handleClockNtpSyncCommand(const MQTT::Message& message);
    void handleLogsUploadCommand(const MQTT::Message& message);
    void handleStatsGetCommand(const MQTT::Message& message);
    void handleUpdateCheckCommand(const MQTT::Message& message);
    void handleUpdateInstallCommand(const MQTT::Message& message);

    void publishInfo();
    void publishStatus();
    void publishConfig();
    void publishProfile();
    void publishClock();
    bool publish(const std::string& topic, const json& document, bool retained);

    // The component pointers are replaced on other threads: callers take a
    // copy under this lock and never hold it while emitting or waiting.
    std::shared_ptr<MQTT::Client> management() const;
    std::shared_ptr<Inspector::Manager> inspectorInstance() const;
    // The inspection service, or null after the request was refused for its absence.
    std::shared_ptr<Inspector::Manager> inspectorFor(const MQTT::Message& message);
    std::shared_ptr<tuvik::Clock::Manager> clockInstance() const;
    // Asked from the clock manager's own slots: a copy taken there could be
    // the last one during a rebuild and end the manager inside its emission.
    bool isClockInstance(const tuvik::Clock::Manager* manager) const;
    std::shared_ptr<Update::Updater> updater(int type) const;

    // Runs a slot body that may be called on any thread: nothing escapes it.
    void guarded(const char* what, const std::function<void()>& body);

    // A slot for a signal of a component that may be replaced: it calls the
    // Manager's handler, guarded, only while that component is still current.
    template <typename... Args>
    std::function<void(Args...)> whileCurrent(const std::function<bool()>& current,
                                              const char* what, void (Manager::*handler)(Args...)) {
        return [this, current, what, handler](Args... args) {
            if (current())
                guarded(what, [&] { (this->*handler)(args...); });
        };
    }

    // Compact JSON for log lines; bytes that are not UTF-8 are replaced.
    static std::string compact(const json& value);

    Config config;
    std::shared_ptr<MQTT::Client> mqttClient;
    std::shared_ptr<Thingsboard::Client> thingsboardClient;
    std::shared_ptr<Device::Profile> profile;
    std::shared_ptr<Device::Client> deviceClient;
    std::shared_ptr<Inspector::Manager> inspector;
    std::shared_ptr<tuvik::Clock::Manager> clockManager;
    std::shared_ptr<Update::Updater> softwareUpdater;
    std::shared_ptr<Update::Updater> firmwareUpdater;
    std::shared_ptr<Update::Sources::ThingsboardMQTT> softwareOtaSource;
    std::shared_ptr<Update::Sources::ThingsboardMQTT> firmwareOtaSource;
    Timer dataTimer;
    Timer installTimer;
    Timer rebootTimer;
    Timer txDelayTimer;
    CommandTable commands;
    // Set once a reboot is decided, cleared when it left the board running;
    // read by checks and installs on the Manager's thread.
    std::atomic<bool> rebootInProgress{false};
    // The package types whose install the reboot refused after it had been
    // taken (on download, at start): run once a reboot leaves the board
    // running. The Manager's thread only.
    int m_installsHeld = 0;
    // How the reboot's thread reaches the Manager: never once it has gone.
    struct RebootLink {
        CountedMutex lock;
        Manager* manager = nullptr;
    };
    std::shared_ptr<RebootLink> m_rebootLink = std::make_shared<RebootLink>();
    // A full transmission carried the empty figures of a service that had
    // not measured yet; its first figures go to ThingsBoard on their own.
    std::atomic<bool> m_boardFiguresOwed{false};
    // A config/set that replaces the management connection is answered by
    // the connection its request came in on first: a requester waiting there
    // would never see an answer sent by a new one (another broker, another
    // login, a login the broker refuses). Manager thread only.
    bool m_holdMqttChange = false;
    bool m_mqttChangeHeld = false;
    // The test and start of the reboot timer, from the ThingsBoard threads.
    CountedMutex m_rebootTimerLock;

    mutable CountedMutex m_components;

    // Sources added only to the manager in place, not to one being built.
    CountedMutex m_clockRebuild;
    // Clock rebuilds and ThingsBoard clients, each made one at a time (the
    // old clock manager's end included).
    OneAtATime m_clockBuilds;
    OneAtATime m_thingsboardBuilds;
    // Clock settings from the server, applied in arrival order by one worker.
    CountedMutex m_clockUpdates;
    std::deque<json> m_pendingClockUpdates;
    bool m_clockWorker = false;
};

} // namespace tuvik

/*
 * Builds the Manager, starts its components and keeps its management MQTT connection. The
 * constructor maps command topics to handler methods and sends timer and profile signals into
 * guarded slots. onStart brings the parts up in a fixed order, and the management bus comes
 * second. Each component pointer lives under m_components, and the accessors hand out copies. A
 * new management client takes the place of the old one when the mqtt section changes, and
 * whileCurrent drops the events of any client that is no longer the stored one. Incoming bus
 * messages go to the message queue, so their handlers run on the Manager's thread.
 */
#include "Manager.h"
#include "Thread.h"

#include "Client.h"

#include "Process.h"
#include "String.h"
#include "Utils.h"
#include "Version.h"

namespace tuvik {

namespace {
// The old management client may never report its end (a broker that vanished
// mid-close): the change of section goes on after this long.
constexpr int kDisconnectWaitMs = 5000;
// After a change of the mqtt section the Manager's loop waits this long for
// the new connection; the client keeps retrying on its own after that, and
// its connected slot subscribes and publishes whenever it comes up.
constexpr int kReconnectWaitMs = 15000;
// The device identifier command prints a serial number: a few bytes, at once.
constexpr size_t kIdentifierBytes = 4096;
constexpr int kIdentifierLimitSec = 5;
} // namespace

Manager::Manager(const std::string& configPath)
    : MsgService<Manager>("Manager", 100, 100), config(configPath), dataTimer(Timer::Periodic),
      installTimer(Timer::OneShot), rebootTimer(Timer::OneShot), txDelayTimer(Timer::OneShot) {
    // Turns a member handler into a Command that captures this, so the table, which the Manager
    // owns, never calls a handler of another object.
    auto bind = [this](void (Manager::*handler)(const MQTT::Message&)) {
        return Command([this, handler](const MQTT::Message& m) { (this->*handler)(m); });
    };
    // "stats/get" and "stats/+/get" share one handler; matchTopic decides which key an incoming
    // command finds.
    commands = {
        {"clock/get", bind(&Manager::handleClockGetCommand)},
        {"clock/ntp/config/get", bind(&Manager::handleClockNtpConfigGetCommand)},
        {"clock/ntp/config/set", bind(&Manager::handleClockNtpConfigSetCommand)},
        {"clock/ntp/status/get", bind(&Manager::handleClockNtpStatusGetCommand)},
        {"clock/ntp/sync", bind(&Manager::handleClockNtpSyncCommand)},
        {"config/get", bind(&Manager::handleConfigGetCommand)},
        {"config/set", bind(&Manager::handleConfigSetCommand)},
        {"info/get", bind(&Manager::handleInfoGetCommand)},
        {"logs/upload", bind(&Manager::handleLogsUploadCommand)},
        {"profile/get", bind(&Manager::handleProfileGetCommand)},
        {"profile/set", bind(&Manager::handleProfileSetCommand)},
        {"stats/+/get", bind(&Manager::handleStatsGetCommand)},
        {"stats/get", bind(&Manager::handleStatsGetCommand)},
        {"status/get", bind(&Manager::handleStatusGetCommand)},
        {"update/+/check", bind(&Manager::handleUpdateCheckCommand)},
        {"update/+/install", bind(&Manager::handleUpdateInstallCommand)},
    };
    rebootInProgress = false;
    // The reboot's thread reaches the Manager only through this link, and the destructor clears it
    // again under the link's lock.
    m_rebootLink->manager = this;
    // Cut after a few seconds: start-up waits for its first run.
    config.setCommandReader([](const std::string& command) {
        // Reads at most kIdentifierBytes within kIdentifierLimitSec; output from a command that
        // did not finish is thrown away, so a cut-off identifier is never taken.
        Process::Output out = Process::read(command, kIdentifierBytes, kIdentifierLimitSec);
        if (!out.complete)
            Log::error("[Manager] ERROR: Device identifier command did not end in %d sec(s)",
                       kIdentifierLimitSec);
        return out.complete ? out.text : std::string();
    });
    // Comes after the command reader is set because the identifier may be given as a command that
    // deviceUuid has to run.
    profile = std::make_shared<Device::Profile>(config.thingsboard().profile, config.deviceUuid());

    profile->changed.connect(
        [this] { guarded("profile changed", [this] { onProfileChanged(); }); });
    dataTimer.timeout.connect([this] { guarded("data timer", [this] { sendDeviceData(); }); });
    // Queues the install instead of running it in the timer's slot, so it runs on the Manager's
    // thread; type 0 covers both package types.
    installTimer.timeout.connect([this] { sendMsg(InstallPendingUpdates{0}); });
    rebootTimer.timeout.connect([this] { guarded("reboot timer", [this] { rebootDevice(); }); });
    txDelayTimer.timeout.connect([this] { guarded("transmit delay", [this] { txDelay(); }); });
}

Manager::~Manager() {
    {
        // Cleared under the same lock the reboot's thread takes, so that thread sees either a live
        // Manager or null, never one that is half destroyed.
        std::lock_guard<CountedMutex> lock(m_rebootLink->lock);
        m_rebootLink->manager = nullptr;
    }
    dataTimer.stop();
    installTimer.stop();
    rebootTimer.stop();
    txDelayTimer.stop();
}

// Each slot that may run on another thread goes through here: an exception, of any type, is logged
// under `what` and goes no further.
void Manager::guarded(const char* what, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: %s : %s", what, e.what());
    } catch (...) {
        log(Log::Error, "ERROR: %s : unknown exception", what);
    }
}

std::shared_ptr<MQTT::Client> Manager::management() const {
    std::lock_guard<CountedMutex> lock(m_components);
    return mqttClient;
}

std::shared_ptr<Inspector::Manager> Manager::inspectorInstance() const {
    std::lock_guard<CountedMutex> lock(m_components);
    return inspector;
}

std::shared_ptr<tuvik::Clock::Manager> Manager::clockInstance() const {
    std::lock_guard<CountedMutex> lock(m_components);
    return clockManager;
}

bool Manager::isClockInstance(const tuvik::Clock::Manager* manager) const {
    std::lock_guard<CountedMutex> lock(m_components);
    return clockManager.get() == manager;
}

// Type 2 is the firmware updater; every other value, 0 and 1 included, returns the software
// updater.
std::shared_ptr<Update::Updater> Manager::updater(int type) const {
    std::lock_guard<CountedMutex> lock(m_components);
    return type == 2 ? firmwareUpdater : softwareUpdater;
}

// The configuration slots are connected before any component exists. A waitMs of -1 blocks until
// the first management connection is up, and the first install pass runs 5 s later.
void Manager::onStart() {
    initConfig();
    // The daemon is of no use without its management bus: wait as long as it takes.
    initManagementMqtt(config.mqtt(), -1);
    startClock();
    initInspector();
    initSoftwareUpdater();
    initFirmwareUpdater();
    initDeviceClient(config.device(), profile);
    installTimer.start(5000);
}

void Manager::initConfig() {
    config.mqttChanged.connect([this](Config::MqttSettings settings) {
        guarded("mqtt configuration", [&] { onMqttChanged(settings); });
    });
    config.thingsboardChanged.connect([this](const Config::ThingsboardSettings&) {
        guarded("thingsboard configuration", [&] {
            log(Log::Info, "Thingsboard Configuration Changed");
            initThingsboard();
        });
    });
    config.deviceChanged.connect([this](Config::DeviceSettings settings) {
        guarded("device configuration", [&] {
            log(Log::Info, "Device Configuration Changed");
            // The new client subscribes, and the ThingsBoard client it brings
            // names its token, by the identifier in force.
            const std::string uuid = config.deviceUuid();
            // Only a profile whose identifier differs is renamed, and the info document is
            // published again after the new device client is in place.
            const bool renamed = profile && profile->deviceUuid() != uuid;
            if (renamed)
                profile->setDeviceUuid(uuid);
            initDeviceClient(settings, profile);
            if (renamed)
                publishInfo();
        });
    });
    config.updateChanged.connect([this](Config::UpdateSettings settings) {
        guarded("update configuration", [&] { onUpdateChanged(settings); });
    });
    // The inspection service reads its section afresh on every use.
    config.inspectorChanged.connect([this](Config::InspectorSettings settings) {
        guarded("inspector configuration", [&] {
            log(Log::Info, "Inspector Configuration Changed :\n%s", settings.toString().c_str());
        });
    });
    config.clockChanged.connect([this](Config::ClockSettings settings) {
        guarded("clock configuration", [&] { onClockChanged(settings); });
    });
}

void Manager::initManagementMqtt(const Config::MqttSettings& settings, int waitMs) {
    std::string clientId = String::format("%s_%s", kAppName, Utils::getProcessId().c_str());
    log(Log::Info, "Connecting to MQTT broker %s (Client ID: %s)",
        String::printable(config.mqtt().url).c_str(), clientId.c_str());

    auto client = std::make_shared<MQTT::Client>();
    client->setClientId(clientId);
    client->setUrl(settings.url);
    client->setUsername(settings.username);
    client->setPassword(settings.password);
    client->setKeepAlive(static_cast<unsigned>(settings.keepAliveSec));
    client->setBase(settings.base);
    client->setWill("status", "{ \"service\": false }");

    // Only the raw address is captured: the check compares identity, and a captured shared_ptr
    // would let the client's own slots keep it alive.
    MQTT::Client* raw = client.get();
    // Events of a client that has since been replaced are of no interest.
    auto current = [this, raw] { return management().get() == raw; };
    client->connected.connect(
        whileCurrent(current, "management connected", &Manager::onManagementMqttConnected));
    client->connectFailed.connect(whileCurrent(current, "management connect failed",
                                               &Manager::onManagementMqttConnectFailed));
    client->disconnected.connect(
        whileCurrent(current, "management disconnected", &Manager::onManagementMqttDisconnected));
    client->messageReceived.connect(
        whileCurrent(current, "management message", &Manager::onManagementMqttMessageReceived));

    // The swap happens under the lock, but the old client is released after it, so a destructor
    // that waits on its broker never blocks the other accessors.
    std::shared_ptr<MQTT::Client> previous;
    {
        std::lock_guard<CountedMutex> lock(m_components);
        previous = mqttClient;
        mqttClient = client;
    }
    previous.reset();
    client->connect();
    // Gives up after waitMs; the client keeps retrying, and onManagementMqttConnected does its
    // work whenever the connection comes up.
    client->connected.semaphore.Wait(waitMs);
}

void Manager::onMqttChanged(const Config::MqttSettings& settings) {
    // While a config/set is still answered on the old connection, the change is only recorded in
    // m_mqttChangeHeld, to be applied later.
    if (m_holdMqttChange) {
        m_mqttChangeHeld = true;
        return;
    }
    log(Log::Info, "MQTT Configuration Changed");
    std::shared_ptr<MQTT::Client> old = management();
    if (old) {
        // Counts left by earlier disconnections would end the wait at once.
        while (old->disconnected.semaphore.Wait(0)) {
        }
        // The wait below only happens if the client was connected; for one that never connected,
        // the bounded wait is skipped.
        bool wasConnected = old->isConnected();
        old->disconnect();
        if (wasConnected && !old->disconnected.semaphore.Wait(kDisconnectWaitMs))
            log(Log::Warning, "WARN: The old management connection did not report its end");
    }
    initManagementMqtt(settings, kReconnectWaitMs);
}

// Runs on every connection, including reconnections: it subscribes again and republishes each
// state document, so the broker always holds current ones.
void Manager::onManagementMqttConnected() {
    log(Log::Info, "Management MQTT Connected");
    subscribeToTopics();
    publishInfo();
    publishStatus();
    publishConfig();
    publishProfile();
    publishClock();
}

void Manager::onManagementMqttConnectFailed(const std::string& reason) {
    log(Log::Error, "ERROR: Management MQTT connection failed : %s",
        String::printable(reason).c_str());
}

void Manager::onManagementMqttDisconnected() {
    log(Log::Error, "ERROR: Management MQTT disconnected");
}

// Hands the message to the queue, so command handlers never run on the MQTT client's thread.
void Manager::onManagementMqttMessageReceived(const MQTT::Message& message) {
    sendMsg(message);
}

} // namespace tuvik

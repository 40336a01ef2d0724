#include "Manager.h"
#include "Thread.h"

#include "Client.h"
#include "FtpSource.h"
#include "Installer.h"
#include "Package.h"
#include "Process.h"
#include "String.h"
#include "ThingsboardSource.h"
#include "Updater.h"
#include "Utils.h"

#include <chrono>
#include <exception>
#include <sys/wait.h>
#include <thread>

namespace tuvik {

namespace {

// The shortest accepted rebootAfterDisconnectSec; smaller positive values are refused.
constexpr int kMinRebootAfterDisconnectSec = 1800;
constexpr auto kRebootDelay = std::chrono::seconds(5);
// reboot only asks the service manager; the board goes down afterwards, and
// the daemon's stop with it. Still running this long after reboot started,
// it did not.
constexpr auto kRebootLimit = std::chrono::seconds(60);
constexpr int kRebootLimitSec = static_cast<int>(kRebootLimit.count());

// Runs reboot after the delay. Returns only when the board stays up: why.
// A reboot the daemon's stop ended never returns (the runner holds it).
std::string rebootBoard() {
    // sleep_for goes on after an interruption with the time left.
    std::this_thread::sleep_for(kRebootDelay);
    const Process::Clock::time_point deadline = Process::Clock::now() + kRebootLimit;
    Process::Run run;
    run.argv = {"reboot"};
    run.deadline = deadline;
    const Process::Output out = Process::run(run);
    if (out.timedOut)
        return String::format("reboot did not end within %d s", kRebootLimitSec);
    if (!out.complete)
        return "reboot could not be run";
    if (!WIFEXITED(out.status))
        return String::format("reboot ended by signal %d", WTERMSIG(out.status));
    if (WEXITSTATUS(out.status) != 0)
        return String::format("reboot exited with %d", WEXITSTATUS(out.status));
    std::this_thread::sleep_until(deadline);
    return String::format("the board still runs %d s after reboot", kRebootLimitSec);
}

const char* typeWord(int type) {
    return type == Update::Package::Firmware ? "firmware" : "software";
}

int packageType(const std::string& command) {
    return command.find("firmware") != std::string::npos ? Update::Package::Firmware
                                                         : Update::Package::Software;
}

json versionOrNull(const std::shared_ptr<Update::Package>& pkg) {
    return pkg ? json(pkg->version()) : json(nullptr);
}

} // namespace

void Manager::initSoftwareUpdater() {
    log(Log::Info, "Initializing Software Update Manager");
    std::shared_ptr<Update::Updater> updater = makeUpdater(Update::Package::Software);
    updater->addSource(std::make_shared<Update::Sources::FTP>(config));
    {
        std::lock_guard<CountedMutex> lock(m_components);
        softwareUpdater = updater;
    }
    // May announce a package left pending by the last run, on this thread.
    updater->init();
}

void Manager::initFirmwareUpdater() {
    log(Log::Info, "Initializing Firmware Update Manager");
    std::shared_ptr<Update::Updater> updater = makeUpdater(Update::Package::Firmware);
    {
        std::lock_guard<CountedMutex> lock(m_components);
        firmwareUpdater = updater;
    }
    updater->init();
}

std::shared_ptr<Update::Updater> Manager::makeUpdater(int type) {
    auto updater = std::make_shared<Update::Updater>(
        type == Update::Package::Firmware ? "Firmware" : "Software");
    updater->updateAvailable.connect([this](std::shared_ptr<Update::Package> pkg) {
        guarded("update available", [&] { onUpdateAvailable(pkg); });
    });
    updater->progress.connect(
        [this](std::shared_ptr<Update::Package> pkg, int percent, const std::string& message) {
            guarded("update progress", [&] { onUpdateProgress(pkg, percent, message); });
        });
    updater->complete.connect(
        [this](std::shared_ptr<Update::Package> pkg, bool ok, const std::string& message) {
            guarded("update complete", [&] { onUpdateComplete(pkg, ok, message); });
        });
    configureUpdater(*updater, type, config.update());
    updater->setInstaller(std::make_shared<Update::Installers::Default>());
    return updater;
}

void Manager::configureUpdater(Update::Updater& updater, int type,
                               const Config::UpdateSettings& u) {
    const char* word = typeWord(type);
    updater.setStoragePath(Utils::combinePath(u.storage, word));
    updater.setStagePath(Utils::combinePath(u.staging, word));
    updater.setAllowDowngrade(u.allowDowngrade);
    updater.setDownloadLimit(u.downloadIntervalMin, u.downloadMaxRetries);
    updater.setWaitLimits(Update::Updater::kAnswerWaitMs,
                          Update::Updater::downloadWaitMs(u.ftpTimeoutSec));
}

void Manager::onUpdateChanged(const Config::UpdateSettings& settings) {
    if (Log::enabled(Log::Info))
        log(Log::Info, "Update Configuration Changed :\n%s", settings.toString().c_str());
    if (std::shared_ptr<Update::Updater> sw = updater(Update::Package::Software)) {
        log(Log::Info, "Configuring Software Update Manager");
        configureUpdater(*sw, Update::Package::Software, settings);
    }
    if (std::shared_ptr<Update::Updater> fw = updater(Update::Package::Firmware)) {
        log(Log::Info, "Configuring Firmware Update Manager");
        configureUpdater(*fw, Update::Package::Firmware, settings);
    }
}

void Manager::replaceOtaSources(Thingsboard::Client& client) {
    std::shared_ptr<Update::Sources::ThingsboardMQTT> oldSoftware, oldFirmware;
    std::shared_ptr<Update::Updater> sw, fw;
    {
        std::lock_guard<CountedMutex> lock(m_components);
        oldSoftware.swap(softwareOtaSource);
        oldFirmware.swap(firmwareOtaSource);
        sw = softwareUpdater;
        fw = firmwareUpdater;
    }
    // Cut off before the new ones load the notification queue the old ones
    // kept, and before their client goes: a running chunked download ends
    // as a lost connection, and nothing reaches them any more.
    if (oldSoftware) {
        if (sw)
            sw->removeSource(oldSoftware);
        oldSoftware->detach();
    }
    if (oldFirmware) {
        if (fw)
            fw->removeSource(oldFirmware);
        oldFirmware->detach();
    }
    auto newSoftware = std::make_shared<Update::Sources::ThingsboardMQTT>(
        Update::Package::Software, client.connector(), config);
    auto newFirmware = std::make_shared<Update::Sources::ThingsboardMQTT>(
        Update::Package::Firmware, client.connector(), config);
    {
        std::lock_guard<CountedMutex> lock(m_components);
        softwareOtaSource = newSoftware;
        firmwareOtaSource = newFirmware;
    }
    if (sw)
        sw->addSource(newSoftware);
    if (fw)
        fw->addSource(newFirmware);
}

void Manager::handleUpdateCheckCommand(const MQTT::Message& message) {
    sendMsg(CheckForUpdates{packageType(message.command())});
    acknowledge(message);
}

void Manager::handleUpdateInstallCommand(const MQTT::Message& message) {
    const int type = packageType(message.command());
    // The install message would only be dropped with a warning.
    if (rebootInProgress) {
        handleError(message, -1, "Reboot in progress");
        return;
    }
    std::shared_ptr<Update::Updater> target = updater(type);
    // Without an updater of that type there is nothing to refuse: the install
    // message finds nothing to do.
    if (target && !target->pending()) {
        handleError(message, -1, String::format("No pending %s update", typeWord(type)));
        return;
    }
    sendMsg(InstallPendingUpdates{type});
    acknowledge(message);
}

void Manager::onMessage(const CheckForUpdates& check) {
    if (rebootInProgress) {
        log(Log::Warning, "WARN: Reboot in progress. Aborting check.");
        return;
    }
    if (check.type == 0 || check.type == Update::Package::Software) {
        if (std::shared_ptr<Update::Updater> sw = updater(Update::Package::Software))
            sw->check();
    }
    if (check.type == 0 || check.type == Update::Package::Firmware) {
        if (std::shared_ptr<Update::Updater> fw = updater(Update::Package::Firmware))
            fw->check();
    }
}

void Manager::onMessage(const InstallPendingUpdates& install) {
    for (int type : {Update::Package::Software, Update::Package::Firmware}) {
        if (install.type != 0 && install.type != type)
            continue;
        std::shared_ptr<Update::Updater> target = updater(type);
        std::shared_ptr<Update::Package> pkg = target ? target->pending() : nullptr;
        if (!pkg)
            continue;
        // A reboot decided by the software install stops the firmware one too.
        if (rebootInProgress) {
            log(Log::Warning,
                "WARN: Reboot in progress. Aborting installation of pending %s update : %s",
                String::toUpper(typeWord(type)).c_str(), pkg->version().c_str());
            m_installsHeld |= type;
            continue;
        }
        target->install();
    }
}

void Manager::onUpdateAvailable(std::shared_ptr<Update::Package> package) {
    if (!package)
        return;
    publishUpdateProgress(package, 100, "Ready To Install");
    publishUpdateStatus(package->type());
    publishStatus();
    // Known by now, or never read here: this may be the Manager's thread.
    if (package->knownProperties().installOnDownload) {
        log(Log::Warning, "WARN: Installing update immediatelly (reason=update.properties).");
        sendMsg(InstallPendingUpdates{package->type()});
    }
    if (config.update().installOnDownload) {
        log(Log::Warning, "WARN: Installing update immediatelly (reason=configuration).");
        sendMsg(InstallPendingUpdates{package->type()});
    }
}

void Manager::onUpdateProgress(std::shared_ptr<Update::Package> package, int percent,
                               const std::string& message) {
    if (package)
        publishUpdateProgress(package, percent, message);
}

void Manager::onUpdateComplete(std::shared_ptr<Update::Package> package, bool ok,
                               const std::string& message) {
    if (!package)
        return;
    publishUpdateProgress(package, 100, message);
    publishUpdateStatus(package->type());
    publishStatus();
    if (!ok)
        return;
    if (package->knownProperties().rebootAfterUpdate || config.update().rebootAfterUpdate) {
        log(Log::Warning, "WARN: Rebooting system in 5 seconds");
        startReboot(package);
    }
}

void Manager::startReboot(std::shared_ptr<Update::Package> package) {
    // No install may start in the seconds before the reboot cuts it, and a
    // second reboot decided meanwhile is the one under way.
    if (rebootInProgress.exchange(true))
        return;
    try {
        std::thread([link = m_rebootLink, package]() {
            std::string why;
            try {
                why = rebootBoard();
            } catch (const std::exception& e) {
                why = e.what();
            } catch (...) {
                why = "unknown exception";
            }
            try {
                std::lock_guard<CountedMutex> lock(link->lock);
                if (link->manager)
                    link->manager->sendMsg(RebootEnded{package, why});
            } catch (...) {
                // Nothing may leave the thread.
            }
        }).detach();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not start the reboot : %s", e.what());
        rebootInProgress = false;
    }
}

void Manager::onMessage(const RebootEnded& ended) {
    log(Log::Error, "ERROR: Reboot did not happen : %s", ended.why.c_str());
    // Nothing is about to cut checks and installs any more.
    rebootInProgress = false;
    // What the reboot refused was meant to run: it runs now, not at the
    // next start.
    for (int type : {Update::Package::Software, Update::Package::Firmware}) {
        if ((m_installsHeld & type) == 0)
            continue;
        log(Log::Warning, "WARN: Installing the pending %s update the reboot held",
            String::toUpper(typeWord(type)).c_str());
        sendMsg(InstallPendingUpdates{type});
    }
    m_installsHeld = 0;
    if (!ended.package)
        return;
    publishUpdateProgress(ended.package, 100, "Reboot did not happen : " + ended.why);
    publishUpdateStatus(ended.package->type());
    publishStatus();
}

void Manager::rebootDevice() {
    log(Log::Warning, "Disconnected timer expired, rebooting device after 5 seconds");
    startReboot(nullptr);
}

void Manager::stopRebootTimer() {
    // Taken before the lock: a replaced client may be let go of last here,
    // and its end disconnects from its broker.
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    std::lock_guard<CountedMutex> lock(m_rebootTimerLock);
    // The connection and the loss events come on threads of their own: a
    // loss handled while this connection was reported found the countdown
    // running and left it, so a connection already lost again leaves it too.
    if (tb && tb->isConnected())
        rebootTimer.stop();
}

void Manager::startRebootTimerIfRequired() {
    const int seconds = config.thingsboard().rebootAfterDisconnectSec;
    if (seconds >= kMinRebootAfterDisconnectSec) {
        std::lock_guard<CountedMutex> lock(m_rebootTimerLock);
        // The countdown runs from the first loss, not from the latest.
        if (!rebootTimer.running()) {
            log(Log::Warning, "Starting device's reboot timer for %d seconds", seconds);
            rebootTimer.start(Timer::msFromSeconds(seconds));
        }
    } else if (seconds > 0) {
        log(Log::Warning,
            "Invalid reboot after disconnect sec: %d, minimum value: %d, discarding...", seconds,
            kMinRebootAfterDisconnectSec);
    }
}

void Manager::publishUpdateStatus(int type) {
    std::shared_ptr<Update::Updater> target = updater(type);
    json status = {{"version", target ? versionOrNull(target->current()) : json(nullptr)},
                   {"pending", target ? versionOrNull(target->pending()) : json(nullptr)}};
    publish(String::format("update/%s/status", typeWord(type)), status, false);
}

void Manager::publishUpdateProgress(const std::shared_ptr<Update::Package>& package, int percent,
                                    const std::string& message) {
    std::shared_ptr<MQTT::Client> client = management();
    if (!client)
        return;
    // The one document whose members keep their order.
    nlohmann::ordered_json progress;
    progress["progress"] = percent;
    progress["message"] = message;
    progress["version"] = package->version();
    client->publish(String::format("update/%s/progress", package->typeStr().c_str()), progress, 0,
                    false);
}

json Manager::makeUpdateStatus() const {
    json update = json::object();
    for (int type : {Update::Package::Software, Update::Package::Firmware}) {
        if (std::shared_ptr<Update::Updater> target = updater(type))
            update[typeWord(type)] = {{"current", versionOrNull(target->current())},
                                      {"pending", versionOrNull(target->pending())}};
    }
    return update;
}

void Manager::appendUpdateData(json& client) const {
    for (int type : {Update::Package::Software, Update::Package::Firmware}) {
        std::shared_ptr<Update::Updater> target = updater(type);
        std::shared_ptr<Update::Package> current = target ? target->current() : nullptr;
        std::shared_ptr<Update::Package> pending = target ? target->pending() : nullptr;
        const std::string prefix = std::string("info_bundle_") + typeWord(type);
        client[prefix + "_current"] = current ? current->version() : "0.0.0";
        client[prefix + "_pending"] = pending ? pending->version() : "";
    }
}

} // namespace tuvik

/*
 * Forwards device data to Thingsboard as the profile's update policy allows, adds configuration,
 * version and traffic figures to what is sent, and runs the periodic transmission timers. A device
 * message reaches onMessage(json), which sends it whole, sends only its telemetry under "mixed",
 * or drops it. The timed path, sendDeviceData(), takes the device client's stored document and
 * merges the application data into it before sending it by group. On a Thingsboard connect
 * txDelayTimer runs a random delay, txDelay then starts dataTimer at the profile's interval, and a
 * disconnect stops both. Every client lookup copies the pointer under m_components.
 */
#include "Manager.h"
#include "Thread.h"

#include "Client.h"

#include "DateTime.h"
#include "String.h"
#include "Version.h"

#include <random>
#include <string_view>

namespace tuvik {

using namespace std::string_view_literals;

namespace {
// Compared as views, length first: these run for every device message.
bool periodicPolicy(std::string_view policy) {
    // These are the policies that run the data timer; "mixed" is here but not in immediatePolicy,
    // so under it whole documents leave only on the timer.
    return policy == "default"sv || policy == "both"sv || policy == "interval"sv ||
           policy == "mixed"sv;
}

// "interval" and "mixed" are absent, so onMessage never sends a whole device message under them.
bool immediatePolicy(std::string_view policy) {
    return policy == "default"sv || policy == "both"sv || policy == "on-change"sv;
}

// Flattens one statistics entry into six dotted keys, e.g. prefix "thingsboard.stats.today" gives
// "thingsboard.stats.today.sent"; both times go out as Unix seconds.
void addEntry(json& group, const std::string& prefix, const Thingsboard::Statistics::Entry_& e) {
    group[prefix + ".sent"] = e.txBytes;
    group[prefix + ".received"] = e.rxBytes;
    group[prefix + ".disconnections"] = e.disconnections;
    group[prefix + ".failedConnect"] = e.failedConnect;
    group[prefix + ".since"] = static_cast<long long>(e.since.toUnixTime());
    group[prefix + ".until"] = static_cast<long long>(e.until.toUnixTime());
}
} // namespace

// Indent -1 gives a single line, and invalid UTF-8 is replaced instead of making dump throw, so
// logging a device value cannot fail here.
std::string Manager::compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An upper bound of zero or below gives 0; otherwise the result is uniform over [min(a, b), b],
// e.g. random(1, 30) gives 1 to 30 and random(5, 3) always gives 3. A generator is seeded anew
// from random_device on each call.
int Manager::random(int a, int b) {
    if (b <= 0)
        return 0;
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> distribution(std::min(a, b), b);
    return distribution(generator);
}

// The returned copy keeps the client alive for the caller even if it is replaced meanwhile.
std::shared_ptr<Thingsboard::Client> Manager::thingsboard() const {
    std::lock_guard<CountedMutex> lock(m_components);
    return thingsboardClient;
}

void Manager::onMessage(const json& values) {
    log(Log::Info, "Device data changed.");
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Data : %s", compact(values).c_str());
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (!tb) {
        log(Log::Warning, "WARN: No thingsboard instance.");
        return;
    }
    if (!tb->isConnected()) {
        log(Log::Warning, "WARN: Thingsboard not connected.");
        return;
    }
    if (!profile) {
        log(Log::Error, "ERROR: No profile instance.");
        return;
    }
    std::string policy = profile->updatePolicy();
    if (immediatePolicy(policy)) {
        sendDeviceData(values);
    } else if (policy == "mixed" && values.is_object() && values.contains("telemetry")) {
        if (Log::enabled(Log::Info))
            log(Log::Info, "Sending telemetry only : %d byte(s)",
                static_cast<int>(compact(values["telemetry"]).size()));
        tb->sendTelemetry(values["telemetry"]);
    } else {
        log(Log::Warning, "WARN: Aborting send due to profile policy : %s",
            String::printable(policy).c_str());
    }
}

// Under "mixed" telemetry is erased because onMessage already sent it per message. When
// appendApplicationData reports that the inspector figures were not added, oweBoardFigures is
// called after the send.
void Manager::sendDeviceData() {
    std::shared_ptr<Device::Client> client = device();
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (!client || !tb)
        return;
    // With no stored data the document starts as null; appendApplicationData turns it into an
    // object.
    json document = client->data() ? client->data()->get() : json();
    if (profile && profile->updatePolicy() == "mixed" && document.is_object())
        document.erase("telemetry");
    const bool figuresIn = appendApplicationData(document);
    sendDeviceData(document);
    if (!figuresIn)
        oweBoardFigures();
}

// Only an object is sent; anything else sends nothing but still logs the statistics. Shared
// attributes go out wrapped as {"shared": ...}.
void Manager::sendDeviceData(const json& document) {
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (!tb)
        return;
    if (Log::enabled(Log::Info))
        log(Log::Info, "Sending device data : %d byte(s)",
            static_cast<int>(compact(document).size()));
    if (document.is_object()) {
        // One walk over the members (this runs for every device message);
        // they leave in this order whatever the document's order.
        const json* telemetry = nullptr;
        const json* client = nullptr;
        const json* shared = nullptr;
        for (auto it = document.begin(); it != document.end(); ++it) {
            const std::string_view key = it.key();
            if (key == "telemetry"sv)
                telemetry = &it.value();
            else if (key == "client_attribute"sv)
                client = &it.value();
            else if (key == "shared_attribute"sv)
                shared = &it.value();
        }
        if (telemetry)
            tb->sendTelemetry(*telemetry);
        if (client)
            tb->sendAttributes(*client);
        if (shared)
            tb->sendAttributes(json{{"shared", *shared}});
    }
    printThingsboardStatistics();
}

// Flattens the update settings into shared-attribute keys with the "config_update_" prefix.
void Manager::appendUpdateConfig(json& shared) {
    Config::UpdateSettings u = config.update();
    shared["config_update_installOnDownload"] = u.installOnDownload;
    shared["config_update_rebootAfterUpdate"] = u.rebootAfterUpdate;
    shared["config_update_allowDowngrade"] = u.allowDowngrade;
    shared["config_update_ftpUrl"] = u.ftpUrl;
    shared["config_update_ftpMode"] = u.ftpMode;
    shared["config_update_ftpIntervalSec"] = u.ftpIntervalSec;
    shared["config_update_ftpTimeoutSec"] = u.ftpTimeoutSec;
    shared["config_update_downloadIntervalMin"] = u.downloadIntervalMin;
    shared["config_update_downloadMaxRetries"] = u.downloadMaxRetries;
}

void Manager::appendInspectorConfig(json& shared) {
    Config::InspectorSettings i = config.inspector();
    shared["config_inspector_logUploadUrl"] = i.logUploadUrl;
    shared["config_inspector_logFtpMode"] = i.logFtpMode;
    shared["config_inspector_logUploadLevel"] = i.logUploadLevel;
    shared["config_inspector_logUploadIntervalHours"] = i.logUploadIntervalHours;
    shared["config_inspector_logUploadSplitHours"] = i.logUploadSplitHours;
    shared["config_inspector_statsUpdateIntervalSec"] = i.statsUpdateIntervalSec;
    shared["config_inspector_netstatUpdateIntervalSec"] = i.netstatUpdateIntervalSec;
    shared["config_inspector_ntpUpdateIntervalSec"] = i.ntpUpdateIntervalSec;
}

// Each profile member becomes "config.profile.<key>"; with no profile nothing is added.
void Manager::appendProfileConfig(json& shared) {
    if (!profile)
        return;
    json p = profile->toJson();
    for (auto it = p.begin(); it != p.end(); ++it)
        shared["config.profile." + it.key()] = it.value();
}

// Builds shared, client and telemetry groups and merges each into the document's group of the same
// name, where an added key overwrites an equal key already there. E.g. {"telemetry":{"speed":3}}
// keeps speed and gains the inspector and clock keys. Returns what appendInspectorTelemetry
// returned.
bool Manager::appendApplicationData(json& document) {
    json shared = json::object();
    appendUpdateConfig(shared);
    appendInspectorConfig(shared);
    appendProfileConfig(shared);
    appendClockNtpConfig(shared);
    appendClockConfig(shared);

    json client = json::object();
    client["info_wendro_version"] = kAppVersion;
    appendUpdateData(client);
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (tb) {
        Thingsboard::Statistics& stats = tb->connector().stats();
        addEntry(client, "thingsboard.stats.today", stats.day(Date::currentDate()));
        addEntry(client, "thingsboard.stats.month", stats.month(0));
    }

    json telemetry = json::object();
    const bool figuresIn = appendInspectorTelemetry(telemetry);
    appendClockTelemetry(telemetry);

    if (!document.is_object())
        document = json::object();
    auto merge = [&document](const char* member, const json& keys) {
        // An empty group adds no member, so the document never gets an empty "telemetry" object.
        if (keys.empty())
            return;
        json& group = document[member];
        // A group that exists but is not an object is replaced, dropping its value.
        if (!group.is_object())
            group = json::object();
        for (auto it = keys.begin(); it != keys.end(); ++it)
            group[it.key()] = it.value();
    };
    merge("telemetry", telemetry);
    merge("shared_attribute", shared);
    merge("client_attribute", client);
    return figuresIn;
}

void Manager::printThingsboardStatistics() {
    // Nothing but log lines: not worth reading the statistics when they are dropped.
    if (!Log::enabled(Log::Info))
        return;
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (!tb)
        return;
    Thingsboard::Statistics::Entry_ e = tb->connector().stats().day(Date::currentDate());
    const std::string dashes(38, '-');
    const char* pattern = "%Y-%m-%d %H:%M:%S";
    log(Log::Info, "%s", dashes.c_str());
    log(Log::Info, " Thingsboard Usage Statistics         ");
    log(Log::Info, "%s", dashes.c_str());
    log(Log::Info, " Since          : %s", e.since.toString(pattern).c_str());
    log(Log::Info, " Until          : %s", e.until.toString(pattern).c_str());
    log(Log::Info, " Interval       : %s",
        String::interval(static_cast<unsigned long long>(e.interval())).c_str());
    log(Log::Info, " Sent           : %s", String::bytes(e.txBytes).c_str());
    log(Log::Info, " Received       : %s", String::bytes(e.rxBytes).c_str());
    log(Log::Info, " Total          : %s", String::bytes(e.totalBytes()).c_str());
    log(Log::Info, " Hourly Rate    : %s/hr",
        String::bytes(static_cast<unsigned long long>(e.hourlyRate())).c_str());
    log(Log::Info, " Monthy Rate (~): %s/mon",
        String::bytes(static_cast<unsigned long long>(e.monthlyRate())).c_str());
    log(Log::Info, " Disconnections : %d", static_cast<int>(e.disconnections));
    log(Log::Info, " Failed connect : %d", static_cast<int>(e.failedConnect));
    log(Log::Info, "%s", dashes.c_str());
}

// The full document is sent at once on connect, before the status is published; a pending install
// timer is cut short and the install is requested straight away.
void Manager::onThingsboardClientConnected() {
    log(Log::Info, "Connected to Thingsboard : %s",
        String::printable(config.thingsboard().url).c_str());
    std::string policy = profile ? profile->updatePolicy() : "";
    if (periodicPolicy(policy)) {
        // E.g. txDelayMaxSec 60 gives a delay of 1 to 60 seconds; a maximum of 0 or less gives 0,
        // so the timer starts with no delay.
        int delay = random(1, config.thingsboard().txDelayMaxSec);
        log(Log::Info, "Delaying periodic Data transmission for : %d sec(s)", delay);
        txDelayTimer.start(Timer::msFromSeconds(delay));
    }
    sendDeviceData();
    publishStatus();
    addClockSource("tb");
    if (installTimer.running()) {
        installTimer.stop();
        sendMsg(InstallPendingUpdates{0});
    }
    stopRebootTimer();
}

// Both timers stop so that no periodic send runs while disconnected; the next connect starts the
// delay again.
void Manager::onThingsboardClientDisconnected() {
    log(Log::Warning, "WARN: Disconnected from Thingsboard");
    if (dataTimer.running()) {
        log(Log::Info, "Stopping Data transmit timer");
        dataTimer.stop();
    }
    if (txDelayTimer.running())
        txDelayTimer.stop();
    startRebootTimerIfRequired();
}

void Manager::txDelay() {
    // The policy may have changed on another thread as the delay ran out.
    if (profile && !periodicPolicy(profile->updatePolicy()))
        return;
    // Without a profile the interval is 0, which startDataTimer refuses with a warning.
    int interval = profile ? profile->updateIntervalSec() : 0;
    startDataTimer(interval);
}

void Manager::startDataTimer(int intervalSec) {
    // A zero or negative interval would send without pause and spin a core.
    if (intervalSec <= 0) {
        log(Log::Warning,
            "WARN: Invalid data transmit interval : %d sec(s), periodic "
            "transmission not started",
            intervalSec);
        return;
    }
    log(Log::Info, "Starting Data transmit timer at : %d sec(s)", intervalSec);
    dataTimer.start(Timer::msFromSeconds(intervalSec));
}

// Passes the new key and secret to the Thingsboard client, then either restarts the data timer at
// the new interval (periodic and connected) or stops both timers. The profile attributes are
// pushed last, as a document holding only "shared_attribute".
void Manager::onProfileChanged() {
    log(Log::Info, "Device profile configuration changed");
    if (!profile)
        return;
    profile->print();
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (tb)
        tb->setProfile(profile->deviceKey(), profile->deviceSecret());
    if (periodicPolicy(profile->updatePolicy())) {
        if (!tb)
            return;
        if (tb->isConnected())
            startDataTimer(profile->updateIntervalSec());
    } else {
        // A delay still running would start the periodic transmission after all.
        txDelayTimer.stop();
        if (dataTimer.running()) {
            log(Log::Info, "Stopping Data transmit timer");
            dataTimer.stop();
        }
    }
    if (tb && tb->isConnected()) {
        json shared = json::object();
        appendProfileConfig(shared);
        sendDeviceData(json{{"shared_attribute", shared}});
    }
}

} // namespace tuvik

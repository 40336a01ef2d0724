#include "Manager.h"
#include "Thread.h"

#include "BoardService.h"
#include "Client.h"
#include "ClockGPS.h"
#include "ClockManager.h"
#include "ClockNTP.h"
#include "ClockTB.h"
#include "ConfigSchema.h"
#include "Url.h"

#include <map>
#include <system_error>
#include <thread>

namespace tuvik {

namespace {

constexpr const char* kStamp = "%Y-%m-%dT%H:%M:%S";
const char* const kClockSources[] = {"config.clock.sources.0", "config.clock.sources.1",
                                     "config.clock.sources.2"};

} // namespace

void Manager::initClockManager() {
    // Only by the one builder (see startClock), under no lock: the old
    // manager and its GPS connection are gone before the new sources connect
    // (both take the same broker client id).
    log(Log::Info, "Initializing Clock Manager");
    std::shared_ptr<Clock::Manager> previous;
    {
        // Out first: a source added meanwhile finds no manager to go into.
        std::lock_guard<CountedMutex> rebuild(m_clockRebuild);
        std::lock_guard<CountedMutex> lock(m_components);
        previous = std::move(clockManager);
    }
    // Its end waits for its GPS broker and its hardware clock write: not under
    // the lock that adding or removing a source takes, on whatever thread.
    previous.reset();

    auto created = std::make_shared<Clock::Manager>();
    Clock::Manager* raw = created.get();
    // A replaced clock manager may still be reporting: only the current one is heard.
    auto current = [this, raw] { return isClockInstance(raw); };
    created->sourceChanged.connect(
        whileCurrent(current, "clock source changed", &Manager::onClockSourceChanged));
    created->timeChanged.connect(
        whileCurrent(current, "clock time changed", &Manager::onClockTimeChanged));
    created->syncRequested.connect(whileCurrent(current, "clock sync", &Manager::publishClock));
    created->syncStateChanged.connect(
        whileCurrent(current, "clock synced state", &Manager::onClockSyncStateChanged));
    {
        std::lock_guard<CountedMutex> rebuild(m_clockRebuild);
        std::lock_guard<CountedMutex> lock(m_components);
        clockManager = created;
    }
    // Under no lock of ours: its first cycle reports, and the sources connect
    // to their brokers and ask for the time. One added meanwhile from
    // elsewhere is replaced by its like.
    created->start(config.clock().syncSec);
    addClockSource("gps");
    addClockSource("ntp");
    addClockSource("tb");
}

void Manager::addClockSource(const std::string& kind) {
    if (!clockInstance())
        return;
    const Config::_CS entry = config.clock().findSource(kind);
    if (!entry.valid())
        return;
    // Made before the lock: a GPS source connects to its broker at once.
    // What it was made from must still be in place when it goes in.
    std::shared_ptr<Clock::Source> source;
    const void* origin = nullptr;
    if (kind == "gps") {
        source = std::make_shared<Clock::GPS>(entry.priority, Url(entry.source));
    } else if (kind == "ntp") {
        if (std::shared_ptr<Inspector::Manager> service = inspectorInstance()) {
            origin = service.get();
            source = std::make_shared<Clock::NTP>(entry.priority, service);
        }
    } else if (kind == "tb") {
        if (std::shared_ptr<Thingsboard::Client> tb = thingsboard()) {
            origin = tb.get();
            source = std::make_shared<Clock::TB>(entry.priority, tb);
        }
    }
    if (!source)
        return;
    std::shared_ptr<Clock::Source> replaced;
    // What is in place now, let go of after the lock: a replaced client may
    // be let go of last here, and its end disconnects from its broker.
    std::shared_ptr<void> inPlace;
    {
        // Only into the manager in place, not one being replaced: a rebuild
        // adds its own sources. The manager is never let go of here, as a
        // rebuild takes it out under this lock.
        std::lock_guard<CountedMutex> rebuild(m_clockRebuild);
        std::shared_ptr<Clock::Manager> clock = clockInstance();
        if (!clock)
            return;
        if (kind == "ntp")
            inPlace = inspectorInstance();
        else if (kind == "tb")
            inPlace = thingsboard();
        if (origin && inPlace.get() != origin)
            return;
        replaced = clock->place(source);
    }
    replaced.reset();
    Clock::Manager::ask(source);
}

void Manager::removeClockSource(const std::string& kind) {
    std::shared_ptr<Clock::Manager> announcer;
    Clock::Manager::Removal removal;
    {
        std::lock_guard<CountedMutex> rebuild(m_clockRebuild);
        std::shared_ptr<Clock::Manager> clock = clockInstance();
        if (!clock)
            return;
        removal = clock->take(kind);
        // Kept past the lock only to announce; a rebuild may meanwhile leave
        // it the last reference, so only when there is something to say.
        if (removal.wasCurrent)
            announcer = std::move(clock);
    }
    // Announced and let go of under no lock; an announcement from a manager
    // replaced meanwhile is not heard.
    if (announcer)
        announcer->lost(removal);
}

json Manager::makeClockMessage() {
    DateTime now = DateTime::currentDateTime();
    json clock;
    clock["time"] = now.toString(kStamp);
    clock["unixtime"] = static_cast<long long>(now.toUnixTime());
    clock["offset"] = now.utcOffset();
    std::shared_ptr<Clock::Manager> manager = clockInstance();
    std::shared_ptr<Clock::Source> source = manager ? manager->source() : nullptr;
    clock["timezone"] = manager ? json(manager->timezone()) : json(nullptr);
    clock["synced"] = manager && manager->synced();
    clock["source"] = source ? json(source->name()) : json(nullptr);
    return clock;
}

void Manager::publishClock() {
    publish("clock", makeClockMessage(), false);
}

void Manager::onClockSourceChanged(std::shared_ptr<Clock::Source> old,
                                   std::shared_ptr<Clock::Source> current,
                                   const std::string& reason) {
    log(Log::Warning, "WARN: Clock source changed : %s -> %s (reason=%s)",
        old ? old->toString().c_str() : "none", current ? current->toString().c_str() : "none",
        reason.c_str());
    // Published from the main loop: the clock reports on any thread, the MQTT
    // library's receive thread among them, and under the signal's lock, which
    // a publish here would hold while it waits for the library's.
    sendMsg(PublishClock{true});
}

void Manager::onClockTimeChanged(DateTime time) {
    log(Log::Warning, "WARN: System time changed : %s", time.toString(kStamp).c_str());
    sendMsg(PublishClock{false});
}

// What went out with a source change or a set no longer holds: send it again.
void Manager::onClockSyncStateChanged() {
    sendMsg(PublishClock{true});
}

void Manager::onMessage(const PublishClock& publish) {
    publishClock();
    if (publish.telemetry)
        sendClockTelemetry();
}

void Manager::appendClockConfig(json& shared) {
    const Config::ClockSettings c = config.clock();
    std::shared_ptr<Clock::Manager> manager = clockInstance();
    shared["config.clock.syncSec"] = c.syncSec;
    shared["config.clock.timezone"] = manager ? manager->timezone() : std::string();
    for (int n = 0; n < 3; ++n) {
        auto it = c.sources.find(n);
        shared[kClockSources[n]] =
            it != c.sources.end() && it->second.valid() ? it->second.source : std::string();
    }
}

void Manager::appendClockTelemetry(json& telemetry) {
    std::shared_ptr<Clock::Manager> manager = clockInstance();
    std::shared_ptr<Clock::Source> source = manager ? manager->source() : nullptr;
    telemetry["clock.sync"] = manager && manager->synced();
    telemetry["clock.source"] = source ? source->name() : std::string("none");
}

void Manager::sendClockConfig() {
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (!tb)
        return;
    json shared = json::object();
    appendClockConfig(shared);
    tb->sendAttributes(json{{"shared", shared}});
}

void Manager::sendClockTelemetry() {
    std::shared_ptr<Thingsboard::Client> tb = thingsboard();
    if (!tb)
        return;
    json telemetry = json::object();
    appendClockTelemetry(telemetry);
    tb->sendTelemetry(telemetry);
}

void Manager::onClockChanged(const Config::ClockSettings& settings) {
    log(Log::Info, "Clock Configuration Changed :\n%s", settings.toString().c_str());
    // Made by the thread at work, when one is.
    if (m_clockBuilds.ask())
        startClockRebuilds();
}

void Manager::startClock() {
    if (!m_clockBuilds.ask() || !m_clockBuilds.next())
        return;
    try {
        initClockManager();
    } catch (...) {
        if (m_clockBuilds.due())
            startClockRebuilds();
        throw;
    }
    if (m_clockBuilds.due())
        startClockRebuilds();
}

void Manager::startClockRebuilds() {
    try {
        std::thread([this] { rebuildClock(); }).detach();
    } catch (const std::system_error& e) {
        log(Log::Error, "ERROR: No thread for the clock rebuild : %s", e.what());
        // The next change tries again.
        m_clockBuilds.abandon();
    }
}

void Manager::rebuildClock() {
    // One at a time, each from the settings as they are then, so the last one
    // leaves the latest settings in force.
    while (m_clockBuilds.next()) {
        guarded("clock rebuild", [this] {
            initClockManager();
            sendClockConfig();
            sendClockTelemetry();
        });
    }
}

// Clock settings from the server, applied one message at a time in the order
// they came, each on top of the one before, on a worker of their own: the
// rebuild they cause waits for the old GPS connection, which the server's
// delivery thread must not.
void Manager::processClockConfig(const json& a) {
    bool any = a.contains("config.clock.syncSec");
    for (const char* key : kClockSources)
        any = any || a.contains(key);
    if (!any)
        return;
    {
        std::lock_guard<CountedMutex> lock(m_clockUpdates);
        m_pendingClockUpdates.push_back(a);
        if (m_clockWorker)
            return;
        m_clockWorker = true;
    }
    try {
        std::thread([this] { applyClockUpdates(); }).detach();
    } catch (const std::system_error& e) {
        log(Log::Error, "ERROR: No thread for the clock settings : %s", e.what());
        applyClockUpdates();
    }
}

void Manager::applyClockUpdates() {
    for (;;) {
        json a;
        {
            std::lock_guard<CountedMutex> lock(m_clockUpdates);
            if (m_pendingClockUpdates.empty()) {
                m_clockWorker = false;
                return;
            }
            a = std::move(m_pendingClockUpdates.front());
            m_pendingClockUpdates.pop_front();
        }
        guarded("clock settings from server", [&] {
            Config::ClockSettings c = config.clock();
            readClockConfig(a, c);
            config.setClock(c);
        });
    }
}

void Manager::readClockConfig(const json& a, Config::ClockSettings& c) {
    // A whole number, written as a float too, is judged as every setting
    // from the server is; a fraction, null or any other type leaves it.
    auto sync = a.find("config.clock.syncSec");
    if (sync != a.end() && sync->is_number() && Schema::storedAs(*sync).type() == Variant::Int)
        c.syncSec = settingFromServer(*sync, "clock/syncSec").toInt();
    for (int n = 0; n < 3; ++n) {
        auto it = a.find(kClockSources[n]);
        if (it == a.end())
            continue;
        if (it->is_string() && !it->get<std::string>().empty())
            c.addSource(n, it->get<std::string>());
        else
            c.removeSource(n);
    }
}

} // namespace tuvik

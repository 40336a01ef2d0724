#include "ClockManager.h"
#include "Thread.h"

#include "Log.h"
#include "Process.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <system_error>

namespace tuvik {
namespace Clock {

namespace {

constexpr const char* kStamp = "%Y-%m-%dT%H:%M:%S";
constexpr int kShortestIntervalMs = 10000;
constexpr int kStopWaitMs = 5000;
constexpr long long kTolerance = 2; // seconds either way that count as synced
// hwclock waits for the clock chip's next second, then writes it: a second or
// two. Past this the chip (or its bus) hangs.
constexpr int kHardwareClockLimitSec = 30;

long long wholeSeconds(double seconds) {
    return static_cast<long long>(std::trunc(seconds));
}

} // namespace

Manager::Manager(TimeSetter setTime)
    : timer(Timer::Periodic), m_setTime(std::move(setTime)),
      m_hardwareClock(std::make_shared<HardwareClock>()) {
    timer.timeout.connect([this] { sync(); });
}

Manager::~Manager() {
    // No report may reach a manager on its way out: each disconnect waits for
    // a report under way, which is why the lock is not held meanwhile.
    std::vector<std::pair<std::weak_ptr<Source>, int>> connections;
    {
        std::lock_guard<CountedMutex> lock(mutex);
        connections.swap(m_connections);
    }
    for (const auto& connection : connections) {
        if (std::shared_ptr<Source> source = connection.first.lock())
            source->timeSynced.disconnect(connection.second);
    }
    if (timer.running()) {
        if (!timer.stopAndWait(kStopWaitMs))
            Log::error("[Clock::Manager] ERROR: A sync cycle is still running after %d ms",
                       kStopWaitMs);
        Log::info("[Clock::Manager] Stopped monitoring");
    }
    // The sources go outside the lock: a GPS source waits for its broker.
    std::map<std::string, std::shared_ptr<Source>> gone;
    std::shared_ptr<Source> last;
    {
        std::lock_guard<CountedMutex> lock(mutex);
        gone.swap(sources);
        last.swap(current);
    }
    // A write asked for still happens: the system clock was set for it.
    std::lock_guard<CountedMutex> workerLock(m_workerMutex);
    if (!m_worker.joinable())
        return;
    std::unique_lock<CountedMutex> lock(m_hardwareClock->mutex);
    m_hardwareClock->stop = true;
    m_hardwareClock->wake.notify_all();
    if (m_hardwareClock->ended.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                                        [this] { return m_hardwareClock->done; })) {
        lock.unlock();
        m_worker.join();
    } else {
        Log::error("[Clock::Manager] ERROR: hwclock still running after %d ms, leaving it",
                   kStopWaitMs);
        m_worker.detach();
    }
}

void Manager::start(int seconds) {
    // Counted in 64 bits and capped: a huge setting never wraps to a short one.
    int ms = Timer::msFromSeconds(seconds);
    if (ms == 0)
        return;
    if (ms < kShortestIntervalMs)
        ms = kShortestIntervalMs;
    if (timer.running() && timer.interval() == ms)
        return;
    sync();
    timer.start(ms);
    Log::info("[Clock::Manager] Started monitoring : interval=%d sec(s)", ms / 1000);
}

void Manager::addSource(std::shared_ptr<Source> source) {
    if (!source)
        return;
    place(source);
    ask(source);
}

std::shared_ptr<Source> Manager::place(std::shared_ptr<Source> source) {
    if (!source)
        return nullptr;
    Log::info("[Clock::Manager] Adding source : %s", source->toString().c_str());
    // Connected before the lock is taken: the connection waits for a report
    // of this source under way, and that report may be waiting for the lock.
    const int id = source->timeSynced.connect(
        [this](const Source* reporter, DateTime t) { onTimeSynced(reporter, t); });
    std::shared_ptr<Source> replaced;
    {
        std::lock_guard<CountedMutex> lock(mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (it->first.expired())
                it = m_connections.erase(it);
            else
                ++it;
        }
        m_connections.emplace_back(source, id);
        std::shared_ptr<Source>& slot = sources[source->name()];
        replaced = std::move(slot);
        slot = source;
        // The same kind of source, renewed (a ThingsBoard reconnection): no change to announce.
        if (replaced && current == replaced)
            current = source;
    }
    // Added again, the same object keeps only its newest connection.
    if (replaced)
        forget(replaced, replaced == source ? id : 0);
    return replaced == source ? nullptr : replaced;
}

void Manager::ask(const std::shared_ptr<Source>& source) {
    // Outside every lock: a source's sync calls into the MQTT library, whose
    // receive thread may meanwhile be waiting for a lock with a report.
    try {
        source->sync();
    } catch (const std::exception& e) {
        Log::error("[Clock::Manager] ERROR: %s could not sync : %s", source->toString().c_str(),
                   e.what());
    }
}

void Manager::removeSource(const std::string& name) {
    lost(take(name));
}

Manager::Removal Manager::take(const std::string& name) {
    Removal removal;
    {
        std::lock_guard<CountedMutex> lock(mutex);
        auto it = sources.find(name);
        if (it == sources.end())
            return removal;
        removal.source = std::move(it->second);
        sources.erase(it);
        if (current && current->name() == name) {
            current = nullptr;
            removal.wasCurrent = true;
        }
    }
    Log::info("[Clock::Manager] Removing source : %s", removal.source->toString().c_str());
    forget(removal.source);
    return removal;
}

void Manager::lost(const Removal& removal) {
    if (removal.wasCurrent)
        sourceChanged.emit(removal.source, nullptr, "LostSource");
}

void Manager::forget(const std::shared_ptr<Source>& source, int keep) {
    std::vector<int> ids;
    {
        std::lock_guard<CountedMutex> lock(mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (it->second != keep && it->first.lock() == source) {
                ids.push_back(it->second);
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int id : ids)
        source->timeSynced.disconnect(id);
}

bool Manager::freshLocked(const Source& source) const {
    const long long window = static_cast<long long>(timer.interval()) * 3 / 1000;
    const long long age =
        wholeSeconds(DateTime::diff(DateTime::currentDateTime(), source.lastSync()));
    return std::llabs(age) < window;
}

void Manager::sync() {
    try {
        std::vector<std::shared_ptr<Source>> asked;
        {
            std::lock_guard<CountedMutex> lock(mutex);
            if (sources.empty())
                return;
            Log::info("[Clock::Manager] Syncing system clock with %d sources :",
                      static_cast<int>(sources.size()));
            for (const auto& entry : sources) {
                const std::shared_ptr<Source>& source = entry.second;
                if (Log::enabled(Log::Info)) {
                    const bool isCurrent = current && current->name() == entry.first;
                    Log::info("[Clock::Manager]   - [%d] %-3s (synced=%-3s, lastSync=%s) %s",
                              source->priority(), entry.first.c_str(),
                              freshLocked(*source) ? "yes" : "no",
                              source->lastSync().toString(kStamp).c_str(),
                              isCurrent ? "[CURRENT]" : "");
                }
                asked.push_back(source);
            }
        }
        // Asked outside the lock: a source's sync calls into the MQTT library,
        // whose receive thread may meanwhile be waiting for the lock with a report.
        for (const std::shared_ptr<Source>& source : asked) {
            try {
                source->sync();
            } catch (const std::exception& e) {
                Log::error("[Clock::Manager] ERROR: %s could not sync : %s",
                           source->toString().c_str(), e.what());
            }
        }
        syncRequested.emit();
    } catch (const std::exception& e) {
        Log::error("[Clock::Manager] ERROR: Sync cycle failed : %s", e.what());
    }
}

void Manager::onTimeSynced(const Source* source, DateTime t) {
    try {
        if (Log::enabled(Log::Debug))
            Log::debug("[Clock::Manager] Time synced %s from : %s", t.toString(kStamp).c_str(),
                       source->toString().c_str());
        std::shared_ptr<Source> chosen, old;
        const char* reason = nullptr;
        bool set = false;
        {
            // One decision at a time: two sources reporting at once on their
            // threads must not both take over.
            std::lock_guard<CountedMutex> lock(mutex);
            auto it = sources.find(source->name());
            if (it == sources.end())
                return;
            chosen = it->second;
            if (!current)
                reason = "NewSource";
            else if (!freshLocked(*current))
                reason = "LostSource";
            else if (chosen->priority() < current->priority())
                reason = "BetterSource";
            set = reason || chosen->name() == current->name();
            if (reason && chosen == current)
                reason = nullptr;
            if (reason) {
                old = current;
                current = chosen;
                m_setPending = true;
            }
        }
        if (reason)
            sourceChanged.emit(old, chosen, reason);
        if (!set)
            return;
        const bool failedBefore = m_setFailed;
        const bool ok = setTime(t);
        m_setPending = false;
        // What went out with the change above was said before the set; its
        // outcome, and any turn of the outcome, is announced.
        if (reason || ok == failedBefore)
            syncStateChanged.emit();
    } catch (const std::exception& e) {
        Log::error("[Clock::Manager] ERROR: Time report failed : %s", e.what());
    }
}

bool Manager::setTime(const DateTime& t) {
    const DateTime now = DateTime::currentDateTime();
    const long long d = wholeSeconds(DateTime::diff(t, now));
    if (d >= -kTolerance && d <= kTolerance) {
        m_setFailed = false;
        Log::info("[Clock::Manager] System clock is synced (delta=%lld sec)", d);
        return true;
    }
    Log::info("[Clock::Manager] Setting system time (curr=%s, diff=%lld) : %s",
              now.toString(kStamp).c_str(), d, t.toString(kStamp).c_str());
    bool ok = false;
    try {
        ok = m_setTime && m_setTime(t.toCTime());
    } catch (const std::exception& e) {
        Log::error("[Clock::Manager] ERROR: Could not set the system time : %s", e.what());
    }
    if (!ok) {
        // The setter has said why (on standard error); synced() no longer claims a clock.
        m_setFailed = true;
        return false;
    }
    m_setFailed = false;
    writeHardwareClock();
    timeChanged.emit(t);
    return true;
}

void Manager::writeHardwareClock() {
    {
        std::lock_guard<CountedMutex> lock(m_hardwareClock->mutex);
        // One write not yet started covers every set before it: hwclock
        // copies the system clock as it is when it runs.
        m_hardwareClock->pending = true;
        m_hardwareClock->wake.notify_all();
    }
    std::lock_guard<CountedMutex> lock(m_workerMutex);
    if (m_worker.joinable())
        return;
    try {
        m_worker = std::thread(&Manager::hardwareClockWorker, m_hardwareClock);
    } catch (const std::system_error& e) {
        Log::error("[Clock::Manager] ERROR: No thread for the hardware clock : %s", e.what());
    }
}

void Manager::hardwareClockWorker(std::shared_ptr<HardwareClock> state) {
    std::unique_lock<CountedMutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->pending || state->stop; });
        if (!state->pending)
            break;
        state->pending = false;
        lock.unlock();
        Process::Run run;
        run.argv = {"hwclock", "-w", "-u"};
        run.deadline = Process::Clock::now() + std::chrono::seconds(kHardwareClockLimitSec);
        const Process::Output out = Process::run(run);
        const int ret = out.complete ? out.status : -1;
        if (ret != 0)
            Log::error("[Clock::Manager] ERROR: Could not sync hardware clock : ret=%d", ret);
        lock.lock();
    }
    state->done = true;
    state->ended.notify_all();
}

std::shared_ptr<Source> Manager::source() const {
    std::lock_guard<CountedMutex> lock(mutex);
    return current;
}

std::shared_ptr<Source> Manager::findSource(const std::string& name) const {
    std::lock_guard<CountedMutex> lock(mutex);
    auto it = sources.find(name);
    return it == sources.end() ? nullptr : it->second;
}

bool Manager::synced() const {
    std::lock_guard<CountedMutex> lock(mutex);
    return current && freshLocked(*current) && !m_setFailed && !m_setPending;
}

std::string Manager::timezone() const {
    return ::Clock::timezone();
}

} // namespace Clock
} // namespace tuvik

#pragma once

#include "Clock.h"
#include "ClockSource.h"
#include "DateTime.h"
#include "Signal.h"
#include "Thread.h"
#include "Timer.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tuvik {
namespace Clock {

// Keeps the system and hardware clock set from the best source: the sources
// are asked to sync at every interval, the current one is the best reporting
// source that is still fresh, and the clock is set from its report when that
// is more than 2 seconds away from the system clock. The hardware clock
// follows on a worker of the manager's own: the report arrives on its
// source's thread, the MQTT library's receive thread among them, and hwclock
// takes a second or more.
class Manager {
public:
    // Sets the system clock from a local broken-down time; true on success.
    using TimeSetter = std::function<bool(const tm&)>;

    // The previous source (null the first time), the new one, and why:
    // "NewSource", "LostSource" or "BetterSource".
    Signal<std::shared_ptr<Source>, std::shared_ptr<Source>, const std::string&> sourceChanged;
    // The time the system clock was set to; the hardware clock follows after.
    Signal<DateTime> timeChanged;
    Signal<> syncRequested; // the end of a sync cycle
    // The outcome of a set changed what `synced` says without a source
    // change, or a set failed right after one: what was last published about
    // the clock no longer holds.
    Signal<> syncStateChanged;

    explicit Manager(TimeSetter setTime = ::Clock::setTime);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // 0 leaves the clock unmanaged; anything shorter than 10 s becomes 10 s.
    void start(int seconds);
    // A source replacing one of its name takes its place, as the current
    // source too; the replaced one is no longer heard.
    void addSource(std::shared_ptr<Source> source);
    // The source goes and is no longer heard; when it was the current one
    // there is none now (a "LostSource" change to null).
    void removeSource(const std::string& name);

    // The same two in steps, for a caller that keeps its own lock over the
    // change: only `place` and `take` run under it, the rest after it.
    // `place` gives back the source replaced, to be let go of then (a GPS
    // source waits for its broker as it goes); `ask` has the added source
    // sync (a call into the MQTT library); `lost` announces a removal.
    struct Removal {
        std::shared_ptr<Source> source; // null when there was none
        bool wasCurrent = false;
    };
    std::shared_ptr<Source> place(std::shared_ptr<Source> source);
    static void ask(const std::shared_ptr<Source>& source);
    Removal take(const std::string& name);
    void lost(const Removal& removal);
    void sync();
    void onTimeSynced(const Source* source, DateTime t);

    std::shared_ptr<Source> source() const;
    std::shared_ptr<Source> findSource(const std::string& name) const;
    // A fresh current source, and the clock not left unset by the latest try.
    bool synced() const;
    std::string timezone() const;

private:
    bool freshLocked(const Source& source) const;
    // True when the clock agrees with t or was set to it.
    bool setTime(const DateTime& t);
    // Its connections but `keep` go, outside the lock: each waits for a
    // report under way.
    void forget(const std::shared_ptr<Source>& source, int keep = 0);
    // Asks the worker to write the system clock to the hardware clock.
    void writeHardwareClock();

    // What the hardware clock's worker shares with the manager; the worker
    // touches nothing else, so it may be left to finish after the manager.
    struct HardwareClock {
        CountedMutex mutex;
        std::condition_variable_any wake;
        std::condition_variable_any ended;
        bool pending = false; // a write asked for and not yet started
        bool stop = false;
        bool done = false; // the worker has returned
    };
    static void hardwareClockWorker(std::shared_ptr<HardwareClock> state);

    std::shared_ptr<Source> current;
    std::map<std::string, std::shared_ptr<Source>> sources;
    Timer timer;
    mutable CountedMutex mutex; // current, sources and m_connections

    const TimeSetter m_setTime;
    // Every source ever added with its connection, replaced ones included: a
    // replaced source may still report, and is disconnected on destruction.
    std::vector<std::pair<std::weak_ptr<Source>, int>> m_connections;
    // The latest attempt to set the clock failed: not synced until one works
    // or a report agrees with the clock.
    std::atomic<bool> m_setFailed{false};
    // From a source change until its set is done: no one is told the clock
    // is synced before it is, whatever thread asks in between.
    std::atomic<bool> m_setPending{false};

    std::shared_ptr<HardwareClock> m_hardwareClock;
    CountedMutex m_workerMutex; // m_worker, started with the first write
    std::thread m_worker;
};

} // namespace Clock
} // namespace tuvik

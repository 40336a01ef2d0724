/*
 * Counts a connection's traffic per calendar day, one Entry_ per day keyed by its day text, and
 * keeps the days as one JSON object in a file. shared() hands out one instance per path through a
 * process-wide registry; that instance's deleter writes the file and only then removes the
 * registry entry, and shared() waits for such a pending write before making a new instance for the
 * same path. A periodic timer saves every minute, and the destructor stops it and saves once more.
 * load() reads the file at construction, and save() keeps aside a file it could not fully read, or
 * one changed since it was last seen, before writing the days again. sum() and the methods built
 * on it add up the days that lie wholly inside a date range.
 */
#include "Statistics.h"
#include "Thread.h"

#include "Json.h"
#include "Secret.h"
#include "String.h"
#include "Utils.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Thingsboard {

namespace {

constexpr int kSaveIntervalMs = 60000;
// The destructor waits this long for a save running on the timer's thread.
constexpr int kTimerStopWaitMs = 5000;
// shared() waits this long for an old instance of the same path to finish its write.
constexpr auto kRegistryWait = std::chrono::seconds(10);

const DateTime& unset() {
    // A default DateTime serves as the mark that since or until has not been set.
    static const DateTime value;
    return value;
}

// The shared instances by path. An entry whose instance is going stays until
// that instance has written its file, and whoever asks for the path meanwhile
// waits for it, so the file is never read before the last counts are in it.
struct Registry {
    CountedMutex mutex;
    std::condition_variable_any released;
    std::map<std::string, std::weak_ptr<Statistics>> entries;
};

Registry& registry() {
    // Never destroyed: owners may let go during the program's exit.
    static Registry* instance = new Registry;
    return *instance;
}

std::string directoryOf(const std::string& path) {
    // "a/b/c" gives "a/b", "/x" gives "/", and "x" gives "", which save() takes as no directory to
    // create.
    std::string::size_type pos = path.find_last_of('/');
    if (pos == std::string::npos)
        return "";
    return pos == 0 ? "/" : path.substr(0, pos);
}

} // namespace

// ---------------------------------------------------------------------------
// Entry_

double Statistics::Entry_::interval() const {
    return DateTime::diff(until, since);
}

std::uint64_t Statistics::Entry_::totalBytes() const {
    return txBytes + rxBytes;
}

double Statistics::Entry_::hourlyRate() const {
    // The interval is treated as seconds: 7200 bytes over 7200 s are 2 hours, so 3600 bytes per
    // hour; an interval of zero or less gives 0.
    double hours = interval() / 3600.0;
    return hours > 0 ? static_cast<double>(totalBytes()) / hours : 0.0;
}

double Statistics::Entry_::monthlyRate() const {
    // A month is taken as 30 days, 2592000 s.
    double months = interval() / 2592000.0;
    return months > 0 ? static_cast<double>(totalBytes()) / months : 0.0;
}

Statistics::Entry_& Statistics::Entry_::operator+=(const Entry_& other) {
    txBytes += other.txBytes;
    rxBytes += other.rxBytes;
    disconnections += other.disconnections;
    failedConnect += other.failedConnect;
    // An unset side takes the other's time, so a sum spans from the earliest since to the latest
    // until of the entries added.
    if (since == unset() || other.since < since)
        since = other.since;
    if (until == unset() || other.until > until)
        until = other.until;
    return *this;
}

json Statistics::Entry_::toJson() const {
    // Both times are written with kTimePattern, the pattern fromJson reads them back with.
    return json{{"txBytes", txBytes},
                {"rxBytes", rxBytes},
                {"disconnections", disconnections},
                {"failedConnect", failedConnect},
                {"since", since.toString(kTimePattern)},
                {"until", until.toString(kTimePattern)}};
}

namespace {
// A count read as it was written: a fraction, a negative number or one past
// the counter would convert into something else, or be undefined.
template <typename T>
T counter(const json& entry, const char* name) {
    // at() throws out_of_range when the field is missing.
    const json& value = entry.at(name);
    bool whole =
        value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (!whole)
        throw json::type_error::create(
            302, std::string(name) + " is not a non-negative integer: " + value.dump(), &value);
    std::uint64_t count = value.get<std::uint64_t>();
    // For the 32-bit counters, 4294967296 is refused rather than wrapped.
    if (count > std::numeric_limits<T>::max())
        throw json::out_of_range::create(406, std::string(name) + " out of range: " + value.dump(),
                                         &value);
    return static_cast<T>(count);
}
} // namespace

void Statistics::Entry_::fromJson(const json& value) {
    txBytes = counter<std::uint64_t>(value, "txBytes");
    rxBytes = counter<std::uint64_t>(value, "rxBytes");
    disconnections = counter<std::uint32_t>(value, "disconnections");
    failedConnect = counter<std::uint32_t>(value, "failedConnect");
    since = DateTime::fromString(value.at("since").get<std::string>(), kTimePattern);
    until = DateTime::fromString(value.at("until").get<std::string>(), kTimePattern);
}

// ---------------------------------------------------------------------------
// Statistics

Statistics::Statistics(const std::string& path)
    : Oskadem::Core::Logger("Thingsboard::Statistics"),
      m_write([this](const std::string& file, const std::string& text) {
          std::string found;
          // found is whatever stood at the path and was replaced; it is logged as a warning and
          // the write still counts as done.
          if (!Utils::replaceFileAtomic(file, text, 0644, found))
              return false;
          if (!found.empty())
              log(Log::Warning, "WARN: Replaced %s standing at : %s", found.c_str(), file.c_str());
          return true;
      }),
      m_path(path), saveTimer(Timer::Periodic) {
    // Loaded before the timer starts, so no save can write the days before they are read.
    load();
    saveTimer.timeout.connect([this] { save(); });
    saveTimer.start(kSaveIntervalMs);
}

Statistics::~Statistics() {
    // A save under way on the timer's thread ends before the last one.
    if (!saveTimer.stopAndWait(kTimerStopWaitMs))
        log(Log::Error, "ERROR: The save timer did not stop in %d ms", kTimerStopWaitMs);
    // Runs even when the timer did not stop in time; m_saveMutex keeps this save from overlapping
    // the timer's.
    save();
}

void Statistics::saveAll() {
    std::vector<std::shared_ptr<Statistics>> live;
    {
        Registry& reg = registry();
        std::lock_guard<CountedMutex> lock(reg.mutex);
        for (const auto& entry : reg.entries) {
            // Expired entries are skipped; the shared pointers keep every listed instance alive
            // until its save is done.
            if (std::shared_ptr<Statistics> statistics = entry.second.lock())
                live.push_back(statistics);
        }
    }
    // Saved outside the registry's lock; the last owner may let go here.
    for (const std::shared_ptr<Statistics>& statistics : live)
        statistics->save();
}

std::shared_ptr<Statistics> Statistics::shared(const std::string& path) {
    Registry& reg = registry();
    std::unique_lock<CountedMutex> lock(reg.mutex);
    // An entry that exists but has expired belongs to an instance whose deleter has not yet
    // written the file and removed it.
    auto going = [&] {
        auto it = reg.entries.find(path);
        return it != reg.entries.end() && it->second.expired();
    };
    // The deleter's notify_all wakes this wait; on timeout it only logs and goes on.
    if (!reg.released.wait_for(lock, kRegistryWait, [&] { return !going(); }))
        Log::error("[Thingsboard::Statistics] ERROR: Statistics of %s still saving after %d s",
                   path.c_str(), static_cast<int>(kRegistryWait.count()));
    auto it = reg.entries.find(path);
    if (it != reg.entries.end()) {
        if (std::shared_ptr<Statistics> existing = it->second.lock())
            return existing;
    }
    // The deleter writes the file through the destructor first and takes the registry lock only
    // afterwards, then erases the entry only if it is still expired, so an entry already taken
    // over by a newer instance stays.
    std::shared_ptr<Statistics> created(new Statistics(path), [](Statistics* statistics) {
        std::string key = statistics->path();
        delete statistics; // writes the file
        Registry& reg = registry();
        std::lock_guard<CountedMutex> lock(reg.mutex);
        auto it = reg.entries.find(key);
        if (it != reg.entries.end() && it->second.expired())
            reg.entries.erase(it);
        reg.released.notify_all();
    });
    reg.entries[path] = created;
    return created;
}

Statistics::Entry_& Statistics::today(std::time_t second) {
    // Calls within the same second reuse the cached entry without reading the clock again; a new
    // second re-reads the clock and looks up the day, creating it on first use.
    if (second != m_second || m_today == nullptr) {
        m_now = DateTime::currentDateTime();
        m_today = &m_days[m_now.toString(kDayPattern)];
        m_second = second;
        // The first touch of a day sets its since.
        if (m_today->since == unset())
            m_today->since = m_now;
    }
    return *m_today;
}

Statistics::Entry_ Statistics::update(std::uint64_t txBytes, std::uint64_t rxBytes,
                                      std::uint32_t disconnections, std::uint32_t failedConnect) {
    // Whole seconds are all an entry keeps of a time.
    const std::time_t second = std::time(nullptr);
    std::lock_guard<CountedMutex> lock(m_mutex);
    Entry_& entry = today(second);
    // until moves to the time read for this second, so a day spans its first to its last update.
    entry.until = m_now;
    entry.txBytes += txBytes;
    entry.rxBytes += rxBytes;
    entry.disconnections += disconnections;
    entry.failedConnect += failedConnect;
    // A copy of the day's running totals is returned, not a reference into the map.
    return entry;
}

Statistics::Entry_ Statistics::sum(const Date& from, const Date& to) const {
    // The range runs from 00:00:00 of the first date to 23:59:59 of the last.
    DateTime start(from, Time(0, 0, 0, Time::NoOffset));
    DateTime end(to, Time(23, 59, 59, Time::NoOffset));
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Searching from %s to %s", start.toString(kTimePattern).c_str(),
            end.toString(kTimePattern).c_str());
    Entry_ result;
    // A reversed range returns an empty entry without taking the lock.
    if (start > end)
        return result;
    std::lock_guard<CountedMutex> lock(m_mutex);
    for (const auto& day : m_days) {
        const Entry_& entry = day.second;
        // Only days lying wholly inside the range count: a day running from 10:00 to 18:00 on the
        // 5th is in the sum for the 5th alone.
        if (entry.since >= start && entry.until <= end)
            result += entry;
    }
    return result;
}

Statistics::Entry_ Statistics::interval(const Date& from, const Date& to) const {
    return sum(from, to);
}

Statistics::Entry_ Statistics::day(const Date& date) const {
    return sum(date, date);
}

Statistics::Entry_ Statistics::month(int n) const {
    return month(n, Date::currentDate());
}

Statistics::Entry_ Statistics::month(int n, const Date& today) const {
    // 0 means the current month up to today; a negative n counts months back, so on the 15th of
    // March -1 gives the 1st to the last day of February.
    if (n == 0)
        return interval(Date(today.year(), today.month(), 1), today);
    Date first(today.year(), today.month(), 1);
    if (n < 0)
        first.addMonths(n);
    else
        first = Date(today.year(), n > 12 ? 12 : n, 1);
    return interval(first, Date(first.year(), first.month(), first.daysInMonth()));
}

void Statistics::save() {
    try {
        std::string dir = directoryOf(m_path);
        // The directory is created outside both locks; an exception here is caught below like any
        // save failure.
        if (!dir.empty() && !Utils::pathExists(dir)) {
            log(Log::Warning, "Creating path : %s", dir.c_str());
            Utils::makePath(dir);
        }
        log(Log::Debug, "Saving statistics to file : %s", m_path.c_str());
        // Serializes saves from the timer, the destructor and saveAll, and guards m_seen.
        std::lock_guard<CountedMutex> saving(m_saveMutex);
        std::string unread;
        {
            std::lock_guard<CountedMutex> lock(m_mutex);
            unread = m_unread;
        }
        // The file is looked at and kept aside out of the counters' lock:
        // file work must not hold up every publish.
        if (unread.empty() && Utils::stampOf(m_path) != m_seen)
            unread = "put there since it was read or written";
        if (!unread.empty()) {
            // What could not be read at the load may hold earlier days: it
            // is kept aside before the name is given a new file.
            std::string keptAs, why;
            if (!Utils::keepAside(m_path, keptAs, why)) {
                log(Log::Error, "ERROR: Could not save file: %s (left as found: %s; %s)",
                    m_path.c_str(), unread.c_str(), why.c_str());
                // Nothing is written and m_unread stays set, so the next save tries again to keep
                // the file aside.
                return;
            }
            // A name is logged only when keepAside reports one.
            if (!keptAs.empty())
                log(Log::Warning, "WARN: Unreadable statistics kept as : %s", keptAs.c_str());
        }
        std::string text;
        {
            std::lock_guard<CountedMutex> lock(m_mutex);
            // Cleared only now that the old file is aside, and the days are dumped under the same
            // lock, so the text is one consistent snapshot.
            m_unread.clear();
            json document = json::object();
            for (const auto& day : m_days)
                document[day.first] = day.second.toJson();
            text = document.dump();
        }
        if (!m_write(m_path, text))
            log(Log::Error, "ERROR: Could not save file: %s", m_path.c_str());
        // Refreshed even after a failed write, so the next save compares with what stands there
        // now.
        m_seen = Utils::stampOf(m_path);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not save file: %s (%s)", m_path.c_str(), e.what());
    }
}

void Statistics::load() {
    log(Log::Debug, "Loading from file : %s", m_path.c_str());
    std::string text, why;
    {
        std::lock_guard<CountedMutex> saving(m_saveMutex);
        // The stamp is taken before the read, under the same lock that save() uses for it.
        m_seen = Utils::stampOf(m_path);
    }
    if (!Utils::readSmallFile(m_path, maxFileBytes, text, why)) {
        // errno is read straight after the failed read; a missing file leaves m_unread empty, so
        // the first save simply writes a new file, while any other failure keeps the file aside
        // then.
        const bool missing = errno == ENOENT;
        if (missing)
            log(Log::Warning, "WARN: Could not open statistics file: %s", m_path.c_str());
        else
            log(Log::Warning, "WARN: Could not open statistics file: %s (%s)", m_path.c_str(),
                why.c_str());
        std::lock_guard<CountedMutex> lock(m_mutex);
        m_unread = missing ? "" : why;
        return;
    }
    // A day that cannot be read would be lost at the next save: the file as
    // found is kept aside then, whatever was wrong with it.
    std::lock_guard<CountedMutex> lock(m_mutex);
    // Whatever happens in the parse below runs under m_mutex, which no other thread can hold while
    // the constructor is still running load().
    m_unread.clear();
    try {
        json document = Json::parseOrThrow(text);
        // A value that is not an object is reported like a parse failure, so the whole file counts
        // as unread.
        if (!document.is_object())
            throw json::type_error::create(
                302, std::string("type must be object, but is ") + document.type_name(), &document);
        for (const auto& member : document.items()) {
            // One bad day costs that day only.
            try {
                // A fresh entry per day, so a day that fails half way is never inserted partly
                // filled.
                Entry_ entry;
                entry.fromJson(member.value());
                m_days.insert({member.key(), entry});
            } catch (const json::exception& e) {
                log(Log::Warning, "WARN: Statistics of %s dropped : %s",
                    String::printable(member.key()).c_str(), e.what());
                // One dropped day is enough to have the whole file kept aside at the next save.
                m_unread = "a day it does not take";
            }
        }
        if (!m_unread.empty())
            log(Log::Error, "ERROR: Could not parse statistics file: %s (days dropped)",
                m_path.c_str());
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not parse statistics file: %s (%s)", m_path.c_str(),
            Secret::parseError(e.what()).c_str());
        // The file parsed but is not statistics, so the next save keeps it aside before writing.
        m_unread = "not statistics";
    }
}

} // namespace Thingsboard

#pragma once

#include "DateTime.h"
#include "Log.h"
#include "Thread.h"
#include "Timer.h"
#include "Utils.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Thingsboard {

using json = nlohmann::json;

// The ThingsBoard connection's traffic per local calendar day, kept in a JSON
// file that is rewritten every minute and when the statistics go.
class Statistics : private Oskadem::Core::Logger {
public:
    struct Entry_ {
        std::uint64_t txBytes = 0;
        std::uint64_t rxBytes = 0;
        std::uint32_t disconnections = 0;
        std::uint32_t failedConnect = 0;
        DateTime since;
        DateTime until;

        double interval() const;
        std::uint64_t totalBytes() const;
        double hourlyRate() const;
        double monthlyRate() const;
        Entry_& operator+=(const Entry_& other);
        json toJson() const;
        void fromJson(const json& value);
    };

    explicit Statistics(const std::string& path);
    ~Statistics() override;
    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    // The one instance of the process for this file: whoever counts into the
    // same file shares it, so a new owner never reads the file while an old
    // one still has counts to write. The last owner to let go saves it.
    static std::shared_ptr<Statistics> shared(const std::string& path);
    // Saves every instance still in use now: the daemon's stop by a signal,
    // which no destructor follows.
    static void saveAll();

    // Stamps today's entry and adds the given amounts to it in one step under
    // the lock; returns a copy of the entry as it is then.
    Entry_ update(std::uint64_t txBytes = 0, std::uint64_t rxBytes = 0,
                  std::uint32_t disconnections = 0, std::uint32_t failedConnect = 0);

    Entry_ interval(const Date& from, const Date& to) const;
    Entry_ day(const Date& date) const;
    Entry_ month(int n) const;
    // The same against a given today.
    Entry_ month(int n, const Date& today) const;

    void save();
    // A file that is there but cannot be read (a link, FIFO, directory, one
    // past maxFileBytes...) is warned of; a regular one is kept aside as
    // "<name>.invalid" before the next save gives the name a new file, and
    // so is one put at the name while the daemon runs.
    void load();

    const std::string& path() const { return m_path; }

    static constexpr const char* kDayPattern = "%Y-%m-%d";
    static constexpr const char* kTimePattern = "%Y-%m-%d %H:%M:%S";
    // Far above any real file, which grows by some 150 bytes a day.
    static constexpr std::size_t maxFileBytes = 4 * 1024 * 1024;

protected:
    // Writes the saved text to the file; replaced by tests that hold a save
    // half way.
    std::function<bool(const std::string& path, const std::string& text)> m_write;

private:
    Entry_ sum(const Date& from, const Date& to) const;
    // Today's entry, looked up again when the second changed since the last
    // call: the local date, like a default DateTime, costs a look at the time
    // zone file each time. Stamps since on a new day's entry; m_now is then the
    // time of the second.
    Entry_& today(std::time_t second);

    std::string m_path;

public:
    Timer saveTimer;

private:
    mutable CountedMutex m_mutex;
    std::map<std::string, Entry_> m_days;
    // Why the file found at load was not read; empty when it was, or was missing.
    std::string m_unread;
    // The last second counted in, its time and its day's entry (entries are
    // never removed, so the pointer stays valid); guarded by m_mutex.
    std::time_t m_second = -1;
    DateTime m_now;
    Entry_* m_today = nullptr;
    // One save at a time, so an older text never replaces a newer one.
    CountedMutex m_saveMutex;
    // The file as it was last read or written (guarded by m_saveMutex): one
    // put at the name since is someone else's, and kept aside at the save.
    Utils::FileStamp m_seen;
};

} // namespace Thingsboard

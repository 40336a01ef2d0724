/*
 * Reads and sets the real-time clock and reads the time-zone name from a file. Conversions that go
 * through the process's time zone (localtime_r, mktime) hold zoneLock, so they never overlap a TZ
 * change made by code that holds the same lock. setTime turns a local broken-down time into
 * seconds, then sets CLOCK_REALTIME; either failure is logged to stderr and returns false.
 */
#include "Clock.h"
#include "Thread.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

double Clock::millis() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Milliseconds with a fraction: tv_sec 2 and tv_nsec 500000 give 2000.5.
    return (static_cast<double>(ts.tv_sec) * 1000000000.0 + static_cast<double>(ts.tv_nsec)) /
           1000000.0;
}

double Clock::elapsedMillis(double startMs) {
    return millis() - startMs;
}

CountedRecursiveMutex& Clock::zoneLock() {
    // A function-local static is built once, thread-safely, on first use.
    static CountedRecursiveMutex lock;
    return lock;
}

tm Clock::getTime() {
    time_t now = time(nullptr);
    tm result{};
    std::lock_guard<CountedRecursiveMutex> guard(zoneLock());
    localtime_r(&now, &result);
    return result;
}

tm Clock::getTimeUTC() {
    time_t now = time(nullptr);
    tm result{};
    // UTC conversion does not read TZ, so no lock is taken.
    gmtime_r(&now, &result);
    return result;
}

static bool setTimeFailed(int error) {
    fprintf(stderr, "ERROR: Clock::setTime() failed : %s\n", strerror(error));
    fflush(stderr);
    return false;
}

bool Clock::setTime(const tm& time) {
    tm copy = time;
    time_t seconds;
    int error;
    {
        std::lock_guard<CountedRecursiveMutex> guard(zoneLock());
        errno = 0;
        // mktime reads TZ and normalises its argument, so it runs on a copy under the lock.
        seconds = mktime(&copy);
        error = errno;
    }
    // mktime gives -1 both for one second before the epoch and for a time it
    // cannot represent; only the latter sets errno. Never set 1969 by mistake.
    if (seconds == static_cast<time_t>(-1) && error != 0)
        return setTimeFailed(error);
    timespec ts{};
    ts.tv_sec = seconds;
    ts.tv_nsec = 0;
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
        return setTimeFailed(errno);
    return true;
}

std::string Clock::timezone() {
    return timezone("/etc/timezone");
}

std::string Clock::timezone(const std::string& path) {
    std::ifstream file(path);
    if (!file.is_open())
        return "Unknown";
    std::string line;
    std::getline(file, line);
    // Only trailing space, tab, CR or LF are cut: "UTC \r" gives "UTC", and a blank or empty first
    // line gives "".
    while (!line.empty()) {
        char c = line.back();
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
            break;
        line.pop_back();
    }
    return line;
}

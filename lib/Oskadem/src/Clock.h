#pragma once

#include "Thread.h"
#include <ctime>
#include <mutex>
#include <string>

// The program's one view of the real-time clock. Everything times itself on
// CLOCK_REALTIME on purpose: setting the clock moves every wait with it.
class Clock {
public:
    static double millis();
    static double elapsedMillis(double startMs);
    static tm getTime();
    static tm getTimeUTC();
    static bool setTime(const tm& time);
    static std::string timezone();
    // The same, read from another file (the board keeps it in /etc/timezone).
    static std::string timezone(const std::string& path);

    // The process's time zone is one global: whoever changes TZ or converts
    // through it holds this lock meanwhile (recursive, so callers may nest).
    static CountedRecursiveMutex& zoneLock();
};

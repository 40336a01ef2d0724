#pragma once

#include "DateTime.h"

#include <cstdint>
#include <map>
#include <string>

// Bytes moved by the board's network interfaces between two refreshes, from
// the kernel's counters under /sys/class/net.
class Network {
public:
    struct Stats {
        uint64_t rx = 0;
        uint64_t tx = 0;
        DateTime from;
        DateTime to;
    };

    // Takes the boot time and every interface's first reading.
    Network();

    // Per interface, in name order: the bytes since the previous refresh.
    // An interface that showed up since is read now and counted from the
    // next refresh on.
    std::map<std::string, Stats> update();

    Stats readStats(const std::string& name) const;
    static uint64_t readInt(const std::string& path);
    static int readUptime();
    static bool inBlacklist(const std::string& name);

    // The parser behind readUptime, for any text: whole seconds.
    static int parseUptime(const std::string& uptime);

private:
    void init();
    void addNewInterfaces();

    DateTime bootTime;
    std::map<std::string, Stats> counters;
};

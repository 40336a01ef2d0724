#pragma once

#include "DateTime.h"

#include <cstddef>
#include <functional>
#include <string>

namespace Inspector {

// The systemd journal, read through journalctl.
class Journald {
public:
    // Journal priority in syslog numbering: 0 (emergency) to 7 (debug).
    using LogLevel = int;

    // The journal text of the period; "" when journalctl fails. A default
    // DateTime leaves that end open; an empty unit or "system" means the
    // whole journal; boot 0 and an empty file are left out.
    static std::string logs(const DateTime& from, const DateTime& to, const std::string& unit,
                            LogLevel level, const std::string& file, unsigned boot);

    // As logs, telling a failure from an empty journal: false with the reason
    // in `error` when journalctl could not start, exited non-zero or was
    // stopped at its time limit (see README, "System tools").
    static bool collect(const DateTime& from, const DateTime& to, const std::string& unit,
                        LogLevel level, const std::string& file, unsigned boot, std::string& text,
                        std::string& error);

    // As collect, but each piece of the text goes to `sink` as journalctl
    // prints it, so a journal of any size never sits in memory whole. A sink
    // that answers false stops the reading; the result is then false with
    // `error` empty.
    static bool collect(const DateTime& from, const DateTime& to, const std::string& unit,
                        LogLevel level, const std::string& file, unsigned boot,
                        const std::function<bool(const char*, size_t)>& sink, std::string& error);

    // The command that logs runs, as a line: every outside text in it is
    // quoted. journalctl itself gets the words without a shell.
    static std::string command(const DateTime& from, const DateTime& to, const std::string& unit,
                               LogLevel level, const std::string& file, unsigned boot);
};

} // namespace Inspector

#include "Journald.h"

#include "Log.h"
#include "Process.h"
#include "String.h"
#include "Utils.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/wait.h>
#include <vector>

namespace Inspector {

namespace {

const char* const kTimeFormat = "%Y-%m-%d %H:%M:%S";

// journalctl reads the journal of hours in seconds; past this it is stuck.
constexpr int kLimitSec = 300;

// One option of the command: its value as the program gets it, and whether
// the value is shell-quoted when the command is shown as a line.
struct Option {
    std::string name;
    std::string value;
    bool quoted;
};

std::vector<Option> options(const DateTime& from, const DateTime& to, const std::string& unit,
                            Journald::LogLevel level, const std::string& file, unsigned boot) {
    std::vector<Option> list{{"--no-pager", "", false}};
    const DateTime none;
    if (from != none)
        list.push_back({"--since=", from.toString(kTimeFormat), true});
    if (to != none)
        list.push_back({"--until=", to.toString(kTimeFormat), true});
    if (!unit.empty() && unit != "system")
        list.push_back({"--unit=", unit, true});
    list.push_back({"--priority=", std::to_string(level), false});
    if (boot != 0)
        list.push_back({"--boot=", std::to_string(boot), false});
    // Never taken for an option of its own.
    if (!file.empty())
        list.push_back({"--file=", file[0] == '-' ? "./" + file : file, true});
    return list;
}

} // namespace

std::string Journald::command(const DateTime& from, const DateTime& to, const std::string& unit,
                              LogLevel level, const std::string& file, unsigned boot) {
    std::string cmd = "journalctl";
    for (const Option& option : options(from, to, unit, level, file, boot))
        cmd += " " + option.name + (option.quoted ? Utils::shellQuote(option.value) : option.value);
    return cmd;
}

bool Journald::collect(const DateTime& from, const DateTime& to, const std::string& unit,
                       LogLevel level, const std::string& file, unsigned boot, std::string& text,
                       std::string& error) {
    text.clear();
    const bool ok = collect(
        from, to, unit, level, file, boot,
        [&text](const char* data, size_t count) {
            text.append(data, count);
            return true;
        },
        error);
    if (!ok)
        text.clear();
    return ok;
}

bool Journald::collect(const DateTime& from, const DateTime& to, const std::string& unit,
                       LogLevel level, const std::string& file, unsigned boot,
                       const std::function<bool(const char*, size_t)>& sink, std::string& error) {
    error.clear();
    const std::string cmd = command(from, to, unit, level, file, boot);
    Log::debug("[Inspector::Journald] Collecting logs using `%s`...",
               String::printable(cmd).c_str());
    Process::Run run;
    run.argv = {"journalctl"};
    for (const Option& option : options(from, to, unit, level, file, boot))
        run.argv.push_back(option.name + option.value);
    run.deadline = Process::Clock::now() + std::chrono::seconds(kLimitSec);
    // Read by length: a journal line may hold a NUL byte, and what follows it
    // is part of the log all the same.
    bool taken = true;
    run.sink = [&](const char* data, size_t count) {
        taken = sink(data, count);
        return taken;
    };
    const Process::Output out = Process::run(run);
    if (!taken)
        return false; // the sink's own failure; journalctl was stopped
    if (out.timedOut) {
        error = String::format("Could not get logs : no end after %d sec(s)", kLimitSec);
    } else if (!out.complete) {
        error = "Could not get logs : journalctl did not run";
    } else {
        const int status = out.status;
        // A journalctl killed by a signal has no exit code; it failed all the same.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code != 0)
            error = String::format("Could not get logs : binary exited with %d", code);
    }
    if (error.empty())
        return true;
    Log::error("[Inspector::Journald] %s", error.c_str());
    return false;
}

std::string Journald::logs(const DateTime& from, const DateTime& to, const std::string& unit,
                           LogLevel level, const std::string& file, unsigned boot) {
    std::string text, error;
    collect(from, to, unit, level, file, boot, text, error);
    return text;
}

} // namespace Inspector

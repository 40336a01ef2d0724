/*
 * Sends process-wide log lines to syslog. open sets the ident, options and facility, and records
 * the start time and the colour choice. setLevel sets the syslog mask and keeps a copy, so enabled
 * can test a level without asking syslog. Every print path checks enabled first, formats the text
 * itself, passes it through Secret, and has makeLine prefix the seconds since open. It then hands
 * the whole line to syslog as one "%s" argument. Logger puts "[name] " in front of a format before
 * its arguments go to vprint.
 */
#include "Log.h"

#include "Clock.h"
#include "Secret.h"
#include "String.h"

#include <atomic>
#include <syslog.h>

namespace {
std::atomic<bool> g_color{false};
// Set by open. Before that, elapsed time is measured from Clock::millis() zero.
std::atomic<double> g_startMs{0.0};
// A copy of the syslog mask (everything passes until a level is set).
std::atomic<int> g_mask{0xff};

// ANSI foreground escapes: red, yellow, default and magenta.
const char* colorPrefix(Log::Level level) {
    switch (level) {
    case Log::Error:
        return "\033[31m";
    case Log::Warning:
        return "\033[33m";
    case Log::Info:
        return "\033[39m";
    case Log::Debug:
        return "\033[35m";
    }
    return "";
}
} // namespace

std::string Log_formatColor(Log::Level level, const char* text) {
    // Ends with the default-colour escape, so later text on the terminal is not tinted.
    return std::string(colorPrefix(level)) + text + "\033[39m";
}

int Log::openOptions(bool stdErr) {
    // No LOG_CONS: without a syslog socket glibc would write every line to
    // the console and wait for it, blocking whichever thread logged.
    int options = LOG_NDELAY;
    if (stdErr)
        options |= LOG_PERROR;
    return options;
}

bool Log::open(const char* ident, bool stdErr, bool color) {
    openlog(ident, openOptions(stdErr), LOG_LOCAL1);
    g_color = color;
    g_startMs = Clock::millis();
    return true;
}

void Log::setLevel(Level level) {
    int mask;
    switch (level) {
    case Error:
        // LOG_UPTO(p) passes p and every more severe priority.
        mask = LOG_UPTO(LOG_ERR);
        break;
    case Warning:
        mask = LOG_UPTO(LOG_WARNING);
        break;
    case Info:
        mask = LOG_UPTO(LOG_INFO);
        break;
    // Debug and any value outside the enum pass everything.
    default:
        mask = LOG_UPTO(LOG_DEBUG);
        break;
    }
    setlogmask(mask);
    // Kept for enabled(), which reads it without a call into syslog.
    g_mask = mask;
}

int Log::priority(Level level) {
    switch (level) {
    case Error:
        return LOG_ERR;
    case Warning:
        return LOG_WARNING;
    case Info:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

std::string Log::makeLine(Level level, const std::string& body) {
    // Seconds since open, with milliseconds: 12345 ms gives "[   12.345] ".
    std::string line = String::format("[%9.03f] ", (Clock::millis() - g_startMs) / 1000.0);
    if (g_color)
        line += Log_formatColor(level, body.c_str());
    else
        line += body;
    return line;
}

bool Log::enabled(Level level) {
    // After setLevel(Warning), Info's bit is clear, so this is false for Info and Debug.
    return (g_mask.load() & LOG_MASK(priority(level))) != 0;
}

void Log::vprint(Level level, const char* fmt, va_list args) {
    if (!enabled(level))
        return;
    // Formatted here rather than by syslog, so that the password of a URL,
    // or any credential the daemon holds, in any argument never reaches the log.
    std::string body = Secret::url(String::vformat(fmt ? fmt : "", args));
    Secret::hideHeld(body);
    std::string line = makeLine(level, body);
    // Passed as an argument, never as the format, so a '%' in the body is printed as it stands.
    syslog(priority(level), "%s", line.c_str());
}

void Log::print(Level level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprint(level, fmt, args);
    va_end(args);
}

// The text is taken literally, with no printf formatting.
void Log::print(Level level, const std::string& text) {
    if (!enabled(level))
        return;
    std::string body = Secret::url(text);
    Secret::hideHeld(body);
    std::string line = makeLine(level, body);
    syslog(priority(level), "%s", line.c_str());
}

// Each level function forwards its own variadic arguments to vprint.
#define LOG_FORWARD(level)                                                                         \
    va_list args;                                                                                  \
    va_start(args, fmt);                                                                           \
    vprint(level, fmt, args);                                                                      \
    va_end(args)

void Log::error(const char* fmt, ...) {
    LOG_FORWARD(Error);
}
void Log::warning(const char* fmt, ...) {
    LOG_FORWARD(Warning);
}
void Log::info(const char* fmt, ...) {
    LOG_FORWARD(Info);
}
void Log::debug(const char* fmt, ...) {
    LOG_FORWARD(Debug);
}

std::string Log::levelToStr(Level level) {
    switch (level) {
    case Error:
        return "error";
    case Warning:
        return "warn";
    case Info:
        return "info";
    case Debug:
        return "debug";
    }
    // Reached only for values outside the enum.
    return String::format("<unknown-level(%d)>", static_cast<int>(level));
}

namespace Oskadem {
namespace Core {

Logger::Logger(const std::string& name) : m_name(name) {}
Logger::~Logger() = default;

// A name such as "50%" becomes "[50%%] ", which printf-style formatting prints as "[50%] ".
std::string Logger::prefixed(const std::string& name, const char* fmt) {
    std::string result = "[";
    for (char c : name) {
        result += c;
        if (c == '%')
            result += '%';
    }
    result += "] ";
    result += fmt ? fmt : "";
    return result;
}

void Logger::log(Log::Level level, const char* fmt, ...) const {
    // Tested before the prefixed format is built, so a filtered line costs no allocation.
    if (!Log::enabled(level))
        return;
    std::string format = prefixed(m_name, fmt);
    va_list args;
    va_start(args, fmt);
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

} // namespace Core
} // namespace Oskadem

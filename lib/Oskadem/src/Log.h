#pragma once

#include <cstdarg>
#include <string>

// Process-wide logging to syslog (facility LOCAL1), with an optional copy on
// standard error and optional ANSI colours. The syslog mask is the only filter.
class Log {
public:
    enum Level : int { Error = 0, Warning = 1, Info = 2, Debug = 3 };

    static bool open(const char* ident, bool stdErr, bool color);
    // The options `open` gives openlog.
    static int openOptions(bool stdErr);
    static void setLevel(Level level);

    static void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    static void vprint(Level level, const char* fmt, va_list args);
    static void print(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    static void print(Level level, const std::string& text);

    static std::string levelToStr(Level level);

    // Whether a line of that level passes the mask, so a caller can skip
    // building an expensive text that would be dropped anyway.
    static bool enabled(Level level);

    // Builds the line "[time] body" (body coloured when colours are on) that
    // goes to syslog; exposed so components can prefix their name to a format.
    static std::string makeLine(Level level, const std::string& body);
    static int priority(Level level);
};

std::string Log_formatColor(Log::Level level, const char* text);

namespace Oskadem {
namespace Core {

// Base of the components that put their name in square brackets on each line.
class Logger {
public:
    explicit Logger(const std::string& name);
    virtual ~Logger();

    void log(Log::Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    const std::string& loggerName() const { return m_name; }

    // "[name] " + fmt, with any '%' in the name escaped so it stays literal.
    static std::string prefixed(const std::string& name, const char* fmt);

private:
    std::string m_name;
};

} // namespace Core
} // namespace Oskadem

#pragma once

#include <cstdarg>
#include <list>
#include <string>
#include <vector>

// Text helpers shared by every component. Byte strings only, classic locale.
class String {
public:
    static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static std::string vformat(const char* fmt, va_list args);

    static std::list<std::string> tokenize(const std::string& text, const std::string& delimiters);
    static std::vector<std::string> tokenizeV(const std::string& text,
                                              const std::string& delimiters);
    static std::vector<std::string> split(const std::string& text, const std::string& delimiters);
    static std::string join(const std::vector<std::string>& items, const std::string& separator);

    static std::string toUpper(const std::string& text);
    static bool toBool(const std::string& text);
    static std::string fromBool(bool value);
    static bool isNumeric(const std::string& text);

    static std::string& removeTrailingNewLineChar(std::string& text);
    static std::string& ltrim(std::string& text);
    static std::string& rtrim(std::string& text);
    static std::string& trim(std::string& text);
    static std::string trim(const std::string& text);

    static std::string replace(const std::string& text, const std::string& from,
                               const std::string& to);
    static bool compare(const std::string& a, const std::string& b, bool ignoreCase);

    static std::string interval(unsigned long long seconds);
    static std::string bytes(unsigned long long count);

    static long long toInteger(const std::string& text, int base);
    static std::string fromInteger(long long value, int base, int width, char fill);
    static double toDouble(const std::string& text);
    static std::string fromDouble(double value);

    // Outside text made safe for one log line: control characters (C0, DEL
    // and C1), bytes that are not valid UTF-8 and the backslash itself are
    // written as escapes (a line end as \n, ESC as \x1b, a backslash as \\),
    // so a value can neither start a line, colour a terminal nor pass for an
    // escape of its own. Valid UTF-8 text passes unchanged.
    static std::string printable(const std::string& text);
};

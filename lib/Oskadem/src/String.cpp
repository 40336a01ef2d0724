/*
 * Free string helpers: printf-style formatting into std::string, splitting and joining, case
 * change, trimming and comparison, and conversions between text and booleans, integers and
 * doubles. Durations and byte counts are rendered in readable units, and printable() escapes
 * arbitrary bytes so they fit on one log line. tokenizeV and split wrap tokenize, and printable
 * relies on utf8Length to let valid UTF-8 through unescaped.
 */
#include "String.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <sstream>

std::string String::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string result = vformat(fmt, args);
    va_end(args);
    return result;
}

// Formats into a 512-byte stack buffer first; vsnprintf returns the full length wanted, so a
// longer result is formatted again into a string one byte longer for the terminator, then trimmed.
// Example: a 600-character result takes a second pass into 601 bytes, resized to 600. A format
// error or empty output gives "".
std::string String::vformat(const char* fmt, va_list args) {
    char buffer[512];
    // The second pass needs the list from its start again: vsnprintf consumes it.
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(buffer, sizeof(buffer), fmt, args);
    if (length <= 0) {
        va_end(again);
        return "";
    }
    if (length < static_cast<int>(sizeof(buffer))) {
        va_end(again);
        return std::string(buffer, static_cast<size_t>(length));
    }
    std::string result(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&result[0], result.size(), fmt, again);
    va_end(again);
    result.resize(static_cast<size_t>(length));
    return result;
}

// Splits at any single character of delimiters and drops empty tokens: "a//b/" with "/" gives "a"
// and "b". With no delimiters a non-empty text is one token.
std::list<std::string> String::tokenize(const std::string& text, const std::string& delimiters) {
    std::list<std::string> tokens;
    if (delimiters.empty()) {
        if (!text.empty())
            tokens.push_back(text);
        return tokens;
    }
    std::string::size_type start = 0;
    // Running while start equals the size lets the last token, which no delimiter follows, be
    // taken; end + 1 past the size ends the loop.
    while (start <= text.size()) {
        std::string::size_type end = text.find_first_of(delimiters, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            tokens.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

std::vector<std::string> String::tokenizeV(const std::string& text, const std::string& delimiters) {
    std::list<std::string> tokens = tokenize(text, delimiters);
    return std::vector<std::string>(tokens.begin(), tokens.end());
}

std::vector<std::string> String::split(const std::string& text, const std::string& delimiters) {
    return tokenizeV(text, delimiters);
}

std::string String::join(const std::vector<std::string>& items, const std::string& separator) {
    std::string result;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            result += separator;
        result += items[i];
    }
    return result;
}

std::string String::toUpper(const std::string& text) {
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

static std::string toLowerCopy(const std::string& text) {
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Case-insensitive: "on", "true", "high", "1" and any text starting with 'y' are true; everything
// else, including "" and "2", is false.
bool String::toBool(const std::string& text) {
    std::string lower = toLowerCopy(text);
    if (lower == "on" || lower == "true" || lower == "high" || lower == "1")
        return true;
    return !lower.empty() && lower[0] == 'y';
}

std::string String::fromBool(bool value) {
    return value ? "true" : "false";
}

// Optionally signed decimal integers only: "-12" is numeric, while "12a", "1.5", "+" and " 12" are
// not, the first-character check refusing the space strtol would skip. A number too large for long
// still counts, since strtol consumes all its digits.
bool String::isNumeric(const std::string& text) {
    if (text.empty())
        return false;
    unsigned char first = static_cast<unsigned char>(text[0]);
    if (first != '+' && first != '-' && !std::isdigit(first))
        return false;
    char* end = nullptr;
    std::strtol(text.c_str(), &end, 10);
    // A lone sign reads nothing, so end stays at the start.
    return end != text.c_str() && *end == '\0' &&
           static_cast<size_t>(end - text.c_str()) == text.size();
}

// Removes the last '\n' and then the last '\r' in the text, so "line\r\n" becomes "line".
std::string& String::removeTrailingNewLineChar(std::string& text) {
    std::string::size_type pos = text.rfind('\n');
    if (pos != std::string::npos)
        text.erase(pos, 1);
    pos = text.rfind('\r');
    if (pos != std::string::npos)
        text.erase(pos, 1);
    return text;
}

// '\0' counts as blank along with the isspace characters, so NUL bytes at either end are trimmed
// too.
static bool isBlank(char c) {
    return c == '\0' || std::isspace(static_cast<unsigned char>(c));
}

std::string& String::ltrim(std::string& text) {
    std::string::size_type i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    text.erase(0, i);
    return text;
}

std::string& String::rtrim(std::string& text) {
    std::string::size_type n = text.size();
    while (n > 0 && isBlank(text[n - 1]))
        --n;
    text.erase(n);
    return text;
}

std::string& String::trim(std::string& text) {
    return rtrim(ltrim(text));
}

std::string String::trim(const std::string& text) {
    std::string copy(text);
    return trim(copy);
}

// Only the first occurrence is replaced and an unmatched `from` returns the text as it was; an
// empty `from` matches at position 0, putting `to` in front.
std::string String::replace(const std::string& text, const std::string& from,
                            const std::string& to) {
    std::string::size_type pos = text.find(from);
    if (pos == std::string::npos)
        return text;
    std::string result(text);
    result.replace(pos, from.size(), to);
    return result;
}

// Different lengths are unequal at once; with ignoreCase each byte is folded through tolower
// before comparing.
bool String::compare(const std::string& a, const std::string& b, bool ignoreCase) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (ignoreCase) {
            x = static_cast<unsigned char>(std::tolower(x));
            y = static_cast<unsigned char>(std::tolower(y));
        }
        if (x != y)
            return false;
    }
    return true;
}

std::string String::interval(unsigned long long seconds) {
    double x = static_cast<double>(seconds);
    if (x / 2592000 > 1)
        return format("%.1f months", x / 2592000);
    if (x / 86400 > 1)
        return format("%.1f days", x / 86400);
    if (x / 3600 > 1)
        return format("%.1f hours", x / 3600);
    if (x / 60 > 1)
        return format("%.1f mins", x / 60);
    return format("%u secs", static_cast<unsigned>(seconds));
}

// Decimal units; anything up to 1e6 bytes is shown in KB, so 500 gives "0.5 KB".
std::string String::bytes(unsigned long long count) {
    double x = static_cast<double>(count);
    if (x / 1e9 > 1)
        return format("%.1f GB", x / 1e9);
    if (x / 1e6 > 1)
        return format("%.1f MB", x / 1e6);
    return format("%.1f KB", x / 1000);
}

long long String::toInteger(const std::string& text, int base) {
    std::string rest(text);
    // With base 0 the prefix chooses: "0x1f" reads as 31, "017" as 15, anything else as decimal;
    // the prefix is removed before the stream reads, and unreadable text leaves 0.
    if (base == 0) {
        if (rest.size() >= 2 && rest[0] == '0' && rest[1] == 'x') {
            base = 16;
            rest.erase(0, 2);
        } else if (!rest.empty() && rest[0] == '0') {
            base = 8;
            rest.erase(0, 1);
        } else {
            base = 10;
        }
    }
    std::istringstream stream(rest);
    if (base == 8)
        stream >> std::oct;
    else if (base == 16)
        stream >> std::hex;
    else
        stream >> std::dec;
    long long value = 0;
    stream >> value;
    // On overflow the stream stores the clamped value and sets failbit; keep it.
    return value;
}

// Base 16 prints the unsigned bit pattern, so -1 gives "ffffffffffffffff"; any other base prints
// decimal, padded on the left to width with fill.
std::string String::fromInteger(long long value, int base, int width, char fill) {
    std::ostringstream stream;
    stream << std::setw(width) << std::setfill(fill);
    if (base == 16)
        stream << std::hex << static_cast<unsigned long long>(value);
    else
        stream << std::dec << value;
    return stream.str();
}

double String::toDouble(const std::string& text) {
    std::istringstream stream(text);
    double value = 0.0;
    // An unreadable text leaves 0; an out-of-range one comes back clamped.
    stream >> value;
    return value;
}

std::string String::fromDouble(double value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

namespace {
// Length of the valid UTF-8 sequence at `i` (shortest form, no surrogates,
// at most U+10FFFF), or 0.
size_t utf8Length(const std::string& text, size_t i) {
    const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // The lead byte fixes the length; low and high narrow the second byte's range, ruling out
    // overlong forms after 0xe0 and 0xf0, surrogates after 0xed and values above U+10FFFF after
    // 0xf4. Bytes 0xc0, 0xc1 and 0xf5 upward are never leads.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not valid.
    if (i + length > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf)
            return 0;
    }
    // U+0080..U+009F, the C1 controls, are controls too.
    if (lead == 0xc2 && byte(i + 1) <= 0x9f)
        return 0;
    return length;
}
} // namespace

// Printable ASCII is copied with backslashes doubled, so every escape stays unambiguous, and valid
// UTF-8 other than C1 controls is copied whole. Newline, carriage return and tab become
// two-character escapes, and any other byte becomes \x with two lowercase hex digits, so byte 0x1b
// gives "\x1b" and a stray 0xff gives "\xff".
std::string String::printable(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '\\')
                out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t length = utf8Length(text, i);
            if (length > 0) {
                out.append(text, i, length);
                i += length;
                continue;
            }
        }
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
            break;
        }
        ++i;
    }
    return out;
}

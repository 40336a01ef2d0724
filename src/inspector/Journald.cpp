#include "Journald.h"

namespace Inspector {

std::string Journald::logs(const DateTime&, const DateTime&, const std::string&, LogLevel,
                           const std::string&, unsigned) {
    return "";
}

bool Journald::collect(const DateTime&, const DateTime&, const std::string&, LogLevel,
                       const std::string&, unsigned, std::string& text, std::string& error) {
    text.clear();
    error = "Not implemented";
    return false;
}

std::string Journald::command(const DateTime&, const DateTime&, const std::string&, LogLevel,
                              const std::string&, unsigned) {
    return "";
}

} // namespace Inspector

#pragma once

// Shared by the fuzz targets: quiet logs, one scratch directory per process
// and the splitting of an input into the parts a target feeds.

#include "Log.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <syslog.h>
#include <vector>

namespace fuzz {

// Error lines still reach syslog at the lowest level; a target that feeds
// broken files would send thousands a second, so the system's own mask drops
// even those.
inline void quietLogs() {
    static const bool done = [] {
        Log::setLevel(Log::Error);
        setlogmask(LOG_MASK(LOG_EMERG));
        return true;
    }();
    (void)done;
}

// A fresh directory under $TMPDIR (else /tmp) for this process, removed at
// exit. The name is never destroyed, so the exit handler can still read it.
inline const std::string& scratchDir() {
    static const std::string* dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/wendro-fuzz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))
            std::abort();
        std::string* made = new std::string(name.data());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchDir(), ignored);
        });
        return made;
    }();
    return *dir;
}

// Empties the scratch directory, so no input sees files an earlier one left.
inline void clearScratch() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(scratchDir(), ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

inline std::string writeScratchFile(const std::string& name, const std::string& content) {
    const std::string path = scratchDir() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

// Runs `f`: false when it throws the JSON library's exception, by which the
// settings refuse what they cannot hold (paths that collide or nest too deep,
// '{' texts that are no JSON). Such a refusal is an answer, not a fault.
template <typename F>
bool accepted(F&& f) {
    try {
        f();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// The input cut at every line that reads exactly "--", so seeds stay readable.
inline std::vector<std::string> sections(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t mark = text.find("\n--\n", start);
        if (mark == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, mark - start));
        start = mark + 4;
    }
}

// The text before the first newline and the text after it.
inline std::pair<std::string, std::string> firstLine(const std::string& text) {
    size_t end = text.find('\n');
    if (end == std::string::npos)
        return {text, std::string()};
    return {text.substr(0, end), text.substr(end + 1)};
}

// Whether some string of the document starts with '{': the settings compose
// such a text as the document it holds, so it does not come back as written.
// Documents nested deeper than the daemon's parser accepts count as holding
// one, so the targets' own walk stays shallow.
inline bool holdsJsonText(const nlohmann::json& value, int depth = 0) {
    if (value.is_string())
        return !value.get_ref<const std::string&>().empty() &&
               value.get_ref<const std::string&>()[0] == '{';
    if (!value.is_structured())
        return false;
    if (depth >= 64)
        return true;
    for (const auto& item : value) {
        if (holdsJsonText(item, depth + 1))
            return true;
    }
    return false;
}

} // namespace fuzz

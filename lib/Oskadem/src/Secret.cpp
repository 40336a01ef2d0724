#include "Secret.h"
#include "Thread.h"

#include "Json.h"
#include "String.h"
#include "Url.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace Secret {

namespace {
// Below this many characters the first four would be most of the value.
const size_t kShownFrom = 16;
const char* const kSecretWords[] = {"password", "passwd",    "secret",
                                    "token",    "devicekey", "credentialsvalue"};
} // namespace

std::string fingerprint(const std::string& value) {
    std::string shown = value.size() >= kShownFrom ? value.substr(0, 4) + "..." : "";
    return "<" + shown + std::to_string(value.size()) + " characters>";
}

namespace {
// Whether one of the words starts at `at`, letters compared without case.
bool wordAt(const std::string& text, size_t at) {
    for (const char* word : kSecretWords) {
        size_t i = 0;
        while (word[i] && at + i < text.size() &&
               std::tolower(static_cast<unsigned char>(text[at + i])) == word[i])
            ++i;
        if (!word[i])
            return true;
    }
    return false;
}

// One pass over the text: payloads logged at debug level may be megabytes,
// and most name no credential at all.
bool holdsSecretWord(const std::string& text) {
    for (size_t at = 0; at < text.size(); ++at) {
        switch (std::tolower(static_cast<unsigned char>(text[at]))) {
        case 'p':
        case 's':
        case 't':
        case 'd':
        case 'c':
            if (wordAt(text, at))
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}
} // namespace

bool isSecretName(const std::string& name) {
    return holdsSecretWord(name);
}

std::string url(const std::string& text) {
    std::string out;
    std::string::size_type done = 0;
    for (std::string::size_type scheme = text.find("://"); scheme != std::string::npos;
         scheme = text.find("://", scheme + 3)) {
        // In a line of text a URL ends at a blank or a quote; its password
        // sits between the first ':' and the last '@' before that.
        const std::string::size_type start = scheme + 3;
        if (start < done)
            continue;
        std::string::size_type end = text.find_first_of(" \t\r\n'\"<>", start);
        if (end == std::string::npos)
            end = text.size();
        std::string::size_type at = text.rfind('@', end - 1);
        if (at == std::string::npos || at < start) {
            // A password may hold a blank (the settings take one as written):
            // the URL then goes on to an '@' before the '/' that would end
            // its host, within the same quotes and line.
            const std::string::size_type limit =
                std::min(text.find_first_of("\r\n'\"<>", start), text.find('/', start));
            at = limit == std::string::npos ? text.rfind('@') : text.rfind('@', limit);
            if (at == std::string::npos || at < end || (limit != std::string::npos && at >= limit))
                continue;
        }
        const std::string::size_type colon = text.find(':', start);
        if (colon >= at)
            continue;
        out.append(text, done, colon + 1 - done);
        out += fingerprint(text.substr(colon + 1, at - colon - 1));
        done = at;
    }
    if (done == 0)
        return text;
    out.append(text, done, std::string::npos);
    return out;
}

nlohmann::json redacted(const nlohmann::json& value) {
    if (value.is_string())
        return url(value.get_ref<const std::string&>());
    if (!value.is_structured())
        return value;
    nlohmann::json out = value;
    for (auto it = out.begin(); it != out.end(); ++it) {
        if (value.is_object() && isSecretName(it.key()))
            *it = it->is_string() ? nlohmann::json(fingerprint(it->get_ref<const std::string&>()))
                                  : nlohmann::json("<hidden>");
        else
            *it = redacted(*it);
    }
    return out;
}

std::string redactedText(const std::string& text) {
    // Parsed only when a member may be a credential.
    nlohmann::json document;
    if (!holdsSecretWord(text))
        return url(text);
    if (!Json::parse(text, document)) {
        // A document cut short or mistyped may still hold a credential's
        // value, with no member left to tell where it is.
        const std::string::size_type first = text.find_first_not_of(" \t\r\n");
        if (first != std::string::npos && (text[first] == '{' || text[first] == '['))
            return "<not JSON, " + std::to_string(text.size()) + " characters>";
        return url(text);
    }
    nlohmann::json hidden = redacted(document);
    // A text without credentials is shown as it came.
    if (hidden == document)
        return text;
    return hidden.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string parseError(const std::string& text) {
    const std::string quoted = "; last read: '";
    const std::string::size_type start = text.find(quoted);
    if (start == std::string::npos)
        return text;
    // The quoted input may hold anything, "'; expected " included: only the
    // library's own ending, one of its token names at the very end, is kept.
    static const char* const kExpected[] = {"'[', '{', or a literal",
                                            "end of input",
                                            "string literal",
                                            "number literal",
                                            "true literal",
                                            "false literal",
                                            "null literal",
                                            "'['",
                                            "'{'",
                                            "']'",
                                            "'}'",
                                            "':'",
                                            "','",
                                            "<parse error>",
                                            "<uninitialized>",
                                            "unknown token"};
    for (const char* name : kExpected) {
        const std::string ending = std::string("'; expected ") + name;
        if (text.size() >= start + quoted.size() + ending.size() &&
            text.compare(text.size() - ending.size(), ending.size(), ending) == 0)
            return text.substr(0, start) + ending.substr(1);
    }
    return text.substr(0, start);
}

namespace {

// A value short and plain enough to be a word of the daemon's own ("wendro",
// "true", "1883"): hidden only where it stands alone, not inside a client id,
// a path or a file name. A literal is hidden only where it stands quoted or as
// a URL's password, never as the daemon's own true, false, null or number.
struct Spelling {
    std::string text;
    bool word = false;
    bool literal = false;
};

template <typename Kind>
bool allOf(const std::string& text, Kind kind) {
    return std::all_of(text.begin(), text.end(),
                       [kind](char c) { return kind(static_cast<unsigned char>(c)) != 0; });
}

Spelling spelling(const std::string& text) {
    Spelling out;
    out.text = text;
    out.literal = text == "true" || text == "false" || text == "null" ||
                  allOf(text, [](int c) { return std::isdigit(c); });
    out.word = out.literal ||
               (text.size() < kShownFrom && (allOf(text, [](int c) { return std::islower(c); }) ||
                                             allOf(text, [](int c) { return std::isupper(c); })));
    return out;
}

bool partOfWord(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == '/';
}

// Whether the spelling found at [at, end) of the line stands as a value.
bool standsAlone(const Spelling& held, const char* data, size_t size, size_t at, size_t end) {
    if (!held.word)
        return true;
    const char before = at > 0 ? data[at - 1] : ' ';
    const char after = end < size ? data[end] : ' ';
    if (held.literal) {
        // Quoted, in a document or in one carried inside another ("\"true\"").
        const bool quoted =
            (before == '"' || before == '\'') &&
            (after == before || (after == '\\' && end + 1 < size && data[end + 1] == before));
        return quoted || (before == ':' && after == '@');
    }
    return !partOfWord(before) && !partOfWord(after);
}

// The text inside the quotes of its JSON string, as the daemon writes JSON.
std::string jsonEscaped(const std::string& text) {
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
            hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string lowerHex(std::string encoded) {
    for (size_t i = 0; i + 2 < encoded.size(); ++i)
        if (encoded[i] == '%')
            for (size_t j = i + 1; j <= i + 2; ++j)
                encoded[j] =
                    static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[j])));
    return encoded;
}

// Every spelling in which a line can carry the value: as held, JSON-escaped
// once and twice (a document carried inside another), with the log's own
// escapes over each, and percent-encoded or decoded as in a URL.
void addSpellings(const std::string& value, std::vector<std::string>& out) {
    for (const std::string& plain : {value, percentDecoded(value)}) {
        const std::string once = jsonEscaped(plain);
        const std::string twice = jsonEscaped(once);
        for (const std::string& text : {plain, once, twice}) {
            out.push_back(text);
            out.push_back(String::printable(text));
        }
        const std::string encoded = Url::encode(plain);
        out.push_back(encoded);
        out.push_back(lowerHex(encoded));
    }
}

// What is held, as one snapshot that a line reads without a lock; replaced
// whole when an owner's values change, which is rare.
struct Held {
    std::vector<Spelling> values; // longest first, so a longer one wins
    std::string first;            // the first bytes of the values, each once
    size_t shortest = 0;
};

// Never destroyed: lines are still logged by the destructors of other
// statics at exit.
std::shared_ptr<const Held>& held() {
    static auto* const snapshot = new std::shared_ptr<const Held>();
    return *snapshot;
}
CountedMutex& ownersMutex() {
    static auto* const mutex = new CountedMutex();
    return *mutex;
}
std::map<std::string, std::vector<std::string>>& owners() {
    static auto* const map = new std::map<std::string, std::vector<std::string>>();
    return *map;
}

void collect(const nlohmann::json& value, bool named, std::vector<std::string>& out) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (named)
            out.push_back(text);
        for (std::string::size_type scheme = text.find("://"); scheme != std::string::npos;
             scheme = text.find("://", scheme + 3)) {
            const Url link(text.substr(scheme == 0 ? 0 : text.rfind(' ', scheme) + 1));
            if (!link.password().empty())
                out.push_back(link.password());
        }
        return;
    }
    if (!value.is_structured())
        return;
    for (auto it = value.begin(); it != value.end(); ++it)
        collect(*it, value.is_object() && isSecretName(it.key()), out);
}

} // namespace

void hold(const std::string& owner, const std::vector<std::string>& values) {
    std::lock_guard<CountedMutex> lock(ownersMutex());
    std::vector<std::string>& mine = owners()[owner];
    mine.clear();
    for (const std::string& value : values)
        if (value.size() >= kShortestHeld)
            mine.push_back(value);
    std::vector<std::string> texts;
    for (const auto& entry : owners())
        for (const std::string& value : entry.second)
            addSpellings(value, texts);
    std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    auto next = std::make_shared<Held>();
    for (const std::string& text : texts) {
        if (text.size() < kShortestHeld)
            continue;
        next->values.push_back(spelling(text));
        if (next->first.find(text[0]) == std::string::npos)
            next->first += text[0];
    }
    next->shortest = next->values.empty() ? 0 : next->values.back().text.size();
    std::atomic_store(&held(), std::shared_ptr<const Held>(std::move(next)));
}

void holdFrom(const std::string& owner, const nlohmann::json& document) {
    std::vector<std::string> values;
    collect(document, false, values);
    hold(owner, values);
}

void hideHeld(std::string& line) {
    const std::shared_ptr<const Held> held = std::atomic_load(&Secret::held());
    if (!held || held->values.empty() || line.size() < held->shortest)
        return;
    // Where each first byte occurs next, found with memchr: most lines hold
    // none of them, and a long payload is crossed at the speed of memchr.
    const char* const data = line.data();
    const size_t size = line.size();
    const size_t last = size - held->shortest;
    const size_t kinds = held->first.size();
    // On the stack for the few first bytes a daemon holds.
    size_t onStack[16];
    std::vector<size_t> onHeap(kinds > 16 ? kinds : 0);
    size_t* const next = kinds > 16 ? onHeap.data() : onStack;
    auto find = [&](size_t kind, size_t from) {
        const void* hit =
            from < size ? std::memchr(data + from, held->first[kind], size - from) : nullptr;
        next[kind] = hit ? static_cast<const char*>(hit) - data : std::string::npos;
    };
    for (size_t kind = 0; kind < kinds; ++kind)
        find(kind, 0);
    std::string out;
    size_t done = 0;
    for (;;) {
        size_t at = std::string::npos;
        for (size_t kind = 0; kind < kinds; ++kind)
            at = std::min(at, next[kind]);
        if (at == std::string::npos || at > last)
            break;
        const std::string* found = nullptr;
        for (const Spelling& value : held->values) {
            const std::string& text = value.text;
            if (text[0] == data[at] && text.size() <= size - at &&
                std::memcmp(data + at, text.data(), text.size()) == 0 &&
                standsAlone(value, data, size, at, at + text.size())) {
                found = &text;
                break;
            }
        }
        size_t from = at + 1;
        if (found) {
            out.append(line, done, at - done);
            out += fingerprint(*found);
            done = from = at + found->size();
        }
        for (size_t kind = 0; kind < kinds; ++kind)
            if (next[kind] < from)
                find(kind, from);
    }
    if (done == 0)
        return;
    out.append(line, done, std::string::npos);
    line.swap(out);
}

} // namespace Secret

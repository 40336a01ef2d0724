#include "Secret.h"

#include "Json.h"
#include "Url.h"

#include <algorithm>
#include <cctype>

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

bool isSecretName(const std::string& name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                       [&](const char* word) { return lower.find(word) != std::string::npos; });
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
        const std::string::size_type at = text.rfind('@', end - 1);
        if (at == std::string::npos || at < start)
            continue;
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
    nlohmann::json document;
    if (!Json::parse(text, document))
        return url(text);
    nlohmann::json hidden = redacted(document);
    // A text without credentials is shown as it came.
    if (hidden == document)
        return text;
    return hidden.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace Secret

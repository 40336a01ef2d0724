// What stands for credentials in the log: URLs with a password, JSON
// documents with credential members, and the JSON library's parse errors,
// all of them text from outside (configuration, bus, server).

#include "FuzzSupport.h"
#include "Json.h"
#include "Secret.h"
#include "Url.h"

#include <cstdio>
#include <cstdlib>

namespace {

void expect(bool ok, const char* what, const std::string& input) {
    if (ok)
        return;
    std::fprintf(stderr, "%s fails for \"%s\"\n", what, input.c_str());
    std::abort();
}

// No member named as a credential keeps a value of its own.
bool hidesEverySecret(const nlohmann::json& value) {
    if (!value.is_structured())
        return true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (value.is_object() && Secret::isSecretName(it.key())) {
            const std::string shown = it->is_string() ? it->get<std::string>() : "";
            if (shown.empty() || shown.front() != '<' || shown.back() != '>')
                return false;
        } else if (!hidesEverySecret(*it)) {
            return false;
        }
    }
    return true;
}

// The library's parse error quotes the input after "; last read: '" and may
// end with "'; expected " and one of its token names: what is shown of it is
// the text before the quote and at most that ending, never any input.
bool onlyTheLibrarysWords(const std::string& error, const std::string& shown) {
    const std::string::size_type at = error.find("; last read: '");
    if (at == std::string::npos)
        return shown == error;
    if (shown.compare(0, std::string::npos, error, 0, at) == 0)
        return true;
    if (shown.compare(0, at, error, 0, at) != 0)
        return false;
    static const char* const kNames[] = {"'[', '{', or a literal",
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
    const std::string tail = shown.substr(at);
    for (const char* name : kNames)
        if (tail == std::string("; expected ") + name)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string text(reinterpret_cast<const char*>(data), size);

    // A URL as the daemon writes it in a line, among other words.
    const Url url(text);
    if (!url.username().empty() && !url.password().empty() && !url.scheme().empty()) {
        const std::string password = ":" + Url::encode(url.password()) + "@";
        const std::string line = Secret::url("to '" + url.toString() + "' (mode=x)");
        // Judged after the scheme, which may hold the same bytes.
        const std::string::size_type scheme = line.find("://");
        expect(scheme == std::string::npos || line.find(password, scheme) == std::string::npos,
               "password hidden", text);
    }

    // A held value is hidden in the documents the daemon prints it in: a
    // payload, and a payload carried inside another.
    if (text.size() >= Secret::kShortestHeld) {
        Secret::hold("fuzz", {text});
        const auto replace = nlohmann::json::error_handler_t::replace;
        const std::string once = nlohmann::json{{"k", text}}.dump(-1, ' ', false, replace);
        const std::string twice = nlohmann::json{{"k", once}}.dump(-1, ' ', false, replace);
        const std::string value = nlohmann::json(text).dump(-1, ' ', false, replace);
        const std::string quotedTwice = nlohmann::json(value).dump(-1, ' ', false, replace);
        std::string hiddenOnce = once;
        std::string hiddenTwice = twice;
        Secret::hideHeld(hiddenOnce);
        Secret::hideHeld(hiddenTwice);
        expect(hiddenOnce.find(value) == std::string::npos, "held value hidden in a document",
               text);
        expect(hiddenTwice.find(quotedTwice.substr(1, quotedTwice.size() - 2)) == std::string::npos,
               "held value hidden in a document carried in another", text);
        Secret::hold("fuzz", {});
    }

    nlohmann::json document;
    std::string error;
    if (Json::parse(text, document, &error)) {
        const nlohmann::json hidden = Secret::redacted(document);
        expect(hidesEverySecret(hidden), "credential members hidden", text);
        // The line form hides them as well (a password cut out of a URL may
        // leave it no JSON, which is fine for a log line).
        nlohmann::json line;
        if (Json::parse(Secret::redactedText(text), line))
            expect(hidesEverySecret(line), "credential members hidden in a line", text);
    } else {
        expect(onlyTheLibrarysWords(error, Secret::parseError(error)), "parse error without input",
               text);
    }
    return 0;
}

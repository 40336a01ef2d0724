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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string text(reinterpret_cast<const char*>(data), size);

    // A URL as the daemon writes it in a line, among other words.
    const Url url(text);
    if (!url.username().empty() && !url.password().empty() && !url.scheme().empty()) {
        const std::string password = ":" + Url::encode(url.password()) + "@";
        const std::string line = Secret::url("to '" + url.toString() + "' (mode=x)");
        expect(line.find(password) == std::string::npos, "password hidden", text);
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
        expect(Secret::parseError(error).find("last read") == std::string::npos,
               "parse error without input", text);
    }
    return 0;
}

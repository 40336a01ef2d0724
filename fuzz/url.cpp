// URLs of brokers, servers and FTP sources as the configuration and the
// servers hand them over.

#include "Url.h"
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The inverse of the credentials' percent-encoding; aborts on anything the
// encoder must not write.
std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '%') {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                               c == '~';
            if (!plain)
                std::abort();
            out += c;
            continue;
        }
        if (i + 2 >= text.size())
            std::abort();
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            std::abort();
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

void expect(bool ok, const char* what, const std::string& input) {
    if (ok)
        return;
    std::fprintf(stderr, "%s fails for \"%s\"\n", what, input.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Url url(text);

    // What the cuts leave behind can never hold the markers they cut at.
    expect(url.scheme().find("://") == std::string::npos, "scheme without ://", text);
    // An IPv6 address in brackets keeps its colons.
    const std::string host = url.host();
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    expect(host.find_first_of(bracketed ? "/@#?" : ":/@#?") == std::string::npos,
           "host without markers", text);
    expect(url.port() >= 0, "port not negative", text);
    expect(url.username().find(':') == std::string::npos, "user name without ':'", text);
    expect(!url.path().empty(), "non-empty path", text);

    expect(decode(Url::encode(text)) == text, "encode round trip", text);

    const std::string full = url.toString();
    const std::string bare = url.compose(false);
    expect(full.size() >= bare.size(), "credentials only add", text);

    // Parsing what compose wrote gives the same parts back: the composed
    // text is the parser's normal form. A port that was not written leaves a
    // path without its '/' to run into the host, and a "://" in the path of a
    // URL without scheme becomes one; such URLs stay out.
    const bool schemeless = url.scheme().empty() && bare.find("://") != std::string::npos;
    if ((url.port() > 0 || url.path()[0] == '/') && !schemeless) {
        const Url again(bare);
        expect(again.compose(false) == bare, "compose is a fixed point", text);
        if (!url.username().empty()) {
            const Url withCredentials(full);
            expect(withCredentials.username() == Url::encode(url.username()),
                   "user name written encoded", text);
            expect(withCredentials.password() == Url::encode(url.password()),
                   "password written encoded", text);
            expect(withCredentials.compose(false) == bare, "credentials stay apart", text);
        }
    }
    return 0;
}

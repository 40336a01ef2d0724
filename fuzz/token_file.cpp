// The token file, as the ThingsBoard client reads it at start: what it takes
// is one word, and saved the way the client saves a token, it loads back as
// the same word.

#include "Client.h"
#include "FuzzSupport.h"
#include "Utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

std::string load(const std::string& path) {
    std::ifstream file(path);
    return Thingsboard::Client::readToken(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string token = load(fuzz::writeScratchFile(".token-in", text));

    // The first word: after blanks only, up to a blank or the end.
    const char* const blanks = " \t\n\v\f\r";
    const size_t start = std::min(text.find_first_not_of(blanks), text.size());
    const size_t end = std::min(text.find_first_of(blanks, start), text.size());
    if (token != text.substr(start, end - start))
        std::abort();
    if (token.empty())
        return 0;
    const std::string saved = fuzz::scratchDir() + "/.token-out";
    if (!Utils::writeFileAtomic(saved, token) || load(saved) != token) {
        std::fprintf(stderr, "token \"%s\" does not come back from its file\n", token.c_str());
        std::abort();
    }
    return 0;
}

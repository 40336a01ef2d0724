// The listing parser reads whatever an FTP server sends back to LIST.
// Input: the pattern, a NUL byte, then the listing text (no NUL: pattern "*").
#include "FtpClient.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string pattern = "*";
    std::string text = input;
    std::string::size_type cut = input.find('\0');
    if (cut != std::string::npos) {
        pattern = input.substr(0, cut);
        text = input.substr(cut + 1);
    }

    std::list<std::string> names = {"earlier"};
    FtpClient::parseListing(text, pattern, names);

    if (names.empty() || names.front() != "earlier")
        __builtin_trap();
    names.pop_front();
    size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    if (names.size() > lines)
        __builtin_trap();
    for (const std::string& name : names) {
        // A name is one word of one line, and matches what was asked.
        if (name.find(' ') != std::string::npos || name.find('\n') != std::string::npos ||
            !FtpClient::match(name, pattern))
            __builtin_trap();
    }
    return 0;
}

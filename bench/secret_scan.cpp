// Cost per log line of hiding the credentials the daemon holds: the scan that
// Log runs on every line it writes (a line the level drops builds nothing).
// Built and run by hand, from the top of the repository:
//   g++ -O2 -std=c++17 -Ilib/Oskadem/src bench/secret_scan.cpp lib/Oskadem/src/Secret.cpp \
//       lib/Oskadem/src/Url.cpp lib/Oskadem/src/Json.cpp lib/Oskadem/src/String.cpp -o /tmp/scan
//   /tmp/scan

#include "Secret.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double nsPerLine(const std::string& line, int rounds) {
    std::string copy;
    const auto start = std::chrono::steady_clock::now();
    size_t sink = 0;
    for (int i = 0; i < rounds; ++i) {
        copy = line;
        Secret::hideHeld(copy);
        sink += copy.size();
    }
    const auto end = std::chrono::steady_clock::now();
    std::string baseline;
    const auto start2 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        baseline = line;
        sink += baseline.size();
    }
    const auto end2 = std::chrono::steady_clock::now();
    if (sink == 0)
        std::puts("");
    return (std::chrono::duration<double, std::nano>(end - start).count() -
            std::chrono::duration<double, std::nano>(end2 - start2).count()) /
           rounds;
}

} // namespace

int main() {
    const std::vector<std::pair<const char*, std::string>> lines = {
        {"typical line (90 bytes)", "[   12.346] [Manager] Sending 'telemetry' message : "
                                    "{\"temperature\":22.5,\"fw\":\"1.2\"}"},
        {"payload at -vvv (4 KiB)", std::string(4096, 'x')},
        {"line holding the token", "[   12.346] GET http://h/TOKEN-0123456789abcdef/pkg.tar.gz"},
    };
    const int rounds = 200000;
    for (int held = 0; held < 2; ++held) {
        if (held)
            Secret::hold("bench", {"TOKEN-0123456789abcdef", "MgmtPass-0c4f9e", "DevPass-8d2a11",
                                   "FtpPass-51be07", "LogPass-3f9d62", "ProfileSecret-77e0a1",
                                   "ProfileKey-2b9c44"});
        for (const auto& line : lines)
            std::printf("%-28s %s: %7.1f ns\n", line.first, held ? "7 held" : "none held",
                        nsPerLine(line.second, rounds));
    }
    return 0;
}

#include "Crypto.h"

#include "Log.h"
#include "Process.h"
#include "String.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>

namespace {

const std::map<std::string, std::function<std::string(const std::string&)>> SupportedAlgorithms = {
    {"MD5", Crypto::md5sum},
    {"SHA256", Crypto::sha256sum},
    {"SHA384", Crypto::sha384sum},
    {"SHA512", Crypto::sha512sum},
};

// A checksum of a package of some hundred megabytes takes seconds; a tool
// that takes minutes is stuck (a hung disk) and would hold every later check.
constexpr int kLimitSec = 120;
constexpr size_t kOutputLimit = 4096;

std::string digest(const char* tool, const std::string& path) {
    Process::Run run;
    // No shell: the path is one argument, and never an option or standard
    // input ("-").
    run.argv = {tool, !path.empty() && path[0] == '-' ? "./" + path : path};
    run.limit = kOutputLimit;
    run.deadline = Process::Clock::now() + std::chrono::seconds(kLimitSec);
    if (Log::enabled(Log::Debug))
        Log::debug("[Crypto] Executing : %s %s", tool, String::printable(path).c_str());
    const Process::Output out = Process::run(run);
    std::string output = out.complete ? out.text : std::string();
    if (Log::enabled(Log::Debug))
        Log::debug("[Crypto] Result    : %s", String::printable(output).c_str());
    // The first blank-separated field of the first line is the digest: any
    // byte trim takes for a blank ends it ("\r\n" line ends among them).
    String::trim(output);
    output.erase(std::find_if(output.begin(), output.end(),
                              [](char c) {
                                  return c == '\0' || std::isspace(static_cast<unsigned char>(c));
                              }),
                 output.end());
    // The tools mark a line whose file name they had to escape (a backslash or
    // a newline in it) with a leading backslash, which is no part of the digest.
    if (!output.empty() && output[0] == '\\')
        output.erase(0, 1);
    return output;
}

} // namespace

bool Crypto::supported(const std::string& algorithm) {
    return SupportedAlgorithms.count(String::toUpper(algorithm)) > 0;
}

std::string Crypto::hash(const std::string& algorithm, const std::string& path) {
    auto found = SupportedAlgorithms.find(String::toUpper(algorithm));
    return found == SupportedAlgorithms.end() ? "" : found->second(path);
}

std::string Crypto::md5sum(const std::string& path) {
    return digest("md5sum", path);
}

std::string Crypto::sha256sum(const std::string& path) {
    return digest("sha256sum", path);
}

std::string Crypto::sha384sum(const std::string& path) {
    return digest("sha384sum", path);
}

std::string Crypto::sha512sum(const std::string& path) {
    return digest("sha512sum", path);
}

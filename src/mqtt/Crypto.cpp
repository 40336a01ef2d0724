#include "Crypto.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"

#include <functional>
#include <map>

namespace {

const std::map<std::string, std::function<std::string(const std::string&)>> SupportedAlgorithms = {
    {"MD5", Crypto::md5sum},
    {"SHA256", Crypto::sha256sum},
    {"SHA384", Crypto::sha384sum},
    {"SHA512", Crypto::sha512sum},
};

std::string digest(const char* tool, const std::string& path) {
    std::string command =
        String::format("%s %s | awk -F ' ' '{ print $1 }'", tool, Utils::shellPath(path).c_str());
    Log::debug("[Crypto] Executing : %s", command.c_str());
    std::string output = Utils::execute(command.c_str());
    Log::debug("[Crypto] Result    : %s", output.c_str());
    String::trim(output);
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

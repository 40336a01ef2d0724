#pragma once

#include <string>

// Checksums of files through the system's checksum tools, as the tools print
// them: lower-case hexadecimal, "" when the file or the tool is not there.
class Crypto {
public:
    // Algorithm names are "MD5", "SHA256", "SHA384" and "SHA512", in any case.
    static bool supported(const std::string& algorithm);
    static std::string hash(const std::string& algorithm, const std::string& path);

    static std::string md5sum(const std::string& path);
    static std::string sha256sum(const std::string& path);
    static std::string sha384sum(const std::string& path);
    static std::string sha512sum(const std::string& path);
};

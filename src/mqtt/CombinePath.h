#pragma once

#include <string>

namespace MQTT {
namespace detail {

// Joins two topic parts with exactly one '/' at the seam, by the same rule as
// Utils::combinePath; it stands in for that function until the two meet, and
// then goes.
inline std::string combinePath(const std::string& first, const std::string& second) {
    std::string result = first;
    if (second.empty())
        return result;
    if (!result.empty() && result.back() != '/')
        result += '/';
    result.append(second, second.front() == '/' ? 1 : 0, std::string::npos);
    return result;
}

} // namespace detail
} // namespace MQTT

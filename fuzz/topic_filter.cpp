// Matching of a device message's topic against the profile rows'
// subscription filters, against a plain matcher that splits both into levels
// and follows the broker's rules word for word. Input: the filter, a newline,
// the topic.

#include "FuzzSupport.h"
#include "MQTTMessage.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<std::string> levels(const std::string& text) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == '/')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

bool reference(const std::string& filter, const std::string& topic) {
    const std::vector<std::string> f = levels(filter);
    const std::vector<std::string> t = levels(topic);
    if (!topic.empty() && topic[0] == '$' && (f[0] == "+" || f[0] == "#"))
        return false;
    for (size_t i = 0; i < f.size(); ++i) {
        // '#' takes what is left, nothing included, when it is the last level.
        if (f[i] == "#")
            return i + 1 == f.size();
        if (i >= t.size())
            return false;
        if (f[i] != "+" && f[i] != t[i])
            return false;
    }
    return f.size() == t.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const auto parts = fuzz::firstLine(std::string(reinterpret_cast<const char*>(data), size));
    const std::string& filter = parts.first;
    const std::string& topic = parts.second;
    const bool got = MQTT::topicMatches(filter, topic);
    if (got != reference(filter, topic)) {
        std::fprintf(stderr, "topicMatches(\"%s\", \"%s\") gave %d\n", filter.c_str(),
                     topic.c_str(), got);
        std::abort();
    }
    // A filter without wildcards takes its own topic and no other.
    if (filter.find_first_of("+#") == std::string::npos && got != (filter == topic))
        std::abort();
    return 0;
}

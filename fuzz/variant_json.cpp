// Settings as JSON flattened into '/'-path variants and composed back, as
// "config/set" sections and configuration files go through them.

#include "FuzzSupport.h"
#include "Json.h"
#include "Variant.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    json document;
    if (!Json::parse(std::string(reinterpret_cast<const char*>(data), size), document))
        return 0;

    VariantMap map;
    if (!fuzz::accepted([&] { map.fromJson(document); }))
        return 0;
    for (const std::string& key : map.keys()) {
        const Variant value = map.get(key);
        (void)value.toInt();
        (void)value.toUInt();
        (void)value.toDouble();
        (void)value.toBool();
        // A parent of the key gathers its subtree as one map value, which
        // throws like composing does when the subtree's paths collide.
        const size_t slash = key.find('/');
        if (slash != std::string::npos) {
            try {
                (void)map.get(key.substr(0, slash)).toMap();
            } catch (const json::exception&) {
            }
        }
    }

    json first;
    if (!fuzz::accepted([&] { first = map.toJson(); }) || fuzz::holdsJsonText(document))
        return 0;
    // What composing wrote flattens and composes to itself.
    VariantMap again;
    again.fromJson(first);
    json second;
    if (!fuzz::accepted([&] { second = again.toJson(); }) || second != first) {
        std::fprintf(stderr, "%s\ncomposes to\n%s\nwhich composes to\n%s\n",
                     document.dump().c_str(), first.dump().c_str(), second.dump().c_str());
        std::abort();
    }
    return 0;
}

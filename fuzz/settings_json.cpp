// The settings store loaded from a JSON document and written back in its
// nested form, as the configuration and "config/get" do.

#include "FuzzSupport.h"
#include "Json.h"
#include "SettingStore.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    json document;
    if (!Json::parse(std::string(reinterpret_cast<const char*>(data), size), document))
        return 0;

    SettingStore store;
    if (!fuzz::accepted([&] { store.fromJson(document); }))
        return 0;
    if (document.is_object()) {
        for (auto it = document.begin(); it != document.end(); ++it) {
            // A section gathered as one map value throws like composing does.
            try {
                (void)store.get(it.key()).toMap();
            } catch (const json::exception&) {
            }
        }
    }

    json first;
    if (!fuzz::accepted([&] { first = store.toJson(); }) || fuzz::holdsJsonText(document))
        return 0;
    SettingStore again;
    again.fromJson(first);
    json second;
    if (!fuzz::accepted([&] { second = again.toJson(); }) || second != first) {
        std::fprintf(stderr, "%s\nnests as\n%s\nwhich nests as\n%s\n", document.dump().c_str(),
                     first.dump().c_str(), second.dump().c_str());
        std::abort();
    }

    // Erasing every member of the document takes every entry it gave.
    if (document.is_object()) {
        for (auto it = document.begin(); it != document.end(); ++it)
            store.erase(it.key());
        json rest;
        if (!fuzz::accepted([&] { rest = store.toJson(); }) || !rest.is_null()) {
            std::fprintf(stderr, "%s\nleaves\n%s\n", document.dump().c_str(), rest.dump().c_str());
            std::abort();
        }
    }
    return 0;
}

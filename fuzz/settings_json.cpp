// The settings store loaded from a JSON document and written back in its
// nested form, as the configuration and "config/get" do.

#include "FuzzSupport.h"
#include "Json.h"
#include "SettingStore.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The nested form throws on keys that collide (a leaf where a subtree needs
// an object) and on '{' texts that are no JSON; those are refused, not faults.
bool nested(const SettingStore& store, json& out) {
    try {
        out = store.toJson();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    json document;
    if (!Json::parse(std::string(reinterpret_cast<const char*>(data), size), document))
        return 0;

    SettingStore store;
    store.fromJson(document);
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
    if (!nested(store, first) || fuzz::holdsJsonText(document))
        return 0;
    SettingStore again;
    again.fromJson(first);
    json second;
    if (!nested(again, second) || second != first) {
        std::fprintf(stderr, "%s\nnests as\n%s\nwhich nests as\n%s\n", document.dump().c_str(),
                     first.dump().c_str(), second.dump().c_str());
        std::abort();
    }

    // Erasing every member of the document takes every entry it gave.
    if (document.is_object()) {
        for (auto it = document.begin(); it != document.end(); ++it)
            store.erase(it.key());
        json rest;
        if (!nested(store, rest) || !rest.is_null()) {
            std::fprintf(stderr, "%s\nleaves\n%s\n", document.dump().c_str(), rest.dump().c_str());
            std::abort();
        }
    }
    return 0;
}

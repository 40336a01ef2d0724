// A settings file as found on the board: loaded, saved and loaded again in a
// scratch directory.

#include "FuzzSupport.h"
#include "Json.h"
#include "SettingStore.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    fuzz::clearScratch();
    const std::string path = fuzz::writeScratchFile(
        "settings.json", std::string(reinterpret_cast<const char*>(data), size));

    SettingStore store;
    try {
        if (!store.load(path, SettingStore::JsonFile))
            std::abort(); // the file is there and readable
    } catch (const json::exception&) {
        return 0; // not JSON: the caller falls back to its defaults
    }
    if (size > Json::MaxOrderedBytes)
        std::abort(); // longer than the limit, yet read

    json first;
    if (!fuzz::accepted([&] { first = store.toJson(); }))
        return 0;
    // The document as the store read it: one value, the rest of the file unread.
    json document;
    std::istringstream(std::string(reinterpret_cast<const char*>(data), size)) >> document;
    if (fuzz::holdsJsonText(document))
        return 0;
    // Saved indented, the file may grow past what loading takes: then it is
    // not written at all.
    const std::string copy = fuzz::scratchDir() + "/copy.json";
    if (!store.save(copy, SettingStore::ByExtension)) {
        if (first.dump(4).size() <= Json::MaxOrderedBytes)
            std::abort();
        return 0;
    }
    SettingStore again;
    if (!again.load(copy, SettingStore::ByExtension))
        std::abort();
    json second;
    if (!fuzz::accepted([&] { second = again.toJson(); }) || second != first) {
        std::fprintf(stderr, "saved as\n%s\nloads back as\n%s\n", first.dump().c_str(),
                     second.dump().c_str());
        std::abort();
    }
    return 0;
}

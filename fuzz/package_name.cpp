// Package file names as the update server lists them (and as the last part of
// an OTA download link): what passes must be safe in a command and a path,
// must not land on one of the updater's own files, and must come back whole
// from its own record.

#include "FuzzSupport.h"
#include "Package.h"

#include <cstdlib>
#include <string>

using Update::Package;

namespace {

bool safeOrEmpty(const std::string& text) {
    return text.empty() || Package::isSafeName(text);
}

// A directory given with a trailing '/' loses a '/' at each rewrite of the
// record, which names the same file.
std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string name(reinterpret_cast<const char*>(data), size);

    Package linked;
    linked.fromJson({{"sw_version", "1.0"}, {"sw_title", "t"}, {"sw_url", "http://h/p/" + name}},
                    Package::Software);
    if (linked.isValid() &&
        (!Package::isSafeName(linked.filename()) || Package::isReservedName(linked.filename())))
        std::abort();

    Package pkg;
    // A size of its own, so no local file is looked at.
    pkg.fromFile("/storage/software/" + name, 1);
    if (!pkg.isValid())
        return 0;
    if (!Package::isSafeName(pkg.filename()) || !Package::isSafeName(pkg.version()) ||
        !safeOrEmpty(pkg.checksum()) || Package::isReservedName(pkg.filename()))
        std::abort();
    if (Package::extractVer(pkg.filename()) != pkg.version() ||
        Package::extractChecksum(pkg.filename()) != pkg.checksum())
        std::abort();

    Package back;
    back.fromCSV(pkg.toCSV());
    if (!back.isValid() || squeezed(back.toCSV()) != squeezed(pkg.toCSV()))
        std::abort();
    return 0;
}

// The "update.properties" file of a package archive, as the reader parses it
// once the archive gave it up; and, read as the tool's listing of the entries
// of that name, how many there are and whether the first is a regular file.

#include "FuzzSupport.h"
#include "Package.h"

#include <cstdlib>
#include <string>

using Update::Package;

namespace {

bool same(const Package::Properties& a, const Package::Properties& b) {
    return a.loaded == b.loaded && a.installOnDownload == b.installOnDownload &&
           a.rebootAfterUpdate == b.rebootAfterUpdate;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Package::Properties props = Package::parseProperties(text);
    if (!props.loaded)
        std::abort();

    // A file written on Windows reads the same.
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    if (!same(Package::parseProperties(crlf), props))
        std::abort();

    // A later line overrides its key and leaves the other alone.
    const Package::Properties last = Package::parseProperties(text + "\ninstallOnDownload = no\n");
    if (last.installOnDownload || last.rebootAfterUpdate != props.rebootAfterUpdate)
        std::abort();

    // Read as a listing: one line an entry, the first line's type letter
    // decides; an entry more is one more line, whatever its type.
    const Package::Listing listing = Package::parseListing(text);
    const std::string regular = "-rw-r--r-- 0/0 9 2024-01-01 00:00 update.properties";
    for (const char* other : {"drwxr-xr-x 0/0 0 2024-01-01 00:00 update.properties/",
                              "lrwxrwxrwx 0/0 0 2024-01-01 00:00 update.properties -> -x",
                              "hrw-r--r-- 0/0 0 2024-01-01 00:00 update.properties link to m0",
                              "crw-r--r-- 0/0 1,3 2024-01-01 00:00 update.properties"}) {
        const Package::Listing first = Package::parseListing(other + ("\n" + text));
        if (first.regular || first.entries != listing.entries + 1)
            std::abort();
        const Package::Listing after = Package::parseListing(text + "\n" + other);
        if (after.regular != (listing.entries > 0 && listing.regular))
            std::abort();
    }
    const Package::Listing alone = Package::parseListing(regular + "\n");
    if (alone.entries != 1 || !alone.regular || alone.dotSlash)
        std::abort();
    if (Package::parseListing(text + "\n" + regular).entries != listing.entries + 1)
        std::abort();
    return 0;
}

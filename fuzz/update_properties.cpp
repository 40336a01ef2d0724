// The "update.properties" file of a package archive, as the reader parses it
// once the archive gave it up.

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
    return 0;
}

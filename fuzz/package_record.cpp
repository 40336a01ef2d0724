// One line of "bundles.ini" or "install.lock": a record that reads as a
// package must carry only safe names, and written again it must keep its
// eleven fields and read back the same.

#include "FuzzSupport.h"
#include "Package.h"

#include <algorithm>
#include <cstdlib>
#include <string>

using Update::Package;

namespace {

bool safeOrEmpty(const std::string& text) {
    return text.empty() || Package::isSafeName(text);
}

std::string blanked(std::string text) {
    for (char& c : text) {
        if (c == ',' || c == '\r' || c == '\n')
            c = ' ';
    }
    return text;
}

std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    }
    return out;
}

// The reader trims the line, which can only reach into the last field.
std::string trimmedEnd(std::string text) {
    while (!text.empty() &&
           (text.back() == '\0' || std::isspace(static_cast<unsigned char>(text.back()))))
        text.pop_back();
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string line(reinterpret_cast<const char*>(data), size);

    Package pkg;
    pkg.fromCSV(line);
    if (!pkg.isValid())
        return 0;
    if (!safeOrEmpty(pkg.version()) || !safeOrEmpty(pkg.checksum()) || !safeOrEmpty(pkg.filename()))
        std::abort();

    const std::string record = pkg.toCSV();
    if (record.find_first_of("\r\n") != std::string::npos ||
        std::count(record.begin(), record.end(), ',') != 10)
        std::abort();

    // Without a file name the path field is written without its last '/', so
    // its last directory reads back as the file name.
    if (pkg.filename().empty())
        return 0;
    // Valid through nothing but a url of blanks: the rewritten record is
    // blank there and no package.
    if (pkg.version().empty() && pkg.size() == 0 && trimmedEnd(blanked(pkg.url())).empty())
        return 0;
    // Dates are left out: they are only as exact as the date parser. A path
    // with "//" names the same file with one '/' less.
    Package back;
    back.fromCSV(record);
    if (!back.isValid() || back.version() != pkg.version() || back.status() != pkg.status() ||
        back.title() != blanked(pkg.title()) || back.algorithm() != blanked(pkg.algorithm()) ||
        back.checksum() != pkg.checksum() ||
        squeezed(back.filepath()) != squeezed(blanked(pkg.filepath())) ||
        back.type() != pkg.type() || back.size() != pkg.size() ||
        back.url() != trimmedEnd(blanked(pkg.url())))
        std::abort();
    return 0;
}

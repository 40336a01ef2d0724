// A ThingsBoard attribute message (an answer to the OTA attribute request or
// a push) as the OTA sources read it: a package they announce has a file name
// of its own inside the storage directory and nothing in its version,
// checksum or link that a path or a command could take for more.

#include "FuzzSupport.h"
#include "Json.h"
#include "Package.h"
#include "ThingsboardSource.h"

#include <cstdlib>
#include <string>

using Update::Package;
using Update::Sources::ThingsboardMQTT;

namespace {

bool safeOrEmpty(const std::string& text) {
    return text.empty() || Package::isSafeName(text);
}

bool plainLink(const std::string& url) {
    for (char c : url) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || std::string("\"'`$;|<>(){}\\").find(c) != std::string::npos)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    nlohmann::json attributes;
    if (!Json::parse(std::string(reinterpret_cast<const char*>(data), size), attributes))
        return 0;
    for (Package::Type type : {Package::Software, Package::Firmware}) {
        const std::string dir =
            type == Package::Firmware ? "/storage/firmware" : "/storage/software";
        std::shared_ptr<Package> pkg =
            ThingsboardMQTT::packageFromAttributes(attributes, type, dir);
        if (!pkg)
            continue;
        if (!pkg->isValid() || pkg->type() != type)
            std::abort();
        if (pkg->filename().empty() || !Package::isSafeName(pkg->filename()) ||
            pkg->filepath() != dir + "/" + pkg->filename())
            std::abort();
        if (!safeOrEmpty(pkg->version()) || !safeOrEmpty(pkg->checksum()) || !plainLink(pkg->url()))
            std::abort();
    }
    return 0;
}

// Broker URLs as the configuration and ThingsBoard hand them over, cut where
// the MQTT library cuts them, and with an address put in place of the host as
// the daemon does once it has looked the host up.

#include "FuzzSupport.h"
#include "HostLookup.h"
#include "MQTTClient.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string uri(reinterpret_cast<const char*>(data), size);
    const MQTTClient::ServerUri parts = MQTTClient::splitServerUri(uri);

    // The three parts are the URL, in order; only the host is ever replaced.
    if (parts.head + parts.host + parts.tail != uri) {
        std::fprintf(stderr, "\"%s\" is not cut into its parts\n", uri.c_str());
        std::abort();
    }
    // A numeric host is never looked up.
    if (parts.named && HostLookup::isNumeric(parts.host))
        std::abort();
    if (!parts.named || parts.keepName)
        return 0;
    // With an address in place of the host, the URL keeps everything else and
    // leaves the library nothing to look up, or is refused.
    for (const std::string address : {"192.0.2.1", "2001:db8::1"}) {
        std::string numeric;
        if (!MQTTClient::withAddress(parts, address, numeric))
            continue;
        const MQTTClient::ServerUri again = MQTTClient::splitServerUri(numeric);
        if (again.named || numeric.compare(0, parts.head.size(), parts.head) != 0 ||
            numeric.size() < parts.tail.size() ||
            numeric.compare(numeric.size() - parts.tail.size(), std::string::npos, parts.tail) !=
                0) {
            std::fprintf(stderr, "\"%s\" with %s gives \"%s\"\n", uri.c_str(), address.c_str(),
                         numeric.c_str());
            std::abort();
        }
    }
    return 0;
}

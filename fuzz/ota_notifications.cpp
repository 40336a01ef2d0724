// The OTA notification queue file (".notifications.json") as a starting
// ThingsBoard source loads it: what it keeps can be sent, and saved again it
// loads back unchanged.

#include "FuzzSupport.h"
#include "ThingsboardSource.h"

#include <cstdlib>
#include <string>

using Update::Sources::ThingsboardMQTT;

namespace {

// Requires an object with three string members built from the prefix: for "sw_", these are
// "sw_state", "current_sw_version" and "target_sw_version". A non-object fails on the first key.
bool sendable(const nlohmann::json& object, const std::string& p) {
    for (const std::string& key :
         {p + "state", "current_" + p + "version", "target_" + p + "version"})
        if (!object.is_object() || !object.contains(key) || !object[key].is_string())
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The same text is parsed once for each prefix, and the two runs are independent.
    for (const std::string p : {"fw_", "sw_"}) {
        std::size_t dropped = 0;
        bool malformed = false;
        std::deque<nlohmann::json> queue =
            ThingsboardMQTT::parseNotifications(text, p, &dropped, &malformed);
        // A malformed file yields an empty queue and counts nothing as dropped.
        if (malformed && (!queue.empty() || dropped != 0))
            std::abort();
        if (queue.size() > ThingsboardMQTT::maxNotifications)
            std::abort();
        for (const nlohmann::json& object : queue)
            if (!sendable(object, p))
                std::abort();

        // The queue is saved as a JSON array indented by four spaces, or as "null" when empty.
        // Parsing that again must give the same queue, with no drops and no malformed flag.
        const std::string saved =
            queue.empty()
                ? "null\n"
                : nlohmann::json(nlohmann::json::array_t(queue.begin(), queue.end())).dump(4) +
                      "\n";
        std::size_t droppedAgain = 0;
        bool malformedAgain = false;
        if (ThingsboardMQTT::parseNotifications(saved, p, &droppedAgain, &malformedAgain) !=
                queue ||
            droppedAgain != 0 || malformedAgain)
            std::abort();
    }
    return 0;
}

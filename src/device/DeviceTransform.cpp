#include "DeviceProfile.h"
#include "Thread.h"

#include "Json.h"
#include "Log.h"
#include "MQTTMessage.h"
#include "String.h"

#include <algorithm>
#include <stdexcept>

namespace Device {

namespace {

std::string indented(const json& value) {
    return value.dump(4, ' ', false, json::error_handler_t::replace);
}

} // namespace

// Null means "nothing to store": the device data document must be left alone
// for it, never replaced by it (see Data::set).
json Profile::transform(const std::string& topic, const json& payload) const {
    if (Log::enabled(Log::Debug))
        Log::debug("[Profile] Matching topic : %s ", String::printable(topic).c_str());
    // Every device message passes here: the rows are read in place, under
    // the lock, rather than copied out first.
    std::lock_guard<CountedMutex> lock(m_mutex);
    // Flattened only for a row name that takes values from the payload.
    json flat;
    bool flattened = false;
    json out;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!MQTT::topicMatches(m_filters[i], topic))
            continue;
        const Entry& row = entries[i];
        if (!flattened && row.name.find('$') != std::string::npos) {
            flat = payload.flatten();
            flattened = true;
        }
        json value = dataValue(payload, row.path);
        if (row.kind == "client_attribute" && value.is_null())
            value = "";
        json& group = out[row.kind];
        if (flattened)
            group[expand(row.name, flat, m_deviceUuid)] = std::move(value);
        else
            group[row.name] = std::move(value);
    }
    // Null when no row matched.
    return out;
}

json Profile::dataValue(const json& payload, const std::string& path) const {
    // A leading slash changes nothing but this line.
    if (Log::enabled(Log::Debug))
        Log::debug("[Profile] Retrieving value for key '%s%s' in : %s",
                   !path.empty() && path[0] == '/' ? "" : "/", String::printable(path).c_str(),
                   indented(payload).c_str());
    static const json none;
    const json* value = &payload;
    // The pieces between slashes, empty ones skipped; one buffer for all.
    std::string piece;
    for (std::string::size_type start = 0; start <= path.size();) {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const bool empty = end == start;
        piece.assign(path, start, end - start);
        start = end + 1;
        if (empty)
            continue;
        if (value->is_null())
            break;
        if (value->is_array()) {
            long long index = String::toInteger(piece, 0);
            bool inside = index >= 0 && static_cast<unsigned long long>(index) < value->size();
            value = inside ? &(*value)[static_cast<size_t>(index)] : &none;
        } else if (value->is_object()) {
            auto it = value->find(piece);
            value = it == value->end() ? &none : &*it;
        } else {
            // A member of a string, number or boolean: the JSON library's own
            // type error tells the caller what the path ran into.
            value = &value->at(piece);
        }
    }
    if (Log::enabled(Log::Debug))
        Log::debug("[Profile] Retrieved value is : %s", indented(*value).c_str());
    return *value;
}

json Profile::transform(const json& attributes) const {
    if (!attributes.is_object())
        return json();
    const std::vector<Entry> all = rows();
    json out;
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        Entry row = matchAttrbIn(all, it.key());
        if (row.kind.empty())
            continue;
        std::string topic = replaceVariables(row.topic, json()) + "/set";
        // Always "/" in front, so a path that starts with '/' lands under an empty key.
        std::string pointer = "/" + row.path;
        // The message nests as deep as the path: one deeper than any parsed
        // value would overflow the stack of the thread that dumps it.
        if (std::count(pointer.begin(), pointer.end(), '/') > Json::MaxDepth)
            throw std::out_of_range("row path of " + row.name + " nested deeper than " +
                                    std::to_string(Json::MaxDepth) + " levels");
        const json& value = it.value();
        if (value.is_structured()) {
            const json flat = value.flatten();
            for (auto leaf = flat.begin(); leaf != flat.end(); ++leaf)
                out[topic][pointer + leaf.key()] = leaf.value();
        } else {
            out[topic][pointer] = value;
        }
    }
    if (out.is_object()) {
        for (auto& message : out.items())
            message.value() = message.value().unflatten();
    }
    return out;
}

json Profile::transformRpc(const std::string& method, const std::string& rpcId,
                           const json& params) const {
    Entry row = matchRpc(method);
    if (row.kind.empty())
        return json();
    std::string topic = replaceVariables(row.topic, params) + "/request/" + rpcId;
    json out = json::object();
    out[topic] = params;
    return out;
}

} // namespace Device

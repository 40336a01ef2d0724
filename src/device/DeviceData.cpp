#include "DeviceData.h"

#include "Log.h"

namespace Device {

namespace {

std::string indented(const json& value) {
    return value.dump(4, ' ', false, json::error_handler_t::replace);
}

} // namespace

std::vector<std::string> Data::keys() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    if (values.is_object()) {
        for (auto it = values.begin(); it != values.end(); ++it)
            out.push_back(it.key());
    } else if (values.is_array()) {
        for (size_t i = 0; i < values.size(); ++i)
            out.push_back(std::to_string(i));
    } else if (!values.is_null()) {
        out.push_back("");
    }
    return out;
}

bool Data::contains(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return values.is_object() && values.find(key) != values.end();
}

json Data::get() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return values;
}

void Data::set(const json& update) {
    // Null is what a device message that no row takes transforms to. As a
    // merge patch it would replace the whole document, so such a message
    // would wipe every value the device reported so far: it is skipped.
    if (update.is_null())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        json next = values;
        next.merge_patch(update);
        json delta = json::diff(values, next);
        if (Log::enabled(Log::Debug)) {
            Log::debug("[Data] Cur values : %s", indented(values).c_str());
            Log::debug("[Data] New values : %s", indented(update).c_str());
            Log::debug("[Data] Delta      : %s", indented(delta).c_str());
        }
        if (delta.empty())
            return;
        values = std::move(next);
    }
    changed.emit(update);
}

} // namespace Device

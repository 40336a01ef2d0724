#include "DeviceData.h"
#include "Thread.h"

#include "Log.h"

namespace Device {

namespace {

std::string indented(const json& value) {
    return value.dump(4, ' ', false, json::error_handler_t::replace);
}

// Whether merging the patch into the target (RFC 7386) would change it, found
// without building the merged copy. Values compare as the JSON library's diff
// compares them, so 1 and 1.0 are no change.
bool mergeChanges(const json& target, const json& patch) {
    if (!patch.is_object())
        return target != patch;
    if (!target.is_object())
        return true;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        auto current = target.find(it.key());
        if (it.value().is_null()) {
            if (current != target.end())
                return true;
        } else if (current == target.end() || mergeChanges(*current, it.value())) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<std::string> Data::keys() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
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
    std::lock_guard<CountedMutex> lock(m_mutex);
    return values.is_object() && values.find(key) != values.end();
}

json Data::get() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return values;
}

void Data::set(const json& update) {
    // Null is what a device message that no row takes transforms to. As a
    // merge patch it would replace the whole document, so such a message
    // would wipe every value the device reported so far: it is skipped.
    if (update.is_null())
        return;
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        if (Log::enabled(Log::Debug)) {
            // The delta is only ever read by this line: built for it alone.
            json next = values;
            next.merge_patch(update);
            Log::debug("[Data] Cur values : %s", indented(values).c_str());
            Log::debug("[Data] New values : %s", indented(update).c_str());
            Log::debug("[Data] Delta      : %s", indented(json::diff(values, next)).c_str());
        }
        if (!mergeChanges(values, update))
            return;
        values.merge_patch(update);
    }
    changed.emit(update);
}

} // namespace Device

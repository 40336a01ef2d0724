#pragma once

#include "Signal.h"
#include "Thread.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using json = nlohmann::json;

namespace Device {

// The latest values the device application reported, in ThingsBoard form
// ({kind: {key: value}}), merged across messages. Written from the Device
// broker's thread, read from others.
class Data {
public:
    Data() = default;
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    virtual ~Data() = default;

    // Names of the top-level members (indexes for an array, "" for a single value).
    virtual std::vector<std::string> keys() const;
    virtual bool contains(const std::string& key) const;
    virtual json get() const;
    // Merges the update into the document as a JSON merge patch; when that
    // changed something, emits the update as given. A null update is skipped.
    virtual void set(const json& update);

    // Emitted outside the lock, with the update that changed the document.
    Signal<const json&> changed;

private:
    mutable CountedMutex m_mutex;
    json values;
};

} // namespace Device

#pragma once

#include "Signal.h"
#include "Thread.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using json = nlohmann::json;

namespace Device {

// The device profile: how the device's own application talks over the Device
// broker, and how its topics and JSON paths map to ThingsBoard keys. Read from
// any thread; changed by fromJson from several.
class Profile {
public:
    // One row of the profile: kind, ThingsBoard key (or RPC method), device
    // topic and the '/'-separated path of the value in the device's payloads.
    // All four empty means "no row".
    struct Entry {
        std::string kind;
        std::string name;
        std::string topic;
        std::string path;

        bool operator==(const Entry& other) const {
            return kind == other.kind && name == other.name && topic == other.topic &&
                   path == other.path;
        }
    };

    // Largest profile file read: a few thousand rows, far from a board's memory.
    static constexpr size_t maxFileBytes = 4 * 1024 * 1024;

    Profile(const std::string& path, const std::string& deviceUuid);
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    // Emitted, outside the lock, after fromJson changed the profile and saved it.
    Signal<> changed;
    const std::string path;

private:
    std::string m_name;

    // The value of "$deviceUuid"; never written to the file.
    std::string m_deviceUuid;
    std::string m_deviceSecret;
    std::string m_deviceKey;
    std::string m_updatePolicy;
    int m_updateIntervalSec;
    std::vector<Entry> entries;
    // Each row's topic filter, in row order: a device message belongs to the
    // rows whose filter takes it, as the broker takes it for a subscription
    // (an "rpc" row is subscribed for its answers under it). Made when the
    // rows or the device identifier change, not for every message.
    std::vector<std::string> m_filters;
    // Guards the fields above: every reader works on a copy taken under it.
    mutable CountedMutex m_mutex;
    // Keeps concurrent changes and saves from interleaving, so the file ends
    // with the latest state; guards m_written and m_unread too.
    CountedMutex m_saveMutex;
    // The bytes last read from the file or written to it, when the profile
    // took all of them: anything else found at the name on a save is kept
    // aside first, never saved over.
    std::string m_written;
    bool m_unread = true;

public:
    std::string name() const;
    std::string deviceUuid() const;
    // A new device identifier: the rows' topics follow it at once. Those
    // subscribed on the old one stay until the device client connects anew.
    void setDeviceUuid(const std::string& uuid);
    std::string deviceSecret() const;
    std::string deviceKey() const;
    std::string updatePolicy() const;
    int updateIntervalSec() const;

    void print() const;
    json toJson() const;
    // The rows as the file's "data" array, null when there are none.
    json data() const;

    void load();
    // Writes the profile to its file; throws std::runtime_error naming the
    // cause when it cannot.
    void save();
    // Takes the members of the update that differ and saves them. A member
    // the profile's declaration refuses (ProfileFields.h) throws
    // std::invalid_argument naming it, a profile whose file would be larger
    // than a start reads std::length_error, a failed save std::runtime_error;
    // each leaves the profile and its file as they were.
    void fromJson(const json& update);

    // Expands "$deviceUuid", "$params.<key>" and "$(<key>)" once each.
    std::string replaceVariables(const std::string& text, const json& values) const;
    // Every row's topic in its subscription form, sorted, without duplicates.
    std::vector<std::string> topics() const;
    // The rows whose subscription (in topics()) a broker delivers the topic for.
    std::vector<Entry> matchTopic(const std::string& topic) const;
    Entry matchAttrb(const std::string& name) const;
    Entry matchRpc(const std::string& method) const;

    // A device message as {kind: {key: value}}; null when no row takes the topic.
    // Throws the JSON library's type error when a row path runs into a primitive.
    json transform(const std::string& topic, const json& payload) const;
    // Shared attributes as {topic + "/set": object}; null when no row takes any.
    // Throws the JSON library's error when row paths are not valid pointers or
    // collide (one row's path is a value where another's needs an object).
    json transform(const json& attributes) const;
    // A server RPC as {topic + "/request/" + rpcId: params}; null without an "rpc" row.
    json transformRpc(const std::string& method, const std::string& rpcId,
                      const json& params) const;
    json dataValue(const json& payload, const std::string& path) const;

private:
    std::vector<Entry> rows() const;
    // The member of a text field of the profile; null for any other key.
    std::string* textField(const std::string& key);
    // toJson with the lock already held.
    json toJsonLocked() const;
    static json rowsToJson(const std::vector<Entry>& rows);
    // The file's text for the profile as it is (the lock is taken) or for the
    // given document.
    static std::string fileText(const json& document);
    // Puts the text at the profile's name; called under m_saveMutex. Throws
    // std::runtime_error naming the cause, the file then left as it was.
    void write(const std::string& text);
    // Fills m_filters from the rows; called under the lock.
    void prepareFilters();
    // replaceVariables with the identifier given, for callers under the lock.
    static std::string expand(const std::string& text, const json& values,
                              const std::string& deviceUuid);
    // The matchers on one copy of the rows, so a caller that matches several
    // times sees the same rows throughout.
    static Entry matchAttrbIn(const std::vector<Entry>& rows, const std::string& name);
};

} // namespace Device

#include "DeviceProfile.h"
#include "Thread.h"

#include "Json.h"
#include "Log.h"
#include "MQTTMessage.h"
#include "ProfileFields.h"
#include "Secret.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Device {

namespace {

// Strings may hold bytes that are not UTF-8; they must never make a dump throw.
std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The int value of a JSON number, held to the range of int so that no
// number in a file or an update is undefined to convert.
int toInt(const json& number) {
    if (number.is_number_unsigned()) {
        auto value = number.get<json::number_unsigned_t>();
        return value > static_cast<json::number_unsigned_t>(INT_MAX) ? INT_MAX
                                                                     : static_cast<int>(value);
    }
    if (number.is_number_integer()) {
        auto value = number.get<json::number_integer_t>();
        return static_cast<int>(std::clamp<json::number_integer_t>(value, INT_MIN, INT_MAX));
    }
    double value = number.get<double>();
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object())
        return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

} // namespace

Profile::Profile(const std::string& path, const std::string& deviceUuid)
    : path(path), m_name(""), m_deviceUuid(deviceUuid), m_deviceSecret(""), m_deviceKey(""),
      m_updatePolicy("default"), m_updateIntervalSec(60) {
    load();
}

std::string Profile::name() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_name;
}

std::string Profile::deviceUuid() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_deviceUuid;
}

void Profile::setDeviceUuid(const std::string& uuid) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    if (uuid == m_deviceUuid)
        return;
    m_deviceUuid = uuid;
    prepareFilters();
}

std::string Profile::deviceSecret() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_deviceSecret;
}

std::string Profile::deviceKey() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_deviceKey;
}

std::string Profile::updatePolicy() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_updatePolicy;
}

int Profile::updateIntervalSec() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_updateIntervalSec;
}

std::vector<Profile::Entry> Profile::rows() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return entries;
}

void Profile::print() const {
    std::string name, uuid, secret, key, policy;
    int interval;
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        name = m_name;
        uuid = m_deviceUuid;
        secret = m_deviceSecret;
        key = m_deviceKey;
        policy = m_updatePolicy;
        interval = m_updateIntervalSec;
    }
    const std::string dashes(55, '-');
    Log::info("[Profile] %s", dashes.c_str());
    Log::info("[Profile]  DEVICE PROFILE");
    Log::info("[Profile] %s", dashes.c_str());
    Log::info("[Profile]  Profile Name    : %s", String::printable(name).c_str());
    Log::info("[Profile]  Device UUID     : %s", String::printable(uuid).c_str());
    // The provisioning credentials obtain a token: only their fingerprints are shown.
    Log::info("[Profile]  Device Secret   : %s", Secret::fingerprint(secret).c_str());
    Log::info("[Profile]  Device Key      : %s", Secret::fingerprint(key).c_str());
    Log::info("[Profile]  Update Policy   : %s", String::printable(policy).c_str());
    Log::info("[Profile]  Update Interval : %d sec(s)", interval);
    Log::info("[Profile] %s", dashes.c_str());
}

json Profile::rowsToJson(const std::vector<Entry>& rows) {
    if (rows.empty())
        return json();
    json out = json::array();
    for (const Entry& row : rows)
        out.push_back(json::array({row.kind, row.name, row.topic, row.path}));
    return out;
}

json Profile::toJson() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return toJsonLocked();
}

json Profile::toJsonLocked() const {
    json out = json::object();
    out["name"] = m_name;
    out["deviceKey"] = m_deviceKey;
    out["deviceSecret"] = m_deviceSecret;
    out["updatePolicy"] = m_updatePolicy;
    out["updateIntervalSec"] = m_updateIntervalSec;
    if (!entries.empty())
        out["data"] = rowsToJson(entries);
    return out;
}

json Profile::data() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return rowsToJson(entries);
}

void Profile::load() {
    if (path.empty()) {
        Log::error("[Profile] ERROR: Could not open file : %s", String::printable(path).c_str());
        return;
    }
    // The operator may have linked the profile elsewhere: the file it leads to is the profile.
    const std::string target = Utils::replacementTarget(path);
    // A save cut off by a crash left its temporary, and the profile may not
    // be saved again for a long time.
    Utils::removeStaleReplacements(target);
    std::string text, why;
    if (!Utils::readSmallFile(target, maxFileBytes, text, why)) {
        if (errno == ENOENT) {
            // Nothing to keep: a save may create it.
            std::lock_guard<CountedMutex> saving(m_saveMutex);
            m_unread = false;
            Log::error("[Profile] ERROR: Could not open file : %s",
                       String::printable(path).c_str());
        } else {
            Log::warning("[Profile] WARN: Could not read file : %s (%s)",
                         String::printable(path).c_str(), why.c_str());
        }
        return;
    }

    json doc;
    std::lock_guard<CountedMutex> saving(m_saveMutex);
    std::lock_guard<CountedMutex> lock(m_mutex);
    try {
        doc = Json::parseOrThrow(text);
        if (!doc.is_object())
            throw std::runtime_error("not a JSON object");
    } catch (const std::exception& e) {
        Log::error("[Profile] ERROR: Could not parse file : %s (%s)",
                   String::printable(path).c_str(),
                   String::printable(Secret::parseError(e.what())).c_str());
        return;
    }
    // Each member is taken on its own: one that is refused stays at its
    // default, and the file is kept aside at the next save.
    bool whole = true;
    // A file of many bad rows says so in a few lines, not one for each.
    constexpr int shownRefusals = 10;
    int refusals = 0;
    auto refuse = [&](const std::string& why) {
        if (++refusals <= shownRefusals)
            Log::error("[Profile] ERROR: Could not parse file : %s (%s)",
                       String::printable(path).c_str(), why.c_str());
        whole = false;
    };
    for (const ProfileFields::Field& field : ProfileFields::fields()) {
        const json& value = member(doc, field.key);
        if (field.type == ProfileFields::Type::Rows) {
            if (value.is_null())
                continue;
            if (!value.is_array()) {
                refuse(ProfileFields::refusal(field.key, value));
                continue;
            }
            for (size_t i = 0; i < value.size(); ++i) {
                std::string why = ProfileFields::rowRefusal(i, value[i]);
                if (!why.empty()) {
                    refuse(why);
                    continue;
                }
                entries.push_back(
                    Entry{value[i][0].get<std::string>(), value[i][1].get<std::string>(),
                          value[i][2].get<std::string>(), value[i][3].get<std::string>()});
            }
            continue;
        }
        if (value.is_null()) {
            refuse("'" + std::string(field.key) + "' is missing");
            continue;
        }
        std::string why = ProfileFields::refusal(field.key, value);
        if (!why.empty()) {
            refuse(why);
            continue;
        }
        if (field.type == ProfileFields::Type::WholeNumber)
            m_updateIntervalSec = toInt(value);
        else
            *textField(field.key) = value.get<std::string>();
    }
    if (refusals > shownRefusals)
        Log::error("[Profile] ERROR: Could not parse file : %s (%d more faults)",
                   String::printable(path).c_str(), refusals - shownRefusals);
    Secret::hold("profile", {m_deviceKey, m_deviceSecret});
    // What the file holds beyond what the profile takes (a member of its
    // own, a key written twice) would be gone with the next save.
    const std::string duplicate = Json::duplicateKey(text);
    if (!duplicate.empty()) {
        Log::warning("[Profile] WARN: Not taken from file : %s (%s written twice)",
                     String::printable(path).c_str(), String::printable(duplicate).c_str());
        whole = false;
    }
    json taken = doc;
    if (member(taken, "data").empty())
        taken.erase("data");
    json difference = json::diff(toJsonLocked(), taken);
    if (whole && !difference.empty()) {
        Log::warning("[Profile] WARN: Not taken from file : %s (%s)",
                     String::printable(path).c_str(),
                     String::printable(difference[0].value("path", "")).c_str());
        whole = false;
    }
    if (whole) {
        m_written = text;
        m_unread = false;
    }
    prepareFilters();
}

void Profile::prepareFilters() {
    m_filters.clear();
    m_filters.reserve(entries.size());
    for (const Entry& row : entries)
        m_filters.push_back(ProfileFields::topicFilter(expand(row.topic, json(), m_deviceUuid)));
}

std::string Profile::fileText(const json& document) {
    return document.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
}

void Profile::save() {
    std::lock_guard<CountedMutex> saving(m_saveMutex);
    // Taken under the save lock: whichever save runs last writes the latest state.
    write(fileText(toJson()));
}

void Profile::write(const std::string& text) {
    const std::string shown = String::printable(path);
    Log::info("[Profile] Saving to file : %s", shown.c_str());
    if (path.empty())
        throw std::runtime_error("Could not save profile: no profile file is configured");
    const std::string target = Utils::replacementTarget(path);
    // The file holds the provisioning secret: one the daemon makes, or one
    // moved aside below, gives it to nobody else.
    struct stat before;
    const mode_t newMode = ::stat(target.c_str(), &before) == 0 && S_ISREG(before.st_mode)
                               ? (before.st_mode & 07777)
                               : 0600;
    // Judged now, not at start: what stands at the name may have changed since.
    std::string found, why;
    bool keep = false;
    if (Utils::readSmallFile(target, maxFileBytes, found, why)) {
        keep = m_unread || found != m_written;
    } else if (errno != ENOENT) {
        struct stat info;
        if (::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            throw std::runtime_error("Could not save profile file " + shown +
                                     " (left as found: " + why + ")");
        keep = true; // a regular file past the bound
    }
    if (keep) {
        // Someone else's text, or one the profile did not take whole: kept
        // beside it, as the configuration keeps a file it cannot run on. A
        // second name, so a save that fails leaves the file where it was.
        std::string keptAs, why;
        if (!Utils::keepAside(target, keptAs, why, true))
            throw std::runtime_error("Could not save profile file " + shown + " (could not keep " +
                                     String::printable(target) + " aside: " + why + ")");
        if (!keptAs.empty())
            Log::warning("[Profile] WARN: File not written by the daemon kept as %s",
                         String::printable(keptAs).c_str());
        m_unread = false;
        m_written.clear();
    }
    // A reader, or a crash half way, must never meet a truncated profile.
    Utils::WriteFailure failure;
    if (!Utils::writeFileAtomic(path, text, failure, newMode))
        throw std::runtime_error("Could not save profile file " + shown + " (" +
                                 std::strerror(failure.error) + ")");
    m_written = text;
    m_unread = false;
}

std::string* Profile::textField(const std::string& key) {
    if (key == "name")
        return &m_name;
    if (key == "deviceKey")
        return &m_deviceKey;
    if (key == "deviceSecret")
        return &m_deviceSecret;
    if (key == "updatePolicy")
        return &m_updatePolicy;
    return nullptr;
}

void Profile::fromJson(const json& update) {
    if (update.empty() || !update.is_object())
        return;
    // Every member is judged before anything changes: one refused member
    // leaves the profile and its file exactly as they were.
    for (auto it = update.begin(); it != update.end(); ++it) {
        std::string why = ProfileFields::refusal(it.key(), it.value());
        if (!why.empty())
            throw std::invalid_argument("Invalid profile: " + why);
    }
    std::unique_lock<CountedMutex> saving(m_saveMutex);
    json document;
    bool replaceRows = false;
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        document = toJsonLocked();
        const json current = document;
        for (auto it = update.begin(); it != update.end(); ++it)
            document[it.key()] = it.value();
        // Rows are exactly four texts each, so they compare as written; an
        // empty "data" on a profile without rows still counts as a change.
        const json& rows = member(update, "data");
        replaceRows = rows.is_array() && rows != rowsToJson(entries);
        if (document.contains("data") && document["data"].empty())
            document.erase("data");
        if (!replaceRows && document == current)
            return;
    }
    std::string why = ProfileFields::documentRefusal(document);
    if (!why.empty())
        throw std::invalid_argument("Invalid profile: " + why);
    // 30.0 is taken as the 30 it is, and written so.
    document["updateIntervalSec"] = toInt(document["updateIntervalSec"]);
    // What a start would not read is not taken: it would run on the defaults.
    const std::string text = fileText(document);
    if (text.size() > maxFileBytes)
        throw std::length_error("Invalid profile: the profile file would be larger than " +
                                std::to_string(maxFileBytes) + " bytes");
    std::vector<Entry> newRows;
    if (replaceRows) {
        for (const json& row : member(document, "data"))
            newRows.push_back(Entry{row[0].get<std::string>(), row[1].get<std::string>(),
                                    row[2].get<std::string>(), row[3].get<std::string>()});
    }
    write(text);
    {
        std::lock_guard<CountedMutex> lock(m_mutex);
        for (const ProfileFields::Field& field : ProfileFields::fields()) {
            if (std::string* text = textField(field.key))
                *text = document[field.key].get<std::string>();
        }
        Secret::hold("profile", {m_deviceKey, m_deviceSecret});
        m_updateIntervalSec = toInt(document["updateIntervalSec"]);
        if (replaceRows) {
            entries.swap(newRows);
            prepareFilters();
        }
    }
    // A slot may change the profile again.
    saving.unlock();
    changed.emit();
}

std::string Profile::replaceVariables(const std::string& text, const json& values) const {
    // Every variable starts with '$': most names and topics hold none.
    if (text.find('$') == std::string::npos)
        return text;
    return expand(text, values, deviceUuid());
}

std::string Profile::expand(const std::string& text, const json& values,
                            const std::string& deviceUuid) {
    if (text.find('$') == std::string::npos)
        return text;
    std::string out = String::replace(text, "$deviceUuid", deviceUuid);

    // The payload's members are only worth a dump each when a "$params." asks for them.
    if (out.find("$params.") != std::string::npos) {
        std::vector<std::pair<std::string, const json*>> members;
        if (values.is_object()) {
            for (auto it = values.begin(); it != values.end(); ++it)
                members.emplace_back(it.key(), &it.value());
        } else if (values.is_array()) {
            for (size_t i = 0; i < values.size(); ++i)
                members.emplace_back(std::to_string(i), &values[i]);
        } else if (!values.is_null()) {
            members.emplace_back("", &values);
        }
        // Longer keys go first, so "$params./id" never takes the front of "$params./idx".
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
            return a.first.size() > b.first.size();
        });
        for (const auto& entry : members)
            out = String::replace(out, "$params." + entry.first, compact(*entry.second));
    }

    std::string::size_type open = text.find("$(");
    if (open != std::string::npos && values.is_object()) {
        std::string::size_type close = text.find(')', open + 2);
        if (close != std::string::npos) {
            std::string key = text.substr(open + 2, close - open - 2);
            auto it = values.find(key);
            if (it != values.end())
                out = String::replace(out, "$(" + key + ")", compact(*it));
        }
    }
    return out;
}

std::vector<std::string> Profile::topics() const {
    std::set<std::string> unique;
    std::lock_guard<CountedMutex> lock(m_mutex);
    for (size_t i = 0; i < entries.size(); ++i)
        unique.insert(ProfileFields::subscriptionFilter(entries[i].kind, m_filters[i]));
    return std::vector<std::string>(unique.begin(), unique.end());
}

std::vector<Profile::Entry> Profile::matchTopic(const std::string& topic) const {
    if (Log::enabled(Log::Debug))
        Log::debug("[Profile] Matching topic : %s ", String::printable(topic).c_str());
    std::vector<Entry> found;
    // Only the matched rows are copied out of the lock.
    std::lock_guard<CountedMutex> lock(m_mutex);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (MQTT::topicMatches(m_filters[i], topic))
            found.push_back(entries[i]);
    }
    return found;
}

Profile::Entry Profile::matchAttrbIn(const std::vector<Entry>& rows, const std::string& name) {
    if (Log::enabled(Log::Debug))
        Log::debug("[Profile] Matching attrib : %s ", String::printable(name).c_str());
    for (const Entry& row : rows) {
        if (row.kind == "shared_attribute" && row.name == name &&
            row.topic.find_first_of("+#") == std::string::npos)
            return row;
    }
    return Entry();
}

Profile::Entry Profile::matchAttrb(const std::string& name) const {
    return matchAttrbIn(rows(), name);
}

Profile::Entry Profile::matchRpc(const std::string& method) const {
    if (Log::enabled(Log::Debug))
        Log::debug("[Profile] Matching rpc : %s ", String::printable(method).c_str());
    for (const Entry& row : rows()) {
        if (row.kind == "rpc" && row.name == method)
            return row;
    }
    return Entry();
}

} // namespace Device

#include "Manager.h"

#include "BoardService.h"
#include "ConfigSchema.h"
#include "String.h"

#include <climits>
#include <functional>
#include <stdexcept>
#include <type_traits>

namespace tuvik {

namespace {
// A present key is read with its setting's type; null takes the fallback.
template <typename T>
void take(const json& attributes, const char* key, T& field, const T& whenNull) {
    auto it = attributes.find(key);
    if (it == attributes.end())
        return;
    if (it->is_null()) {
        field = whenNull;
        return;
    }
    field = it->get<T>();
}

// Ints also come as booleans; anything else is the JSON library's type error.
// Null gives 0, or keeps the field where `nullKeeps` says so.
void takeInt(const json& attributes, const char* key, int& field, bool nullKeeps = false) {
    auto it = attributes.find(key);
    if (it == attributes.end())
        return;
    if (it->is_null()) {
        if (!nullKeeps)
            field = 0;
        return;
    }
    if (!it->is_number() && !it->is_boolean())
        it->get<int>(); // throws "type must be number, but is ..."
    // A number past an int would not convert into anything meaningful.
    if (it->is_number() && !(it->get<double>() >= INT_MIN && it->get<double>() <= INT_MAX))
        throw json::out_of_range::create(406, "number out of range: " + it->dump(), &*it);
    field = it->get<int>();
}

// A present key takes only a value its setting runs on as sent, judged as a
// change from the bus is; null gives the fallback.
template <typename T>
void takeSetting(const json& attributes, const char* key, const char* setting, T& field,
                 const T& whenNull) {
    auto it = attributes.find(key);
    if (it == attributes.end())
        return;
    if (it->is_null()) {
        field = whenNull;
        return;
    }
    const Variant value = Manager::settingFromServer(*it, setting);
    if constexpr (std::is_same<T, int>::value)
        field = value.toInt();
    else
        field = it->get<T>();
}
} // namespace

Variant Manager::settingFromServer(const json& value, const char* setting) {
    const Variant stored = Schema::storedAs(value);
    const Schema::Setting* declared = Schema::owner(setting);
    const std::string why = declared ? Schema::refusal(*declared, setting, stored) : "";
    if (!why.empty())
        throw std::invalid_argument("Invalid configuration: " + why);
    return stored;
}

json Manager::withDeleted(const json& attributes) {
    json copy = attributes;
    if (!copy.is_object() || !copy.contains("deleted"))
        return copy;
    // The list is read from the message: a deleted name may be "deleted"
    // itself, which would replace the list in the copy while it is walked.
    const json& deleted = attributes.at("deleted");
    if (!deleted.is_array()) {
        Log::error("[Manager] ERROR: Deleted attributes not taken from server : a list of names "
                   "is expected, not %s",
                   deleted.type_name());
        return copy;
    }
    // A name that is no text deletes nothing; the others are still deleted.
    for (size_t i = 0; i < deleted.size(); ++i) {
        if (deleted[i].is_string())
            copy[deleted[i].get<std::string>()] = nullptr;
        else
            Log::error("[Manager] ERROR: Deleted attribute not taken from server : 'deleted/%zu' "
                       "is %s, not a name",
                       i, deleted[i].type_name());
    }
    return copy;
}

void Manager::processApplicationConfig(const json& attributes) {
    json copy = withDeleted(attributes);
    // One section's bad value must not keep the others from being applied.
    auto run = [this](const char* section, const std::function<void()>& processor) {
        try {
            processor();
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Could not apply the %s settings from server : %s", section,
                String::printable(e.what()).c_str());
        }
    };
    run("update", [&] { processUpdateConfig(copy); });
    run("inspector", [&] { processInspectorConfig(copy); });
    run("profile", [&] { processProfileConfig(copy); });
    run("NTP", [&] { processClockNtpConfig(copy); });
    run("clock", [&] {
        // Judged here, where a refusal is told with the other sections'; the
        // clock's worker applies it later.
        Config::ClockSettings checked = config.clock();
        readClockConfig(copy, checked);
        processClockConfig(copy);
    });
}

void Manager::processUpdateConfig(const json& a) {
    Config::UpdateSettings u = config.update();
    readUpdateConfig(a, u);
    config.setUpdate(u);
}

void Manager::readUpdateConfig(const json& a, Config::UpdateSettings& u) {
    takeSetting(a, "config_update_installOnDownload", "update/installOnDownload",
                u.installOnDownload, false);
    takeSetting(a, "config_update_rebootAfterUpdate", "update/rebootAfterUpdate",
                u.rebootAfterUpdate, false);
    takeSetting(a, "config_update_allowDowngrade", "update/allowDowngrade", u.allowDowngrade,
                false);
    takeSetting<std::string>(a, "config_update_ftpUrl", "update/ftpUrl", u.ftpUrl, "");
    takeSetting<std::string>(a, "config_update_ftpMode", "update/ftpMode", u.ftpMode, "auto");
    takeSetting(a, "config_update_ftpIntervalSec", "update/ftpIntervalSec", u.ftpIntervalSec, 0);
    takeSetting(a, "config_update_ftpTimeoutSec", "update/ftpTimeoutSec", u.ftpTimeoutSec, 0);
    takeSetting(a, "config_update_downloadIntervalMin", "update/downloadIntervalMin",
                u.downloadIntervalMin, 0);
    takeSetting(a, "config_update_downloadMaxRetries", "update/downloadMaxRetries",
                u.downloadMaxRetries, 0);
}

void Manager::processInspectorConfig(const json& a) {
    Config::InspectorSettings i = config.inspector();
    readInspectorConfig(a, i);
    config.setInspector(i);
}

void Manager::readInspectorConfig(const json& a, Config::InspectorSettings& i) {
    takeSetting<std::string>(a, "config_inspector_logUploadUrl", "inspector/logUploadUrl",
                             i.logUploadUrl, "");
    takeSetting<std::string>(a, "config_inspector_logFtpMode", "inspector/logFtpMode", i.logFtpMode,
                             "passive");
    takeSetting(a, "config_inspector_logUploadLevel", "inspector/logUploadLevel", i.logUploadLevel,
                0);
    takeSetting(a, "config_inspector_logUploadIntervalHours", "inspector/logUploadIntervalHours",
                i.logUploadIntervalHours, 0);
    takeSetting(a, "config_inspector_logUploadSplitHours", "inspector/logUploadSplitHours",
                i.logUploadSplitHours, 0);
    takeSetting(a, "config_inspector_statsUpdateIntervalSec", "inspector/statsUpdateIntervalSec",
                i.statsUpdateIntervalSec, 0);
    takeSetting(a, "config_inspector_netstatUpdateIntervalSec",
                "inspector/netstatUpdateIntervalSec", i.netstatUpdateIntervalSec, 0);
    takeSetting(a, "config_inspector_ntpUpdateIntervalSec", "inspector/ntpUpdateIntervalSec",
                i.ntpUpdateIntervalSec, 0);
}

void Manager::processProfileConfig(const json& a) {
    static const std::string prefix = "config.profile.";
    json members = json::object();
    for (auto it = a.begin(); it != a.end(); ++it) {
        const std::string& key = it.key();
        // A deleted (null) member leaves the profile's as it is; any other
        // value is judged by the profile, which refuses the lot on one fault.
        if (key.compare(0, prefix.size(), prefix) != 0 || it.value().is_null())
            continue;
        // Exactly one member name after the prefix: "config.profile.name.x"
        // is no setting of the name, and is refused as an unknown member is.
        const std::string member = key.substr(prefix.size());
        if (member.empty() || member.find('.') != std::string::npos)
            throw std::invalid_argument("Invalid profile: '" + String::printable(key) +
                                        "' names no member of a device profile");
        members[member] = it.value();
    }
    if (profile)
        profile->fromJson(members);
}

// Posted on every attribute message, NTP keys or not.
void Manager::processClockNtpConfig(const json& a) {
    std::shared_ptr<Inspector::Manager> service = inspectorInstance();
    if (!service)
        return;
    Inspector::NtpConfig ntp = service->ntpConfig();
    readClockNtpConfig(a, ntp);
    service->sendMsg(ntp);
}

void Manager::readClockNtpConfig(const json& a, Inspector::NtpConfig& ntp) {
    take<std::string>(a, "config.clock.ntp.server", ntp.config.server, "");
    take<std::vector<std::string>>(a, "config.clock.ntp.fallback", ntp.config.fallback, {});
    takeInt(a, "config.clock.ntp.pollIntervalMinSec", ntp.config.pollIntervalMinSec, true);
    takeInt(a, "config.clock.ntp.pollIntervalMaxSec", ntp.config.pollIntervalMaxSec, true);
    takeInt(a, "config.clock.ntp.rootDistanceMaxSec", ntp.config.rootDistanceMaxSec, true);
    take<bool>(a, "config.clock.ntp.enabled", ntp.enabled, ntp.enabled);
}

} // namespace tuvik

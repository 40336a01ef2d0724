#include "Config.h"

#include "Json.h"
#include "Log.h"
#include "Secret.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace tuvik {

namespace {
const std::string kDashes(55, '-');

std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

void configLog(Log::Level level, const std::string& text) {
    Log::print(level, "[Config] " + text);
}

// Why the document cannot be a configuration, or "" when it can: one object
// with an object for each section, as every reader of the store expects.
template <typename Document>
std::string sectionsError(const Document& document) {
    if (!document.is_object())
        return "the configuration is not an object of sections";
    for (auto it = document.begin(); it != document.end(); ++it) {
        // No change could ever name such a section again, nor mend it.
        if (it.key().empty() || it.key().find('/') != std::string::npos)
            return "'" + it.key() + "' is not a section name";
        if (!it.value().is_object())
            return "section '" + it.key() + "' is not an object";
    }
    return "";
}

// The settings read as 32-bit signed ints; a number past that range would be
// read back as another number, so it is refused rather than wrapped.
const char* const kIntSettings[] = {
    "mqtt/keepAliveSec",
    "thingsboard/txDelayMaxSec",
    "thingsboard/mqttReconnectDelayMaxSec",
    "thingsboard/rebootAfterDisconnectSec",
    "update/ftpIntervalSec",
    "update/ftpTimeoutSec",
    "update/downloadIntervalMin",
    "update/downloadMaxRetries",
    "inspector/statsUpdateIntervalSec",
    "inspector/netstatUpdateIntervalSec",
    "inspector/ntpUpdateIntervalSec",
    "inspector/logUploadIntervalHours",
    "inspector/logUploadSplitHours",
    "inspector/logUploadLevel",
    "clock/syncSec",
};

bool isIntSetting(const std::string& key) {
    for (const char* name : kIntSettings) {
        if (key == name)
            return true;
    }
    return false;
}

// Whether the store can hold the number under this key as it is: an int
// setting a whole number within an int (one written as a float is taken as
// that int), any other integer within 32 bits (signed or not).
template <typename Node>
bool numberFits(const std::string& key, const Node& value) {
    if (!value.is_number())
        return true;
    if (isIntSetting(key)) {
        const double number = value.template get<double>();
        return number >= INT32_MIN && number <= INT32_MAX && std::floor(number) == number;
    }
    if (value.is_number_unsigned())
        return value.template get<uint64_t>() <= UINT32_MAX;
    if (value.is_number_integer())
        return value.template get<int64_t>() >= INT32_MIN;
    return true;
}

// Calls `visit(path, node)` for every leaf under `path`, empty objects and
// arrays counted as leaves. Documents come from the depth-limited parser, so
// recursion is bounded.
template <typename Node, typename Visit>
void forEachLeaf(const std::string& path, const Node& node, const Visit& visit) {
    if (!node.is_structured() || node.empty()) {
        visit(path, node);
    } else if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it)
            forEachLeaf(path + "/" + it.key(), it.value(), visit);
    } else {
        for (size_t i = 0; i < node.size(); ++i)
            forEachLeaf(path + "/" + std::to_string(i), node[i], visit);
    }
}

// An int setting given a whole number written as a float holds it as an int,
// which it reads back as the same number.
template <typename Node>
bool wholeFloatOfInt(const std::string& key, const Node& value, Variant& held) {
    if (!value.is_number_float() || !isIntSetting(key))
        return false;
    held = Variant(static_cast<int32_t>(value.template get<double>()));
    return true;
}

std::invalid_argument notStoredAsWritten(const std::string& key) {
    return std::invalid_argument("Invalid configuration: '" + key +
                                 "' cannot be stored as written");
}

// What the daemon makes of a setting's text.
enum class Use { Other, TopicBase, Url, Path };

Use useOf(const std::string& key) {
    static const std::pair<const char*, Use> kUses[] = {
        {"mqtt/base", Use::TopicBase},      {"mqtt/url", Use::Url},
        {"device/url", Use::Url},           {"thingsboard/url", Use::Url},
        {"update/ftpUrl", Use::Url},        {"inspector/logUploadUrl", Use::Url},
        {"thingsboard/storage", Use::Path}, {"thingsboard/profile", Use::Path},
        {"update/storage", Use::Path},      {"update/staging", Use::Path},
        {"inspector/storage", Use::Path},   {"inspector/staging", Use::Path},
    };
    for (const auto& use : kUses) {
        if (key == use.first)
            return use.second;
    }
    // A GPS source is a broker URL.
    static const std::string kSources = "clock/sources/";
    return key.compare(0, kSources.size(), kSources) == 0 ? Use::Url : Use::Other;
}

// Whether the broker takes the text in a topic: UTF-8 in its shortest form,
// with no control characters, surrogates or non-characters.
bool brokerText(const std::string& text) {
    static const uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        uint32_t point;
        size_t length;
        if (lead < 0x80) {
            point = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            point = lead & 0x1Fu;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            point = lead & 0x0Fu;
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            point = lead & 0x07u;
            length = 4;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3Fu);
        }
        if (point < kShortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        if (point < 0x20 || (point >= 0x7F && point <= 0x9F))
            return false;
        if ((point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE)
            return false;
        i += length;
    }
    return true;
}

// Room for the commands and RPC ids under the base, within what the broker
// takes for a topic (65,535 bytes, some 200 levels).
const size_t kMaxBaseBytes = 4096;
const long kMaxBaseLevels = 100;

// Why the text cannot serve as the setting's topic base, URL or path; "" when it can.
std::string unusable(Use use, const std::string& text) {
    switch (use) {
    case Use::TopicBase:
        if (text.find_first_of("+#") != std::string::npos)
            return "it holds a wildcard ('+' or '#')";
        if (!text.empty() && text[0] == '$')
            return "it starts with '$', which the broker keeps for itself";
        // The commands would then be looked for one level deeper.
        if (!text.empty() && text.back() == '/')
            return "it ends with '/'";
        if (text.size() > kMaxBaseBytes)
            return "it is longer than " + std::to_string(kMaxBaseBytes) + " bytes";
        if (std::count(text.begin(), text.end(), '/') + 1 > kMaxBaseLevels)
            return "it has more than " + std::to_string(kMaxBaseLevels) + " levels";
        if (!brokerText(text))
            return "it is not UTF-8 text free of control characters";
        return "";
    case Use::Url:
    case Use::Path:
        // A NUL would cut the text short where the system or a library reads
        // it; a URL may hold a blank, in credentials written as they are.
        for (char c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return "it holds a control character";
        }
        return "";
    default:
        return "";
    }
}

std::string unusableText(const std::string& key, const std::string& text) {
    const Use use = useOf(key);
    const std::string why = unusable(use, text);
    if (why.empty())
        return "";
    const char* as = use == Use::TopicBase ? "a topic base" : use == Use::Url ? "a URL" : "a path";
    return "'" + String::printable(key) + "' cannot be used as " + as + ": " + why;
}

using Entries = std::map<std::string, Variant>;

// The same JSON value: 0 written as a signed number reads back unsigned.
bool sameValue(const Variant& a, const Variant& b) {
    if (a == b)
        return true;
    json x;
    json y;
    to_json(x, a);
    to_json(y, b);
    // Equal as numbers, -0.0 and 0.0 still read back apart.
    if (x.is_number() && y.is_number() &&
        std::signbit(x.get<double>()) != std::signbit(y.get<double>()))
        return false;
    return x == y;
}

// Whether both hold the same keys under `prefix` ("" for all) with the same
// values; `lost` names the first key that differs.
bool sameEntries(const Entries& a, const Entries& b, const std::string& prefix, std::string& lost) {
    auto within = [&prefix](const Entries& entries, Entries::const_iterator it) {
        return it != entries.end() && it->first.compare(0, prefix.size(), prefix) == 0;
    };
    auto i = a.lower_bound(prefix);
    auto j = b.lower_bound(prefix);
    for (; within(a, i) || within(b, j); ++i, ++j) {
        if (!within(a, i) || !within(b, j) || i->first != j->first ||
            !sameValue(i->second, j->second)) {
            lost = within(a, i) ? i->first : j->first;
            return false;
        }
    }
    return true;
}
} // namespace

bool Config::UpdateSettings::operator==(const UpdateSettings& o) const {
    return storage == o.storage && staging == o.staging && ftpUrl == o.ftpUrl &&
           ftpMode == o.ftpMode && ftpIntervalSec == o.ftpIntervalSec &&
           ftpTimeoutSec == o.ftpTimeoutSec && allowDowngrade == o.allowDowngrade &&
           installOnDownload == o.installOnDownload && rebootAfterUpdate == o.rebootAfterUpdate &&
           downloadIntervalMin == o.downloadIntervalMin &&
           downloadMaxRetries == o.downloadMaxRetries;
}

bool Config::InspectorSettings::operator==(const InspectorSettings& o) const {
    return storage == o.storage && staging == o.staging &&
           statsUpdateIntervalSec == o.statsUpdateIntervalSec &&
           netstatUpdateIntervalSec == o.netstatUpdateIntervalSec &&
           logUploadIntervalHours == o.logUploadIntervalHours &&
           ntpUpdateIntervalSec == o.ntpUpdateIntervalSec &&
           logUploadSplitHours == o.logUploadSplitHours && logUploadLevel == o.logUploadLevel &&
           logUploadUrl == o.logUploadUrl && logFtpMode == o.logFtpMode;
}

std::string Config::UpdateSettings::toString() const {
    std::vector<std::string> lines = {
        kDashes,
        " Update Settings",
        kDashes,
        String::format(" storage             : %s", String::printable(storage).c_str()),
        String::format(" staging             : %s", String::printable(staging).c_str()),
        String::format(" ftpUrl              : %s", String::printable(ftpUrl).c_str()),
        String::format(" ftpMode             : %s", String::printable(ftpMode).c_str()),
        String::format(" ftpIntervalSec      : %d", ftpIntervalSec),
        String::format(" ftpTimeoutSec       : %d", ftpTimeoutSec),
        String::format(" allowDowngrade      : %s", yesNo(allowDowngrade).c_str()),
        String::format(" installOnDownload   : %s", yesNo(installOnDownload).c_str()),
        String::format(" rebootAfterUpdate   : %s", yesNo(rebootAfterUpdate).c_str()),
        String::format(" downloadIntervalMin : %d", downloadIntervalMin),
        String::format(" downloadMaxRetries  : %d", downloadMaxRetries),
        kDashes,
    };
    return String::join(lines, "\n");
}

std::string Config::InspectorSettings::toString() const {
    std::vector<std::string> lines = {
        kDashes,
        " Inspector Settings",
        kDashes,
        String::format(" storage                  : %s", String::printable(storage).c_str()),
        String::format(" staging                  : %s", String::printable(staging).c_str()),
        String::format(" statsUpdateIntervalSec   : %d", statsUpdateIntervalSec),
        String::format(" netstatUpdateIntervalSec : %d", netstatUpdateIntervalSec),
        String::format(" ntpUpdateIntervalSec     : %d", ntpUpdateIntervalSec),
        String::format(" logUploadIntervalHours   : %d", logUploadIntervalHours),
        String::format(" logUploadSplitHours      : %d", logUploadSplitHours),
        String::format(" logUploadLevel           : %d", logUploadLevel),
        String::format(" logUploadUrl             : %s", String::printable(logUploadUrl).c_str()),
        String::format(" logFtpMode               : %s", String::printable(logFtpMode).c_str()),
        kDashes,
    };
    return String::join(lines, "\n");
}

std::string Config::_CS::type() const {
    if (source.find_first_of(":/.") != std::string::npos)
        return "gps";
    if (source == "ntp")
        return "ntp";
    if (source == "thingsboard" || source == "tb")
        return "tb";
    return "";
}

void Config::ClockSettings::addSource(int priority, const std::string& source) {
    _CS entry{priority, source};
    if (entry.valid())
        sources[priority] = entry;
}

void Config::ClockSettings::removeSource(int priority) {
    sources.erase(priority);
}

Config::_CS Config::ClockSettings::findSource(const std::string& type) const {
    for (const auto& item : sources) {
        if (item.second.type() == type)
            return item.second;
    }
    return _CS{-1, ""};
}

std::string Config::ClockSettings::toString() const {
    std::vector<std::string> lines = {
        kDashes,
        " Clock Settings",
        kDashes,
        String::format(" syncSec  : %d", syncSec),
        String::format(" sources  : %d", static_cast<int>(sources.size())),
    };
    for (const auto& item : sources)
        lines.push_back(String::format("   - [%d] %s", item.second.priority,
                                       String::printable(item.second.source).c_str()));
    lines.push_back(kDashes);
    return String::join(lines, "\n");
}

struct Config::Identifier {
    std::mutex mutex; // everything below
    CommandReader reader;
    bool tried = false;
    bool running = false;
    std::chrono::steady_clock::time_point failedAt; // of the latest run, when it gave nothing
    std::string value;                              // what a run gave, once one did
};

Config::Config(const std::string& path)
    : m_path(path), m_identifier(std::make_shared<Identifier>()) {
    defaults();
    const std::string target = Utils::replacementTarget(m_path);
    // A save cut off by a crash left its temporary, maybe a large one; the
    // file may not be saved again for a long time.
    Utils::removeStaleReplacements(target);
    bool keepDefaults = true;
    if (!loadFile(target, keepDefaults)) {
        configLog(Log::Warning, "Loading default configuration");
        defaults();
        if (keepDefaults)
            saveFile();
    }
    print();
}

Config::Config(Unbound) : m_identifier(std::make_shared<Identifier>()) {}

bool Config::loadFile(const std::string& target, bool& keepDefaults) {
    std::string text;
    std::string error;
    // The operator's link is followed (to `target`), but a FIFO or a device
    // node is never opened: the start must not wait on one.
    if (!Utils::readSmallFile(target, Json::MaxOrderedBytes, text, error)) {
        const int code = errno;
        if (code == ENOENT)
            return false;
        struct stat info;
        if (::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            // Whatever the command line named, such a thing is not ours to
            // keep aside or replace; the daemon still runs, on the defaults.
            keepDefaults = false;
            if (Utils::pathExists(target))
                configLog(Log::Error, String::format("ERROR: Configuration path %s is a directory",
                                                     String::printable(m_path).c_str()));
            else
                configLog(Log::Error,
                          String::format("ERROR: Configuration path %s is not a regular file (%s)",
                                         String::printable(m_path).c_str(), error.c_str()));
            return false;
        }
        configLog(Log::Error, String::format("ERROR: Could not read config file %s : %s",
                                             String::printable(m_path).c_str(), error.c_str()));
    } else if (loadText(text, error)) {
        return true;
    } else {
        configLog(Log::Error, String::format("ERROR: Invalid JSON format : %s",
                                             Secret::parseError(error).c_str()));
    }
    // Keep what the user wrote: the defaults are about to replace it.
    std::string kept = target + ".invalid";
    if (::rename(target.c_str(), kept.c_str()) == 0)
        configLog(Log::Warning,
                  String::format("WARN: Invalid configuration kept as %s", kept.c_str()));
    else {
        configLog(Log::Error,
                  String::format("ERROR: Could not keep %s as %s", target.c_str(), kept.c_str()));
        m_unkept = true;
        keepDefaults = false;
    }
    return false;
}

bool Config::loadText(const std::string& text, std::string& error) {
    // Read in the order it was written, so the later of two members that
    // name one setting wins.
    nlohmann::ordered_json document;
    if (!Json::parse(text, document, &error))
        return false;
    error = sectionsError(document);
    if (!error.empty())
        return false;
    try {
        fromJson(document);
        // A setting the daemon cannot run on is left out, and left in the
        // file as written; whole numbers written as floats are taken.
        for (auto it = document.begin(); it != document.end(); ++it)
            forEachLeaf(it.key(), it.value(), [this](const std::string& key, const auto& value) {
                std::string why;
                Variant held;
                if (!numberFits(key, value))
                    why = "number out of range or not whole: " + value.dump();
                else if (value.is_string())
                    why = unusableText(key, value.template get<std::string>());
                if (why.empty()) {
                    if (wholeFloatOfInt(key, value, held))
                        set(key, held);
                    return;
                }
                configLog(Log::Error, String::format("ERROR: Setting %s refused : %s",
                                                     String::printable(key).c_str(),
                                                     String::printable(why).c_str()));
                erase(key);
            });
        checkReadable();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Nothing of it may stay under the defaults.
    fromJson(json::object());
    return false;
}

void Config::checkReadable() const {
    // Each section as a whole, as "config/get" and the setters read it...
    const json document = toJson();
    for (auto it = document.begin(); it != document.end(); ++it)
        get(it.key());
    // ...and each setting, as the components read theirs.
    mqtt();
    device();
    thingsboard();
    update();
    inspector();
    clock();
}

Config::~Config() = default;

void Config::replace(const std::vector<std::string>& erased, const Settings& settings,
                     const std::vector<std::string>& first) {
    Batch batch(*this);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    saveText(checkNextStart(erased, settings, first));
    apply(erased, settings);
}

void Config::apply(const std::vector<std::string>& erased, const Settings& settings) {
    for (const std::string& key : erased)
        erase(key);
    for (const auto& setting : settings)
        set(setting.first, setting.second);
}

json Config::documentWith(const std::vector<std::string>& erased, const Settings& settings,
                          Entries& wouldBe) const {
    Config next(Unbound{});
    for (const auto& entry : snapshot())
        next.set(entry.first, entry.second);
    next.apply(erased, settings);
    wouldBe = next.snapshot();
    return next.toJson();
}

std::string Config::checkNextStart(const std::vector<std::string>& erased, const Settings& settings,
                                   const std::vector<std::string>& first) const {
    for (const auto& setting : settings) {
        if (setting.second.type() != Variant::Text)
            continue;
        const std::string why = unusableText(setting.first, setting.second.toString());
        if (!why.empty())
            throw std::invalid_argument("Invalid configuration: " + why);
    }
    // The change made on a copy, saved as a save writes it and read as the
    // next start reads it: what would come back otherwise is refused.
    Entries wouldBe;
    json document;
    try {
        document = documentWith(erased, settings, wouldBe);
    } catch (const json::exception&) {
        // Values that do not nest into one document, such as 'a/0' beside
        // 'a/b': named by the first section that cannot be composed alone.
        std::vector<std::string> sections = first;
        for (const auto& entry : wouldBe) {
            const std::string section = entry.first.substr(0, entry.first.find('/'));
            if (std::find(sections.begin(), sections.end(), section) == sections.end())
                sections.push_back(section);
        }
        for (const std::string& section : sections) {
            Config alone(Unbound{});
            for (const auto& entry : wouldBe) {
                if (entry.first.compare(0, section.size() + 1, section + "/") == 0)
                    alone.set(entry.first, entry.second);
            }
            try {
                alone.toJson();
            } catch (const json::exception&) {
                throw notStoredAsWritten(section);
            }
        }
        throw notStoredAsWritten(first.empty() ? std::string() : first.front());
    }
    const std::string text = document.dump(4);
    // The next start refuses a larger file unread, and runs on the defaults.
    if (text.size() > Json::MaxOrderedBytes)
        throw std::length_error("Invalid configuration: the configuration file would be "
                                "larger than " +
                                std::to_string(Json::MaxOrderedBytes) + " bytes");
    Config started(Unbound{});
    std::string error;
    const bool loads = started.loadText(text, error);
    Entries back = started.snapshot();
    if (!loads && document.is_object()) {
        // Each section read alone, so the refusal names the one that fails.
        for (auto it = document.begin(); it != document.end(); ++it) {
            Config alone(Unbound{});
            if (alone.loadText(json{{it.key(), it.value()}}.dump(), error)) {
                const Entries part = alone.snapshot();
                back.insert(part.begin(), part.end());
            }
        }
    }
    std::string lost;
    bool same = true;
    for (const std::string& section : first)
        same = same && sameEntries(wouldBe, back, section + "/", lost);
    if (!same || !sameEntries(wouldBe, back, "", lost) || !loads)
        throw notStoredAsWritten(lost.empty() && !first.empty() ? first.front() : lost);
    return text;
}

void Config::defaults() {
    Batch batch(*this);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    set("mqtt/url", "localhost:1883");
    set("mqtt/username", "");
    set("mqtt/password", "");
    set("mqtt/base", "tuvik/device");
    set("mqtt/keepAliveSec", 60);
    set("device/url", "localhost:1883");
    set("device/username", "");
    set("device/password", "");
    set("device/deviceUuid", "$(cat /etc/serialnumber)");
    set("thingsboard/url", "127.0.0.1:1883");
    set("thingsboard/storage", "./storage");
    set("thingsboard/profile", "");
    set("thingsboard/txDelayMaxSec", 0);
    set("thingsboard/mqttReconnectDelayMaxSec", 0);
    set("thingsboard/rebootAfterDisconnectSec", 0);
    set("update/storage", "./storage");
    set("update/staging", "/dev/shm");
    set("update/ftpUrl", "");
    set("update/ftpMode", "auto");
    set("update/ftpIntervalSec", 1800);
    set("update/ftpTimeoutSec", 300);
    set("update/allowDowngrade", false);
    set("update/installOnDownload", false);
    set("update/rebootAfterUpdate", false);
    set("update/downloadIntervalMin", 0);
    set("update/downloadMaxRetries", 0);
    set("inspector/storage", "./storage");
    set("inspector/staging", "/dev/shm");
    set("inspector/statsUpdateIntervalSec", 60);
    set("inspector/netstatUpdateIntervalSec", 60);
    set("inspector/ntpUpdateIntervalSec", 0);
    set("inspector/logUploadIntervalHours", 1);
    set("inspector/logUploadSplitHours", 1);
    set("inspector/logUploadLevel", 7);
    set("inspector/logUploadUrl", "");
    set("inspector/logFtpMode", "auto");
    set("clock/syncSec", 0);
}

std::string Config::text(const std::string& key) const {
    return get(key).toString();
}
int Config::number(const std::string& key) const {
    return get(key).toInt();
}
bool Config::flag(const std::string& key) const {
    return get(key).toBool();
}

bool Config::saveFile() {
    return save(m_path, JsonFile);
}

void Config::saveText(const std::string& text) {
    std::string cause;
    struct stat info;
    // A folder, FIFO or device node at the name is not the daemon's to replace.
    const std::string target = Utils::replacementTarget(m_path);
    if (::lstat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        cause = "not a regular file";
    } else {
        if (m_unkept) {
            std::string keptAs, why;
            if (!Utils::keepAside(target, keptAs, why))
                throw std::runtime_error(
                    "Could not save the configuration to '" + String::printable(m_path) +
                    "': the file it could not load is in the way (" + why + ")");
            m_unkept = false;
            if (!keptAs.empty())
                configLog(Log::Warning,
                          String::format("WARN: Invalid configuration kept as %s", keptAs.c_str()));
        }
        if (writeText(m_path, text, cause, false))
            return;
    }
    throw std::runtime_error("Could not save the configuration to '" + String::printable(m_path) +
                             "': " + cause);
}

Config::MqttSettings Config::mqtt() const {
    Batch batch(*this);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    MqttSettings s;
    s.url = text("mqtt/url");
    s.username = text("mqtt/username");
    s.password = text("mqtt/password");
    s.base = text("mqtt/base");
    s.keepAliveSec = number("mqtt/keepAliveSec");
    return s;
}

Config::DeviceSettings Config::device() const {
    Batch batch(*this);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    DeviceSettings s;
    s.url = text("device/url");
    s.username = text("device/username");
    s.password = text("device/password");
    s.deviceUuid = text("device/deviceUuid");
    return s;
}

Config::ThingsboardSettings Config::thingsboard() const {
    Batch batch(*this);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ThingsboardSettings s;
    s.url = text("thingsboard/url");
    s.storage = text("thingsboard/storage");
    s.profile = text("thingsboard/profile");
    s.txDelayMaxSec = number("thingsboard/txDelayMaxSec");
    s.mqttReconnectDelayMaxSec = number("thingsboard/mqttReconnectDelayMaxSec");
    s.rebootAfterDisconnectSec = number("thingsboard/rebootAfterDisconnectSec");
    return s;
}

Config::UpdateSettings Config::update() const {
    Batch batch(*this);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    UpdateSettings s;
    s.storage = text("update/storage");
    s.staging = text("update/staging");
    s.ftpUrl = text("update/ftpUrl");
    s.ftpMode = text("update/ftpMode");
    s.ftpIntervalSec = number("update/ftpIntervalSec");
    s.ftpTimeoutSec = number("update/ftpTimeoutSec");
    s.allowDowngrade = flag("update/allowDowngrade");
    s.installOnDownload = flag("update/installOnDownload");
    s.rebootAfterUpdate = flag("update/rebootAfterUpdate");
    s.downloadIntervalMin = number("update/downloadIntervalMin");
    s.downloadMaxRetries = number("update/downloadMaxRetries");
    return s;
}

Config::InspectorSettings Config::inspector() const {
    Batch batch(*this);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    InspectorSettings s;
    s.storage = text("inspector/storage");
    s.staging = text("inspector/staging");
    s.statsUpdateIntervalSec = number("inspector/statsUpdateIntervalSec");
    s.netstatUpdateIntervalSec = number("inspector/netstatUpdateIntervalSec");
    s.logUploadIntervalHours = number("inspector/logUploadIntervalHours");
    s.ntpUpdateIntervalSec = number("inspector/ntpUpdateIntervalSec");
    s.logUploadSplitHours = number("inspector/logUploadSplitHours");
    s.logUploadLevel = number("inspector/logUploadLevel");
    s.logUploadUrl = text("inspector/logUploadUrl");
    s.logFtpMode = text("inspector/logFtpMode");
    return s;
}

Config::ClockSettings Config::clock() const {
    Batch batch(*this);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ClockSettings s;
    s.syncSec = number("clock/syncSec");
    Variant sources = get("clock/sources");
    if (sources.type() == Variant::Map) {
        // Each source keeps its place in the list; an empty entry holds the
        // place of one that was removed, so priorities read back as set.
        VariantMap map = sources.toMap();
        int position = 0;
        for (const std::string& key : map.keys()) {
            const std::string source = map.get(key).toString();
            if (!source.empty())
                s.addSource(position, source);
            ++position;
        }
    }
    return s;
}

void Config::setUpdate(const UpdateSettings& u) {
    {
        Batch batch(*this);
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (u == update())
            return;
        replace({},
                {
                    {"update/storage", u.storage},
                    {"update/staging", u.staging},
                    {"update/ftpUrl", u.ftpUrl},
                    {"update/ftpMode", u.ftpMode},
                    {"update/ftpIntervalSec", u.ftpIntervalSec},
                    {"update/ftpTimeoutSec", u.ftpTimeoutSec},
                    {"update/allowDowngrade", u.allowDowngrade},
                    {"update/installOnDownload", u.installOnDownload},
                    {"update/rebootAfterUpdate", u.rebootAfterUpdate},
                    {"update/downloadIntervalMin", u.downloadIntervalMin},
                    {"update/downloadMaxRetries", u.downloadMaxRetries},
                },
                {"update"});
    }
    updateChanged.emit(u);
}

void Config::setInspector(const InspectorSettings& i) {
    {
        Batch batch(*this);
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (i == inspector())
            return;
        replace({},
                {
                    {"inspector/storage", i.storage},
                    {"inspector/staging", i.staging},
                    {"inspector/statsUpdateIntervalSec", i.statsUpdateIntervalSec},
                    {"inspector/netstatUpdateIntervalSec", i.netstatUpdateIntervalSec},
                    {"inspector/logUploadIntervalHours", i.logUploadIntervalHours},
                    {"inspector/ntpUpdateIntervalSec", i.ntpUpdateIntervalSec},
                    {"inspector/logUploadSplitHours", i.logUploadSplitHours},
                    {"inspector/logUploadLevel", i.logUploadLevel},
                    {"inspector/logUploadUrl", i.logUploadUrl},
                    {"inspector/logFtpMode", i.logFtpMode},
                },
                {"inspector"});
    }
    inspectorChanged.emit(i);
}

void Config::setClock(const ClockSettings& c) {
    {
        Batch batch(*this);
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ClockSettings stored = clock();
        bool same = stored.syncSec == c.syncSec && stored.sources.size() == c.sources.size();
        if (same) {
            auto a = stored.sources.begin();
            for (auto b = c.sources.begin(); b != c.sources.end(); ++a, ++b) {
                if (a->first != b->first || a->second.priority != b->second.priority ||
                    a->second.source != b->second.source) {
                    same = false;
                    break;
                }
            }
        }
        if (same)
            return;
        Settings settings = {{"clock/syncSec", c.syncSec}};
        std::map<int, std::string> kept;
        for (const auto& item : c.sources) {
            if (item.second.priority >= 0 && !item.second.type().empty())
                kept[item.second.priority] = item.second.source;
        }
        // The file keeps a list: a gap is an empty entry, not a closed one.
        const int last = kept.empty() ? -1 : kept.rbegin()->first;
        for (int n = 0; n <= last; ++n) {
            auto it = kept.find(n);
            settings.emplace_back(String::format("clock/sources/%d", n),
                                  it == kept.end() ? std::string() : it->second);
        }
        replace({"clock/sources"}, settings, {"clock"});
    }
    clockChanged.emit(c);
}

void Config::setJson(const nlohmann::ordered_json& j) {
    if (j.is_null())
        return;
    if (!j.is_object())
        throw std::invalid_argument("Invalid configuration: an object of sections is expected");
    for (auto it = j.begin(); it != j.end(); ++it) {
        // A name with a '/' would reach into another section, beside values
        // that the store then cannot nest any more.
        if (it.key().empty() || it.key().find('/') != std::string::npos)
            throw std::invalid_argument("Invalid configuration: '" + it.key() +
                                        "' is not a section name");
        if (!it.value().is_object())
            throw std::invalid_argument("Invalid configuration: section '" + it.key() +
                                        "' is not an object");
    }

    // Flatten everything first: a section that cannot be stored must not
    // leave the others half replaced, nor its own erased.
    std::vector<std::pair<std::string, Settings>> incoming;
    for (auto it = j.begin(); it != j.end(); ++it) {
        VariantMap map;
        try {
            map.fromJson(it.value());
        } catch (const json::exception&) {
            throw std::invalid_argument("Invalid configuration: section '" + it.key() +
                                        "' nests a key too deep");
        }
        // The file nests each key one level deeper, under its section,
        // and must still load at the next start.
        for (const std::string& key : map.keys()) {
            if (std::count(key.begin(), key.end(), '/') + 2 > Json::MaxDepth)
                throw std::invalid_argument("Invalid configuration: section '" + it.key() +
                                            "' nests a key too deep");
        }
        std::map<std::string, Variant> whole;
        forEachLeaf(it.key(), it.value(), [&whole](const std::string& key, const auto& value) {
            if (!numberFits(key, value))
                throw notStoredAsWritten(key);
            // Stored as nothing at all: the sender would find it gone.
            if (value.is_structured())
                throw notStoredAsWritten(key);
            Variant held;
            if (wholeFloatOfInt(key, value, held))
                whole[key] = held;
        });
        Settings settings;
        for (const std::string& key : map.keys()) {
            const std::string full = it.key() + "/" + key;
            auto taken = whole.find(full);
            settings.emplace_back(full, taken == whole.end() ? map.get(key) : taken->second);
        }
        incoming.emplace_back(it.key(), std::move(settings));
    }

    std::vector<std::string> changedSections;
    {
        Batch batch(*this);
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Judged as sent, changed or not: what is taken comes back as written.
        std::vector<std::string> sections;
        Settings all;
        for (const auto& item : incoming) {
            sections.push_back(item.first);
            all.insert(all.end(), item.second.begin(), item.second.end());
        }
        const std::string checked = checkNextStart(sections, all, sections);
        const Entries current = snapshot();
        Settings changedSettings;
        for (const auto& item : incoming) {
            // Compared as read back, so what reads the same changes nothing.
            const Entries given(item.second.begin(), item.second.end());
            std::string differs;
            if (sameEntries(current, given, item.first + "/", differs))
                continue;
            changedSections.push_back(item.first);
            changedSettings.insert(changedSettings.end(), item.second.begin(), item.second.end());
        }
        if (changedSections.empty())
            return;
        // Taken only once the file holds it, so that a failed save leaves
        // the daemon running on what the next start reads.
        Entries unused;
        saveText(changedSections.size() == incoming.size()
                     ? checked
                     : documentWith(changedSections, changedSettings, unused).dump(4));
        apply(changedSections, changedSettings);
        if (Log::enabled(Log::Info)) {
            for (const std::string& k : changedSections)
                configLog(Log::Info,
                          String::format(
                              "Setting configuration item : %s = %s", String::printable(k).c_str(),
                              String::printable(Secret::redactedText(get(k).toString())).c_str()));
        }
        configLog(Log::Info, "Saving configuration.");
    }

    auto changed = [&](const char* name) {
        for (const std::string& s : changedSections) {
            if (s == name)
                return true;
        }
        return false;
    };
    if (changed("mqtt"))
        mqttChanged.emit(mqtt());
    if (changed("device"))
        deviceChanged.emit(device());
    if (changed("thingsboard"))
        thingsboardChanged.emit(thingsboard());
    if (changed("update"))
        updateChanged.emit(update());
    if (changed("inspector"))
        inspectorChanged.emit(inspector());
    if (changed("clock"))
        clockChanged.emit(clock());
}

void Config::setCommandReader(CommandReader reader) {
    std::lock_guard<std::mutex> lock(m_identifier->mutex);
    m_identifier->reader = std::move(reader);
}

std::string Config::deviceUuid() {
    std::string t;
    {
        Batch batch(*this);
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_uuid.empty())
            return m_uuid;
        t = text("device/deviceUuid");
    }
    std::string result;
    std::string::size_type open = t.find("$(");
    if (open != std::string::npos) {
        std::string::size_type start = open + 2;
        std::string::size_type close = t.rfind(')');
        std::string command = (close != std::string::npos && close >= start)
                                  ? t.substr(start, close - start)
                                  : t.substr(start);
        // Run without the configuration's lock: every reader of a setting would wait.
        result = runIdentifier(m_identifier, command);
    } else {
        result = t;
    }
    if (result == "NULL" || result == "null")
        result = "";
    Batch batch(*this);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_uuid.empty())
        m_uuid = result;
    return m_uuid;
}

std::string Config::runIdentifier(const std::shared_ptr<Identifier>& identifier,
                                  const std::string& command) {
    using SteadyClock = std::chrono::steady_clock;
    CommandReader reader;
    bool first;
    {
        std::lock_guard<std::mutex> lock(identifier->mutex);
        if (!identifier->value.empty())
            return identifier->value;
        // A run under way, or a failure kept: nobody waits for the command.
        if (identifier->running ||
            (identifier->tried &&
             SteadyClock::now() - identifier->failedAt < std::chrono::seconds(identifierRetrySec)))
            return "";
        first = !identifier->tried;
        identifier->tried = true;
        identifier->running = true;
        reader = identifier->reader;
    }
    auto run = [identifier, command, reader] {
        std::string result;
        try {
            configLog(Log::Debug,
                      String::format("Executing command : %s", String::printable(command).c_str()));
            result = String::trim(reader ? reader(command) : Utils::execute(command.c_str()));
            configLog(Log::Debug, String::format("Result : %s", String::printable(result).c_str()));
        } catch (const std::exception& e) {
            configLog(Log::Error,
                      String::format("ERROR: Identifier command failed : %s", e.what()));
        }
        if (result == "NULL" || result == "null")
            result = "";
        std::lock_guard<std::mutex> lock(identifier->mutex);
        identifier->running = false;
        if (result.empty()) {
            identifier->failedAt = SteadyClock::now();
            configLog(Log::Warning,
                      String::format("WARN: No device identifier, the command is tried again in "
                                     "%d sec(s)",
                                     identifierRetrySec));
        } else {
            identifier->value = result;
        }
        return result;
    };
    // The first use, at start, waits for the command; later ones come from
    // threads that must not (the management bus, the MQTT library's).
    if (first)
        return run();
    try {
        std::thread([run] { run(); }).detach();
    } catch (const std::system_error& e) {
        configLog(Log::Error,
                  String::format("ERROR: No thread for the identifier command : %s", e.what()));
        std::lock_guard<std::mutex> lock(identifier->mutex);
        identifier->running = false;
        identifier->failedAt = SteadyClock::now();
    }
    return "";
}

} // namespace tuvik

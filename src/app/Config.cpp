/*
 * Holds the daemon's JSON configuration in a flat setting store and keeps the file and the store
 * in step. A start loads the file, checks it against Schema setting by setting, and falls back to
 * defaults. A file it cannot use is kept aside before the defaults are saved over it. Every change
 * is made first on a scratch copy, saved and read back as the next start would read it, and only
 * applied and announced once that copy matches what was sent. The typed section views read under
 * one lock. The device identifier may come from a command, run once at start and in the background
 * after that, with a retry delay shared through a reference-counted Identifier.
 */
#include "Config.h"
#include "Thread.h"

#include "ConfigSchema.h"
#include "Json.h"
#include "Log.h"
#include "Process.h"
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
#include <unistd.h>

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
    // Members are checked in document order and the first bad one is reported: for {"mqtt":{},
    // "a/b":{}} the result is "'a/b' is not a section name", and for {"mqtt":3} it is "section
    // 'mqtt' is not an object".
    for (auto it = document.begin(); it != document.end(); ++it) {
        // No change could ever name such a section again, nor mend it.
        if (it.key().empty() || it.key().find('/') != std::string::npos)
            return "'" + it.key() + "' is not a section name";
        if (!it.value().is_object())
            return "section '" + it.key() + "' is not an object";
    }
    return "";
}

bool isIntSetting(const std::string& key) {
    // The comparison with s->key leaves out any key that owner() assigns to a setting without
    // being that setting's own key, so only the setting itself counts as an int.
    const Schema::Setting* s = Schema::owner(key);
    return s && s->kind == Schema::Kind::Int && key == s->key;
}

// Whether the store can hold the number under this key as it is: an int
// setting a whole number within an int (one written as a float is taken as
// that int), any other integer within 32 bits (signed or not).
template <typename Node>
bool numberFits(const std::string& key, const Node& value) {
    if (!value.is_number())
        return true;
    // For an int setting, 30.0 fits and 30.5 does not. So do 2147483647 and 2147483648, the first
    // fitting and the second not. The float is read as double, so the whole-number test is exact
    // for any value inside the int32 range.
    if (isIntSetting(key)) {
        const double number = value.template get<double>();
        return number >= INT32_MIN && number <= INT32_MAX && std::floor(number) == number;
    }
    // For other settings, unsigned 4294967295 fits and 4294967296 does not, because flatten keeps
    // only the low 32 bits of an unsigned number.
    if (value.is_number_unsigned())
        return value.template get<uint64_t>() <= UINT32_MAX;
    // A signed integer is checked only against INT32_MIN. The parser reads non-negative integers
    // as unsigned, so those meet the branch above. Floats fall through and always fit.
    if (value.is_number_integer())
        return value.template get<int64_t>() >= INT32_MIN;
    return true;
}

// Calls `visit(path, node)` for every leaf under `path`, empty objects and
// arrays counted as leaves. Documents come from the depth-limited parser, so
// recursion is bounded.
template <typename Node, typename Visit>
void forEachLeaf(const std::string& path, const Node& node, const Visit& visit) {
    // Order is the document's: at path "x", {"a":{"b":[1,{}]}} visits "x/a/b/0" with 1 and then
    // "x/a/b/1" with the empty object. A top-level scalar is visited at `path` itself.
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
    // The cast truncates, so both callers first check numberFits, which for an int setting accepts
    // only whole values in range. 30.0 is then held as Int "30".
    held = Variant(static_cast<int32_t>(value.template get<double>()));
    return true;
}

// Returned rather than thrown, so a caller writes `throw notStoredAsWritten(key)` and the message
// names the path the sender used.
std::invalid_argument notStoredAsWritten(const std::string& key) {
    return std::invalid_argument("Invalid configuration: '" + key +
                                 "' cannot be stored as written");
}

using Entries = std::map<std::string, Variant>;

// The value as the store keeps it, members set to null dropped (a list's
// nulls stay, to be found lost). A member name that the file would write as
// a path of members, or as nothing, is refused.
nlohmann::ordered_json withoutNulls(const std::string& path, const nlohmann::ordered_json& node) {
    // For path "mqtt", {"a":null,"b":[null,1]} becomes {"b":[null,1]}. A member named "" or "x/y"
    // throws, naming "mqtt/" followed by that name, before anything below it is looked at.
    if (node.is_object()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (auto it = node.begin(); it != node.end(); ++it) {
            const std::string at = path + "/" + it.key();
            if (it.key().empty() || it.key().find('/') != std::string::npos)
                throw notStoredAsWritten(at);
            if (!it.value().is_null())
                out[it.key()] = withoutNulls(at, it.value());
        }
        return out;
    }
    if (node.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (size_t i = 0; i < node.size(); ++i)
            out.push_back(withoutNulls(path + "/" + std::to_string(i), node[i]));
        return out;
    }
    return node;
}

// The same value, members sorted by name as the store gives them back.
json plain(const nlohmann::ordered_json& node) {
    // Objects are rebuilt as json, whose members sort by name. That makes `sent` comparable member
    // by member with what the store composes. Binary and discarded values come out as null.
    if (node.is_object()) {
        json out = json::object();
        for (auto it = node.begin(); it != node.end(); ++it)
            out[it.key()] = plain(it.value());
        return out;
    }
    if (node.is_array()) {
        json out = json::array();
        for (const auto& item : node)
            out.push_back(plain(item));
        return out;
    }
    switch (node.type()) {
    case json::value_t::string:
        return node.get<std::string>();
    case json::value_t::boolean:
        return node.get<bool>();
    case json::value_t::number_integer:
        return node.get<json::number_integer_t>();
    case json::value_t::number_unsigned:
        return node.get<json::number_unsigned_t>();
    case json::value_t::number_float:
        return node.get<double>();
    default:
        return nullptr;
    }
}

// The first path at which `back` is not what was sent, "" when none.
std::string firstDifference(const std::string& path, const json& sent, const json& back) {
    // With sent {"a":1,"b":2} and back {"a":1,"b":3} at "mqtt", the result is "mqtt/b". A missing
    // member names that member, and a size or kind mismatch names the container's own path.
    if (sent.is_object()) {
        if (!back.is_object() || back.size() != sent.size())
            return path;
        for (auto it = sent.begin(); it != sent.end(); ++it) {
            auto there = back.find(it.key());
            const std::string at = path + "/" + it.key();
            if (there == back.end())
                return at;
            const std::string differs = firstDifference(at, it.value(), *there);
            if (!differs.empty())
                return differs;
        }
        return "";
    }
    if (sent.is_array()) {
        if (!back.is_array() || back.size() != sent.size())
            return path;
        for (size_t i = 0; i < sent.size(); ++i) {
            const std::string differs =
                firstDifference(path + "/" + std::to_string(i), sent[i], back[i]);
            if (!differs.empty())
                return differs;
        }
        return "";
    }
    // Scalars use json's equality, which compares numbers by value across integer, unsigned and
    // float kinds.
    return sent == back ? "" : path;
}

// The same JSON value: 0 written as a signed number reads back unsigned.
bool sameValue(const Variant& a, const Variant& b) {
    // Variant equality needs the same type tag and the same text, so Int "5" and UInt "5" differ
    // there. Through to_json both become the number 5 and compare equal.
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
    // Both maps are sorted, so lower_bound(prefix) starts each at its first key under the prefix,
    // and the two are walked in step.
    auto within = [&prefix](const Entries& entries, Entries::const_iterator it) {
        return it != entries.end() && it->first.compare(0, prefix.size(), prefix) == 0;
    };
    auto i = a.lower_bound(prefix);
    auto j = b.lower_bound(prefix);
    for (; within(a, i) || within(b, j); ++i, ++j) {
        // The walk stops at the first pair that differs in key or value, or where one map runs out
        // first. `lost` takes a's key while a is still in range, otherwise b's. With prefix
        // "clock/", a key "clock/syncSec" that is only in a gives "clock/syncSec".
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
    // Every field is compared, so setUpdate skips the save and the signal only when nothing at all
    // differs.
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
    // A source holding ':', '/' or '.' counts as "gps" before the names are tried. "thingsboard"
    // and "tb" both give "tb", and anything else gives "", which setClock treats as no source.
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
    // A later source at the same priority replaces the earlier one, and an entry that valid()
    // rejects leaves the map as it was.
    if (entry.valid())
        sources[priority] = entry;
}

void Config::ClockSettings::removeSource(int priority) {
    sources.erase(priority);
}

Config::_CS Config::ClockSettings::findSource(const std::string& type) const {
    // Sources are kept by priority, so the lowest priority number with a matching type is
    // returned. Priority -1 with an empty source means none matched.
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
    // Held through shared_ptr by the Config and by any detached command thread, so a run that
    // outlives a renewal writes into the Identifier it started from, not into its successor.
    // `tried` tells the first run, which is waited for, from later ones run in the background.
    CountedMutex mutex; // everything below
    CommandReader reader;
    bool tried = false;
    bool running = false;
    std::chrono::steady_clock::time_point failedAt; // of the latest run, when it gave nothing
    std::string value;                              // what a run gave, once one did
};

Config::Config(const std::string& path)
    : m_path(path), m_identifier(std::make_shared<Identifier>()) {
    // Defaults come first, so a missing or partial file still leaves every defaulted setting set.
    // loadText empties the store when it fails, which is why defaults() runs again on any failure
    // below.
    defaults();
    const std::string target = Utils::replacementTarget(m_path);
    // A save cut off by a crash left its temporary, maybe a large one; the
    // file may not be saved again for a long time.
    Utils::removeStaleReplacements(target);
    bool keepDefaults = true;
    if (!loadFile(target, keepDefaults)) {
        configLog(Log::Warning, "Loading default configuration");
        defaults();
        // keepDefaults turns false only when the path is not a regular file or the rejected file
        // could not be kept aside. In both cases writing the defaults would replace something that
        // is not the daemon's to replace.
        if (keepDefaults)
            saveFile();
    }
    print();
}

// A scratch store with no file and no defaults, used by checkNextStart and setJson to try a change
// without touching this one.
Config::Config(Unbound) : SettingStore(Quiet{}), m_identifier(std::make_shared<Identifier>()) {}

// Returns true only when the text loaded. A missing file returns false with keepDefaults still
// true, so the constructor creates the file from the defaults.
bool Config::loadFile(const std::string& target, bool& keepDefaults) {
    std::string text;
    std::string error;
    // The operator's link is followed (to `target`), but a FIFO or a device
    // node is never opened: the start must not wait on one.
    if (!Utils::readSmallFile(target, Json::MaxOrderedBytes, text, error)) {
        // errno is copied at once, since the logging and lstat calls that follow may overwrite it.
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
        // A regular file that could not be read falls through to be kept aside, like one that does
        // not parse.
        configLog(Log::Error, String::format("ERROR: Could not read config file %s : %s",
                                             String::printable(m_path).c_str(), error.c_str()));
    } else if (loadText(text, error, &m_fileKnown)) {
        // What a parse drops of the text: told, and the text kept at the next save.
        const std::string twice = Json::duplicateKey(text);
        if (!twice.empty()) {
            configLog(Log::Warning, String::format("WARN: Setting %s is given twice in %s: the "
                                                   "last one is used",
                                                   String::printable(twice).c_str(),
                                                   String::printable(m_path).c_str()));
            // Clearing m_fileKnown makes keepEdited treat the file as edited, so the next save
            // keeps the original aside before replacing it.
            m_fileKnown = false;
        }
        std::string at, number;
        if (Json::inexactInteger(text, at, number)) {
            configLog(Log::Warning,
                      String::format("WARN: Setting %s holds %s, more than an integer can: it is "
                                     "read as %s",
                                     String::printable(at).c_str(), number.c_str(),
                                     json(get(at).toDouble()).dump().c_str()));
            m_fileKnown = false;
        }
        if (!m_fileKnown)
            configLog(Log::Warning,
                      String::format("WARN: %s is not taken as written: it is kept as %s.invalid "
                                     "before a change is saved",
                                     String::printable(m_path).c_str(),
                                     String::printable(target).c_str()));
        // keepEdited compares the file on disk with this text, so only a change made outside the
        // daemon is kept aside at a save.
        m_fileText = text;
        return true;
    } else {
        configLog(Log::Error, String::format("ERROR: Invalid JSON format : %s",
                                             Secret::parseError(error).c_str()));
    }
    // Keep what the user wrote: the defaults are about to replace it.
    std::string kept, why;
    // When the file cannot be kept aside, m_unkept makes the next saveText retry before writing.
    // keepDefaults stops the constructor from overwriting the file now.
    if (Utils::keepAside(target, kept, why)) {
        if (!kept.empty())
            configLog(Log::Warning, String::format("WARN: Invalid configuration kept as %s",
                                                   String::printable(kept).c_str()));
    } else {
        configLog(Log::Error, String::format("ERROR: Could not keep %s aside (%s)",
                                             String::printable(target).c_str(), why.c_str()));
        m_unkept = true;
        keepDefaults = false;
    }
    return false;
}

// The store is replaced by the document, then checked in three passes. The first fixes each leaf's
// shape and number, the second runs Schema's refusal for each stored entry, and the third checks
// the settings that must not be empty and their dependencies. checkReadable comes last. Any
// exception empties the store and returns false with its message, and *allTaken turns false when
// anything was refused.
bool Config::loadText(const std::string& text, std::string& error, bool* allTaken) {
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
        bool taken = true;
        // A setting the daemon cannot run on runs at its default (an element
        // of a list is left out), and the file is kept as written; whole
        // numbers written as floats are taken.
        auto refuse = [this, &taken](const std::string& key, const std::string& why) {
            configLog(Log::Error, String::format("ERROR: Setting %s refused : %s",
                                                 String::printable(key).c_str(),
                                                 String::printable(why).c_str()));
            // The key is erased first, so a list element is simply dropped. Only a setting's own
            // key gets its default back, and only when it has one.
            erase(key);
            const Schema::Setting* s = Schema::owner(key);
            if (s && key == s->key && s->defaultValue.type() != Variant::Invalid)
                set(key, s->defaultValue);
            taken = false;
        };
        for (auto it = document.begin(); it != document.end(); ++it)
            forEachLeaf(it.key(), it.value(), [&](const std::string& key, const auto& value) {
                Variant held;
                const Schema::Setting* s = Schema::owner(key);
                // Stored as nothing: a setting given so would read as missing.
                if (value.is_structured() && s && s->kind != Schema::Kind::List)
                    refuse(s->key,
                           Schema::refusal(*s, s->key, Variant(value.dump(), Variant::Map)));
                else if (!numberFits(key, value))
                    refuse(key, "number out of range or not whole: " + value.dump());
                else if (wholeFloatOfInt(key, value, held))
                    set(key, held);
            });
        // Entries are visited in sorted order, so a scalar given as an object is refused whole at
        // its first sub-key: gone = "mqtt/url" skips "mqtt/url/y" after "mqtt/url/x". For a list,
        // gone stays empty and each bad element is refused alone.
        std::string gone; // the last setting left out whole
        for (const auto& entry : snapshot()) {
            const Schema::Setting* s = Schema::owner(entry.first);
            if (!s || (!gone.empty() && entry.first.compare(0, gone.size() + 1, gone + "/") == 0))
                continue;
            const std::string why = Schema::refusal(*s, entry.first, entry.second);
            if (why.empty())
                continue;
            // A scalar given as a list or an object goes whole.
            gone = s->kind == Schema::Kind::List ? std::string() : std::string(s->key);
            refuse(gone.empty() ? entry.first : gone, why);
        }
        for (const Schema::Setting& s : Schema::all()) {
            // Without it the daemon is off its own bus.
            if (!Schema::missing(s).empty() && this->text(s.key).empty())
                refuse(s.key, Schema::missing(s));
            // `needs` is a C string, and an empty one means the setting depends on no other.
            // unmet() compares the setting's text with the text of the one it needs.
            const std::string why =
                *s.needs == '\0' ? "" : Schema::unmet(s, this->text(s.key), this->text(s.needs));
            if (!why.empty())
                refuse(s.key, why);
        }
        // Anything a section read or a typed view would throw on, such as paths that do not nest,
        // is caught below and fails the whole load.
        checkReadable();
        if (allTaken)
            *allTaken = taken;
        Secret::holdFrom("configuration", toJson());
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
    // get() on a section composes every key under it, so keys such as "a/0" beside "a/b" throw
    // here rather than later in a reader.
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
    // The lock covers both the save and the apply, so no other writer can change the store between
    // the check and the change. checkNextStart or saveText throwing leaves the store as it was.
    Batch batch(*this);
    std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
    saveText(checkNextStart(erased, settings, first));
    apply(erased, settings);
    Secret::holdFrom("configuration", toJson());
}

void Config::apply(const std::vector<std::string>& erased, const Settings& settings) {
    // Erasures go before sets, so erasing "clock/sources" and giving "clock/sources/0" leaves only
    // the sources given, and an old "clock/sources/3" is gone.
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
    // wouldBe is filled before toJson can throw, so the catch in checkNextStart can still split
    // the entries by section.
    wouldBe = next.snapshot();
    return next.toJson();
}

// Checks a change against Schema, dependencies and required settings, then makes it on a copy and
// composes the file text. That text is read back as a start would read it, and the change is
// refused unless the same entries come back. On success it returns the exact text that replace and
// setJson save.
std::string Config::checkNextStart(const std::vector<std::string>& erased, const Settings& settings,
                                   const std::vector<std::string>& first) const {
    for (const auto& setting : settings) {
        const Schema::Setting* s = Schema::owner(setting.first);
        const std::string why = s ? Schema::refusal(*s, setting.first, setting.second) : "";
        if (!why.empty())
            throw std::invalid_argument("Invalid configuration: " + why);
    }
    auto textOf = [&settings, &erased, this](const std::string& key) {
        // Read from the last given value back, so a key given twice counts by its later value. An
        // erased key reads as "", and any other key keeps its current text.
        for (auto it = settings.rbegin(); it != settings.rend(); ++it) {
            if (it->first == key)
                return it->second.toString();
        }
        for (const std::string& e : erased) {
            if (key == e || key.compare(0, e.size() + 1, e + "/") == 0)
                return std::string();
        }
        return text(key);
    };
    for (const Schema::Setting& s : Schema::all()) {
        const std::string why =
            *s.needs == '\0' ? "" : Schema::unmet(s, textOf(s.key), textOf(s.needs));
        if (!why.empty())
            throw std::invalid_argument("Invalid configuration: " + why);
    }
    // Only a change that replaces a section can leave one of its settings out.
    for (const Schema::Setting& s : Schema::all()) {
        const std::string key = s.key;
        const bool erasedHere =
            std::any_of(erased.begin(), erased.end(), [&](const std::string& e) {
                // The '/' in the prefix keeps an erased "clock" from matching "clockX/...", while
                // it still matches "clock/syncSec".
                return key == e || key.compare(0, e.size() + 1, e + "/") == 0;
            });
        const bool given =
            std::any_of(settings.begin(), settings.end(),
                        [&](const Settings::value_type& v) { return v.first == key; });
        // A required setting may be missing afterwards only when its section was erased and the
        // change did not give it again.
        if (erasedHere && !given && !Schema::missing(s).empty())
            throw std::invalid_argument("Invalid configuration: " + Schema::missing(s));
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
    // The same dump(4) as saveFile, so this size is the size the file would have.
    const std::string text = document.dump(4);
    // The next start refuses a larger file unread, and runs on the defaults.
    if (text.size() > Json::MaxOrderedBytes)
        throw std::length_error("Invalid configuration: the configuration file would be "
                                "larger than " +
                                std::to_string(Json::MaxOrderedBytes) + " bytes");
    Config started(Unbound{});
    std::string error;
    // Only whether the whole text loads counts here; `error` is overwritten by the per-section
    // loads below.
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
    // The changed sections are compared first, so `lost` names a key in them before a key
    // elsewhere. The whole store is compared after that.
    for (const std::string& section : first)
        same = same && sameEntries(wouldBe, back, section + "/", lost);
    if (!same || !sameEntries(wouldBe, back, "", lost) || !loads)
        throw notStoredAsWritten(lost.empty() && !first.empty() ? first.front() : lost);
    return text;
}

void Config::defaults() {
    Batch batch(*this);
    std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
    // Settings without a default are left as they are, and keys outside the schema are never
    // erased here.
    for (const Schema::Setting& s : Schema::all()) {
        if (s.defaultValue.type() != Variant::Invalid)
            set(s.key, s.defaultValue);
    }
}

std::string Config::text(const std::string& key) const {
    // A missing key gives the Invalid Variant, whose text is "", so text() returns "" for any
    // setting not in the store.
    return get(key).toString();
}
int Config::number(const std::string& key) const {
    return get(key).toInt();
}
bool Config::flag(const std::string& key) const {
    return get(key).toBool();
}

// Reports failure by log and return value instead of throwing, for the constructor, which must
// still run on the defaults.
bool Config::saveFile() {
    try {
        saveText(toJson().dump(4));
        return true;
    } catch (const std::exception& e) {
        configLog(Log::Error, std::string("ERROR: ") + e.what());
        return false;
    }
}

bool Config::holdsPassword(const std::string& text) {
    nlohmann::json document;
    // Text that does not parse counts as holding a password, so the file is narrowed rather than
    // left open.
    if (!Json::parse(text, document))
        return true;
    bool found = false;
    forEachLeaf("", document, [&found](const std::string& key, const nlohmann::json& value) {
        // The name is the last component: "mqtt/password" gives "password". For a key without '/',
        // rfind gives npos and npos + 1 wraps to 0, so the whole key is the name.
        const std::string name = key.substr(key.rfind('/') + 1);
        if (Secret::isSecretName(name) && !(value.is_string() && value.get<std::string>().empty()))
            found = true;
    });
    return found;
}

void Config::keepEdited(const std::string& target) {
    std::string now, error;
    bool edited;
    struct stat info;
    // When the file reads back, it counts as edited if a load did not take it as written or if it
    // differs from the last text read or saved. Otherwise only an existing regular file counts,
    // and a missing one or a non-regular one does not.
    if (Utils::readSmallFile(target, Json::MaxOrderedBytes, now, error))
        edited = !m_fileKnown || now != m_fileText;
    else // a file grown past what a start reads, say; nothing there is the save's to report
        edited = ::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    if (!edited)
        return;
    std::string keptAs, why;
    if (!Utils::keepAside(target, keptAs, why))
        throw std::runtime_error("Could not save the configuration to '" +
                                 String::printable(m_path) +
                                 "': it is not as the daemon read or wrote it, and cannot be "
                                 "kept aside (" +
                                 why + ")");
    if (!keptAs.empty())
        configLog(Log::Warning,
                  String::format("WARN: %s is not as the daemon read or wrote it: kept as %s",
                                 String::printable(m_path).c_str(),
                                 String::printable(keptAs).c_str()));
}

// Throws on every failure and updates m_fileText and m_fileKnown only after the write, so
// keepEdited judges the next save against what is now on disk.
void Config::saveText(const std::string& text) {
    std::string cause;
    struct stat info;
    // A folder, FIFO or device node at the name is not the daemon's to replace.
    const std::string target = Utils::replacementTarget(m_path);
    // A missing file passes this test and is created by writeText.
    if (::lstat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        cause = "not a regular file";
    } else {
        // A file the load could not keep aside is kept aside now, before it is overwritten. Such a
        // save skips keepEdited, and m_unkept is cleared only once keeping it aside has succeeded.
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
        } else {
            keepEdited(target);
        }
        // Created for this user alone, and narrowed so once it holds a password.
        if (writeText(m_path, text, cause, false, 0600, holdsPassword(text) ? 0600 : 07777)) {
            m_fileText = text;
            m_fileKnown = true;
            return;
        }
    }
    throw std::runtime_error("Could not save the configuration to '" + String::printable(m_path) +
                             "': " + cause);
}

Config::MqttSettings Config::mqtt() const {
    // Every field is read under the one lock, so all of them come from a single state of the
    // store. The same holds for the other section views.
    Batch batch(*this);
    std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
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
    std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
    DeviceSettings s;
    s.url = text("device/url");
    s.username = text("device/username");
    s.password = text("device/password");
    s.deviceUuid = text("device/deviceUuid");
    return s;
}

Config::ThingsboardSettings Config::thingsboard() const {
    Batch batch(*this);
    std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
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
    std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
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
    std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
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
    std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
    ClockSettings s;
    s.syncSec = number("clock/syncSec");
    Variant sources = get("clock/sources");
    if (sources.type() == Variant::Map) {
        // Each source keeps its place in the list; an empty entry holds the
        // place of one that was removed, so priorities read back as set.
        VariantMap map = sources.toMap();
        // position advances past empty entries too, so a list ["ntp","","tb"] gives priorities 0
        // and 2.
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

json Config::running() const {
    std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
    const MqttSettings m = mqtt();
    const DeviceSettings d = device();
    const ThingsboardSettings t = thingsboard();
    const UpdateSettings u = update();
    const InspectorSettings i = inspector();
    const ClockSettings c = clock();
    json sources = json::array();
    // Gaps are padded with "", so priorities {0,2} come out as ["a","","c"], the same form
    // setClock writes.
    for (const auto& item : c.sources) {
        while (static_cast<int>(sources.size()) < item.first)
            sources.push_back("");
        sources.push_back(item.second.source);
    }
    return {
        {"mqtt",
         {{"url", m.url},
          {"username", m.username},
          {"password", m.password},
          {"base", m.base},
          {"keepAliveSec", m.keepAliveSec}}},
        {"device",
         {{"url", d.url},
          {"username", d.username},
          {"password", d.password},
          {"deviceUuid", d.deviceUuid}}},
        {"thingsboard",
         {{"url", t.url},
          {"storage", t.storage},
          {"profile", t.profile},
          {"txDelayMaxSec", t.txDelayMaxSec},
          {"mqttReconnectDelayMaxSec", t.mqttReconnectDelayMaxSec},
          {"rebootAfterDisconnectSec", t.rebootAfterDisconnectSec}}},
        {"update",
         {{"storage", u.storage},
          {"staging", u.staging},
          {"ftpUrl", u.ftpUrl},
          {"ftpMode", u.ftpMode},
          {"ftpIntervalSec", u.ftpIntervalSec},
          {"ftpTimeoutSec", u.ftpTimeoutSec},
          {"allowDowngrade", u.allowDowngrade},
          {"installOnDownload", u.installOnDownload},
          {"rebootAfterUpdate", u.rebootAfterUpdate},
          {"downloadIntervalMin", u.downloadIntervalMin},
          {"downloadMaxRetries", u.downloadMaxRetries}}},
        {"inspector",
         {{"storage", i.storage},
          {"staging", i.staging},
          {"statsUpdateIntervalSec", i.statsUpdateIntervalSec},
          {"netstatUpdateIntervalSec", i.netstatUpdateIntervalSec},
          {"ntpUpdateIntervalSec", i.ntpUpdateIntervalSec},
          {"logUploadIntervalHours", i.logUploadIntervalHours},
          {"logUploadSplitHours", i.logUploadSplitHours},
          {"logUploadLevel", i.logUploadLevel},
          {"logUploadUrl", i.logUploadUrl},
          {"logFtpMode", i.logFtpMode}}},
        {"clock", {{"syncSec", c.syncSec}, {"sources", sources}}},
    };
}

void Config::setUpdate(const UpdateSettings& u) {
    {
        Batch batch(*this);
        std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
        // An unchanged value returns before replace, with no save and no signal.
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
    // The signal is emitted once the block has released the lock and the batch, and only after
    // replace has succeeded.
    updateChanged.emit(u);
}

void Config::setInspector(const InspectorSettings& i) {
    {
        Batch batch(*this);
        std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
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
        std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
        ClockSettings stored = clock();
        // The priority maps must match entry for entry in priority, number and source text;
        // syncSec is compared alongside.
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
            // Sources with a negative priority, or whose type() is empty, are left out of the
            // saved list.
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

// Every section is flattened and checked before the lock is taken, then the whole change is
// checked as one. Only the sections that differ from the store are saved and applied. A changed
// identifier command is run after the lock is released, and then each changed section's signal is
// emitted. Any refusal throws before the file or the store changes.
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
    json sent = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
        // As the store keeps it: a member set to null is no member.
        const nlohmann::ordered_json section = withoutNulls(it.key(), it.value());
        // `sent` is what the caller should read back afterwards: nulls dropped and members sorted
        // as the store composes them.
        sent[it.key()] = plain(section);
        VariantMap map;
        try {
            // flatten throws out_of_range when a key has more components than a parse accepts,
            // which is reported as nesting too deep.
            map.fromJson(section);
        } catch (const json::exception&) {
            throw std::invalid_argument("Invalid configuration: section '" + it.key() +
                                        "' nests a key too deep");
        }
        // The file nests each key one level deeper, under its section,
        // and must still load at the next start.
        for (const std::string& key : map.keys()) {
            // A key's '/' count + 1 gives its components, and its section adds one more level.
            // "a/b" under "mqtt" gives 1 + 2 = 3 levels.
            if (std::count(key.begin(), key.end(), '/') + 2 > Json::MaxDepth)
                throw std::invalid_argument("Invalid configuration: section '" + it.key() +
                                            "' nests a key too deep");
        }
        std::map<std::string, Variant> whole;
        // Leaves are walked on the section as sent, since the flattened map no longer tells an
        // empty object from an absent member.
        forEachLeaf(it.key(), section, [&whole](const std::string& key, const auto& value) {
            if (!numberFits(key, value)) {
                // A setting that takes no number says what it takes, whatever the number.
                const Schema::Setting* s = Schema::owner(key);
                if (s && s->kind != Schema::Kind::Int)
                    throw std::invalid_argument("Invalid configuration: " +
                                                Schema::refusal(*s, key, Variant(0)));
                throw notStoredAsWritten(key);
            }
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
            // A whole float given to an int setting is stored as the Int from `whole`; every other
            // key keeps the value flatten made.
            settings.emplace_back(full, taken == whole.end() ? map.get(key) : taken->second);
        }
        incoming.emplace_back(it.key(), std::move(settings));
    }

    std::vector<std::string> changedSections;
    std::shared_ptr<Identifier> rerun;
    std::string rerunCommand;
    {
        Batch batch(*this);
        std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
        // Judged as sent, changed or not: what is taken comes back as written.
        std::vector<std::string> sections;
        Settings all;
        for (const auto& item : incoming) {
            sections.push_back(item.first);
            all.insert(all.end(), item.second.begin(), item.second.end());
        }
        // All sections are judged, changed or not, so a request that would not come back as
        // written is refused even when part of it changes nothing.
        const std::string checked = checkNextStart(sections, all, sections);
        {
            // Each section as config/get will show it, now and after a start.
            Config started(Unbound{});
            std::string error;
            // Whether this load succeeds is not tested. Whatever it left is what a start would
            // show, and a section missing from it compares against null.
            started.loadText(checked, error);
            const json back = started.toJson();
            for (auto it = sent.begin(); it != sent.end(); ++it) {
                const std::string at = firstDifference(
                    it.key(), it.value(), back.is_object() ? back.value(it.key(), json()) : json());
                if (!at.empty())
                    throw notStoredAsWritten(at);
            }
        }
        const Entries current = snapshot();
        Settings changedSettings;
        for (const auto& item : incoming) {
            // Compared as read back, so what reads the same changes nothing.
            const Entries given(item.second.begin(), item.second.end());
            std::string differs;
            // `given` holds only this section's keys, so comparing under the section's prefix
            // tells whether the section reads the same as now.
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
        // When every section changed, the text already checked is the file. Otherwise only the
        // changed sections replace their current ones, and the document is composed again from
        // that.
        saveText(changedSections.size() == incoming.size()
                     ? checked
                     : documentWith(changedSections, changedSettings, unused).dump(4));
        const std::string uuidBefore = text("device/deviceUuid");
        apply(changedSections, changedSettings);
        // Compared with the identifier setting before apply. A new command gives a fresh
        // Identifier to run once the lock is released.
        rerun = renewIdentifier(uuidBefore, rerunCommand);
        Secret::holdFrom("configuration", toJson());
        if (Log::enabled(Log::Info)) {
            for (const std::string& k : changedSections)
                configLog(Log::Info,
                          String::format(
                              "Setting configuration item : %s = %s", String::printable(k).c_str(),
                              String::printable(Secret::redactedText(get(k).toString())).c_str()));
        }
        configLog(Log::Info, "Saving configuration.");
    }

    // Before the device section's users hear of the change: they read the
    // identifier it gives.
    if (rerun)
        runChangedIdentifier(rerun, rerunCommand);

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
    std::shared_ptr<Identifier> identifier;
    {
        // The pointer is copied under the configuration lock and the reader set under the
        // Identifier's own lock, so a concurrent renewal replacing m_identifier cannot be torn.
        std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
        identifier = m_identifier;
    }
    std::lock_guard<CountedMutex> lock(identifier->mutex);
    identifier->reader = std::move(reader);
}

namespace {
// The command in the identifier setting's "$(...)", false for a plain value.
bool identifierCommand(const std::string& setting, std::string& command) {
    std::string::size_type open = setting.find("$(");
    if (open == std::string::npos)
        return false;
    std::string::size_type start = open + 2;
    // The last ')' closes the command: "id-$(hostname)" gives "hostname", and "$(a)b)" gives
    // "a)b". With no ')' after "$(", everything after it is the command.
    std::string::size_type close = setting.rfind(')');
    command = (close != std::string::npos && close >= start) ? setting.substr(start, close - start)
                                                             : setting.substr(start);
    return true;
}
} // namespace

// Returns a fresh Identifier only when the setting changed to a command different from the old
// one; otherwise it returns null. m_uuid is cleared on any change. The fresh one starts marked
// tried and running, so runIdentifier answers "" to everyone else until runChangedIdentifier
// finishes.
std::shared_ptr<Config::Identifier> Config::renewIdentifier(const std::string& before,
                                                            std::string& command) {
    const std::string after = text("device/deviceUuid");
    if (after == before)
        return nullptr;
    // Every use from now on answers for the new setting.
    m_uuid.clear();
    std::string old;
    const bool wasCommand = identifierCommand(before, old);
    if (!identifierCommand(after, command) || (wasCommand && old == command))
        return nullptr;
    // Another command: its first run is the changer's, which waits for it (as
    // a start does); meanwhile every other use answers "" at once.
    auto fresh = std::make_shared<Identifier>();
    {
        std::lock_guard<CountedMutex> lock(m_identifier->mutex);
        // The reader carries over, so a reader set for tests keeps serving the new command.
        fresh->reader = m_identifier->reader;
    }
    fresh->tried = true;
    fresh->running = true;
    m_identifier = fresh;
    return fresh;
}

void Config::runChangedIdentifier(const std::shared_ptr<Identifier>& identifier,
                                  const std::string& command) {
    if (identifierTrusted()) {
        CommandReader reader;
        {
            std::lock_guard<CountedMutex> lock(identifier->mutex);
            reader = identifier->reader;
        }
        runClaimed(identifier, command, reader);
        return;
    }
    // An untrusted file still ends the claimed run as a failure, so runIdentifier tries again
    // after identifierRetrySec instead of seeing it running for ever.
    std::lock_guard<CountedMutex> lock(identifier->mutex);
    identifier->running = false;
    identifier->failedAt = std::chrono::steady_clock::now();
}

bool Config::identifierTrusted() {
    const std::string why = untrusted();
    if (why.empty())
        return true;
    // exchange() makes the refusal logged once per Config, however often the identifier is asked
    // for.
    if (!m_untrustedTold.exchange(true))
        configLog(
            Log::Error,
            String::format("ERROR: The identifier command of device/deviceUuid is not run: %s",
                           why.c_str()));
    return false;
}

std::string Config::deviceUuid() {
    std::string t;
    std::shared_ptr<Identifier> identifier;
    {
        Batch batch(*this);
        std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
        // A found identifier is cached in m_uuid until the setting changes, and an empty result is
        // not cached, so the next call tries again.
        if (!m_uuid.empty())
            return m_uuid;
        t = text("device/deviceUuid");
        identifier = m_identifier;
    }
    std::string result;
    std::string command;
    if (identifierCommand(t, command)) {
        // Run without the configuration's lock: every reader of a setting would wait.
        if (identifierTrusted())
            result = runIdentifier(identifier, command);
    } else {
        result = t;
    }
    if (result == "NULL" || result == "null")
        result = "";
    Batch batch(*this);
    std::lock_guard<CountedRecursiveMutex> lock(m_mutex);
    // The setting changed meanwhile: what was found belongs to the old one.
    if (t != text("device/deviceUuid") || identifier != m_identifier)
        return m_uuid;
    if (m_uuid.empty())
        m_uuid = result;
    return m_uuid;
}

// Returns "" when the command may run, otherwise the reason. The file must belong to the effective
// user or to root and be writable by neither group nor others. stat() follows links, so the file a
// link points at is judged.
std::string Config::untrusted() const {
    const std::string target = Utils::replacementTarget(m_path);
    struct stat info;
    // Not there: the command is the built-in one.
    if (::stat(target.c_str(), &info) != 0)
        return "";
    // Whoever may write the file would have the daemon run their command.
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return String::printable(m_path) + " belongs to another user";
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return String::printable(m_path) + " is writable by group or others";
    return "";
}

std::string Config::runIdentifier(const std::shared_ptr<Identifier>& identifier,
                                  const std::string& command) {
    using SteadyClock = std::chrono::steady_clock;
    CommandReader reader;
    bool first;
    {
        std::lock_guard<CountedMutex> lock(identifier->mutex);
        // A value once found is returned for the life of this Identifier.
        if (!identifier->value.empty())
            return identifier->value;
        // A run under way, or a failure kept: nobody waits for the command.
        if (identifier->running ||
            (identifier->tried &&
             SteadyClock::now() - identifier->failedAt < std::chrono::seconds(identifierRetrySec)))
            return "";
        // Only the first use runs while the caller waits. Claiming `running` under the lock keeps
        // two callers from starting the command together.
        first = !identifier->tried;
        identifier->tried = true;
        identifier->running = true;
        reader = identifier->reader;
    }
    // The first use, at start, waits for the command; later ones come from
    // threads that must not (the management bus, the MQTT library's).
    if (first)
        return runClaimed(identifier, command, reader);
    try {
        // The thread holds its own copies of the pointer, the command and the reader, so it does
        // not depend on the Config or the caller's arguments.
        std::thread([identifier, command, reader] {
            runClaimed(identifier, command, reader);
        }).detach();
    } catch (const std::system_error& e) {
        configLog(Log::Error,
                  String::format("ERROR: No thread for the identifier command : %s", e.what()));
        // With no thread started, the claim is released as a failure, so the retry delay applies
        // as it would after a failed run.
        std::lock_guard<CountedMutex> lock(identifier->mutex);
        identifier->running = false;
        identifier->failedAt = SteadyClock::now();
    }
    return "";
}

// Takes no Config state, so a detached thread can call it. Every failure, whether a thrown
// command, "NULL" or "null", or a value identifierProblem rejects, ends as "" with failedAt set.
// `running` is cleared in every case, because exceptions are caught before the lock is taken.
std::string Config::runClaimed(const std::shared_ptr<Identifier>& identifier,
                               const std::string& command, const CommandReader& reader) {
    std::string result;
    try {
        configLog(Log::Debug,
                  String::format("Executing command : %s", String::printable(command).c_str()));
        // A reader, when one is set, takes the place of Process::read, and surrounding whitespace
        // is trimmed from either result.
        result = String::trim(reader ? reader(command) : Process::read(command, 4096, 5).text);
        configLog(Log::Debug, String::format("Result : %s", String::printable(result).c_str()));
    } catch (const std::exception& e) {
        configLog(Log::Error, String::format("ERROR: Identifier command failed : %s", e.what()));
    }
    if (result == "NULL" || result == "null")
        result = "";
    const std::string why = result.empty() ? "" : Schema::identifierProblem(result);
    if (!why.empty()) {
        configLog(Log::Error,
                  String::format("ERROR: The identifier command printed '%s', which cannot "
                                 "identify the device: %s",
                                 String::printable(result).c_str(), why.c_str()));
        result.clear();
    }
    std::lock_guard<CountedMutex> lock(identifier->mutex);
    identifier->running = false;
    if (result.empty()) {
        identifier->failedAt = std::chrono::steady_clock::now();
        configLog(Log::Warning,
                  String::format("WARN: No device identifier, the command is tried again in "
                                 "%d sec(s)",
                                 identifierRetrySec));
    } else {
        identifier->value = result;
    }
    return result;
}

} // namespace tuvik

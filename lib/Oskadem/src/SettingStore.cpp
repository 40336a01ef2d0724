/*
 * Keeps settings as a flat sorted map from '/'-joined keys to Variant values, guarded by one
 * mutex, and converts that map to and from a nested JSON document or an SQLite table. Writers
 * change the map under the lock through store(), collect the keys whose value really changed, and
 * pass them to announce() only after the lock is released. announce() then either emits `changed`
 * once per key or hands the keys to the innermost Batch for this store on the calling thread.
 * compose() rebuilds the JSON tree from sorted key paths, while loading flattens a document back
 * into leaves and replaces the whole map.
 */
#include "SettingStore.h"
#include "Thread.h"

#include "Json.h"
#include "Log.h"
#include "Secret.h"
#include "String.h"
#include "Utils.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

namespace {

// The text from the last '.' to the end, the dot included; "" without a dot.
std::string getFileExtension(const std::string& path) {
    std::string::size_type dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

// The extension is searched for substrings, so ".sqlite3" and ".db" select SQLite and ".json"
// selects JSON; anything else, including a path without a dot, stays ByExtension, which save() and
// load() answer with false.
SettingStore::FileType getFileTypeFromExt(const std::string& path) {
    std::string ext = getFileExtension(path);
    if (ext.find("sqlite") != std::string::npos || ext.find("db") != std::string::npos)
        return SettingStore::SqliteFile;
    if (ext.find("json") != std::string::npos)
        return SettingStore::JsonFile;
    return SettingStore::ByExtension;
}

// strerror is not safe while other threads report errors too.
std::string errorText(int error) {
    // strerror_r fills this local buffer; the text is copied into the returned string before the
    // buffer goes out of scope.
    char buffer[256];
    return strerror_r(error, buffer, sizeof(buffer));
}

// One '/'-separated piece of a key: its text, whether it reads as an integer, and that integer
// when it does (0 otherwise).
struct Component {
    std::string text;
    bool numeric;
    long long index;
};
using KeyPath = std::vector<Component>;

// Array indices order by their number, so element 10 follows element 9.
bool componentLess(const Component& a, const Component& b) {
    // Numeric components sort before text ones; two numeric ones compare by value, so "2" precedes
    // "10", and fall back to their text only when the values are equal.
    if (a.numeric != b.numeric)
        return a.numeric;
    if (a.numeric && a.index != b.index)
        return a.index < b.index;
    return a.text < b.text;
}

} // namespace

SettingStore::SettingStore() = default;

SettingStore::SettingStore(Quiet) : m_quiet(true) {}

SettingStore::~SettingStore() = default;

// The caller must hold m_lock. Returns true only when the map actually changed, meaning a new key
// or a different value; storing an equal value does nothing and leads to no announcement.
bool SettingStore::store(const std::string& key, const Variant& value) {
    auto it = m_entries.find(key);
    if (it != m_entries.end()) {
        if (it->second == value)
            return false;
        it->second = value;
        return true;
    }
    m_entries.emplace(key, value);
    return true;
}

SettingStore::Entries SettingStore::snapshot() const {
    std::lock_guard<CountedMutex> lock(m_lock);
    return m_entries;
}

// Map values are split one level deep: for key "net" and a map with "ip" and "port", entries
// "net/ip" and "net/port" are written, each holding the map entry's value as it is. The items are
// built before locking.
void SettingStore::set(const std::string& key, const Variant& value) {
    std::vector<std::pair<std::string, Variant>> items;
    if (value.type() == Variant::Map) {
        VariantMap map = value.toMap();
        for (const std::string& k : map.keys())
            items.emplace_back(key + "/" + k, map.get(k));
    } else {
        items.emplace_back(key, value);
    }

    std::vector<std::string> changedKeys;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        for (const auto& item : items) {
            if (store(item.first, item.second))
                changedKeys.push_back(item.first);
        }
    }
    // Only keys whose value changed are passed, and the lock is already released here.
    announce(changedKeys);
}

namespace {
// The batches open on this thread, innermost first.
thread_local const void* t_batches = nullptr;
} // namespace

// Pushes this batch onto the thread's stack; m_outer keeps the previous top so the destructor can
// restore it, also when batches of different stores are nested.
SettingStore::Batch::Batch(const SettingStore& store)
    : m_store(store), m_outer(static_cast<const Batch*>(t_batches)) {
    t_batches = this;
}

// Pops itself before announcing, so the keys go to the next outer batch of the same store, if any,
// or are emitted now. Slot errors derived from std::exception are logged here instead of leaving
// the destructor.
SettingStore::Batch::~Batch() {
    t_batches = m_outer;
    try {
        std::vector<std::string> keys;
        keys.swap(m_keys);
        m_store.announce(keys);
    } catch (const std::exception& e) {
        Log::error("[SettingStore] ERROR: A change slot failed: %s", e.what());
    }
}

// A quiet store never emits. Otherwise the thread's batches are walked from innermost outward and
// the keys join the first one that belongs to this store, skipping batches of other stores; with
// none, `changed` is emitted per key in the given order on this thread.
void SettingStore::announce(std::vector<std::string>& keys) const {
    if (m_quiet)
        return;
    for (auto b = static_cast<const Batch*>(t_batches); b; b = b->m_outer) {
        if (&b->m_store == this) {
            b->m_keys.insert(b->m_keys.end(), keys.begin(), keys.end());
            return;
        }
    }
    for (const std::string& k : keys)
        changed.emit(k);
}

// An exact key wins even when keys under it also exist.
Variant SettingStore::get(const std::string& key) const {
    VariantMap collection;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        auto exact = m_entries.find(key);
        if (exact != m_entries.end())
            return exact->second;
        // All keys starting with the prefix sit together in the sorted map from lower_bound on, so
        // the loop ends at the first key that no longer shares it. Example: get("net") over
        // "net/ip" and "net/a/b" gives a map with "ip" and "a/b".
        const std::string prefix = key + "/";
        for (auto it = m_entries.lower_bound(prefix);
             it != m_entries.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            collection.set(it->first.substr(prefix.size()), it->second);
    }
    if (collection.size() == 0)
        return Variant();
    return Variant(collection);
}

// Uses the same contiguous prefix range as get(); erase(it) returns the next iterator. No
// `changed` is emitted.
void SettingStore::erase(const std::string& key) {
    std::lock_guard<CountedMutex> lock(m_lock);
    m_entries.erase(key);
    const std::string prefix = key + "/";
    auto it = m_entries.lower_bound(prefix);
    while (it != m_entries.end() && it->first.compare(0, prefix.size(), prefix) == 0)
        it = m_entries.erase(it);
}

json SettingStore::toJson() const {
    std::lock_guard<CountedMutex> lock(m_lock);
    return compose(m_entries);
}

json SettingStore::compose(const Entries& entries) {
    // Walk the keys component by component in numeric index order, so that
    // each array's elements arrive in order and together with their members.
    std::vector<std::pair<KeyPath, const Variant*>> items;
    items.reserve(entries.size());
    // Each key is split on '/' with empty pieces dropped, so "a//b" and "a/b" give the same path.
    // The index is read with base 0, so a leading 0 or 0x selects octal or hex.
    for (const auto& entry : entries) {
        KeyPath path;
        for (std::string& text : String::tokenizeV(entry.first, "/")) {
            bool numeric = String::isNumeric(text);
            long long index = numeric ? String::toInteger(text, 0) : 0;
            path.push_back({std::move(text), numeric, index});
        }
        items.emplace_back(std::move(path), &entry.second);
    }
    // stable_sort keeps the map's text order among paths that compare equal.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                            b.first.end(), componentLess);
    });

    json root;
    // For each array, by its path: the index text of its last element. Equal
    // texts continue that element; a new text appends one, closing gaps.
    std::map<std::string, std::string> lastElement;
    for (const auto& item : items) {
        const KeyPath& path = item.first;
        // An empty path comes from a key that is empty or only slashes; its value is written to
        // the root itself.
        if (path.empty()) {
            to_json(root, *item.second);
            continue;
        }
        json* node = &root;
        bool inArray = false;
        std::string at;
        for (size_t i = 0; i < path.size(); ++i) {
            const std::string& name = path[i].text;
            json* child;
            // Example: keys "l/9/x", "l/9/y" and "l/10/x" arrive in that order; under "/l" the
            // first "9" appends element 0, the second "9" continues it, and "10" appends element
            // 1, so l becomes [{x, y}, {x}] whatever the index values.
            if (inArray) {
                std::string& last = lastElement[at];
                // An empty array always gets its first element; otherwise an element is appended
                // only when the index text differs from the last one seen at this array's path.
                if (node->empty() || last != name) {
                    node->push_back(nullptr);
                    last = name;
                }
                child = &node->back();
            } else {
                // Throws the library's type error unless the node is null or an object.
                child = &(*node)[name];
            }
            // The path grows with a leading slash, such as "/l/9", and element texts are part of
            // it, so arrays nested in different elements keep separate lastElement entries.
            at += "/" + name;
            // The last component receives the value, overwriting whatever the child held.
            if (i + 1 == path.size()) {
                to_json(*child, *item.second);
                break;
            }
            // The next component decides whether the child must be an array: a null child becomes
            // an empty array, and a child of any other type raises a type_error that leaves
            // toJson() and saveJSON().
            inArray = path[i + 1].numeric;
            if (inArray) {
                if (child->is_null())
                    *child = json::array();
                else if (!child->is_array())
                    throw json::type_error::create(
                        308, std::string("cannot use push_back() with ") + child->type_name(),
                        child);
            }
            node = child;
        }
    }
    return root;
}

void SettingStore::fromJson(const json& document) {
    VariantMap leaves;
    leaves.fromJson(document);
    replaceWith(leaves);
}

void SettingStore::fromJson(const nlohmann::ordered_json& document) {
    VariantMap leaves;
    leaves.fromJson(document);
    replaceWith(leaves);
}

// Clearing first makes every leaf count as changed and be announced, even one whose value stayed
// the same; keys absent from the document are dropped without announcement.
void SettingStore::replaceWith(const VariantMap& leaves) {
    std::vector<std::string> changedKeys;
    {
        std::lock_guard<CountedMutex> lock(m_lock);
        m_entries.clear();
        for (const std::string& key : leaves.keys()) {
            if (store(key, leaves.get(key)))
                changedKeys.push_back(key);
        }
    }
    announce(changedKeys);
}

// SQLite gets a snapshot so the database is written without holding m_lock; an unknown type
// returns false without touching the file.
bool SettingStore::save(const std::string& path, FileType type) const {
    if (type == ByExtension)
        type = getFileTypeFromExt(path);
    if (type == SqliteFile)
        return saveSQLite(path, snapshot());
    if (type == JsonFile)
        return saveJSON(path);
    return false;
}

bool SettingStore::load(const std::string& path, FileType type) {
    if (type == ByExtension)
        type = getFileTypeFromExt(path);
    if (type == SqliteFile)
        return loadSQLite(path);
    if (type == JsonFile)
        return loadJSON(path);
    return false;
}

bool SettingStore::saveJSON(const std::string& path) const {
    // Composed first: a document that cannot be composed leaves the file as it was.
    std::string cause;
    // Dumped with 4-space indentation; the cause is not passed on, since report is set and the
    // reason is logged.
    return writeText(path, toJson().dump(4), cause, true);
}

bool SettingStore::writeText(const std::string& path, const std::string& text, std::string& cause,
                             bool report, mode_t newMode, mode_t keptBits) {
    // Nor is a file written that loading would refuse.
    if (text.size() > Json::MaxOrderedBytes) {
        cause = "the file would be larger than " + std::to_string(Json::MaxOrderedBytes) + " bytes";
        if (report)
            Log::error("[Settings] saveJSON(): file '%s' would be larger than %d bytes",
                       String::printable(path).c_str(), static_cast<int>(Json::MaxOrderedBytes));
        return false;
    }
    // Written beside the old file and renamed over it, so a failure or a
    // power cut never leaves a truncated configuration.
    Utils::WriteFailure failure;
    // failure.step tells where writing stopped: Open and Rename are logged as an open failure, a
    // short write with its byte counts, anything else with the error text.
    if (Utils::writeFileAtomic(path, text, failure, newMode, keptBits))
        return true;
    const std::string error = errorText(failure.error);
    cause = error;
    if (!report)
        return false;
    if (failure.step == Utils::WriteFailure::Open || failure.step == Utils::WriteFailure::Rename)
        Log::error("[Settings] saveJSON(): could not open file '%s': %s.",
                   String::printable(path).c_str(), error.c_str());
    else if (failure.step == Utils::WriteFailure::Write && failure.written > 0)
        Log::error("[Settings] saveJSON(): partial write in file '%s': %d/%d", path.c_str(),
                   static_cast<int>(failure.written), static_cast<int>(text.size()));
    else
        Log::error("[Settings] saveJSON(): could not write in file '%s': %s", path.c_str(),
                   error.c_str());
    return false;
}

bool SettingStore::loadJSON(const std::string& path) {
    nlohmann::ordered_json document;
    {
        // A link the operator made is followed, but nothing that is not a
        // regular file is opened: a FIFO there must not hold the caller.
        std::string text;
        std::string error;
        // One byte past the limit is allowed so an oversized file is told apart from one exactly
        // at it; errno is taken right after the call, before logging. Oversize throws a
        // parse_error instead of returning false.
        if (!Utils::readSmallFile(Utils::replacementTarget(path), Json::MaxOrderedBytes + 1, text,
                                  error)) {
            const int code = errno;
            if (code == EFBIG)
                throw nlohmann::json::parse_error::create(
                    101, 0,
                    "document larger than " + std::to_string(Json::MaxOrderedBytes) + " bytes",
                    nullptr);
            if (code == ENOENT)
                Log::error("[Settings] loadJSON(): could not open file '%s'.",
                           String::printable(path).c_str());
            else
                Log::error("[Settings] loadJSON(): could not open file '%s' (%s).",
                           String::printable(path).c_str(), error.c_str());
            return false;
        }
        std::istringstream in(text);
        // Reads one value; whatever follows it is left unread.
        Json::readFirst(in, document);
    }
    // A successfully read file replaces every setting held before.
    fromJson(document);
    return true;
}

bool SettingStore::saveSQLite(const std::string& path, const Entries& entries) {
    try {
        // Opens or creates the file, waiting up to 2000 ms for a database another connection has
        // locked.
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
        // The drop is part of the transaction, so a failed save keeps the old table.
        SQLite::Transaction transaction(db);
        db.exec("DROP TABLE IF EXISTS settings");
        db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
        SQLite::Statement insert(db, "INSERT INTO settings VALUES (?, ?, ?)");
        // Each value is stored as its text form with its Variant type number, which loadSQLite
        // hands back to the Variant constructor; reset() readies the statement for the next row's
        // bindings.
        for (const auto& entry : entries) {
            insert.bind(1, entry.first);
            insert.bind(2, entry.second.toString());
            insert.bind(3, static_cast<int>(entry.second.type()));
            insert.exec();
            insert.reset();
        }
        // Without this commit, the Transaction rolls back when an exception leaves the try block.
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        Log::error("[Settings] saveSQLite(): %s", e.what());
        return false;
    }
}

bool SettingStore::loadSQLite(const std::string& path) {
    std::vector<std::pair<std::string, Variant>> rows;
    bool ok = true;
    try {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        // SELECT * relies on the column order saveSQLite creates: key, value, type.
        SQLite::Statement query(db, "SELECT * FROM settings");
        while (query.executeStep()) {
            std::string key = query.getColumn(0).getText();
            std::string text = query.getColumn(1).getText();
            auto type = static_cast<Variant::Type>(query.getColumn(2).getInt());
            rows.emplace_back(std::move(key), Variant(text, type));
        }
    } catch (const std::exception& e) {
        Log::error("[Settings] loadSQLite(): %s", e.what());
        ok = false;
    }
    // Rows read before a failure are kept, over the content already there.
    std::lock_guard<CountedMutex> lock(m_lock);
    // Rows overwrite entries of the same key and leave the others; no `changed` is emitted.
    for (auto& row : rows)
        m_entries[row.first] = row.second;
    return ok;
}

void SettingStore::print() const {
    // Returns before taking a snapshot when info logging is off.
    if (!Log::enabled(Log::Info))
        return;
    Entries entries = snapshot();
    // Columns are at least 10 characters wide and grow to the longest escaped key and value.
    size_t keyWidth = 10;
    size_t valueWidth = 10;
    // Keys and values may come from outside; each row stays one line.
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(entries.size());
    for (const auto& entry : entries) {
        const std::string value = entry.second.toString();
        // Keys that Secret::isSecretName flags show a fingerprint instead of their value.
        rows.emplace_back(String::printable(entry.first),
                          String::printable(Secret::isSecretName(entry.first)
                                                ? Secret::fingerprint(value)
                                                : value));
        keyWidth = std::max(keyWidth, rows.back().first.size());
        valueWidth = std::max(valueWidth, rows.back().second.size());
    }
    // Each column's dashes are two longer than its width, covering the spaces around the cell
    // text.
    const std::string border =
        "+" + std::string(keyWidth + 2, '-') + "+" + std::string(valueWidth + 2, '-') + "+";
    const int kw = static_cast<int>(keyWidth);
    const int vw = static_cast<int>(valueWidth);

    Log::info("[Settings] %s", border.c_str());
    Log::info("[Settings] | %-*s | %-*s |", kw, "SETTING", vw, "VALUE");
    Log::info("[Settings] %s", border.c_str());
    for (const auto& row : rows)
        Log::info("[Settings] | %-*s : %-*s |", kw, row.first.c_str(), vw, row.second.c_str());
    Log::info("[Settings] %s", border.c_str());
}

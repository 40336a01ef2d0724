#pragma once

#include "Signal.h"
#include "Thread.h"
#include "Variant.h"

#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

// Typed settings under '/'-path keys, kept as a JSON document or an SQLite
// table. Safe to use from several threads; `changed` is emitted with the key
// of every changed value, after the store's lock is released, so slots may
// read the store.
class SettingStore {
public:
    enum FileType : int {
        ByExtension = 0,
        SqliteFile = 1,
        JsonFile = 2,
    };

    SettingStore();
    virtual ~SettingStore();
    SettingStore(const SettingStore&) = delete;
    SettingStore& operator=(const SettingStore&) = delete;

    // A map value is stored entry by entry under key + "/"; the key itself
    // gets no entry.
    void set(const std::string& key, const Variant& value);
    // The exact entry, else everything under key + "/" as one map value, else
    // an invalid value.
    Variant get(const std::string& key) const;
    // Removes the key and everything under it, silently.
    void erase(const std::string& key);

    // Array elements come out in numeric order of their indices, gaps closed.
    json toJson() const;
    // Replaces the whole content with the document's leaves; of two members
    // that flatten to the same key the later one wins.
    void fromJson(const json& document);
    void fromJson(const nlohmann::ordered_json& document);

    bool save(const std::string& path, FileType type) const;
    bool load(const std::string& path, FileType type);
    void print() const;

    Signal<std::string> changed;

protected:
    using Entries = std::map<std::string, Variant>;

    // A scratch store nobody listens to, filled under another lock: it never
    // emits `changed`.
    struct Quiet {};
    explicit SettingStore(Quiet);

    // While one lives on a thread, what that thread changes in the store is
    // told when it goes, not at once: a subclass that takes a lock of its own
    // around several changes makes one before that lock, so `changed` is
    // emitted after the lock is released. Nested ones hand their keys out.
    class Batch {
    public:
        explicit Batch(const SettingStore& store);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        friend class SettingStore;
        const SettingStore& m_store;
        const Batch* m_outer;
        mutable std::vector<std::string> m_keys;
    };

    // A copy of every entry, taken under the store's lock.
    Entries snapshot() const;
    // Saves a composed text as the JSON form does, through a temporary file
    // renamed over the old one. False with `cause` saying why; the reason is
    // logged only when `report` is set.
    // A new file gets `newMode`; a replaced one keeps only `keptBits` of its own.
    static bool writeText(const std::string& path, const std::string& text, std::string& cause,
                          bool report, mode_t newMode = 0644, mode_t keptBits = 07777);
    // Emits `changed` for each key, or leaves them to this thread's batch.
    void announce(std::vector<std::string>& keys) const;

private:
    bool store(const std::string& key, const Variant& value);
    void replaceWith(const VariantMap& leaves);

    static json compose(const Entries& entries);
    bool saveJSON(const std::string& path) const;
    static bool saveSQLite(const std::string& path, const Entries& entries);
    bool loadJSON(const std::string& path);
    bool loadSQLite(const std::string& path);

    mutable CountedMutex m_lock;
    Entries m_entries;
    const bool m_quiet = false;
};

#pragma once

#include "DateTime.h"
#include "Log.h"
#include "Package.h"
#include "Thread.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Update {

// Packages in the order they were added, the oldest first. The entries are
// shared: a package found here is the same object as everywhere else.
class PackageList {
public:
    using Item = std::shared_ptr<Package>;

    PackageList() = default;

    void add(Item pkg);
    void clear();
    size_t size() const;
    const std::vector<Item>& items() const;
    // The last entry, null when there is none.
    Item latest() const;

    PackageList findByStatus(Package::Status status) const;
    PackageList findByType(Package::Type type) const;
    // The version text byte for byte: 1.2 is not 1.2.0.
    PackageList findByVersion(const std::string& version) const;
    // Installed before the given time.
    PackageList findBefore(const DateTime& time) const;

private:
    std::vector<Item> m_items;
};

// The install history of one updater, one package record a line in its file
// ("bundles.ini"). Loads, prints and cleans itself at construction; every add
// rewrites the file. One lock covers the list and the file, since adds come
// from the installing thread while queries come from the sources' threads.
class History : public Oskadem::Core::Logger {
public:
    explicit History(const std::string& path);
    ~History() override;
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // A copy of the entries as they are now, for queries of any kind.
    PackageList packages() const;
    // False when the file could not be saved: the entry is then in memory only.
    bool add(std::shared_ptr<Package> pkg);
    // The latest successful installation of the type, null when none.
    std::shared_ptr<Package> current(Package::Type type) const;

    // A file that is there but cannot be read (a link, FIFO, directory, one
    // past maxFileBytes...) is not saved over: a regular one is kept aside as
    // "bundles.ini.invalid" at the next save, and while that cannot be done
    // the entries added meanwhile stay in memory only.
    void load();
    bool save();
    void print() const;
    // Deletes the package files of installations older than 30 days; the
    // entries stay. Returns the number of files deleted.
    int clean();

    const std::string& path() const { return m_path; }

    static const int kKeepDays = 30;
    // Far above any real history, which grows by a line of some 200 bytes
    // per install.
    static constexpr size_t maxFileBytes = 16 * 1024 * 1024;

private:
    bool saveLocked();

    std::string m_path;
    // Why the file found at load was not read; empty when it was, or was missing.
    std::string m_unread;
    PackageList m_packages;
    mutable CountedMutex m_mutex;
};

} // namespace Update

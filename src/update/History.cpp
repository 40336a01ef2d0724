/*
 * Keeps the update history as a CSV file with one package record per line, and answers queries on
 * it through PackageList filters. Construction loads the file, logs it as a table and deletes the
 * package files of old entries. Every public method takes m_mutex, and add() and save() rewrite
 * the whole file under it. A file that was there but could not be fully read is noted in m_unread,
 * and the next save moves it aside before writing a new one.
 */
#include "History.h"
#include "Thread.h"

#include "String.h"
#include "Utils.h"

#include <cerrno>
#include <cstring>
#include <sstream>

namespace Update {

namespace {

const char kDatePattern[] = "%Y-%m-%d %H:%M:%S";

// Copies the non-null items that keep accepts into a new list in their original order, so latest()
// on the result is the last added match.
template <typename Keep>
PackageList filter(const std::vector<PackageList::Item>& items, Keep keep) {
    PackageList found;
    for (const auto& item : items) {
        if (item && keep(*item))
            found.add(item);
    }
    return found;
}

} // namespace

void PackageList::add(Item pkg) {
    m_items.push_back(std::move(pkg));
}

void PackageList::clear() {
    m_items.clear();
}

size_t PackageList::size() const {
    return m_items.size();
}

const std::vector<PackageList::Item>& PackageList::items() const {
    return m_items;
}

// The last one added, not the highest version or newest date; null for an empty list.
PackageList::Item PackageList::latest() const {
    return m_items.empty() ? nullptr : m_items.back();
}

PackageList PackageList::findByStatus(Package::Status status) const {
    return filter(m_items, [status](const Package& p) { return p.status() == status; });
}

PackageList PackageList::findByType(Package::Type type) const {
    return filter(m_items, [type](const Package& p) { return p.type() == type; });
}

PackageList PackageList::findByVersion(const std::string& version) const {
    return filter(m_items, [&version](const Package& p) { return p.version() == version; });
}

PackageList PackageList::findBefore(const DateTime& time) const {
    return filter(m_items, [&time](const Package& p) { return p.installDate() < time; });
}

// The order matters: clean() looks at the packages load() has just read, and print() shows them
// before anything else touches the list.
History::History(const std::string& path) : Oskadem::Core::Logger("Update::History"), m_path(path) {
    load();
    print();
    clean();
}

History::~History() = default;

PackageList History::packages() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_packages;
}

bool History::add(std::shared_ptr<Package> pkg) {
    std::lock_guard<CountedMutex> lock(m_mutex);
    m_packages.add(std::move(pkg));
    return saveLocked();
}

// The most recently added package of this type with status Updated; null when there is none.
std::shared_ptr<Package> History::current(Package::Type type) const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return m_packages.findByType(type).findByStatus(Package::Updated).latest();
}

void History::load() {
    std::lock_guard<CountedMutex> lock(m_mutex);
    log(Log::Info, "Loading updated history from : %s", m_path.c_str());
    std::string content, why;
    if (!Utils::readSmallFile(m_path, maxFileBytes, content, why)) {
        // A missing file is no loss, so nothing is kept aside and the next save simply creates it.
        // Any other failure keeps its reason so that save moves the file aside first.
        if (errno == ENOENT) {
            m_unread.clear();
            log(Log::Warning, "WARN: Could not open history file: %s", m_path.c_str());
        } else {
            m_unread = why;
            log(Log::Warning, "WARN: Could not open history file: %s (%s)", m_path.c_str(),
                why.c_str());
        }
        return;
    }
    m_unread.clear();
    // Cleared only after a successful read, so a failed load leaves the list as it was.
    m_packages.clear();
    std::istringstream in(content);
    std::string line;
    size_t refused = 0;
    while (std::getline(in, line)) {
        auto pkg = std::make_shared<Package>();
        pkg->fromCSV(line);
        // Blank lines are skipped silently. A file with 3 valid records and 2 other non-blank
        // lines gives 3 entries and m_unread "2 line(s) that are not records".
        if (pkg->isValid())
            m_packages.add(pkg);
        else if (!String::trim(line).empty())
            ++refused;
    }
    if (refused > 0) {
        // Lost at the next save otherwise: the file as found is kept aside then.
        m_unread = std::to_string(refused) + " line(s) that are not records";
        log(Log::Error, "ERROR: Could not parse history file: %s (%s)", m_path.c_str(),
            m_unread.c_str());
    }
    log(Log::Info, "Loaded update history : %d entries", static_cast<int>(m_packages.size()));
}

bool History::save() {
    std::lock_guard<CountedMutex> lock(m_mutex);
    return saveLocked();
}

// Written whole through a temporary, so a failed write keeps the old file.
bool History::saveLocked() {
    log(Log::Info, "Saving Update history to : %s", m_path.c_str());
    if (!m_unread.empty()) {
        // What could not be read at the load may hold the history: it is
        // kept aside before the name is given a new file.
        std::string keptAs, why;
        if (!Utils::keepAside(m_path, keptAs, why)) {
            log(Log::Error, "ERROR: Could not open file: %s (left as found: %s; %s)",
                m_path.c_str(), m_unread.c_str(), why.c_str());
            // Nothing is written and m_unread stays set, so the next save tries to keep the file
            // aside again. After add() the new package is still held in memory.
            return false;
        }
        if (!keptAs.empty())
            log(Log::Warning, "WARN: Unreadable history kept as : %s", keptAs.c_str());
        m_unread.clear();
    }
    std::string content;
    for (const auto& pkg : m_packages.items())
        content += pkg->toCSV() + "\n";
    std::string found;
    Utils::WriteFailure failure;
    // found names what stood at the path and was replaced, and is empty when there was nothing
    // unusual there.
    if (!Utils::replaceFileAtomic(m_path, content, 0644, found, &failure)) {
        log(Log::Error, "ERROR: Could not open file: %s (%s)", m_path.c_str(),
            std::strerror(failure.error));
        return false;
    }
    if (!found.empty())
        log(Log::Warning, "WARN: Replaced %s standing at : %s", found.c_str(), m_path.c_str());
    log(Log::Info, "Saved update history : %d entries", static_cast<int>(m_packages.size()));
    return true;
}

void History::print() const {
    std::lock_guard<CountedMutex> lock(m_mutex);
    if (m_packages.size() == 0)
        return;
    const std::string frame(99, '-');
    log(Log::Info, "%s", frame.c_str());
    log(Log::Info, "| %-95s |", "Update History");
    log(Log::Info, "%s", frame.c_str());
    log(Log::Info,
        "|   # | Version | Status     | Title                | Downloaded           | Installed "
        "           |");
    log(Log::Info, "%s", frame.c_str());
    const auto& items = m_packages.items();
    int row = 0;
    // Walks from the end of the list, so row 1 is the most recently added package.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const Package& pkg = **it;
        log(Log::Info, "| % 3d | %-7s | %-10s | %-20s | %-20s | %-20s |", ++row,
            pkg.version().c_str(), pkg.statusStr().c_str(), pkg.title().c_str(),
            pkg.downloadDate().toString(kDatePattern).c_str(),
            pkg.installDate().toString(kDatePattern).c_str());
    }
    log(Log::Info, "%s", frame.c_str());
    log(Log::Info, "| %-95s |",
        String::format("Total : %d ", static_cast<int>(m_packages.size())).c_str());
    log(Log::Info, "%s", frame.c_str());
}

// Deletes only the package files of entries installed before now minus kKeepDays; the entries stay
// in the history and the file is not rewritten. Returns how many existing files were passed to
// deleteFile.
int History::clean() {
    std::lock_guard<CountedMutex> lock(m_mutex);
    DateTime cutoff = DateTime::currentDateTime();
    cutoff.addDays(-kKeepDays);
    log(Log::Info, "Cleaning previous update packages before (keepDays=%d) : %s", kKeepDays,
        cutoff.toString(kDatePattern).c_str());
    int count = 0;
    // A filtered copy of the list, taken while m_mutex is held, so the loop reads a fixed set of
    // entries.
    const PackageList old = m_packages.findBefore(cutoff);
    for (const auto& pkg : old.items()) {
        std::string file = pkg->filepath();
        if (!Utils::fileExists(file))
            continue;
        log(Log::Info, "Deleting : %s", file.c_str());
        Utils::deleteFile(file);
        ++count;
    }
    log(Log::Info, "Cleaned %d file(s)", count);
    return count;
}

} // namespace Update

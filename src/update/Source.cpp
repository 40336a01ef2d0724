/*
 * Shared behaviour for every update source. The five notify hooks do nothing unless a subclass
 * overrides them. Verification hands the package to the checksum check, with this source as the
 * logger for the reasons. Clearing a download target turns the helper's outcome into log lines.
 */
#include "Source.h"

#include "String.h"
#include "Utils.h"

#include <cerrno>
#include <cstring>

namespace Update {

Source::Source(const std::string& name)
    : Oskadem::Core::Logger("Update::Source::" + name), name(name) {}

Source::~Source() = default;

void Source::notifyDownloadStarted(std::shared_ptr<Package>, std::shared_ptr<Package>) {}

void Source::notifyDownloadFinished(std::shared_ptr<Package>, std::shared_ptr<Package>, bool) {}

void Source::notifyVerifyFinished(std::shared_ptr<Package>, std::shared_ptr<Package>, bool) {}

void Source::notifyUpdateStarted(std::shared_ptr<Package>, std::shared_ptr<Package>) {}

void Source::notifyUpdateFinished(std::shared_ptr<Package>, std::shared_ptr<Package>, bool) {}

bool Source::verifyPackage(std::shared_ptr<Package> pkg) {
    return verifyChecksum(pkg, *this);
}

// `found` names what stood at the path. When clearing fails and `found` is empty, the reason is
// taken from errno as the helper left it.
bool Source::clearTarget(const std::string& path) {
    std::string found;
    const bool cleared = Utils::clearDownloadTarget(path, found);
    if (!cleared) {
        log(Log::Error, "ERROR: Cannot download to %s : %s stands there",
            String::printable(path).c_str(), found.empty() ? std::strerror(errno) : found.c_str());
    } else if (!found.empty()) {
        log(Log::Warning, "WARN: Removed %s standing at the package's name : %s", found.c_str(),
            String::printable(path).c_str());
    }
    return cleared;
}

} // namespace Update

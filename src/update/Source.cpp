#include "Source.h"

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

} // namespace Update

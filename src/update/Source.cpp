#include "Source.h"

#include "Crypto.h"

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
    if (!pkg || pkg->filename().empty())
        return false;
    const std::string& algorithm = pkg->algorithm();
    log(Log::Debug, "Verifying with %s : %s", algorithm.c_str(), pkg->filename().c_str());
    if (!Crypto::supported(algorithm)) {
        log(Log::Error, "ERROR: Checksum algorithm not supported : %s",
            printable(algorithm).c_str());
        return false;
    }
    std::string received = Crypto::hash(algorithm, pkg->filepath());
    if (received != pkg->checksum()) {
        log(Log::Error, "ERROR: Checksum failed : expected=%s received=%s", pkg->checksum().c_str(),
            received.c_str());
        return false;
    }
    return true;
}

} // namespace Update

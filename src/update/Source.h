#pragma once

#include "Log.h"
#include "Package.h"
#include "Signal.h"

#include <memory>
#include <string>

namespace Update {

// Where an updater learns of packages and gets them. Operations return at
// once; their results arrive only through the signals, so an updater
// connects them before it calls check or download.
class Source : public Oskadem::Core::Logger {
public:
    explicit Source(const std::string& name);
    ~Source() override;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // The package found (null when none), ok and a message.
    Signal<Source*, std::shared_ptr<Package>, bool, const std::string&> checkComplete;
    Signal<Source*, std::shared_ptr<Package>, int, const std::string&> downloadProgress;
    // The end of one download, its verification included.
    Signal<Source*, std::shared_ptr<Package>, bool, const std::string&> downloadComplete;
    const std::string name;

    virtual void check() = 0;
    virtual void download(std::shared_ptr<Package> pkg) = 0;

    // The updater's steps, for a source that reports them back to where the
    // package came from; `current` is the installed package and may be null.
    virtual void notifyDownloadStarted(std::shared_ptr<Package> current,
                                       std::shared_ptr<Package> target);
    virtual void notifyDownloadFinished(std::shared_ptr<Package> current,
                                        std::shared_ptr<Package> target, bool ok);
    virtual void notifyVerifyFinished(std::shared_ptr<Package> current,
                                      std::shared_ptr<Package> target, bool ok);
    virtual void notifyUpdateStarted(std::shared_ptr<Package> current,
                                     std::shared_ptr<Package> target);
    virtual void notifyUpdateFinished(std::shared_ptr<Package> current,
                                      std::shared_ptr<Package> target, bool ok);

protected:
    // The downloaded file against the package's checksum, with the reasons
    // for a refusal in the log.
    bool verifyPackage(std::shared_ptr<Package> pkg);
    // Before a download looks at its file: anything but a regular file of
    // ours standing at the package's name is warned of and removed (the file
    // a link leads to stays as it is). False, with the error logged, when the
    // name cannot be cleared (a directory): the download must not go on.
    bool clearTarget(const std::string& path);
};

} // namespace Update

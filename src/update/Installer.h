#pragma once

#include "Log.h"
#include "Package.h"
#include "Signal.h"
#include "Thread.h"

#include <memory>
#include <mutex>
#include <string>

namespace Update {

// How an updater installs a downloaded package. Runs on the caller's thread
// and reports through the signals before it returns.
class Installer : public Oskadem::Core::Logger {
public:
    Installer();
    ~Installer() override;
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    Signal<std::shared_ptr<Package>, int, const std::string&> progress;
    Signal<std::shared_ptr<Package>, bool, const std::string&> complete;
    // Where the script's output is copied; not copied when empty. Set by the
    // updater before every install.
    std::string logFile;

    virtual void install(std::shared_ptr<Package> pkg, const std::string& stagePath) = 0;
};

namespace Installers {

// Verifies the checksum, unpacks the archive into <stagePath>/staging and
// runs its top-level "install.sh" there through bash. One install at a time.
class Default : public Installer {
public:
    // Unpacking and the script are stopped after this long: the daemon's main
    // loop waits for them.
    static const int kDefaultTimeLimitSec = 3600;
    // The unpacked files may hold this many times the package's size, every
    // file and folder counted kEntryCost bytes besides its data (what the
    // kernel keeps for it), and leave at least an eighth of the staging's free
    // space and inodes free; past that the unpack fails and what it wrote is
    // removed. The archive's listing is held to it before anything is
    // written, and the staging filesystem's own figures to the margin while
    // it unpacks.
    static constexpr int kUnpackFactor = 64;
    static constexpr long long kEntryCost = 1024;
    // The install log keeps this much of what the script prints; past it the
    // log ends with kLogCutMark and the rest is read and dropped.
    static constexpr size_t kLogLimit = 1024 * 1024;
    static constexpr const char* kLogCutMark = "\n[output cut: more than 1048576 bytes]\n";

    explicit Default(int timeLimitSec = kDefaultTimeLimitSec);
    ~Default() override;

    void install(std::shared_ptr<Package> pkg, const std::string& stagePath) override;
    bool verifyPackage(std::shared_ptr<Package> pkg);
    bool decompress(const std::string& archive, const std::string& destDir);

private:
    void fail(const std::shared_ptr<Package>& pkg, const std::string& line,
              const std::string& message);
    // The stage directory to work in: stagePath when it is, or could be
    // made, the daemon's private folder, else a fresh private folder beside
    // it (removed after the install); "" with the reason when neither.
    std::string prepareStage(const std::string& stagePath, std::string& why);
    // Runs the install command through bash, its output copied to the
    // daemon's own and to the install log; false when it did not exit with 0.
    // It ends with its leader: what that left running is ended.
    bool runScript(const std::string& command);
    void logFailure(const std::string& full, bool timedOut, int status);

    BusyFlag m_busy; // taken while the install's slots run
    int m_timeLimitSec;
};

} // namespace Installers
} // namespace Update

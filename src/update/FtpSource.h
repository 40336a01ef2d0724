#pragma once

#include "Config.h"
#include "FtpClient.h"
#include "Source.h"
#include "Thread.h"
#include "Timer.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace Update {
namespace Sources {

// Software packages as "*.sys" files in one directory of an FTP server.
// Checks when asked and every update/ftpIntervalSec seconds; downloads when
// asked. One check or download at a time: a second one is refused, not
// queued. The destructor waits, within the transfers' own time limits, for
// the worker threads; it must run before the configuration goes.
class FTP : public Source {
public:
    explicit FTP(tuvik::Config& config);
    ~FTP() override;

    // Slot of the configuration's update section.
    void init(tuvik::Config::UpdateSettings settings);

    void check() override;
    void download(std::shared_ptr<Package> pkg) override;

    // The operations the worker threads run, blocking.
    void checkServer();
    bool downloadPackage(std::shared_ptr<Package> pkg);
    bool downloadFile(std::shared_ptr<Package> pkg, const std::string& localPath);
    std::list<std::string> listFiles();
    std::string detectFtpMode() const;
    unsigned int remoteFileSize(const std::string& name);

    // "auto", "active" or "passive": the configured word until a check or a
    // download has detected what the server takes.
    std::string mode() const;

protected:
    // Called by the transfer with (bytes done, bytes total).
    void reportProgress(const std::shared_ptr<Package>& pkg, unsigned int done, unsigned int total);

    tuvik::Config& config;
    // An operation's slots run while it is taken.
    BusyFlag opLock;
    Timer checkTimer;
    int lastPercent = 0;

private:
    FtpClient::Mode clientMode() const;
    void detectModeIfAuto();
    // Runs the job on a detached thread that the destructor waits for; false
    // when no thread could be made.
    bool startWorker(std::function<void()> job);
    void finishWorker();

    mutable CountedMutex m_modeLock;
    std::string ftpMode;
    CountedMutex m_initLock;
    int m_timerSlot = 0;
    int m_configSlot = 0;
    std::atomic<bool> m_stopping{false};
    CountedMutex m_workersLock;
    std::condition_variable_any m_workersDone;
    int m_workers = 0;
};

} // namespace Sources
} // namespace Update

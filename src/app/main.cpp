#include "CLI.h"
#include "Log.h"
#include "Manager.h"
#include "Utils.h"
#include "Version.h"

#include "Process.h"
#include "Statistics.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>

std::shared_ptr<tuvik::Manager> manager;

namespace {

// Past this the stop gives up saving and the process ends anyway.
constexpr unsigned kStopLimitSec = 10;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// The stop signals are taken by this thread alone (every other thread has
// them blocked), so the stop runs as ordinary code: the programs the daemon
// runs are killed, the traffic figures since the last timed save are written,
// then the signal ends the process as it would have without us.
void stopOnSignal() {
    const sigset_t set = stopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    Process::stopAll();
    Log::warning("Stopping on signal %d", signal);
    ::alarm(kStopLimitSec);
    try {
        Thingsboard::Statistics::saveAll();
    } catch (const std::exception& e) {
        Log::error("ERROR: Could not save the traffic statistics : %s", e.what());
    }
    ::signal(signal, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread: they all inherit the block.
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(stopOnSignal).detach();
    fputs(CLI::appInfo().c_str(), stdout);
    fflush(stdout);
    try {
        CLI::Options options = CLI::parse(argc, argv);
        Log::open(tuvik::kAppName, options.stdErr, options.color);
        Log::setLevel(static_cast<Log::Level>(options.verbose));
        Log::info("%s v%s started", tuvik::kAppName, tuvik::kAppVersion);
        Log::info("Log level is : %d", options.verbose);
        std::string appPath = Utils::changeToAppPath();
        Log::info("App path is  : %s", appPath.c_str());
        manager = std::shared_ptr<tuvik::Manager>(new tuvik::Manager(std::string(options.conf)),
                                                  &tuvik::Manager::deleteDerived);
        manager->run(true);
    } catch (const std::exception& e) {
        printf("ERROR: %s\n", e.what());
        fflush(stdout);
        return 1;
    }
    return 0;
}

#include "CLI.h"
#include "Log.h"
#include "Manager.h"
#include "Utils.h"
#include "Version.h"

#include <cstdio>
#include <exception>
#include <memory>

std::shared_ptr<tuvik::Manager> manager;

int main(int argc, char** argv) {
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

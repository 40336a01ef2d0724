#pragma once

#include <string>

// The command line of the daemon.
class CLI {
public:
    struct Options {
        int verbose = 0;
        bool stdErr = false;
        bool color = false;
        const char* conf = "wendro.conf";
    };

    static std::string appInfo();
    static std::string appUsage();
    // May end the process (-h, -V) or throw std::runtime_error.
    static Options parse(int argc, char** argv);
};

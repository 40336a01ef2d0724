/*
 * Turns the daemon's command line into an Options value and builds its banner and help text.
 * parse() walks the arguments with getopt_long, short and long forms alike. Counting and switch
 * options update the result as they appear, and -f keeps the last file named. -h and -V end the
 * process from inside parse(), and any option getopt rejects becomes a thrown std::runtime_error.
 */
#include "CLI.h"

#include "Version.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <stdexcept>

// __DATE__ and __TIME__ give the time this file was compiled, so the banner changes only when
// CLI.cpp is rebuilt.
std::string CLI::appInfo() {
    return std::string(tuvik::kAppName) + " v" + tuvik::kAppVersion + " (" + __DATE__ + ", " +
           __TIME__ + ")\n";
}

std::string CLI::appUsage() {
    return "Usage:\n"
           "  wendro [options]\n"
           "Options:\n"
           "  -h, --help    : Print this screen and exit.\n"
           "  -V, --version : Print version and exit.\n"
           "  -v, --verbose : Increases verbosity level of log messages.\n"
           "  -e, --stderr  : Print messages to stderr as well as syslog.\n"
           "  -c, --color   : Use VT100 terminal color codes for messages.\n"
           "  -f, --conf    : Configuration file. Default is 'wendro.conf'.\n"
           "Example:\n"
           "  wendro -ecvv --conf wendro.conf\n"
           "\n";
}

CLI::Options CLI::parse(int argc, char** argv) {
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"verbose", no_argument, nullptr, 'v'},
        {"stderr", no_argument, nullptr, 'e'},
        {"color", no_argument, nullptr, 'c'},
        {"conf", required_argument, nullptr, 'f'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    // getopt keeps its position in globals: start afresh on every parse, and
    // let the caller report bad options instead of getopt's own message.
    optind = 0;
    opterr = 0;
    for (;;) {
        // The short string mirrors longOptions: only "f:" takes an argument, so "-f x", "-fx" and
        // "--conf x" all land in case 'f'.
        int c = getopt_long(argc, argv, "hVvecf:", longOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'h':
            fputs(appUsage().c_str(), stdout);
            fflush(stdout);
            exit(0);
        case 'V':
            fflush(stdout);
            exit(0);
        case 'v':
            // Each -v adds one level, capped at 5: "-vvvvvvv" gives 5, and "-ecvv" gives 2.
            if (options.verbose < 5)
                ++options.verbose;
            break;
        case 'e':
            options.stdErr = true;
            break;
        case 'c':
            options.color = true;
            break;
        case 'f':
            // optarg points into argv, so the returned conf pointer is valid only as long as argv
            // is.
            options.conf = optarg;
            break;
        default:
            // With opterr cleared, an unknown option or a -f without its file comes back as '?'
            // and is reported only by this exception.
            throw std::runtime_error("Could not parse arguments");
        }
    }
    return options;
}

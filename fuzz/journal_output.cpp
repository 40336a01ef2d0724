// What journalctl prints, as the log upload collects it: the text reaches the
// archive byte for byte, whatever the journal holds (NUL bytes, long lines,
// invalid UTF-8, no final newline). A stand-in journalctl on PATH prints the
// input.

#include "FuzzSupport.h"
#include "Journald.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

void setUp() {
    static const bool done = [] {
        const std::string bin = fuzz::scratchDir() + "/bin";
        std::filesystem::create_directories(bin);
        fuzz::writeScratchFile("bin/journalctl", "#!/bin/sh\nexec cat \"$WENDRO_FUZZ_JOURNAL\"\n");
        std::filesystem::permissions(bin + "/journalctl", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        setenv("WENDRO_FUZZ_JOURNAL", (fuzz::scratchDir() + "/journal").c_str(), 1);
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    setUp();
    const std::string journal(reinterpret_cast<const char*>(data), size);
    fuzz::writeScratchFile("journal", journal);
    std::string text, error;
    const bool ok = Inspector::Journald::collect(DateTime(), DateTime(), "", 7, "", 0, text, error);
    if (!ok || text != journal) {
        std::fprintf(stderr, "journal of %zu bytes collected as %zu bytes (%s)\n", journal.size(),
                     text.size(), error.c_str());
        std::abort();
    }
    return 0;
}

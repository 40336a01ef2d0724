// The output of "df --print-type --local --sync" as the disk list reads it.

#include "FuzzSupport.h"
#include "SystemStats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Writes the name of the failed check to stderr and aborts, so the fuzzer records the input as a
// crash.
void expect(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "%s fails\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Disks::List disks = Disks::parse(text);

    // Every parsed disk must have all three texts filled in, with the header line, memory
    // filesystems and image filesystems left out, and a mount point free of whitespace.
    for (const Disks::Stats& disk : disks) {
        expect(!disk.name.empty() && !disk.type.empty() && !disk.mount.empty(), "texts set");
        expect(disk.name.find("Filesystem") == std::string::npos, "no header");
        expect(disk.type != "tmpfs" && disk.type != "devtmpfs" && disk.type != "squashfs",
               "no memory or image filesystems");
        expect(disk.mount.find_first_of(" \t\n") == std::string::npos, "one field per text");
        // Whatever sizes were parsed, usage() must be a finite number of zero or more.
        const float usage = disk.usage();
        expect(!std::isnan(usage) && !std::isinf(usage) && usage >= 0.0f, "usage is a number");
    }
    // rootfs() gives either the disk mounted at "/" or one with no mount point.
    const Disks::Stats root = disks.rootfs();
    expect(root.mount.empty() || root.mount == "/", "root is \"/\" or none");
    (void)disks.toJson().dump();
    return 0;
}

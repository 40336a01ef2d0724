// /proc/meminfo as the memory figures read it.

#include "FuzzSupport.h"
#include "SystemStats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Prints the failed rule's name and aborts.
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
    const Memory::Stats memory = Memory::parse(text);

    expect(memory.used <= memory.total, "used within total");
    // Used must equal total minus free only when free fits within total; otherwise only the bound
    // above applies.
    if (memory.free <= memory.total)
        expect(memory.used == memory.total - memory.free, "used is total minus free");
    // Total must be a multiple of 1024, unless it is saturated at UINT64_MAX.
    expect(memory.total % 1024 == 0 || memory.total == UINT64_MAX, "whole kibibytes");
    const float usage = memory.usage();
    expect(!std::isnan(usage) && usage >= 0.0f && usage <= 100.0f, "usage is a percentage");
    (void)memory.toJson().dump();
    return 0;
}

// /proc/stat as the CPU sampler reads it.

#include "FuzzSupport.h"
#include "SystemStats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

void expect(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "%s fails\n", what);
    std::abort();
}

void expectPercentages(const std::vector<float>& usage) {
    for (float value : usage)
        expect(!std::isnan(value) && value >= 0.0f && value <= 100.0f, "usage is a percentage");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<CPU::CpuInfoLine> lines = CPU::parseStat(text);

    // A snapshot against itself: no tick passed anywhere.
    const std::vector<float> same = CPU::compare(lines, lines);
    expect(same.size() == lines.size(), "one figure per line");
    for (float value : same)
        expect(value == 0.0f, "no ticks, no load");

    // Against an all-zero snapshot, and backwards: still percentages.
    std::vector<CPU::CpuInfoLine> zeros(lines.size());
    expectPercentages(CPU::compare(zeros, lines));
    expectPercentages(CPU::compare(lines, zeros));

    // Snapshots of different lengths never pair up.
    std::vector<CPU::CpuInfoLine> longer = lines;
    longer.emplace_back();
    expect(CPU::compare(lines, longer).empty(), "mismatched snapshots give nothing");

    // The name goes out in JSON documents.
    (void)nlohmann::json(CPU::parseName(text)).dump();
    return 0;
}

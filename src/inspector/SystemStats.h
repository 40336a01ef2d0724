#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// CPU usage from two snapshots of /proc/stat taken a short interval apart.
class CPU {
public:
    // One cpu line of /proc/stat; a missing column stays 0.
    struct CpuInfoLine {
        std::string name; // "total" for the aggregate line, else the core number
        uint64_t user = 0;
        uint64_t nice = 0;
        uint64_t system = 0;
        uint64_t idle = 0;
        uint64_t iowait = 0;
        uint64_t irq = 0;
        uint64_t softirq = 0;
        uint64_t steal = 0;
        uint64_t guest = 0;
        uint64_t guest_nice = 0;
    };

    // Reads the model name and takes a first measurement (at least intervalMs).
    CPU();
    virtual ~CPU() = default;

    const std::string& name() const { return modelName; }
    float usage() const { return totalUsage; }
    int coreCount() const { return cores; }
    const std::vector<float>& coreUsages() const { return coreUsage; }

    // One measurement: two snapshots intervalMs apart.
    void updateUsage();
    // Takes the figures of two snapshots already taken; snapshots that do not
    // pair up leave the figures as they were.
    void updateFrom(const std::vector<CpuInfoLine>& older, const std::vector<CpuInfoLine>& newer);

    nlohmann::json toJson() const;

    static std::string readName();
    static std::vector<CpuInfoLine> takeSnapshot();
    // Usage in percent per line, in order; empty when the lists differ in length.
    static std::vector<float> compare(const std::vector<CpuInfoLine>& older,
                                      const std::vector<CpuInfoLine>& newer);

    // The parsers behind readName and takeSnapshot, for any text.
    static std::string parseName(const std::string& cpuinfo);
    static std::vector<CpuInfoLine> parseStat(const std::string& stat);

private:
    int intervalMs = 100;
    std::vector<CpuInfoLine> previous;
    std::vector<CpuInfoLine> current;
    std::vector<float> coreUsage;
    float totalUsage = 0;
    int cores = 0;
    std::string modelName;
};

namespace Memory {

struct Stats {
    uint64_t total = 0; // MemTotal, bytes
    uint64_t free = 0;  // MemAvailable, bytes
    uint64_t used = 0;  // total - free

    float usage() const;
    nlohmann::json toJson() const;
};

// Reads /proc/meminfo.
Stats stats();
// The parser behind stats(), for any text.
Stats parse(const std::string& meminfo);

} // namespace Memory

namespace Disks {

// One local filesystem as df lists it.
struct Stats {
    std::string name;
    std::string mount;
    std::string type;
    uint64_t total = 0; // bytes
    uint64_t free = 0;
    uint64_t used = 0;

    float usage() const;
    nlohmann::json toJson() const;
};

// Filesystems in df's order.
class List : public std::vector<Stats> {
public:
    // The first filesystem mounted on "/", or an empty entry.
    Stats rootfs() const;
    nlohmann::json toJson() const;
};

// Runs df.
List mounts();
// The parser behind mounts(), for any df output.
List parse(const std::string& dfOutput);

} // namespace Disks

namespace Inspector {

// Copies of the inspection service's three figures.
struct Statistics {
    Statistics(const CPU& cpu_, const Disks::List& disks_, const Memory::Stats& memory_)
        : cpu(cpu_), disks(disks_), memory(memory_) {}

    CPU cpu;
    Disks::List disks;
    Memory::Stats memory;

    nlohmann::json toJson() const;
};

} // namespace Inspector

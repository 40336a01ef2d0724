/*
 * Reads CPU, memory and disk figures from kernel files under the system root and from df, and
 * turns them into the structures and JSON of SystemStats.h. Each reader is a read followed by a
 * pure parser over text, so tests can feed any input. Counts saturate at the uint64 maximum
 * instead of wrapping, differences that would go negative become 0, and bytes that are not UTF-8
 * become '?' before they reach JSON. CPU usage comes from two /proc/stat snapshots taken
 * intervalMs apart.
 */
#include "SystemStats.h"

#include "Log.h"
#include "Process.h"
#include "String.h"
#include "SystemRoot.h"
#include "Utils.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <limits>

namespace {

constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

std::string readText(const std::string& path) {
    const std::vector<uint8_t> data = Utils::readFile(Inspector::systemPath(path));
    return std::string(data.begin(), data.end());
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The leading decimal digits of a word, saturating rather than wrapping:
// the kernel's files are trusted no more than anything else.
bool readCount(const std::string& word, uint64_t& value) {
    // An empty word or one starting with a non-digit, such as "-5", returns false and leaves value
    // untouched; otherwise reading stops at the first non-digit, so "123kB" gives 123.
    if (word.empty() || !isDigit(word[0]))
        return false;
    value = 0;
    for (char c : word) {
        if (!isDigit(c))
            break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests whether value * 10 + digit would exceed the maximum, without overflowing: from
        // 1844674407370955161, digit 5 lands exactly on the maximum, while digit 6 saturates.
        if (value > (kMaxCount - digit) / 10) {
            value = kMaxCount;
            break;
        }
        value = value * 10 + digit;
    }
    return true;
}

uint64_t kibToBytes(uint64_t kib) {
    return kib > kMaxCount / 1024 ? kMaxCount : kib * 1024;
}

// df prints signed numbers in principle; a negative one counts as nothing.
uint64_t dfBytes(const std::string& field) {
    const long long kib = String::toInteger(field, 10);
    return kib <= 0 ? 0 : kibToBytes(static_cast<uint64_t>(kib));
}

// A zero whole gives 0 instead of dividing; the ratio is taken in double and narrowed to float, so
// 1 of 3 gives about 33.33.
float percent(uint64_t part, uint64_t whole) {
    if (whole == 0)
        return 0;
    return static_cast<float>(static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

// A counter that went down (never on a sane kernel) adds nothing rather than
// an enormous wrapped amount.
uint64_t increase(uint64_t older, uint64_t newer) {
    return newer >= older ? newer - older : 0;
}

// Sums saturate: a hostile file must not wrap busy + idle below busy.
uint64_t sum(std::initializer_list<uint64_t> values) {
    // For example, sum({max, 1}) stays max, where plain addition would give 0.
    uint64_t total = 0;
    for (uint64_t value : values)
        total = value > kMaxCount - total ? kMaxCount : total + value;
    return total;
}

uint64_t busyTicks(const CPU::CpuInfoLine& line) {
    return sum({line.user, line.nice, line.system, line.irq, line.softirq, line.steal, line.guest,
                line.guest_nice});
}

uint64_t idleTicks(const CPU::CpuInfoLine& line) {
    return sum({line.idle, line.iowait});
}

// Length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
size_t utf8Length(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    // These bounds apply to the second byte only. The narrower ranges after E0, ED, F0 and F4
    // reject overlong forms, UTF-16 surrogates and code points above U+10FFFF, and leads C0, C1
    // and F5 to FF reach the final else.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    // A sequence cut short by the end of the text is invalid, so a trailing lead byte becomes '?'.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

// Paths and names may hold any bytes, but the JSON library throws when it
// writes a text that is not UTF-8; such bytes become '?'.
std::string validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8Length(text, i);
        if (length == 0) {
            out += '?';
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

void sleepMs(int ms) {
    // 1500 ms gives {1, 500000000}; a signal makes the loop sleep only the remaining time, and any
    // other error ends the wait early.
    timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    timespec rest{};
    while (nanosleep(&wait, &rest) != 0 && errno == EINTR)
        wait = rest;
}

} // namespace

CPU::CPU() {
    modelName = readName();
    updateUsage();
    // Must follow updateUsage, because the count is the number of per-core figures it produced; it
    // stays 0 if the two snapshots did not pair up.
    cores = static_cast<int>(coreUsage.size());
}

// Uses the first line holding "model name" and skips the colon plus one character, so "model
// name\t: X" gives "X". A line with no colon, or one ending at the colon, gives "", and no such
// line gives "Undefined".
std::string CPU::parseName(const std::string& cpuinfo) {
    for (const std::string& line : String::split(cpuinfo, "\n")) {
        if (line.find("model name") == std::string::npos)
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon + 2 > line.size())
            return "";
        return validUtf8(line.substr(colon + 2));
    }
    return "Undefined";
}

std::string CPU::readName() {
    Log::debug("[Inspector::CPU] Reading model name...");
    return parseName(readText("/proc/cpuinfo"));
}

std::vector<CPU::CpuInfoLine> CPU::parseStat(const std::string& stat) {
    std::vector<CpuInfoLine> lines;
    for (const std::string& text : String::split(stat, "\n")) {
        if (text.find("cpu") == std::string::npos)
            continue;
        const std::vector<std::string> words = String::split(text, " \t");
        if (words.empty())
            continue;
        CpuInfoLine line;
        const std::string& label = words[0];
        // "cpu" becomes "total" and "cpu3" becomes "3"; any other label of three characters or
        // fewer gets an empty name.
        line.name = label == "cpu" ? "total" : (label.size() > 3 ? label.substr(3) : "");
        uint64_t* counters[] = {&line.user,   &line.nice,      &line.system,  &line.idle,
                                &line.iowait, &line.irq,       &line.softirq, &line.steal,
                                &line.guest,  &line.guest_nice};
        // Columns 1 to 10 fill the counters in /proc/stat order. From the first non-numeric column
        // on, and for columns a short line lacks, the counters stay 0.
        for (size_t i = 0; i < 10 && i + 1 < words.size(); ++i)
            if (!readCount(words[i + 1], *counters[i]))
                break;
        lines.push_back(line);
    }
    return lines;
}

std::vector<CPU::CpuInfoLine> CPU::takeSnapshot() {
    Log::debug("[Inspector::CPU] Taking cpu snapshot...");
    return parseStat(readText("/proc/stat"));
}

std::vector<float> CPU::compare(const std::vector<CpuInfoLine>& older,
                                const std::vector<CpuInfoLine>& newer) {
    std::vector<float> usage;
    // A core that went on- or offline in between shifts every later line.
    if (older.size() != newer.size())
        return usage;
    for (size_t i = 0; i < older.size(); ++i) {
        const uint64_t busy = increase(busyTicks(older[i]), busyTicks(newer[i]));
        const uint64_t idle = increase(idleTicks(older[i]), idleTicks(newer[i]));
        // Lines pair by position, not by name. A line with 30 busy and 70 idle ticks in between
        // gives 30%, and one with no ticks gives 0.
        usage.push_back(percent(busy, sum({busy, idle})));
    }
    return usage;
}

void CPU::updateUsage() {
    Log::debug("[Inspector::CPU] Updating usage...");
    std::vector<CpuInfoLine> older = takeSnapshot();
    if (intervalMs > 0)
        sleepMs(intervalMs);
    std::vector<CpuInfoLine> newer = takeSnapshot();
    updateFrom(older, newer);
}

void CPU::updateFrom(const std::vector<CpuInfoLine>& older, const std::vector<CpuInfoLine>& newer) {
    // The snapshots are stored even when they do not pair up; only then do the usage figures keep
    // their old values.
    previous = older;
    current = newer;
    const std::vector<float> usage = compare(previous, current);
    if (usage.empty())
        return;
    // The first line's usage becomes the total and the rest become per-core figures, so a single
    // line leaves coreUsage empty.
    totalUsage = usage.front();
    coreUsage.assign(usage.begin() + 1, usage.end());
}

nlohmann::json CPU::toJson() const {
    return {{"name", modelName}, {"usage", totalUsage}, {"cores", coreUsage}};
}

namespace Memory {

float Stats::usage() const {
    return percent(used, total);
}

nlohmann::json Stats::toJson() const {
    return {{"total", total}, {"free", free}, {"used", used}, {"usage", usage()}};
}

Stats parse(const std::string& meminfo) {
    uint64_t totalKib = 0, freeKib = 0;
    for (const std::string& line : String::split(meminfo, "\n")) {
        // A match may occur anywhere in the line, and a later match overwrites an earlier one. A
        // second word that is not a number sets the target to 0. Values are KiB: "MemTotal:
        // 2048000 kB" gives 2097152000 bytes.
        uint64_t* target = line.find("MemTotal") != std::string::npos       ? &totalKib
                           : line.find("MemAvailable") != std::string::npos ? &freeKib
                                                                            : nullptr;
        if (!target)
            continue;
        const std::vector<std::string> words = String::split(line, " \t");
        if (words.size() < 2 || !readCount(words[1], *target))
            *target = 0;
    }
    Stats stats;
    stats.total = kibToBytes(totalKib);
    // Without a MemAvailable line, free stays 0 and used equals total.
    stats.free = kibToBytes(freeKib);
    // Never more available than there is, whatever the file claims.
    stats.used = stats.total >= stats.free ? stats.total - stats.free : 0;
    return stats;
}

Stats stats() {
    Log::debug("[Inspector::Memory] Reading /proc/meminfo ...");
    return parse(readText("/proc/meminfo"));
}

} // namespace Memory

namespace Disks {

namespace {
// df --sync first flushes every filesystem, which a slow card makes take a
// while; past this it is stuck. Its table is a line per mounted filesystem.
constexpr int kDfLimitSec = 30;
constexpr size_t kDfOutputLimit = 1024 * 1024;
} // namespace

float Stats::usage() const {
    return percent(used, total);
}

nlohmann::json Stats::toJson() const {
    return {{"name", name}, {"mount", mount}, {"type", type},    {"total", total},
            {"free", free}, {"used", used},   {"usage", usage()}};
}

// Returns a copy of the first match in df's order; with none, a default entry with empty names and
// zero sizes.
Stats List::rootfs() const {
    for (const Stats& disk : *this)
        if (disk.mount == "/")
            return disk;
    return Stats();
}

nlohmann::json List::toJson() const {
    nlohmann::json array = nlohmann::json::array();
    for (const Stats& disk : *this)
        array.push_back(disk.toJson());
    return array;
}

List parse(const std::string& dfOutput) {
    List list;
    for (const std::string& line : String::split(dfOutput, "\n")) {
        const std::vector<std::string> fields = String::split(line, " \t");
        // A data row has seven columns: source, type, KiB total, used, available, use% and mount
        // point. Shorter rows and the header are skipped.
        if (fields.size() <= 6 || fields[0].find("Filesystem") != std::string::npos)
            continue;
        const std::string& type = fields[1];
        // RAM-backed devtmpfs and tmpfs and read-only squashfs images are left out.
        if (type == "devtmpfs" || type == "tmpfs" || type == "squashfs")
            continue;
        Stats disk;
        disk.name = validUtf8(fields[0]);
        disk.type = validUtf8(type);
        disk.total = dfBytes(fields[2]);
        disk.used = dfBytes(fields[3]);
        disk.free = dfBytes(fields[4]);
        disk.mount = validUtf8(fields[6]);
        list.push_back(disk);
    }
    return list;
}

List mounts() {
    Log::debug("[Inspector::Disks] Reading /proc/mounts ...");
    // df's exit status says nothing useful: it fails for one unreadable
    // filesystem while listing the others.
    Process::Run run;
    // --print-type adds the type column that parse() reads at index 1.
    run.argv = {"df", "--print-type", "--local", "--sync"};
    run.limit = kDfOutputLimit;
    run.deadline = Process::Clock::now() + std::chrono::seconds(kDfLimitSec);
    const Process::Output out = Process::run(run);
    // A table cut short would show filesystems that are not there.
    return out.cut || out.timedOut ? List() : parse(out.text);
}

} // namespace Disks

namespace Inspector {

nlohmann::json Statistics::toJson() const {
    return {{"memory", memory.toJson()}, {"disks", disks.toJson()}, {"cpu", cpu.toJson()}};
}

} // namespace Inspector

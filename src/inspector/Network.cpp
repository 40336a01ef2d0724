/*
 * Keeps byte counters for the machine's network interfaces under /sys/class/net. Construction sets
 * bootTime to now minus the uptime and takes a first reading of every interface not matched by the
 * blacklist. Each update then returns, per known interface, the bytes received and sent since the
 * previous reading with that time window, stores the new reading as the next baseline and adds any
 * interface that has appeared since.
 */
#include "Network.h"

#include "String.h"
#include "SystemRoot.h"
#include "Utils.h"

#include <cmath>
#include <limits>
#include <vector>

namespace {

const std::vector<std::string>& blacklist() {
    // An interface whose name matches any of these patterns is never counted.
    static const std::vector<std::string> patterns = {"lo",     "dummy*", "p2p*",
                                                      "rmnet*", "sit*",   "bridge*"};
    return patterns;
}

std::string netDir() {
    return Inspector::systemPath("/sys/class/net");
}

// A counter below the stored one means the interface was re-created and
// counts from 0 again: all it shows was moved since.
uint64_t delta(uint64_t stored, uint64_t now) {
    return now >= stored ? now - stored : now;
}

} // namespace

Network::Network() {
    init();
}

int Network::parseUptime(const std::string& uptime) {
    // Only the first word of the first line counts: "12345.67 890.12" gives 12345.
    const std::string firstLine = uptime.substr(0, uptime.find('\n'));
    const std::vector<std::string> words = String::tokenizeV(firstLine, " ");
    if (words.empty())
        return 0;
    const double seconds = String::toDouble(words[0]);
    // DateTime counts in int seconds; anything out of that range is not an uptime.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(seconds);
}

int Network::readUptime() {
    const std::vector<uint8_t> data = Utils::readFile(Inspector::systemPath("/proc/uptime"));
    return parseUptime(std::string(data.begin(), data.end()));
}

uint64_t Network::readInt(const std::string& path) {
    const std::vector<uint8_t> data = Utils::readFile(path);
    const long long value = String::toInteger(std::string(data.begin(), data.end()), 10);
    // A negative reading becomes 0 rather than wrapping to a huge unsigned count.
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

bool Network::inBlacklist(const std::string& name) {
    for (const std::string& pattern : blacklist())
        if (Utils::match(name, pattern))
            return true;
    return false;
}

Network::Stats Network::readStats(const std::string& name) const {
    Stats stats;
    stats.rx = readInt(Utils::combinePath(netDir(), name + "/statistics/rx_bytes"));
    stats.tx = readInt(Utils::combinePath(netDir(), name + "/statistics/tx_bytes"));
    // A first reading covers boot to now, since the kernel's counters start at boot.
    stats.from = bootTime;
    stats.to = DateTime::currentDateTime();
    return stats;
}

void Network::init() {
    bootTime = DateTime::currentDateTime();
    // When the uptime cannot be read, parseUptime gives 0 and bootTime is simply now.
    bootTime.addSeconds(-readUptime());
    addNewInterfaces();
}

void Network::addNewInterfaces() {
    for (const std::string& path : Utils::listDirectories(netDir(), "")) {
        const std::string name = Utils::getFilenameFromFilepath(path);
        // An interface already counted is skipped, so its baseline is not reset.
        if (name.empty() || inBlacklist(name) || counters.count(name))
            continue;
        counters[name] = readStats(name);
    }
}

// With stored rx 1000, a reading of 1500 gives 500; a reading of 200 after the interface was
// re-created gives 200.
std::map<std::string, Network::Stats> Network::update() {
    std::map<std::string, Stats> deltas;
    for (auto& [name, stored] : counters) {
        const Stats now = readStats(name);
        Stats& change = deltas[name];
        change.rx = delta(stored.rx, now.rx);
        change.tx = delta(stored.tx, now.tx);
        change.from = stored.to;
        change.to = now.to;
        stored.rx = now.rx;
        stored.tx = now.tx;
        stored.to = now.to;
    }
    // A modem's interface may come up long after start.
    addNewInterfaces();
    return deltas;
}

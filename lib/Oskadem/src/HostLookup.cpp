#include "HostLookup.h"
#include "Thread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace HostLookup {

namespace {

using Clock = std::chrono::steady_clock;

// Lookups under way at once, all names together. The daemon's brokers name a
// handful of hosts; only a resolver that never answers, while names keep
// changing, could come near it.
constexpr int kMaxRunning = 8;
// How long an answer serves later callers: long enough for the retry after a
// lookup that answered only once its caller had given up.
constexpr auto kKeep = std::chrono::seconds(30);

struct Entry {
    bool running = false;
    unsigned long generation = 0; // answers given so far
    Clock::time_point answeredAt;
    Answer answer;
};

struct Registry {
    CountedMutex mutex;
    std::condition_variable_any answered;
    std::map<std::string, std::shared_ptr<Entry>> entries;
    int running = 0;
};

Registry& registry() {
    // Never destroyed: lookup threads may still run at the program's exit.
    static Registry* instance = new Registry;
    return *instance;
}

bool fresh(const Entry& entry, Clock::time_point now) {
    return entry.generation > 0 && entry.answer.found && now - entry.answeredAt < kKeep;
}

Answer lookUp(const std::string& host) {
    Answer answer;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        answer.error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return answer;
    }
    // IPv4 first, as the MQTT library itself picks.
    const addrinfo* chosen = nullptr;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
        if (!chosen && a->ai_family == AF_INET6)
            chosen = a;
    }
    char text[NI_MAXHOST];
    if (!chosen) {
        answer.error = "No address of a known family";
    } else if ((rc = ::getnameinfo(chosen->ai_addr, chosen->ai_addrlen, text, sizeof(text), nullptr,
                                   0, NI_NUMERICHOST)) != 0) {
        answer.error = ::gai_strerror(rc);
    } else {
        answer.found = true;
        answer.address = text;
    }
    ::freeaddrinfo(list);
    return answer;
}

void run(const std::string& host, const std::shared_ptr<Entry>& entry) {
    Answer answer;
    try {
        answer = lookUp(host);
    } catch (const std::exception& e) {
        answer = Answer();
        answer.error = e.what();
    }
    Registry& r = registry();
    std::lock_guard<CountedMutex> lock(r.mutex);
    entry->answer = std::move(answer);
    entry->answeredAt = Clock::now();
    entry->running = false;
    ++entry->generation;
    --r.running;
    r.answered.notify_all();
}

} // namespace

bool isNumeric(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

Answer resolve(const std::string& host, int timeoutMs) {
    Answer answer;
    if (isNumeric(host)) {
        answer.found = true;
        answer.address = host;
        return answer;
    }
    Registry& r = registry();
    std::unique_lock<CountedMutex> lock(r.mutex);
    const Clock::time_point now = Clock::now();
    // Names no longer asked for go once their lookup has ended.
    for (auto it = r.entries.begin(); it != r.entries.end();) {
        if (it->first != host && !it->second->running && !fresh(*it->second, now))
            it = r.entries.erase(it);
        else
            ++it;
    }
    std::shared_ptr<Entry>& slot = r.entries[host];
    if (!slot)
        slot = std::make_shared<Entry>();
    std::shared_ptr<Entry> entry = slot;
    if (fresh(*entry, now))
        return entry->answer;
    if (!entry->running) {
        if (r.running >= kMaxRunning) {
            answer.error = "Too many name lookups under way";
            return answer;
        }
        try {
            std::thread([host, entry] { run(host, entry); }).detach();
        } catch (const std::system_error& e) {
            answer.error = std::string("No thread for the lookup: ") + e.what();
            return answer;
        }
        entry->running = true;
        ++r.running;
    }
    const unsigned long asked = entry->generation;
    if (!r.answered.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                             [&] { return entry->generation != asked; })) {
        answer.error = "No answer in " + std::to_string(timeoutMs) + " ms";
        return answer;
    }
    return entry->answer;
}

} // namespace HostLookup

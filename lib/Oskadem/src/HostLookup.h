#pragma once

#include <string>

// Name lookups on threads of our own. getaddrinfo cannot be cut short, so the
// caller waits for the answer only up to its limit, and a resolver that never
// answers holds nothing but the lookup's own thread.
//
// At most one lookup per name is under way: a caller asking for a name whose
// lookup is still running (a retry after an earlier caller gave up) waits for
// that one instead of starting another, and an answer that came after every
// caller had given up serves the next caller for a short while. The lookups
// under way are bounded in number; past the bound a caller is refused at once.
namespace HostLookup {

struct Answer {
    bool found = false;
    std::string address; // numeric text (IPv4 preferred), when found
    std::string error;   // why not, when not found
};

// A numeric IPv4 or IPv6 address, which needs no lookup.
bool isNumeric(const std::string& host);

// The address of the host, waiting at most timeoutMs for it. A numeric host
// is its own answer, given at once.
Answer resolve(const std::string& host, int timeoutMs);

} // namespace HostLookup

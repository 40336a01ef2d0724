#include "ClockTB.h"

#include "Client.h"

namespace tuvik {
namespace Clock {

TB::TB(int priority, std::shared_ptr<Thingsboard::Client> client)
    : Source("tb", priority), client(client) {
    if (client)
        connectionId =
            client->timeReceived.connect([this](long seconds) { onTimeReceived(seconds); });
}

TB::~TB() {
    // Waits for a reply being reported.
    if (auto alive = client.lock())
        alive->timeReceived.disconnect(connectionId);
}

void TB::sync() {
    if (auto alive = client.lock())
        alive->getTime();
}

void TB::onTimeReceived(long seconds) {
    // Unix seconds, UTC; out of range it is no time at all.
    setTime(fromUnixSeconds(seconds));
}

} // namespace Clock
} // namespace tuvik

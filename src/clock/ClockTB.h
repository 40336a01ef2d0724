#pragma once

#include "ClockSource.h"

#include <memory>

namespace Thingsboard {
class Client;
}

namespace tuvik {
namespace Clock {

// The ThingsBoard server's time, asked for with the device-side RPC
// "getTime". The source does not keep the client alive: once the client is
// gone it asks nothing.
class TB : public Source {
public:
    TB(int priority, std::shared_ptr<Thingsboard::Client> client);
    ~TB() override;

    void sync() override;

private:
    void onTimeReceived(long seconds);

    std::weak_ptr<Thingsboard::Client> client;
    int connectionId = 0;
};

} // namespace Clock
} // namespace tuvik

#pragma once

#include "ClockSource.h"
#include "MQTTAppClient.h"
#include "Url.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace tuvik {
namespace Clock {

// GPS time read from a topic of a broker named by a URL such as
// gps://user:password@host:port/gnss/time. Each sync takes at most one
// message: the topic is subscribed, the first message read, and the topic
// dropped again, so a retained time comes back at every cycle.
class GPS : public Source {
public:
    using json = nlohmann::json;

    GPS(int priority, const Url& url);
    ~GPS() override;

    void sync() override;

    // The broker URL of the client: "tcp://" for gps and mqtt, the scheme
    // itself otherwise, the host and the port (when the URL has none, the
    // scheme's own: 1883, 8883 for ssl and mqtts, 80 for ws, 443 for wss).
    static std::string getUrl(const Url& url);
    // The path without its leading '/'.
    static std::string getTopic(const Url& url);
    // What a value or a message gave: a time, none, or a time this build
    // cannot hold (past its time_t, or past the year 9999).
    enum class Reading { Time, None, Unrepresentable };

    // A time value: a "%Y-%m-%dT%H:%M:%SZ" text matched completely, or Unix
    // seconds (a fraction is dropped) that `Source::representable` accepts;
    // DateTime() for anything else.
    static DateTime parse(const json& value, Reading* reading = nullptr);
    // The time of a message: the first of "timestamp", "time" and "unixtime"
    // that an object holds, parsed; DateTime() when there is none.
    static DateTime timeOf(const json& message, Reading* reading = nullptr);

private:
    void onReceived(const MQTT::Message& message);
    void onDisconnected();
    void onConnectFailed(const std::string& reason);

    std::shared_ptr<MQTT::Client> client;
    const std::string topic;
    std::atomic<bool> subscribed{false};
    int m_connectedId = 0;
    int m_disconnectedId = 0;
    int m_connectFailedId = 0;
    int m_receivedId = 0;
};

} // namespace Clock
} // namespace tuvik

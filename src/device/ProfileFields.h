#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The device profile's reference: every member a profile may hold, its JSON
// type, its range and what it must serve while the daemon runs. Every road
// into the profile (its file at start, "profile/set", the config.profile.*
// shared attributes) checks the whole would-be profile here before anything
// is saved or applied, so that what is taken runs as sent and reads back as
// sent after a restart.
//
// | member            | type              | taken                                                 |
// |-------------------|-------------------|-------------------------------------------------------|
// | name              | text              | any                                                   |
// | deviceKey         | text              | any (ThingsBoard provisioning key)                    |
// | deviceSecret      | text              | any (ThingsBoard provisioning secret)                 |
// | updatePolicy      | text              | any word; the Manager forwards by "default", "both",  |
// |                   |                   | "on-change", "interval", "mixed", and nothing else    |
// | updateIntervalSec | whole number      | 1 to 2147483: the seconds of a periodic transmission  |
// |                   |                   | (a timer counts at most INT_MAX ms)                   |
// | data              | list of rows      | each row a list of exactly four texts, below          |
//
// A row is [kind, name, topic, path]:
// - kind: non-empty text (an empty row stands for "no row");
// - name: text, the ThingsBoard key, or the method of an "rpc" row;
// - topic: non-empty text without NUL, at most 65535 bytes. Every row's topic
//   is subscribed on the Device broker (an "rpc" row's with "/response/+"
//   added), so in its subscription form it must be a valid MQTT topic filter:
//   '+' and '#' stand alone in a level, '#' in the last one only. The topic of
//   an "rpc" row is also where requests are published ("/request/<id>"
//   added): it holds no '+' or '#';
// - path: text, the '/'-separated path of the value in the device's payloads.
namespace Device::ProfileFields {

enum class Type { Text, WholeNumber, Rows };

struct Field {
    const char* key;
    Type type;
    // WholeNumber only: the inclusive range.
    long long min;
    long long max;
};

// In file order of their reading; "data" last.
const std::vector<Field>& fields();

// Largest byte length of an MQTT topic.
constexpr size_t maxTopicBytes = 65535;

// Why the value cannot be the member `key` ("" when it can): the reason names
// the member, or the row and its element ("'data/2/topic' ...").
std::string refusal(const std::string& key, const nlohmann::json& value);
// Why the element cannot be row `index` of "data" ("" when it can).
std::string rowRefusal(size_t index, const nlohmann::json& row);
// The first refusal of a whole profile document ("" when every member is
// taken as written): an unknown member or a missing one is refused too.
std::string documentRefusal(const nlohmann::json& document);

// The filter a row's topic stands for: the first "$" piece other than
// "$deviceUuid" stands for one level ('+'). What a device message is matched
// against.
std::string topicFilter(const std::string& topic);
// The filter a row is subscribed by: its topic's, where an "rpc" row's answers
// come under "/response/+".
std::string subscriptionFilter(const std::string& kind, const std::string& topic);

} // namespace Device::ProfileFields

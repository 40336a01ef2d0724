#pragma once

#include "Variant.h"

#include <string>
#include <vector>

namespace tuvik {

// The configuration's reference: every setting the daemon reads, once, with
// its type, its range and what it serves. Every road in (config/set, the file
// at start, the setters the server's attributes use) checks a would-be
// configuration against it before anything is saved or applied, and the
// defaults are taken from it. A key not declared here is kept as written and
// read by nobody.
namespace Schema {

enum class Kind {
    Text, // a JSON string
    Int,  // a JSON integer within the setting's range
    Bool, // true or false
    List, // a JSON list of strings, its elements stored under "KEY/N"
};

// What the daemon makes of the text, and so what it must be able to serve as.
enum class Serves {
    Nothing,
    TopicBase,  // prefix of every management topic
    BrokerUrl,  // an MQTT broker the daemon connects to: names a host
    Url,        // handed to a transfer library as written
    Path,       // a file or folder
    TimeSource, // "ntp", "thingsboard", "tb" or a GPS broker URL
    Login,      // a broker user name or password, sent in the CONNECT
    DeviceId,   // the device identifier, or a command in $( ) that prints it
};

struct Setting {
    const char* key = "";
    Kind kind = Kind::Text;
    Serves serves = Serves::Nothing;
    Variant defaultValue; // invalid: none
    const char* meaning = "";
    long long min = 0; // Int: the range, both ends included
    long long max = 0;
    long long leastOn = 0;            // Int: when other than 0, at least this
    std::vector<std::string> choices; // Text: the only texts taken but "", when any
    bool required = false;            // "" (or missing) cannot run
    const char* needs = "";           // a setting that may not be "" when this one is not
};

// Every setting, in the order of the file's sections.
const std::vector<Setting>& all();

// The setting that `key` is, or lies under (an element of a list, or a part of
// a value that should have been a scalar); nullptr when undeclared.
const Setting* owner(const std::string& key);

// Why the stored entry `key` = `value` cannot be its owner's value, as
// "'KEY' must be ..." or "'KEY' cannot be used as ...: REASON"; "" when it can.
std::string refusal(const Setting& setting, const std::string& key, const Variant& value);

// How a JSON value would be stored, to be judged by `refusal`: a whole
// number written as a float counts as that integer, a list or an object as
// neither text, number nor flag.
Variant storedAs(const nlohmann::json& value);

// Why the setting cannot be missing (or empty); "" when it can.
std::string missing(const Setting& setting);

// Why the setting's text cannot run beside the text of the setting it
// needs (a password without a user name); "" when it can.
std::string unmet(const Setting& setting, const std::string& text, const std::string& needed);

// Why the text cannot identify the device: it is a level of the Device
// client's topics and part of the token file's name. "" when it can.
std::string identifierProblem(const std::string& text);

// The longest device identifier taken.
constexpr size_t maxIdentifierBytes = 128;

} // namespace Schema
} // namespace tuvik

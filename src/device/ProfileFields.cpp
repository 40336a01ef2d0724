/*
 * Checks a would-be device profile against a fixed field table and returns the first reason it is
 * refused, or "" when it is taken. documentRefusal passes each member to refusal, which checks it
 * by the type its field declares. The "data" rows go through rowRefusal and then topicRefusal,
 * which builds the row's subscription filter with subscriptionFilter and checks its levels with
 * filterFault. Each reason names the member or the row element, so the message alone points to
 * what was wrong.
 */
#include "ProfileFields.h"

#include "Json.h"
#include "String.h"

#include <set>

namespace Device::ProfileFields {

using json = nlohmann::json;

namespace {

// Element names in row order, used to name the element in a refusal such as 'data/1/path'.
const char* const kRowElements[] = {"kind", "name", "topic", "path"};

std::string quoted(const std::string& key) {
    return "'" + String::printable(key) + "'";
}

// All three JSON number kinds fall to the default branch, so integers and floats both read as "a
// number".
const char* typeName(const json& value) {
    switch (value.type()) {
    case json::value_t::string:
        return "text";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::null:
        return "null";
    case json::value_t::array:
        return "a list";
    case json::value_t::object:
        return "an object";
    default:
        return "a number";
    }
}

// Why the filter is no valid MQTT topic filter ("" when it is one).
std::string filterFault(const std::string& filter) {
    // Levels are split on '/'; an empty level (as in "a//b" or a leading '/') is taken, since MQTT
    // allows it.
    size_t start = 0;
    while (true) {
        size_t end = filter.find('/', start);
        const std::string level =
            filter.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A wildcard mixed with other characters, as in "a/b+" or "#x", is refused; a level of
        // just "+" passes.
        if (level.find_first_of("+#") != std::string::npos && level.size() > 1)
            return "'+' and '#' must stand alone in a topic level";
        // For example "a/#/b" is refused here, while "a/#" reaches the last level and returns "".
        if (level == "#" && end != std::string::npos)
            return "'#' may stand in the last topic level only";
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

std::string topicRefusal(const std::string& where, const std::string& kind,
                         const std::string& topic) {
    if (topic.empty())
        return where + " is empty: nothing can be subscribed on it";
    if (topic.find('\0') != std::string::npos)
        return where + " holds a NUL byte";
    if (topic.size() > maxTopicBytes)
        return where + " is longer than " + std::to_string(maxTopicBytes) + " bytes";
    // Such a topic cannot be published on, and wildcards would also reach the request topic.
    if (kind == "rpc" && topic.find_first_of("+#") != std::string::npos)
        return where + " of an \"rpc\" row is published on: it holds no '+' or '#'";
    // "$deviceUuid" becomes a plain level first, so only another "$" piece turns into '+':
    // "d/$deviceUuid/$x" is checked as "d/uuid/+".
    const std::string filter =
        subscriptionFilter(kind, String::replace(topic, "$deviceUuid", "uuid"));
    std::string fault = filterFault(filter);
    if (!fault.empty())
        return where + " is subscribed as " + quoted(filter) + ": " + fault;
    return "";
}

} // namespace

const std::vector<Field>& fields() {
    // A function-local static is built on first call, so it is ready even for callers during
    // static initialisation.
    static const std::vector<Field> table = {
        {"name", Type::Text, 0, 0},
        {"deviceKey", Type::Text, 0, 0},
        {"deviceSecret", Type::Text, 0, 0},
        {"updatePolicy", Type::Text, 0, 0},
        {"updateIntervalSec", Type::WholeNumber, 1, 2147483},
        {"data", Type::Rows, 0, 0},
    };
    return table;
}

std::string topicFilter(const std::string& topic) {
    std::string filter = topic;
    std::string::size_type dollar = filter.find('$');
    if (dollar != std::string::npos) {
        std::string::size_type slash = filter.find('/', dollar);
        // Replaces from the first '$' up to the next '/' (or the end) with '+': "a/$id/b" becomes
        // "a/+/b". A '$' inside a level, as in "a/x$y", gives "a/x+", which filterFault then
        // refuses.
        filter.replace(dollar, slash == std::string::npos ? std::string::npos : slash - dollar,
                       "+");
    }
    return filter;
}

std::string subscriptionFilter(const std::string& kind, const std::string& topic) {
    return kind == "rpc" ? topicFilter(topic) + "/response/+" : topicFilter(topic);
}

std::string rowRefusal(size_t index, const json& row) {
    const std::string where = "'data/" + std::to_string(index) + "'";
    // A list of the wrong length reports its size, anything else its type.
    if (!row.is_array() || row.size() != 4)
        return where + " must be a list of four texts (kind, name, topic, path), not " +
               (row.is_array() ? "a list of " + std::to_string(row.size()) : typeName(row));
    for (size_t i = 0; i < 4; ++i) {
        if (!row[i].is_string())
            return "'data/" + std::to_string(index) + "/" + kRowElements[i] +
                   "' must be text, not " + typeName(row[i]);
    }
    const std::string& kind = row[0].get_ref<const std::string&>();
    // An empty kind is kept out because a row with all four fields empty stands for "no row".
    if (kind.empty())
        return "'data/" + std::to_string(index) + "/kind' is empty";
    return topicRefusal("'data/" + std::to_string(index) + "/topic'", kind,
                        row[2].get_ref<const std::string&>());
}

std::string refusal(const std::string& key, const json& value) {
    for (const Field& field : fields()) {
        if (key != field.key)
            continue;
        switch (field.type) {
        case Type::Text:
            if (!value.is_string())
                return quoted(key) + " must be text, not " + typeName(value);
            return "";
        case Type::WholeNumber: {
            const std::string range = "a whole number from " + std::to_string(field.min) + " to " +
                                      std::to_string(field.max);
            if (!value.is_number())
                return quoted(key) + " must be " + range + ", not " + typeName(value);
            // Integers past a double and whole doubles compare exactly here.
            const double number = value.get<double>();
            // The range is tested before the cast, and || stops there when it fails, so only
            // values within range are converted to long long. Example: 2.5 converts to 2, differs,
            // and is refused; 1e3 converts to 1000 and is taken.
            if (!(number >= static_cast<double>(field.min) &&
                  number <= static_cast<double>(field.max)) ||
                number != static_cast<double>(static_cast<long long>(number)))
                return quoted(key) + " must be " + range + ", not " +
                       String::printable(value.dump());
            return "";
        }
        case Type::Rows:
            if (!value.is_array())
                return quoted(key) + " must be a list of rows, not " + typeName(value);
            // Rows are checked in order and the first failing row's reason is returned.
            for (size_t i = 0; i < value.size(); ++i) {
                std::string why = rowRefusal(i, value[i]);
                if (!why.empty())
                    return why;
            }
            return "";
        }
    }
    // Reached only when no field has the key, so an unknown member is refused by name.
    return quoted(key) + " is no member of a device profile";
}

std::string documentRefusal(const json& document) {
    if (!document.is_object())
        return "a device profile is a JSON object, not " + std::string(typeName(document));
    for (auto it = document.begin(); it != document.end(); ++it) {
        std::string why = refusal(it.key(), it.value());
        if (!why.empty())
            return why;
    }
    // This second pass runs only after every present member was taken, so a bad member is reported
    // before a missing one.
    for (const Field& field : fields()) {
        // No rows are written as no "data".
        if (field.type != Type::Rows && !document.contains(field.key))
            return quoted(field.key) + " is missing";
    }
    return "";
}

} // namespace Device::ProfileFields

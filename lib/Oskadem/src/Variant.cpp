#include "Variant.h"

#include "Json.h"
#include "String.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <utility>

namespace {

// The largest array a path may ask for; an index in a key must not be able to
// make the composer allocate without bound.
const long long kMaxArrayIndex = 65535;

size_t arrayIndex(const std::string& component) {
    long long index = String::toInteger(component, 0);
    if (index < 0 || index > kMaxArrayIndex)
        throw json::out_of_range::create(401, "array index " + component + " is out of range",
                                         nullptr);
    return static_cast<size_t>(index);
}

// The most components a path may have. Keys may hold '/' themselves, so a
// shallow document can still name a deep path; what is stored must compose
// back into a document that a parse accepts.
const long kMaxPathComponents = Json::MaxDepth;

void checkPathDepth(const std::string& path) {
    if (std::count(path.begin(), path.end(), '/') + 1 > kMaxPathComponents)
        throw json::out_of_range::create(
            406, "key nested deeper than " + std::to_string(kMaxPathComponents) + " levels",
            nullptr);
}

// The shortest text that reads back as the same double, so that a stored
// number comes back as it was given.
std::string doubleText(double value) {
    char buffer[64];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

// Stores every leaf of the document under its path, members in the
// document's order, so that of two members with the same path the later one
// wins. Iterative, so a deeply nested document cannot exhaust the stack.
template <typename BasicJson>
void flatten(const BasicJson& document, std::map<std::string, Variant>& entries) {
    using Node = std::pair<std::string, const BasicJson*>;
    std::vector<Node> pending;
    // Children go on the stack last first, so they come off in order.
    auto push = [&pending](const std::string& prefix, const BasicJson& node) {
        size_t first = pending.size();
        if (node.is_object()) {
            for (auto it = node.begin(); it != node.end(); ++it)
                pending.emplace_back(prefix + it.key(), &it.value());
        } else {
            for (size_t i = 0; i < node.size(); ++i)
                pending.emplace_back(prefix + std::to_string(i), &node[i]);
        }
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    };
    if (document.is_object() || document.is_array())
        push("", document);
    else
        pending.emplace_back("", &document);

    while (!pending.empty()) {
        std::string path = std::move(pending.back().first);
        const BasicJson& node = *pending.back().second;
        pending.pop_back();
        checkPathDepth(path);
        switch (node.type()) {
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::array:
            push(path + "/", node);
            break;
        case nlohmann::json::value_t::string:
            entries[path] = Variant(node.template get_ref<const std::string&>(), Variant::Text);
            break;
        case nlohmann::json::value_t::boolean:
            entries[path] = Variant(node.template get<bool>());
            break;
        case nlohmann::json::value_t::number_integer:
            entries[path] =
                Variant(static_cast<int32_t>(static_cast<uint32_t>(node.template get<int64_t>())));
            break;
        case nlohmann::json::value_t::number_unsigned: {
            uint32_t value = static_cast<uint32_t>(node.template get<uint64_t>());
            entries[path] = Variant(String::fromInteger(value, 10, 1, '0'), Variant::UInt);
            break;
        }
        case nlohmann::json::value_t::number_float:
            entries[path] = Variant(doubleText(node.template get<double>()), Variant::Double);
            break;
        default: // null, binary and discarded values hold nothing to keep
            break;
        }
    }
}

// Too deep a map text throws the library's parse error, as a malformed one does.
json parseMap(const std::string& text) {
    json value;
    std::string error;
    if (Json::parse(text, value, &error))
        return value;
    if (json::accept(text))
        throw json::parse_error::create(101, 0, error, nullptr);
    return json::parse(text);
}

} // namespace

Variant::Variant() : m_type(Invalid) {}

Variant::Variant(const std::string& text) : m_text(text), m_type(Text) {}

Variant::Variant(const char* text) : m_text(text ? text : ""), m_type(Text) {}

Variant::Variant(const std::string& text, Type type) : m_text(text), m_type(type) {}

Variant::Variant(int32_t value) : m_text(String::fromInteger(value, 10, 1, '0')), m_type(Int) {}

Variant::Variant(bool value) : m_text(String::fromBool(value)), m_type(Bool) {}

Variant::Variant(const VariantMap& map) : m_text(map.toJson().dump()), m_type(Map) {}

Variant::Variant(const Variant& other) = default;

int32_t Variant::toInt() const {
    return static_cast<int32_t>(toUInt());
}

uint32_t Variant::toUInt() const {
    return static_cast<uint32_t>(String::toInteger(m_text, 0));
}

double Variant::toDouble() const {
    return String::toDouble(m_text);
}

bool Variant::toBool() const {
    return String::toBool(m_text);
}

VariantMap Variant::toMap() const {
    VariantMap map;
    if (m_type == Map)
        map.fromJson(parseMap(m_text));
    return map;
}

Variant& Variant::operator=(const Variant& other) = default;

Variant& Variant::operator=(const std::string& text) {
    m_text = text;
    m_type = Text;
    return *this;
}

Variant& Variant::operator=(const char* text) {
    return *this = std::string(text ? text : "");
}

Variant& Variant::operator=(int32_t value) {
    m_text = String::fromInteger(value, 10, 1, '0');
    m_type = Int;
    return *this;
}

Variant& Variant::operator=(uint32_t value) {
    m_text = String::fromInteger(value, 10, 1, '0');
    m_type = UInt;
    return *this;
}

Variant& Variant::operator=(double value) {
    m_text = doubleText(value);
    m_type = Double;
    return *this;
}

Variant& Variant::operator=(bool value) {
    m_text = String::fromBool(value);
    m_type = Bool;
    return *this;
}

bool operator==(const Variant& a, const Variant& b) {
    return a.type() == b.type() && a.toString() == b.toString();
}

bool operator!=(const Variant& a, const Variant& b) {
    return !(a == b);
}

void to_json(json& j, const Variant& value) {
    const std::string& text = value.toString();
    switch (value.type()) {
    case Variant::Text:
        // A text that only looks like a document stays a text.
        if (!text.empty() && text[0] == '{') {
            json parsed = Json::parse(text);
            if (!parsed.is_discarded()) {
                j = std::move(parsed);
                return;
            }
        }
        j = text;
        return;
    case Variant::Int:
        j = value.toInt();
        return;
    case Variant::UInt:
        j = value.toUInt();
        return;
    case Variant::Double:
        j = value.toDouble();
        return;
    case Variant::Bool:
        j = value.toBool();
        return;
    case Variant::Map:
        j = parseMap(text);
        return;
    default:
        j = nullptr;
        return;
    }
}

VariantMap::VariantMap() = default;

VariantMap::~VariantMap() = default;

std::vector<std::string> VariantMap::keys() const {
    std::vector<std::string> result;
    result.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        result.push_back(entry.first);
    return result;
}

bool VariantMap::operator!=(const VariantMap& other) const {
    if (m_entries.size() != other.m_entries.size())
        return true;
    for (auto a = m_entries.begin(), b = other.m_entries.begin(); a != m_entries.end(); ++a, ++b) {
        if (a->first != b->first || a->second != b->second)
            return true;
    }
    return false;
}

void VariantMap::set(const std::string& key, const Variant& value) {
    if (value.type() != Variant::Map) {
        m_entries[key] = value;
        return;
    }
    VariantMap map = value.toMap();
    for (const auto& entry : map.m_entries)
        set(key + "/" + entry.first, entry.second);
}

Variant VariantMap::get(const std::string& key) const {
    auto exact = m_entries.find(key);
    if (exact != m_entries.end())
        return exact->second;

    // Keys under key + "/" sort right after it, so the range is contiguous.
    const std::string prefix = key + "/";
    VariantMap collection;
    for (auto it = m_entries.lower_bound(prefix);
         it != m_entries.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        collection.set(it->first.substr(prefix.size()), it->second);
    if (collection.m_entries.empty())
        return Variant();
    return Variant(collection);
}

void VariantMap::fromJson(const json& document) {
    m_entries.clear();
    flatten(document, m_entries);
}

void VariantMap::fromJson(const nlohmann::ordered_json& document) {
    m_entries.clear();
    flatten(document, m_entries);
}

json VariantMap::toJson() const {
    json root;
    for (const auto& entry : m_entries) {
        json* node = &root;
        for (const std::string& component : String::tokenize(entry.first, "/")) {
            // operator[] turns null into the needed container, pads arrays
            // with nulls and throws a type error on any other kind of node.
            if (String::isNumeric(component))
                node = &(*node)[arrayIndex(component)];
            else
                node = &(*node)[component];
        }
        to_json(*node, entry.second);
    }
    return root;
}

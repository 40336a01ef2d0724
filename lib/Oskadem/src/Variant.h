#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using json = nlohmann::json;

class VariantMap;

// A setting's value: its text plus a type tag. Conversions read the text on
// demand, so a value survives storage as (text, type) without loss. Integers
// are 32 bits wide on every host, as on the board.
class Variant {
public:
    enum Type : int {
        Invalid = 0,
        Text = 1,
        Int = 2,
        UInt = 3,
        Double = 4,
        Bool = 5,
        Map = 6,
    };

    Variant();
    Variant(const std::string& text);
    Variant(const char* text);
    Variant(const std::string& text, Type type);
    Variant(int32_t value);
    Variant(bool value);
    Variant(const VariantMap& map);
    Variant(const Variant& other);

    Type type() const { return m_type; }
    const std::string& toString() const { return m_text; }
    operator std::string() const { return m_text; }
    int32_t toInt() const;
    operator int32_t() const { return toInt(); }
    uint32_t toUInt() const;
    double toDouble() const;
    bool toBool() const;
    // Only a map value gives entries; its text must be valid JSON.
    VariantMap toMap() const;

    Variant& operator=(const Variant& other);
    Variant& operator=(const std::string& text);
    // Without it a string literal would pick the bool overload.
    Variant& operator=(const char* text);
    Variant& operator=(int32_t value);
    Variant& operator=(uint32_t value);
    Variant& operator=(double value);
    Variant& operator=(bool value);

private:
    std::string m_text;
    Type m_type;
};

bool operator==(const Variant& a, const Variant& b);
bool operator!=(const Variant& a, const Variant& b);

// The JSON form of one value: typed numbers and booleans, a text starting
// with '{' that parses as a document becomes that document.
void to_json(json& j, const Variant& value);

// A flat map of '/'-path keys; numeric path components are array indices in
// its JSON form.
class VariantMap {
public:
    VariantMap();
    virtual ~VariantMap();

    size_t size() const { return m_entries.size(); }
    std::vector<std::string> keys() const;
    Variant& operator[](const std::string& key) { return m_entries[key]; }
    bool operator!=(const VariantMap& other) const;

    // A map value is spread under key + "/"; the key itself gets no entry.
    void set(const std::string& key, const Variant& value);
    // The exact entry, else everything under key + "/" as one map value.
    Variant get(const std::string& key) const;

    // Members in the document's order: of two members that flatten to the
    // same key the later one wins. A `json` object is in key order; a text
    // read into an `ordered_json` keeps the order it was written in.
    void fromJson(const json& document);
    void fromJson(const nlohmann::ordered_json& document);
    // Throws the JSON library's errors on conflicting paths, on array indices
    // outside 0..65535 and on map texts that are not JSON.
    json toJson() const;

private:
    std::map<std::string, Variant> m_entries;
};

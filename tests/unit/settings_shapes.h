#pragma once

// Every JSON shape a setting may be sent as, and which of them each declared
// setting takes: taken is only what runs, and comes back, as sent.

#include "ConfigSchema.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace shapes {

using nlohmann::json;
using tuvik::Schema::Kind;
using tuvik::Schema::Setting;

struct Shape {
    std::string name;
    json value;
};

// A value of the setting's own kind that it takes.
inline json sample(const Setting& s) {
    switch (s.kind) {
    case Kind::Text:
        if (!s.choices.empty())
            return s.choices.back();
        // An identifier is one level of a topic.
        return s.serves == tuvik::Schema::Serves::DeviceId ? json("t1-x") : json("t1/x");
    case Kind::Int:
        return s.leastOn > 0 ? s.leastOn : s.min + 1;
    case Kind::Bool:
        return true;
    case Kind::List:
        return json::array({"ntp"});
    }
    return nullptr;
}

inline std::vector<Shape> all(const Setting& s) {
    const json own = sample(s);
    const json scalar = s.kind == Kind::List ? json("ntp") : own;
    const long long whole = s.kind == Kind::Int ? own.get<long long>() : 5;
    return {
        {"text", s.kind == Kind::Text ? own : json("30")},
        {"integer", whole},
        {"whole float", static_cast<double>(whole)},
        {"fraction", 2.5},
        {"huge", 1e20},
        {"integer past 32 bits", 4294967296LL},
        {"negative past 32 bits", -2147483649LL},
        {"bool", s.kind == Kind::Bool ? own : json(false)},
        {"null", nullptr},
        {"list", s.kind == Kind::List ? own : json::array({scalar})},
        {"object", {{"a", scalar}}},
        {"empty text", ""},
        {"empty list", json::array()},
        {"empty object", json::object()},
    };
}

// Whether the setting takes the shape.
inline bool taken(const Setting& s, const std::string& shape) {
    if (shape == "null")
        return !s.required; // dropped: the setting reads as missing
    switch (s.kind) {
    case Kind::Text:
        return shape == "text" || (shape == "empty text" && !s.required);
    case Kind::Int:
        return shape == "integer" || shape == "whole float";
    case Kind::Bool:
        return shape == "bool";
    case Kind::List:
        return shape == "list";
    }
    return false;
}

// What the refusal says after the key: a setting that takes no number says
// what it takes, whatever the number; "" when not settled by the shape.
inline std::string refusedAs(const Setting& s, const json& value) {
    return value.is_number() && s.kind != Kind::Int ? "' must be " : "";
}

// What a missing setting runs as.
inline json missing(const Setting& s) {
    switch (s.kind) {
    case Kind::Text:
        return "";
    case Kind::Int:
        return 0;
    case Kind::Bool:
        return false;
    case Kind::List:
        return json::array();
    }
    return nullptr;
}

} // namespace shapes

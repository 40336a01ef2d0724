#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <iosfwd>
#include <string>

// Parsing of JSON texts that come from outside the daemon (MQTT payloads,
// configuration and profile files). Copies, dumps, flattening and destruction
// of a JSON value recurse once per level, so a text nested a few ten thousand
// levels deep would overflow the stack of whichever thread touches it; such
// texts are refused while parsing, like any other invalid JSON.
namespace Json {

// Deepest nesting of arrays and objects accepted: "[[1]]" is 2 levels deep.
// No real payload, configuration or profile comes near it.
constexpr int MaxDepth = 64;

// Longest text read into an `ordered_json` (configuration and settings
// files, "config/set" payloads), refused before parsing. Each member added to such
// an object searches the members before it, so a flat object of many short
// members costs the square of their count: this many bytes still parse in a
// fraction of a second. A real configuration is a few kilobytes.
constexpr std::size_t MaxOrderedBytes = 64 * 1024;

// Parses `text` into `out`. On invalid JSON or nesting deeper than MaxDepth
// (or, into an `ordered_json`, a text longer than MaxOrderedBytes) it returns
// false, leaves `out` null and, when `error` is given, says why.
bool parse(const std::string& text, nlohmann::json& out, std::string* error = nullptr);
bool parse(const std::string& text, nlohmann::ordered_json& out, std::string* error = nullptr);

// The stream's text, read to one byte past MaxOrderedBytes at most: enough
// for the parse above to refuse a longer one without reading all of it.
std::string readOrderedText(std::istream& in);

// Reads the first value of the stream, as the library's `>>` does (leading
// white space skipped, what follows the value ignored), with the same limits;
// a stream longer than MaxOrderedBytes is refused whatever its first value.
// On a refusal it throws the library's parse error, as `>>` would.
void readFirst(std::istream& in, nlohmann::ordered_json& out);

// What a parse of `text` would lose, for files and payloads a person writes:
// the '/'-path of the first member named twice in one object (the parsed
// value keeps only the last), "" when none or when the text does not parse.
std::string duplicateKey(const std::string& text);
// The '/'-path ("" at the top) and text of the first integer too large for 64
// bits, which the parser keeps as an approximate float; false when none.
bool inexactInteger(const std::string& text, std::string& path, std::string& number);

// The parsed value; a refused text throws std::runtime_error saying why.
nlohmann::json parseOrThrow(const std::string& text);

// The parsed value, or a discarded value (`is_discarded()`) when `text` is
// refused as above.
nlohmann::json parse(const std::string& text);

} // namespace Json

/*
 * Parses JSON texts through the library's SAX interface, refusing nesting deeper than MaxDepth
 * and, for ordered_json, texts longer than MaxOrderedBytes. DepthLimitedBuilder receives the
 * parser's events and puts each value under the innermost open container. parseInto runs it on a
 * local value and moves that into the caller's output only on success, leaving the output null
 * otherwise. Losses walks the same text without building anything and notes the first repeated key
 * and the first integer read as a float. The public functions pick the limits and the way a
 * refusal is reported: a flag, an exception or a discarded value.
 */
#include "Json.h"

#include <array>
#include <set>
#include <stdexcept>
#include <vector>

#include <istream>
#include <utility>

namespace Json {

namespace {

// Builds the document in one pass, as the JSON library's own DOM builder does
// (a repeated key keeps its last value), and stops at the first container
// that goes too deep. The depth bound lets the open containers sit in a fixed
// array: no allocation beyond the document's own, which matters for the
// small payload of every device message.
template <typename BasicJson>
class DepthLimitedBuilder {
public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;
    using object_t = typename BasicJson::object_t;
    using array_t = typename BasicJson::array_t;

    // The builder writes straight into `root`, so the referenced value must outlive the parse.
    explicit DepthLimitedBuilder(BasicJson& root) : m_root(root) {}

    bool null() { return add(nullptr) != nullptr; }
    bool boolean(bool value) { return add(value) != nullptr; }
    bool number_integer(number_integer_t value) { return add(value) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return add(value) != nullptr; }
    bool number_float(number_float_t value, const string_t&) { return add(value) != nullptr; }
    bool string(string_t& value) { return add(value) != nullptr; }
    bool binary(binary_t& value) { return add(BasicJson::binary(std::move(value))) != nullptr; }
    bool start_object(std::size_t) { return enter(BasicJson::value_t::object); }
    bool key(string_t& value) {
        // operator[] finds or creates the member, so a repeated key overwrites the earlier value.
        // m_element points at that member until its value arrives, before any next key can move
        // the object's storage.
        m_element = &m_open[m_depth - 1]->template get_ref<object_t&>()[value];
        return true;
    }
    // The parser pairs every end with a start, so the depth never drops below zero.
    bool end_object() {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) { return enter(BasicJson::value_t::array); }
    bool end_array() {
        --m_depth;
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        m_error = ex.what();
        return false;
    }

    bool tooDeep() const { return m_tooDeep; }
    const std::string& error() const { return m_error; }

private:
    // Where a value goes: the root, the end of the open array, or the member
    // the last key named.
    template <typename Value>
    BasicJson* add(Value&& value) {
        // Depth 0 means the value is the document itself.
        if (m_depth == 0) {
            m_root = BasicJson(std::forward<Value>(value));
            return &m_root;
        }
        BasicJson* parent = m_open[m_depth - 1];
        // Otherwise the parent is an object, and key() has already chosen the member.
        if (parent->is_array()) {
            array_t& items = parent->template get_ref<array_t&>();
            items.emplace_back(std::forward<Value>(value));
            return &items.back();
        }
        *m_element = BasicJson(std::forward<Value>(value));
        return m_element;
    }

    bool enter(typename BasicJson::value_t type) {
        // With MaxDepth 64, the 65th nested '[' arrives here with m_depth 64. Returning false ends
        // sax_parse; m_tooDeep tells parseInto this was not a syntax error.
        if (m_depth >= MaxDepth) {
            m_tooDeep = true;
            return false;
        }
        // add() builds an empty container of that type in place. Its address stays valid because
        // its parent gains no element while it is open.
        BasicJson* container = add(type);
        m_open[m_depth++] = container;
        return true;
    }

    BasicJson& m_root;
    // Only the first m_depth entries are meaningful: the chain of open containers, innermost last.
    std::array<BasicJson*, MaxDepth> m_open;
    int m_depth = 0;
    BasicJson* m_element = nullptr;
    bool m_tooDeep = false;
    std::string m_error;
};

template <typename BasicJson, typename Input>
bool parseInto(Input&& input, BasicJson& out, std::string* error, bool whole = true) {
    // A partly built result is thrown away, so `out` never holds half a document.
    BasicJson result;
    DepthLimitedBuilder<BasicJson> builder(result);
    bool ok = false;
    try {
        // `whole` is the library's strict flag. When it is false, text after the first value is
        // ignored.
        ok = BasicJson::sax_parse(std::forward<Input>(input), &builder,
                                  nlohmann::json::input_format_t::json, whole) &&
             !builder.tooDeep() && !result.is_discarded();
    } catch (const std::exception& e) {
        // The builder reports errors by value; anything else is refused too.
        if (error)
            *error = e.what();
        out = BasicJson();
        return false;
    }
    if (!ok) {
        if (error)
            *error = builder.tooDeep()
                         ? "nesting deeper than " + std::to_string(MaxDepth) + " levels"
                         : builder.error();
        out = BasicJson();
        return false;
    }
    out = std::move(result);
    return true;
}

// Refuses, without reading it, a text too long to parse in order.
bool tooLong(std::size_t size, nlohmann::ordered_json& out, std::string* error) {
    // Exactly MaxOrderedBytes (65536) still parses; 65537 is refused.
    if (size <= MaxOrderedBytes)
        return false;
    if (error)
        *error = "document larger than " + std::to_string(MaxOrderedBytes) + " bytes";
    out = nullptr;
    return true;
}

// Walks a text without building it, keeping the path to the current value
// and the member names of each open object.
class Losses : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    // For example, "18446744073709551616" is too large for 64 bits and has no '.', 'e' or 'E', so
    // it is flagged, while "1.5" is not. Only the first such number is kept.
    bool number_float(number_float_t, const string_t& text) override {
        // An integer the parser could not hold is read as a float.
        if (!m_inexact && text.find_first_of(".eE") == std::string::npos) {
            m_inexact = true;
            m_inexactPath = here();
            m_number = text;
        }
        return value();
    }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& name) override {
        Level& level = m_levels.back();
        level.name = name;
        // The name is stored before here() runs, so the path ends with the repeated name itself.
        if (m_duplicate.empty() && !level.names.insert(name).second)
            m_duplicate = here();
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        m_failed = true;
        return false;
    }

    bool failed() const { return m_failed; }
    const std::string& duplicate() const { return m_duplicate; }
    bool inexact() const { return m_inexact; }
    const std::string& inexactPath() const { return m_inexactPath; }
    const std::string& number() const { return m_number; }

private:
    struct Level {
        bool object = false;
        std::size_t index = 0;
        std::string name;
        std::set<std::string> names;
    };

    // For {"a":[1,{"b":1,"b":2}]}, the second "b" yields "a/1/b". The array's index is 1 because
    // the element 1 came before the object.
    std::string here() const {
        std::string path;
        for (const Level& level : m_levels)
            path += (path.empty() ? "" : "/") +
                    (level.object ? level.name : std::to_string(level.index));
        return path;
    }
    // Only array levels count elements; an object level is named by key() instead.
    bool value() {
        if (!m_levels.empty() && !m_levels.back().object)
            ++m_levels.back().index;
        return true;
    }
    bool open(bool object) {
        // Same bound as the builder, so the walk refuses exactly what parse() refuses.
        if (m_levels.size() >= static_cast<std::size_t>(MaxDepth)) {
            m_failed = true;
            return false;
        }
        // The container is its parent's current value: the index moves on
        // once it is closed.
        Level level;
        level.object = object;
        m_levels.push_back(std::move(level));
        return true;
    }
    bool close() {
        // Pops the closed container, then counts it as one element of its parent.
        m_levels.pop_back();
        return value();
    }

    std::vector<Level> m_levels;
    std::string m_duplicate;
    bool m_inexact = false;
    std::string m_inexactPath;
    std::string m_number;
    bool m_failed = false;
};

// False on invalid text, too deep a nesting or any exception; the callers then report no loss at
// all.
bool findLosses(const std::string& text, Losses& losses) {
    try {
        return nlohmann::json::sax_parse(text, &losses) && !losses.failed();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::string duplicateKey(const std::string& text) {
    Losses losses;
    return findLosses(text, losses) ? losses.duplicate() : std::string();
}

// `path` and `number` are written only when this returns true.
bool inexactInteger(const std::string& text, std::string& path, std::string& number) {
    Losses losses;
    if (!findLosses(text, losses) || !losses.inexact())
        return false;
    path = losses.inexactPath();
    number = losses.number();
    return true;
}

bool parse(const std::string& text, nlohmann::json& out, std::string* error) {
    return parseInto(text, out, error);
}

bool parse(const std::string& text, nlohmann::ordered_json& out, std::string* error) {
    // The size test comes first, so an oversized text is never parsed.
    return !tooLong(text.size(), out, error) && parseInto(text, out, error);
}

std::string readOrderedText(std::istream& in) {
    // Reads at most one byte past the limit. A longer stream comes back MaxOrderedBytes + 1 long,
    // so tooLong refuses it without the rest being read.
    std::string text(MaxOrderedBytes + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

void readFirst(std::istream& in, nlohmann::ordered_json& out) {
    const std::string text = readOrderedText(in);
    std::string error;
    // Not strict, so anything after the first value is ignored. Any refusal, size included, is
    // thrown as the library's parse error 101 at position 0.
    if (tooLong(text.size(), out, &error) || !parseInto(text, out, &error, false))
        throw nlohmann::json::parse_error::create(101, 0, error, nullptr);
}

nlohmann::json parseOrThrow(const std::string& text) {
    nlohmann::json out;
    std::string error;
    // The message is the same one `parse` would have written to `error`.
    if (!parse(text, out, &error))
        throw std::runtime_error(error);
    return out;
}

nlohmann::json parse(const std::string& text) {
    nlohmann::json out;
    // On failure, the caller tests is_discarded() instead of catching an exception.
    if (!parse(text, out))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return out;
}

} // namespace Json

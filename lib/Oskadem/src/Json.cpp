#include "Json.h"

#include <stdexcept>

#include <istream>
#include <utility>

namespace Json {

namespace {

// The library's own DOM builder, with a depth count in front of it: one pass,
// and the parse stops at the first container that goes too deep.
template <typename BasicJson>
class DepthLimitedBuilder {
public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;

    explicit DepthLimitedBuilder(BasicJson& root) : m_builder(root, false) {}

    bool null() { return m_builder.null(); }
    bool boolean(bool value) { return m_builder.boolean(value); }
    bool number_integer(number_integer_t value) { return m_builder.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return m_builder.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) {
        return m_builder.number_float(value, text);
    }
    bool string(string_t& value) { return m_builder.string(value); }
    bool binary(binary_t& value) { return m_builder.binary(value); }
    bool start_object(std::size_t size) { return enter() && m_builder.start_object(size); }
    bool key(string_t& value) { return m_builder.key(value); }
    bool end_object() {
        --m_depth;
        return m_builder.end_object();
    }
    bool start_array(std::size_t size) { return enter() && m_builder.start_array(size); }
    bool end_array() {
        --m_depth;
        return m_builder.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        m_error = ex.what();
        return m_builder.parse_error(position, token, ex);
    }

    bool tooDeep() const { return m_tooDeep; }
    const std::string& error() const { return m_error; }

private:
    bool enter() {
        if (++m_depth <= MaxDepth)
            return true;
        m_tooDeep = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<BasicJson> m_builder;
    int m_depth = 0;
    bool m_tooDeep = false;
    std::string m_error;
};

template <typename BasicJson, typename Input>
bool parseInto(Input&& input, BasicJson& out, std::string* error, bool whole = true) {
    BasicJson result;
    DepthLimitedBuilder<BasicJson> builder(result);
    bool ok = false;
    try {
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

} // namespace

bool parse(const std::string& text, nlohmann::json& out, std::string* error) {
    return parseInto(text, out, error);
}

bool parse(const std::string& text, nlohmann::ordered_json& out, std::string* error) {
    return parseInto(text, out, error);
}

void readFirst(std::istream& in, nlohmann::ordered_json& out) {
    std::string error;
    if (!parseInto(in, out, &error, false))
        throw nlohmann::json::parse_error::create(101, 0, error, nullptr);
}

nlohmann::json parseOrThrow(const std::string& text) {
    nlohmann::json out;
    std::string error;
    if (!parse(text, out, &error))
        throw std::runtime_error(error);
    return out;
}

nlohmann::json parse(const std::string& text) {
    nlohmann::json out;
    if (!parse(text, out))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return out;
}

} // namespace Json

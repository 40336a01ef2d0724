/*
 * Checks the Json wrapper against the nlohmann library itself. A refused parse must leave the
 * target null and put the reason in the error string. Accepted text must give what the library
 * gives, for sorted and insertion-ordered values alike. Json::readFirst must take one value from a
 * stream and throw parse_error under the same bounds. duplicateKey and inexactInteger must report
 * by slash-separated path what a parse would lose.
 */
#include "Json.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using rig::nestedText;

TEST(Json, NestingUpToTheLimitParsesDeeperIsRefused) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Each piece of the third case opens an object and an array, so MaxDepth / 2 repeats reach
    // exactly MaxDepth levels; the +1 cases are one level past the bound.
    const Case cases[] = {
        {nestedText(Json::MaxDepth, "[", "]"), true},
        {nestedText(Json::MaxDepth, "{\"a\":", "}"), true},
        {nestedText(Json::MaxDepth / 2, "{\"a\":[", "]}"), true},
        {nestedText(Json::MaxDepth + 1, "[", "]"), false},
        {nestedText(Json::MaxDepth + 1, "{\"a\":", "}"), false},
        // Deep enough to overflow any thread's stack once built.
        {nestedText(300000, "[", "]"), false},
        {std::string(300000, '['), false},
    };
    for (const Case& c : cases) {
        // Starting from 42 shows that a refused parse resets the target to null instead of leaving
        // the old value.
        nlohmann::json value = 42;
        std::string error;
        // Only the first 40 characters go into a failure message, since some texts are 300000
        // bytes long.
        EXPECT_EQ(Json::parse(c.text, value, &error), c.ok) << c.text.substr(0, 40);
        if (c.ok) {
            EXPECT_TRUE(error.empty());
        } else {
            EXPECT_TRUE(value.is_null());
            // Even the unclosed run of 300000 brackets must be refused for its depth rather than
            // as cut-off text.
            EXPECT_NE(error.find("nesting deeper than 64"), std::string::npos) << error;
        }
    }
}

TEST(Json, InvalidTextIsRefusedWithTheParserReason) {
    for (const std::string text : {"", "{", "{\"a\":1} x", "nul", "\"\xff\"", "[1,]"}) {
        nlohmann::json value = 42;
        std::string error;
        EXPECT_FALSE(Json::parse(text, value, &error)) << text;
        EXPECT_TRUE(value.is_null());
        EXPECT_NE(error.find("parse_error"), std::string::npos) << error;
        // The one-argument overload reports failure as a discarded value instead of throwing.
        EXPECT_TRUE(Json::parse(text).is_discarded());
    }
}

TEST(Json, ValuesComeOutAsTheLibraryParsesThem) {
    // Keys come z before a, so nlohmann::json reorders them while ordered_json keeps them; with no
    // spaces in the text, the ordered dump can match it byte for byte.
    const std::string text = R"({"z":[1,-2,3.5,"x",true,null,{}],"a":{"b":18446744073709551615}})";
    nlohmann::json value;
    ASSERT_TRUE(Json::parse(text, value));
    EXPECT_EQ(value, nlohmann::json::parse(text));

    nlohmann::ordered_json ordered;
    ASSERT_TRUE(Json::parse(text, ordered));
    EXPECT_EQ(ordered.dump(), text);

    // Where each value lands: scalars alone, objects inside arrays and the
    // other way round, empty containers, and a repeated key (the last wins).
    for (const std::string other :
         {"7", "\"s\"", "null", "[]", "{}", R"([[],[{}],{"a":[{"b":[1,{"c":2}]}],"d":3}])",
          R"({"a":1,"b":{"x":1},"a":{"y":[2]},"b":null})", R"([{"k":1,"k":2},[3,[4]]])"}) {
        nlohmann::json parsed;
        ASSERT_TRUE(Json::parse(other, parsed)) << other;
        EXPECT_EQ(parsed, nlohmann::json::parse(other)) << other;
        nlohmann::ordered_json parsedOrdered;
        ASSERT_TRUE(Json::parse(other, parsedOrdered)) << other;
        EXPECT_EQ(parsedOrdered, nlohmann::ordered_json::parse(other)) << other;
    }
}

TEST(Json, ReadFirstTakesOneValueOfAStreamWithTheSameLimit) {
    {
        // Leading spaces are skipped, and the text after the first value is not an error.
        std::istringstream in("  {\"b\":1,\"a\":[2]} trailing text");
        nlohmann::ordered_json value;
        Json::readFirst(in, value);
        EXPECT_EQ(value.dump(), R"({"b":1,"a":[2]})");
    }
    // Too deep, very deep, cut off and empty streams each throw the library's parse_error.
    for (const std::string& text :
         {nestedText(Json::MaxDepth + 1, "[", "]"), nestedText(300000, "[", "]"),
          std::string("{\"a\":"), std::string()}) {
        std::istringstream in(text);
        nlohmann::ordered_json value;
        EXPECT_THROW(Json::readFirst(in, value), nlohmann::json::parse_error) << text.size();
    }
}

// Each member added to an ordered object searches the ones before it, so the
// bound holds before any parsing; sorted documents find their members in
// logarithmic time and are not bounded.
TEST(Json, OrderedDocumentsLongerThanTheLimitAreRefusedUnread) {
    using rig::flatObject;
    const std::string limit =
        "document larger than " + std::to_string(Json::MaxOrderedBytes) + " bytes";
    // Exactly at the bound must parse; one byte more must be refused with the exact limit message.
    for (size_t size : {Json::MaxOrderedBytes, Json::MaxOrderedBytes + 1}) {
        const std::string text = flatObject(size, 2000);
        ASSERT_EQ(text.size(), size);
        const bool fits = size <= Json::MaxOrderedBytes;

        nlohmann::ordered_json value = 42;
        std::string error;
        EXPECT_EQ(Json::parse(text, value, &error), fits) << size;
        EXPECT_EQ(error, fits ? "" : limit) << size;
        // A refused parse leaves a null target, whose size is 0, in place of 42; the accepted one
        // holds all 2000 members.
        EXPECT_EQ(value.size(), fits ? 2000u : 0u) << size;

        std::istringstream in(text);
        nlohmann::ordered_json first;
        if (fits) {
            EXPECT_NO_THROW(Json::readFirst(in, first));
            EXPECT_EQ(first, value);
        } else {
            try {
                Json::readFirst(in, first);
                ADD_FAILURE() << "read a stream past the limit";
            } catch (const nlohmann::json::parse_error& e) {
                EXPECT_NE(std::string(e.what()).find(limit), std::string::npos) << e.what();
            }
        }

        nlohmann::json sorted;
        // The sorted type takes the over-limit text too, since the bound applies only to ordered
        // values.
        EXPECT_TRUE(Json::parse(text, sorted)) << size;
    }
}

// What a parse drops of a text: the path of a member named twice, and of an
// integer too large to be kept exactly.
TEST(Json, LossesOfAParseAreFoundByPath) {
    struct Case {
        std::string text;
        std::string duplicate;
        std::string inexact; // "-" for none
    };
    // Paths join keys and array indices with '/', so the second element's repeated x is "1/x"; an
    // empty inexact path means the top-level value, as for the lone negative integer.
    const Case cases[] = {
        {R"({"a": 1, "a": 2})", "a", "-"},
        {R"({"a": {"b": 1, "c": [2, 3], "b": 2}})", "a/b", "-"},
        {R"([{"x": 1}, {"x": 1, "y": 0, "x": 2}])", "1/x", "-"},
        {R"({"a": 1, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})", "", "-"},
        {R"({"n": [1, [], {}, 18446744073709551616]})", "", "n/3"},
        {R"(-9223372036854775809)", "", ""},
        {R"({"n": 18446744073709551615, "m": -9223372036854775808, "f": 1e20, "g": 2.5})", "", "-"},
        {R"({"a": 1, "a": )", "", "-"}, // not JSON: nothing to say
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Json::duplicateKey(c.text), c.duplicate) << c.text;
        std::string path, number;
        const bool inexact = Json::inexactInteger(c.text, path, number);
        EXPECT_EQ(inexact, c.inexact != "-") << c.text;
        if (inexact) {
            EXPECT_EQ(path, c.inexact) << c.text;
        }
    }
    // Text past the depth bound yields an empty path, as text that does not parse does.
    EXPECT_EQ(Json::duplicateKey(nestedText(Json::MaxDepth + 1, "{\"a\":", "}", "1")), "");
}

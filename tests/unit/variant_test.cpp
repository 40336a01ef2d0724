/*
 * Unit tests for Variant, a value kept as text plus a type tag, and VariantMap, a flat map whose
 * '/'-separated keys stand for paths in a JSON document. The tests check text conversions,
 * equality, and the JSON path both ways: fromJson flattens a document into path keys, toJson and
 * Variant(map) compose those keys back into nested JSON, and toMap or get re-read that JSON. Small
 * helpers build maps from entry lists, print maps as "key=text:type" strings so failures are
 * readable, and turn the json exception kinds that the tests expect into comparable enum values.
 */
#include "Variant.h"

#include "Json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entry = std::pair<std::string, Variant>;

// Entries are assigned through operator[] in list order, so a repeated key keeps its last value.
VariantMap makeMap(const std::vector<Entry>& entries) {
    VariantMap map;
    for (const Entry& entry : entries)
        map[entry.first] = entry.second;
    return map;
}

// The entries of a map as (key, text, type) triples, for readable failures.
std::vector<std::string> describe(const VariantMap& map) {
    std::vector<std::string> out;
    // The expected vectors in the tests list keys in sorted order, which is the order keys()
    // yields; the trailing number is the Type enumerator printed as an integer.
    for (const std::string& key : map.keys()) {
        Variant value = map.get(key);
        out.push_back(key + "=" + value.toString() + ":" + std::to_string(value.type()));
    }
    return out;
}

// Names the outcome of a call so that a table of cases can compare it with EXPECT_EQ.
enum class Throws { Nothing, TypeError, OutOfRange, ParseError };

// Only the three json exception kinds are mapped; any other exception escapes and fails the
// calling test.
Throws caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const json::type_error&) {
        return Throws::TypeError;
    } catch (const json::out_of_range&) {
        return Throws::OutOfRange;
    } catch (const json::parse_error&) {
        return Throws::ParseError;
    }
    return Throws::Nothing;
}

} // namespace

TEST(Variant, EqualityNeedsSameTextAndType) {
    struct Case {
        Variant a, b;
        bool equal;
    };
    // Equality needs both the text and the type to match: Variant(5) equals "5" tagged Int, but
    // Variant("1") is Text and differs from Int 1, and an Invalid value differs from empty Text.
    const Case cases[] = {
        {Variant(), Variant(""), false},
        {Variant(5), Variant("5", Variant::Int), true},
        {Variant("1"), Variant(1), false},
        {Variant(true), Variant("true", Variant::Bool), true},
        {Variant(true), Variant("1", Variant::Bool), false},
        {Variant(), Variant(), true},
        {Variant(std::string("a")), Variant("a"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.toString() << " vs " << c.b.toString();
        EXPECT_EQ(c.a != c.b, !c.equal) << c.a.toString() << " vs " << c.b.toString();
    }
}

TEST(Variant, ConversionsReadTheText) {
    struct Case {
        const char* text;
        int32_t asInt;
        uint32_t asUInt;
        bool asBool;
        double asDouble;
    };
    // Reading is by the text alone, whatever the tag: "0x1f" is 31 and "010" is octal 8 as an
    // integer, yet 10.0 as a double, and "08" stops at the 8, giving integer 0 but double 8.0.
    // Integers wrap modulo 2^32, so 4294967297 - 4294967296 = 1, and 2147483648 reads as
    // INT32_MIN. Only "yes" and "1" count as true.
    const Case cases[] = {
        {"0x1f", 31, 31u, false, 0.0},
        {"08", 0, 0u, false, 8.0},
        {"010", 8, 8u, false, 10.0},
        {"abc", 0, 0u, false, 0.0},
        {"yes", 0, 0u, true, 0.0},
        {"-1", -1, 4294967295u, false, -1.0},
        {"4294967295", -1, 4294967295u, false, 4294967295.0},
        {"4294967297", 1, 1u, false, 4294967297.0},
        {"2147483648", INT32_MIN, 2147483648u, false, 2147483648.0},
        {"3.5", 3, 3u, false, 3.5},
        {"1", 1, 1u, true, 1.0},
        {"", 0, 0u, false, 0.0},
    };
    for (const Case& c : cases) {
        // Each case runs under three tags to show that the tag has no effect on conversion.
        for (Variant::Type type : {Variant::Text, Variant::Int, Variant::UInt}) {
            Variant v(c.text, type);
            EXPECT_EQ(v.toInt(), c.asInt) << c.text;
            EXPECT_EQ(static_cast<int32_t>(v), c.asInt) << c.text;
            EXPECT_EQ(v.toUInt(), c.asUInt) << c.text;
            EXPECT_EQ(v.toBool(), c.asBool) << c.text;
            EXPECT_DOUBLE_EQ(v.toDouble(), c.asDouble) << c.text;
            // The string conversion hands back the stored text unchanged.
            EXPECT_EQ(std::string(v), c.text);
        }
    }
}

TEST(Variant, ConstructionAndAssignmentSetTextAndType) {
    struct Case {
        std::function<Variant()> make;
        const char* text;
        Variant::Type type;
    };
    // Doubles print with the fewest digits that read back as the same value, so 1e-7 shows as
    // "1e-07" and 2592000.0 shows without a fraction. A null char pointer gives empty Text rather
    // than Invalid.
    const Case cases[] = {
        {[] { return Variant(); }, "", Variant::Invalid},
        {[] { return Variant(-7); }, "-7", Variant::Int},
        {[] { return Variant(false); }, "false", Variant::Bool},
        {[] { return Variant(static_cast<const char*>(nullptr)); }, "", Variant::Text},
        {[] { return Variant("3", Variant::Double); }, "3", Variant::Double},
        {[] {
             Variant v(1);
             v = 0.1;
             return v;
         },
         "0.1", Variant::Double},
        {[] {
             Variant v;
             v = 1e-7;
             return v;
         },
         "1e-07", Variant::Double},
        {[] {
             Variant v;
             v = 3.14159265;
             return v;
         },
         "3.14159265", Variant::Double},
        // Every digit that the double needs to read back as itself.
        {[] {
             Variant v;
             v = 3.141592653589793;
             return v;
         },
         "3.141592653589793", Variant::Double},
        {[] {
             Variant v;
             v = 2592000.0;
             return v;
         },
         "2592000", Variant::Double},
        {[] {
             Variant v;
             v = INT32_MIN;
             return v;
         },
         "-2147483648", Variant::Int},
        {[] {
             Variant v;
             v = UINT32_MAX;
             return v;
         },
         "4294967295", Variant::UInt},
        {[] {
             Variant v(5);
             v = true;
             return v;
         },
         "true", Variant::Bool},
        {[] {
             // A literal must not turn into the bool "true".
             Variant v(5);
             v = "text";
             return v;
         },
         "text", Variant::Text},
        {[] {
             Variant v(true);
             v = std::string("s");
             return v;
         },
         "s", Variant::Text},
        {[] {
             Variant v;
             v = Variant("9", Variant::UInt);
             return v;
         },
         "9", Variant::UInt},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        Variant v = cases[i].make();
        EXPECT_EQ(v.toString(), cases[i].text) << "case " << i;
        EXPECT_EQ(v.type(), cases[i].type) << "case " << i;
    }
}

TEST(Variant, MapValuesCarryCompactJson) {
    // Keys are split on '/': "y/z" becomes a nested object and "l/0" becomes element 0 of an
    // array, and the map's text is compact JSON with its members sorted by key.
    VariantMap map = makeMap({{"x", Variant(1)}, {"y/z", Variant(true)}, {"l/0", Variant("a")}});
    Variant value(map);
    EXPECT_EQ(value.type(), Variant::Map);
    EXPECT_EQ(value.toString(), R"({"l":["a"],"x":1,"y":{"z":true}})");
    // The entries come back by parsing that text, so the non-negative Int 1 returns tagged UInt,
    // as a JSON number read back carries that type.
    EXPECT_FALSE(value.toMap() != makeMap({{"l/0", Variant("a")},
                                           {"x", Variant("1", Variant::UInt)},
                                           {"y/z", Variant(true)}}))
        << ::testing::PrintToString(describe(value.toMap()));

    // Only map values give entries.
    EXPECT_EQ(Variant(R"({"a":1})").toMap().size(), 0u);
    EXPECT_EQ(Variant().toMap().size(), 0u);
    // Text tagged Map that does not parse throws a parse_error from toMap instead of yielding an
    // empty map.
    EXPECT_EQ(caught([] { Variant("{oops", Variant::Map).toMap(); }), Throws::ParseError);
    // Brackets nested 65 deep are more than the parser accepts, so even well-formed text fails to
    // parse.
    EXPECT_EQ(
        caught([] { Variant(std::string(65, '[') + std::string(65, ']'), Variant::Map).toMap(); }),
        Throws::ParseError);
}

TEST(VariantMap, FromJsonFlattensLeaves) {
    struct Case {
        const char* document;
        std::vector<std::string> entries;
    };
    // Big integers wrap as in the conversions above (4294967297 becomes 1). Null members, empty
    // objects and empty arrays leave no entry, array elements get their index as the key, and a
    // lone scalar is stored under the empty key.
    const Case cases[] = {
        {R"({"n": 4294967297})", {"n=1:3"}},
        {R"({"n": -1})", {"n=-1:2"}},
        {R"({"n": -4294967297})", {"n=-1:2"}},
        {R"({"pi": 3.14159265, "t": true, "s": "x"})", {"pi=3.14159265:4", "s=x:1", "t=true:5"}},
        // Doubles keep every digit they need, however large or small.
        {R"({"n": 0.123456789, "m": 1234567.0, "p": 18446744073709551616})",
         {"m=1234567:4", "n=0.123456789:4", "p=18446744073709551616:4"}},
        {R"({"a": null, "b": {}, "c": []})", {}},
        {R"({"mqtt": {"username": "u", "keepAliveSec": 20}, "clock": {"sources": ["gps", "ntp"]}})",
         {"clock/sources/0=gps:1", "clock/sources/1=ntp:1", "mqtt/keepAliveSec=20:3",
          "mqtt/username=u:1"}},
        {R"(["a", {"b": false}, [7]])", {"0=a:1", "1/b=false:5", "2/0=7:3"}},
        {R"("alone")", {"=alone:1"}},
        {"null", {}},
    };
    for (const Case& c : cases) {
        // The stale entry is expected gone, so fromJson replaces the map's contents rather than
        // merging into them.
        VariantMap map = makeMap({{"stale", Variant("gone")}});
        map.fromJson(json::parse(c.document));
        EXPECT_EQ(describe(map), c.entries) << c.document;
    }
}

// Members flatten in the document's order, so of two with one path the later
// wins: as written for a text read in order, by key for a `json` object.
TEST(VariantMap, LaterOfTwoMembersWithOnePathWins) {
    struct Case {
        const char* document;
        std::vector<std::string> inOrder;
        std::vector<std::string> byKey;
    };
    // For the second case, ordered_json keeps "a" last, so its b=1 wins, while json sorts "a"
    // before "a/b", so 2 wins; the third case behaves the same way with "s" and "s/0".
    const Case cases[] = {
        {R"({"a": {"b": 1}, "a/b": 2})", {"a/b=2:3"}, {"a/b=2:3"}},
        {R"({"a/b": 2, "a": {"b": 1}})", {"a/b=1:3"}, {"a/b=2:3"}},
        {R"({"s/0": "y", "s": ["x", "z"]})", {"s/0=x:1", "s/1=z:1"}, {"s/0=y:1", "s/1=z:1"}},
        {R"([{"x": true}, {"y": 1}])", {"0/x=true:5", "1/y=1:3"}, {"0/x=true:5", "1/y=1:3"}},
    };
    for (const Case& c : cases) {
        VariantMap map;
        map.fromJson(nlohmann::ordered_json::parse(c.document));
        EXPECT_EQ(describe(map), c.inOrder) << c.document;
        map.fromJson(json::parse(c.document));
        EXPECT_EQ(describe(map), c.byKey) << c.document;
    }
}

TEST(VariantMap, ToJsonComposesByPath) {
    struct Case {
        std::vector<Entry> entries;
        const char* expected; // compact JSON, or null when it throws
        Throws throws;
    };
    // Nested deeper than the parser takes: no document.
    const std::string deepText = [] {
        std::string text;
        for (int i = 0; i < 65; ++i)
            text += "{\"a\":";
        return text + "1" + std::string(65, '}');
    }();
    const std::string deepAsText = json{{"x", deepText}}.dump();
    // Numeric components make arrays padded with null up to the index, and "010" is read as octal
    // 8. Empty components from doubled or edge slashes are skipped. Text that parses as a JSON
    // object is embedded as an object, while other text, arrays included, stays a string. Invalid
    // values become null and an empty map becomes null.
    const Case cases[] = {
        {{{"list/0", Variant("x")}, {"list/1", Variant("y")}},
         R"({"list":["x","y"]})",
         Throws::Nothing},
        {{{"10", Variant("a")}},
         R"([null,null,null,null,null,null,null,null,null,null,"a"])",
         Throws::Nothing},
        {{{"clock/sources/2", Variant("tb")}},
         R"({"clock":{"sources":[null,null,"tb"]}})",
         Throws::Nothing},
        {{{"l/010", Variant("e")}},
         R"({"l":[null,null,null,null,null,null,null,null,"e"]})",
         Throws::Nothing},
        {{{"a//b", Variant(1)}, {"/a/c/", Variant(2)}}, R"({"a":{"b":1,"c":2}})", Throws::Nothing},
        {{{"l/0/name", Variant("n")}, {"l/0/on", Variant(true)}},
         R"({"l":[{"name":"n","on":true}]})",
         Throws::Nothing},
        {{{"x", Variant(R"({"k": [1, 2]})")}}, R"({"x":{"k":[1,2]}})", Throws::Nothing},
        {{{"x", Variant("{not json")}}, R"({"x":"{not json"})", Throws::Nothing},
        {{{"x", Variant("[1,2]")}}, R"({"x":"[1,2]"})", Throws::Nothing},
        {{{"i", Variant(-5)},
          {"u", Variant("4294967295", Variant::UInt)},
          {"d", Variant("2.5", Variant::Double)},
          {"b", Variant("yes", Variant::Bool)},
          {"m", Variant("[1,{}]", Variant::Map)},
          {"z", Variant()}},
         R"({"b":true,"d":2.5,"i":-5,"m":[1,{}],"u":4294967295,"z":null})",
         Throws::Nothing},
        {{}, "null", Throws::Nothing},
        {{{"a", Variant("1")}, {"a/b", Variant("2")}}, nullptr, Throws::TypeError},
        {{{"a/0", Variant("1")}, {"a/b", Variant("2")}}, nullptr, Throws::TypeError},
        {{{"a/b", Variant("1")}, {"a/b/0", Variant("2")}}, nullptr, Throws::TypeError},
        {{{"a/-1", Variant("x")}}, nullptr, Throws::OutOfRange},
        {{{"a/65536", Variant("x")}}, nullptr, Throws::OutOfRange},
        {{{"a/99999999999999999999", Variant("x")}}, nullptr, Throws::OutOfRange},
        {{{"a/4294967296", Variant("x")}}, nullptr, Throws::OutOfRange},
        {{{"m", Variant("{", Variant::Map)}}, nullptr, Throws::ParseError},
        {{{"x", Variant(deepText)}}, deepAsText.c_str(), Throws::Nothing},
        {{{"m", Variant(deepText, Variant::Map)}}, nullptr, Throws::ParseError},
    };
    for (const Case& c : cases) {
        VariantMap map = makeMap(c.entries);
        std::string context = ::testing::PrintToString(describe(map));
        json result;
        // The result is only assigned when toJson returns, so cases that throw have nothing to
        // compare and leave expected null.
        EXPECT_EQ(caught([&] { result = map.toJson(); }), c.throws) << context;
        if (c.expected) {
            EXPECT_EQ(result.dump(), c.expected) << context;
        }
    }
}

// Index 65535 is the highest accepted and forces an array of 65536 elements.
TEST(VariantMap, LargestArrayIndexIsAccepted) {
    VariantMap map = makeMap({{"a/65535", Variant("last")}});
    json result = map.toJson();
    ASSERT_EQ(result["a"].size(), 65536u);
    EXPECT_EQ(result["a"][65535], "last");
}

// Keys may hold '/', so a shallow document can name a path too deep to
// compose back into a document that parses.
TEST(VariantMap, PathsDeeperThanAParseAllowsAreRefused) {
    auto path = [](int components) {
        std::string text = "k";
        for (int i = 1; i < components; ++i)
            text += "/k";
        return text;
    };
    // A path of limit components is the deepest that fromJson keeps; an array leaf adds one level,
    // so it fits only under a path of limit - 1 components.
    const int limit = Json::MaxDepth;
    struct Case {
        json document;
        Throws throws;
    };
    const Case cases[] = {
        {json{{path(limit), 1}}, Throws::Nothing},
        {json{{path(limit + 1), 1}}, Throws::OutOfRange},
        {json{{path(limit - 1), json::array({1})}}, Throws::Nothing},
        {json{{path(limit), json::array({1})}}, Throws::OutOfRange},
        {json{{path(130000), 1}}, Throws::OutOfRange},
    };
    for (const Case& c : cases) {
        VariantMap map;
        EXPECT_EQ(caught([&] { map.fromJson(c.document); }), c.throws) << c.document.dump();
        if (c.throws == Throws::Nothing) {
            // What was kept comes back through a parse.
            Variant stored(map);
            EXPECT_EQ(stored.toMap().toJson(), map.toJson());
        }
    }
}

TEST(VariantMap, GetExactEntryOrSubtree) {
    VariantMap map = makeMap({{"a/b", Variant(1)},
                              {"a/c/d", Variant("x")},
                              {"ab/c", Variant("other")},
                              {"e", Variant("leaf")},
                              {"e/f", Variant("below")}});

    // With no exact entry, get composes the entries under the prefix into a Map value; "ab/c" is
    // left out because the match is by whole path components.
    Variant a = map.get("a");
    EXPECT_EQ(a.type(), Variant::Map);
    EXPECT_EQ(a.toString(), R"({"b":1,"c":{"d":"x"}})");

    // An exact entry wins over the entries below it, so "e" gives the leaf and not a subtree
    // containing "f".
    EXPECT_EQ(map.get("e"), Variant("leaf"));
    EXPECT_EQ(map.get("a/c"), Variant(R"({"d":"x"})", Variant::Map));
    EXPECT_EQ(map.get("z"), Variant());
    // A path below a leaf is not an entry and not a prefix, so the result is an Invalid value.
    EXPECT_EQ(map.get("a/b/c"), Variant());
    EXPECT_EQ(map.size(), 5u); // reading never inserts

    // operator[] does insert, as an invalid value.
    EXPECT_EQ(map["new"].type(), Variant::Invalid);
    EXPECT_EQ(map.size(), 6u);
}

TEST(VariantMap, SetSpreadsMapValues) {
    VariantMap inner = makeMap({{"x", Variant(1)}, {"y/z", Variant(true)}});
    VariantMap map = makeMap({{"n/keep", Variant("k")}, {"n/x", Variant("old")}});
    // A Map value is spread into entries under the key: "n/x" is overwritten, "n/keep" is kept,
    // and x carries the type it gets from being read back out of JSON.
    map.set("n", Variant(inner));
    EXPECT_EQ(describe(map), (std::vector<std::string>{"n/keep=k:1", "n/x=1:3", "n/y/z=true:5"}));

    // A value that is not a Map is stored exactly as given.
    map.set("n/keep", Variant(2));
    EXPECT_EQ(map.get("n/keep"), Variant(2));
}

TEST(VariantMap, InequalityWalksKeysAndValues) {
    VariantMap base = makeMap({{"a", Variant(1)}, {"b", Variant("x")}});
    struct Case {
        VariantMap other;
        bool differs;
    };
    // Maps differ when an entry is missing, when a key differs, or when a value differs in text or
    // in type.
    const Case cases[] = {
        {makeMap({{"a", Variant(1)}, {"b", Variant("x")}}), false},
        {makeMap({{"a", Variant(1)}}), true},
        {makeMap({{"a", Variant("1")}, {"b", Variant("x")}}), true},
        {makeMap({{"a", Variant(1)}, {"c", Variant("x")}}), true},
        {makeMap({{"a", Variant(1)}, {"b", Variant("y")}}), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base != c.other, c.differs) << ::testing::PrintToString(describe(c.other));
}

TEST(VariantMap, RoundTripThroughJsonText) {
    VariantMap map = makeMap({{"s", Variant("text")},
                              {"flag", Variant(false)},
                              {"neg", Variant(INT32_MIN)},
                              {"max", Variant("4294967295", Variant::UInt)},
                              {"list/0", Variant("a")},
                              {"list/1", Variant(true)},
                              {"deep/x/y", Variant("z")}});
    VariantMap back;
    // The round trip goes through dumped text, so INT32_MIN, the UInt maximum, the list and the
    // nested path all have to survive being serialised.
    back.fromJson(json::parse(map.toJson().dump()));
    EXPECT_FALSE(back != map) << ::testing::PrintToString(describe(back));

    // A non-negative int comes back with the same text as an unsigned value.
    VariantMap ints = makeMap({{"n", Variant(20)}});
    back.fromJson(json::parse(ints.toJson().dump()));
    EXPECT_EQ(back.get("n"), Variant("20", Variant::UInt));

    // Doubles come back as the same number, however many digits it takes.
    const json doubles = json::parse(R"({"a": 0.123456789, "b": 1234567.5, "c": 3.141592653589793,
                                         "d": 1.8446744073709552e+19, "e": 1e-7, "f": 2592000.0})");
    back.fromJson(doubles);
    // Compared as json, so each double only needs to come back as an equal number, not with the
    // same text.
    EXPECT_EQ(back.toJson(), doubles);
}

TEST(VariantMap, DocumentTextBecomesEntriesAfterReload) {
    // The text member is embedded as an object in the document, and fromJson then flattens that
    // object into entries, so the single text value becomes two path keys.
    VariantMap map = makeMap({{"x", Variant(R"({"k": 1, "l": ["a"]})")}});
    json document = map.toJson();
    EXPECT_EQ(document.dump(), R"({"x":{"k":1,"l":["a"]}})");
    map.fromJson(document);
    EXPECT_EQ(describe(map), (std::vector<std::string>{"x/k=1:3", "x/l/0=a:1"}));
}

TEST(VariantJson, ToJsonGivesTypedValues) {
    EXPECT_EQ(json(Variant(-3)).dump(), "-3");
    EXPECT_EQ(json(Variant("7", Variant::UInt)).dump(), "7");
    EXPECT_EQ(json(Variant("x")).dump(), "\"x\"");
    EXPECT_TRUE(json(Variant()).is_null());
    // A tag outside the known types converts to null, the same as Invalid.
    EXPECT_TRUE(json(Variant("9", static_cast<Variant::Type>(42))).is_null());
}

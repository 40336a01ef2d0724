/*
 * Table-driven tests for a device profile that is built from a JSON file of mapping rows, each row
 * being kind, key, topic pattern and payload path. The tests cover turning device messages into
 * values grouped by kind, reading payload values by slash path, turning shared attributes into
 * per-topic set messages, and turning RPC calls into request messages. Each case writes a fresh
 * profile file through the fixture, builds a Profile from it and compares the returned JSON with
 * the expected value.
 */
#include "DeviceProfile.h"
#include "Rig.h"

#include <gtest/gtest.h>

using Device::Profile;

namespace {

class TransformTest : public rig::RigTest {
protected:
    // Writes a minimal profile with fixed name, key, secret, policy and a 60-second interval.
    // Passing null leaves the data member out entirely, which DataValueTable uses because it needs
    // no rows. The expectations show "A1" wherever a topic contains $deviceUuid.
    std::unique_ptr<Profile> withRows(const json& rows) {
        json doc = {{"name", "n"},
                    {"deviceKey", "k"},
                    {"deviceSecret", "s"},
                    {"updatePolicy", "p"},
                    {"updateIntervalSec", 60}};
        if (!rows.is_null())
            doc["data"] = rows;
        rig::writeFile(path("profile.json"), doc.dump());
        return std::make_unique<Profile>(path("profile.json"), "A1");
    }
};

} // namespace

TEST_F(TransformTest, DeviceMessageTable) {
    struct Case {
        const char* what;
        json rows;
        std::string topic;
        json payload;
        json expected;
    };
    // Output groups values first by kind, then by key. A missing value is "" for a client
    // attribute but null for telemetry. In "$params./id", the text after "$params." is a JSON
    // pointer into the payload whose value is dumped into the key, so a string keeps its quotes. A
    // bare "$params." takes the whole payload, as in "w_5".
    const Case cases[] = {
        {"paths into members and arrays",
         {{"telemetry", "temp", "dev/data", "t"}, {"telemetry", "hum", "dev/data", "h/1"}},
         "dev/data",
         {{"t", 21.5}, {"h", {40, 41}}},
         {{"telemetry", {{"hum", 41}, {"temp", 21.5}}}}},
        {"a missing value: \"\" for a client attribute, null for telemetry",
         {{"client_attribute", "fw", "dev/data", "fw"}, {"telemetry", "t", "dev/data", "t"}},
         "dev/data",
         {{"x", 1}},
         {{"client_attribute", {{"fw", ""}}}, {"telemetry", {{"t", nullptr}}}}},
        {"a key from the payload, longest pointer first",
         {{"telemetry", "temp_$params./id", "dev/data", "t"},
          {"telemetry", "x_$params./idx", "dev/data", "t"},
          {"telemetry", "y_$(/id)", "dev/data", "t"}},
         "dev/data",
         {{"id", 3}, {"idx", 4}, {"t", 1}},
         {{"telemetry", {{"temp_3", 1}, {"x_4", 1}, {"y_3", 1}}}}},
        {"a string from the payload keeps its quotes",
         {{"telemetry", "t_$params./name", "dev/data", "t"}},
         "dev/data",
         {{"name", "a"}, {"t", 1}},
         {{"telemetry", {{"t_\"a\"", 1}}}}},
        {"no matching row gives null",
         {{"telemetry", "t", "dev/data", "t"}},
         "dev/other",
         {{"t", 1}},
         json()},
        {"a path with a leading slash reads the member, an empty path the whole payload",
         {{"client_attribute", "led", "dev/+/state", "/led"},
          {"telemetry", "all", "dev/+/state", ""}},
         "dev/7/state",
         {{"led", true}},
         {{"client_attribute", {{"led", true}}}, {"telemetry", {{"all", {{"led", true}}}}}}},
        {"a later row with the same kind and key wins",
         {{"telemetry", "t", "dev/data", "a"}, {"telemetry", "t", "dev/data", "b"}},
         "dev/data",
         {{"a", 1}, {"b", 2}},
         {{"telemetry", {{"t", 2}}}}},
        {"any other kind is a group of its own",
         {{"rpc", "r", "dev/data", "a"}, {"custom", "c", "dev/data", "a"}},
         "dev/data",
         {{"a", 1}},
         {{"rpc", {{"r", 1}}}, {"custom", {{"c", 1}}}}},
        {"a primitive payload",
         {{"telemetry", "v", "dev/data", ""}, {"telemetry", "w_$params.", "dev/data", ""}},
         "dev/data",
         5,
         {{"telemetry", {{"v", 5}, {"w_5", 5}}}}},
        {"a payload that was not JSON reads null everywhere",
         {{"telemetry", "t", "dev/data", "t"}, {"client_attribute", "c", "dev/data", "c"}},
         "dev/data",
         json(),
         {{"telemetry", {{"t", nullptr}}}, {"client_attribute", {{"c", ""}}}}},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case description, since the loop would otherwise report
        // every case from the same line.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(withRows(c.rows)->transform(c.topic, c.payload), c.expected);
    }
}

TEST_F(TransformTest, DataValueTable) {
    auto profile = withRows(json());
    const json payload = {{"t", 5},
                          {"list", {7, 8, 9, 10, 11, 12, 13, 14, 15}},
                          {"a", {{"b", "x"}, {"n", nullptr}}},
                          {"s", "text"},
                          {"f", false}};
    struct Case {
        std::string path;
        json expected;
    };
    // Empty segments are skipped, so "/t/" and "a//b" read like "t" and "a/b". Array indices read
    // like C integer literals: "0x1" is index 1 giving 8, "010" is octal 8 giving 15, and "x"
    // reads as 0 giving 7. Index 9 is past the nine elements and -1 is negative, so both give
    // null.
    const Case cases[] = {
        {"t", 5},
        {"/t/", 5},
        {"a//b", "x"},
        {"", payload},
        {"/", payload},
        {"list/0x1", 8},
        {"list/010", 15},
        {"list/5", 12},
        {"list/9", json()},
        {"list/-1", json()},
        {"list/x", 7},
        {"missing", json()},
        {"missing/deeper/still", json()},
        {"a/n/deeper", json()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(profile->dataValue(payload, c.path), c.expected) << c.path;

    // Stepping below a number, string or boolean throws json::type_error rather than giving null.
    // A null along the way, as in "a/n/deeper", or a null payload still gives null.
    for (const char* into : {"t/x", "s/0", "f/x", "list/0/x"})
        EXPECT_THROW(profile->dataValue(payload, into), json::type_error) << into;
    EXPECT_EQ(profile->dataValue(json(), "a/b"), json());
    // The same type_error is expected to propagate out of transform when a row's path steps into a
    // number.
    EXPECT_THROW(
        withRows({{"telemetry", "t", "dev/data", "t/x"}})->transform("dev/data", {{"t", 5}}),
        json::type_error);
}

TEST_F(TransformTest, SharedAttributesTable) {
    struct Case {
        const char* what;
        json rows;
        json attributes;
        json expected;
    };
    // Each row's topic gets "/set" appended, and each attribute value is nested under its row's
    // path split on slashes. Rows whose topic holds a "+" wildcard, rows of any other kind, and
    // attributes with no row are all left out. When nothing is left, the result is null.
    const Case cases[] = {
        {"values nest under their paths, attributes in key order",
         {{"shared_attribute", "interval", "dev/cfg", "timing/interval"},
          {"shared_attribute", "led", "dev/cfg", "led"}},
         {{"interval", 30}, {"led", {{"on", true}}}},
         {{"dev/cfg/set", {{"led", {{"on", true}}}, {"timing", {{"interval", 30}}}}}}},
        {"an empty object becomes null at the path",
         {{"shared_attribute", "c", "dev/cfg", "cfg"}},
         {{"c", json::object()}},
         {{"dev/cfg/set", {{"cfg", nullptr}}}}},
        {"a path with a leading slash lands under an empty key",
         {{"shared_attribute", "led", "dev/cfg", "/led"}},
         {{"led", 1}},
         {{"dev/cfg/set", {{"", {{"led", 1}}}}}}},
        {"arrays come back as arrays",
         {{"shared_attribute", "list", "dev/cfg", "l"}},
         {{"list", {1, {{"a", 2}}}}},
         {{"dev/cfg/set", {{"l", {1, {{"a", 2}}}}}}}},
        {"a topic per row, with the device UUID",
         {{"shared_attribute", "a", "dev/$deviceUuid/x", "a"},
          {"shared_attribute", "b", "dev/y", "b"}},
         {{"a", "on"}, {"b", false}},
         {{"dev/A1/x/set", {{"a", "on"}}}, {"dev/y/set", {{"b", false}}}}},
        {"attributes without a plain shared-attribute row are skipped",
         {{"shared_attribute", "a", "dev/+/x", "a"},
          {"telemetry", "b", "dev/y", "b"},
          {"shared_attribute", "c", "dev/z", "c"}},
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}},
         {{"dev/z/set", {{"c", 3}}}}},
        {"nothing matched gives null",
         {{"shared_attribute", "a", "dev/x", "a"}},
         {{"b", 1}},
         json()},
        {"attributes that are not an object give null",
         {{"shared_attribute", "0", "dev/x", "a"}},
         json::array({1}),
         json()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(withRows(c.rows)->transform(c.attributes), c.expected);
    }

    // A path that would nest the message deeper than any parsed value.
    std::string deep = "a";
    // 100001 segments are expected to exceed the library's nesting limit and surface as
    // std::out_of_range.
    for (int i = 0; i < 100000; ++i)
        deep += "/a";
    EXPECT_THROW(withRows({{"shared_attribute", "x", "dev/x", deep}})->transform({{"x", 1}}),
                 std::out_of_range);
    std::string deepest = "a";
    // 64 segments in all must still build, and flattening must give back a single pointer
    // "/a/.../a" holding 1, proving the nesting is exact.
    for (int i = 1; i < 64; ++i)
        deepest += "/a";
    json set = withRows({{"shared_attribute", "x", "dev/x", deepest}})->transform({{"x", 1}});
    EXPECT_EQ(set["dev/x/set"].flatten(), json({{"/" + deepest, 1}}));
}

TEST_F(TransformTest, RpcTable) {
    // The second "reboot" row repeats a method, and the cases expect the first row's topic
    // "dev/cmd" to win. The telemetry row must not answer an RPC.
    auto profile = withRows({{"rpc", "reboot", "dev/cmd", ""},
                             {"rpc", "led", "dev/$deviceUuid/led/$params.n", ""},
                             {"rpc", "say", "dev/say/$params.text", ""},
                             {"rpc", "reboot", "dev/other", ""},
                             {"telemetry", "ping", "dev/ping", ""}});
    struct Case {
        std::string method, rpcId;
        json params;
        json expected;
    };
    // The request topic is the row's topic with $deviceUuid and $params substitutions applied,
    // followed by "/request/" and the RPC id, and the params are the message body. "$params.text"
    // dumps the string with its quotes. A method with no rpc row gives null.
    const Case cases[] = {
        {"reboot", "12", {{"delay", 5}}, {{"dev/cmd/request/12", {{"delay", 5}}}}},
        {"reboot", "5", json::object(), {{"dev/cmd/request/5", json::object()}}},
        {"led", "1", {{"n", 2}}, {{"dev/A1/led/2/request/1", {{"n", 2}}}}},
        {"say", "2", {{"text", "hi"}}, {{"dev/say/\"hi\"/request/2", {{"text", "hi"}}}}},
        {"ping", "3", json::object(), json()},
        {"unknown", "4", json::object(), json()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(profile->transformRpc(c.method, c.rpcId, c.params), c.expected) << c.method;
}

/*
 * Tests Device::Profile, a device profile kept both in memory and in a JSON file: five fields plus
 * "data" rows of four texts (kind, name, topic, path). At load time bad input is tolerated: a bad
 * row or value is left out, and an unreadable file falls back to defaults. fromJson instead checks
 * every member against ProfileFields and takes a change only after it has been saved through a
 * temporary file within maxFileBytes, emitting changed afterwards. ProfileTest gives each test its
 * own directory and helpers that write a file and load it. Later tests cover variable replacement,
 * subscription topics, topic matching and transform, a changed device uuid, lookup by name, and
 * concurrent access.
 */
#include "DeviceProfile.h"
#include "Json.h"
#include "ProfileFields.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>

using Device::Profile;

namespace {

// Keeps the order matchTopic returned, so the comparisons check order as well as content.
std::vector<std::string> names(const std::vector<Profile::Entry>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row.name);
    return out;
}

// The text of what the action threw, "" when it threw nothing.
std::string thrown(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Each test starts with a fresh profile directory under the rig's path, so files left by one test
// cannot affect another.
class ProfileTest : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        // Created before any test writes into it, since writeFile and save both need the folder to
        // exist.
        rig::makeDirs(profileDir());
    }
    // A directory of its own, so a left-over temporary file shows.
    std::string profileDir() const { return path("profile"); }
    std::string file() const { return profileDir() + "/profile.json"; }

    // Writes the bytes exactly as given, including invalid JSON, so the constructor reads
    // precisely this content.
    std::unique_ptr<Profile> load(const std::string& content, const std::string& uuid = "A1") {
        rig::writeFile(file(), content);
        return std::make_unique<Profile>(file(), uuid);
    }
    // Builds a valid profile with fixed fields and an interval of 60. A null rows argument leaves
    // "data" out entirely instead of writing null.
    std::unique_ptr<Profile> withRows(const json& rows, const std::string& uuid = "A1") {
        json doc = {{"name", "n"},
                    {"deviceKey", "k"},
                    {"deviceSecret", "s"},
                    {"updatePolicy", "p"},
                    {"updateIntervalSec", 60}};
        if (!rows.is_null())
            doc["data"] = rows;
        return load(doc.dump(), uuid);
    }
    // Lists the names in the directory other than "." and "..". If opendir fails, the loop
    // condition yields nullptr at once and the list stays empty.
    std::vector<std::string> dirEntries() const {
        std::vector<std::string> out;
        DIR* d = opendir(profileDir().c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                out.push_back(n);
        }
        if (d)
            closedir(d);
        return out;
    }
};

// What a Profile holds when no readable file exists: five fields and no "data" member.
const json kDefaults = {{"name", ""},
                        {"deviceKey", ""},
                        {"deviceSecret", ""},
                        {"updatePolicy", "default"},
                        {"updateIntervalSec", 60}};

} // namespace

TEST_F(ProfileTest, LoadTable) {
    struct Case {
        const char* what;
        const char* content; // nullptr: no file at all
        json expected;
    };
    // 65 nested empty arrays as the value of x. The case label says this is past the parser's
    // depth, so the whole file is dropped for kDefaults.
    const std::string tooDeep =
        R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"p","updateIntervalSec":5,
            "x":)" +
        std::string(65, '[') + std::string(65, ']') + "}";
    // Two levels of leniency show here: a bad row or a bad interval is left out on its own while
    // the rest loads, but trailing text, a non-object, an empty file or too deep a nesting drops
    // the whole file for kDefaults.
    const Case cases[] = {
        {"missing file keeps the defaults", nullptr, kDefaults},
        {"no data: five fields, no rows",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"p","updateIntervalSec":5})",
         {{"name", "n"},
          {"deviceKey", "k"},
          {"deviceSecret", "s"},
          {"updatePolicy", "p"},
          {"updateIntervalSec", 5}}},
        {"no updatePolicy keeps its default, the rest is taken",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updateIntervalSec":5,
             "data":[["telemetry","t","dev/data","t"]]})",
         {{"name", "n"},
          {"deviceKey", "k"},
          {"deviceSecret", "s"},
          {"updatePolicy", "default"},
          {"updateIntervalSec", 5},
          {"data", {{"telemetry", "t", "dev/data", "t"}}}}},
        {"rows not of four texts are left out, each on its own",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"p","updateIntervalSec":5,
             "data":[["telemetry","t","dev/data"],"row",["rpc","r","dev/cmd","",9,"x"],
                     ["telemetry","u","dev/data","u"]]})",
         {{"name", "n"},
          {"deviceKey", "k"},
          {"deviceSecret", "s"},
          {"updatePolicy", "p"},
          {"updateIntervalSec", 5},
          {"data", {{"telemetry", "u", "dev/data", "u"}}}}},
        {"a row with a non-string is left out, the others stay",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"p","updateIntervalSec":5,
             "data":[["telemetry","t","dev/data","t"],["telemetry",1,"dev/data","u"],
                     ["telemetry","v","dev/data","v"]]})",
         {{"name", "n"},
          {"deviceKey", "k"},
          {"deviceSecret", "s"},
          {"updatePolicy", "p"},
          {"updateIntervalSec", 5},
          {"data", {{"telemetry", "t", "dev/data", "t"}, {"telemetry", "v", "dev/data", "v"}}}}},
        {"rows whose topics cannot be subscribed or published on are left out",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"p","updateIntervalSec":5,
             "data":[["telemetry","t","","t"],["rpc","led","app/#",""],["telemetry","a","a/b#",""],
                     ["rpc","ok","app/led",""]]})",
         {{"name", "n"},
          {"deviceKey", "k"},
          {"deviceSecret", "s"},
          {"updatePolicy", "p"},
          {"updateIntervalSec", 5},
          {"data", {{"rpc", "ok", "app/led", ""}}}}},
        {"a fraction is refused",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"p","updateIntervalSec":30.9})",
         {{"name", "n"},
          {"deviceKey", "k"},
          {"deviceSecret", "s"},
          {"updatePolicy", "p"},
          {"updateIntervalSec", 60}}},
        {"a number beyond the range is refused",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"p","updateIntervalSec":1e30})",
         {{"name", "n"},
          {"deviceKey", "k"},
          {"deviceSecret", "s"},
          {"updatePolicy", "p"},
          {"updateIntervalSec", 60}}},
        {"an interval as text is refused, the rows are taken",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"p","updateIntervalSec":"5",
             "data":[["telemetry","t","dev/data","t"]]})",
         {{"name", "n"},
          {"deviceKey", "k"},
          {"deviceSecret", "s"},
          {"updatePolicy", "p"},
          {"updateIntervalSec", 60},
          {"data", {{"telemetry", "t", "dev/data", "t"}}}}},
        {"no updateIntervalSec keeps its default, the rest and the rows are taken",
         R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"p",
             "data":[["telemetry","t","dev/data","t"]]})",
         {{"name", "n"},
          {"deviceKey", "k"},
          {"deviceSecret", "s"},
          {"updatePolicy", "p"},
          {"updateIntervalSec", 60},
          {"data", {{"telemetry", "t", "dev/data", "t"}}}}},
        {"a key written twice loads its last value",
         R"({"name":"first","name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"p",
             "updateIntervalSec":5})",
         {{"name", "n"},
          {"deviceKey", "k"},
          {"deviceSecret", "s"},
          {"updatePolicy", "p"},
          {"updateIntervalSec", 5}}},
        {"text after the document", R"({"name":"n"} x)", kDefaults},
        {"not an object", R"([["telemetry","t","dev/data","t"]])", kDefaults},
        {"empty file", "", kDefaults},
        {"nesting deeper than the parser takes", tooDeep.c_str(), kDefaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(file().c_str());
        if (c.content)
            rig::writeFile(file(), c.content);
        Profile profile(file(), "A1");
        EXPECT_EQ(profile.toJson(), c.expected);
        EXPECT_EQ(profile.deviceUuid(), "A1");
        // Every accessor must agree with toJson; for kDefaults the name is the empty text and the
        // interval 60.
        EXPECT_EQ(profile.name(), c.expected["name"]);
        EXPECT_EQ(profile.updateIntervalSec(), c.expected["updateIntervalSec"]);
        // With no rows, data() gives null rather than an empty array.
        EXPECT_EQ(profile.data(), c.expected.contains("data") ? c.expected["data"] : json());
    }
}

TEST_F(ProfileTest, SaveWritesExactBytesThroughATemporaryFile) {
    auto empty = withRows(json());
    ::chmod(file().c_str(), 0600);
    empty->save();
    // Keys are sorted, indentation is four spaces and a newline ends the file, the same form as
    // dump(4) + "\n" in FromJsonTable. Because there are no rows, there is no "data" key.
    EXPECT_EQ(rig::readFile(file()), "{\n"
                                     "    \"deviceKey\": \"k\",\n"
                                     "    \"deviceSecret\": \"s\",\n"
                                     "    \"name\": \"n\",\n"
                                     "    \"updateIntervalSec\": 60,\n"
                                     "    \"updatePolicy\": \"p\"\n"
                                     "}\n");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the secret's file keeps its mode";

    // The $deviceUuid placeholder is saved as written, not replaced by A1.
    auto rows = withRows(json::array({{"telemetry", "temp", "dev/$deviceUuid/data", "t"}}));
    rows->save();
    EXPECT_EQ(rig::readFile(file()), "{\n"
                                     "    \"data\": [\n"
                                     "        [\n"
                                     "            \"telemetry\",\n"
                                     "            \"temp\",\n"
                                     "            \"dev/$deviceUuid/data\",\n"
                                     "            \"t\"\n"
                                     "        ]\n"
                                     "    ],\n"
                                     "    \"deviceKey\": \"k\",\n"
                                     "    \"deviceSecret\": \"s\",\n"
                                     "    \"name\": \"n\",\n"
                                     "    \"updateIntervalSec\": 60,\n"
                                     "    \"updatePolicy\": \"p\"\n"
                                     "}\n");
    // The temporary file was renamed over profile.json, so only that name remains.
    EXPECT_EQ(dirEntries(), std::vector<std::string>{"profile.json"}) << "no temporary left";
    // Loading under a different uuid gives the same document, so the uuid is not part of what is
    // stored.
    EXPECT_EQ(Profile(file(), "B2").toJson(), rows->toJson());
}

TEST_F(ProfileTest, ChangeThatCannotBeSavedIsNotTaken) {
    auto profile = withRows(json::array({{"telemetry", "t", "dev/data", "t"}}));
    const json before = profile->toJson();
    int emitted = 0;
    profile->changed.connect([&] { ++emitted; });
    // Root writes through any mode: the folder itself goes.
    ASSERT_EQ(std::system(("rm -rf '" + profileDir() + "'").c_str()), 0);
    // The message names the file and the system's error text.
    EXPECT_EQ(rig::what([&] {
                  profile->fromJson({{"name", "x"}, {"data", json::array()}});
              }),
              "Could not save profile file " + file() + " (No such file or directory)");
    // Neither the name nor the emptied rows were taken, and nothing was emitted: a change is
    // applied only after its save succeeds.
    EXPECT_EQ(profile->toJson(), before);
    EXPECT_EQ(profile->data(), before["data"]);
    EXPECT_EQ(emitted, 0);
    // A failed save does not create the folder again.
    EXPECT_FALSE(rig::fileExists(profileDir()));
}

// A change is taken only where the next start reads it whole: a file one
// byte past what a start reads is refused, and the profile and file stay.
TEST_F(ProfileTest, ChangeLargerThanAStartReadsIsRefused) {
    auto profile = withRows(json::array({{"telemetry", "t", "dev/data", "t"}}));
    // A first save puts the profile's own dump in the file, so its size is the base that room is
    // measured from.
    profile->fromJson({{"name", "n2"}});
    // Bytes left under the limit. Padding the path with 'a' characters, which need no escaping,
    // grows the saved dump by exactly that many bytes. For example, with a 300-byte file and a
    // 1000-byte limit, room is 700: a padding of 701 is refused, and one of 700 is taken and
    // writes exactly 1000 bytes.
    const size_t room = Profile::maxFileBytes - rig::readFile(file()).size();
    auto rows = [](size_t pad) {
        return json::array({{"telemetry", "t", "dev/data", "t" + std::string(pad, 'a')}});
    };
    int emitted = 0;
    profile->changed.connect([&] { ++emitted; });
    const std::string before = rig::readFile(file());
    const json shown = profile->toJson();
    try {
        // The refusal must be a std::length_error; any other exception type escapes the catch and
        // fails the test.
        profile->fromJson({{"data", rows(room + 1)}});
        ADD_FAILURE() << "taken";
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid profile: the profile file would be larger "
                                         "than 4194304 bytes");
    }
    // Memory, file and signal are all unchanged after the refusal.
    EXPECT_EQ(profile->toJson(), shown);
    EXPECT_EQ(rig::readFile(file()), before);
    EXPECT_EQ(emitted, 0);

    // Exactly at the limit the change is taken, and a fresh load reads the whole file back.
    profile->fromJson({{"data", rows(room)}});
    EXPECT_EQ(emitted, 1);
    EXPECT_EQ(rig::readFile(file()).size(), Profile::maxFileBytes);
    EXPECT_EQ(Profile(file(), "A1").toJson(), profile->toJson());
}

TEST_F(ProfileTest, AProfileTheDaemonMakesIsItsAlone) {
    // No file exists yet, so this save creates the file instead of replacing one.
    ASSERT_FALSE(rig::fileExists(file()));
    Profile profile(file(), "A1");
    profile.fromJson({{"name", "n"}, {"deviceKey", "k"}, {"deviceSecret", "s3cret"}});
    EXPECT_EQ(json::parse(rig::readFile(file()))["deviceSecret"], "s3cret");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the secret is nobody else's to read";
}

// A file the profile did not take as written is kept before the first save
// takes its name; one it took whole is simply replaced.
TEST_F(ProfileTest, FirstSaveKeepsAFileNotTakenAsWritten) {
    // A valid document up to the interval's value; each case appends the rest.
    const std::string head =
        R"({"name":"n","deviceKey":"k","deviceSecret":"s","updatePolicy":"p","updateIntervalSec":)";
    struct Case {
        const char* what;
        std::string content;
        bool kept;
    };
    // Kept is true exactly where loading dropped or altered something: an unknown member, a
    // skipped row, a cut fraction, a text or zero interval, an empty topic, a key written twice,
    // or text that does not parse. Differences that change nothing are not kept: 60.0 equals 60,
    // an empty or null data is no rows, and a repeated identical row loads as written.
    const Case cases[] = {
        {"taken whole", head + R"(60,"data":[["telemetry","t","dev/data","t"]]})", false},
        {"a whole number written as a fraction", head + "60.0}", false},
        {"empty data", head + R"(60,"data":[]})", false},
        {"null data", head + R"(60,"data":null})", false},
        {"a member of its own", head + R"(60,"note":"mine"})", true},
        {"a skipped row", head + R"(60,"data":[["telemetry","t","dev/data"]]})", true},
        {"a fifth element", head + R"(60,"data":[["telemetry","t","dev/data","t","x"]]})", true},
        {"a fraction cut", head + "30.9}", true},
        {"a bad member", head + R"("60"})", true},
        {"an interval of 0", head + "0}", true},
        {"a row with an empty topic", head + R"(60,"data":[["telemetry","t","","t"]]})", true},
        {"a key written twice", R"({"name":"x",)" + head.substr(1) + "60}", true},
        {"a row written twice",
         head + R"(60,"data":[["telemetry","t","a","t"],["telemetry","t","a","t"]]})", false},
        {"not JSON", head, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((file() + ".invalid").c_str());
        auto profile = load(c.content);
        // The original file gets mode 0600, and the next check shows that the replacing save keeps
        // it even when the old file is moved aside.
        ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
        profile->fromJson({{"name", "changed"}});
        EXPECT_EQ(json::parse(rig::readFile(file()))["name"], "changed");
        struct stat st {};
        ASSERT_EQ(::stat(file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the secret's file keeps its mode";
        EXPECT_EQ(rig::fileExists(file() + ".invalid"), c.kept);
        if (c.kept) {
            // The kept copy holds the original bytes untouched.
            EXPECT_EQ(rig::readFile(file() + ".invalid"), c.content);
        }
        // Once kept, later saves replace what the daemon wrote itself.
        profile->fromJson({{"name", "again"}});
        // A second save must not overwrite the kept copy. Where nothing was kept, the copy never
        // appears, and the test expects readFile to give the empty text for it.
        EXPECT_EQ(rig::readFile(file() + ".invalid"), c.kept ? c.content : "");
    }
}

TEST_F(ProfileTest, FromJsonTable) {
    const json rows = json::array({{"telemetry", "t", "dev/data", "t"}});
    struct Case {
        const char* what;
        json update;
        bool changes;
        json expected; // toJson() afterwards when it changes
    };
    // merge_patch applies the patch, so a null in the patch removes a member; "empty data clears
    // the rows" uses this to drop "data".
    auto start = [&](json patch) {
        json doc = {{"name", "n"},         {"deviceKey", "k"},        {"deviceSecret", "s"},
                    {"updatePolicy", "p"}, {"updateIntervalSec", 60}, {"data", rows}};
        doc.merge_patch(patch);
        return doc;
    };
    // No-change cases include null, arrays, and values equal to the current ones, such as 60.0 for
    // an interval of 60. Changes are stored in normal form: 30.0 becomes 30, 7u becomes 7, and an
    // empty data removes the member.
    const Case cases[] = {
        {"empty object", json::object(), false, {}},
        {"null", json(), false, {}},
        {"empty array", json::array(), false, {}},
        {"non-empty array", json::array({1}), false, {}},
        {"same name", {{"name", "n"}}, false, {}},
        {"same interval as a whole float", {{"updateIntervalSec", 60.0}}, false, {}},
        {"same rows", {{"data", rows}}, false, {}},
        {"whole float", {{"updateIntervalSec", 30.0}}, true, start({{"updateIntervalSec", 30}})},
        {"unsigned interval", {{"updateIntervalSec", 7u}}, true, start({{"updateIntervalSec", 7}})},
        {"strings",
         {{"name", "m"}, {"deviceKey", "k2"}, {"deviceSecret", "s2"}, {"updatePolicy", "onChange"}},
         true,
         start({{"name", "m"},
                {"deviceKey", "k2"},
                {"deviceSecret", "s2"},
                {"updatePolicy", "onChange"}})},
        {"new rows replace the old",
         {{"data", {{"rpc", "r", "dev/cmd", ""}, {"x", "y", "z", "w"}}}},
         true,
         start({{"data", {{"rpc", "r", "dev/cmd", ""}, {"x", "y", "z", "w"}}}})},
        {"empty data clears the rows", {{"data", json::array()}}, true, start({{"data", nullptr}})},
        {"same rows with a changed key",
         {{"deviceKey", "k3"}, {"data", rows}},
         true,
         start({{"deviceKey", "k3"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh profile for each case, so every case starts from start({}) on disk and in
        // memory.
        auto profile = withRows(rows);
        const std::string before = rig::readFile(file());
        std::atomic<int> emitted{0};
        profile->changed.connect([&] {
            ++emitted;
            // The slot may read the profile: the lock is not held, the file is written.
            EXPECT_EQ(json::parse(rig::readFile(file())), profile->toJson());
        });
        // The slot above checks that the file already holds the new state when changed fires.
        profile->fromJson(c.update);
        if (c.changes) {
            EXPECT_EQ(emitted.load(), 1);
            EXPECT_EQ(profile->toJson(), c.expected);
            // The saved bytes are the new document dumped with four-space indentation and a
            // trailing newline.
            EXPECT_EQ(rig::readFile(file()), c.expected.dump(4) + "\n");
        } else {
            EXPECT_EQ(emitted.load(), 0);
            EXPECT_EQ(profile->toJson(), start(json::object()));
            // An update that changes nothing does not rewrite the file.
            EXPECT_EQ(rig::readFile(file()), before) << "nothing saved";
        }
    }
}

namespace {

// One value of each JSON shape, tried on every member the profile declares.
struct Shape {
    const char* what;
    json value;
};
// The shapes cover the edges of each declared type: text including the empty text, whole numbers
// inside and outside the range, fractions, and lists that do or do not hold rows.
const Shape kShapes[] = {
    {"text", "30"},
    {"integer", 30},
    {"whole float", 30.0},
    {"fraction", 2.5},
    {"huge", 1e19},
    {"huge integer", 9007199254740993u},
    {"negative", -30},
    {"zero", 0},
    {"bool", true},
    {"null", nullptr},
    {"list", json::array({1})},
    {"object", {{"name", 5}}},
    {"empty text", ""},
    {"empty list", json::array()},
    {"empty object", json::object()},
    {"a row", json::array({{"telemetry", "t", "dev/x", "t"}})},
};

// What each declared type takes of the shapes above.
bool takes(Device::ProfileFields::Type type, const json& value) {
    // Text takes both "30" and the empty text. Rows takes the empty list and "a row"; [1] is
    // refused because its first element is no list. The final return false covers a Type value
    // that no case handles.
    switch (type) {
    case Device::ProfileFields::Type::Text:
        return value.is_string();
    case Device::ProfileFields::Type::WholeNumber:
        return value == 30; // 30 and 30.0; past, below and between the range is refused
    case Device::ProfileFields::Type::Rows:
        return value.is_array() && (value.empty() || value[0].is_array());
    }
    return false;
}

} // namespace

// Taken: the member runs and reads back after a restart as sent. Refused: an
// error naming the member, the profile and its file as they were.
TEST_F(ProfileTest, EveryDeclaredMemberTakesItsShapeOnly) {
    for (const auto& field : Device::ProfileFields::fields()) {
        for (const Shape& shape : kShapes) {
            SCOPED_TRACE(std::string(field.key) + " as " + shape.what);
            // A fresh profile for each field and shape, with one rpc row, so before always holds
            // "data".
            auto profile = withRows(json::array({{"rpc", "r", "dev/cmd", ""}}));
            const json before = profile->toJson();
            const std::string bytes = rig::readFile(file());
            int emitted = 0;
            profile->changed.connect([&] { ++emitted; });
            // Each update holds only this one member, so any refusal must name it.
            const json update = {{field.key, shape.value}};
            if (takes(field.type, shape.value)) {
                EXPECT_NO_THROW(profile->fromJson(update));
                json expected = before;
                // Of the shapes that are taken, only the empty list counts as empty(), so taking
                // it for rows removes "data" from toJson.
                expected[field.key] = shape.value;
                if (shape.value.empty())
                    expected.erase(field.key);
                EXPECT_EQ(profile->toJson(), expected);
                // A fresh load matching the expected document proves the change was saved.
                EXPECT_EQ(Profile(file(), "A1").toJson(), expected) << "after a restart";
                EXPECT_EQ(emitted, 1);
                if (field.type == Device::ProfileFields::Type::WholeNumber) {
                    EXPECT_EQ(profile->updateIntervalSec(), 30);
                }
                if (field.type == Device::ProfileFields::Type::Rows) {
                    // The "a row" shape subscribes its own topic dev/x, which has no placeholders.
                    EXPECT_EQ(profile->topics(), shape.value.empty()
                                                     ? std::vector<std::string>{}
                                                     : std::vector<std::string>{"dev/x"});
                }
            } else {
                const std::string why = thrown([&] { profile->fromJson(update); });
                // Only the prefix is checked, so the message may continue after the member's name.
                EXPECT_EQ(why.rfind("Invalid profile: '" + std::string(field.key), 0), 0u) << why;
                EXPECT_EQ(profile->toJson(), before);
                EXPECT_EQ(rig::readFile(file()), bytes);
                EXPECT_EQ(emitted, 0);
            }
        }
    }
    // A member the profile does not have is refused too, with what comes beside it.
    auto profile = withRows(json());
    const std::string bytes = rig::readFile(file());
    EXPECT_EQ(thrown([&] {
                  profile->fromJson({{"name", "m"}, {"nam", "m"}});
              }),
              "Invalid profile: 'nam' is no member of a device profile");
    EXPECT_EQ(rig::readFile(file()), bytes);
}

// Every row's topic is subscribed on the Device broker; an "rpc" row's is also
// published on. A row is taken only where both work as written.
TEST_F(ProfileTest, RowsAreTakenOnlyAsTheyRun) {
    struct Case {
        json row;
        const char* refusal; // nullptr: taken
    };
    // Placeholders count as '+' when the subscription is checked: "dev/$deviceUuid/$type" is
    // taken, while "dev/x$type/y" is refused as 'dev/x+/y'. An rpc topic may hold no wildcard at
    // all, since it is also published on.
    const Case cases[] = {
        {{"telemetry", "t", "dev/+/data", "t"}, nullptr},
        {{"telemetry", "t", "dev/#", "t"}, nullptr},
        {{"telemetry", "t", "dev/$deviceUuid/$type", "t"}, nullptr},
        {{"rpc", "led", "app/led", ""}, nullptr},
        {{"rpc", "led", "app/$params.id", ""}, nullptr},
        {{"x", "", "a", ""}, nullptr},
        {{"telemetry", "t", "dev/data"}, "'data/0' must be a list of four texts"},
        {{"telemetry", "t", "dev/data", "t", "x"}, "'data/0' must be a list of four texts"},
        {"row", "'data/0' must be a list of four texts"},
        {{"telemetry", 1, "dev/data", "t"}, "'data/0/name' must be text"},
        {{"", "t", "dev/data", "t"}, "'data/0/kind' is empty"},
        {{"telemetry", "t", "", "t"}, "'data/0/topic' is empty"},
        {{"telemetry", "t", std::string("a\0b", 3), "t"}, "'data/0/topic' holds a NUL byte"},
        {{"telemetry", "t", std::string(65536, 'a'), "t"}, "'data/0/topic' is longer than"},
        {{"rpc", "led", "app/#", ""}, "'data/0/topic' of an \"rpc\" row is published on"},
        {{"rpc", "led", "app/+/led", ""}, "'data/0/topic' of an \"rpc\" row is published on"},
        {{"telemetry", "t", "dev/a#", "t"}, "'data/0/topic' is subscribed as 'dev/a#'"},
        {{"telemetry", "t", "dev/#/x", "t"}, "'data/0/topic' is subscribed as 'dev/#/x'"},
        {{"telemetry", "t", "dev/x$type/y", "t"}, "'data/0/topic' is subscribed as 'dev/x+/y'"},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters because one row carries a 65536-character topic.
        SCOPED_TRACE(c.row.dump().substr(0, 80));
        // Starts without rows, so after a refusal data() must still be null.
        auto profile = withRows(json());
        const std::string bytes = rig::readFile(file());
        const json rows = json::array({c.row});
        std::string why = thrown([&] { profile->fromJson({{"data", rows}}); });
        if (!c.refusal) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(profile->data(), rows);
            EXPECT_EQ(Profile(file(), "A1").data(), rows) << "after a restart";
            continue;
        }
        // A prefix match, because some refusals, such as "is longer than", go on with further
        // text.
        EXPECT_EQ(why.rfind(std::string("Invalid profile: ") + c.refusal, 0), 0u) << why;
        EXPECT_EQ(profile->data(), json());
        EXPECT_EQ(rig::readFile(file()), bytes);
        // The same row in a file at start is left out, and the file kept at the next save.
        auto loaded = withRows(rows);
        EXPECT_EQ(loaded->data(), json());
        loaded->fromJson({{"name", "x"}});
        EXPECT_TRUE(rig::fileExists(file() + ".invalid"));
        ::unlink((file() + ".invalid").c_str());
    }
}

TEST_F(ProfileTest, DuplicateKeysAreFoundAtAnyDepth) {
    // The path joins keys and array indexes with '/'. The same key in different objects is no
    // duplicate, and truncated input gives the empty text.
    EXPECT_EQ(Json::duplicateKey(R"({"name":"a","name":"b"})"), "name");
    EXPECT_EQ(Json::duplicateKey(R"({"x":[1,{"a":1},{"a":1,"a":2}]})"), "x/2/a");
    EXPECT_EQ(Json::duplicateKey(R"({"a":{"b":1},"c":{"b":1}})"), "");
    EXPECT_EQ(Json::duplicateKey(R"({"a":1)"), "");
}

TEST_F(ProfileTest, ReplaceVariablesTable) {
    auto profile = withRows(json(), "A1");
    struct Case {
        std::string text;
        json values;
        std::string expected;
    };
    // Each variable is replaced only at its first occurrence, and values are written as compact
    // JSON, so strings keep their quotes. With keys /id and /idx, "$params./idx" takes /idx, not
    // /id followed by x. Array indexes work through $params.0 but not through $(0). A bare
    // "$params." takes the whole value unless it is null. Unknown keys and an unclosed "$(" stay
    // as written.
    const Case cases[] = {
        {"dev/$deviceUuid/x", json(), "dev/A1/x"},
        {"a/$deviceUuid/$deviceUuid", json(), "a/A1/$deviceUuid"},
        {"cmd/$params.id", {{"id", 7}, {"s", "on"}}, "cmd/7"},
        {"$params.s", {{"id", 7}, {"s", "on"}}, "\"on\""},
        {"$params.id $params.id", {{"id", 7}}, "7 $params.id"},
        {"cmd/$(id)", {{"id", 7}}, "cmd/7"},
        {"$(s)", {{"s", "on"}}, "\"on\""},
        {"$(a)/$(b)", {{"a", 1}, {"b", 2}}, "1/$(b)"},
        {"$(missing)", {{"id", 7}}, "$(missing)"},
        {"$(id", {{"id", 7}}, "$(id"},
        {"$(0)", json::array({5}), "$(0)"},
        {"$params./id-$params./idx", {{"/id", 1}, {"/idx", 2}}, "1-2"},
        {"$params./idx", {{"/id", 1}, {"/idx", 2}}, "2"},
        {"$params.o", {{"o", {{"b", true}, {"a", nullptr}}}}, "{\"a\":null,\"b\":true}"},
        {"a/$params.0/$params.1", json::array({true, nullptr}), "a/true/null"},
        {"v=$params.", 5, "v=5"},
        {"v=$params.", json(), "v=$params."},
        {"x/$params.nope", {{"id", 1}}, "x/$params.nope"},
        {"$deviceUuid/$params.id/$(s)", {{"id", 7}, {"s", "on"}}, "A1/7/\"on\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(profile->replaceVariables(c.text, c.values), c.expected)
            << c.text << " with " << c.values;
}

TEST_F(ProfileTest, TopicsInSubscriptionForm) {
    auto profile = withRows(json::array({
        {"telemetry", "a", "dev/$deviceUuid/data", "a"},
        {"telemetry", "b", "dev/$type/data", "b"},
        {"client_attribute", "c", "dev/$type/data", "c"},
        {"rpc", "reboot", "dev/cmd", ""},
        {"shared_attribute", "d", "dev/cfg/$name", "d"},
        {"rpc", "ping", "dev/$deviceUuid/cmd", ""},
    }));
    // The list is sorted and holds each topic once. $type and $name become '+', $deviceUuid
    // becomes A1, and an rpc row adds "/response/+" to its topic. Both "dev/$type/data" rows
    // collapse into one "dev/+/data".
    EXPECT_EQ(profile->topics(),
              (std::vector<std::string>{"dev/+/data", "dev/A1/cmd/response/+", "dev/A1/data",
                                        "dev/cfg/+", "dev/cmd/response/+"}));
    // No rows means no topics.
    EXPECT_TRUE(withRows(json())->topics().empty());
}

// A device message belongs to exactly the rows whose subscription the broker
// delivered it for: '+' one level, '#' the rest and the level above it, any
// other character (the glob's '?' and '*' too) only itself. The rows that
// transform a message are the same rows.
TEST_F(ProfileTest, RowsTakeWhatTheirSubscriptionTakes) {
    auto profile = withRows(json::array({
        {"telemetry", "plus", "dev/+/data", "v"},
        {"telemetry", "dollar", "dev/$type/data", "v"},
        {"telemetry", "uuid", "dev/$deviceUuid/data", "v"},
        {"client_attribute", "plus2", "dev/+/data", "v"},
        {"telemetry", "exact", "dev/data", "v"},
        {"telemetry", "twoPlus", "app/+/+/t", "v"},
        {"telemetry", "hash", "app/#", "v"},
        {"telemetry", "question", "app/a?c", "v"},
        {"telemetry", "star", "app/*", "v"},
        {"telemetry", "onePlus", "app/+", "v"},
        {"telemetry", "plain", "app/x/y", "v"},
        {"telemetry", "status", "+/status", "v"},
        {"rpc", "reboot", "app/cmd", ""},
    }));
    struct Case {
        std::string topic;
        std::vector<std::string> expected;
    };
    // The results follow row order. "dev//data" shows '+' matching an empty level, "app" shows '#'
    // taking the level above it, and "app/cmd/response/1" is taken by '#' alone, not by the rpc
    // row it answers.
    const Case cases[] = {
        {"dev/x/data", {"plus", "dollar", "plus2"}},
        {"dev/A1/data", {"plus", "dollar", "uuid", "plus2"}},
        {"dev/a/b/data", {}},
        {"dev/data", {"exact"}},
        {"dev//data", {"plus", "dollar", "plus2"}},
        {"app/x/y/t", {"twoPlus", "hash"}},
        {"app/x/y", {"hash", "plain"}},
        {"app/abc", {"hash", "onePlus"}},
        {"app/a?c", {"hash", "question", "onePlus"}},
        {"app/*", {"hash", "star", "onePlus"}},
        {"app/xyz", {"hash", "onePlus"}},
        {"app", {"hash"}},
        {"app/", {"hash", "onePlus"}},
        {"app/x/y/t/u", {"hash"}},
        {"apps/x", {}},
        {"app/status", {"hash", "onePlus", "status"}},
        // A wildcard in the first level takes no topic that begins with '$'.
        {"$SYS/status", {}},
        // An "rpc" row is subscribed for its answers, and takes its own topic
        // as every row does, when another row's subscription brings it.
        {"app/cmd", {"hash", "onePlus", "reboot"}},
        {"app/cmd/response/1", {"hash"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        EXPECT_EQ(names(profile->matchTopic(c.topic)), c.expected);
        std::vector<std::string> transformed;
        // Names are compared after sorting, because transform groups its output by kind and then
        // by row name.
        const json groups = profile->transform(c.topic, {{"v", 1}});
        for (auto& group : groups.items())
            for (auto& key : group.value().items())
                transformed.push_back(key.key());
        std::vector<std::string> sorted = c.expected;
        std::sort(sorted.begin(), sorted.end());
        std::sort(transformed.begin(), transformed.end());
        EXPECT_EQ(transformed, sorted);
    }

    // Rows an update brings match at once, and the rows they replaced no more.
    profile->fromJson({{"data", json::array({{"telemetry", "fresh", "new/+/data", ""}})}});
    EXPECT_EQ(names(profile->matchTopic("new/x/data")), std::vector<std::string>{"fresh"});
    EXPECT_TRUE(profile->matchTopic("dev/x/data").empty());
}

// A new device identifier moves the rows that name it, in their
// subscriptions, their matching and the topics written to.
TEST_F(ProfileTest, RowsFollowANewDeviceIdentifier) {
    auto profile = withRows(json::array({
        {"telemetry", "t", "dev/$deviceUuid/data", "v"},
        {"shared_attribute", "mode", "dev/$deviceUuid/cfg", "mode"},
        {"rpc", "reboot", "dev/$deviceUuid/cmd", ""},
    }));
    // The stored rows still hold $deviceUuid; every result below is derived from them again with
    // B2.
    profile->setDeviceUuid("B2");
    EXPECT_EQ(profile->deviceUuid(), "B2");
    EXPECT_EQ(profile->topics(),
              (std::vector<std::string>{"dev/B2/cfg", "dev/B2/cmd/response/+", "dev/B2/data"}));
    EXPECT_EQ(names(profile->matchTopic("dev/B2/data")), std::vector<std::string>{"t"});
    EXPECT_TRUE(profile->matchTopic("dev/A1/data").empty());
    // A shared attribute is sent to its row's topic with "/set" appended, keyed by that topic.
    EXPECT_EQ(profile->transform(json{{"mode", 2}}),
              json::parse(R"({"dev/B2/cfg/set":{"mode":2}})"));
    // An rpc call goes to the row's topic with "/request/" and the request id "5" appended.
    EXPECT_EQ(profile->transformRpc("reboot", "5", json::object()),
              json::parse(R"({"dev/B2/cmd/request/5":{}})"));
}

TEST_F(ProfileTest, MatchAttrbAndRpcTable) {
    auto profile = withRows(json::array({
        {"telemetry", "interval", "dev/tele", "i"},
        {"shared_attribute", "interval", "dev/+/cfg", "a"},
        {"shared_attribute", "interval", "dev/#", "b"},
        {"shared_attribute", "interval", "dev/cfg", "c"},
        {"shared_attribute", "interval", "dev/cfg2", "d"},
        {"rpc", "reboot", "dev/cmd", "e"},
        {"rpc", "reboot", "dev/cmd2", "f"},
    }));
    struct Case {
        bool rpc;
        std::string name;
        std::string expectedPath; // "" for the empty row
    };
    // matchAttrb looks only at shared_attribute rows and compares names exactly, case included.
    // The expected "c" is the first such row whose topic has no wildcard; the '+' and '#' rows
    // before it are passed over. matchRpc takes "e", the first rpc row named reboot. A miss gives
    // a default Entry.
    const Case cases[] = {
        {false, "interval", "c"}, {false, "Interval", ""}, {false, "reboot", ""}, {false, "", ""},
        {true, "reboot", "e"},    {true, "interval", ""},  {true, "reboo", ""},
    };
    for (const Case& c : cases) {
        Profile::Entry row = c.rpc ? profile->matchRpc(c.name) : profile->matchAttrb(c.name);
        EXPECT_EQ(row.path, c.expectedPath) << c.name;
        if (c.expectedPath.empty()) {
            EXPECT_EQ(row, Profile::Entry()) << c.name;
        }
    }
}

// Writers switch the profile between two whole states while readers check
// that every answer they get belongs wholly to one of them.
TEST_F(ProfileTest, ReadersSeeWholeStatesWhileWritersChangeIt) {
    // Every field carries the tag and the interval carries the row count, so a mix of a and b
    // shows in each reader check.
    auto state = [](const std::string& tag, int rows) {
        json data = json::array();
        for (int i = 0; i < rows; ++i)
            data.push_back({"telemetry", tag + std::to_string(i), "dev/" + tag, "v"});
        return json{{"name", tag},         {"deviceKey", tag},          {"deviceSecret", tag},
                    {"updatePolicy", tag}, {"updateIntervalSec", rows}, {"data", data}};
    };
    const json a = state("a", 3), b = state("b", 5);
    auto profile = withRows(json());
    // Set before the readers start, so they never see the rows-less starting profile.
    profile->fromJson(a);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, emitted{0};
    profile->changed.connect([&] { ++emitted; });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                json now = profile->toJson();
                if (now != a && now != b)
                    ++bad;
                auto topics = profile->topics();
                if (topics != std::vector<std::string>{"dev/a"} &&
                    topics != std::vector<std::string>{"dev/b"})
                    ++bad;
                // Under a the topic matches no row and the result is null; under b exactly the
                // five telemetry rows apply.
                json out = profile->transform("dev/b", {{"v", 1}});
                if (!out.is_null() && out["telemetry"].size() != 5)
                    ++bad;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        // (i + w) % 2 makes writer 0 start with b and writer 1 with a, so both states are written
        // alternately while the writers overlap.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i)
                profile->fromJson((i + w) % 2 ? a : b);
        });
    }
    for (auto& t : writers)
        t.join();
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Only greater than zero: a fromJson that finds the state already equal emits nothing, so the
    // count depends on how the writers interleave.
    EXPECT_GT(emitted.load(), 0);
    // The file matches the final state, and no temporary file is left behind.
    EXPECT_EQ(json::parse(rig::readFile(file())), profile->toJson()) << "file has the last state";
    EXPECT_EQ(dirEntries(), std::vector<std::string>{"profile.json"});
}

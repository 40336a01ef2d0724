#include "Config.h"
#include "ConfigSchema.h"
#include "Json.h"
#include "Manager.h"
#include "Rig.h"
#include "String.h"
#include "Utils.h"
#include "settings_edges.h"
#include "settings_shapes.h"

#include <gtest/gtest.h>

#include <cmath>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using tuvik::Config;

namespace {
// Counts each section's announcements.
struct Announcements {
    explicit Announcements(Config& c) {
        c.mqttChanged.connect([this](Config::MqttSettings) { order.push_back("mqtt"); });
        c.deviceChanged.connect([this](Config::DeviceSettings) { order.push_back("device"); });
        c.thingsboardChanged.connect(
            [this](Config::ThingsboardSettings) { order.push_back("thingsboard"); });
        c.updateChanged.connect([this](Config::UpdateSettings u) {
            order.push_back("update");
            lastUpdate = u;
        });
        c.inspectorChanged.connect(
            [this](Config::InspectorSettings) { order.push_back("inspector"); });
        c.clockChanged.connect([this](Config::ClockSettings s) {
            order.push_back("clock");
            lastClock = s;
        });
    }
    std::vector<std::string> order;
    Config::UpdateSettings lastUpdate;
    Config::ClockSettings lastClock;
};

std::string notStored(const std::string& key) {
    return "Invalid configuration: '" + key + "' cannot be stored as written";
}
} // namespace

class ConfigTest : public rig::RigTest {
protected:
    std::string file() { return path("wendro.conf"); }
};

TEST_F(ConfigTest, MissingFileGetsTheDefaultsWritten) {
    Config config(file());
    ASSERT_TRUE(rig::fileExists(file()));
    json written = json::parse(rig::readFile(file()));
    EXPECT_EQ(written["mqtt"]["url"], "localhost:1883");
    EXPECT_EQ(written["mqtt"]["keepAliveSec"], 60);
    EXPECT_EQ(written["update"]["allowDowngrade"], false);
    EXPECT_EQ(written["clock"], json({{"syncSec", 0}}));
    EXPECT_EQ(config.mqtt().base, "tuvik/device");
    EXPECT_EQ(config.update().ftpIntervalSec, 1800);
    EXPECT_EQ(config.inspector().logUploadLevel, 7);
    EXPECT_TRUE(config.clock().sources.empty());
    // Nested, sorted, 4-space indented.
    EXPECT_NE(rig::readFile(file()).find("{\n    \"clock\": {\n        \"syncSec\": 0\n"),
              std::string::npos);
}

TEST_F(ConfigTest, BrokenFileIsKeptAsInvalidAndReplacedByDefaults) {
    rig::writeFile(file(), "{ \"mqtt\": { broken");
    Config config(file());
    EXPECT_EQ(rig::readFile(file() + ".invalid"), "{ \"mqtt\": { broken");
    EXPECT_EQ(json::parse(rig::readFile(file()))["mqtt"]["base"], "tuvik/device");
}

// With no room for the copy (a folder holds its name), the user's file is
// never replaced: not at the start, nor by a change.
TEST_F(ConfigTest, BrokenFileThatCannotBeKeptIsLeftAsFound) {
    const std::string broken = "{ \"mqtt\": { broken";
    rig::writeFile(file(), broken);
    // Every name a copy may take is taken.
    rig::makeDirs(file() + ".invalid/full");
    for (int n = 1; n < Utils::kKeptCopies; ++n)
        rig::writeFile(file() + ".invalid." + std::to_string(n), "copy");
    Config config(file());
    EXPECT_EQ(config.mqtt().url, "localhost:1883");
    EXPECT_EQ(rig::readFile(file()), broken);
    EXPECT_THROW(config.setJson(json::parse(R"({"mqtt": {"url": "h:2"}})")), std::runtime_error);
    EXPECT_EQ(rig::readFile(file()), broken);
    EXPECT_EQ(config.mqtt().url, "localhost:1883");

    // Once a name is free, the next change keeps the file first.
    ASSERT_EQ(std::system(("rm -rf '" + file() + ".invalid'").c_str()), 0);
    config.setJson(json::parse(R"({"mqtt": {"url": "h:2"}})"));
    EXPECT_EQ(rig::readFile(file() + ".invalid"), broken);
    EXPECT_EQ(rig::readFile(file() + ".invalid.1"), "copy");
    EXPECT_EQ(json::parse(rig::readFile(file()))["mqtt"]["url"], "h:2");
}

TEST_F(ConfigTest, FileTheDaemonCannotRunOnIsKeptAsInvalidAndReplacedByDefaults) {
    const std::string deep =
        "{\"mqtt\": {\"url\": " + std::string(100, '[') + "1" + std::string(100, ']') + "}}";
    const std::string cases[] = {
        // Valid JSON, but not one object of sections.
        "null",
        "[]",
        "\"x\"",
        "{\"mqtt\": \"x\"}",
        "{\"mqtt\": {\"url\": \"tcp://h:1\"}, \"clock\": [\"ntp\"]}",
        // Values the store cannot give back as a section.
        "{\"extra\": {\"list\": {\"-1\": \"x\"}}}",
        "{\"extra\": {\"list\": {\"0\": \"x\", \"a\": \"y\"}}}",
        // Sections no change could ever name again, so never mend.
        "{\"mqtt\": {\"url\": \"h:1\"}, \"\": {\"x\": 1}}",
        "{\"mqtt\": {\"url\": \"h:1\"}, \"/mqtt\": {\"x\": 1}}",
        "{\"s\": {\"a/0\": \"x\", \"a/b\": \"y\"}}",
        // Nested deeper than any parse from outside accepts.
        deep,
    };
    for (const std::string& content : cases) {
        ::unlink((file() + ".invalid").c_str());
        ASSERT_TRUE(rig::writeFile(file(), content));
        std::unique_ptr<Config> config;
        ASSERT_NO_THROW(config = std::make_unique<Config>(file())) << content;
        EXPECT_EQ(rig::readFile(file() + ".invalid"), content);
        EXPECT_EQ(json::parse(rig::readFile(file()))["device"]["url"], "localhost:1883") << content;
        // Every section reads back, the way the daemon reads it.
        ASSERT_NO_THROW({
            EXPECT_EQ(config->mqtt().url, "localhost:1883") << content;
            EXPECT_EQ(config->device().url, "localhost:1883") << content;
            EXPECT_TRUE(config->clock().sources.empty()) << content;
            for (const char* section : {"mqtt", "device", "thingsboard", "update", "inspector"})
                EXPECT_EQ(config->get(section).type(), Variant::Map) << section;
            config->toJson();
        }) << content;
    }
}

// A configuration file longer than the parser reads in order is refused
// before parsing, and no change may write one: the next start would refuse
// it and fall back to the defaults, off the board's buses.
TEST_F(ConfigTest, FileLongerThanTheNextStartReadsIsNeitherLoadedNorWritten) {
    const size_t limit = Json::MaxOrderedBytes;
    const std::string kept = file() + ".invalid";
    // A section of many members, the file exactly `size` bytes long.
    auto document = [](size_t size) {
        const std::string head = "{\"mqtt\":{\"url\":\"h:1\"},\"x\":";
        return head + rig::flatObject(size - head.size() - 1, 2000) + "}";
    };
    for (size_t size : {limit, limit + 1}) {
        ::unlink(kept.c_str());
        const std::string text = document(size);
        ASSERT_EQ(text.size(), size);
        ASSERT_TRUE(rig::writeFile(file(), text));
        Config config(file());
        const bool fits = size <= limit;
        EXPECT_EQ(config.mqtt().url, fits ? "h:1" : "localhost:1883") << size;
        EXPECT_EQ(rig::fileExists(kept), !fits) << size;
    }

    // Each way a change arrives, with a text that takes the file to the limit
    // and one byte past it.
    struct Change {
        const char* name;
        std::function<void(Config&, const std::string&)> apply;
    };
    const Change changes[] = {
        {"config/set",
         [](Config& c, const std::string& text) {
             c.setJson(json{{"update", {{"ftpUrl", text}}}});
         }},
        {"update",
         [](Config& c, const std::string& text) {
             Config::UpdateSettings u = c.update();
             u.ftpUrl = text;
             c.setUpdate(u);
         }},
        {"inspector",
         [](Config& c, const std::string& text) {
             Config::InspectorSettings i = c.inspector();
             i.logUploadUrl = text;
             c.setInspector(i);
         }},
        {"clock",
         [](Config& c, const std::string& text) {
             Config::ClockSettings k = c.clock();
             k.addSource(0, "tcp://h/" + text);
             c.setClock(k);
         }},
    };
    for (const Change& change : changes) {
        ::unlink(kept.c_str());
        ::unlink(file().c_str());
        Config config(file());
        change.apply(config, "a");
        const size_t room = limit - rig::readFile(file()).size() + 1;
        const std::string before = rig::readFile(file());
        const json stored = config.toJson();
        Announcements seen(config);

        EXPECT_THROW(change.apply(config, std::string(room + 1, 'a')), std::length_error)
            << change.name;
        EXPECT_TRUE(seen.order.empty()) << change.name;
        EXPECT_EQ(config.toJson(), stored) << change.name;
        EXPECT_EQ(rig::readFile(file()), before) << change.name;

        change.apply(config, std::string(room, 'a'));
        EXPECT_EQ(seen.order.size(), 1u) << change.name;
        EXPECT_EQ(rig::readFile(file()).size(), limit) << change.name;
        Config next(file());
        EXPECT_EQ(next.toJson(), config.toJson()) << change.name;
        EXPECT_FALSE(rig::fileExists(kept)) << change.name;
    }
}

// Whatever stands at the name given with -f: never waited on, read through
// the operator's link, kept aside when broken, and replaced only where it is
// a file. A change that cannot be saved is not taken.
TEST_F(ConfigTest, FileKindsAtStartAndAtTheNextSave) {
    using rig::FileKind;
    const std::string content = R"({"mqtt": {"url": "h:1"}})";
    const size_t limit = Json::MaxOrderedBytes;
    for (FileKind kind : rig::kFileKinds) {
        SCOPED_TRACE(rig::describe(kind));
        const std::string name = path("kind" + std::to_string(static_cast<int>(kind)) + ".conf");
        rig::placeFile(kind, name, content, limit);
        const bool loads = kind == FileKind::Regular || kind == FileKind::Link;
        const bool special = kind == FileKind::Fifo || kind == FileKind::Directory;
        std::unique_ptr<Config> config;
        {
            // Lets a reader that waits on the FIFO go, so that it shows.
            rig::FifoRelease release(name);
            config = std::make_unique<Config>(name);
        }
        EXPECT_EQ(config->mqtt().url, loads ? "h:1" : "localhost:1883");
        // What the user wrote is kept aside where it is a file the daemon cannot read.
        EXPECT_EQ(rig::fileExists(name + ".invalid"), kind == FileKind::Oversized);
        if (kind == FileKind::Oversized) {
            EXPECT_TRUE(rig::leftAsPlaced(kind, name + ".invalid", content, limit));
        }
        if (loads || special) {
            EXPECT_TRUE(rig::leftAsPlaced(kind, name, content, limit));
        }

        Config::UpdateSettings u = config->update();
        const std::string old = u.ftpUrl;
        u.ftpUrl = "ftp://h/";
        if (special) {
            EXPECT_THROW(config->setUpdate(u), std::runtime_error);
            EXPECT_EQ(config->update().ftpUrl, old);
            EXPECT_TRUE(rig::leftAsPlaced(kind, name, content, limit));
            EXPECT_TRUE(rig::leftovers(name).empty());
            continue;
        }
        config->setUpdate(u);
        Config again(name);
        EXPECT_EQ(again.update().ftpUrl, "ftp://h/");
        EXPECT_EQ(again.mqtt().url, loads ? "h:1" : "localhost:1883");
        if (kind == FileKind::Link) {
            // The operator's link stays; the file it leads to is replaced.
            EXPECT_EQ(Utils::replacementTarget(name), rig::linkTarget(name));
            EXPECT_EQ(json::parse(rig::readFile(rig::linkTarget(name)))["update"]["ftpUrl"],
                      "ftp://h/");
        }
    }
}

TEST_F(ConfigTest, SparseFileLoadsAsIsAndIsNotRewritten) {
    const std::string sparse = "{\"mqtt\": {\"url\": \"tcp://127.0.0.1:1999\"}}";
    rig::writeFile(file(), sparse);
    Config config(file());
    EXPECT_EQ(config.mqtt().url, "tcp://127.0.0.1:1999");
    EXPECT_EQ(config.mqtt().base, "");
    EXPECT_EQ(config.mqtt().keepAliveSec, 0);
    EXPECT_EQ(config.update().ftpIntervalSec, 0);
    EXPECT_EQ(rig::readFile(file()), sparse);
}

TEST_F(ConfigTest, SetJsonReplacesWholeSectionsSavesAndAnnouncesInOrder) {
    Config config(file());
    Announcements seen(config);
    config.setJson(json::parse(R"({"update": {"ftpUrl": "ftp://h/"}})"));
    EXPECT_EQ(seen.order, std::vector<std::string>{"update"});
    EXPECT_EQ(seen.lastUpdate.ftpUrl, "ftp://h/");
    Config::UpdateSettings u = config.update();
    EXPECT_EQ(u.ftpUrl, "ftp://h/");
    EXPECT_EQ(u.ftpIntervalSec, 0);
    EXPECT_EQ(u.ftpMode, "");
    EXPECT_FALSE(u.allowDowngrade);
    EXPECT_EQ(json::parse(rig::readFile(file()))["update"], json({{"ftpUrl", "ftp://h/"}}));

    // The same values again change nothing and write nothing.
    std::string before = rig::readFile(file());
    seen.order.clear();
    rig::writeFile(file(), "sentinel");
    config.setJson(json::parse(R"({"update": {"ftpUrl": "ftp://h/"}})"));
    EXPECT_TRUE(seen.order.empty());
    EXPECT_EQ(rig::readFile(file()), "sentinel");

    // Several sections: announced mqtt first, clock last, whatever the payload order.
    config.setJson(json::parse(
        R"({"clock": {"syncSec": 5, "sources": ["ntp", "tb"]}, "mqtt": {"url": "x:1"}})"));
    EXPECT_EQ(seen.order, (std::vector<std::string>{"mqtt", "clock"}));
    ASSERT_EQ(seen.lastClock.sources.size(), 2u);
    EXPECT_EQ(seen.lastClock.sources.at(0).source, "ntp");
    EXPECT_EQ(seen.lastClock.sources.at(1).source, "tb");
}

TEST_F(ConfigTest, SetJsonRefusesWhatIsNotAnObjectOfSections) {
    Config config(file());
    Announcements seen(config);
    std::string before = rig::readFile(file());
    for (const char* payload : {R"({"mqtt": "x"})", R"([1, 2])", R"("text")", R"(42)",
                                R"({"update": {"ftpUrl": "a"}, "mqtt": null})"}) {
        EXPECT_THROW(config.setJson(json::parse(payload)), std::invalid_argument) << payload;
    }
    // Names that reach into a section, and a value with members under one
    // key: nothing the store could not give back, and no section erased.
    for (const char* payload : {R"({"mqtt/url/x": {"y": 1}})", R"({"": {"a": 1}})",
                                R"({"update": {"ftpIntervalSec": 5, "ftpIntervalSec/x": 1}})",
                                R"({"update": {"ftpIntervalSec": {"0": 1, "a": 2}}})"}) {
        EXPECT_ANY_THROW(config.setJson(json::parse(payload))) << payload;
        EXPECT_NO_THROW(config.toJson()) << payload;
    }
    config.setJson(json()); // null: no change
    EXPECT_TRUE(seen.order.empty());
    EXPECT_EQ(rig::readFile(file()), before);
    EXPECT_EQ(config.mqtt().url, "localhost:1883");
    EXPECT_EQ(config.update().ftpIntervalSec, 1800);
}

// What is accepted must load again from the file, where it sits under its
// section; a member name with '/' would come back as a path of members.
TEST_F(ConfigTest, SetJsonTakesOnlyKeysTheFileCanHoldAgain) {
    auto nested = [](int members, int leaf) {
        json value = leaf;
        for (int i = 0; i < members; ++i)
            value = json{{"k", value}};
        return value;
    };
    {
        Config config(file());
        const std::string before = rig::readFile(file());
        EXPECT_THROW(config.setJson(json{{"update", nested(Json::MaxDepth, 1)}}), std::exception);
        EXPECT_THROW(config.setJson(json{{"update", {{"k/k", 1}}}}), std::invalid_argument);
        EXPECT_EQ(rig::readFile(file()), before);
        EXPECT_EQ(config.update().ftpIntervalSec, 1800);
        config.setJson(json{{"update", nested(Json::MaxDepth - 1, 7)}});
    }
    Config again(file());
    EXPECT_FALSE(rig::fileExists(file() + ".invalid"));
    EXPECT_EQ(again.toJson()["update"].flatten().begin().value(), 7);
}

// Each refused payload leaves the section, the memory and the file as they
// were, and the next start reads the same configuration.
TEST_F(ConfigTest, SetJsonRefusesWhatWouldComeBackOtherwise) {
    struct Case {
        const char* payload;
        const char* key; // named in the refusal
    };
    const Case cases[] = {
        {R"({"update": {"": 30}})", "update/"},
        {R"({"update": {"a/": 1}})", "update/a/"},
        {R"({"update": {"a//b": 1}})", "update/a//b"},
        {R"({"update": {"/a": 1}})", "update//a"},
        {R"({"update": {"ftpUrl": "x", "a": {"": 1}}})", "update/a/"},
        {R"({"update": {"010": 1}})", "update/010"},                  // read back as index 8
        {R"({"update": {"s": {"0": "a", "2": "b"}}})", "update/s/2"}, // the file closes the gap
        // Numbered members are written as a list, which no section may be.
        {R"({"update": {"0": "x"}})", "update/0"},
        {R"({"extra": {"0": 1, "1": 2}})", "extra/0"},
        // Empty objects and lists are stored as nothing.
        {R"({"extra": {"a": {}, "b": [], "d": 1}})", "extra/a"},
        {R"({"mqtt": {"url": "x", "base": {}}})", "mqtt/base"},
        {R"({"update": {}})", "update"},
        // Texts read back as the documents they hold, or as nothing.
        {R"({"update": {"x": "{\"y\": 1}"}})", "update/x"},
        {R"({"update": {"ftpUrl": "{ }"}})", "update/ftpUrl"},
        // Values that do not nest into one document: named by their section.
        {R"({"s": {"a/0": "x", "a/b": "y"}})", "s/a/0"},
        // What would come back in another shape.
        {R"({"s": {"a/b": 1}})", "s/a/b"},
        {R"({"s": {"a": {"0": 1}}})", "s/a"},
        {R"({"s": {"a": [1, null]}})", "s/a"},
        {R"({"zz": {"a": {"b": null}}})", "zz/a"},
        {R"({"update": {"ftpUrl": null}})", "update"},
    };
    json before;
    {
        Config config(file());
        Announcements seen(config);
        before = config.toJson();
        const std::string file0 = rig::readFile(file());
        for (const Case& c : cases) {
            try {
                config.setJson(nlohmann::ordered_json::parse(c.payload));
                ADD_FAILURE() << c.payload;
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(), notStored(c.key)) << c.payload;
            }
            EXPECT_EQ(config.toJson(), before) << c.payload;
        }
        EXPECT_TRUE(seen.order.empty());
        EXPECT_EQ(rig::readFile(file()), file0);
        EXPECT_EQ(config.update().ftpIntervalSec, 1800);
    }
    Config again(file());
    EXPECT_EQ(again.toJson(), before);
    EXPECT_FALSE(rig::fileExists(file() + ".invalid"));
}

// A setting the daemon uses as a topic base, a URL or a path takes only a
// text that can serve as one: refused from the bus, left out of the file.
TEST_F(ConfigTest, SettingsThatCannotServeTheirUseAreRefused) {
    struct Case {
        const char* section;
        const char* name;
        std::string text;
        const char* as; // "" when taken
    };
    const Case cases[] = {
        {"mqtt", "base", "t/+/x", "a topic base"},
        {"mqtt", "base", "t/#", "a topic base"},
        {"mqtt", "base", "t/dev3/", "a topic base"},
        {"mqtt", "base", "$SYS/x", "a topic base"},
        {"mqtt", "base", std::string("t/\0x", 4), "a topic base"},
        {"mqtt", "base", "t/\x01x", "a topic base"},
        {"mqtt", "base", "t/\xc3", "a topic base"},         // cut short
        {"mqtt", "base", "t/\xef\xbf\xbf", "a topic base"}, // a non-character
        {"mqtt", "base", std::string(4097, 'a'), "a topic base"},
        {"mqtt", "base", rig::nestedText(100, "a/", "", "a"), "a topic base"},
        // DEL and C1 controls too, which a byte test below 0x20 misses.
        {"mqtt", "base", "t/\x7f", "a topic base"},
        {"mqtt", "base", "t/\xc2\x85", "a topic base"},
        {"mqtt", "url", "tcp://h:1\x1b", "a broker URL"},
        {"mqtt", "url", "", "a broker URL"},
        {"mqtt", "url", "tcp://", "a broker URL"},
        {"mqtt", "url", ":1883", "a broker URL"},
        {"mqtt", "url", "http://h:1", "a broker URL"},
        {"mqtt", "url", "h:0", "a broker URL"},
        {"mqtt", "url", "h:65536", "a broker URL"},
        {"mqtt", "url", "h:", "a broker URL"},
        {"device", "url", "tcp://h:1\n", "a broker URL"},
        {"device", "url", "tcp://:1", "a broker URL"},
        {"thingsboard", "url", std::string("h\0:1", 4), "a broker URL"},
        {"update", "ftpUrl", "ftp://h/\t", "a URL"},
        {"inspector", "logUploadUrl", "ftp://h/\x7f", "a URL"},
        {"update", "storage", std::string("/tmp/a\0b", 8), "a path"},
        {"inspector", "staging", "/tmp/a\nb", "a path"},
        {"thingsboard", "profile", "p\x7f.json", "a path"},
        // What a topic base, URL or path may well be.
        {"mqtt", "base", "", ""},
        {"mqtt", "base", "/t/d\xc3\xa9v//x", ""},
        {"mqtt", "base", rig::nestedText(99, "a/", "", "a"), ""},
        {"update", "storage", "/tmp/with space", ""},
        {"inspector", "logUploadUrl", "ftp://user:pa:ss w@rd@h/", ""},
        {"mqtt", "url", "tcp://[::1]:1883", ""},
        {"mqtt", "url", "ssl://broker.example:8883", ""},
        {"mqtt", "url", "h", ""},
        {"device", "url", "", ""}, // no Device broker
    };
    for (const Case& c : cases) {
        const std::string key = std::string(c.section) + "/" + c.name;
        json section = {{"keep", "x"}, {c.name, c.text}};
        // A management section always names its broker.
        if (key != "mqtt/url" && std::string(c.section) == "mqtt")
            section["url"] = "h:1";
        const std::string label =
            key + " = " + json(c.text).dump(-1, ' ', false, json::error_handler_t::replace);
        ::unlink(file().c_str());
        {
            Config config(file());
            const json before = config.toJson();
            const std::string file0 = rig::readFile(file());
            if (*c.as == '\0') {
                config.setJson(json{{c.section, section}});
                EXPECT_EQ(Config(file()).toJson()[c.section][c.name], c.text) << label;
                continue;
            }
            try {
                config.setJson(json{{c.section, section}});
                ADD_FAILURE() << label;
            } catch (const std::invalid_argument& e) {
                const std::string start =
                    "Invalid configuration: '" + key + "' cannot be used as " + c.as + ": ";
                EXPECT_EQ(std::string(e.what()).rfind(start, 0), 0u) << e.what();
            }
            EXPECT_EQ(config.toJson(), before) << label;
            EXPECT_EQ(rig::readFile(file()), file0) << label;
        }
        // Hand-written: that setting alone runs at its default, as any broken one.
        const std::string text =
            json{{c.section, section}}.dump(-1, ' ', false, json::error_handler_t::ignore);
        rig::writeFile(file(), text);
        Config loaded(file());
        EXPECT_EQ(loaded.toJson()[c.section][c.name],
                  tuvik::Schema::owner(key)->defaultValue.toString())
            << label;
        EXPECT_EQ(loaded.toJson()[c.section]["keep"], "x") << label;
        EXPECT_EQ(rig::readFile(file()), text) << label;
    }
}

namespace {
// Sets one text setting through its section's setter, as the server's
// attributes and the inspection service do.
void setText(Config& config, const std::string& setting, const std::string& text) {
    if (setting == "update/ftpUrl") {
        Config::UpdateSettings u = config.update();
        u.ftpUrl = text;
        config.setUpdate(u);
    } else if (setting == "inspector/logUploadUrl") {
        Config::InspectorSettings i = config.inspector();
        i.logUploadUrl = text;
        config.setInspector(i);
    } else {
        Config::ClockSettings c = config.clock();
        c.addSource(0, text);
        config.setClock(c);
    }
}
} // namespace

// Records are judged as the bus's sections are: a text the file would turn
// into a document is refused, naming its setting, and changes nothing.
TEST_F(ConfigTest, SettersRefuseWhatWouldComeBackOtherwise) {
    struct Case {
        const char* setting;
        const char* text;
        bool refused;
    };
    // A clock source that reads as a document names no broker host, and is
    // refused for that first (see the settings' edges below).
    const Case cases[] = {
        {"update/ftpUrl", "{\"a\":1}", true},
        {"inspector/logUploadUrl", "{}", true},
        {"update/ftpUrl", "{ftp://h/", false}, // only looks like a document: a text
    };
    for (const Case& c : cases) {
        ::unlink(file().c_str());
        // What the next start reads: the text, as a text, where it was taken.
        json expected;
        {
            Config config(file());
            Announcements seen(config);
            expected = config.toJson();
            const std::string file0 = rig::readFile(file());
            if (c.refused) {
                try {
                    setText(config, c.setting, c.text);
                    ADD_FAILURE() << c.text;
                } catch (const std::invalid_argument& e) {
                    EXPECT_EQ(e.what(), notStored(c.setting)) << c.text;
                }
                EXPECT_TRUE(seen.order.empty()) << c.text;
                EXPECT_EQ(rig::readFile(file()), file0) << c.text;
            } else {
                setText(config, c.setting, c.text);
                EXPECT_EQ(seen.order.size(), 1u) << c.text;
                expected[json::json_pointer(std::string("/") + c.setting)] = c.text;
            }
            EXPECT_EQ(config.toJson(), expected) << c.text;
        }
        Config again(file());
        EXPECT_EQ(again.toJson(), expected) << c.text;
    }

    // A file the start took but a save would write otherwise: numbered
    // members come back as a list, which the next start refuses. A change
    // is refused naming what is wrong in it first, else what is wrong in the
    // file; a change of that section mends it.
    const std::string text = R"({"mqtt": {"url": "h:1"}, "extra": {"0": "x"}})";
    struct Change {
        std::function<void(Config&)> apply;
        const char* named; // "" when taken
    };
    const Change changes[] = {
        {[](Config& c) { setText(c, "update/ftpUrl", "ftp://h/"); }, "extra/0"},
        {[](Config& c) {
             c.setJson(json{{"update", {{"x", "{\"y\": 1}"}}}});
         },
         "update/x"},
        {[](Config& c) {
             c.setJson(json{{"extra", {{"a", "x"}}}});
         },
         ""},
    };
    for (const Change& change : changes) {
        rig::writeFile(file(), text);
        Config config(file());
        if (*change.named == '\0') {
            change.apply(config);
            EXPECT_EQ(Config(file()).toJson()["extra"], json({{"a", "x"}}));
            continue;
        }
        try {
            change.apply(config);
            ADD_FAILURE() << change.named;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), notStored(change.named));
        }
        EXPECT_EQ(rig::readFile(file()), text);
        EXPECT_EQ(config.update().ftpUrl, "");
    }
}

TEST_F(ConfigTest, SetJsonOfWhatIsStoredAlreadyChangesNothing) {
    Config config(file());
    Announcements seen(config);
    config.setJson(json::parse(R"({"update": {"ftpIntervalSec": 0, "n": -5}, "x": {"d": 1.5}})"));
    EXPECT_EQ(seen.order, std::vector<std::string>{"update"});
    seen.order.clear();
    rig::writeFile(file(), "sentinel");
    // Written otherwise, read back the same: signed zero, a double that
    // prints the same, a key order of the sender's choice.
    for (const char* payload :
         {R"({"update": {"ftpIntervalSec": -0, "n": -5}})",
          R"({"update": {"n": -5, "ftpIntervalSec": 0}})", R"({"x": {"d": 1.50}})"}) {
        config.setJson(nlohmann::ordered_json::parse(payload));
        EXPECT_TRUE(seen.order.empty()) << payload;
    }
    EXPECT_EQ(rig::readFile(file()), "sentinel");
}

// Zero's sign is all a -0.0 sent over a stored 0.0 changes, and it is kept.
TEST_F(ConfigTest, NegativeZeroOverZeroComesBackSigned) {
    Config config(file());
    for (const char* zero : {"0.0", "0"}) {
        config.setJson(json::parse(std::string(R"({"x": {"d": )") + zero + "}}"));
        config.setJson(json::parse(R"({"x": {"d": -0.0}})"));
        EXPECT_TRUE(std::signbit(config.toJson()["x"]["d"].get<double>())) << zero;
        EXPECT_TRUE(std::signbit(Config(file()).toJson()["x"]["d"].get<double>())) << zero;
    }
}

// Numbers come back as sent, and an int setting runs on the number shown:
// from the bus and from the file an operator wrote.
TEST_F(ConfigTest, NumbersComeBackAsSentOrAreRefused) {
    struct Refused {
        const char* payload;
        const char* key;
    };
    const Refused refused[] = {
        {R"({"clock": {"syncSec": 1000000000000}})", "clock/syncSec"},
        {R"({"clock": {"syncSec": 1e12}})", "clock/syncSec"},
        {R"({"clock": {"syncSec": 2.5}})", "clock/syncSec"},
        {R"({"inspector": {"logUploadIntervalHours": 1e-7}})", "inspector/logUploadIntervalHours"},
        {R"({"update": {"ftpIntervalSec": 2147483648}})", "update/ftpIntervalSec"},
        {R"({"extra": {"n": -2147483649}})", "extra/n"},
        {R"({"extra": {"n": -4294967296}})", "extra/n"}, // 0 once cut
        {R"({"extra": {"n": 4294967296}})", "extra/n"},
    };
    struct Taken {
        const char* payload;
        std::function<int(const Config&)> running; // the int the daemon runs on
        int expected;
    };
    const Taken taken[] = {
        {R"({"clock": {"syncSec": 2592000.0}})", [](const Config& c) { return c.clock().syncSec; },
         2592000},
        {R"({"inspector": {"statsUpdateIntervalSec": 1000000.0}})",
         [](const Config& c) { return c.inspector().statsUpdateIntervalSec; }, 1000000},
        {R"({"clock": {"syncSec": 2147483647}, "update": {"ftpIntervalSec": 0}})",
         [](const Config& c) { return c.clock().syncSec; }, INT32_MAX},
        {R"({"extra": {"n": 4294967295, "d": 0.123456789, "m": 1234567.0,
                       "p": 3.141592653589793, "q": 18446744073709551616, "e": 1e-7}})",
         nullptr, 0},
    };
    Config config(file());
    Announcements seen(config);
    const std::string before = rig::readFile(file());
    for (const Refused& c : refused) {
        try {
            config.setJson(nlohmann::ordered_json::parse(c.payload));
            ADD_FAILURE() << c.payload;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), notStored(c.key)) << c.payload;
        }
    }
    EXPECT_TRUE(seen.order.empty());
    EXPECT_EQ(rig::readFile(file()), before);

    for (const Taken& c : taken) {
        const json sent = json::parse(c.payload);
        config.setJson(sent);
        // Shown as sent (the same number, however written), and read back so.
        for (auto it = sent.begin(); it != sent.end(); ++it)
            EXPECT_EQ(config.toJson()[it.key()], it.value()) << c.payload;
        Config again(file());
        EXPECT_EQ(again.toJson(), config.toJson()) << c.payload;
        if (c.running) {
            EXPECT_EQ(c.running(config), c.expected) << c.payload;
            EXPECT_EQ(c.running(again), c.expected) << c.payload;
        }
    }

    // From the file: a setting the daemon cannot hold runs at its default,
    // and the file keeps it; a whole number written as a float is taken.
    const std::string text = R"({"clock": {"syncSec": 1000000000000},
        "mqtt": {"url": "h:1", "keepAliveSec": -1e10},
        "inspector": {"statsUpdateIntervalSec": 60.0, "logUploadIntervalHours": 0.5}})";
    rig::writeFile(file(), text);
    Config loaded(file());
    EXPECT_EQ(loaded.clock().syncSec, 0);
    EXPECT_EQ(loaded.mqtt().keepAliveSec, 60);
    EXPECT_EQ(loaded.mqtt().url, "h:1");
    EXPECT_EQ(loaded.inspector().statsUpdateIntervalSec, 60);
    EXPECT_EQ(loaded.inspector().logUploadIntervalHours, 1);
    EXPECT_EQ(rig::readFile(file()), text);
    EXPECT_FALSE(rig::fileExists(file() + ".invalid"));
}

TEST_F(ConfigTest, ClockSourcesByPositionAndFind) {
    Config config(file());
    Config::ClockSettings c;
    c.syncSec = 60;
    c.addSource(0, "ntp");
    c.addSource(2, "tcp://127.0.0.1:1/gps");
    c.addSource(3, "bogus"); // no kind: ignored
    EXPECT_EQ(c.sources.size(), 2u);
    config.setClock(c);
    Config::ClockSettings back = config.clock();
    ASSERT_EQ(back.sources.size(), 2u);
    // A gap keeps its place, so what is stored compares equal to what was set.
    EXPECT_EQ(back.sources.at(2).source, "tcp://127.0.0.1:1/gps");
    EXPECT_EQ(back.findSource("gps").priority, 2);
    EXPECT_EQ(json::parse(rig::readFile(file()))["clock"]["sources"],
              json({"ntp", "", "tcp://127.0.0.1:1/gps"}));
    bool emitted = false;
    config.clockChanged.connect([&](const Config::ClockSettings&) { emitted = true; });
    config.setClock(c);
    EXPECT_FALSE(emitted);
    EXPECT_EQ(back.findSource("tb").priority, -1);
    EXPECT_EQ(back.findSource("tb").source, "");

    // A text that names no source would run as nothing: refused. An empty
    // one holds a place.
    EXPECT_THROW(
        config.setJson(json::parse(R"({"clock": {"syncSec": 1, "sources": ["what", "ntp"]}})")),
        std::invalid_argument);
    config.setJson(json::parse(R"({"clock": {"syncSec": 1, "sources": ["", "ntp"]}})"));
    back = config.clock();
    ASSERT_EQ(back.sources.size(), 1u);
    EXPECT_EQ(back.sources.begin()->first, 1);

    struct Case {
        const char* source;
        const char* type;
    };
    for (const Case& k : {Case{"ntp", "ntp"}, Case{"tb", "tb"}, Case{"thingsboard", "tb"},
                          Case{"host:1", "gps"}, Case{"a.b", "gps"}, Case{"NTP", ""}}) {
        Config::_CS cs{0, k.source};
        EXPECT_EQ(cs.type(), k.type) << k.source;
    }
}

TEST_F(ConfigTest, DeviceUuidFromTextOrCommand) {
    struct Case {
        std::string setting;
        std::string uuid;
    };
    const Case cases[] = {
        {"plain-id", "plain-id"},
        {"$(printf '  AB12 \\n')", "AB12"},
        {"pre$(echo X1)", "X1"},
        {"null", ""},
        {"$(echo NULL)", ""},
        {"$(echo unterminated", "unterminated"},
        // What the command prints is judged as a written identifier is.
        {"$(echo a/b)", ""},
        {"$(echo 'a#b')", ""},
    };
    for (const Case& c : cases) {
        rig::writeFile(file(), json({{"device", {{"deviceUuid", c.setting}}}}).dump());
        Config config(file());
        EXPECT_EQ(config.deviceUuid(), c.uuid) << c.setting;
    }
}

// A changed identifier setting is what every use answers from then on, the
// slots of the device section's change included; a new command runs once, on
// the changer's thread, and a command already run is not run again.
TEST_F(ConfigTest, DeviceUuidFollowsAChangedSetting) {
    rig::writeFile(file(), json({{"device", {{"deviceUuid", "first"}}}}).dump());
    Config config(file());
    std::vector<std::string> runs;
    config.setCommandReader([&runs](const std::string& command) {
        runs.push_back(command);
        return command == "fail" ? std::string() : "ID-" + command;
    });
    std::vector<std::string> heard;
    config.deviceChanged.connect(
        [&](const Config::DeviceSettings&) { heard.push_back(config.deviceUuid()); });
    struct Step {
        const char* setting;
        const char* url;
        std::string uuid;
        std::vector<std::string> runs; // in total
    };
    const Step steps[] = {
        {"first", "h:2", "first", {}},
        {"$(cmd-a)", "h:2", "ID-cmd-a", {"cmd-a"}},
        {"$(cmd-a)", "h:3", "ID-cmd-a", {"cmd-a"}},
        {"x$(cmd-a)", "h:3", "ID-cmd-a", {"cmd-a"}},
        {"$(cmd-b)", "h:3", "ID-cmd-b", {"cmd-a", "cmd-b"}},
        {"second", "h:3", "second", {"cmd-a", "cmd-b"}},
        {"$(cmd-a)", "h:3", "ID-cmd-a", {"cmd-a", "cmd-b", "cmd-a"}},
        {"$(fail)", "h:3", "", {"cmd-a", "cmd-b", "cmd-a", "fail"}},
        {"third", "h:3", "third", {"cmd-a", "cmd-b", "cmd-a", "fail"}},
    };
    ASSERT_EQ(config.deviceUuid(), "first");
    std::string before = "first localhost:1883";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.setting + std::string(" at ") + step.url);
        heard.clear();
        config.setJson(
            nlohmann::ordered_json{{"device", {{"url", step.url}, {"deviceUuid", step.setting}}}});
        EXPECT_EQ(config.deviceUuid(), step.uuid);
        // A failed command is not run again for every use.
        EXPECT_EQ(config.deviceUuid(), step.uuid);
        EXPECT_EQ(runs, step.runs);
        const std::string now = step.setting + std::string(" ") + step.url;
        EXPECT_EQ(heard,
                  now != before ? std::vector<std::string>{step.uuid} : std::vector<std::string>{});
        before = now;
    }
}

TEST_F(ConfigTest, ConcurrentReadersAndWriters) {
    Config config(file());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Config::InspectorSettings s = config.inspector();
                s.statsUpdateIntervalSec = t * 100 + i;
                config.setInspector(s);
                EXPECT_FALSE(config.mqtt().url.empty());
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_NO_THROW(json::parse(rig::readFile(file())));
}

TEST_F(ConfigTest, RecordsPrintAsTables) {
    Config config(file());
    std::string update = config.update().toString();
    EXPECT_EQ(update.substr(0, 56), std::string(55, '-') + "\n");
    EXPECT_NE(update.find("\n ftpIntervalSec      : 1800\n"), std::string::npos);
    EXPECT_NE(update.find("\n allowDowngrade      : no\n"), std::string::npos);
    Config::ClockSettings c;
    c.addSource(0, "ntp");
    EXPECT_NE(c.toString().find(" sources  : 1\n   - [0] ntp\n"), std::string::npos);
}

namespace {
// Where a declared setting sits in the file's document.
json::json_pointer at(const tuvik::Schema::Setting& s) {
    return json::json_pointer(std::string("/") + s.key);
}
std::string sectionOf(const tuvik::Schema::Setting& s) {
    const std::string key = s.key;
    return key.substr(0, key.find('/'));
}
std::string nameOf(const tuvik::Schema::Setting& s) {
    const std::string key = s.key;
    return key.substr(key.find('/') + 1);
}
} // namespace

// Every declared setting sent in every shape, its section otherwise as the
// defaults: taken means shown, run and read back after a restart as sent;
// refused means the key is named and nothing changes.
TEST_F(ConfigTest, EveryDeclaredSettingTakesOnlyWhatRunsAsSent) {
    Config config(file());
    const json defaults = config.toJson();
    for (const auto& s : tuvik::Schema::all()) {
        const std::string section = sectionOf(s);
        for (const shapes::Shape& shape : shapes::all(s)) {
            SCOPED_TRACE(std::string(s.key) + " = " + shape.value.dump() + " (" + shape.name + ")");
            // A member the daemon does not read keeps the section from emptying.
            json payload = {{section, defaults[section]}};
            payload[section]["keep"] = "x";
            // A password goes with a user name.
            if (*s.needs != '\0')
                payload[json::json_pointer(std::string("/") + s.needs)] = "user";
            payload[section][nameOf(s)] = shape.value;
            const std::string before = rig::readFile(file());
            const json shown = config.toJson();
            if (!shapes::taken(s, shape.name)) {
                try {
                    config.setJson(payload);
                    ADD_FAILURE() << "taken";
                } catch (const std::invalid_argument& e) {
                    EXPECT_NE(std::string(e.what()).find(std::string("'") + s.key +
                                                         shapes::refusedAs(s, shape.value)),
                              std::string::npos)
                        << e.what();
                }
                EXPECT_EQ(rig::readFile(file()), before);
                EXPECT_EQ(config.toJson(), shown);
                continue;
            }
            config.setJson(payload);
            Config again(file());
            const Config* const both[] = {&config, &again};
            for (const Config* c : both) {
                const json back = c->toJson();
                if (shape.value.is_null()) {
                    EXPECT_FALSE(back[section].contains(nameOf(s)));
                    EXPECT_EQ(c->running()[at(s)], shapes::missing(s));
                } else {
                    EXPECT_EQ(back[at(s)], shape.value);
                    EXPECT_EQ(c->running()[at(s)], shape.value);
                }
            }
        }
        config.setJson(json{{section, defaults[section]}});
    }
}

// The same shapes written by hand: what a setting takes loads as written,
// anything else runs at its default (a list's element is left out), null
// leaves the setting missing, the rest of the file loads, and the file stays
// as written.
TEST_F(ConfigTest, EveryDeclaredSettingFromTheFileIsTakenOrLeftOut) {
    const json defaults = Config(file()).toJson();
    for (const auto& s : tuvik::Schema::all()) {
        for (const shapes::Shape& shape : shapes::all(s)) {
            SCOPED_TRACE(std::string(s.key) + " = " + shape.value.dump() + " (" + shape.name + ")");
            json document = defaults;
            document[sectionOf(s)]["keep"] = "x";
            if (*s.needs != '\0')
                document[json::json_pointer(std::string("/") + s.needs)] = "user";
            document[at(s)] = shape.value;
            const std::string text = document.dump(4);
            rig::writeFile(file(), text);
            Config loaded(file());
            const json back = loaded.toJson();
            const bool taken = shapes::taken(s, shape.name);
            if (taken && !shape.value.is_null()) {
                EXPECT_EQ(back[at(s)], shape.value);
                EXPECT_EQ(loaded.running()[at(s)], shape.value);
            } else if (!taken && s.defaultValue.type() != Variant::Invalid) {
                EXPECT_EQ(back[at(s)], defaults[at(s)]);
                EXPECT_EQ(loaded.running()[at(s)], defaults[at(s)]);
            } else {
                EXPECT_FALSE(back[sectionOf(s)].contains(nameOf(s)));
                EXPECT_EQ(loaded.running()[at(s)], shapes::missing(s));
            }
            EXPECT_EQ(back[sectionOf(s)]["keep"], "x");
            EXPECT_EQ(rig::readFile(file()), text);
            EXPECT_FALSE(rig::fileExists(file() + ".invalid"));
        }
    }
}

// The records the components read, the defaults and the README's key table
// say what the declaration says.
TEST_F(ConfigTest, RecordsDefaultsAndReadmeAgreeWithTheDeclaration) {
    Config config(file());
    std::set<std::string> declared;
    for (const auto& s : tuvik::Schema::all()) {
        declared.insert(s.key);
        if (s.defaultValue.type() != Variant::Invalid) {
            EXPECT_EQ(config.running()[at(s)], config.toJson()[at(s)]) << s.key;
        }
    }
    std::set<std::string> read;
    const json flat = config.running().flatten();
    for (const auto& item : flat.items()) {
        std::string key = item.key().substr(1);
        if (key.rfind("clock/sources", 0) == 0)
            key = "clock/sources";
        read.insert(key);
    }
    read.insert("clock/sources"); // empty: no element to flatten
    EXPECT_EQ(read, declared);

    // The table of the README's "Configuration" section: key(s), default(s), meaning.
    const std::string readme = rig::readFile(std::string(WENDRO_TESTS_DIR) + "/../README.md");
    const size_t start = readme.find("\n| key | default | meaning |\n");
    ASSERT_NE(start, std::string::npos);
    std::map<std::string, std::string> documented;
    std::istringstream rows(readme.substr(start + 1));
    std::string row;
    std::getline(rows, row);
    std::getline(rows, row);
    while (std::getline(rows, row) && row.rfind("| ", 0) == 0) {
        auto cells = String::split(row, "|");
        ASSERT_GE(cells.size(), 3u) << row;
        auto keys = String::split(cells[0], ", ");
        auto values = String::split(cells[1], ", ");
        for (size_t k = 0; k < keys.size(); ++k)
            documented[keys[k]] = String::trim(values.size() == keys.size() ? values[k] : cells[1]);
    }
    std::set<std::string> documentedKeys;
    for (const auto& item : documented)
        documentedKeys.insert(item.first);
    EXPECT_EQ(documentedKeys, declared);
    for (const auto& s : tuvik::Schema::all()) {
        if (s.defaultValue.type() != Variant::Invalid && documented.count(s.key)) {
            EXPECT_EQ(documented[s.key], config.toJson()[at(s)].dump()) << s.key;
        }
    }
}

// A file that a save would not give back as written is the user's: told,
// and kept as .invalid before a change replaces it.
TEST_F(ConfigTest, FileNotTakenAsWrittenIsKeptBeforeTheNextSave) {
    struct Case {
        const char* label;
        std::string text;
        std::function<void()> meanwhile; // while the daemon runs
    };
    const std::string good = R"({"mqtt": {"url": "h:1"}, "clock": {"syncSec": 1}})";
    const Case cases[] = {
        {"duplicate section", R"({"mqtt": {"url": "h:1"}, "clock": {"syncSec": 1},
                                  "clock": {"syncSec": 2}})",
         nullptr},
        {"duplicate key", R"({"mqtt": {"url": "h:1", "url": "h:2"}})", nullptr},
        {"setting left out", R"({"mqtt": {"url": "h:1", "keepAliveSec": "abc"}})", nullptr},
        {"integer past 64 bits", R"({"mqtt": {"url": "h:1"}, "x": {"n": 18446744073709551616}})",
         nullptr},
        {"edited while running", good,
         [this] { rig::writeFile(file(), R"({"mqtt": {"url": "h:9"}})"); }},
        {"as read", good, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ::unlink((file() + ".invalid").c_str());
        rig::writeFile(file(), c.text);
        Config config(file());
        if (c.meanwhile)
            c.meanwhile();
        const std::string there = rig::readFile(file());
        config.setJson(json{{"update", {{"ftpUrl", "ftp://h/"}}}});
        const bool kept = std::string(c.label) != "as read";
        EXPECT_EQ(rig::fileExists(file() + ".invalid"), kept);
        if (kept) {
            EXPECT_EQ(rig::readFile(file() + ".invalid"), there);
        }
        EXPECT_EQ(Config(file()).update().ftpUrl, "ftp://h/");
        // Once saved, the file is the daemon's own: the next save replaces it.
        ::unlink((file() + ".invalid").c_str());
        config.setJson(json{{"update", {{"ftpUrl", "ftp://h2/"}}}});
        EXPECT_FALSE(rig::fileExists(file() + ".invalid"));
    }
}

namespace {
mode_t modeOf(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}
} // namespace

// Created for this user alone; narrowed once it holds a password; a file
// others may write is not trusted to run the identifier command.
TEST_F(ConfigTest, FileModesAndTheIdentifierCommand) {
    {
        Config config(file());
        EXPECT_EQ(modeOf(file()), 0600u);
    }
    struct Case {
        mode_t mode;
        bool password;
        mode_t saved;
    };
    for (const Case& c : {Case{0644, false, 0644}, Case{0644, true, 0600}, Case{0666, true, 0600},
                          Case{0640, true, 0600}}) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.password ? " with a password" : ""));
        rig::writeFile(file(), R"({"mqtt": {"url": "h:1"}})");
        ASSERT_EQ(::chmod(file().c_str(), c.mode), 0);
        Config config(file());
        config.setJson(
            json{{"device",
                  {{"url", "h:2"}, {"username", "u"}, {"password", c.password ? "SECRET" : ""}}}});
        EXPECT_EQ(modeOf(file()), c.saved);
    }

    for (mode_t mode : {0600, 0644, 0620, 0602, 0666}) {
        SCOPED_TRACE(std::to_string(mode));
        rig::writeFile(file(), R"x({"device": {"deviceUuid": "$(echo ID-1)"}})x");
        ASSERT_EQ(::chmod(file().c_str(), mode), 0);
        Config config(file());
        int runs = 0;
        config.setCommandReader([&runs](const std::string&) {
            ++runs;
            return std::string("ID-1");
        });
        const bool trusted = (mode & 022) == 0;
        EXPECT_EQ(config.deviceUuid(), trusted ? "ID-1" : "");
        EXPECT_EQ(runs, trusted ? 1 : 0);
    }
}

namespace {
// A section's record with the fields of its running form.
Config::UpdateSettings updateFrom(const json& j) {
    Config::UpdateSettings u;
    u.storage = j["storage"];
    u.staging = j["staging"];
    u.ftpUrl = j["ftpUrl"];
    u.ftpMode = j["ftpMode"];
    u.ftpIntervalSec = j["ftpIntervalSec"];
    u.ftpTimeoutSec = j["ftpTimeoutSec"];
    u.allowDowngrade = j["allowDowngrade"];
    u.installOnDownload = j["installOnDownload"];
    u.rebootAfterUpdate = j["rebootAfterUpdate"];
    u.downloadIntervalMin = j["downloadIntervalMin"];
    u.downloadMaxRetries = j["downloadMaxRetries"];
    return u;
}
Config::InspectorSettings inspectorFrom(const json& j) {
    Config::InspectorSettings i;
    i.storage = j["storage"];
    i.staging = j["staging"];
    i.statsUpdateIntervalSec = j["statsUpdateIntervalSec"];
    i.netstatUpdateIntervalSec = j["netstatUpdateIntervalSec"];
    i.ntpUpdateIntervalSec = j["ntpUpdateIntervalSec"];
    i.logUploadIntervalHours = j["logUploadIntervalHours"];
    i.logUploadSplitHours = j["logUploadSplitHours"];
    i.logUploadLevel = j["logUploadLevel"];
    i.logUploadUrl = j["logUploadUrl"];
    i.logFtpMode = j["logFtpMode"];
    return i;
}
Config::ClockSettings clockFrom(const json& j) {
    Config::ClockSettings c;
    c.syncSec = j["syncSec"];
    for (size_t n = 0; n < j["sources"].size(); ++n)
        c.addSource(static_cast<int>(n), j["sources"][n]);
    return c;
}

// Whether a record's field can carry the value: of the field's own JSON type.
bool fits(const json& value, const json& field) {
    if (field.is_number_integer())
        return value.is_number_integer() && value.get<double>() >= INT32_MIN &&
               value.get<double>() <= INT32_MAX;
    if (field.is_array())
        return value.is_array();
    return value.type() == field.type();
}

// Each road a setting comes in by; false where the road cannot carry it.
using Road = std::function<bool(Config&, const edges::Edge&)>;

bool bySetter(Config& config, const edges::Edge& e) {
    json section = config.running()[edges::section(e)];
    if (!section.contains(edges::name(e)) || !fits(e.value, section[edges::name(e)]))
        return false;
    section[edges::name(e)] = e.value;
    if (edges::section(e) == "update")
        config.setUpdate(updateFrom(section));
    else if (edges::section(e) == "inspector")
        config.setInspector(inspectorFrom(section));
    else if (edges::section(e) == "clock")
        config.setClock(clockFrom(section));
    else
        return false;
    return true;
}

// As the server's shared attributes arrive, read as the Manager reads them.
bool byAttributes(Config& config, const edges::Edge& e) {
    json attributes = json::object();
    if (edges::section(e) == "clock") {
        if (e.key == "clock/syncSec") {
            attributes["config.clock.syncSec"] = e.value;
        } else {
            for (size_t n = 0; n < e.value.size(); ++n)
                attributes["config.clock.sources." + std::to_string(n)] = e.value[n];
        }
        Config::ClockSettings c = config.clock();
        tuvik::Manager::readClockConfig(attributes, c);
        config.setClock(c);
        return true;
    }
    // Where the files go is the board's, not the server's, to say.
    if (edges::name(e) == "storage" || edges::name(e) == "staging")
        return false;
    attributes["config_" + edges::section(e) + "_" + edges::name(e)] = e.value;
    if (edges::section(e) == "update") {
        Config::UpdateSettings u = config.update();
        tuvik::Manager::readUpdateConfig(attributes, u);
        config.setUpdate(u);
    } else if (edges::section(e) == "inspector") {
        Config::InspectorSettings i = config.inspector();
        tuvik::Manager::readInspectorConfig(attributes, i);
        config.setInspector(i);
    } else {
        return false;
    }
    return true;
}
} // namespace

// Every setting at its edges, as the README's reference gives them, by every
// road in: refused with nothing changed (config/set and the setters naming
// the setting), or taken, run as answered and read back so after a restart.
TEST_F(ConfigTest, EverySettingTakesAndRefusesItsEdgesOnEveryRoad) {
    const json defaults = Config(file()).toJson();
    const std::pair<const char*, Road> roads[] = {
        {"config/set",
         [](Config& config, const edges::Edge& e) {
             json section = config.toJson()[edges::section(e)];
             section.update(e.beside);
             section[edges::name(e)] = e.value;
             config.setJson(json{{edges::section(e), section}});
             return true;
         }},
        {"setters", bySetter},
        {"attributes", byAttributes},
    };
    for (const edges::Edge& e : edges::all()) {
        const std::string label =
            e.key + " = " + e.value.dump() + (e.beside.empty() ? "" : " with " + e.beside.dump());
        for (const auto& road : roads) {
            SCOPED_TRACE(label + " by " + road.first);
            ::unlink(file().c_str());
            Config config(file());
            const json before = config.toJson();
            const std::string file0 = rig::readFile(file());
            bool carried = false;
            bool threw = false;
            try {
                carried = road.second(config, e);
            } catch (const std::invalid_argument& ex) {
                carried = threw = true;
                EXPECT_FALSE(e.taken) << ex.what();
                EXPECT_NE(std::string(ex.what()).find("'" + e.key), std::string::npos) << ex.what();
            }
            // A record may drop what names no source; the bus is answered.
            if (road.first == std::string("config/set")) {
                EXPECT_EQ(threw, !e.taken);
            }
            if (!carried)
                continue;
            if (!e.taken) {
                EXPECT_EQ(config.toJson(), before);
                EXPECT_EQ(rig::readFile(file()), file0);
                continue;
            }
            Config again(file());
            for (const Config* c : {&config, &again}) {
                EXPECT_EQ(c->running()[edges::at(e)], e.value);
                for (auto it = e.beside.begin(); it != e.beside.end(); ++it)
                    EXPECT_EQ(c->running()[edges::section(e)][it.key()], it.value());
            }
            if (e.key == "device/deviceUuid" && e.value != "null" &&
                e.value.get<std::string>().find("$(") == std::string::npos) {
                EXPECT_EQ(again.deviceUuid(), e.value);
            }
        }

        // Written by hand: taken as written, or run at its default (a list
        // left without the element) with the file left as written.
        SCOPED_TRACE(label + " from the file");
        json document = defaults;
        document[edges::section(e)].update(e.beside);
        document[edges::at(e)] = e.value;
        const std::string text = document.dump(4);
        rig::writeFile(file(), text);
        Config loaded(file());
        const json running = loaded.running()[edges::at(e)];
        if (e.taken) {
            EXPECT_EQ(running, e.value);
        } else if (e.value.is_array()) {
            EXPECT_EQ(running, json::array());
        } else {
            EXPECT_EQ(running, defaults[edges::at(e)]);
        }
        EXPECT_EQ(rig::readFile(file()), text);
    }
}

// A file whose management broker is refused, or missing, runs at the
// built-in one: the daemon is never left without a bus to be reached on.
TEST_F(ConfigTest, RefusedOrMissingManagementUrlRunsAtItsDefault) {
    for (const char* text :
         {R"({"mqtt": {"url": {"host": "h"}, "base": "b"}})",
          R"({"mqtt": {"url": ["h:1"], "base": "b"}})", R"({"mqtt": {"url": 1883, "base": "b"}})",
          R"({"mqtt": {"url": "tcp://u:p@h:1", "base": "b"}})",
          R"({"mqtt": {"url": "", "base": "b"}})", R"({"mqtt": {"base": "b"}})"}) {
        SCOPED_TRACE(text);
        ::unlink((file() + ".invalid").c_str());
        rig::writeFile(file(), text);
        Config config(file());
        EXPECT_EQ(config.mqtt().url, "localhost:1883");
        EXPECT_EQ(config.mqtt().base, "b");
        EXPECT_EQ(rig::readFile(file()), text);
        // Kept as written before the next change is saved.
        config.setJson(json{{"update", {{"ftpUrl", "ftp://h/"}}}});
        EXPECT_EQ(rig::readFile(file() + ".invalid"), text);
        EXPECT_EQ(Config(file()).mqtt().url, "localhost:1883");
    }
}

#include "Json.h"
#include "Log.h"
#include "SettingStore.h"

#include "Rig.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Collects what is written to standard error (where the log's copy goes)
// through a pipe, which, unlike a file, no file size limit can cut.
class StderrCapture {
public:
    StderrCapture() {
        fflush(stderr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        m_read = fds[0];
        m_saved = dup(2);
        dup2(fds[1], 2);
        close(fds[1]);
        m_reader = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(m_read, buffer, sizeof(buffer))) > 0)
                m_text.append(buffer, static_cast<size_t>(n));
        });
    }
    ~StderrCapture() { finish(); }

    std::string finish() {
        if (m_saved >= 0) {
            fflush(stderr);
            dup2(m_saved, 2);
            close(m_saved);
            m_saved = -1;
            m_reader.join();
            close(m_read);
        }
        return m_text;
    }

private:
    int m_read = -1;
    int m_saved = -1;
    std::thread m_reader;
    std::string m_text;
};

// The store's own log lines, without the log's time and the store's prefix.
Lines settingsLines(const std::string& output) {
    Lines lines;
    const std::string marker = "[Settings] ";
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        size_t at = line.find(marker);
        if (at != std::string::npos)
            lines.push_back(line.substr(at + marker.size()));
        start = end + 1;
    }
    return lines;
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The rows of the settings table as the sqlite3 tool prints them.
std::string sqliteRows(const std::string& file) {
    std::string command = "sqlite3 -batch -separator '|' " + quote(file) +
                          " 'SELECT key, value, type FROM settings ORDER BY key' 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "popen failed";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

Lines filesIn(const std::string& dir) {
    Lines names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every entry of a store as "key=text:type", found through its JSON-free view.
Lines describe(const SettingStore& store, const Lines& keys) {
    Lines out;
    for (const std::string& key : keys) {
        Variant value = store.get(key);
        out.push_back(key + "=" + value.toString() + ":" + std::to_string(value.type()));
    }
    return out;
}

// Records the keys that `changed` announces.
struct Recorder {
    explicit Recorder(SettingStore& store) {
        store.changed.connect([this](std::string key) { keys.push_back(key); });
    }
    Lines keys;
};

// Makes every write beyond `limit` bytes of a file fail while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limited = m_saved;
        limited.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int) = nullptr;
};

class SettingStoreTest : public rig::RigTest {
protected:
    void SetUp() override {
        rig::RigTest::SetUp();
        Log::open("settings-test", true, false);
        Log::setLevel(Log::Debug);
        m_files = path("conf");
        ASSERT_TRUE(rig::makeDirs(m_files));
    }

    std::string file(const std::string& name) const { return m_files + "/" + name; }
    const std::string& files() const { return m_files; }

private:
    std::string m_files;
};

} // namespace

TEST_F(SettingStoreTest, ChangedIsEmittedOncePerRealChange) {
    struct Case {
        const char* name;
        std::function<void(SettingStore&)> steps;
        Lines emitted;
    };
    VariantMap map;
    map.set("x", Variant(1));
    map.set("y/z", Variant(true));
    const Case cases[] = {
        {"same value twice",
         [](SettingStore& s) {
             s.set("a/b", Variant("x"));
             s.set("a/b", Variant("x"));
         },
         {"a/b"}},
        {"same text, other type",
         [](SettingStore& s) {
             s.set("k", Variant("1"));
             s.set("k", Variant(1));
         },
         {"k", "k"}},
        {"map spread",
         [&](SettingStore& s) {
             s.set("n/x", Variant("1", Variant::UInt));
             s.set("n", Variant(map));
         },
         {"n/x", "n/y/z"}},
        {"erase is silent",
         [](SettingStore& s) {
             s.set("e", Variant("v"));
             s.erase("e");
         },
         {"e"}},
    };
    for (const Case& c : cases) {
        SettingStore store;
        Recorder recorder(store);
        c.steps(store);
        EXPECT_EQ(recorder.keys, c.emitted) << c.name;
    }
}

TEST_F(SettingStoreTest, MapValueGetsNoEntryOfItsOwn) {
    SettingStore store;
    VariantMap map;
    map.set("x", Variant(1));
    store.set("n", Variant(map));
    EXPECT_EQ(store.toJson().dump(), R"({"n":{"x":1}})");
    EXPECT_EQ(store.get("n").type(), Variant::Map);
}

TEST_F(SettingStoreTest, GetReturnsEntryOrSubtree) {
    SettingStore store;
    store.set("clock/sources/0", Variant("gps"));
    store.set("clock/sources/1", Variant("ntp"));
    store.set("clock/syncSec", Variant(0));
    store.set("e", Variant("leaf"));
    store.set("e/f", Variant("below"));
    store.set("ab/c", Variant("other"));

    struct Case {
        const char* key;
        Variant expected;
    };
    const Case cases[] = {
        {"clock/sources", Variant(R"(["gps","ntp"])", Variant::Map)},
        {"clock", Variant(R"({"sources":["gps","ntp"],"syncSec":0})", Variant::Map)},
        {"e", Variant("leaf")},
        {"a", Variant()},
        {"unknown", Variant()},
        {"clock/sources/0", Variant("gps")},
    };
    for (const Case& c : cases) {
        Variant value = store.get(c.key);
        EXPECT_EQ(value.toString(), c.expected.toString()) << c.key;
        EXPECT_EQ(value.type(), c.expected.type()) << c.key;
    }
}

TEST_F(SettingStoreTest, EraseTakesTheKeyAndEverythingBelow) {
    SettingStore store;
    for (const char* key :
         {"clock/sources", "clock/sources/0", "clock/sources/1", "clock/sourcesX", "clock/syncSec"})
        store.set(key, Variant(key));
    store.erase("clock/sources");
    EXPECT_EQ(store.toJson().dump(),
              R"({"clock":{"sourcesX":"clock/sourcesX","syncSec":"clock/syncSec"}})");
}

TEST_F(SettingStoreTest, ToJsonComposesNestedDocument) {
    enum class Throws { Nothing, TypeError };
    struct Case {
        std::vector<std::pair<std::string, Variant>> entries;
        const char* expected;
        Throws throws;
    };
    std::vector<std::pair<std::string, Variant>> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.emplace_back("l/" + std::to_string(i), Variant(i));
    const Case cases[] = {
        {{{"x/0", Variant("a")}, {"x/1", Variant("b")}}, R"({"x":["a","b"]})", Throws::Nothing},
        {{{"s/0", Variant("a")}, {"s/2", Variant("b")}}, R"({"s":["a","b"]})", Throws::Nothing},
        {{{"n", Variant(5)}, {"b", Variant(true)}}, R"({"b":true,"n":5})", Throws::Nothing},
        {twelve, R"({"l":[0,1,2,3,4,5,6,7,8,9,10,11]})", Throws::Nothing},
        {{{"l/1/name", Variant("b")},
          {"l/0/name", Variant("a")},
          {"l/0/on", Variant(true)},
          {"l/10/name", Variant("c")}},
         R"({"l":[{"name":"a","on":true},{"name":"b"},{"name":"c"}]})",
         Throws::Nothing},
        {{{"m/0/0", Variant("x")}, {"m/0/1", Variant("y")}, {"m/1/0", Variant("z")}},
         R"({"m":[["x","y"],["z"]]})",
         Throws::Nothing},
        {{{"10", Variant("a")}}, R"({"10":"a"})", Throws::Nothing},
        {{{"a//b", Variant("1")}, {"/a/c", Variant("2")}},
         R"({"a":{"b":"1","c":"2"}})",
         Throws::Nothing},
        {{{"d", Variant(R"({"k":[1]})")}, {"t", Variant("{not json")}},
         R"({"d":{"k":[1]},"t":"{not json"})",
         Throws::Nothing},
        {{{"z", Variant()}, {"f", Variant("2.5", Variant::Double)}},
         R"({"f":2.5,"z":null})",
         Throws::Nothing},
        {{}, "null", Throws::Nothing},
        {{{"a", Variant("1")}, {"a/b", Variant("2")}}, nullptr, Throws::TypeError},
        {{{"a/0", Variant("1")}, {"a/b", Variant("2")}}, nullptr, Throws::TypeError},
        {{{"a/b", Variant("1")}, {"a/b/0", Variant("2")}}, nullptr, Throws::TypeError},
        {{{"a/0", Variant("1")}, {"a/0/b", Variant("2")}}, nullptr, Throws::TypeError},
    };
    for (const Case& c : cases) {
        SettingStore store;
        std::string context;
        for (const auto& entry : c.entries) {
            store.set(entry.first, entry.second);
            context += entry.first + " ";
        }
        if (c.throws == Throws::TypeError) {
            EXPECT_THROW(store.toJson(), json::type_error) << context;
        } else {
            EXPECT_EQ(store.toJson().dump(), c.expected) << context;
        }
    }
}

TEST_F(SettingStoreTest, FromJsonReplacesTheContent) {
    SettingStore store;
    store.set("old", Variant("gone"));
    Recorder recorder(store);

    store.fromJson(json::parse(R"({"a": {"b": 1, "c": -2}, "l": ["x", null, "y"], "e": {}})"));
    const Lines keys = {"a/b", "a/c", "l/0", "l/2", "old"};
    EXPECT_EQ(describe(store, keys),
              (Lines{"a/b=1:3", "a/c=-2:2", "l/0=x:1", "l/2=y:1", "old=:0"}));
    EXPECT_EQ(recorder.keys, (Lines{"a/b", "a/c", "l/0", "l/2"}));
    EXPECT_EQ(store.toJson().dump(), R"({"a":{"b":1,"c":-2},"l":["x","y"]})");

    recorder.keys.clear();
    store.fromJson(json::object());
    EXPECT_TRUE(store.toJson().is_null());
    EXPECT_TRUE(recorder.keys.empty());
}

// A configuration file read in the order it was written: of two members with
// one key the later one is the setting.
TEST_F(SettingStoreTest, LaterOfTwoMembersWithOneKeyWins) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"a": {"b": "nested"}, "a/b": "flat"})", "flat"},
        {R"({"a/b": "flat", "a": {"b": "nested"}})", "nested"},
    };
    for (const auto& c : cases) {
        const std::string target = file("order.json");
        ASSERT_TRUE(rig::writeFile(target, c.first));
        SettingStore store;
        ASSERT_TRUE(store.load(target, SettingStore::JsonFile));
        EXPECT_EQ(describe(store, {"a/b"}), Lines{std::string("a/b=") + c.second + ":1"})
            << c.first;
    }
}

TEST_F(SettingStoreTest, FormIsChosenByTypeOrExtension) {
    enum Form { None, Json, Sqlite };
    struct Case {
        const char* name;
        SettingStore::FileType type;
        Form form;
    };
    const Case cases[] = {
        {"s.txt", SettingStore::ByExtension, None},
        {"s.conf", SettingStore::ByExtension, None},
        {"noext", SettingStore::ByExtension, None},
        {"s.json", SettingStore::ByExtension, Json},
        {"s.db", SettingStore::ByExtension, Sqlite},
        {"s.sqlite3", SettingStore::ByExtension, Sqlite},
        {"s.jsondb", SettingStore::ByExtension, Sqlite},
        {"s.conf", SettingStore::JsonFile, Json},
        {"s.json", SettingStore::SqliteFile, Sqlite},
    };
    SettingStore store;
    store.set("a/b", Variant("x"));
    store.set("n", Variant(-3));
    for (const Case& c : cases) {
        const std::string target = file(c.name);
        unlink(target.c_str());
        EXPECT_EQ(store.save(target, c.type), c.form != None) << c.name;
        std::string content = rig::readFile(target);
        switch (c.form) {
        case None:
            EXPECT_FALSE(rig::fileExists(target)) << c.name;
            break;
        case Json:
            EXPECT_EQ(content, store.toJson().dump(4)) << c.name;
            break;
        case Sqlite:
            EXPECT_EQ(content.compare(0, 16, std::string("SQLite format 3\0", 16)), 0) << c.name;
            break;
        }
        if (c.form == None)
            continue;
        SettingStore back;
        EXPECT_TRUE(back.load(target, c.type)) << c.name;
        EXPECT_EQ(describe(back, {"a/b", "n"}), (Lines{"a/b=x:1", "n=-3:2"})) << c.name;
    }
}

TEST_F(SettingStoreTest, JsonFileRoundTrip) {
    SettingStore store;
    store.set("mqtt/url", Variant("tcp://127.0.0.1:1883"));
    store.set("mqtt/keepAliveSec", Variant("20", Variant::UInt));
    store.set("mqtt/retry", Variant(-1));
    store.set("mqtt/ssl", Variant(false));
    store.set("inspector/load", Variant("0.75", Variant::Double));
    store.set("clock/sources/0", Variant("gps"));
    store.set("clock/sources/1", Variant("ntp"));
    const std::string target = file("wendro.conf");

    ASSERT_TRUE(store.save(target, SettingStore::JsonFile));
    EXPECT_EQ(rig::readFile(target), R"({
    "clock": {
        "sources": [
            "gps",
            "ntp"
        ]
    },
    "inspector": {
        "load": 0.75
    },
    "mqtt": {
        "keepAliveSec": 20,
        "retry": -1,
        "ssl": false,
        "url": "tcp://127.0.0.1:1883"
    }
})");

    SettingStore back;
    back.set("stale", Variant("x"));
    ASSERT_TRUE(back.load(target, SettingStore::JsonFile));
    const Lines keys = {"clock/sources/0", "clock/sources/1", "inspector/load", "mqtt/keepAliveSec",
                        "mqtt/retry",      "mqtt/ssl",        "mqtt/url",       "stale"};
    Lines expected = describe(store, keys);
    EXPECT_EQ(describe(back, keys), expected);
    EXPECT_EQ(back.toJson(), store.toJson());
}

TEST_F(SettingStoreTest, JsonSaveReplacesTheWholeFile) {
    const std::string target = file("conf.json");
    SettingStore big;
    for (int i = 0; i < 20; ++i)
        big.set("k" + std::to_string(i), Variant(std::string(50, 'v')));
    ASSERT_TRUE(big.save(target, SettingStore::JsonFile));
    EXPECT_EQ(filesIn(files()), Lines{"conf.json"});
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // A smaller document leaves nothing of the old one; the file keeps its mode.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    SettingStore small;
    small.set("a", Variant("b"));
    ASSERT_TRUE(small.save(target, SettingStore::JsonFile));
    EXPECT_EQ(rig::readFile(target), "{\n    \"a\": \"b\"\n}");
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Saved through a link, the linked file changes and the link stays.
    const std::string link = file("link.json");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(big.save(link, SettingStore::JsonFile));
    EXPECT_EQ(rig::readFile(target), big.toJson().dump(4));
    struct stat linkInfo;
    ASSERT_EQ(lstat(link.c_str(), &linkInfo), 0);
    EXPECT_TRUE(S_ISLNK(linkInfo.st_mode));
    EXPECT_EQ(filesIn(files()), (Lines{"conf.json", "link.json"}));
}

TEST_F(SettingStoreTest, FailedJsonSaveKeepsTheOldFile) {
    const std::string target = file("conf.json");
    SettingStore old;
    old.set("old", Variant("content"));
    ASSERT_TRUE(old.save(target, SettingStore::JsonFile));
    const std::string before = rig::readFile(target);

    SettingStore store;
    store.set("big", Variant(std::string(20000, 'x')));
    const std::string text = store.toJson().dump(4);

    struct Case {
        rlim_t limit;
        std::string message;
    };
    const Case cases[] = {
        {4096,
         "saveJSON(): partial write in file '" + target + "': 4096/" + std::to_string(text.size())},
        {0, "saveJSON(): could not write in file '" + target + "': File too large"},
    };
    for (const Case& c : cases) {
        StderrCapture capture;
        bool saved;
        {
            FileSizeLimit limit(c.limit);
            saved = store.save(target, SettingStore::JsonFile);
        }
        Lines lines = settingsLines(capture.finish());
        EXPECT_FALSE(saved) << c.limit;
        EXPECT_EQ(lines, Lines{c.message});
        EXPECT_EQ(rig::readFile(target), before);
        EXPECT_EQ(filesIn(files()), Lines{"conf.json"});
    }

    // Nor is a file written that loading would refuse; one at the limit loads back.
    SettingStore empty;
    empty.set("a", Variant(""));
    const size_t bare = empty.toJson().dump(4).size();
    for (size_t size : {Json::MaxOrderedBytes + 1, Json::MaxOrderedBytes}) {
        SettingStore sized;
        sized.set("a", Variant(std::string(size - bare, 'x')));
        StderrCapture capture;
        const bool saved = sized.save(target, SettingStore::JsonFile);
        Lines lines = settingsLines(capture.finish());
        EXPECT_EQ(saved, size <= Json::MaxOrderedBytes) << size;
        EXPECT_EQ(filesIn(files()), Lines{"conf.json"});
        if (!saved) {
            EXPECT_EQ(lines, Lines{"saveJSON(): file '" + target + "' would be larger than " +
                                   std::to_string(Json::MaxOrderedBytes) + " bytes"});
            EXPECT_EQ(rig::readFile(target), before);
            continue;
        }
        EXPECT_EQ(rig::readFile(target).size(), size);
        SettingStore back;
        ASSERT_TRUE(back.load(target, SettingStore::JsonFile));
        EXPECT_EQ(back.get("a"), sized.get("a"));
    }
    ASSERT_TRUE(old.save(target, SettingStore::JsonFile));

    // A document that cannot be composed throws before anything is replaced.
    SettingStore conflicting;
    conflicting.set("a", Variant("1"));
    conflicting.set("a/b", Variant("2"));
    EXPECT_THROW(conflicting.save(target, SettingStore::JsonFile), json::type_error);
    EXPECT_EQ(rig::readFile(target), before);
    EXPECT_EQ(filesIn(files()), Lines{"conf.json"});
}

TEST_F(SettingStoreTest, JsonSaveIntoMissingDirectory) {
    SettingStore store;
    store.set("a", Variant("b"));
    const std::string target = file("missing/conf.json");
    StderrCapture capture;
    EXPECT_FALSE(store.save(target, SettingStore::JsonFile));
    EXPECT_EQ(settingsLines(capture.finish()), Lines{"saveJSON(): could not open file '" + target +
                                                     "': No such file or directory."});
    EXPECT_EQ(store.get("a"), Variant("b"));
}

TEST_F(SettingStoreTest, LoadJsonCases) {
    enum class Outcome { Loaded, Failed, Throws };
    struct Case {
        const char* name;
        const char* content; // null: no file
        Outcome outcome;
        Lines entries; // of the keys "a" and "keep" afterwards
        Lines log;
        enum { File, Fifo, Folder, Link } kind = File; // a link leads to a file of the content
    };
    // Flat objects of many members holding "a", at the limit and past it.
    auto sized = [](size_t size) { return "{\"a\":7," + rig::flatObject(size - 6, 500).substr(1); };
    const std::string atLimit = sized(Json::MaxOrderedBytes);
    const std::string pastLimit = sized(Json::MaxOrderedBytes + 1);
    const Case cases[] = {
        {"missing",
         nullptr,
         Outcome::Failed,
         {"a=:0", "keep=1:1"},
         {"loadJSON(): could not open file '@'."}},
        {"empty object", "{}", Outcome::Loaded, {"a=:0", "keep=:0"}, {}},
        {"value then more", "  {\"a\": 7} trailing", Outcome::Loaded, {"a=7:3", "keep=:0"}, {}},
        {"invalid", "{\"a\": ", Outcome::Throws, {"a=:0", "keep=1:1"}, {}},
        {"at the limit", atLimit.c_str(), Outcome::Loaded, {"a=7:3", "keep=:0"}, {}},
        {"past the limit", pastLimit.c_str(), Outcome::Throws, {"a=:0", "keep=1:1"}, {}},
        {"link to a file", "{\"a\": 7}", Outcome::Loaded, {"a=7:3", "keep=:0"}, {}, Case::Link},
        {"fifo",
         nullptr,
         Outcome::Failed,
         {"a=:0", "keep=1:1"},
         {"loadJSON(): could not open file '@' (not a regular file)."},
         Case::Fifo},
        {"folder",
         nullptr,
         Outcome::Failed,
         {"a=:0", "keep=1:1"},
         {"loadJSON(): could not open file '@' (a directory)."},
         Case::Folder},
    };
    for (const Case& c : cases) {
        const std::string target = file(std::string(c.name) + ".json");
        if (c.kind == Case::Link) {
            ASSERT_TRUE(rig::writeFile(target + ".real", c.content));
            ASSERT_EQ(::symlink((target + ".real").c_str(), target.c_str()), 0);
        } else if (c.content) {
            ASSERT_TRUE(rig::writeFile(target, c.content));
        }
        if (c.kind == Case::Fifo) {
            ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        }
        if (c.kind == Case::Folder) {
            ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        }
        // An opener that waits on the FIFO is let go rather than hang the test.
        rig::FifoRelease release(target);
        SettingStore store;
        store.set("keep", Variant("1"));

        StderrCapture capture;
        Outcome outcome;
        try {
            outcome =
                store.load(target, SettingStore::ByExtension) ? Outcome::Loaded : Outcome::Failed;
        } catch (const json::parse_error&) {
            outcome = Outcome::Throws;
        }
        Lines log = settingsLines(capture.finish());
        Lines expectedLog;
        for (std::string line : c.log)
            expectedLog.push_back(line.replace(line.find('@'), 1, target));

        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(describe(store, {"a", "keep"}), c.entries) << c.name;
        EXPECT_EQ(log, expectedLog) << c.name;
    }
}

TEST_F(SettingStoreTest, SqliteRoundTrip) {
    SettingStore store;
    store.set("mqtt/url", Variant("tcp://127.0.0.1:1883"));
    store.set("mqtt/keepAliveSec", Variant(20));
    store.set("mqtt/max", Variant("4294967295", Variant::UInt));
    store.set("mqtt/ssl", Variant(true));
    store.set("load", Variant("0.5", Variant::Double));
    store.set("none", Variant());
    store.set("quote", Variant("it's"));
    const std::string target = file("settings.db");

    ASSERT_TRUE(store.save(target, SettingStore::ByExtension));
    EXPECT_EQ(sqliteRows(target), "load|0.5|4\n"
                                  "mqtt/keepAliveSec|20|2\n"
                                  "mqtt/max|4294967295|3\n"
                                  "mqtt/ssl|true|5\n"
                                  "mqtt/url|tcp://127.0.0.1:1883|1\n"
                                  "none||0\n"
                                  "quote|it's|1\n");
    {
        SQLite::Database db(target, SQLite::OPEN_READONLY);
        EXPECT_EQ(
            db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'settings'").getString(),
            "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
    }

    // Loading adds to what is there, types kept exactly, and announces nothing.
    SettingStore back;
    back.set("pre", Variant("stays"));
    back.set("mqtt/ssl", Variant("replaced"));
    Recorder recorder(back);
    ASSERT_TRUE(back.load(target, SettingStore::SqliteFile));
    const Lines keys = {"load", "mqtt/keepAliveSec", "mqtt/max", "mqtt/ssl", "mqtt/url", "none",
                        "quote"};
    EXPECT_EQ(describe(back, keys), describe(store, keys));
    EXPECT_EQ(back.get("pre"), Variant("stays"));
    EXPECT_TRUE(recorder.keys.empty());

    // A later save holds exactly the new rows.
    SettingStore fewer;
    fewer.set("only", Variant(1));
    ASSERT_TRUE(fewer.save(target, SettingStore::SqliteFile));
    EXPECT_EQ(sqliteRows(target), "only|1|2\n");
}

TEST_F(SettingStoreTest, LoadSqliteFailures) {
    const std::string noTable = file("empty.db");
    {
        SQLite::Database db(noTable, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE other (x INTEGER)");
    }
    const std::string notADatabase = file("text.db");
    ASSERT_TRUE(rig::writeFile(notADatabase, std::string(200, 'x')));

    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {noTable, "loadSQLite(): no such table: settings"},
        {file("missing.db"), "loadSQLite(): unable to open database file"},
        {notADatabase, "loadSQLite(): file is not a database"},
    };
    for (const Case& c : cases) {
        SettingStore store;
        store.set("keep", Variant("1"));
        StderrCapture capture;
        EXPECT_FALSE(store.load(c.path, SettingStore::SqliteFile)) << c.path;
        EXPECT_EQ(settingsLines(capture.finish()), Lines{c.message}) << c.path;
        EXPECT_EQ(store.toJson().dump(), R"({"keep":"1"})") << c.path;
        EXPECT_FALSE(rig::fileExists(file("missing.db")));
    }
}

TEST_F(SettingStoreTest, FailedSqliteSaveKeepsTheOldTable) {
    const std::string target = file("settings.db");
    SettingStore old;
    old.set("old", Variant("row"));
    ASSERT_TRUE(old.save(target, SettingStore::SqliteFile));
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);

    // Too big for the file size allowed: the transaction fails part way.
    SettingStore big;
    for (int i = 0; i < 50; ++i)
        big.set("k" + std::to_string(i), Variant(std::string(4000, 'x')));
    StderrCapture capture;
    bool saved;
    {
        FileSizeLimit limit(static_cast<rlim_t>(info.st_size) + 16384);
        saved = big.save(target, SettingStore::SqliteFile);
    }
    Lines lines = settingsLines(capture.finish());
    EXPECT_FALSE(saved);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("saveSQLite(): ", 0), 0u) << lines[0];
    EXPECT_EQ(sqliteRows(target), "old|row|1\n");
}

TEST_F(SettingStoreTest, PrintLogsATable) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        Lines table;
    };
    const std::string b10 = "+------------+------------+";
    const Case cases[] = {
        {{{"k", "v"}},
         {b10, "| SETTING    | VALUE      |", b10, "| k          : v          |", b10}},
        {{}, {b10, "| SETTING    | VALUE      |", b10, b10}},
        {{{"a/longer/key/name", "1"}, {"b", "a value of 16 ch"}},
         {"+-------------------+------------------+", "| SETTING           | VALUE            |",
          "+-------------------+------------------+", "| a/longer/key/name : 1                |",
          "| b                 : a value of 16 ch |", "+-------------------+------------------+"}},
    };
    for (const Case& c : cases) {
        SettingStore store;
        for (const auto& entry : c.entries)
            store.set(entry.first, Variant(entry.second));
        StderrCapture capture;
        store.print();
        EXPECT_EQ(settingsLines(capture.finish()), c.table);
    }
}

TEST_F(SettingStoreTest, ConcurrentUseIsSafe) {
    const int kThreads = 6;
    const int kKeys = 150;
    auto store = std::make_shared<SettingStore>();
    auto announced = std::make_shared<std::atomic<int>>(0);
    auto failures = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);

    // The slot reads the store: an emission made under the store's lock would
    // deadlock here.
    SettingStore* raw = store.get();
    store->changed.connect([raw, announced](std::string key) {
        if (raw->get(key).type() == Variant::Int)
            ++*announced;
    });

    const std::string target = file("conf.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([=] {
            const std::string section = "t" + std::to_string(t);
            for (int k = 0; k < kKeys; ++k) {
                const std::string key = section + "/k" + std::to_string(k);
                store->set(key, Variant(k));
                if (store->get(key) != Variant(k))
                    ++*failures;
                if (store->get(section).type() != Variant::Map)
                    ++*failures;
                if (k % 25 == 0) {
                    store->toJson();
                    if (!store->save(target, SettingStore::JsonFile))
                        ++*failures;
                }
            }
            ++*finished;
        });
    }
    bool done =
        rig::waitUntil([&] { return finished->load() == kThreads; }, std::chrono::seconds(60));
    if (!done) {
        // The threads keep the store alive; the test must not hang on them.
        for (std::thread& thread : threads)
            thread.detach();
        FAIL() << "store operations did not finish";
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(failures->load(), 0);
    EXPECT_EQ(announced->load(), kThreads * kKeys);
    ASSERT_TRUE(store->save(target, SettingStore::JsonFile));
    SettingStore back;
    ASSERT_TRUE(back.load(target, SettingStore::JsonFile));
    json document = back.toJson();
    ASSERT_EQ(document.size(), static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(document["t" + std::to_string(t)].size(), static_cast<size_t>(kKeys));
    EXPECT_EQ(filesIn(files()), Lines{"conf.json"});
}

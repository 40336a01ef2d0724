#pragma once

// The files the daemon keeps and reads back at start, each with a content for
// every way a start can refuse it. The kept-file tests iterate this table, so
// a file added here is tried for every refusal.

#include "Client.h"
#include "DeviceProfile.h"
#include "History.h"
#include "Json.h"
#include "LogUpload.h"
#include "Rig.h"
#include "Statistics.h"
#include "ThingsboardSource.h"
#include "Updater.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kept {

enum class Refusal { Kind, Size, DoesNotParse, WrongShape, NotWritten };
const std::vector<Refusal> kRefusals = {Refusal::Kind, Refusal::Size, Refusal::DoesNotParse,
                                        Refusal::WrongShape, Refusal::NotWritten};

inline std::string describe(Refusal refusal) {
    switch (refusal) {
    case Refusal::Kind:
        return "a symbolic link";
    case Refusal::Size:
        return "past its bound";
    case Refusal::DoesNotParse:
        return "does not parse";
    case Refusal::WrongShape:
        return "wrong shape";
    case Refusal::NotWritten:
        return "of its shape, but never written so";
    }
    return "?";
}

// What a refused file meets at its kept name, "<name>.invalid": nothing, or
// what an earlier refusal (or someone) left there; with AllTaken every kept
// name of the bound is taken, so the file has nowhere to go.
enum class Earlier { None, File, Link, Folder, AllTaken };
const std::vector<Earlier> kEarlier = {Earlier::None, Earlier::File, Earlier::Link, Earlier::Folder,
                                       Earlier::AllTaken};

inline std::string describe(Earlier earlier) {
    switch (earlier) {
    case Earlier::None:
        return "first refusal";
    case Earlier::File:
        return "second refusal, a file kept before";
    case Earlier::Link:
        return "second refusal, a link at the kept name";
    case Earlier::Folder:
        return "second refusal, a folder at the kept name";
    case Earlier::AllTaken:
        return "every kept name taken";
    }
    return "?";
}

struct File {
    std::string name;           // as the daemon names it
    size_t limit;               // the bound of its read
    std::string good;           // a content it takes
    std::string unparsable;     // one it cannot read at all
    std::string wrongShape;     // one that reads, but not as what the file holds
    bool operatorNamed = false; // a link at the name is the operator's, and followed
    // One of its shape that the daemon never writes; "" when the file has no
    // such content of its own (the row is skipped).
    std::string notWritten = "";
    // The content placed for a refusal of the content; "" for Kind.
    std::string content(Refusal refusal) const {
        switch (refusal) {
        case Refusal::Kind:
            return "";
        case Refusal::Size:
            return good + std::string(limit + 1 - std::min(good.size(), limit), '\n');
        case Refusal::DoesNotParse:
            return unparsable;
        case Refusal::WrongShape:
            return wrongShape;
        case Refusal::NotWritten:
            return notWritten;
        }
        return "";
    }
};

const std::vector<File> kFiles = {
    {"tb-stats.json", Thingsboard::Statistics::maxFileBytes,
     R"({"2026-12-01":{"disconnections":1,"failedConnect":0,"rxBytes":5,)"
     R"("since":"2026-12-01 00:03:12","txBytes":7,"until":"2026-12-01 23:59:01"}})",
     std::string("{\"2026-12-01\": {\"rxBytes\": 5}, \0broken", 38),
     R"({"2026-12-01": {"rxBytes": 5}})"},
    {".notifications.json", Update::Sources::ThingsboardMQTT::maxNotificationFileBytes,
     R"([{"sw_state":"UPDATED","current_sw_version":"1","target_sw_version":"2"}])"
     "\n",
     std::string("[\0]", 3),
     R"({"sw_state":"UPDATED","current_sw_version":"1","target_sw_version":"2"})"},
    {"install.lock", Update::Updater::maxLockFileBytes, "a record of the daemon\n",
     std::string("hello this is\0 not a record\n", 28), "a,b,c\n", false,
     "1.0.0,Weird,Release v1.0.0,2026-12-01 00:00:00,1970-01-01 00:00:00,MD5,abc,"
     "/nowhere/1.0.0_abc.zip,software,100,\n"},
    {"bundles.ini", Update::History::maxFileBytes, "a record of the daemon\n",
     std::string("hello this is\0 not a record\n", 28), "a,b,c\n", false,
     "1.0.0,Bogus,Release v1.0.0,2026-12-01 00:00:00,2026-12-01 00:01:00,MD5,abc,"
     "/nowhere/1.0.0_abc.zip,software,100,\n"
     "1.0.1,Updated,Release v1.0.1,2026-12-01 00:00:00,2026-12-01 00:01:00,MD5,abc,"
     "/nowhere/1.0.1_abc.zip,software,-5,\n"},
    {".lastLogUploadTime", Inspector::LogUpload::bookmarkBytes, "2026-12-01 00:03:12\n",
     std::string("2026-12-01\0 00:03:12\n", 21), "2999-01-01 00:00:00\n"},
    {".token", Thingsboard::Client::maxTokenFileBytes, "token-A", std::string("tok\0en-A", 8),
     "\x7f\x7f\x7f\x7f", false, "token-A\nsecond line\n"},
    {"wendro.conf", Json::MaxOrderedBytes, R"({"update": {"ftpIntervalSec": 60}})",
     std::string("{\"update\": \0}", 13), R"({"update": 60})", true},
    {"profile.json", Device::Profile::maxFileBytes, R"({"name": "board", "updateIntervalSec": 30})",
     std::string("{\"name\": \0}", 11), R"({"updateIntervalSec": "soon"})", true},
};

// The name of the n-th copy a refusal keeps.
inline std::string keptName(const std::string& name, int n) {
    return name + ".invalid" + (n == 0 ? "" : "." + std::to_string(n));
}

// Puts at the kept names what an earlier refusal (or someone) left there.
inline void placeEarlier(Earlier earlier, const std::string& name) {
    switch (earlier) {
    case Earlier::None:
        return;
    case Earlier::File:
        ASSERT_TRUE(rig::writeFile(keptName(name, 0), "an earlier copy"));
        return;
    case Earlier::Link:
        ASSERT_EQ(::symlink("nowhere", keptName(name, 0).c_str()), 0);
        return;
    case Earlier::Folder:
        ASSERT_TRUE(rig::makeDirs(keptName(name, 0)));
        return;
    case Earlier::AllTaken:
        for (int n = 0; n < Utils::kKeptCopies; ++n)
            ASSERT_TRUE(rig::writeFile(keptName(name, n), "copy " + std::to_string(n)));
        return;
    }
}

// Whether what placeEarlier put there is still there as it was.
inline bool earlierKept(Earlier earlier, const std::string& name) {
    struct stat info {};
    switch (earlier) {
    case Earlier::None:
        return true;
    case Earlier::File:
        return rig::readFile(keptName(name, 0)) == "an earlier copy";
    case Earlier::Link:
        return std::filesystem::is_symlink(keptName(name, 0)) &&
               std::filesystem::read_symlink(keptName(name, 0)) == "nowhere";
    case Earlier::Folder:
        return ::lstat(keptName(name, 0).c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
               std::filesystem::is_empty(keptName(name, 0));
    case Earlier::AllTaken:
        for (int n = 0; n < Utils::kKeptCopies; ++n)
            if (rig::readFile(keptName(name, n)) != "copy " + std::to_string(n))
                return false;
        return !rig::fileExists(keptName(name, Utils::kKeptCopies));
    }
    return false;
}

inline const File& file(const std::string& name) {
    for (const File& f : kFiles)
        if (f.name == name)
            return f;
    throw std::out_of_range(name);
}

} // namespace kept

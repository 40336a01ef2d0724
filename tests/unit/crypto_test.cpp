/*
 * Tests file hashing through Crypto, both through the generic hash call that takes an algorithm
 * name and through each algorithm's own function. Every check compares both paths against one
 * shared table of expected hex digests. Names and paths that should yield nothing must give an
 * empty string. Fake tools from the fixture record their calls, so the tests can show which tools
 * run, or that none do, with which arguments. They also set what those tools print and their exit
 * code.
 */
#include "Crypto.h"
#include "Rig.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// One expected hex digest per algorithm; all four empty means the file must give no digest at all.
struct Digests {
    const char* md5;
    const char* sha256;
    const char* sha384;
    const char* sha512;
};

// Adjacent string literals join, so the split pieces form one digest each.
const Digests kEmpty = {
    "d41d8cd98f00b204e9800998ecf8427e",
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b9"
    "5b",
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec"
    "2f"
    "63b931bd47417a81a538327af927da3e",
};

const Digests kAbc = {
    "900150983cd24fb0d6963f7d28e17f72",
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825"
    "a"
    "7",
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
    "bd"
    "454d4423643ce80e2a9ac94fa54ca49f",
};

} // namespace

// path(), installFake() and fakeCalls() come from the rig::InTempDirTest base.
class CryptoTest : public rig::InTempDirTest {
protected:
    // Every algorithm through hash and through its own function.
    void expectDigests(const std::string& file, const Digests& d) {
        struct Row {
            const char* name;
            std::string (*function)(const std::string&);
            const char* digest;
        };
        // Each name is paired with its own function, so the generic and the direct path must agree
        // on the same digest.
        const Row rows[] = {
            {"MD5", Crypto::md5sum, d.md5},
            {"SHA256", Crypto::sha256sum, d.sha256},
            {"SHA384", Crypto::sha384sum, d.sha384},
            {"SHA512", Crypto::sha512sum, d.sha512},
        };
        for (const Row& row : rows) {
            EXPECT_EQ(Crypto::hash(row.name, file), row.digest) << row.name << " of " << file;
            EXPECT_EQ(row.function(file), row.digest) << row.name << " of " << file;
        }
    }
};

TEST_F(CryptoTest, KnownDigestsOfFiles) {
    ASSERT_TRUE(rig::writeFile(path("empty"), ""));
    ASSERT_TRUE(rig::writeFile(path("abc.sys"), "abc"));
    expectDigests(path("empty"), kEmpty);
    expectDigests(path("abc.sys"), kAbc);
    // A bare name must resolve the same as the full path, so this relies on the fixture's working
    // directory being the one path() builds on.
    expectDigests("abc.sys", kAbc);
}

// Only letter case may differ: spaced, hyphenated, shortened or unknown names are refused.
TEST_F(CryptoTest, AlgorithmNamesIgnoreCaseAndNothingElse) {
    ASSERT_TRUE(rig::writeFile(path("abc"), "abc"));
    struct Case {
        const char* name;
        const char* digest; // nullptr: not supported
    };
    const Case cases[] = {
        {"MD5", kAbc.md5},       {"md5", kAbc.md5},       {"Md5", kAbc.md5},
        {"sha256", kAbc.sha256}, {"Sha384", kAbc.sha384}, {"sHA512", kAbc.sha512},
        {"SHA1", nullptr},       {"SHA-256", nullptr},    {"sha", nullptr},
        {"", nullptr},           {" MD5", nullptr},       {"MD5 ", nullptr},
    };
    // A name made into a tool name would reach these.
    for (const char* tool : {"sha1sum", "sha-256sum", "shasum"})
        installFake(tool);
    // For each case, supported() and an empty hash result must agree, and a refused name gives ""
    // rather than a digest.
    for (const Case& c : cases) {
        EXPECT_EQ(Crypto::supported(c.name), c.digest != nullptr) << c.name;
        EXPECT_EQ(Crypto::hash(c.name, path("abc")), c.digest ? c.digest : "") << c.name;
    }
    for (const char* tool : {"sha1sum", "sha-256sum", "shasum"})
        EXPECT_TRUE(fakeCalls(tool).empty()) << tool;
}

TEST_F(CryptoTest, UnreadableFilesGiveNothing) {
    // A missing file, a directory and an empty path each give empty digests from all four
    // algorithms.
    ASSERT_TRUE(rig::makeDirs(path("a-directory")));
    for (const std::string& file : {path("missing"), path("a-directory"), std::string("")})
        expectDigests(file, Digests{"", "", "", ""});
}

// The names carry shell metacharacters, quotes, a newline and option-like leading dashes. Each is
// hashed by full path and by bare name.
TEST_F(CryptoTest, AwkwardNamesAreHashedAndRunNothing) {
    const char* names[] = {
        "x;touch pwned;.sys",
        "it's;touch pwned;'x.sys",
        "$(touch pwned).sys",
        "`touch pwned`.sys",
        "with  two spaces.sys",
        "back\\slash.sys",
        "new\nline.sys",
        "-",
        "-c",
        "--check",
    };
    for (const char* name : names) {
        ASSERT_TRUE(rig::writeFile(path(name), "abc")) << name;
        expectDigests(path(name), kAbc);
        expectDigests(name, kAbc);
    }
    // The marker is searched for at the top level and at every depth below it.
    EXPECT_FALSE(rig::fileExists(path("pwned")));
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir(), ec))
        EXPECT_NE(entry.path().filename(), "pwned");
}

// With PATH holding only awk, no hashing tool can be found, so every algorithm gives "".
TEST_F(CryptoTest, MissingToolGivesNothing) {
    // Only awk is left on the search path.
    fs::create_symlink("/usr/bin/awk", binDir() + "/awk");
    setenv("PATH", binDir().c_str(), 1);
    ASSERT_TRUE(rig::writeFile(path("abc"), "abc"));
    expectDigests(path("abc"), Digests{"", "", "", ""});
}

// The fake prints nothing and exits 1. It must still have been called exactly once, with the file
// path as its one argument.
TEST_F(CryptoTest, ToolThatPrintsNothingGivesNothing) {
    ASSERT_TRUE(rig::writeFile(path("abc"), "abc"));
    installFake("md5sum");
    setFakeExitCode("md5sum", 1);
    EXPECT_EQ(Crypto::hash("MD5", path("abc")), "");
    ASSERT_EQ(fakeCalls("md5sum").size(), 1u);
    EXPECT_EQ(fakeCalls("md5sum")[0], path("abc"));
}

// The digest is the first field of what the tool prints, whichever blank
// ends it: a tool printing "\r\n" line ends, or any other white space, never
// makes a digest that differs from the announced one by a blank.
TEST_F(CryptoTest, DigestEndsAtAnyBlank) {
    ASSERT_TRUE(rig::writeFile(path("abc"), "abc"));
    installFake("md5sum");
    const std::string d = kAbc.md5;
    // Each output wraps the digest in a different blank: CR, VT, FF, tab, leading spaces, a
    // backslash prefix or a NUL. The explicit length 7 keeps the NUL inside the string.
    const std::string outputs[] = {
        d + "\r\n",      d + "  abc\r\n",         d + "\r  abc\n",
        d + "\v  abc\n", d + "\f  abc\n",         d + "\t abc\n",
        "  " + d + "\n", "\\" + d + "  a\\\\b\n", d + std::string("\0  abc\n", 7),
    };
    for (const std::string& output : outputs) {
        setFakeOutput("md5sum", output);
        EXPECT_EQ(Crypto::hash("MD5", path("abc")), d) << rig::shellQuote(output);
    }
}

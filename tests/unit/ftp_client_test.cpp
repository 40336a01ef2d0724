/*
 * Tests FtpClient against a loopback FTP peer from the rig: the path and name helpers, filtered
 * LIST parsing, remote sizes, downloads to files and streams with and without resume, active and
 * passive modes, uploads that store under a temporary name and then rename, scheme refusal,
 * throwing progress callbacks, stalls, and clients on several threads. The fixture starts one peer
 * per test through startPeer, places files under its root with serve, and records each progress
 * call as a (done, total) pair. TearDown drops the peer before the base teardown. Most tests check
 * both the client's result and the commands the peer logged, since the log shows offsets, renames
 * and directory changes the result alone would hide.
 */
#include "FtpClient.h"

#include "FtpPeer.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using Progress = std::vector<std::pair<unsigned int, unsigned int>>;
using Names = std::list<std::string>;

using rig::content;
using rig::what;

// Counts exact matches only, so a logged "REST 0" never counts toward "REST 1000", and a command
// with a different argument is not mistaken for the one asked about.
size_t count(const std::vector<std::string>& items, const std::string& item) {
    return static_cast<size_t>(std::count(items.begin(), items.end(), item));
}

class FtpClientTest : public rig::RigTest {
protected:
    // The peer is destroyed before RigTest::TearDown runs, so nothing of the peer outlives the
    // base fixture's cleanup.
    void TearDown() override {
        m_peer.reset();
        rig::RigTest::TearDown();
    }

    // Replaces any earlier peer, whose references then dangle. A failed start is only an EXPECT,
    // so the test goes on and the peer's log is printed. The returned reference stays valid until
    // the next startPeer or TearDown.
    rig::FtpPeer& startPeer(rig::FtpPeer::Options options = {}) {
        m_peer = std::make_unique<rig::FtpPeer>(path("ftp"), options);
        EXPECT_TRUE(m_peer->start()) << m_peer->log();
        return *m_peer;
    }

    // A file on the server, under its root.
    void serve(const std::string& name, const std::string& bytes) {
        // The join always puts a '/' into full, so rfind below never returns npos. For example,
        // "updates/a_1.0.sys" makes root + "/updates" as its parent directory.
        std::string full = m_peer->root() + "/" + name;
        rig::makeDirs(full.substr(0, full.rfind('/')));
        // An ASSERT in a void helper returns only from serve, not from the calling test.
        ASSERT_TRUE(rig::writeFile(full, bytes));
    }

    // The lambda keeps a reference to progress, so the vector must outlive every transfer the
    // client runs.
    static void record(FtpClient& client, Progress& progress) {
        client.attachProgressCallback([&progress](unsigned int done, unsigned int total) {
            progress.emplace_back(done, total);
        });
    }

    std::unique_ptr<rig::FtpPeer> m_peer;
};

// combinePath leaves one slash where both sides bring one ("a/" + "/b" gives "a/b"). It keeps a
// doubled one that b alone brings ("a//b"), drops b's leading slash when a is empty, and leaves a
// unchanged when b is empty. changeFilenameExt replaces only the last extension, so a name
// starting with a dot becomes the new extension alone. getFilenameFromFilepath splits at '/' or
// '\\' and is empty after a trailing separator.
TEST(FtpClientText, PathAndNameHelpers) {
    struct Case {
        const char *a, *b, *combined;
    };
    const Case paths[] = {
        {"a/", "/b", "a/b"},           {"a", "b", "a/b"}, {"", "/b", "b"}, {"a", "//b", "a//b"},
        {"ftp://h", "x", "ftp://h/x"}, {"a/", "", "a/"}};
    for (const Case& c : paths)
        EXPECT_EQ(FtpClient::combinePath(c.a, c.b), c.combined) << c.a << " + " << c.b;

    const Case exts[] = {{"report.tar.gz", ".tmp", "report.tar.tmp"},
                         {"README", ".tmp", "README.tmp"},
                         {".profile", ".tmp", ".tmp"}};
    for (const Case& c : exts)
        EXPECT_EQ(FtpClient::changeFilenameExt(c.a, c.b), c.combined) << c.a;

    EXPECT_EQ(FtpClient::getFilenameFromFilepath("/tmp/logs.tar.gz"), "logs.tar.gz");
    EXPECT_EQ(FtpClient::getFilenameFromFilepath("C:\\dir\\pkg.sys"), "pkg.sys");
    EXPECT_EQ(FtpClient::getFilenameFromFilepath("pkg.sys"), "pkg.sys");
    EXPECT_EQ(FtpClient::getFilenameFromFilepath("dir/"), "");
}

// The peer answers LIST with each text as it is; the client keeps the regular
// files whose last word matches, in the server's order, names left untouched
// for the caller to quote.
TEST_F(FtpClientTest, ListingLinesUnderAPattern) {
    rig::FtpPeer& peer = startPeer();
    // Both prefixes end in a blank, so the name is the last word of each line. Lines starting with
    // 'd' are directories and are dropped even when their name matches.
    const std::string file = "-rw-r--r--   1 owner group     1000 Jan 01 10:00 ";
    const std::string dir = "drwxr-xr-x   2 owner group     4096 Jan 01 10:00 ";
    struct Case {
        const char* label;
        std::string text;
        Names expected;
    };
    // The "blanks" case yields only "pkg.sys" from "my new pkg.sys". A line with no blank yields
    // no name, and a trailing blank leaves an empty last word that "*.sys" cannot match. In the
    // shell-hostile case, "a;rm -rf x.sys" contributes "x.sys" because only its last word counts.
    const Case cases[] = {
        {"trailing CR, directory skipped",
         file + "pkg_1.0.sys\r\n" + dir + "sub\r\n" + dir + "dir.sys\r\n",
         {"pkg_1.0.sys"}},
        {"listing order kept, others filtered",
         file + "b_2.0.sys\r\n" + file + "readme.txt\r\n" + file + "a_1.0.sys\r\n" + file +
             "c.sys.bak\r\n",
         {"b_2.0.sys", "a_1.0.sys"}},
        {"blanks: only the last word", file + "my new pkg.sys\r\n", {"pkg.sys"}},
        {"no blank: skipped", "lonely.sys\r\n" + file + "x.sys\r\n", {"x.sys"}},
        {"LF only, last line unterminated", file + "a.sys\n" + file + "b.sys", {"a.sys", "b.sys"}},
        {"shell-hostile names as they are",
         file + "$(reboot).sys\r\n" + file + "a;rm -rf x.sys\r\n" + file + "sub/../x.sys\r\n" +
             file + ".hidden.sys\r\n" + file + "`id`.sys\r\n",
         {"$(reboot).sys", "x.sys", "sub/../x.sys", ".hidden.sys", "`id`.sys"}},
        {"trailing blank leaves an empty name", file + "pkg.sys \r\n", {}},
        {"empty listing", "", {}},
    };
    // Each case gets a fresh client, and setListText changes what the peer sends for the next
    // LIST.
    for (const Case& c : cases) {
        peer.setListText(c.text);
        FtpClient client;
        Names names;
        client.list(peer.url(), names, "*.sys");
        EXPECT_EQ(names, c.expected) << c.label;
    }

    // Earlier contents stay in front.
    peer.setListText(file + "new.sys\r\n");
    FtpClient client;
    Names names = {"kept"};
    client.list(peer.url(), names, "*");
    EXPECT_EQ(names, (Names{"kept", "new.sys"}));
}

TEST_F(FtpClientTest, ListsADirectoryTheSameWithOrWithoutSlash) {
    rig::FtpPeer& peer = startPeer();
    serve("updates/z_2.0.sys", "z");
    serve("updates/a_1.0.sys", "a");
    serve("updates/notes.txt", "n");
    // A directory named like a match must be left out. The fixed listing order (z before a) shows
    // that the result keeps the server's order instead of sorting it.
    rig::makeDirs(peer.root() + "/updates/old.sys");
    peer.setListOrder({"z_2.0.sys", "notes.txt", "a_1.0.sys"});

    std::vector<std::vector<std::string>> asked;
    // Both address forms must give the same command log: exactly one "CWD updates" and one LIST.
    // This means the trailing slash changes nothing in the conversation.
    for (const std::string& url : {peer.url("updates"), peer.url("updates/")}) {
        peer.clearCommands();
        FtpClient client;
        Names names;
        client.list(url, names, "*.sys");
        EXPECT_EQ(names, (Names{"z_2.0.sys", "a_1.0.sys"})) << url;
        asked.push_back(peer.commands());
    }
    EXPECT_EQ(asked[0], asked[1]);
    EXPECT_EQ(count(asked[0], "CWD updates"), 1u);
    EXPECT_EQ(count(asked[0], "LIST"), 1u);

    // The user with a password (":", "@" and a blank in it) sees the same root.
    FtpClient client;
    Names names;
    // The "a*" pattern narrows the same directory to one file. USER is sent exactly once, with the
    // peer's own user name.
    client.list(peer.userUrl("updates"), names, "a*");
    EXPECT_EQ(names, (Names{"a_1.0.sys"}));
    EXPECT_EQ(count(peer.commands(), "USER " + peer.user()), 1u);
}

TEST_F(FtpClientTest, RemoteSizeKnownUnknownAndMissing) {
    rig::FtpPeer& peer = startPeer();
    serve("pkg.sys", content(1234));
    FtpClient client;
    // The SIZE answer comes through with and without credentials in the address.
    EXPECT_EQ(client.getRemoteFilesize(peer.url("pkg.sys")), 1234u);
    EXPECT_EQ(client.getRemoteFilesize(peer.userUrl("pkg.sys")), 1234u);
    // what returns the message of whatever the lambda throws; a missing remote file surfaces as
    // this exception, not as a size of 0.
    EXPECT_EQ(what([&] { client.getRemoteFilesize(peer.url("none.sys")); }),
              "Remote file not found");

    // A server without SIZE: unknown is 0, and downloads still work, their
    // progress with a total of 0.
    rig::FtpPeer::Options options;
    // failSize makes this second peer, on its own root, refuse SIZE. The client asks exactly once,
    // with the bare file name, and reports 0.
    options.failSize = true;
    rig::FtpPeer silent(path("silent"), options);
    ASSERT_TRUE(silent.start()) << silent.log();
    rig::writeFile(silent.root() + "/pkg.sys", content(1234));
    FtpClient other;
    EXPECT_EQ(other.getRemoteFilesize(silent.url("pkg.sys")), 0u);
    EXPECT_EQ(silent.commands("SIZE"), std::vector<std::string>{"pkg.sys"});
    Progress progress;
    record(other, progress);
    other.download(silent.url(), "pkg.sys", path("pkg.sys"));
    EXPECT_EQ(rig::readFile(path("pkg.sys")), content(1234));
    // Without a known size, done still reaches the full 1234 while total stays 0.
    EXPECT_EQ(progress.back(), std::make_pair(1234u, 0u));
}

TEST_F(FtpClientTest, FreshDownloadToFileAndStream) {
    rig::FtpPeer& peer = startPeer();
    const std::string bytes = content(70000);
    serve("pkgs/pkg.sys", bytes);

    // The remote name counts only by its last part; an empty one takes the
    // directory address as the file's.
    struct Case {
        std::string dir, name;
    };
    // Only the last part of the name matters, so "/elsewhere/pkg.sys" is fetched from pkgs. An
    // empty name makes the first argument the file's own address.
    const Case cases[] = {{peer.url("pkgs"), "pkg.sys"},
                          {peer.userUrl("pkgs"), "pkg.sys"},
                          {peer.url("pkgs/"), "/elsewhere/pkg.sys"},
                          {peer.url("pkgs/pkg.sys"), ""}};
    for (const Case& c : cases) {
        FtpClient client;
        Progress progress;
        record(client, progress);
        std::string local = path("pkg.sys");
        client.download(c.dir, c.name, local);
        EXPECT_EQ(rig::readFile(local), bytes) << c.dir << " " << c.name;
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), std::make_pair(70000u, 70000u));
        // Pairs compare by done first, so a sorted list shows done never going backwards during
        // the transfer.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }

    FtpClient client;
    std::ostringstream out;
    client.download(peer.url("pkgs"), "pkg.sys", out);
    EXPECT_EQ(out.str(), bytes);
    // This covers every REST the peer has seen in this test, so no download here, whether to a
    // file or a stream, asked for an offset other than 0.
    for (const std::string& offset : peer.commands("REST"))
        EXPECT_EQ(offset, "0");

    EXPECT_EQ(what([&] { client.download(peer.url("pkgs"), "missing.sys", path("m")); }),
              "Remote file not found");
    // The local file is opened only after the remote one is found; an unwritable path gives this
    // message, which includes the path.
    EXPECT_EQ(what([&] { client.download(peer.url("pkgs"), "pkg.sys", path("no/dir/x")); }),
              "Could not open file " + path("no/dir/x"));
}

TEST_F(FtpClientTest, ResumeContinuesAfterTheLocalBytes) {
    rig::FtpPeer& peer = startPeer();
    const std::string bytes = content(300000);
    serve("pkg.sys", bytes);
    std::string local = path("pkg.sys");
    // The local copy holds the first 1000 bytes, so resume should ask the server to start at
    // offset 1000.
    rig::writeFile(local, bytes.substr(0, 1000));

    FtpClient client;
    client.setResumeDownload(true);
    Progress progress;
    record(client, progress);
    client.download(peer.url(), "pkg.sys", local);

    EXPECT_EQ(rig::readFile(local), bytes);
    EXPECT_EQ(count(peer.commands(), "REST 1000"), 1u);
    ASSERT_FALSE(progress.empty());
    // Progress counts the bytes already held locally: the first report is beyond 1000, and the
    // total is the whole 300000, not the 299000 remaining.
    EXPECT_GT(progress.front().first, 1000u);
    EXPECT_EQ(progress.front().second, 300000u);
    EXPECT_EQ(progress.back(), std::make_pair(300000u, 300000u));

    // Complete already: nothing more is fetched and nothing is lost.
    peer.clearCommands();
    // The local file now equals the remote size, so no RETR is sent and the file is left intact.
    client.download(peer.url(), "pkg.sys", local);
    EXPECT_EQ(rig::readFile(local), bytes);
    EXPECT_TRUE(peer.commands("RETR").empty());
}

TEST_F(FtpClientTest, ExistingLocalFileReplacedWhenItCannotBeResumed) {
    rig::FtpPeer& peer = startPeer();
    const std::string bytes = content(3000);
    serve("pkg.sys", bytes);
    struct Case {
        const char* label;
        bool resume;
    };
    // Without resume the old bytes go; with resume a local copy longer than
    // the remote file (replaced meanwhile) is not its start either.
    for (const Case& c : {Case{"resume off", false}, Case{"longer than remote", true}}) {
        std::string local = path("pkg.sys");
        // The local copy is 5000 bytes of different content, longer than the 3000-byte remote
        // file. No REST 5000 may be sent, and done starting at or below 3000 shows the count began
        // again rather than continuing from the stale bytes.
        rig::writeFile(local, content(5000, 9));
        peer.clearCommands();
        FtpClient client;
        client.setResumeDownload(c.resume);
        Progress progress;
        record(client, progress);
        client.download(peer.url(), "pkg.sys", local);
        EXPECT_EQ(rig::readFile(local), bytes) << c.label;
        ASSERT_FALSE(progress.empty()) << c.label;
        EXPECT_LE(progress.front().first, 3000u) << c.label;
        EXPECT_EQ(progress.back(), std::make_pair(3000u, 3000u)) << c.label;
        EXPECT_EQ(count(peer.commands(), "REST 5000"), 0u) << c.label;
    }
}

TEST_F(FtpClientTest, PassiveRefusedFailsActiveWorks) {
    rig::FtpPeer::Options options;
    // refusePassive makes PASV answers unusable. The passive client fails at the data connection,
    // while an active one still lists and downloads.
    options.refusePassive = true;
    rig::FtpPeer& peer = startPeer(options);
    serve("pkg.sys", content(5000));

    FtpClient passive;
    passive.setMode(FtpClient::Passive);
    Names names;
    EXPECT_EQ(what([&] { passive.list(peer.url(), names, "*"); }), "FTP: unknown PASV reply");

    FtpClient active;
    active.setMode(FtpClient::Active);
    active.list(peer.url(), names, "*.sys");
    EXPECT_EQ(names, (Names{"pkg.sys"}));
    active.download(peer.url(), "pkg.sys", path("pkg.sys"));
    EXPECT_EQ(rig::readFile(path("pkg.sys")), content(5000));
    // EPRT and PORT together appear twice: one data connection for the listing and one for the
    // download.
    EXPECT_EQ(peer.commands("EPRT").size() + peer.commands("PORT").size(), 2u);

    // And back: passive again is passive.
    active.setMode(FtpClient::Passive);
    // setMode takes effect on the next transfer of the same client.
    EXPECT_EQ(what([&] { active.list(peer.url(), names, "*"); }), "FTP: unknown PASV reply");
}

TEST_F(FtpClientTest, UploadRenamesOnceCompleteIntoNewDirectories) {
    rig::FtpPeer& peer = startPeer();
    const std::string bytes = content(200000);
    std::string local = path("logs.tar.gz");
    rig::writeFile(local, bytes);

    struct Case {
        std::string remoteName, temp, final;
    };
    // An empty remote name, or a whole local path, stores the file under the local file's name.
    // The temporary name swaps the last extension for ".tmp", for example "logs.tar.gz" becomes
    // "logs.tar.tmp", and "device-7.tgz" becomes "device-7.tmp". The target directories do not
    // exist beforehand.
    const Case cases[] = {{"", "logs.tar.tmp", "logs.tar.gz"},
                          {local, "logs.tar.tmp", "logs.tar.gz"},
                          {"device-7.tgz", "device-7.tmp", "device-7.tgz"}};
    for (const Case& c : cases) {
        peer.clearCommands();
        FtpClient client;
        Progress progress;
        record(client, progress);
        client.upload(peer.userUrl("logs/2024/05"), local, c.remoteName);

        EXPECT_EQ(rig::readFile(peer.root() + "/logs/2024/05/" + c.final), bytes) << c.final;
        EXPECT_FALSE(rig::fileExists(peer.root() + "/logs/2024/05/" + c.temp));
        std::vector<std::string> log = peer.commands();
        // at gives the index of the first matching command, or log.size() when none matches. The
        // chain of ASSERT_LT checks therefore proves STOR, then RNFR, then RNTO, and the last
        // check proves RNTO was sent at all.
        auto at = [&](const std::string& line) {
            return std::find(log.begin(), log.end(), line) - log.begin();
        };
        ASSERT_LT(at("STOR " + c.temp), at("RNFR " + c.temp)) << c.final;
        ASSERT_LT(at("RNFR " + c.temp), at("RNTO " + c.final)) << c.final;
        ASSERT_LT(at("RNTO " + c.final), static_cast<long>(log.size())) << c.final;
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), std::make_pair(200000u, 200000u));
    }

    // From a stream, under the name given.
    std::istringstream in("plain text");
    FtpClient client;
    // A stream upload stores under the name given, creating the notes directory.
    client.upload(peer.url("notes"), in, "a.txt");
    EXPECT_EQ(rig::readFile(peer.root() + "/notes/a.txt"), "plain text");
}

// One client through a run of transfers: nothing one leaves on the handle
// (write target, offset, rename commands) leaks into the next.
TEST_F(FtpClientTest, TransfersOnOneClientStayApart) {
    rig::FtpPeer& peer = startPeer();
    const std::string bytes = content(3000);
    serve("pkg.sys", bytes);
    // A plain file named blocker, so an upload into blocker/sub cannot create its directories
    // there.
    rig::writeFile(peer.root() + "/blocker", "a file where a directory should be");
    std::string local = path("pkg.sys");
    rig::writeFile(local, bytes.substr(0, 1000));

    FtpClient client;
    client.setResumeDownload(true);
    client.download(peer.url(), "pkg.sys", local);
    ASSERT_EQ(count(peer.commands(), "REST 1000"), 1u);

    // The size query runs with the download's stream gone.
    EXPECT_EQ(client.getRemoteFilesize(peer.url("pkg.sys")), 3000u);

    std::string missing = path("missing.tar.gz");
    peer.clearCommands();
    // A missing local file fails before any connection, so the peer logs no command at all.
    EXPECT_EQ(what([&] { client.upload(peer.url("up"), missing, ""); }),
              "Could not open file " + missing);
    EXPECT_TRUE(peer.commands().empty());

    rig::writeFile(path("log.gz"), "log");
    EXPECT_NE(what([&] { client.upload(peer.url("blocker/sub"), path("log.gz"), ""); }),
              "(nothing thrown)");
    client.upload(peer.url("up"), path("log.gz"), "");
    // The log was not cleared after the blocked upload. A single RNTO, for log.gz, shows the
    // failed upload never reached its rename.
    ASSERT_EQ(peer.commands("RNTO"), std::vector<std::string>{"log.gz"});

    // From here on, resume is still on and the earlier transfers have already run. The following
    // list, size query and downloads must send no rename or MKD commands and no REST offset other
    // than 0.
    peer.clearCommands();
    Names names;
    client.list(peer.url(), names, "*.sys");
    EXPECT_EQ(names, (Names{"pkg.sys"}));
    EXPECT_EQ(client.getRemoteFilesize(peer.url("pkg.sys")), 3000u);
    std::ostringstream fresh;
    client.download(peer.url(), "pkg.sys", fresh);
    EXPECT_EQ(fresh.str(), bytes);
    client.download(peer.url(), "pkg.sys", path("again.sys"));
    EXPECT_EQ(rig::readFile(path("again.sys")), bytes);

    EXPECT_TRUE(peer.commands("RNFR").empty());
    EXPECT_TRUE(peer.commands("RNTO").empty());
    EXPECT_TRUE(peer.commands("MKD").empty());
    for (const std::string& offset : peer.commands("REST"))
        EXPECT_EQ(offset, "0");
}

// Only FTP: an address from a server or a configuration cannot make the
// client read local files or speak another protocol.
TEST_F(FtpClientTest, OtherSchemesRefused) {
    rig::FtpPeer& peer = startPeer();
    rig::writeFile(path("local.sys"), "local");
    // The http and dict addresses point at the FTP peer's own port, so any attempt to connect
    // there would show up in its command log.
    const std::string port = std::to_string(peer.port());
    for (const std::string& url :
         {"file://" + dir() + "/", "http://127.0.0.1:" + port + "/", "dict://127.0.0.1:" + port}) {
        FtpClient client;
        Names names;
        // Each scheme is refused before anything is listed, and the list stays empty.
        EXPECT_EQ(what([&] { client.list(url, names, "*"); }), "Unsupported protocol") << url;
        EXPECT_TRUE(names.empty()) << url;
    }
    EXPECT_TRUE(peer.commands().empty());
}

// An exception thrown from the progress callback comes out of download and upload with its own
// message; the client does not replace it with one of its own.
TEST_F(FtpClientTest, ProgressCallbackThrowingEndsTheTransfer) {
    rig::FtpPeer& peer = startPeer();
    serve("pkg.sys", content(100000));
    FtpClient client;
    client.attachProgressCallback(
        [](unsigned int, unsigned int) { throw std::runtime_error("enough"); });
    EXPECT_EQ(what([&] { client.download(peer.url(), "pkg.sys", path("pkg.sys")); }), "enough");
    std::istringstream in("data");
    EXPECT_EQ(what([&] { client.upload(peer.url(), in, "x.bin"); }), "enough");
}

TEST_F(FtpClientTest, StalledPeerTimesOut) {
    rig::FtpPeer::Options options;
    options.stall = true;
    rig::FtpPeer& peer = startPeer(options);
    serve("pkg.sys", content(1000));
    FtpClient client;
    // A limit of 2 seconds. A single RETR in the log shows the stall happens after the command is
    // accepted, so the limit covers the transfer itself and not only connecting.
    client.setTimeout(2);
    Names names;
    EXPECT_EQ(what([&] { client.list(peer.url(), names, "*"); }), "Timeout was reached");
    EXPECT_EQ(what([&] { client.download(peer.url(), "pkg.sys", path("pkg.sys")); }),
              "Timeout was reached");
    EXPECT_EQ(peer.commands("RETR"), std::vector<std::string>{"pkg.sys"});
}

// Without a timeout of its own a transfer still ends; this one waits out the
// minute of silence the client allows.
TEST_F(FtpClientTest, StalledPeerWithoutTimeoutStillEnds) {
    rig::FtpPeer::Options options;
    options.stall = true;
    rig::FtpPeer& peer = startPeer(options);
    serve("pkg.sys", content(1000));
    FtpClient client;
    // With 0, any exception counts as passing; the test just has to finish, which takes about the
    // minute mentioned above.
    client.setTimeout(0);
    EXPECT_NE(what([&] { client.download(peer.url(), "pkg.sys", path("pkg.sys")); }),
              "(nothing thrown)");
}

TEST_F(FtpClientTest, ClientsOnSeveralThreadsAtOnce) {
    rig::FtpPeer& peer = startPeer();
    const int kThreads = 6;
    for (int i = 0; i < kThreads; ++i)
        serve("pkg" + std::to_string(i) + ".sys", content(150000, i));

    // Each thread uses its own client and its own content seed, so any mixing between threads
    // shows up as wrong bytes. It lists its exact name as the pattern, downloads to a stream and
    // uploads the bytes into back. onThreads returns one string per thread, empty on success.
    const std::vector<std::string> failures = rig::onThreads(kThreads, [&](int i) {
        FtpClient client;
        client.setTimeout(60);
        std::string name = "pkg" + std::to_string(i) + ".sys";
        Names names;
        client.list(peer.url(), names, name);
        std::ostringstream out;
        client.download(peer.url(), name, out);
        std::istringstream in(out.str());
        client.upload(peer.url("back"), in, name);
        return names != Names{name} || out.str() != content(150000, i) ? "wrong listing or content"
                                                                       : "";
    });
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(failures[i], "") << i;
        EXPECT_EQ(rig::readFile(peer.root() + "/back/pkg" + std::to_string(i) + ".sys"),
                  content(150000, i));
    }
}

} // namespace

/*
 * Tests HttpClient against a loopback HTTP peer: sizes from HEAD, fresh and resumed downloads with
 * their status returned, servers that ignore ranges, local files at or past the end, error and
 * redirect pages kept as results, scheme refusal, HTTPS to a plain server, throwing progress
 * callbacks, timeouts, and concurrent clients. The fixture mirrors the FTP one: startPeer owns one
 * peer, serve writes under its root, and record keeps each (done, total) pair. The peer logs each
 * request as method and path, with the byte range appended when one was asked for. Tests compare
 * that log in full to pin down the order and number of requests.
 */
#include "HttpClient.h"

#include "HttpPeer.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using Progress = std::vector<std::pair<unsigned int, unsigned int>>;
using Lines = std::vector<std::string>;

using rig::content;
using rig::what;

class HttpClientTest : public rig::RigTest {
protected:
    void TearDown() override {
        m_peer.reset();
        rig::RigTest::TearDown();
    }

    // Replaces any earlier peer. A failed start is only an EXPECT, so the test continues with the
    // peer's log printed.
    rig::HttpPeer& startPeer(rig::HttpPeer::Options options = {}) {
        m_peer = std::make_unique<rig::HttpPeer>(path("http"), options);
        EXPECT_TRUE(m_peer->start()) << m_peer->log();
        return *m_peer;
    }

    // A file on the server, under its root.
    void serve(const std::string& name, const std::string& bytes) {
        // Unlike the FTP fixture, no directories are made, so the name must lie directly in the
        // root or in an existing directory.
        ASSERT_TRUE(rig::writeFile(m_peer->root() + "/" + name, bytes));
    }

    static void record(HttpClient& client, Progress& progress) {
        client.attachProgressCallback([&progress](unsigned int done, unsigned int total) {
            progress.emplace_back(done, total);
        });
    }

    std::unique_ptr<rig::HttpPeer> m_peer;
};

TEST_F(HttpClientTest, RemoteSizeKnownOrUnknown) {
    rig::HttpPeer& peer = startPeer();
    serve("pkg.sys", content(1234));
    HttpClient client;
    EXPECT_EQ(client.getRemoteFilesize(peer.url("pkg.sys")), 1234u);
    // A size query is exactly one HEAD and nothing else.
    EXPECT_EQ(peer.requests(), Lines{"HEAD /pkg.sys"});

    // Without a length the size is 0, and the download still ends with the
    // connection, its progress with a total of 0.
    rig::HttpPeer::Options options;
    // noLength sends no length, so the size is 0. The download returns 200 and ends with the
    // connection, with the total staying 0.
    options.noLength = true;
    rig::HttpPeer silent(path("silent"), options);
    ASSERT_TRUE(silent.start()) << silent.log();
    rig::writeFile(silent.root() + "/pkg.sys", content(1234));
    HttpClient other;
    EXPECT_EQ(other.getRemoteFilesize(silent.url("pkg.sys")), 0u);
    Progress progress;
    record(other, progress);
    EXPECT_EQ(other.download(silent.url("pkg.sys"), path("pkg.sys")), 200);
    EXPECT_EQ(rig::readFile(path("pkg.sys")), content(1234));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(1234u, 0u));
}

TEST_F(HttpClientTest, FreshDownloadReplacesTheLocalFile) {
    rig::HttpPeer& peer = startPeer();
    const std::string bytes = content(70000);
    serve("pkg.sys", bytes);
    std::string local = path("pkg.sys");
    // The local file is longer (90000 bytes) and different. Without resume it must be replaced
    // whole, not merely overwritten at its start.
    rig::writeFile(local, content(90000, 2));

    HttpClient client;
    Progress progress;
    record(client, progress);
    EXPECT_EQ(client.download(peer.url("pkg.sys"), local), 200);
    EXPECT_EQ(rig::readFile(local), bytes);
    // A download asks HEAD first, then a plain GET without a range.
    EXPECT_EQ(peer.requests(), (Lines{"HEAD /pkg.sys", "GET /pkg.sys"}));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(70000u, 70000u));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // An unwritable path fails before any request.
    peer.clearRequests();
    EXPECT_EQ(what([&] { client.download(peer.url("pkg.sys"), path("no/dir/x")); }),
              "Could not open file : " + path("no/dir/x"));
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(HttpClientTest, ResumeContinuesAfterTheLocalBytes) {
    rig::HttpPeer& peer = startPeer();
    const std::string bytes = content(300000);
    serve("pkg.sys", bytes);
    std::string local = path("pkg.sys");
    rig::writeFile(local, bytes.substr(0, 1000));

    HttpClient client;
    client.setResumeDownload(true);
    Progress progress;
    record(client, progress);
    // 206 is the server's partial answer; the GET asks for bytes from offset 1000, the local
    // length.
    EXPECT_EQ(client.download(peer.url("pkg.sys"), local), 206);

    EXPECT_EQ(rig::readFile(local), bytes);
    EXPECT_EQ(peer.requests(), (Lines{"HEAD /pkg.sys", "GET /pkg.sys bytes=1000-"}));
    ASSERT_FALSE(progress.empty());
    // done includes the 1000 local bytes, and total is the whole file, not the rest.
    EXPECT_GT(progress.front().first, 1000u);
    EXPECT_EQ(progress.front().second, 300000u);
    EXPECT_EQ(progress.back(), std::make_pair(300000u, 300000u));
}

// A server without ranges sends the whole file to a resumed request: the
// local bytes are dropped and the file fetched again within the same call,
// instead of failing at every retry.
TEST_F(HttpClientTest, ServerIgnoringRangesRestartsFromTheStart) {
    rig::HttpPeer::Options options;
    options.ignoreRanges = true;
    rig::HttpPeer& peer = startPeer(options);
    const std::string bytes = content(50000);
    serve("pkg.sys", bytes);
    std::string local = path("pkg.sys");
    rig::writeFile(local, bytes.substr(0, 1000));

    HttpClient client;
    client.setResumeDownload(true);
    Progress progress;
    record(client, progress);
    // The ranged GET gets a 200 with the whole body. The client drops the local bytes and issues a
    // plain GET in the same call, so the status is 200 and the log holds three requests.
    EXPECT_EQ(client.download(peer.url("pkg.sys"), local), 200);
    EXPECT_EQ(rig::readFile(local), bytes);
    EXPECT_EQ(peer.requests(),
              (Lines{"HEAD /pkg.sys", "GET /pkg.sys bytes=1000-", "GET /pkg.sys"}));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(50000u, 50000u));
}

// A complete local file has nothing left to fetch: the server's 416 comes
// back and its error page never lands in the file. A longer one is no part
// of the resource and is fetched again whole, or it would stay wrong for ever.
TEST_F(HttpClientTest, LocalFileAtOrPastTheEnd) {
    rig::HttpPeer& peer = startPeer();
    const std::string bytes = content(3000);
    serve("pkg.sys", bytes);
    struct Case {
        const char* label;
        std::string local;
        int status;
        const char* lastRequest;
    };
    // A local file equal to the remote one asks from 3000, gets 416, and keeps its bytes. A
    // 5000-byte local file still asks for a plain GET last and ends as the remote 3000 bytes.
    const Case cases[] = {{"complete", bytes, 416, "GET /pkg.sys bytes=3000-"},
                          {"longer", content(5000, 3), 200, "GET /pkg.sys"}};
    for (const Case& c : cases) {
        std::string local = path(c.label);
        rig::writeFile(local, c.local);
        peer.clearRequests();
        HttpClient client;
        client.setResumeDownload(true);
        EXPECT_EQ(client.download(peer.url("pkg.sys"), local), c.status) << c.label;
        EXPECT_EQ(rig::readFile(local), bytes) << c.label;
        EXPECT_EQ(peer.requests().back(), c.lastRequest) << c.label;
    }
}

// An HTTP error is no transport failure: its status comes back and its body
// is what the file holds, never a package.
TEST_F(HttpClientTest, ErrorStatusReturnedWithItsPage) {
    rig::HttpPeer& peer = startPeer();
    std::string local = path("pkg.sys");
    rig::writeFile(local, "old");
    HttpClient client;
    // The status comes back as a result instead of an exception; the file then holds the error
    // page, no longer "old".
    EXPECT_EQ(client.download(peer.url("missing.sys"), local), 404);
    EXPECT_NE(rig::readFile(local).find("404 no such file"), std::string::npos);
}

TEST_F(HttpClientTest, RedirectNotFollowed) {
    rig::HttpPeer& peer = startPeer();
    serve("pkg.sys", content(1000));
    HttpClient client;
    // The 302 is returned and its body written. The log shows only the two requests for the moved
    // address, so no new location was fetched.
    EXPECT_EQ(client.download(peer.url("moved/pkg.sys"), path("pkg.sys")), 302);
    EXPECT_EQ(rig::readFile(path("pkg.sys")), "moved\n");
    EXPECT_EQ(peer.requests(), (Lines{"HEAD /moved/pkg.sys", "GET /moved/pkg.sys"}));
}

// Only HTTP and HTTPS: an address from a server cannot make the client read
// local files or speak another protocol.
TEST_F(HttpClientTest, OtherSchemesRefused) {
    rig::HttpPeer& peer = startPeer();
    rig::writeFile(path("local.sys"), "local");
    const std::string port = std::to_string(peer.port());
    // The ftp and dict addresses point at the HTTP peer's port, so any attempt to connect there
    // would show in its request log.
    for (const std::string& url :
         {"file://" + path("local.sys"), "ftp://127.0.0.1:" + port + "/pkg.sys",
          "dict://127.0.0.1:" + port}) {
        HttpClient client;
        EXPECT_EQ(what([&] { client.getRemoteFilesize(url); }), "Unsupported protocol") << url;
        EXPECT_EQ(what([&] { client.download(url, path("out.sys")); }), "Unsupported protocol")
            << url;
        // readFile gives an empty result, so neither local.sys nor anything from the peer reached
        // out.sys.
        EXPECT_EQ(rig::readFile(path("out.sys")), "") << url;
    }
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(HttpClientTest, HttpsToAPlainServerFails) {
    rig::HttpPeer& peer = startPeer();
    serve("pkg.sys", content(1000));
    std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/pkg.sys";
    HttpClient client;
    // A 30-second limit keeps a failed handshake from hanging the test. The peer logs no request
    // because no HTTP request line ever arrives.
    client.setTimeout(30);
    EXPECT_NE(what([&] { client.download(url, path("pkg.sys")); }), "(nothing thrown)");
    EXPECT_EQ(rig::readFile(path("pkg.sys")), "");
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(HttpClientTest, ProgressCallbackThrowingEndsTheTransfer) {
    rig::HttpPeer& peer = startPeer();
    serve("pkg.sys", content(100000));
    HttpClient client;
    client.attachProgressCallback(
        [](unsigned int, unsigned int) { throw std::runtime_error("enough"); });
    // The callback's own exception comes out of download unchanged.
    EXPECT_EQ(what([&] { client.download(peer.url("pkg.sys"), path("pkg.sys")); }), "enough");
}

TEST_F(HttpClientTest, StalledPeerTimesOut) {
    rig::HttpPeer::Options options;
    options.stall = true;
    rig::HttpPeer& peer = startPeer(options);
    serve("pkg.sys", content(1000));
    HttpClient client;
    client.setTimeout(2);
    EXPECT_EQ(what([&] { client.download(peer.url("pkg.sys"), path("pkg.sys")); }),
              "Timeout was reached");
    // Both requests are logged, so the HEAD was answered and the stall hit during the GET; the
    // 2-second limit ended that transfer.
    EXPECT_EQ(peer.requests(), (Lines{"HEAD /pkg.sys", "GET /pkg.sys"}));
}

// Without a timeout of its own a download still ends; this one waits out the
// minute of silence the client allows.
TEST_F(HttpClientTest, StalledPeerWithoutTimeoutStillEnds) {
    rig::HttpPeer::Options options;
    options.stall = true;
    rig::HttpPeer& peer = startPeer(options);
    serve("pkg.sys", content(1000));
    HttpClient client;
    // With 0, any exception counts as passing; the test has to finish, which takes about the
    // minute mentioned above.
    client.setTimeout(0);
    EXPECT_NE(what([&] { client.download(peer.url("pkg.sys"), path("pkg.sys")); }),
              "(nothing thrown)");
}

TEST_F(HttpClientTest, ClientsOnSeveralThreadsAtOnce) {
    rig::HttpPeer& peer = startPeer();
    const int kThreads = 6;
    for (int i = 0; i < kThreads; ++i)
        serve("pkg" + std::to_string(i) + ".sys", content(150000, i));

    // Each thread uses its own client, content seed and local file. onThreads returns one string
    // per thread, empty when the download answered 200, and the files are compared after all
    // threads are done.
    const std::vector<std::string> failures = rig::onThreads(kThreads, [&](int i) {
        HttpClient client;
        client.setTimeout(60);
        std::string name = "pkg" + std::to_string(i) + ".sys";
        return client.download(peer.url(name), path(name)) != 200 ? "wrong status" : "";
    });
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(failures[i], "") << i;
        EXPECT_EQ(rig::readFile(path("pkg" + std::to_string(i) + ".sys")), content(150000, i));
    }
}

} // namespace

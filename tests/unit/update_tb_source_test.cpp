/*
 * Exercises the ThingsboardMQTT update source against a test MQTT peer and local HTTP and FTP
 * servers: chunked downloads over MQTT, downloads by link, checks of shared attributes, and OTA
 * state notifications that are queued in a JSON file. A Recorder turns each emission of a source's
 * three signals into one line of text, so a case compares the whole sequence at once. drain is
 * called just before each action, so that the following semaphore Wait is satisfied only by that
 * action. TbSourceTest makes the sources, connects them and consumes the checks of the connection
 * before any case looks at events. Cases are tables, run in one connection, with SCOPED_TRACE
 * naming the failing row.
 */
#include "ThingsboardSource.h"

#include "Config.h"
#include "Connector.h"
#include "Crypto.h"
#include "FtpPeer.h"
#include "HttpPeer.h"
#include "String.h"
#include "Utils.h"
#include "thingsboard_support.h"
#include "update_tb_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tbtest;

namespace {

// Milliseconds given to each semaphore Wait for a check or a download to end.
const int kWaitMs = 30000;

// Everything a source emitted, one text per emission.
struct Recorder {
    // The slots are connected in the constructor and their ids kept, so the destructor removes
    // exactly these three. The source must outlive the Recorder, because it is held by reference.
    explicit Recorder(Update::Source& source) : source(source) {
        // A check is recorded as "check <ok> <message>", with " (none)" added when no package came
        // with it; for example "check 0 Not connected (none)".
        ids[0] = source.checkComplete.connect([this](Update::Source*, std::shared_ptr<Package> pkg,
                                                     bool ok, const std::string& message) {
            // Each slot takes the mutex, so the test thread can read events while a download or a
            // received message emits.
            std::lock_guard<std::mutex> lock(mutex);
            // Keeps the package of the latest check, even when that package is null; lastChecked
            // returns it.
            checked = pkg;
            events.push_back(
                String::format("check %d %s%s", ok ? 1 : 0, message.c_str(), pkg ? "" : " (none)"));
        });
        ids[1] = source.downloadProgress.connect([this](Update::Source*, std::shared_ptr<Package>,
                                                        int percent, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            // For example, "progress 43 0.5/1.2 MB", or "progress 100 Verified" once the checksum
            // matched.
            events.push_back(String::format("progress %d %s", percent, text.c_str()));
        });
        ids[2] = source.downloadComplete.connect(
            [this](Update::Source*, std::shared_ptr<Package>, bool ok, const std::string& message) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(String::format("complete %d %s", ok ? 1 : 0, message.c_str()));
            });
    }
    // Recorders are made inside loop bodies, so leaving an iteration stops the recording while the
    // source lives on.
    ~Recorder() {
        source.checkComplete.disconnect(ids[0]);
        source.downloadProgress.disconnect(ids[1]);
        source.downloadComplete.disconnect(ids[2]);
    }
    // The lambdas capture this, so a copy would leave the slots writing into the original.
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Returns a copy taken under the lock, so the caller compares it without holding the mutex.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::shared_ptr<Package> lastChecked() {
        std::lock_guard<std::mutex> lock(mutex);
        return checked;
    }
    // Clears only the events; the last checked package stays.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }

    Update::Source& source;
    int ids[3] = {0, 0, 0};
    std::mutex mutex;
    std::vector<std::string> events;
    std::shared_ptr<Package> checked;
};

// Emissions before this point no longer satisfy a wait.
void drain(Update::Source& source) {
    source.checkComplete.semaphore.Wait(0);
    source.downloadComplete.semaphore.Wait(0);
}

// Gives the prefix of the attribute keys and of the topics, for example "fw_version" or
// "v2/sw/request/".
std::string prefixOf(Package::Type type) {
    return type == Package::Firmware ? "fw" : "sw";
}

class TbSourceTest : public TbSourceFixture {
protected:
    // Detaches every source that makeSource made before the base fixture's TearDown runs.
    void TearDown() override {
        for (auto& source : m_sources)
            source->detach();
        m_sources.clear();
        TbSourceFixture::TearDown();
    }

    // The source is kept in m_sources, so that connect() waits for its checks and TearDown
    // detaches it. Sources must therefore be made before connect() for their connection checks to
    // be consumed.
    std::shared_ptr<ThingsboardMQTT> makeSource(Package::Type type) {
        auto source = std::make_shared<ThingsboardMQTT>(type, *m_connector, *m_config);
        m_sources.push_back(source);
        return source;
    }

    // With two sources, each semaphore is waited on twice, for four waits in all.
    void connect() {
        startConnector();
        ASSERT_TRUE(rig::waitUntil([&] { return m_connector->isConnected(); }));
        // Each source asks for its attributes, and every answer reaches every
        // source: all of them are taken here, so none lands in a test's count.
        for (auto& source : m_sources)
            for (size_t answer = 0; answer < m_sources.size(); ++answer)
                ASSERT_TRUE(waitCheck(*source));
    }

    // Gives the path of a file in the storage directory of the given package type.
    std::string storageFile(Package::Type type, const std::string& name) const {
        return path("storage/" +
                    std::string(type == Package::Firmware ? "firmware/" : "software/") + name);
    }

    // A package announced for chunks, its content on the server.
    std::shared_ptr<Package> chunkPackage(Package::Type type, const std::string& content,
                                          std::uint32_t announced = 0) {
        // The content is written to "served-fw.bin" or "served-sw.bin", the names the cases later
        // hand to the peer. The checksum is taken from this file, so the package verifies only
        // against this content.
        std::string served = path("served-" + prefixOf(type) + ".bin");
        EXPECT_TRUE(rig::writeFile(served, content));
        std::string p = prefixOf(type) + "_";
        // A nonzero `announced` overrides the size; with 0 the content's own size is announced.
        json attributes = {{p + "version", "1.2.3"},
                           {p + "title", "board"},
                           {p + "checksum_algorithm", "MD5"},
                           {p + "checksum", Crypto::hash("MD5", served)},
                           {p + "size", announced ? announced : content.size()}};
        // The storage directory follows the prefix: "fw_" goes to storage/firmware and anything
        // else to storage/software.
        auto pkg = ThingsboardMQTT::packageFromAttributes(
            attributes, type,
            path(std::string("storage/") + (p == "fw_" ? "firmware" : "software")));
        EXPECT_TRUE(pkg);
        return pkg;
    }

    // The chunk requests the device made, as "request/chunk size". A marker
    // the device publishes after them makes sure the peer saw them all.
    std::vector<std::string> chunkRequests(Package::Type type) {
        // The counter makes each marker unique. A call therefore waits for its own marker and not
        // for one left in the peer's messages by an earlier call.
        const std::string marker = json{{"marker", ++m_markers}}.dump();
        m_connector->sendTelemetry(json::parse(marker));
        EXPECT_TRUE(peer().waitForMessage([&](const ThingsboardPeer::Message& m) {
            return m.fromDevice && m.payload == marker;
        }));
        std::vector<std::string> out;
        // For example, topic "v2/fw/request/5/chunk/1" with payload "524288" is given as
        // "5/chunk/1 524288".
        std::string head = "v2/" + prefixOf(type) + "/request/";
        for (const ThingsboardPeer::Message& m : peer().messages()) {
            // Only messages from the device count, so the server's responses are left out.
            // compare(0, n, head) == 0 is a prefix test.
            if (m.fromDevice && m.topic.compare(0, head.size(), head) == 0)
                out.push_back(m.topic.substr(head.size()) + " " + m.payload);
        }
        return out;
    }

    // True when the signal's semaphore is posted within kWaitMs.
    static bool waitDownload(Update::Source& source) {
        return source.downloadComplete.semaphore.Wait(kWaitMs);
    }
    static bool waitCheck(Update::Source& source) {
        return source.checkComplete.semaphore.Wait(kWaitMs);
    }

    // Every source made in a test, in the order it was made.
    std::vector<std::shared_ptr<ThingsboardMQTT>> m_sources;
    int m_markers = 0;
};

// The chunk requests of consecutive request ids from the first, as
// chunkRequests gives them.
std::vector<std::string> requestsFor(int firstId, const std::vector<int>& chunks) {
    // For example, requestsFor(7, {1, 2}) gives "7/chunk/1 524288" and "8/chunk/2 524288". Every
    // request is expected to ask for 524288 bytes.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < chunks.size(); ++i)
        out.push_back(std::to_string(firstId + static_cast<int>(i)) + "/chunk/" +
                      std::to_string(chunks[i]) + " 524288");
    return out;
}

// The package's local file before a download: `local`, or none when empty.
void placeLocal(const Package& pkg, const std::string& local) {
    // The directory is made first, so the write can succeed. Any file left by an earlier case, or
    // another kind of entry at that name, is removed, so the case starts from exactly `local`.
    rig::makeDirs(pkg.path());
    std::remove(pkg.filepath().c_str());
    if (!local.empty()) {
        EXPECT_TRUE(rig::writeFile(pkg.filepath(), local));
    }
}

// ---------------------------------------------------------------------------
// Chunked downloads

TEST_F(TbSourceTest, ChunkedDownloadFetchesTheMissingChunksAndStoresTheExactFile) {
    // With chunks of 524288 bytes the content takes three chunks, the last of them partial, as the
    // "1.2 MB" in the expected progress shows.
    const std::string content = rig::content(kSize, 7);
    // The table covers four starting files. "partial" holds 700000 bytes, which is one whole
    // chunk, so the download resumes at chunk 1 and its progress starts at 43. "longer than the
    // package" fetches all chunks again and must end truncated to the content. "complete" asks for
    // nothing and only verifies.
    struct Case {
        const char* name;
        Package::Type type;
        std::string local; // "" no file
        std::vector<int> chunks;
        std::vector<std::string> events;
    } cases[] = {
        {"fresh",
         Package::Firmware,
         "",
         {0, 1, 2},
         {"progress 0 0.0/1.2 MB", "progress 43 0.5/1.2 MB", "progress 87 1.0/1.2 MB",
          "progress 100 1.2/1.2 MB", "progress 100 Verified", "complete 1 Success"}},
        // The partial chunk is fetched again: its bytes here are wrong.
        {"partial",
         Package::Software,
         content.substr(0, 524288) + std::string(700000 - 524288, 'x'),
         {1, 2},
         {"progress 43 0.5/1.2 MB", "progress 87 1.0/1.2 MB", "progress 100 1.2/1.2 MB",
          "progress 100 Verified", "complete 1 Success"}},
        {"longer than the package",
         Package::Firmware,
         content + "tail",
         {0, 1, 2},
         {"progress 0 0.0/1.2 MB", "progress 43 0.5/1.2 MB", "progress 87 1.0/1.2 MB",
          "progress 100 1.2/1.2 MB", "progress 100 Verified", "complete 1 Success"}},
        {"complete",
         Package::Software,
         content,
         {},
         {"progress 100 Verified", "complete 1 Success"}},
    };
    // Both sources are connected. Each one sees every answer, and a case must still ask only
    // through its own source.
    auto firmware = makeSource(Package::Firmware);
    auto software = makeSource(Package::Software);
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& source = c.type == Package::Firmware ? firmware : software;
        auto pkg = chunkPackage(c.type, content);
        // Both files are handed to the peer again after chunkPackage has just rewritten the one of
        // the case's type.
        ASSERT_TRUE(peer().serveFirmware(path("served-fw.bin")));
        ASSERT_TRUE(peer().serveSoftware(path("served-sw.bin")));
        placeLocal(*pkg, c.local);
        // Cleared so that chunkRequests sees only this case's requests.
        peer().clearMessages();
        Recorder events(*source);
        drain(*source);
        // Both sources draw their request ids from one sequence.
        const int firstId = ThingsboardMQTT::nextRequestId();
        source->download(pkg);
        ASSERT_TRUE(waitDownload(*source));
        EXPECT_EQ(events.all(), c.events);
        // The stored file must equal the content exactly, which also proves the truncation of the
        // longer file.
        EXPECT_EQ(rig::readFile(pkg->filepath()), content);
        EXPECT_EQ(chunkRequests(c.type), requestsFor(firstId, c.chunks));
        EXPECT_EQ(ThingsboardMQTT::nextRequestId(), firstId + static_cast<int>(c.chunks.size()));
    }
}

// Every way a chunked download can go wrong must still end with one completion and ask for nothing
// afterwards.
TEST_F(TbSourceTest, ChunkedDownloadAlwaysEnds) {
    const std::string content = rig::content(kSize, 3);
    // In "server error" the local 700000 bytes make chunk 1 the first request, and the error's
    // text becomes the message. In "file shorter than announced", 1000000 served bytes give a full
    // chunk 0 and a short chunk 1, which ends the download. In "empty chunk before the end",
    // exactly 524288 served bytes leave chunk 1 empty. Only "wrong content" removes the file.
    struct Case {
        const char* name;
        std::function<bool(ThingsboardPeer&, const std::string& served)> serve;
        std::string served;      // what the server holds
        std::string local;       // the file before the download
        std::string complete;    // the last event
        std::vector<int> chunks; // the chunks asked for
        bool fileKept;
    } cases[] = {
        {"server error",
         [](ThingsboardPeer& p, const std::string&) {
             return p.failFirmware("Firmware not found");
         },
         content,
         content.substr(0, 700000),
         "complete 0 Firmware not found",
         {1},
         true},
        {"silence",
         [](ThingsboardPeer& p, const std::string&) { return p.serveFirmware(""); },
         content,
         "",
         "complete 0 Download failed",
         {0},
         true},
        {"file shorter than announced",
         [](ThingsboardPeer& p, const std::string& s) { return p.serveFirmware(s); },
         content.substr(0, 1000000),
         "",
         "complete 0 Download failed",
         {0, 1},
         true},
        {"empty chunk before the end",
         [](ThingsboardPeer& p, const std::string& s) { return p.serveFirmware(s); },
         content.substr(0, 524288),
         "",
         "complete 0 Download failed",
         {0, 1},
         true},
        {"wrong content",
         [](ThingsboardPeer& p, const std::string& s) { return p.serveFirmware(s); },
         rig::content(kSize, 4),
         "",
         "complete 0 Checksum failed",
         {0, 1, 2},
         false},
    };
    // The log line expected at the end names a 1 second wait for a chunk, matching the 1 passed
    // here. The silent cases end after that second.
    configure(1);
    auto source = makeSource(Package::Firmware);
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pkg = chunkPackage(Package::Firmware, content);
        // chunkPackage has just written `content` to this file, so the announced size and checksum
        // always describe `content`. What the server holds is then replaced by the case's bytes.
        ASSERT_TRUE(rig::writeFile(path("served-fw.bin"), c.served));
        ASSERT_TRUE(c.serve(peer(), path("served-fw.bin")));
        placeLocal(*pkg, c.local);
        peer().clearMessages();
        Recorder events(*source);
        drain(*source);
        const int firstId = ThingsboardMQTT::nextRequestId();
        source->download(pkg);
        ASSERT_TRUE(waitDownload(*source));
        ASSERT_FALSE(events.all().empty());
        EXPECT_EQ(events.all().back(), c.complete);
        const std::vector<std::string> expected = requestsFor(firstId, c.chunks);
        EXPECT_EQ(chunkRequests(Package::Firmware), expected);
        EXPECT_EQ(rig::fileExists(pkg->filepath()), c.fileKept);
        // Nothing more is asked for once the download ended.
        drain(*source);
        // A push of attributes leads to a check. Once that check has ended, the receive thread has
        // handled everything before it, so an extra chunk request would already show.
        ASSERT_TRUE(peer().pushAttributes("token-A", json::object()));
        ASSERT_TRUE(waitCheck(*source));
        EXPECT_EQ(chunkRequests(Package::Firmware), expected);
    }
    EXPECT_TRUE(logs().contains("ERROR: No chunk received within 1 sec(s)"));
}

// Making the package's directory fails, so the download must end before any request.
TEST_F(TbSourceTest, ChunkedDownloadFailsAtOnceWhenTheFileCannotBeStored) {
    // The package's directory is a file.
    ASSERT_TRUE(rig::makeDirs(path("storage")));
    ASSERT_TRUE(rig::writeFile(path("storage/firmware"), "not a directory"));
    auto source = makeSource(Package::Firmware);
    connect();
    auto pkg = chunkPackage(Package::Firmware, rig::content(1000, 1));
    Recorder events(*source);
    source->download(pkg);
    ASSERT_TRUE(waitDownload(*source));
    // The message names the package's file path.
    EXPECT_EQ(events.all(), std::vector<std::string>{"complete 0 Cannot store update data in : " +
                                                     pkg->filepath()});
    EXPECT_TRUE(chunkRequests(Package::Firmware).empty());
}

// Only the source's own file is continued: a link (to a shorter or a longer
// file), a FIFO or a second name of another file standing at the package's
// name is removed and the download starts afresh, leaving that other file
// whole; a directory there stops the download before any request.
TEST_F(TbSourceTest, ChunkedDownloadWritesOnlyItsOwnFile) {
    const std::string content = rig::content(kSize, 11);
    const std::string other = path("other");
    struct Case {
        const char* name;
        std::string theirs; // the other file's content
        std::function<void(const std::string&)> plant;
        std::vector<int> chunks;
    } cases[] = {
        {"link to a shorter file",
         content.substr(0, 700000),
         [&](const std::string& p) { ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0); },
         {0, 1, 2}},
        {"link to a longer file",
         content + "tail",
         [&](const std::string& p) { ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0); },
         {0, 1, 2}},
        {"second name",
         content.substr(0, 700000),
         [&](const std::string& p) { ASSERT_EQ(link(other.c_str(), p.c_str()), 0); },
         {0, 1, 2}},
        {"FIFO",
         "",
         [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         {0, 1, 2}},
        {"directory",
         "",
         [](const std::string& p) { ASSERT_TRUE(rig::makeDirs(p + "/inside")); },
         {}},
    };
    auto source = makeSource(Package::Firmware);
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pkg = chunkPackage(Package::Firmware, content);
        ASSERT_TRUE(peer().serveFirmware(path("served-fw.bin")));
        placeLocal(*pkg, "");
        ASSERT_TRUE(rig::writeFile(other, c.theirs));
        c.plant(pkg->filepath());
        // Created here for the package's path and kept to the end of the iteration.
        rig::FifoRelease release(pkg->filepath());
        peer().clearMessages();
        Recorder events(*source);
        drain(*source);
        const int firstId = ThingsboardMQTT::nextRequestId();
        source->download(pkg);
        ASSERT_TRUE(waitDownload(*source));
        EXPECT_EQ(rig::readFile(other), c.theirs);
        EXPECT_EQ(chunkRequests(Package::Firmware), requestsFor(firstId, c.chunks));
        // A directory at the name ends the download before any request, and what is inside it
        // stays.
        if (c.chunks.empty()) {
            EXPECT_EQ(events.all(), std::vector<std::string>{"complete 0 Cannot store update "
                                                             "data in : " +
                                                             pkg->filepath()});
            EXPECT_TRUE(rig::fileExists(pkg->filepath() + "/inside"));
            // The directory is removed, so the package's name is free again.
            std::filesystem::remove_all(pkg->filepath());
            continue;
        }
        EXPECT_EQ(events.all().back(), "complete 1 Success");
        EXPECT_EQ(rig::readFile(pkg->filepath()), content);
        // lstat does not follow links. A regular file with a single link proves that the name now
        // holds the source's own file, and not the planted link, FIFO or second name.
        struct stat info {};
        ASSERT_EQ(lstat(pkg->filepath().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_nlink, 1u);
    }
}

// Chunk responses and errors that no download asked for must neither produce events nor touch the
// package's file.
TEST_F(TbSourceTest, StrayChunksAndErrorsChangeNothing) {
    const std::string content = rig::content(kSize, 5);
    auto firmware = makeSource(Package::Firmware);
    auto software = makeSource(Package::Software);
    connect();
    auto pkg = chunkPackage(Package::Firmware, content);
    ASSERT_TRUE(peer().serveFirmware(path("served-fw.bin")));
    Recorder fwEvents(*firmware);
    Recorder swEvents(*software);

    // Responses and errors with request id 7 and the payload "stray" are sent on both the fw and
    // sw topics. The following push makes both sources check, and that check must be the only
    // event recorded.
    auto strays = [&] {
        drain(*firmware);
        drain(*software);
        for (const char* topic :
             {"v2/fw/response/7/chunk/0", "v2/fw/error", "v2/sw/response/7/chunk/0", "v2/sw/error"})
            ASSERT_TRUE(peer().send("token-A", topic, "stray"));
        // Delivered in order: once this push is seen, so were the strays.
        ASSERT_TRUE(peer().pushAttributes("token-A", {{"unrelated", 1}}));
        ASSERT_TRUE(waitCheck(*firmware));
        ASSERT_TRUE(waitCheck(*software));
    };
    // Before any download, then after one has ended.
    strays();
    // The pushed attributes carry no version, so the check finds no update.
    EXPECT_EQ(fwEvents.all(), std::vector<std::string>{"check 0 No updates available (none)"});
    EXPECT_EQ(swEvents.all(), std::vector<std::string>{"check 0 No updates available (none)"});
    // The stray chunk 0 must not create the package's file.
    EXPECT_FALSE(rig::fileExists(pkg->filepath()));

    drain(*firmware);
    firmware->download(pkg);
    ASSERT_TRUE(waitDownload(*firmware));
    ASSERT_EQ(fwEvents.all().back(), "complete 1 Success");
    fwEvents.clear();
    swEvents.clear();
    strays();
    EXPECT_EQ(fwEvents.all(), std::vector<std::string>{"check 0 No updates available (none)"});
    EXPECT_EQ(swEvents.all(), std::vector<std::string>{"check 0 No updates available (none)"});
    // After a finished download, a stray chunk 0 must leave the stored file unchanged.
    EXPECT_EQ(rig::readFile(pkg->filepath()), content);
}

// The local file holds 700000 bytes, so the first request asks for chunk 1. The chunk requests go
// unanswered until the connection is dropped.
TEST_F(TbSourceTest, DropMidDownloadLosesTheConnectionAndTheNextOneResumes) {
    const std::string content = rig::content(kSize, 9);
    auto source = makeSource(Package::Firmware);
    connect();
    auto pkg = chunkPackage(Package::Firmware, content);
    rig::makeDirs(pkg->path());
    ASSERT_TRUE(rig::writeFile(pkg->filepath(), content.substr(0, 700000)));
    ASSERT_TRUE(peer().serveFirmware("")); // chunk requests go unanswered
    Recorder events(*source);
    source->download(pkg);
    ASSERT_TRUE(peer().waitForPublication("token-A", "v2/fw/request/"));
    ASSERT_TRUE(peer().drop("token-A"));
    ASSERT_TRUE(waitDownload(*source));
    // The drop ends the download with "Lost connection" and leaves the partial file at its size.
    // The next download therefore resumes with chunks {1, 2}.
    EXPECT_EQ(events.all().back(), "complete 0 Lost connection");
    EXPECT_EQ(Utils::fileSize(pkg->filepath()), 700000);

    ASSERT_TRUE(
        rig::waitUntil([&] { return m_connector->isConnected(); }, std::chrono::seconds(30)));
    // A new connection leads to a new check, which is taken here so that it does not satisfy a
    // later wait.
    ASSERT_TRUE(waitCheck(*source)); // the check of the new connection
    events.clear();
    drain(*source);
    ASSERT_TRUE(peer().serveFirmware(path("served-fw.bin")));
    peer().clearMessages();
    const int firstId = ThingsboardMQTT::nextRequestId();
    source->download(pkg);
    ASSERT_TRUE(waitDownload(*source));
    EXPECT_EQ(events.all().back(), "complete 1 Success");
    EXPECT_EQ(chunkRequests(Package::Firmware), requestsFor(firstId, {1, 2}));
    EXPECT_EQ(rig::readFile(pkg->filepath()), content);

    // A disconnection without a download reports nothing.
    events.clear();
    drain(*source);
    ASSERT_TRUE(peer().drop("token-A"));
    ASSERT_TRUE(rig::waitUntil([&] { return !m_connector->isConnected(); }));
    ASSERT_TRUE(
        rig::waitUntil([&] { return m_connector->isConnected(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(waitCheck(*source)); // the check of the new connection
    // rfind(..., 0) is a prefix test: no "complete" event may follow a drop when no download is
    // running.
    for (const std::string& e : events.all())
        EXPECT_EQ(e.rfind("complete", 0), std::string::npos) << e;
}

// The download is left hanging on an unanswered request, so only detach can end it.
TEST_F(TbSourceTest, DetachedSourceEndsItsDownloadAndIsNeverCalledAgain) {
    auto source = makeSource(Package::Firmware);
    connect();
    auto pkg = chunkPackage(Package::Firmware, rig::content(kSize, 2));
    ASSERT_TRUE(peer().serveFirmware(""));
    Recorder events(*source);
    source->download(pkg);
    ASSERT_TRUE(peer().waitForPublication("token-A", "v2/fw/request/"));
    source->detach();
    EXPECT_TRUE(source->detached());
    // The completion is checked right after detach returns, without waiting, so detach ends the
    // download before it returns.
    EXPECT_EQ(events.all().back(), "complete 0 Lost connection");
    source->detach(); // once is enough
    events.clear();

    // The connector's events reach it no more, and it touches the connector no more.
    m_connector->attributesReceived.semaphore.Wait(0);
    // A late response to chunk 0 after the detach.
    ASSERT_TRUE(peer().send("token-A", "v2/fw/response/1/chunk/0", "late"));
    ASSERT_TRUE(peer().pushAttributes("token-A", {{"fw_version", "9.9"}}));
    ASSERT_TRUE(m_connector->attributesReceived.semaphore.Wait(kWaitMs));
    peer().clearMessages();
    // A detached source answers a check at once with "Not connected", both before and after the
    // connector is gone.
    source->check();
    // This state is neither published nor queued: the notification file stays "null\n".
    source->notifyUpdateStarted(nullptr, pkg);
    // The fixture's connector is destroyed while the source is still alive, and the check after it
    // must not touch it.
    m_connector.reset(); // the source outlives its connector
    source->check();
    EXPECT_EQ(events.all(), (std::vector<std::string>{"check 0 Not connected (none)",
                                                      "check 0 Not connected (none)"}));
    EXPECT_TRUE(peer().published("token-A").empty());
    EXPECT_EQ(rig::readFile(source->notificationsPath()), "null\n");
}

// ---------------------------------------------------------------------------
// Downloads by link

class LinkTest : public TbSourceTest {
protected:
    // The package a link announces: the file name carries the checksum.
    std::shared_ptr<Package> linkPackage(const std::string& base, const std::string& content) {
        // The content is written to a scratch file only to hash it, because the link's file name
        // carries the MD5. m_name keeps that name for placing the file on a server and for reading
        // its request lines.
        EXPECT_TRUE(rig::writeFile(path("blob"), content));
        m_name = "1.2.3_" + Crypto::hash("MD5", path("blob")) + ".sys";
        json attributes = {
            {"fw_version", "1.2.3"}, {"fw_title", "board"}, {"fw_url", base + m_name}};
        return ThingsboardMQTT::packageFromAttributes(attributes, Package::Firmware,
                                                      path("storage/firmware"));
    }
    std::string m_name;
};

// In "partial", one GET asks for bytes=700000-. In "ranges ignored", the server's options make the
// first, ranged GET unusable, so a second GET without a Range fetches the whole file and
// overwrites the 'x' bytes. In "missing", the server has no file, the checksum fails and no file
// is kept.
TEST_F(LinkTest, HttpLinksResumeRestartOrFailTheChecksum) {
    const std::string content = rig::content(kSize, 11);
    struct Case {
        const char* name;
        rig::HttpPeer::Options options;
        bool served;
        std::string local;
        std::vector<std::string> gets; // GET requests with their Range
        std::string complete;
        bool fileKept;
    } cases[] = {
        {"partial",
         {},
         true,
         content.substr(0, 700000),
         {"bytes=700000-"},
         "complete 1 Success",
         true},
        {"ranges ignored",
         {true, false, false},
         true,
         std::string(700000, 'x'),
         {"bytes=700000-", ""},
         "complete 1 Success",
         true},
        {"missing", {}, false, "", {""}, "complete 0 Checksum failed", false},
    };
    auto source = makeSource(Package::Firmware);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a server of its own, with its own root named after the case.
        rig::HttpPeer http(path(std::string("http-") + c.name), c.options);
        ASSERT_TRUE(http.start()) << http.log();
        auto pkg = linkPackage(http.url(), content);
        ASSERT_TRUE(pkg);
        if (c.served) {
            ASSERT_TRUE(rig::writeFile(http.root() + "/" + m_name, content));
        }
        placeLocal(*pkg, c.local);
        Recorder events(*source);
        drain(*source);
        source->download(pkg);
        ASSERT_TRUE(waitDownload(*source));
        EXPECT_EQ(events.all().back(), c.complete);
        std::vector<std::string> gets;
        for (const std::string& r : http.requests()) {
            if (r.rfind("GET ", 0) == 0) {
                // A GET line starts with "GET /" (5 characters) and the file name. Any rest is one
                // separator character followed by the Range value, so "GET /<name> bytes=700000-"
                // gives "bytes=700000-".
                std::string range = r.substr(5 + m_name.size());
                gets.push_back(range.empty() ? "" : range.substr(1));
            }
        }
        EXPECT_EQ(gets, c.gets) << String::join(http.requests(), " | ");
        EXPECT_EQ(rig::fileExists(pkg->filepath()), c.fileKept);
        if (c.fileKept) {
            EXPECT_EQ(rig::readFile(pkg->filepath()), content);
        }
    }
}

// An FTP link is downloaded. An https, file, or gopher link is refused, as is a file link that
// ends in a fragment holding an http address.
TEST_F(LinkTest, FtpLinkIsFetchedAndOtherSchemesFetchNothing) {
    const std::string content = rig::content(300000, 13);
    rig::FtpPeer ftp(path("ftp"));
    ASSERT_TRUE(ftp.start()) << ftp.log();
    rig::HttpPeer http(path("http"));
    ASSERT_TRUE(http.start()) << http.log();
    auto source = makeSource(Package::Firmware);

    auto pkg = linkPackage(ftp.url(), content);
    ASSERT_TRUE(rig::writeFile(ftp.root() + "/" + m_name, content));
    Recorder events(*source);
    source->download(pkg);
    ASSERT_TRUE(waitDownload(*source));
    EXPECT_EQ(events.all().back(), "complete 1 Success");
    EXPECT_EQ(rig::readFile(pkg->filepath()), content);

    ASSERT_TRUE(rig::writeFile(http.root() + "/" + m_name, content));
    const std::string bases[] = {
        "https://127.0.0.1:" + std::to_string(http.port()) + "/",
        "file://" + http.root() + "/",
        "file://" + http.root() + "/x#http://127.0.0.1:" + std::to_string(http.port()) + "/",
        "gopher://127.0.0.1:" + std::to_string(http.port()) + "/",
    };
    for (const std::string& base : bases) {
        SCOPED_TRACE(base);
        auto other = linkPackage(base, content);
        ASSERT_TRUE(other);
        // Any file left by an earlier download is removed, so the check below proves nothing was
        // written.
        std::remove(other->filepath().c_str());
        events.clear();
        drain(*source);
        source->download(other);
        ASSERT_TRUE(waitDownload(*source));
        EXPECT_EQ(events.all(), std::vector<std::string>{"complete 0 Download failed"});
        EXPECT_FALSE(rig::fileExists(other->filepath()));
        EXPECT_TRUE(logs().contains("ERROR: Unsupported download link : " + base + m_name));
    }
    // The HTTP server at that port saw no request at all, so no refused link reached it.
    EXPECT_TRUE(http.requests().empty()) << String::join(http.requests(), " | ");
}

// A transfer that fails names the protocol it failed in.
TEST_F(LinkTest, FailedTransferNamesItsProtocol) {
    // A port taken from freePort, with no server started on it, so each transfer fails to connect.
    const std::string closed = "127.0.0.1:" + std::to_string(rig::freePort()) + "/";
    auto source = makeSource(Package::Firmware);
    Recorder events(*source);
    const std::pair<std::string, std::string> cases[] = {{"http://", "HTTP"}, {"ftp://", "FTP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        auto pkg = linkPackage(c.first + closed, "content");
        events.clear();
        drain(*source);
        // Only the log written from here on is searched, so a line from the previous case cannot
        // match.
        const size_t from = logs().text().size();
        source->download(pkg);
        ASSERT_TRUE(waitDownload(*source));
        EXPECT_EQ(events.all().back(), "complete 0 Download failed");
        const std::string logged = logs().text().substr(from);
        EXPECT_NE(logged.find("ERROR: Could not download from " + c.second + " : "),
                  std::string::npos)
            << logged;
    }
}

// The source is made directly and not through makeSource, so no fixture reference keeps it alive.
// The slot captures `result` by value, so it can still write there after the test lets the source
// go.
TEST_F(LinkTest, LinkDownloadKeepsItsSourceAliveToTheEnd) {
    configure(2);
    rig::HttpPeer http(path("http"), {false, false, true}); // GET answers the headers only
    ASSERT_TRUE(http.start()) << http.log();
    auto pkg = linkPackage(http.url(), rig::content(10000, 3));
    ASSERT_TRUE(rig::writeFile(http.root() + "/" + m_name, rig::content(10000, 3)));
    struct Result {
        std::mutex mutex;
        std::string message;
    };
    auto result = std::make_shared<Result>();
    auto source = std::make_shared<ThingsboardMQTT>(Package::Firmware, *m_connector, *m_config);
    source->downloadComplete.connect(
        [result](Update::Source*, std::shared_ptr<Package>, bool, const std::string& message) {
            std::lock_guard<std::mutex> lock(result->mutex);
            result->message = message;
        });
    std::weak_ptr<ThingsboardMQTT> weak = source;
    source->download(pkg);
    // At least two requests logged by the server show that the transfer is under way before the
    // owner lets go.
    ASSERT_TRUE(rig::waitUntil([&] { return http.requests().size() >= 2; }));
    // The owner lets go while the transfer hangs.
    source->detach();
    source.reset();
    // The download still reports "Download failed" to its slot after the source was detached and
    // released.
    EXPECT_TRUE(rig::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(result->mutex);
            return result->message == "Download failed";
        },
        std::chrono::seconds(30)));
    // The source is freed once its download has ended.
    EXPECT_TRUE(rig::waitUntil([&] { return weak.expired(); }));
}

// ---------------------------------------------------------------------------
// Checks

TEST_F(TbSourceTest, CheckAnswersWithoutConnectionAtOnceAndWithoutAttributesInTime) {
    // Before connect(), the check answers at once; the event is there without any wait.
    auto firmware = makeSource(Package::Firmware);
    Recorder events(*firmware);
    firmware->check();
    EXPECT_EQ(events.all(), std::vector<std::string>{"check 0 Not connected (none)"});

    // The answer to the connection's own request is awaited here, so that it is not counted among
    // a case's delivered answers.
    connect();
    // The answer to the connection's check, before the cases look at answers.
    ASSERT_TRUE(peer().waitForMessage(
        [](const ThingsboardPeer::Message& m) { return m.payload == R"({"shared":{}})"; }));
    // In "silence" the peer answers nothing and the check still ends, after the 10 second wait
    // that the last log check names. In "package" the answer holds only the six requested keys,
    // without "other", and the check reports an update.
    struct Case {
        const char* name;
        ThingsboardPeer::AttributeAnswer answer;
        json shared;
        std::string delivered; // the peer's answer, "" none
        std::string result;
    } cases[] = {
        {"bare {}",
         ThingsboardPeer::AttributeAnswer::BareWhenNone,
         {{"other", 1}},
         "{}",
         "check 0 No updates available (none)"},
        {"silence",
         ThingsboardPeer::AttributeAnswer::Silent,
         {{"fw_version", "1.0"}},
         "",
         "check 0 No updates available (none)"},
        {"empty shared",
         ThingsboardPeer::AttributeAnswer::Shared,
         {{"other", 1}},
         R"({"shared":{}})",
         "check 0 No updates available (none)"},
        {"package",
         ThingsboardPeer::AttributeAnswer::BareWhenNone,
         {{"fw_version", "v1.4"},
          {"fw_title", "board"},
          {"fw_checksum_algorithm", "SHA256"},
          {"fw_checksum", "abc"},
          {"fw_size", 100},
          {"other", 1}},
         R"({"shared":{"fw_checksum":"abc","fw_checksum_algorithm":"SHA256","fw_size":100,)"
         R"("fw_title":"board","fw_version":"v1.4"}})",
         "check 1 Update available!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer().setSharedAttributes(c.shared);
        peer().setAttributeAnswer(c.answer);
        peer().clearMessages();
        events.clear();
        drain(*firmware);
        firmware->check();
        ASSERT_TRUE(waitCheck(*firmware));
        EXPECT_EQ(events.all(), std::vector<std::string>{c.result});
        auto request = peer().waitForPublication("token-A", "v1/devices/me/attributes/request/");
        ASSERT_TRUE(request);
        // Every check asks for the same six shared keys, in this order.
        EXPECT_EQ(request->payload, R"({"sharedKeys":"fw_version,fw_title,fw_url,)"
                                    R"(fw_checksum_algorithm,fw_checksum,fw_size"})");
        if (!c.delivered.empty()) {
            EXPECT_TRUE(peer().waitForMessage(
                [&](const ThingsboardPeer::Message& m) { return m.payload == c.delivered; }));
        }
        // Collects the server's answers to the device: one per case, or none for "silence".
        std::vector<std::string> answers;
        for (const ThingsboardPeer::Message& m : peer().delivered("token-A"))
            answers.push_back(m.payload);
        EXPECT_EQ(answers, c.delivered.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{c.delivered});
    }
    auto pkg = events.lastChecked();
    ASSERT_TRUE(pkg);
    // The announced "v1.4" gives version "1.4", and the file is named <version>_<checksum>.sys
    // under the firmware storage directory.
    EXPECT_EQ(pkg->version(), "1.4");
    EXPECT_EQ(pkg->filepath(), path("storage/firmware/1.4_abc.sys"));
    EXPECT_EQ(pkg->size(), 100u);
    EXPECT_TRUE(logs().contains("WARN: No attributes from server within 10 sec(s)"));
}

// Each attribute set is rejected with the logged error and the check reports no update. The cases
// put shell characters, "..", a leading dot or a space in the version, the checksum, the link's
// file name or the link itself, or give a link with an empty file name.
TEST_F(TbSourceTest, HostileAttributesAnnounceNothing) {
    auto source = makeSource(Package::Software);
    connect();
    const std::string ok = "0123456789abcdef";
    struct Case {
        json attributes;
        std::string error;
    } cases[] = {
        {{{"sw_version", "1.0;touch x"},
          {"sw_title", "t"},
          {"sw_checksum_algorithm", "MD5"},
          {"sw_checksum", ok},
          {"sw_size", 10}},
         "Invalid characters in version : 1.0;touch x"},
        {{{"sw_version", "$(touch x)"},
          {"sw_title", "t"},
          {"sw_checksum_algorithm", "MD5"},
          {"sw_checksum", ok},
          {"sw_size", 10}},
         "Invalid characters in version : $(touch x)"},
        {{{"sw_version", "../1.0"},
          {"sw_title", "t"},
          {"sw_checksum_algorithm", "MD5"},
          {"sw_checksum", ok},
          {"sw_size", 10}},
         "Invalid characters in version : ../1.0"},
        {{{"sw_version", ".1.0"},
          {"sw_title", "t"},
          {"sw_checksum_algorithm", "MD5"},
          {"sw_checksum", ok},
          {"sw_size", 10}},
         "Invalid characters in version : .1.0"},
        {{{"sw_version", "1.0"},
          {"sw_title", "t"},
          {"sw_checksum_algorithm", "MD5"},
          {"sw_checksum", "ab cd"},
          {"sw_size", 10}},
         "Invalid characters in checksum : ab cd"},
        {{{"sw_version", "1.0"},
          {"sw_title", "t"},
          {"sw_checksum_algorithm", "MD5"},
          {"sw_checksum", "a/../../b"},
          {"sw_size", 10}},
         "Invalid characters in checksum : a/../../b"},
        {{{"sw_version", "1.0"}, {"sw_title", "t"}, {"sw_url", "http://127.0.0.1:9/1.0_$(id).sys"}},
         "Invalid characters in file name : 1.0_$(id).sys"},
        {{{"sw_version", "1.0"}, {"sw_title", "t"}, {"sw_url", "http://127.0.0.1:9/.1.0_x.sys"}},
         "Invalid characters in file name : .1.0_x.sys"},
        {{{"sw_version", "1.0"}, {"sw_title", "t"}, {"sw_url", "http://127.0.0.1:9/a;b/1.0_x.sys"}},
         "Invalid characters in link : http://127.0.0.1:9/a;b/1.0_x.sys"},
        {{{"sw_version", "1.0"}, {"sw_title", "t"}, {"sw_url", "http://127.0.0.1:9/a b/1.0_x.sys"}},
         "Invalid characters in link : http://127.0.0.1:9/a b/1.0_x.sys"},
        {{{"sw_version", "1.0"}, {"sw_title", "t"}, {"sw_url", "http://127.0.0.1:9/"}},
         "Invalid file name, empty"},
    };
    Recorder events(*source);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        events.clear();
        drain(*source);
        ASSERT_TRUE(peer().pushAttributes("token-A", c.attributes));
        ASSERT_TRUE(waitCheck(*source));
        EXPECT_EQ(events.all(), std::vector<std::string>{"check 0 No updates available (none)"});
        EXPECT_TRUE(logs().contains("ERROR: " + c.error));
    }
    // Only the connection's attribute request: nothing was asked for.
    EXPECT_EQ(peer().published("token-A").size(), 1u);
}

// ---------------------------------------------------------------------------
// OTA state notifications

TEST_F(TbSourceTest, NotificationsQueueWhileDisconnectedAndGoOutOldestFirstAfterTheRequest) {
    // Both packages come from chunkPackage with version "1.2.3" and title "board", so the current
    // and target fields agree.
    auto pkg = chunkPackage(Package::Software, "abc");
    auto installed = chunkPackage(Package::Software, "ab");
    {
        // The source is never connected, so the five states are written to its notification file.
        // The source is then detached and released, leaving only the file.
        auto source = makeSource(Package::Software);
        source->notifyDownloadStarted(installed, pkg);
        source->notifyDownloadFinished(installed, pkg, true);
        source->notifyVerifyFinished(installed, pkg, false);
        source->notifyUpdateStarted(nullptr, pkg);
        source->notifyUpdateFinished(installed, nullptr, true);
        source->detach();
        m_sources.clear();
    }
    const std::string file = path("storage/software/.notifications.json");
    json queued = json::parse(rig::readFile(file));
    ASSERT_EQ(queued.size(), 5u);
    // Each entry holds the state and the target's and current package's title and version. A null
    // package gives empty strings, as in the last entry, whose target is null.
    EXPECT_EQ(queued[0], (json{{"sw_state", "DOWNLOADING"},
                               {"target_sw_title", "board"},
                               {"target_sw_version", "1.2.3"},
                               {"current_sw_title", "board"},
                               {"current_sw_version", "1.2.3"}}));
    EXPECT_EQ(queued[4], (json{{"sw_state", "UPDATED"},
                               {"target_sw_title", ""},
                               {"target_sw_version", ""},
                               {"current_sw_title", "board"},
                               {"current_sw_version", "1.2.3"}}));
    // The file is the queue written with an indent of 4 and a trailing newline.
    EXPECT_EQ(rig::readFile(file), queued.dump(4) + "\n");
    EXPECT_TRUE(rig::leftovers(file).empty());

    // The replacing source takes the queue over and sends it on connection.
    auto source = makeSource(Package::Software);
    // The replacing source loads the five states from the file when it is made, before any
    // connection.
    EXPECT_EQ(source->pendingNotifications().size(), 5u);
    connect();
    ASSERT_TRUE(rig::waitUntil([&] { return rig::readFile(file) == "null\n"; }));
    // Six publications: the attribute request of the connection, then the five states, oldest
    // first.
    ASSERT_TRUE(rig::waitUntil([&] { return peer().published("token-A").size() >= 6; }));
    std::vector<std::string> seen;
    for (const ThingsboardPeer::Message& m : peer().published("token-A")) {
        // Other topics are recorded without their last segment, the request id.
        if (m.topic == "v1/devices/me/telemetry")
            seen.push_back(json::parse(m.payload).at("sw_state").get<std::string>());
        else
            seen.push_back(m.topic.substr(0, m.topic.rfind('/')));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"v1/devices/me/attributes/request", "DOWNLOADING",
                                              "DOWNLOADED", "FAILED", "UPDATING", "UPDATED"}));

    // Connected, a state goes out at once and the file stays empty.
    source->notifyUpdateFinished(installed, pkg, false);
    auto sent = peer().waitForMessage([](const ThingsboardPeer::Message& m) {
        return m.topic == "v1/devices/me/telemetry" &&
               m.payload.find("FAILED") != std::string::npos &&
               m.payload.find("\"target_sw_version\":\"1.2.3\"") != std::string::npos &&
               m.payload.find("UPDATED") == std::string::npos;
    });
    EXPECT_TRUE(sent);
    EXPECT_EQ(rig::readFile(file), "null\n");
    // A null target is logged as an empty "target=".
    EXPECT_TRUE(logs().contains("Sending update notification : UPDATED (current=1.2.3, target=)"));
}

TEST_F(TbSourceTest, NotificationQueueKeepsTheNewestHundred) {
    auto pkg = chunkPackage(Package::Firmware, "abc");
    auto source = makeSource(Package::Firmware);
    // 105 states are queued while disconnected, with versions 0 to 104. The five oldest, 0 to 4,
    // are dropped and each drop is logged.
    for (int i = 0; i < 105; ++i) {
        auto target =
            ThingsboardMQTT::packageFromAttributes({{"fw_version", std::to_string(i)},
                                                    {"fw_title", "t"},
                                                    {"fw_checksum_algorithm", "MD5"},
                                                    {"fw_checksum", "c"},
                                                    {"fw_size", 1}},
                                                   Package::Firmware, path("storage/firmware"));
        source->notifyDownloadStarted(nullptr, target);
    }
    std::deque<json> queue = source->pendingNotifications();
    ASSERT_EQ(queue.size(), 100u);
    EXPECT_EQ(queue.front().at("target_fw_version"), "5");
    EXPECT_EQ(queue.back().at("target_fw_version"), "104");
    EXPECT_EQ(json::parse(rig::readFile(source->notificationsPath())).size(), 100u);
    EXPECT_TRUE(
        logs().contains("WARN: Too many update notifications queued. Dropped : DOWNLOADING"));
}

TEST_F(TbSourceTest, NotificationFileIsLoadedWithWhatCanBeSent) {
    // Each case below writes `good`, a complete firmware state, or a variant of it to the
    // notification file.
    const json good = {{"fw_state", "UPDATED"},
                       {"current_fw_version", "1"},
                       {"target_fw_version", "2"},
                       {"current_fw_title", ""},
                       {"target_fw_title", ""}};
    json many = json::array();
    for (int i = 0; i < 120; ++i)
        many.push_back(good);
    // In "bad elements" two of five entries load: the number 5, a non-string fw_state and an
    // sw_state entry are dropped. In "too many", 120 entries give 100 kept and 20 dropped.
    struct Case {
        const char* name;
        std::string content;
        std::size_t queued;
        std::string warning; // "" none
    } cases[] = {
        {"null", "null\n", 0, ""},
        {"empty array", "[]", 0, ""},
        {"not JSON", "{{{ not json", 0, "ERROR: Could not parse JSON file : "},
        {"NUL", std::string("[\0]", 3), 0, "ERROR: Could not parse JSON file : "},
        {"object", R"({"fw_state":"UPDATED"})", 0, "ERROR: Could not parse JSON file : "},
        {"bad elements",
         "[" + good.dump() + R"(, 5, {"fw_state":1}, {"sw_state":"UPDATED"}, )" + good.dump() + "]",
         2, "WARN: Dropped 3 update notification(s) from : "},
        {"too many", many.dump(), 100, "WARN: Dropped 20 update notification(s) from : "},
    };
    const std::string file = path("storage/firmware/.notifications.json");
    ASSERT_TRUE(rig::makeDirs(path("storage/firmware")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rig::writeFile(file, c.content));
        std::string before = logs().text();
        auto source = makeSource(Package::Firmware);
        EXPECT_EQ(source->pendingNotifications().size(), c.queued);
        // Only the log written while the source loaded the file is searched.
        std::string added = logs().text().substr(before.size());
        if (c.warning.empty())
            EXPECT_EQ(added.find("WARN"), std::string::npos) << added;
        else
            EXPECT_NE(added.find(c.warning + file), std::string::npos) << added;
        // The next save writes a clean queue, what it did not take kept aside.
        source->savePendingNotifications();
        json saved = json::parse(rig::readFile(file));
        // An empty queue is saved as null, hence the is_null test.
        EXPECT_EQ(saved.is_null() ? 0u : saved.size(), c.queued);
        EXPECT_EQ(rig::fileExists(file + ".invalid"), !c.warning.empty());
        if (!c.warning.empty()) {
            EXPECT_EQ(rig::readFile(file + ".invalid"), c.content);
        }
        // Removed so that the next case's existence check sees only its own copy.
        std::remove((file + ".invalid").c_str());
        source->detach();
        m_sources.clear();
    }
}

// Anything but a regular file within the bound is neither followed, waited on
// nor read. A save, judged when it runs, replaces the name and never writes
// through a link, whether it was there at the load or planted later; the
// states a refused file may hold are kept aside first.
TEST_F(TbSourceTest, NotificationFileIsReadOnlyAsARegularFileWithinItsBoundAndSavedByItsName) {
    const json state = {{"fw_state", "UPDATED"},
                        {"current_fw_version", "1"},
                        {"target_fw_version", "2"},
                        {"current_fw_title", ""},
                        {"target_fw_title", ""}};
    const std::string text = json::array({state}).dump(4) + "\n";
    const std::string file = path("storage/firmware/.notifications.json");
    // The bound is passed to the helpers, so each kind of file can be placed and judged against
    // it.
    const size_t limit = ThingsboardMQTT::maxNotificationFileBytes;
    for (bool atLoad : {true, false}) {
        for (rig::FileKind kind : rig::kFileKinds) {
            SCOPED_TRACE(rig::describe(kind) + (atLoad ? " at the load" : " planted later"));
            std::filesystem::remove_all(path("storage/firmware"));
            ASSERT_TRUE(rig::makeDirs(path("storage/firmware")));
            // With atLoad false, a regular file is placed first and the kind under test replaces
            // it after the load.
            rig::placeFile(atLoad ? kind : rig::FileKind::Regular, file, text, limit);
            // The file's state is loaded only from a regular file present at the load.
            const bool read = !atLoad || kind == rig::FileKind::Regular;
            const size_t from = logs().text().size();
            {
                rig::FifoRelease release(file);
                auto source = makeSource(Package::Firmware);
                EXPECT_EQ(source->pendingNotifications().size(), read ? 1u : 0u);
                if (!atLoad) {
                    std::filesystem::remove_all(file);
                    rig::placeFile(kind, file, text, limit);
                }
                // One more state is queued while disconnected, which makes the source save the
                // file.
                source->notifyDownloadStarted(nullptr, nullptr);
                source->detach();
                m_sources.clear();
            }
            const std::string added = logs().text().substr(from);
            const std::string why = rig::refusal(kind, limit);
            // The load's warning names the file and the reason that rig::refusal gives. A kind
            // with an empty reason logs nothing at the load.
            if (atLoad && !why.empty()) {
                EXPECT_NE(added.find("WARN: Could not read JSON file : " + file + " (" + why + ")"),
                          std::string::npos)
                    << added;
            }
            const std::string saved = rig::readFile(file);
            EXPECT_TRUE(rig::savedOverPlaced(kind, file, text, limit, saved, atLoad));
            if (kind == rig::FileKind::Directory)
                EXPECT_NE(added.find("ERROR: Could not save file : " + file), std::string::npos)
                    << added;
            else
                EXPECT_EQ(json::parse(saved).size(), read ? 2u : 1u);
            std::filesystem::remove(file + ".invalid"); // the copy kept aside
            EXPECT_TRUE(rig::leftovers(file).empty());
        }
    }
}

} // namespace

// Chunks and errors from ThingsBoard during a chunked OTA download, as the
// ThingsBoard source takes them: the download ends once, with success exactly
// when the file holds the announced package, an error ends it with the
// server's text, and nothing that comes after the end changes anything.
// Input: one byte giving the package size (0 to 63 bytes), then messages cut
// at lines "--": "e" and the error text, or "c" and the chunk.

#include "Connector.h"
#include "Crypto.h"
#include "FuzzSupport.h"
#include "ThingsboardSource.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

using Update::Package;
using Update::Sources::ThingsboardMQTT;

namespace {

// Shared by every input of the process: one connector, one config and the storage directory, built
// once on first use and never freed.
struct World {
    Thingsboard::Connector* connector;
    tuvik::Config* config;
    std::string storage;
};

World& world() {
    static World* made = [] {
        const std::string keep = fuzz::scratchDir() + "/keep";
        std::filesystem::create_directories(keep);
        // HOME is pointed at the scratch "keep" directory before the connector and config are
        // made, so they see it as home.
        setenv("HOME", keep.c_str(), 1);
        auto* w = new World();
        w->connector = new Thingsboard::Connector();
        // Taken as connected: the chunk requests go to a client that is not.
        w->connector->onConnected();
        w->config = new tuvik::Config(keep + "/wendro.conf");
        w->storage = fuzz::scratchDir() + "/storage";
        // Only the storage setting is changed: the update settings are copied, storage is replaced
        // and the copy is written back.
        tuvik::Config::UpdateSettings u = w->config->update();
        u.storage = w->storage;
        w->config->setUpdate(u);
        return w;
    }();
    return *made;
}

// Repeats the alphabet, so size 28 gives "a" to "z" then "ab". The expected body and the
// checksummed file both come from here, so they always agree.
std::string content(size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text += static_cast<char>('a' + i % 26);
    return text;
}

// Checksums are cached per size, so there are at most 64 entries. The content goes through a
// scratch file because md5sum takes a path.
std::string md5(size_t size) {
    static std::map<size_t, std::string> known;
    auto it = known.find(size);
    if (it != known.end())
        return it->second;
    const std::string path = fuzz::writeScratchFile("content", content(size));
    return known[size] = Crypto::md5sum(path);
}

// A file that cannot be opened reads as an empty string.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records what the downloadComplete signal delivered: how many times it fired, and the last ok
// flag and message.
struct End {
    int count = 0;
    bool ok = false;
    std::string message;
};

void fail(const char* what, const End& end) {
    std::fprintf(stderr, "%s (ends %d, ok %d, \"%s\")\n", what, end.count, end.ok,
                 end.message.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    if (size == 0)
        return 0;
    World& w = world();
    std::error_code ignored;
    // The package file of the previous input is removed. An error here, such as a directory that
    // does not exist yet, is ignored.
    std::filesystem::remove_all(w.storage, ignored);

    // The first byte picks the package size modulo 64, so a byte of 200 gives an 8-byte package
    // "abcdefgh".
    const size_t packageSize = data[0] % 64;
    const std::string expected = content(packageSize);
    const std::string checksum = md5(packageSize);
    // The bytes after the size byte are split into messages at "--" lines.
    std::vector<std::string> messages = fuzz::sections(data + 1, size - 1);

    auto source = std::make_shared<ThingsboardMQTT>(Package::Software, *w.connector, *w.config);
    End end;
    // The slot writes into this run's End, which the loop below inspects after each message.
    source->downloadComplete.connect(
        [&end](Update::Source*, std::shared_ptr<Package>, bool ok, const std::string& message) {
            ++end.count;
            end.ok = ok;
            end.message = message;
        });
    // The announced checksum and size are those of the expected content, so only a chunk equal to
    // it can verify.
    const nlohmann::json attributes = {{"sw_title", "app"},
                                       {"sw_version", "1.0"},
                                       {"sw_checksum", checksum},
                                       {"sw_checksum_algorithm", "MD5"},
                                       {"sw_size", packageSize}};
    std::shared_ptr<Package> pkg = ThingsboardMQTT::packageFromAttributes(
        attributes, Package::Software, w.storage + "/software");
    if (!pkg)
        fail("the package is not taken", end);
    source->download(pkg);
    if (end.count != 0)
        fail("ended before any chunk", end);

    for (const std::string& message : messages) {
        // An empty message has no kind byte and is skipped. Any kind other than 'e' is treated as
        // a chunk.
        if (message.empty())
            continue;
        const std::string body = message.substr(1);
        // Whether the download had already ended is taken before the message is fed, to tell late
        // messages from the one that ends it.
        const bool ended = end.count > 0;
        if (message[0] == 'e')
            source->onErrorReceived(body);
        else
            source->onChunkReceived(body);
        if (ended) {
            if (end.count != 1)
                fail("a message after the end changed the outcome", end);
            continue;
        }
        // Any message that reaches this point must end the download, whatever its kind or length.
        if (end.count == 0)
            fail("a chunk below the size of a whole one went unanswered", end);
        if (message[0] == 'e') {
            if (end.ok || end.message != body)
                fail("an error did not end the download with its text", end);
        } else if (end.ok != (body == expected)) {
            fail("the outcome does not match the file", end);
        } else if (end.ok && read(pkg->filepath()) != expected) {
            fail("a verified file is not the package", end);
        } else if (!end.ok && body.size() >= packageSize &&
                   std::filesystem::exists(pkg->filepath()))
            fail("a file that failed verification was kept", end);
    }
    // The source is detached before it and the End captured by its slot go out of scope.
    source->detach();
    return 0;
}

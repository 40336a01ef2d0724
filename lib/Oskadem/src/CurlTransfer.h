#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <vector>

typedef void CURL;

// What the FTP and HTTP clients share of libcurl: its one-time set-up, a
// handle limited to the client's protocols, the time limits, and the
// callbacks that move bytes between a transfer and a stream.
namespace CurlTransfer {

// Called with (bytes done, bytes total) from inside a transfer.
using ProgressCallback = std::function<void(unsigned int, unsigned int)>;

// The record a transfer hands to its write or read callback.
struct Record {
    const std::vector<ProgressCallback>* progress = nullptr;
    std::ostream* out = nullptr;
    std::istream* in = nullptr;
    uint32_t count = 0;
    uint32_t total = 0;
    // What a progress callback threw, carried past libcurl's C frames.
    std::exception_ptr error;
};

// A new easy handle that speaks only the given protocols ("ftp,ftps"), also
// after a redirect; throws "could not get CURL handle." when there is none.
CURL* newHandle(const char* protocols);

// The limit of each whole transfer; 0 or less leaves only the stall guard.
void setTimeout(CURL* curl, long seconds);

size_t onWrite(char* data, size_t size, size_t count, void* record);
size_t onRead(char* data, size_t size, size_t count, void* record);

// Runs the transfer and gives libcurl's result code; rethrows what a
// progress callback threw.
int perform(CURL* curl, Record* record);

// Throws libcurl's text for a code other than CURLE_OK.
void check(int code);

} // namespace CurlTransfer

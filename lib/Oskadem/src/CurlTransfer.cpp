/*
 * Creates curl easy handles that accept only the given protocols, with write and read callbacks
 * that stream between a Record's ostream or istream and report a running byte count to the
 * Record's progress callbacks. An exception thrown inside a callback is stored in the Record, and
 * perform rethrows it once curl returns; check turns any other failing curl code into
 * std::runtime_error. setTimeout chooses between an overall time limit and a watch for stalled
 * transfers.
 */
#include "CurlTransfer.h"

#include <curl/curl.h>

#include <istream>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace CurlTransfer {

// Without a limit of its own a transfer still gives up on a peer that has
// gone silent, so no caller waits forever.
static const long kStallSeconds = 60;

CURL* newHandle(const char* protocols) {
    // curl_global_init is not thread-safe, and clients are made on several threads.
    static std::once_flag once;
    // call_once runs the global init exactly once, even if several threads make handles at the
    // same moment.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    CURL* curl = curl_easy_init();
    if (!curl)
        throw std::runtime_error("could not get CURL handle.");
    // A server's redirect or a crafted address must not turn a transfer into
    // a file:// read or a request in another protocol.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &onRead);
    // A new handle starts with the stall limits rather than an overall time limit.
    setTimeout(curl, 0);
    return curl;
}

void setTimeout(CURL* curl, long seconds) {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds > 0 ? seconds : 0L);
    // With seconds > 0 only CURLOPT_TIMEOUT applies, and stall becomes 0 so the other limits are
    // off. With 0 or a negative value there is no overall limit, but a transfer that stays below 1
    // byte/s for 60 s is aborted, and connecting, awaiting a server response and accepting each
    // get 60 s.
    long stall = seconds > 0 ? 0L : kStallSeconds;
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, stall > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stall);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall);
    curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, stall > 0 ? stall * 1000 : 0L);
}

size_t onWrite(char* data, size_t size, size_t count, void* record) {
    size_t bytes = size * count;
    auto* transfer = static_cast<Record*>(record);
    // With no Record or no stream, the data is reported as consumed and then discarded.
    if (count == 0 || !transfer || !transfer->out)
        return bytes;
    try {
        transfer->out->write(data, static_cast<std::streamsize>(bytes));
        // Returning fewer bytes than given makes curl end the transfer with a write error.
        if (!*transfer->out)
            return 0;
        transfer->count += static_cast<uint32_t>(bytes);
        if (transfer->progress)
            for (const ProgressCallback& callback : *transfer->progress)
                callback(transfer->count, transfer->total);
    } catch (...) {
        // An exception must not unwind through curl's C frames, so it is kept here for perform to
        // rethrow.
        transfer->error = std::current_exception();
        return 0;
    }
    return bytes;
}

size_t onRead(char* data, size_t size, size_t count, void* record) {
    auto* transfer = static_cast<Record*>(record);
    if (!transfer || !transfer->in)
        return CURL_READFUNC_ABORT;
    try {
        transfer->in->read(data, static_cast<std::streamsize>(size * count));
        // A short read at end of input sets only eof and fail; gcount then gives the bytes read,
        // and a return of 0 tells curl the upload is complete.
        if (transfer->in->bad())
            return CURL_READFUNC_ABORT;
        size_t got = static_cast<size_t>(transfer->in->gcount());
        transfer->count += static_cast<uint32_t>(got);
        if (transfer->progress)
            for (const ProgressCallback& callback : *transfer->progress)
                callback(transfer->count, transfer->total);
        return got;
    } catch (...) {
        transfer->error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

int perform(CURL* curl, Record* record) {
    CURLcode code = curl_easy_perform(curl);
    // A stored callback exception replaces the curl code as the outcome.
    if (record && record->error)
        std::rethrow_exception(record->error);
    return code;
}

void check(int code) {
    if (code != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(static_cast<CURLcode>(code)));
}

} // namespace CurlTransfer

#pragma once

#include "CurlTransfer.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// Blocking HTTP(S) download of one file on one libcurl handle, optionally
// continuing a partial local copy. Transport failures are thrown as
// std::runtime_error; an HTTP error status is returned, not thrown. One
// thread at a time per client.
class HttpClient {
public:
    using ProgressCallback = CurlTransfer::ProgressCallback;

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Limit of each whole transfer; 0 or less leaves only the stall guard.
    void setTimeout(long seconds);
    void setResumeDownload(bool resume);
    void attachProgressCallback(ProgressCallback callback);

    // 0 when the server does not tell.
    unsigned int getRemoteFilesize(const std::string& url);
    // The HTTP status of the response; its body is what the file receives.
    int download(const std::string& url, const std::string& localPath);

private:
    using Record = CurlTransfer::Record;

    void prepare(const std::string& url, Record* record, bool noBody, long long offset);
    int downloadInto(const std::string& url, std::ostream& out, long long offset,
                     unsigned int total);

    CURL* m_curl = nullptr;
    std::vector<ProgressCallback> m_progress;
    bool m_resume = false;
};

#include "HttpClient.h"

#include "DownloadFile.h"

#include <curl/curl.h>
#include <stdexcept>

using CurlTransfer::check;
using CurlTransfer::perform;

HttpClient::HttpClient() : m_curl(CurlTransfer::newHandle("http,https")) {}

HttpClient::~HttpClient() {
    curl_easy_cleanup(m_curl);
}

void HttpClient::setTimeout(long seconds) {
    CurlTransfer::setTimeout(m_curl, seconds);
}

void HttpClient::setResumeDownload(bool resume) {
    m_resume = resume;
}

void HttpClient::attachProgressCallback(ProgressCallback callback) {
    m_progress.push_back(std::move(callback));
}

// The handle keeps every option between requests, so each one sets all
// that it relies on rather than inherit what the last request left.
void HttpClient::prepare(const std::string& url, Record* record, bool noBody, long long offset) {
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(m_curl, CURLOPT_NOBODY, noBody ? 1L : 0L);
    curl_easy_setopt(m_curl, CURLOPT_HEADER, 0L);
    curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, record);
    // No extra request header: the empty list.
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(m_curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
}

unsigned int HttpClient::getRemoteFilesize(const std::string& url) {
    prepare(url, nullptr, true, 0);
    check(perform(m_curl, nullptr));
    curl_off_t length = -1;
    if (curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
        return 0;
    return static_cast<unsigned int>(length);
}

int HttpClient::downloadInto(const std::string& url, std::ostream& out, long long offset,
                             unsigned int total) {
    Record record;
    record.progress = &m_progress;
    record.out = &out;
    record.count = static_cast<uint32_t>(offset);
    record.total = total;
    prepare(url, &record, false, offset);
    return perform(m_curl, &record);
}

int HttpClient::download(const std::string& url, const std::string& localPath) {
    // By the name alone: a link, FIFO or another file's second name there is
    // refused, never written through or waited on.
    DownloadFile file;
    if (!file.open(localPath, m_resume))
        throw std::runtime_error("Could not open file : " + localPath);
    long long offset = 0;
    if (m_resume) {
        std::streampos position = file.tellp();
        if (position > 0)
            offset = static_cast<long long>(position);
    }
    try {
        unsigned int total = getRemoteFilesize(url);
        if (offset > 0 && total > 0 && offset > static_cast<long long>(total)) {
            // A local file longer than the resource is no part of it: resuming
            // would get 416 and leave it as it is, every time.
            if (!file.open(localPath, false))
                throw std::runtime_error("Could not open file : " + localPath);
            offset = 0;
        }
        int code = downloadInto(url, file, offset, total);
        if (code == CURLE_RANGE_ERROR) {
            // The server sends the whole resource instead of the rest: the
            // local bytes are of no use, and asking for the rest again would
            // fail the same way every time.
            if (!file.open(localPath, false))
                throw std::runtime_error("Could not open file : " + localPath);
            code = downloadInto(url, file, 0, total);
        }
        check(code);
        if (!file.close())
            throw std::runtime_error("Could not write file : " + localPath);
    } catch (...) {
        file.close();
        throw;
    }
    long status = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
}

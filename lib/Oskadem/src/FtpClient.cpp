/*
 * Blocking FTP transfers on one libcurl easy handle. Each public call builds an encoded address
 * and fills a Record with its stream and the progress callbacks. It then lets prepare reset every
 * option the transfer relies on and runs the transfer through CurlTransfer::perform, with check
 * throwing for any code but CURLE_OK. A download first asks for the size in a transfer of its own
 * and may resume from the stream's position. An upload from a path adds rename commands to
 * m_postQuote, which stay on the handle for that one transfer only.
 */
#include "FtpClient.h"

#include "DownloadFile.h"
#include "String.h"
#include "Url.h"
#include "Utils.h"

#include <curl/curl.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

FtpClient::FtpClient() : m_curl(CurlTransfer::newHandle("ftp,ftps")) {}

FtpClient::~FtpClient() {
    // Before the cleanup, since freePostQuote still sets an option on the handle.
    freePostQuote();
    curl_easy_cleanup(m_curl);
}

void FtpClient::setMode(Mode mode) {
    // "-" lets libcurl pick the local address for active mode; null returns to passive.
    curl_easy_setopt(m_curl, CURLOPT_FTPPORT, mode == Active ? "-" : nullptr);
}

void FtpClient::setResumeDownload(bool resume) {
    m_resume = resume;
}

void FtpClient::setVerboseMode(bool verbose) {
    curl_easy_setopt(m_curl, CURLOPT_VERBOSE, verbose ? 1L : 0L);
}

void FtpClient::setTimeout(long seconds) {
    CurlTransfer::setTimeout(m_curl, seconds);
}

void FtpClient::attachProgressCallback(ProgressCallback callback) {
    m_progress.push_back(std::move(callback));
}

FtpClient::Record FtpClient::newRecord(std::ostream* out, std::istream* in) {
    Record record;
    record.progress = &m_progress;
    record.out = out;
    record.in = in;
    return record;
}

// The handle keeps every option between transfers, so each one sets all
// that it relies on rather than inherit what the last transfer left.
void FtpClient::prepare(const std::string& address, Record* record, bool noBody, bool upload,
                        long long offset) {
    curl_easy_setopt(m_curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(m_curl, CURLOPT_NOBODY, noBody ? 1L : 0L);
    curl_easy_setopt(m_curl, CURLOPT_UPLOAD, upload ? 1L : 0L);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, upload ? nullptr : record);
    curl_easy_setopt(m_curl, CURLOPT_READDATA, upload ? record : nullptr);
    curl_easy_setopt(m_curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    // Another client (another board, say) may make the same directory
    // between our CWD and MKD: then the CWD is tried once more.
    curl_easy_setopt(m_curl, CURLOPT_FTP_CREATE_MISSING_DIRS,
                     upload ? static_cast<long>(CURLFTP_CREATE_DIR_RETRY) : 0L);
    // Full LIST lines, which parseListing needs for the type letter and the name.
    curl_easy_setopt(m_curl, CURLOPT_DIRLISTONLY, 0L);
    // Null except during an upload from a path, so no other transfer sends the renames.
    curl_easy_setopt(m_curl, CURLOPT_POSTQUOTE, m_postQuote);
}

using CurlTransfer::check;
using CurlTransfer::perform;

unsigned int FtpClient::getRemoteFilesize(const std::string& url) {
    return sizeOf(encodeUrl(url));
}

unsigned int FtpClient::sizeOf(const std::string& address) {
    // On FTP libcurl hands "Content-Length: ..." to the write callback of a
    // body-less request, so there must be nothing for it to write into.
    prepare(address, nullptr, true, false, 0);
    check(perform(m_curl, nullptr));
    curl_off_t length = -1;
    // -1 means libcurl got no size; that and a failed query both give 0.
    if (curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
        return 0;
    return static_cast<unsigned int>(length);
}

void FtpClient::list(const std::string& url, std::list<std::string>& names,
                     const std::string& pattern) {
    std::string address = encodeUrl(url);
    // A trailing slash makes libcurl list the directory instead of fetching a file; an empty
    // address becomes "/".
    if (address.empty() || address.back() != '/')
        address += '/';
    std::ostringstream text;
    Record record = newRecord(&text, nullptr);
    prepare(address, &record, false, false, 0);
    check(perform(m_curl, &record));
    parseListing(text.str(), pattern, names);
}

void FtpClient::parseListing(const std::string& text, const std::string& pattern,
                             std::list<std::string>& names) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == 'd')
            continue;
        // From "-rw-r--r-- 1 u g 1234 Jan 1 12:00 data.csv" this keeps "data.csv"; a name with
        // blanks keeps only its last word.
        std::string::size_type blank = line.rfind(' ');
        if (blank == std::string::npos)
            continue;
        std::string name = String::trim(line.substr(blank + 1));
        if (match(name, pattern))
            names.push_back(name);
    }
}

static std::string downloadAddress(const std::string& remoteDir, const std::string& remoteName) {
    if (remoteName.empty())
        return FtpClient::encodeUrl(remoteDir);
    // Only the name's last component is used: ("pub", "a/b.txt") gives "pub/b.txt".
    return FtpClient::encodeUrl(
        FtpClient::combinePath(remoteDir, FtpClient::getFilenameFromFilepath(remoteName)));
}

int FtpClient::downloadInto(const std::string& address, std::ostream& out) {
    long long offset = 0;
    if (m_resume) {
        std::streampos position = out.tellp();
        if (position > 0)
            offset = static_cast<long long>(position);
    }
    // A transfer of its own that resets the options, so it must run before the prepare below.
    unsigned int total = sizeOf(address);
    Record record = newRecord(&out, nullptr);
    // Progress then counts against the whole file: with 1000 bytes already here the count starts
    // at 1000.
    record.count = static_cast<uint32_t>(offset);
    record.total = total;
    prepare(address, &record, false, false, offset);
    return perform(m_curl, &record);
}

void FtpClient::download(const std::string& remoteDir, const std::string& remoteName,
                         std::ostream& out) {
    check(downloadInto(downloadAddress(remoteDir, remoteName), out));
}

void FtpClient::download(const std::string& remoteDir, const std::string& remoteName,
                         const std::string& localPath) {
    std::string path = localPath.empty() ? getFilenameFromFilepath(remoteName) : localPath;
    // By the name alone: a link, FIFO or another file's second name there is
    // refused, never written through or waited on.
    DownloadFile file;
    if (!file.open(path, m_resume))
        throw std::runtime_error("Could not open file " + path);
    try {
        std::string address = downloadAddress(remoteDir, remoteName);
        int code = downloadInto(address, file);
        if (code == CURLE_BAD_DOWNLOAD_RESUME) {
            // The local copy is longer than the remote file, so it is not
            // the start of it: resuming would fail the same way every time.
            if (!file.open(path, false))
                throw std::runtime_error("Could not open file " + path);
            // This second code is checked as it is, so the retry happens at most once.
            code = downloadInto(address, file);
        }
        check(code);
        if (!file.close())
            throw std::runtime_error("Could not write file " + path);
    } catch (const std::exception& e) {
        file.close();
        // Closing again above is harmless, and every failure leaves as std::runtime_error with the
        // same text.
        throw std::runtime_error(e.what());
    }
}

void FtpClient::upload(const std::string& remoteDir, std::istream& in,
                       const std::string& remoteName) {
    std::string address = encodeUrl(combinePath(remoteDir, remoteName));
    // A stream left at EOF by earlier reads would refuse to seek.
    in.clear();
    in.seekg(0, std::ios::end);
    std::streampos end = in.tellg();
    // Rewound so the whole stream is sent, wherever earlier reads left it.
    in.seekg(0, std::ios::beg);
    Record record = newRecord(nullptr, &in);
    // tellg gives -1 when the stream cannot seek; the total is then 0 and libcurl is told the size
    // is unknown.
    record.total = end > 0 ? static_cast<uint32_t>(end) : 0;
    prepare(address, &record, false, true, 0);
    curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(end >= 0 ? static_cast<long long>(end) : -1));
    check(perform(m_curl, &record));
}

void FtpClient::upload(const std::string& remoteDir, const std::string& localPath,
                       const std::string& remoteName) {
    std::ifstream file(localPath, std::ios::binary);
    if (!file.is_open())
        throw std::runtime_error("Could not open file " + localPath);
    std::string finalName = getFilenameFromFilepath(remoteName.empty() ? localPath : remoteName);
    // "report.csv" becomes "report.tmp". The data goes there and the commands rename it only after
    // the transfer succeeds, so the final name holds a complete file.
    std::string tempName = changeFilenameExt(finalName, ".tmp");
    try {
        for (const std::string& command : {"RNFR " + tempName, "RNTO " + finalName}) {
            // A null result leaves the old list intact, so m_postQuote is replaced only on success
            // and can still be freed.
            curl_slist* longer = curl_slist_append(m_postQuote, command.c_str());
            if (!longer)
                throw std::runtime_error("Out of memory");
            m_postQuote = longer;
        }
        upload(remoteDir, file, tempName);
    } catch (const std::exception& e) {
        // The commands are dropped on every path, so no later transfer sends them.
        freePostQuote();
        file.close();
        throw std::runtime_error(e.what());
    }
    freePostQuote();
    file.close();
}

void FtpClient::freePostQuote() {
    // Off the handle first: a later transfer must not send these, nor read freed memory.
    curl_easy_setopt(m_curl, CURLOPT_POSTQUOTE, nullptr);
    curl_slist_free_all(m_postQuote);
    m_postQuote = nullptr;
}

std::string FtpClient::encodeUrl(const std::string& url) {
    return Url(url).toString();
}

std::string FtpClient::combinePath(const std::string& a, const std::string& b) {
    std::string result = a;
    if (!a.empty() && a.back() != '/')
        result += '/';
    // One leading slash of b is dropped: ("pub", "/a.txt") and ("pub/", "a.txt") both give
    // "pub/a.txt"; an empty a leaves b as it is.
    result += (!b.empty() && b[0] == '/') ? b.substr(1) : b;
    return result;
}

std::string FtpClient::getFilenameFromFilepath(const std::string& path) {
    // Both separators count: "dir\f.txt" gives "f.txt"; a trailing separator gives an empty name.
    std::string::size_type cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string FtpClient::changeFilenameExt(const std::string& name, const std::string& ext) {
    // The last dot of the whole name counts: "a.tar.gz" becomes "a.tar" plus ext; without a dot,
    // ext is appended.
    std::string::size_type dot = name.rfind('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + ext;
}

bool FtpClient::match(const std::string& text, const std::string& pattern) {
    return Utils::match(text, pattern);
}

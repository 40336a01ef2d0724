#include "FtpClient.h"

#include "String.h"
#include "Url.h"
#include "Utils.h"

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

// Without a limit of its own a transfer still gives up on a peer that has
// gone silent, so no caller waits forever.
static const long kStallSeconds = 60;

struct FtpClient::Transfer {
    FtpClient* client = nullptr;
    std::ostream* out = nullptr;
    std::istream* in = nullptr;
    uint32_t count = 0;
    uint32_t total = 0;
    // What a progress callback threw, carried past libcurl's C frames.
    std::exception_ptr error;
};

FtpClient::FtpClient() {
    // curl_global_init is not thread-safe, and clients are made on several threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    m_curl = curl_easy_init();
    if (!m_curl)
        throw std::runtime_error("could not get CURL handle.");
    // A server's redirect or a crafted address must not turn this into a
    // file:// read or an HTTP request.
    curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &FtpClient::onWrite);
    curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &FtpClient::onRead);
    setTimeout(0);
}

FtpClient::~FtpClient() {
    freePostQuote();
    curl_easy_cleanup(m_curl);
}

void FtpClient::setMode(Mode mode) {
    curl_easy_setopt(m_curl, CURLOPT_FTPPORT, mode == Active ? "-" : nullptr);
}

void FtpClient::setResumeDownload(bool resume) {
    m_resume = resume;
}

void FtpClient::setVerboseMode(bool verbose) {
    curl_easy_setopt(m_curl, CURLOPT_VERBOSE, verbose ? 1L : 0L);
}

void FtpClient::setTimeout(long seconds) {
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, seconds > 0 ? seconds : 0L);
    long stall = seconds > 0 ? 0L : kStallSeconds;
    curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, stall > 0 ? 1L : 0L);
    curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, stall);
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, stall);
    curl_easy_setopt(m_curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall);
    curl_easy_setopt(m_curl, CURLOPT_ACCEPTTIMEOUT_MS, stall > 0 ? stall * 1000 : 0L);
}

void FtpClient::attachProgressCallback(ProgressCallback callback) {
    m_progress.push_back(std::move(callback));
}

size_t FtpClient::onWrite(char* data, size_t size, size_t count, void* record) {
    size_t bytes = size * count;
    auto* transfer = static_cast<Transfer*>(record);
    if (count == 0 || !transfer || !transfer->out)
        return bytes;
    try {
        transfer->out->write(data, static_cast<std::streamsize>(bytes));
        if (!*transfer->out)
            return 0;
        transfer->count += static_cast<uint32_t>(bytes);
        for (const ProgressCallback& callback : transfer->client->m_progress)
            callback(transfer->count, transfer->total);
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
    return bytes;
}

size_t FtpClient::onRead(char* data, size_t size, size_t count, void* record) {
    auto* transfer = static_cast<Transfer*>(record);
    if (!transfer || !transfer->in)
        return CURL_READFUNC_ABORT;
    try {
        transfer->in->read(data, static_cast<std::streamsize>(size * count));
        if (transfer->in->bad())
            return CURL_READFUNC_ABORT;
        size_t got = static_cast<size_t>(transfer->in->gcount());
        transfer->count += static_cast<uint32_t>(got);
        for (const ProgressCallback& callback : transfer->client->m_progress)
            callback(transfer->count, transfer->total);
        return got;
    } catch (...) {
        transfer->error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// The handle keeps every option between transfers, so each one sets all
// that it relies on rather than inherit what the last transfer left.
void FtpClient::prepare(const std::string& address, Transfer* record, bool noBody, bool upload,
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
    curl_easy_setopt(m_curl, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(m_curl, CURLOPT_POSTQUOTE, m_postQuote);
}

int FtpClient::perform(Transfer* record) {
    CURLcode code = curl_easy_perform(m_curl);
    if (record && record->error)
        std::rethrow_exception(record->error);
    return code;
}

static void check(int code) {
    if (code != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(static_cast<CURLcode>(code)));
}

unsigned int FtpClient::getRemoteFilesize(const std::string& url) {
    return sizeOf(encodeUrl(url));
}

unsigned int FtpClient::sizeOf(const std::string& address) {
    // On FTP libcurl hands "Content-Length: ..." to the write callback of a
    // body-less request, so there must be nothing for it to write into.
    prepare(address, nullptr, true, false, 0);
    check(perform(nullptr));
    curl_off_t length = -1;
    if (curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
        return 0;
    return static_cast<unsigned int>(length);
}

void FtpClient::list(const std::string& url, std::list<std::string>& names,
                     const std::string& pattern) {
    std::string address = encodeUrl(url);
    if (address.empty() || address.back() != '/')
        address += '/';
    std::ostringstream text;
    Transfer record;
    record.client = this;
    record.out = &text;
    prepare(address, &record, false, false, 0);
    check(perform(&record));
    parseListing(text.str(), pattern, names);
}

void FtpClient::parseListing(const std::string& text, const std::string& pattern,
                             std::list<std::string>& names) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == 'd')
            continue;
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
    unsigned int total = sizeOf(address);
    Transfer record;
    record.client = this;
    record.out = &out;
    record.count = static_cast<uint32_t>(offset);
    record.total = total;
    prepare(address, &record, false, false, offset);
    return perform(&record);
}

void FtpClient::download(const std::string& remoteDir, const std::string& remoteName,
                         std::ostream& out) {
    check(downloadInto(downloadAddress(remoteDir, remoteName), out));
}

void FtpClient::download(const std::string& remoteDir, const std::string& remoteName,
                         const std::string& localPath) {
    std::string path = localPath.empty() ? getFilenameFromFilepath(remoteName) : localPath;
    std::fstream file;
    if (m_resume && std::ifstream(path, std::ios::binary).is_open())
        file.open(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::ate);
    else
        file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open())
        throw std::runtime_error("Could not open file " + path);
    try {
        std::string address = downloadAddress(remoteDir, remoteName);
        int code = downloadInto(address, file);
        if (code == CURLE_BAD_DOWNLOAD_RESUME) {
            // The local copy is longer than the remote file, so it is not
            // the start of it: resuming would fail the same way every time.
            file.close();
            file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
            if (!file.is_open())
                throw std::runtime_error("Could not open file " + path);
            code = downloadInto(address, file);
        }
        check(code);
    } catch (const std::exception& e) {
        file.close();
        throw std::runtime_error(e.what());
    }
    file.close();
}

void FtpClient::upload(const std::string& remoteDir, std::istream& in,
                       const std::string& remoteName) {
    std::string address = encodeUrl(combinePath(remoteDir, remoteName));
    in.clear();
    in.seekg(0, std::ios::end);
    std::streampos end = in.tellg();
    in.seekg(0, std::ios::beg);
    Transfer record;
    record.client = this;
    record.in = &in;
    record.total = end > 0 ? static_cast<uint32_t>(end) : 0;
    prepare(address, &record, false, true, 0);
    curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(end >= 0 ? static_cast<long long>(end) : -1));
    check(perform(&record));
}

void FtpClient::upload(const std::string& remoteDir, const std::string& localPath,
                       const std::string& remoteName) {
    std::ifstream file(localPath, std::ios::binary);
    if (!file.is_open())
        throw std::runtime_error("Could not open file " + localPath);
    std::string finalName = getFilenameFromFilepath(remoteName.empty() ? localPath : remoteName);
    std::string tempName = changeFilenameExt(finalName, ".tmp");
    try {
        for (const std::string& command : {"RNFR " + tempName, "RNTO " + finalName}) {
            curl_slist* longer = curl_slist_append(m_postQuote, command.c_str());
            if (!longer)
                throw std::runtime_error("Out of memory");
            m_postQuote = longer;
        }
        upload(remoteDir, file, tempName);
    } catch (const std::exception& e) {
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
    result += (!b.empty() && b[0] == '/') ? b.substr(1) : b;
    return result;
}

std::string FtpClient::getFilenameFromFilepath(const std::string& path) {
    std::string::size_type cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string FtpClient::changeFilenameExt(const std::string& name, const std::string& ext) {
    std::string::size_type dot = name.rfind('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + ext;
}

bool FtpClient::match(const std::string& text, const std::string& pattern) {
    return Utils::match(text, pattern);
}

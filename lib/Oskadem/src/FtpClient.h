#pragma once

#include "CurlTransfer.h"

#include <functional>
#include <iosfwd>
#include <list>
#include <string>
#include <vector>

struct curl_slist;

// Blocking FTP transfers on one libcurl handle: listing, size, download with
// resume, and upload under a temporary name renamed once complete. Every
// failure is thrown as std::runtime_error. One thread at a time per client.
class FtpClient {
public:
    enum Mode { Passive = 0, Active = 1 };
    using ProgressCallback = CurlTransfer::ProgressCallback;

    FtpClient();
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    void setMode(Mode mode);
    void setResumeDownload(bool resume);
    void setVerboseMode(bool verbose);
    // Limit of each whole transfer; 0 or less leaves only the stall guard.
    void setTimeout(long seconds);
    void attachProgressCallback(ProgressCallback callback);

    // 0 when the server does not tell.
    unsigned int getRemoteFilesize(const std::string& url);
    void list(const std::string& url, std::list<std::string>& names, const std::string& pattern);
    void download(const std::string& remoteDir, const std::string& remoteName, std::ostream& out);
    void download(const std::string& remoteDir, const std::string& remoteName,
                  const std::string& localPath);
    void upload(const std::string& remoteDir, std::istream& in, const std::string& remoteName);
    void upload(const std::string& remoteDir, const std::string& localPath,
                const std::string& remoteName);

    static std::string encodeUrl(const std::string& url);
    static std::string combinePath(const std::string& a, const std::string& b);
    static std::string getFilenameFromFilepath(const std::string& path);
    static std::string changeFilenameExt(const std::string& name, const std::string& ext);
    static bool match(const std::string& text, const std::string& pattern);
    // The file names of a LIST answer that match the pattern, appended in
    // listing order; directories and lines without a blank are left out.
    static void parseListing(const std::string& text, const std::string& pattern,
                             std::list<std::string>& names);

private:
    using Record = CurlTransfer::Record;

    void prepare(const std::string& address, Record* record, bool noBody, bool upload,
                 long long offset);
    Record newRecord(std::ostream* out, std::istream* in);
    unsigned int sizeOf(const std::string& address);
    int downloadInto(const std::string& address, std::ostream& out);
    void freePostQuote();

    CURL* m_curl = nullptr;
    curl_slist* m_postQuote = nullptr;
    std::vector<ProgressCallback> m_progress;
    bool m_resume = false;
};

#pragma once

#include "DateTime.h"
#include "Thread.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Oskadem {
namespace Core {
class Logger;
}
} // namespace Oskadem

namespace Update {

using json = nlohmann::json;

// One software or firmware package: what it is, where its file lies, how to
// check it and how far it got in the update cycle. Always shared through
// std::shared_ptr; the installer changes status and install date in place.
class Package {
public:
    enum Type : int { Software = 1, Firmware = 2 };
    enum Status : int {
        Pending = 0,
        Downloading = 1,
        Downloaded = 2,
        Verified = 3,
        Updating = 4,
        Updated = 5,
        Failed = 6
    };

    // The flags of the "update.properties" file inside the archive.
    struct Properties {
        bool loaded = false; // a file was read
        bool installOnDownload = false;
        bool rebootAfterUpdate = true;
        bool absent = false; // the archive has none that counts: the defaults, for good
        // Whether the archive has given its answer, either way.
        bool known() const { return loaded || absent; }
    };

    static const std::map<int, std::string> m_typeTable;
    static const std::map<int, std::string> m_statusTable;

    Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    Type type() const { return m_type; }
    Status status() const { return m_status; }
    uint32_t size() const { return m_size; }
    const std::string& version() const { return m_version; }
    const std::string& title() const { return m_title; }
    const std::string& checksum() const { return m_checksum; }
    const std::string& algorithm() const { return m_algorithm; }
    const std::string& filename() const { return m_filename; }
    const std::string& path() const { return m_path; }
    const std::string& url() const { return m_url; }
    const DateTime& downloadDate() const { return m_downloadDate; }
    const DateTime& installDate() const { return m_installDate; }
    std::string filepath() const;
    bool isValid() const;
    std::string typeStr() const;
    std::string statusStr() const;

    // Read from the archive on first use and kept once known; a failed read
    // gives the defaults unknown, and the next call tries again. While one
    // caller reads, the others get what is known at once. It runs the
    // archive tools: never call it on the Manager's thread.
    Properties properties() const;
    // What is known so far, without reading anything.
    Properties knownProperties() const;

    void setStatus(Status status);
    void setInstallDate(const DateTime& date);
    void setPath(const std::string& path);

    // The builders fill a fresh package. A name, version or checksum with
    // characters outside [A-Za-z0-9._+-] (or a leading '.') is refused with an
    // error line and leaves the package invalid: these values end up in
    // commands and paths. So is a file name from a server (fromFile,
    // fromJson) that names one of the updater's own files, and a record
    // (fromCSV) whose status or type is no word of the tables or whose size
    // is no 32-bit whole number: the daemon never writes one.
    Package& fromFile(const std::string& filepath, uint32_t size);
    Package& fromJson(const json& attributes, Type type);
    Package& fromCSV(const std::string& line);

    // Eleven fields joined by ','; a ',', CR or LF inside a field is written
    // as a blank, since the record has no quoting.
    std::string toCSV() const;
    std::string toString() const;

    static std::string typeToString(Type type);
    static std::string statusToString(Status status);
    static Type stringToType(const std::string& text);
    static Status stringToStatus(const std::string& text);
    static std::string extractVer(const std::string& name);
    static std::string extractChecksum(const std::string& name);
    static uint32_t getFileSize(const std::string& path);

    // Whether an outside value may become a file name or a command word.
    static bool isSafeName(const std::string& text);
    // Whether the name is one of the files or folders the updater keeps in
    // its storage folder (any case, trailing dots aside), or one of their
    // temporaries: a package file of that name would overwrite them.
    static bool isReservedName(const std::string& name);

    // Reads the archive's top-level "update.properties", a regular file of at
    // most 64 KiB within the first kScanLimit bytes of the unpacked archive,
    // from the tool's standard output; nothing is unpacked. An archive with
    // none such, or with more than one entry of that name, is known to have
    // none. Both passes together end within `limitSec` seconds, or fail.
    static Properties readProperties(const Package* pkg, int limitSec = kReadLimitSec);
    static const int kReadLimitSec = 10;
    static const long long kScanLimit = 64LL * 1024 * 1024;
    // The key=value lines of an "update.properties" file.
    static Properties parseProperties(const std::string& text);
    // A tool's listing of the archive's entries named "update.properties"
    // (`tar -tv --numeric-owner`, `unzip -Z`): one line an entry, with the
    // type letter first. Neither prints a text the archive chooses that could
    // start a line of its own (tar escapes names and link targets).
    struct Listing {
        size_t entries = 0;
        bool regular = false;  // the first is a regular file: '-', or '?' for a
                               // zip member without a type, which unzip makes a file
        bool dotSlash = false; // the first is named "./update.properties"
    };
    static Listing parseListing(const std::string& listing);

private:
    Status m_status = Pending;
    Type m_type = Software;
    uint32_t m_size = 0;
    std::string m_version;
    std::string m_checksum;
    std::string m_title;
    std::string m_algorithm;
    std::string m_filename;
    std::string m_path;
    std::string m_url;
    DateTime m_downloadDate;
    DateTime m_installDate;

    mutable CountedMutex m_propertiesLock;
    mutable Properties m_properties;
    mutable bool m_propertiesReading = false;
};

// The package's file against its checksum; `by` logs the reason for a refusal.
bool verifyChecksum(const std::shared_ptr<Package>& pkg, const Oskadem::Core::Logger& by);

} // namespace Update

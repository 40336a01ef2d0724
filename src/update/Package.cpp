#include "Package.h"
#include "Thread.h"

#include "Crypto.h"
#include "Log.h"
#include "Process.h"
#include "String.h"
#include "Utils.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Update {

namespace {

const char kDatePattern[] = "%Y-%m-%d %H:%M:%S";
const char kPropertiesFile[] = "update.properties";
const size_t kCsvFields = 11;
// A key=value file of two flags; anything past this is no honest one.
const size_t kPropertiesLimit = 64 * 1024;
// The tool's listing of the member: a line or two for an honest archive.
const size_t kListingLimit = 16 * 1024;

// What the updater keeps in its storage folder beside the package files, and
// the prefixes of the temporaries it writes them through. A package file of
// one of these names would be resumed into, and deleted as a failed download.
const char* const kReservedNames[] = {"bundles.ini", "install.lock", ".notifications.json", "logs",
                                      "staging"};
const char* const kReservedPrefixes[] = {"bundles.ini.tmp-", "install.lock.tmp-",
                                         ".notifications.json.tmp-", "update-properties-"};

bool checkSafe(const char* what, const std::string& value) {
    if (value.empty() || Package::isSafeName(value))
        return true;
    Log::error("[Package] ERROR: Invalid characters in %s : %s", what,
               String::printable(value).c_str());
    return false;
}

// A word of the record that names one of the table's entries; refused with
// an error line otherwise. Read as the default, an unknown status would be
// taken for a package waiting to be installed.
bool checkWord(const char* what, const std::string& word, const std::map<int, std::string>& table) {
    for (const auto& entry : table)
        if (entry.second == word)
            return true;
    Log::error("[Package] ERROR: Invalid %s in record : %s", what, String::printable(word).c_str());
    return false;
}

// The record's size: a whole number of 32 bits, as written (decimal) or with
// a C prefix; refused with an error line otherwise, a sign included.
bool readSize(const std::string& text, uint32_t& size) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value =
        text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))
            ? 0
            : std::strtoull(text.c_str(), &end, 0);
    if (end != text.c_str() + text.size() || errno != 0 || value > UINT32_MAX) {
        Log::error("[Package] ERROR: Invalid size in record : %s", String::printable(text).c_str());
        return false;
    }
    size = static_cast<uint32_t>(value);
    return true;
}

// A package file name that may be stored and fetched under; refused with
// an error line otherwise.
bool checkFileName(const std::string& name) {
    if (name.empty()) {
        Log::error("[Package] ERROR: Invalid file name, empty");
        return false;
    }
    if (!checkSafe("file name", name))
        return false;
    if (!Package::isReservedName(name))
        return true;
    Log::error("[Package] ERROR: Invalid file name, the updater's own : %s",
               String::printable(name).c_str());
    return false;
}

std::string csvField(const std::string& text) {
    std::string field = text;
    for (char& c : field) {
        if (c == ',' || c == '\r' || c == '\n')
            c = ' ';
    }
    return field;
}

// Cut at every ',' keeping empty fields, unlike String::split.
std::vector<std::string> csvFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type comma = line.find(',', start);
        if (comma == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string versionOf(const std::vector<std::string>& pieces) {
    return String::format("%d.%d.%d", static_cast<int>(String::toInteger(pieces[0], 10)),
                          static_cast<int>(String::toInteger(pieces[1], 10)),
                          static_cast<int>(String::toInteger(pieces[2], 10)));
}

// A JSON number as the size field takes it: truncated, modulo 2^32.
uint32_t wrapToSize(double value) {
    if (!std::isfinite(value))
        return 0;
    double wrapped = std::fmod(std::trunc(value), 4294967296.0);
    if (wrapped < 0)
        wrapped += 4294967296.0;
    return static_cast<uint32_t>(wrapped);
}

enum class MemberRead { Read, None, Failed };

// Whether the tool ran to its end and said what it found: tar gives 2 for a
// name it did not find (or an archive that ends early), unzip 11 when it
// found none.
bool ranThrough(const Process::Output& out, bool tar, bool listing) {
    if (!out.complete || out.cut || !WIFEXITED(out.status))
        return false;
    const int code = WEXITSTATUS(out.status);
    return code == 0 || (listing && code == (tar ? 2 : 11));
}

// The archive's top-level member `file` (named with or without "./", since
// archives built from "." carry it), read from the tool's standard output:
// nothing of the archive is ever written, so no directory, device or link of
// that name can land anywhere. Only a sole regular file counts. A tar.gz is
// scanned through its first kScanLimit unpacked bytes at most, and the read
// ends at the member. What a tool that failed, was cut short or ran out of
// time printed is never used.
MemberRead readMember(const std::string& archive, const std::string& file, size_t limit,
                      Process::Clock::time_point deadline, std::string& text, std::string& why) {
    // Neither tool would tell a missing file from an empty archive.
    if (::access(archive.c_str(), R_OK) != 0) {
        why = "the package cannot be read";
        return MemberRead::Failed;
    }
    const std::string quoted = Utils::shellPath(archive);
    const bool tar = Utils::getFileExtension(archive) == ".gz";
    const std::string stream = "gzip -dc " + quoted + " | head -c " +
                               std::to_string(Package::kScanLimit) + " | tar -f - --no-recursion ";
    std::string names = Utils::shellQuote(file) + " " + Utils::shellQuote("./" + file);
    // tar finds a folder of that name by the name; a zip entry of a folder
    // ends in '/'.
    if (!tar)
        names += " " + Utils::shellQuote(file + "/") + " " + Utils::shellQuote("./" + file + "/");
    // No owner names, which an archive chooses freely: one holding a line
    // break would start a line of its own. Names are escaped.
    const std::string list = tar ? stream + "-tv --numeric-owner --quoting-style=escape " + names
                                 : "unzip -Z " + quoted + " " + names;
    Process::Output listed = Process::read(list, kListingLimit, deadline);
    // A listing past its bound is many entries of that name, not a slow tool.
    if (listed.cut && Package::parseListing(listed.text).entries > 1) {
        why = "more than one entry of that name";
        return MemberRead::None;
    }
    if (!ranThrough(listed, tar, true)) {
        why = listed.complete ? "the listing failed" : "the listing did not end in time";
        return MemberRead::Failed;
    }
    const Package::Listing listing = Package::parseListing(listed.text);
    if (listing.entries == 0) {
        why = "none in the archive";
        return MemberRead::None;
    }
    if (listing.entries > 1) {
        why = "more than one entry of that name";
        return MemberRead::None;
    }
    if (!listing.regular) {
        why = "not a regular file";
        return MemberRead::None;
    }
    const std::string name = Utils::shellQuote(listing.dotSlash ? "./" + file : file);
    const std::string print =
        tar ? stream + "-xO --occurrence=1 " + name : "unzip -p " + quoted + " " + name;
    Process::Output out = Process::read(print, limit, deadline);
    if (out.cut) {
        why = "larger than " + std::to_string(limit) + " bytes";
        return MemberRead::None;
    }
    if (!ranThrough(out, tar, false)) {
        why = out.complete ? "the read failed" : "the read did not end in time";
        return MemberRead::Failed;
    }
    text = std::move(out.text);
    return MemberRead::Read;
}

} // namespace

const std::map<int, std::string> Package::m_typeTable = {
    {Package::Software, "software"},
    {Package::Firmware, "firmware"},
};

const std::map<int, std::string> Package::m_statusTable = {
    {Package::Pending, "Pending"},       {Package::Downloading, "Downloading"},
    {Package::Downloaded, "Downloaded"}, {Package::Verified, "Verified"},
    {Package::Updating, "Updating"},     {Package::Updated, "Updated"},
    {Package::Failed, "Failed"},
};

Package::Package() : m_downloadDate(DateTime::currentDateTime()) {}

std::string Package::filepath() const {
    return Utils::combinePath(m_path, m_filename);
}

bool Package::isValid() const {
    return !m_version.empty() || m_size != 0 || !m_url.empty();
}

std::string Package::typeStr() const {
    return typeToString(m_type);
}

std::string Package::statusStr() const {
    return statusToString(m_status);
}

Package::Properties Package::properties() const {
    {
        std::lock_guard<CountedMutex> lock(m_propertiesLock);
        // One reader at a time, with no lock held while the tools run: the
        // others go on with what is known.
        if (m_properties.known() || m_propertiesReading)
            return m_properties;
        m_propertiesReading = true;
    }
    Properties read;
    try {
        read = readProperties(this);
    } catch (...) {
        // Nothing learnt: the next caller tries again.
    }
    std::lock_guard<CountedMutex> lock(m_propertiesLock);
    m_propertiesReading = false;
    if (!m_properties.known())
        m_properties = read;
    return m_properties;
}

Package::Properties Package::knownProperties() const {
    std::lock_guard<CountedMutex> lock(m_propertiesLock);
    return m_properties;
}

void Package::setStatus(Status status) {
    m_status = status;
}

void Package::setInstallDate(const DateTime& date) {
    m_installDate = date;
}

void Package::setPath(const std::string& path) {
    m_path = path;
}

Package& Package::fromFile(const std::string& filepath, uint32_t size) {
    std::string name = Utils::getFilenameFromFilepath(filepath);
    std::vector<std::string> pieces = String::split(name, "_.");
    if (pieces.size() <= 3) {
        Log::error("[Package] ERROR: Filename format is incorrect : %s",
                   String::printable(name).c_str());
        return *this;
    }
    if (!checkFileName(name))
        return *this;
    m_status = Pending;
    m_type = Software;
    m_algorithm = "MD5";
    m_filename = name;
    m_path = Utils::getPathFromFilepath(filepath);
    m_checksum = pieces[3];
    m_version = versionOf(pieces);
    m_title = "Release v" + m_version;
    m_size = size != 0 ? size : getFileSize(filepath);
    m_downloadDate = DateTime::currentDateTime();
    m_installDate = DateTime();
    m_url = "";
    return *this;
}

Package& Package::fromJson(const json& attributes, Type type) {
    const std::string p = type == Firmware ? "fw_" : "sw_";
    m_status = Pending;
    m_type = type;
    try {
        std::string version = attributes.at(p + "version").get<std::string>();
        if (!version.empty() && version[0] == 'v')
            version.erase(0, 1);
        if (!checkSafe("version", version))
            return *this;
        m_version = version;
        m_title = attributes.at(p + "title").get<std::string>();
        m_downloadDate = DateTime::currentDateTime();
        m_installDate = DateTime();
        if (attributes.contains(p + "url")) {
            std::string url = attributes.at(p + "url").get<std::string>();
            std::string name =
                url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
            std::vector<std::string> pieces = String::split(name, "_.");
            std::string checksum = pieces.size() > 3 ? pieces[3] : "";
            if (!checkFileName(name)) {
                m_version.clear();
                return *this;
            }
            m_url = url;
            m_algorithm = "MD5";
            m_filename = name;
            m_checksum = checksum;
            m_size = 0;
        } else {
            m_url = "";
            std::string algorithm = attributes.at(p + "checksum_algorithm").get<std::string>();
            std::string checksum = attributes.at(p + "checksum").get<std::string>();
            if (!checkSafe("checksum", checksum)) {
                m_version.clear();
                return *this;
            }
            m_algorithm = algorithm;
            m_checksum = checksum;
            m_filename = String::format("%s_%s.sys", m_version.c_str(), m_checksum.c_str());
            const json& size = attributes.at(p + "size");
            if (size.is_number_unsigned())
                m_size = static_cast<uint32_t>(size.get<uint64_t>());
            else if (size.is_number_integer())
                m_size = static_cast<uint32_t>(size.get<int64_t>());
            else if (size.is_number_float())
                m_size = wrapToSize(size.get<double>());
            else
                m_size = static_cast<uint32_t>(size.get<bool>() ? 1 : 0);
        }
    } catch (const std::exception&) {
    }
    return *this;
}

Package& Package::fromCSV(const std::string& text) {
    std::string line = String::trim(text);
    if (line.empty())
        return *this;
    std::vector<std::string> fields = csvFields(line);
    if (fields.size() < kCsvFields - 1)
        return *this;
    const std::string& full = fields[7];
    std::string::size_type slash = full.rfind('/');
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    // A file at the root keeps its '/', or it would read back as relative.
    std::string dir = slash == std::string::npos ? "" : full.substr(0, slash == 0 ? 1 : slash);
    uint32_t size = 0;
    if (!checkSafe("version", fields[0]) || !checkSafe("checksum", fields[6]) ||
        !checkSafe("file name", name) || !checkWord("status", fields[1], m_statusTable) ||
        !checkWord("type", fields[8], m_typeTable) || !readSize(fields[9], size))
        return *this;
    m_version = fields[0];
    m_status = stringToStatus(fields[1]);
    m_title = fields[2];
    m_downloadDate = DateTime::fromString(fields[3], kDatePattern);
    m_installDate = DateTime::fromString(fields[4], kDatePattern);
    m_algorithm = fields[5];
    m_checksum = fields[6];
    m_filename = name;
    m_path = dir;
    m_type = stringToType(fields[8]);
    m_size = size;
    m_url = fields.size() > 10 ? fields[10] : "";
    return *this;
}

std::string Package::toCSV() const {
    const std::vector<std::string> fields = {
        m_version,
        statusStr(),
        m_title,
        m_downloadDate.toString(kDatePattern),
        m_installDate.toString(kDatePattern),
        m_algorithm,
        m_checksum,
        filepath(),
        typeStr(),
        String::fromInteger(m_size, 10, 0, ' '),
        m_url,
    };
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += ',';
        line += csvField(fields[i]);
    }
    return line;
}

std::string Package::toString() const {
    const std::string frame(47, '-');
    std::string text;
    text += frame + "\n";
    text += String::format(" Update Package (%s)\n", String::toUpper(typeStr()).c_str());
    text += frame + "\n";
    text += String::format(" Status        : %s\n", statusStr().c_str());
    text += String::format(" Version       : %s\n", m_version.c_str());
    text += String::format(" Title         : %s\n", m_title.c_str());
    text += String::format(" Filename      : %s\n", m_filename.c_str());
    text += String::format(" Direct URL    : %s\n", m_url.c_str());
    text += String::format(" Size          : %.1f MB\n", m_size / 1000000.0);
    text += String::format(" Checksum      : (%s) %s\n", m_algorithm.c_str(), m_checksum.c_str());
    text += String::format(" Download date : %s\n", m_downloadDate.toString(kDatePattern).c_str());
    text += String::format(" Install  date : %s\n", m_installDate.toString(kDatePattern).c_str());
    text += frame + "\n";
    return text;
}

std::string Package::typeToString(Type type) {
    auto found = m_typeTable.find(type);
    return found == m_typeTable.end() ? "<unknown>" : found->second;
}

std::string Package::statusToString(Status status) {
    auto found = m_statusTable.find(status);
    return found == m_statusTable.end() ? "<unknown>" : found->second;
}

Package::Type Package::stringToType(const std::string& text) {
    for (const auto& entry : m_typeTable) {
        if (entry.second == text)
            return static_cast<Type>(entry.first);
    }
    return Software;
}

Package::Status Package::stringToStatus(const std::string& text) {
    for (const auto& entry : m_statusTable) {
        if (entry.second == text)
            return static_cast<Status>(entry.first);
    }
    return Pending;
}

std::string Package::extractVer(const std::string& name) {
    std::vector<std::string> pieces = String::split(name, "_.");
    return pieces.size() < 3 ? "" : versionOf(pieces);
}

std::string Package::extractChecksum(const std::string& name) {
    std::vector<std::string> pieces = String::split(name, "_.");
    return pieces.size() < 4 ? "" : pieces[3];
}

uint32_t Package::getFileSize(const std::string& path) {
    return static_cast<uint32_t>(Utils::fileSize(path));
}

bool Package::isReservedName(const std::string& name) {
    // Case and trailing dots aside: the storage may lie on a filesystem that
    // ignores case and drops trailing dots (vfat).
    std::string lower = name.substr(0, name.find_last_not_of('.') + 1);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* reserved : kReservedNames) {
        if (lower == reserved)
            return true;
    }
    for (const char* prefix : kReservedPrefixes) {
        if (lower.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

bool Package::isSafeName(const std::string& text) {
    if (text.empty() || text[0] == '.')
        return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '+' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

Package::Listing Package::parseListing(const std::string& text) {
    Listing listing;
    static const std::string dotSlash = " ./update.properties";
    for (std::string::size_type at = 0; at < text.size();) {
        std::string::size_type end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at) {
            if (listing.entries++ == 0) {
                listing.regular = text[at] == '-' || text[at] == '?';
                listing.dotSlash =
                    end - at >= dotSlash.size() &&
                    text.compare(end - dotSlash.size(), dotSlash.size(), dotSlash) == 0;
            }
        }
        at = end + 1;
    }
    return listing;
}

Package::Properties Package::parseProperties(const std::string& text) {
    Properties props;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        String::trim(line);
        if (line.empty())
            continue;
        std::vector<std::string> pieces = String::split(line, "=: ");
        if (pieces.size() < 2)
            continue;
        if (String::compare(pieces[0], "installOnDownload", true))
            props.installOnDownload = String::toBool(pieces[1]);
        else if (String::compare(pieces[0], "rebootAfterUpdate", true))
            props.rebootAfterUpdate = String::toBool(pieces[1]);
    }
    props.loaded = true;
    return props;
}

Package::Properties Package::readProperties(const Package* pkg, int limitSec) {
    Properties props;
    if (!pkg)
        return props;
    const std::string archive = pkg->filepath();
    // Named as a path inside the archive: it is never unpacked.
    const std::string file = Utils::combinePath(archive, kPropertiesFile);
    Log::debug("[Package] Reading update.properties file : %s", file.c_str());
    Log::debug("[Package] Update properties file not found. Extracting from archive : %s",
               pkg->filename().c_str());
    std::string text, why;
    const Process::Clock::time_point deadline =
        Process::Clock::now() + std::chrono::seconds(limitSec);
    switch (readMember(archive, kPropertiesFile, kPropertiesLimit, deadline, text, why)) {
    case MemberRead::Failed:
        Log::warning("[Package] WARN: Could not read update.properties file : %s (%s)",
                     file.c_str(), why.c_str());
        return props;
    case MemberRead::None:
        // Kept, so that nothing reads the archive again for it.
        Log::warning("[Package] WARN: Could not read update.properties file : %s (%s). Using "
                     "defaults.",
                     file.c_str(), why.c_str());
        props.absent = true;
        return props;
    case MemberRead::Read:
        break;
    }
    props = parseProperties(text);
    Log::debug("[Package] Read update.properties file : ");
    Log::debug("[Package]   installOnDownload : %s",
               String::fromBool(props.installOnDownload).c_str());
    Log::debug("[Package]   rebootAfterUpdate : %s",
               String::fromBool(props.rebootAfterUpdate).c_str());
    return props;
}

bool verifyChecksum(const std::shared_ptr<Package>& pkg, const Oskadem::Core::Logger& by) {
    if (!pkg || pkg->filename().empty())
        return false;
    const std::string& algorithm = pkg->algorithm();
    by.log(Log::Debug, "Verifying with %s : %s", algorithm.c_str(), pkg->filename().c_str());
    if (!Crypto::supported(algorithm)) {
        by.log(Log::Error, "ERROR: Checksum algorithm not supported : %s",
               String::printable(algorithm).c_str());
        return false;
    }
    std::string digest = Crypto::hash(algorithm, pkg->filepath());
    // The tools give "" when they fail, and "" would equal an empty checksum.
    if (digest.empty() || pkg->checksum().empty() || digest != pkg->checksum()) {
        by.log(Log::Error, "ERROR: Checksum failed : expected=%s received=%s",
               pkg->checksum().c_str(), digest.c_str());
        return false;
    }
    return true;
}

} // namespace Update

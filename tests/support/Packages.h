#pragma once

// Update packages built for tests: real archives of chosen members, named
// the way the update server names them, and install scripts that leave a
// trace of where and how often they ran.

#include <string>
#include <vector>

namespace pkgtest {

enum class Entry {
    File,
    Link,       // a symbolic link whose target is `content`
    Fifo,       // a named pipe (tar only: zip has no such entry)
    Directory,  // a directory entry of its own; members below it are named "dir/file"
    HardLink,   // a hard link to the member named `content` (tar only)
    CharDevice, // a character device, /dev/null's numbers (tar only; only a header)
};

struct Member {
    std::string name; // a path inside the archive, "sub/file" for a subdirectory
    std::string content;
    Entry entry = Entry::File;
    int owner = -1;             // the uid and gid the tar header names, when not -1
    int mode = -1;              // the tar header's mode, when not -1
    std::string ownerName = ""; // the user and group names the tar header gives, when not empty
    // tar only, when not -1: the header's type byte ('7', 'Z', 0 ...) for a
    // member whose content is its data; 'S' makes a GNU sparse member
    // whose one piece is the whole content.
    int tarType = -1;
};

enum class Kind {
    Zip,   // made with python3's zipfile module (links kept as links, directories as
           // entries of their own), named <version>_<md5>.sys
    TarGz, // made with python3's tarfile module, named <version>_<md5>.tar.gz
};

// Builds the archive in `dir` and returns its full path ("" with a test
// failure when a tool fails). With dotSlash the tar members carry a leading
// "./", as when an archive is made from ".".
std::string buildPackage(const std::string& dir, const std::string& version, Kind kind,
                         const std::vector<Member>& members, bool dotSlash = false);

// A tar.gz package of the members (regular files, executable), a member
// "zeros" of `zeroBytes` zero bytes and the members `after`, named as
// buildPackage names it. The zeros go in as one small compressed piece
// repeated, so even gigabytes cost a few megabytes and milliseconds to make;
// unpacking them costs what they are.
std::string buildZerosPackage(const std::string& dir, const std::string& version,
                              const std::vector<Member>& members, long long zeroBytes,
                              const std::vector<Member>& after = {});

// The shape of an archive made to try the unpack's bound.
struct Shape {
    int depth = 0;             // nested folders above the zeros
    int nameLength = 1;        // characters of each folder's name
    long long zeroBytes = 0;   // a file "zeros" of zero bytes at the bottom
    long long randomBytes = 0; // a file "random" beside it, which no compression shrinks
    int emptyFiles = 0;        // files in a folder "many" at the top, each of
    int manyBytes = 0;         // this many bytes (on a tmpfs each takes a page)
    bool understated = false;  // zip only: every member declares 1 byte unpacked
};

// A package (tar.gz or zip) of `install.sh` with the content and the shape,
// made by python3 in the test, named as buildPackage names it.
std::string buildShapedPackage(const std::string& dir, const std::string& version, Kind kind,
                               const std::string& installSh, const Shape& shape);

// The file's MD5 digest as md5sum prints it.
std::string md5(const std::string& path);

// An install.sh that appends "<working directory> <marker>" as one line to
// `record`, prints "out:<marker>" on standard output and "err:<marker>" on
// standard error, runs `before` (shell lines) and exits with `exitCode`.
std::string installScript(const std::string& record, const std::string& marker, int exitCode,
                          const std::string& before = "");

// An update.properties text with the two flags.
std::string propertiesText(bool installOnDownload, bool rebootAfterUpdate);

// Cuts the file to its first `keep` bytes.
bool truncateFile(const std::string& path, long keep);

// Every file under `dir` (recursively) named `name`.
std::vector<std::string> findFiles(const std::string& dir, const std::string& name);

} // namespace pkgtest

/*
 * Builds real zip and tar.gz update packages by running python3 scripts through the shell.
 * buildPackage writes each member into a scratch source folder, then turns the members into
 * command-line words for kZipScript or kTarScript. buildZerosPackage and buildShapedPackage pass
 * kZerosScript and kShapeScript only names, counts and sizes. Every builder writes to a numbered
 * ".tmp" file. finish then renames it to "<version>_<md5><suffix>" in the same directory. Any tool
 * failure is recorded as a non-fatal gtest failure, and the builder returns "".
 */
#include "Packages.h"

#include "Rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pkgtest {

namespace {

bool runShell(const std::string& command) {
    // A zero status from std::system means the shell ran and the command exited 0; anything else
    // fails the current test with the command text, but lets it go on.
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

// python3's zipfile, one entry a member, so that a name may come twice; a
// symbolic link is stored as one, the way zip -y does and unzip restores
// it. Pairs of words: the entry's name and the path in the source folder.
const char kZipScript[] = R"(
import os, sys, zipfile
words = sys.argv[2:]
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(0, len(words), 2):
        name, path = words[i:i + 2]
        if os.path.islink(path):
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = 0o120777 << 16
            z.writestr(info, os.readlink(path))
        else:
            z.write(path, name)
)";

// python3's tarfile: what the source folder holds goes in as it is there,
// hard links and devices are headers only, which is all a tar member is.
// Seven words a member: its name, kind, owner, owner name, mode, type byte
// (the last four may be empty) and the path in the source folder, or a hard
// link's target. A type byte writes the header by hand, data after it.
const char kTarScript[] = R"(
import sys, tarfile
def octal(n, width):
    return b'%0*o\0' % (width - 1, n)
words = sys.argv[2:]
with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT) as t:
    for i in range(0, len(words), 7):
        name, kind, owner, owner_name, mode, typed, other = words[i:i + 7]
        if typed:
            data = open(other, 'rb').read()
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.type = len(data), 0o644, bytes([int(typed)])
            header = bytearray(info.tobuf(tarfile.GNU_FORMAT))
            if typed == str(ord('S')):
                header[386:398], header[398:410] = octal(0, 12), octal(len(data), 12)
                header[483:495] = octal(len(data), 12)
                header[148:156] = b' ' * 8
                header[148:156] = b'%06o\0 ' % sum(header[:512])
            t.fileobj.write(bytes(header) + data + bytes(-len(data) % 512))
            t.offset += len(header) + len(data) + (-len(data) % 512)
            continue
        if kind in ('hard', 'char'):
            info = tarfile.TarInfo(name)
            info.mode = 0o644
            if kind == 'hard':
                info.type, info.linkname = tarfile.LNKTYPE, other
            else:
                info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
        else:
            info = t.gettarinfo(other, name)
        if owner:
            info.uid = info.gid = int(owner)
            info.uname = info.gname = ''
        if owner_name:
            info.uname = info.gname = owner_name
        if mode:
            info.mode = int(mode, 8)
        if info.isreg():
            with open(other, 'rb') as f:
                t.addfile(info, f)
        else:
            t.addfile(info)
)";

// A gzip stream may be several members one after the other, and unpacks to
// their contents in turn: the zeros are one compressed MiB written again and
// again. Pairs of words: a member's name and the file that holds it.
const char kZerosScript[] = R"(
import gzip, io, sys, tarfile
out, zero_bytes, before, words = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
def members(pairs):
    tar = io.BytesIO()
    for i in range(0, len(pairs), 2):
        with open(pairs[i + 1], 'rb') as f:
            data = f.read()
        info = tarfile.TarInfo(pairs[i])
        info.size, info.mode = len(data), 0o755
        tar.write(info.tobuf(tarfile.GNU_FORMAT) + data + bytes(-len(data) % 512))
    return tar.getvalue()
info = tarfile.TarInfo('zeros')
info.size, info.mode = zero_bytes, 0o644
mib = 1 << 20
piece = gzip.compress(bytes(mib), 9)
with open(out, 'wb') as f:
    f.write(gzip.compress(members(words[:2 * before]) + info.tobuf(tarfile.GNU_FORMAT)))
    for _ in range(zero_bytes // mib):
        f.write(piece)
    f.write(gzip.compress(bytes(zero_bytes % mib + (-zero_bytes % 512)) +
                          members(words[2 * before:]) + bytes(1024)))
)";

// An archive of a given shape; a zip that understates its members keeps the
// data as it is and lies in both headers' unpacked sizes, as a bomb may.
const char kShapeScript[] = R"(
import os, struct, sys, tarfile, zipfile, io
out, kind, script, depth, length, zeros, rand, empties, each, lie = sys.argv[1:11]
depth, length, zeros, rand, empties, each = map(int, (depth, length, zeros, rand, empties, each))
folder = '/'.join(('%d' % i + 'd' * length)[:length] for i in range(depth))
prefix = folder + '/' if folder else ''
members = [('install.sh', script.encode(), 0o755)]
members += [('many/%d' % i, b'x' * each, 0o644) for i in range(empties)]
if zeros:
    members.append((prefix + 'zeros', bytes(zeros), 0o644))
if rand:
    members.append((prefix + 'random', os.urandom(rand), 0o644))
if kind == 'tar':
    with tarfile.open(out, 'w:gz', format=tarfile.GNU_FORMAT, compresslevel=1) as t:
        for name, data, mode in members:
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            t.addfile(info, io.BytesIO(data))
else:
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    if lie == '1':
        raw = bytearray(open(out, 'rb').read())
        for sig, at in ((b'PK\x03\x04', 22), (b'PK\x01\x02', 24)):
            pos = raw.find(sig)
            while pos >= 0:
                struct.pack_into('<I', raw, pos + at, 1)
                pos = raw.find(sig, pos + 4)
        open(out, 'wb').write(raw)
)";

// Gives the package its final name from its own content, so two packages with the same version but
// different members get different paths.
std::string finish(const std::string& temp, const std::string& dir, const std::string& version,
                   const char* suffix) {
    std::string digest = md5(temp);
    // md5 has already recorded the test failure; the temporary file stays where it is.
    if (digest.empty())
        return "";
    const std::string final = dir + "/" + version + "_" + digest + suffix;
    std::error_code ec;
    // The error_code form makes a failed rename return "" instead of throwing.
    fs::rename(temp, final, ec);
    return ec ? "" : final;
}

// Creates on disk what the archive script will pick up for the member; returns false when the
// entry cannot be made.
bool makeEntry(const fs::path& file, const Member& member) {
    std::error_code ec;
    switch (member.entry) {
    case Entry::Link:
        // For a link, content is the link's target, stored as given, not resolved.
        return ::symlink(member.content.c_str(), file.c_str()) == 0;
    case Entry::Fifo:
        return ::mkfifo(file.c_str(), 0644) == 0;
    case Entry::Directory:
        fs::create_directories(file, ec);
        return !ec;
    case Entry::HardLink:
    // These kinds exist only as tar headers that kTarScript writes itself, so there is nothing to
    // put on disk.
    case Entry::CharDevice:
        return true; // headers only
    case Entry::File:
        break;
    }
    // A plain file holds the content; a Directory member returned earlier and never reaches this
    // write.
    return rig::writeFile(file.string(), member.content);
}

// The seven words of kTarScript for the member.
std::string tarWords(const fs::path& file, const Member& member, const std::string& prefix) {
    // "entry" is any kind kTarScript takes from the file on disk through gettarinfo.
    const char* kind = member.entry == Entry::HardLink     ? "hard"
                       : member.entry == Entry::CharDevice ? "char"
                                                           : "entry";
    char mode[16] = "";
    // The mode is printed in octal, because the script reads it with int(mode, 8): 0755 becomes
    // "755". -1 leaves the word empty, and the header keeps the file's own mode.
    if (member.mode >= 0)
        std::snprintf(mode, sizeof(mode), "%o", static_cast<unsigned>(member.mode));
    // A hard link's word is its target member's name with the same prefix, so with dotSlash a link
    // to "a" points at "./a", as the target member is named.
    const std::string other =
        member.entry == Entry::HardLink ? prefix + member.content : file.string();
    // Every field goes through shellQuote, the empty ones too, so the script can take the words
    // seven at a time.
    return " " + rig::shellQuote(prefix + member.name) + " " + kind + " " +
           rig::shellQuote(member.owner >= 0 ? std::to_string(member.owner) : "") + " " +
           rig::shellQuote(member.ownerName) + " " + rig::shellQuote(mode) + " " +
           rig::shellQuote(member.tarType >= 0 ? std::to_string(member.tarType) : "") + " " +
           rig::shellQuote(other);
}

} // namespace

std::string buildPackage(const std::string& dir, const std::string& version, Kind kind,
                         const std::vector<Member>& members, bool dotSlash) {
    // The counter numbers the source folder and the temporary file, so successive calls in one
    // process never share either.
    static int counter = 0;
    const std::string source = dir + "/package-source-" + std::to_string(++counter);
    const std::string temp = dir + "/package-" + std::to_string(counter) + ".tmp";
    // makeDirs returns false when the folder cannot be made, and the build stops before any member
    // is written.
    if (!rig::makeDirs(source))
        return "";
    std::string list;
    int index = 0;
    for (const Member& member : members) {
        // Each member from a folder of its own, so that two may share a name.
        fs::path file = fs::path(source) / std::to_string(++index) / member.name;
        std::error_code ec;
        // The error code is ignored here; a missing parent shows up when makeEntry fails.
        fs::create_directories(file.parent_path(), ec);
        // Zip has no way to hold these entries, so the check refuses them before anything is
        // built.
        if (kind == Kind::Zip && (member.entry == Entry::Fifo || member.entry == Entry::HardLink ||
                                  member.entry == Entry::CharDevice || member.tarType >= 0)) {
            ADD_FAILURE() << "a zip archive holds no such entry: " << member.name;
            return "";
        }
        if (!makeEntry(file, member)) {
            ADD_FAILURE() << "cannot write " << file;
            return "";
        }
        // The zip script takes pairs: the archive name and the file's path. The tar script takes
        // seven words, with the prefix only in the tar names.
        if (kind == Kind::TarGz)
            list += tarWords(file, member, dotSlash ? "./" : "");
        else
            list += " " + rig::shellQuote(member.name) + " " + rig::shellQuote(file.string());
    }
    const char* script = kind == Kind::Zip ? kZipScript : kTarScript;
    // The script text is passed whole as one quoted -c argument, and the member words follow the
    // output path as sys.argv[2:] onward.
    const std::string command = "cd " + rig::shellQuote(source) + " && /usr/bin/python3 -c " +
                                rig::shellQuote(script) + " " + rig::shellQuote(temp) + list;
    if (!runShell(command))
        return "";
    std::error_code ec;
    // The source folder is removed only after a successful run; on failure it stays under dir.
    fs::remove_all(source, ec);
    return finish(temp, dir, version, kind == Kind::Zip ? ".sys" : ".tar.gz");
}

// Only each member's name and content are used; the script makes every one a regular file of mode
// 0755.
std::string buildZerosPackage(const std::string& dir, const std::string& version,
                              const std::vector<Member>& members, long long zeroBytes,
                              const std::vector<Member>& after) {
    static int counter = 0;
    const std::string source = dir + "/zeros-source-" + std::to_string(++counter);
    const std::string temp = dir + "/zeros-" + std::to_string(counter) + ".tmp";
    if (!rig::makeDirs(source))
        return "";
    std::string words;
    int i = 0;
    // The members before and after the zeros travel in one list. The count of the first group
    // tells the script where to split it: with two members and one after, words[:4] come before
    // "zeros" and the rest after.
    std::vector<Member> all = members;
    all.insert(all.end(), after.begin(), after.end());
    for (const Member& member : all) {
        // Files are numbered rather than named after the members, so names holding slashes or
        // repeated names need no folders.
        const std::string file = source + "/" + std::to_string(++i);
        if (!rig::writeFile(file, member.content)) {
            ADD_FAILURE() << "cannot write " << file;
            return "";
        }
        words += " " + rig::shellQuote(member.name) + " " + rig::shellQuote(file);
    }
    // The arguments follow the script's order: output path, zero bytes, count of members before
    // the zeros, then the name and path pairs.
    const std::string command = "/usr/bin/python3 -c " + rig::shellQuote(kZerosScript) + " " +
                                rig::shellQuote(temp) + " " + std::to_string(zeroBytes) + " " +
                                std::to_string(members.size()) + words;
    if (!runShell(command))
        return "";
    std::error_code ec;
    fs::remove_all(source, ec);
    return finish(temp, dir, version, ".tar.gz");
}

std::string buildShapedPackage(const std::string& dir, const std::string& version, Kind kind,
                               const std::string& installSh, const Shape& shape) {
    // A counter of its own keeps shaped packages' temporary names apart from each other; they also
    // differ from the other builders' by their "shaped-" prefix.
    static int counter = 0;
    const std::string temp = dir + "/shaped-" + std::to_string(++counter) + ".tmp";
    // The ten arguments must keep kShapeScript's order. The install script is one quoted word, and
    // understated becomes "1" or "0", which the script compares with '1'.
    const std::string command =
        "/usr/bin/python3 -c " + rig::shellQuote(kShapeScript) + " " + rig::shellQuote(temp) +
        (kind == Kind::Zip ? " zip " : " tar ") + rig::shellQuote(installSh) + " " +
        std::to_string(shape.depth) + " " + std::to_string(shape.nameLength) + " " +
        std::to_string(shape.zeroBytes) + " " + std::to_string(shape.randomBytes) + " " +
        std::to_string(shape.emptyFiles) + " " + std::to_string(shape.manyBytes) +
        (shape.understated ? " 1" : " 0");
    if (!runShell(command))
        return "";
    // No source folder exists here, so there is nothing to clean up before naming.
    return finish(temp, dir, version, kind == Kind::Zip ? ".sys" : ".tar.gz");
}

std::string md5(const std::string& path) {
    std::string command = "md5sum " + rig::shellQuote(path);
    // md5sum prints "<digest>  <path>". Only the first line is read, and the digest is the text
    // before its first space.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "";
    char buffer[256] = {};
    // When md5sum prints nothing (an unreadable file, say), output is empty, the digest is "", and
    // the expectation below fails.
    std::string output = fgets(buffer, sizeof(buffer), pipe) ? buffer : "";
    pclose(pipe);
    std::string digest = output.substr(0, output.find(' '));
    // 32 is the length of an MD5 digest in hex; any other result is treated as a failure and
    // returns "".
    EXPECT_EQ(digest.size(), 32u) << "md5sum of " << path << ": " << output;
    return digest.size() == 32 ? digest : "";
}

std::string installScript(const std::string& record, const std::string& marker, int exitCode,
                          const std::string& before) {
    // $(pwd) sits inside double quotes of the generated shell text, so it expands when install.sh
    // runs, giving the directory it ran in. The marker is pasted in as it is, and `before` runs
    // just before the exit.
    return "#!/bin/sh\n"
           "echo \"$(pwd) " +
           marker + "\" >> " + rig::shellQuote(record) +
           "\n"
           "echo out:" +
           marker +
           "\n"
           "echo err:" +
           marker + " >&2\n" + before + "\nexit " + std::to_string(exitCode) + "\n";
}

std::string propertiesText(bool installOnDownload, bool rebootAfterUpdate) {
    // Each flag becomes "true" or "false" on a line of its own, with a trailing newline.
    return std::string("installOnDownload=") + (installOnDownload ? "true" : "false") +
           "\nrebootAfterUpdate=" + (rebootAfterUpdate ? "true" : "false") + "\n";
}

bool truncateFile(const std::string& path, long keep) {
    // truncate gives 0 on success. A missing file or a negative keep returns false.
    return ::truncate(path.c_str(), keep) == 0;
}

std::vector<std::string> findFiles(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    std::error_code ec;
    // Any error, including a missing dir, ends the walk and returns what was found so far.
    // Directories whose name matches are listed too.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == name)
            found.push_back(it->path().string());
    }
    return found;
}

} // namespace pkgtest

#include "Packages.h"

#include "Rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pkgtest {

namespace {

bool runShell(const std::string& command) {
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

// python3 -m zipfile -c, except that a symbolic link is stored as one, the
// way zip -y does and unzip restores it.
const char kZipScript[] = R"(
import os, sys, zipfile
def add(z, path):
    if os.path.islink(path):
        info = zipfile.ZipInfo(path)
        info.create_system = 3
        info.external_attr = 0o120777 << 16
        z.writestr(info, os.readlink(path))
    elif os.path.isdir(path):
        z.write(path)
        for name in sorted(os.listdir(path)):
            add(z, os.path.join(path, name))
    else:
        z.write(path)
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for top in sys.argv[2:]:
        add(z, top)
)";

bool makeEntry(const fs::path& file, const Member& member) {
    switch (member.entry) {
    case Entry::Link:
        return ::symlink(member.content.c_str(), file.c_str()) == 0;
    case Entry::Fifo:
        return ::mkfifo(file.c_str(), 0644) == 0;
    case Entry::File:
        break;
    }
    return rig::writeFile(file.string(), member.content);
}

} // namespace

std::string buildPackage(const std::string& dir, const std::string& version, Kind kind,
                         const std::vector<Member>& members, bool dotSlash) {
    static int counter = 0;
    const std::string source = dir + "/package-source-" + std::to_string(++counter);
    const std::string temp = dir + "/package-" + std::to_string(counter) + ".tmp";
    if (!rig::makeDirs(source))
        return "";
    std::vector<std::string> names;    // for tar: every member as given
    std::vector<std::string> topLevel; // for zipfile: it adds directories whole
    std::set<std::string> seen;
    for (const Member& member : members) {
        fs::path file = fs::path(source) / member.name;
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (kind == Kind::Zip && member.entry == Entry::Fifo) {
            ADD_FAILURE() << "a zip archive holds no FIFO: " << member.name;
            return "";
        }
        if (!makeEntry(file, member)) {
            ADD_FAILURE() << "cannot write " << file;
            return "";
        }
        names.push_back(rig::shellQuote((dotSlash ? "./" : "") + member.name));
        std::string top = member.name.substr(0, member.name.find('/'));
        if (seen.insert(top).second)
            topLevel.push_back(rig::shellQuote(top));
    }
    std::string command = "cd " + rig::shellQuote(source) + " && ";
    std::string list;
    for (const std::string& name : kind == Kind::Zip ? topLevel : names)
        list += " " + name;
    if (kind == Kind::Zip)
        command += "/usr/bin/python3 -c " + rig::shellQuote(kZipScript) + " " +
                   rig::shellQuote(temp) + list;
    else
        command += "tar -czf " + rig::shellQuote(temp) + list;
    if (!runShell(command))
        return "";
    std::string digest = md5(temp);
    if (digest.empty())
        return "";
    const std::string final =
        dir + "/" + version + "_" + digest + (kind == Kind::Zip ? ".sys" : ".tar.gz");
    std::error_code ec;
    fs::rename(temp, final, ec);
    fs::remove_all(source, ec);
    return final;
}

std::string md5(const std::string& path) {
    std::string command = "md5sum " + rig::shellQuote(path);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "";
    char buffer[256] = {};
    std::string output = fgets(buffer, sizeof(buffer), pipe) ? buffer : "";
    pclose(pipe);
    std::string digest = output.substr(0, output.find(' '));
    EXPECT_EQ(digest.size(), 32u) << "md5sum of " << path << ": " << output;
    return digest.size() == 32 ? digest : "";
}

std::string installScript(const std::string& record, const std::string& marker, int exitCode,
                          const std::string& before) {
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
    return std::string("installOnDownload=") + (installOnDownload ? "true" : "false") +
           "\nrebootAfterUpdate=" + (rebootAfterUpdate ? "true" : "false") + "\n";
}

bool truncateFile(const std::string& path, long keep) {
    return ::truncate(path.c_str(), keep) == 0;
}

std::vector<std::string> findFiles(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == name)
            found.push_back(it->path().string());
    }
    return found;
}

} // namespace pkgtest

/*
 * Checks, or creates, the staging root before the updater makes folders of its own below it. A
 * missing root is made 0700 after its parents are created as far as possible. An existing entry is
 * read with lstat, so a link is judged by its own owner before it is followed. What it leads to
 * must then be a directory owned by root or the effective user, and it may be writable by group or
 * others only if the sticky bit is set.
 */
#include "Staging.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace Update {
namespace Staging {

namespace {

bool fail(std::string& why, const std::string& reason) {
    why = reason;
    return false;
}

// Trailing slashes are skipped first. So "/a/b/" gives "/a", "/b" gives "/", and a bare "b" or "/"
// gives "", for which makeParents creates nothing.
std::string parentOf(const std::string& path) {
    std::string::size_type end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "";
    std::string::size_type slash = path.rfind('/', end);
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folders above are the administrator's; only the last one is made here.
void makeParents(const std::string& path) {
    const std::string parent = parentOf(path);
    if (parent.empty())
        return;
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
}

} // namespace

bool prepareRoot(const std::string& dir, std::string& why) {
    if (dir.empty())
        return fail(why, "no staging path");
    struct stat info;
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return fail(why, std::strerror(errno));
        makeParents(dir);
        // EEXIST is accepted because the root may appear between the lstat and the mkdir. The
        // second lstat then judges whatever stands there, by the same rules as an existing root.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(why, std::strerror(errno));
        if (::lstat(dir.c_str(), &info) != 0)
            return fail(why, std::strerror(errno));
    }
    const uid_t self = ::geteuid();
    if (S_ISLNK(info.st_mode)) {
        if (info.st_uid != self && info.st_uid != 0)
            return fail(why, "a symbolic link of another user");
        if (::stat(dir.c_str(), &info) != 0)
            return fail(why, std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode))
        return fail(why, "not a directory");
    if (info.st_uid != self && info.st_uid != 0)
        return fail(why, "owned by another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
        return fail(why, "writable by other users and not sticky");
    return true;
}

} // namespace Staging
} // namespace Update

#include "Utils.h"
#include "Thread.h"

#include "Process.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <mutex>
#include <set>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The execution name may be relative, so it only means something against the
// working directory the program started in.
std::string resolveAppPath() {
    const char* execName = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!execName || !*execName)
        return "";
    std::vector<char> buffer(execName, execName + std::strlen(execName) + 1);
    char* resolved = realpath(dirname(buffer.data()), nullptr);
    if (!resolved)
        return "";
    std::string path = resolved;
    free(resolved);
    return path;
}

// Takes the program's directory before main can change the working directory.
struct AppPathAtStart {
    AppPathAtStart() { Utils::getAppPath(); }
} appPathAtStart;

// A replacement of "name" is written to "name.tmp-" plus the six letters and
// digits mkostemp picks: a name nobody gives a file of their own, unlike
// "name.backup".
const char kReplacementInfix[] = ".tmp-";
const size_t kRandomLength = 6;

bool isReplacementName(const std::string& entry, const std::string& name) {
    const std::string prefix = name + kReplacementInfix;
    if (entry.size() != prefix.size() + kRandomLength || entry.compare(0, prefix.size(), prefix))
        return false;
    for (size_t i = prefix.size(); i < entry.size(); ++i) {
        char c = entry[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// What stands at a name, in the words of a warning.
const char* kindOf(mode_t mode) {
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device node";
    return S_ISREG(mode) ? "a regular file" : "not a regular file";
}

CountedMutex g_sweptLock;
std::set<std::string> g_swept;

// Empties the directory open at `fd` (which it closes) and everything below
// it, on that filesystem only. It holds one descriptor at a time and never
// builds a path, so neither a deep tree nor long names stop it; the way back
// up goes through "..", checked against the folder it came from. False when
// something stayed.
bool emptyTree(int fd) {
    struct Level {
        std::string name; // of the folder below, in this one
        dev_t device;
        ino_t inode;
        std::set<std::string> staying;
    };
    struct stat top;
    if (::fstat(fd, &top) != 0) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    std::vector<Level> levels;
    std::set<std::string> staying;
    dev_t device = top.st_dev;
    ino_t inode = top.st_ino;
    for (;;) {
        std::string down;
        if (DIR* handle = ::fdopendir(::dup(fd))) {
            ::rewinddir(handle);
            while (dirent* entry = ::readdir(handle)) {
                const std::string name = entry->d_name;
                if (name == "." || name == ".." || staying.count(name))
                    continue;
                struct stat info;
                if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                if (!S_ISDIR(info.st_mode)) {
                    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                        staying.insert(name);
                        ok = false;
                    }
                } else if (info.st_dev != top.st_dev) {
                    // Another filesystem mounted below is left as it is.
                    staying.insert(name);
                    ok = false;
                } else {
                    down = name;
                    break;
                }
            }
            ::closedir(handle);
        } else {
            ok = false;
        }
        if (!down.empty()) {
            const int child =
                ::openat(fd, down.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                if (::unlinkat(fd, down.c_str(), AT_REMOVEDIR) != 0) {
                    staying.insert(down);
                    ok = false;
                }
                continue;
            }
            levels.push_back({down, device, inode, std::move(staying)});
            staying.clear();
            ::close(fd);
            fd = child;
            struct stat info;
            if (::fstat(fd, &info) != 0) {
                ::close(fd);
                return false;
            }
            device = info.st_dev;
            inode = info.st_ino;
            continue;
        }
        if (levels.empty()) {
            ::close(fd);
            return ok;
        }
        Level up = std::move(levels.back());
        levels.pop_back();
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        struct stat info;
        // Moved meanwhile: the way back is not the way down, so stop here.
        if (parent < 0 || ::fstat(parent, &info) != 0 || info.st_dev != up.device ||
            info.st_ino != up.inode) {
            if (parent >= 0)
                ::close(parent);
            return false;
        }
        fd = parent;
        device = up.device;
        inode = up.inode;
        staying = std::move(up.staying);
        if (::unlinkat(fd, up.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            staying.insert(up.name);
            ok = false;
        }
    }
}

} // namespace

bool Utils::deleteFile(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

bool Utils::fileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

bool Utils::pathExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int64_t Utils::fileSize(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return static_cast<int64_t>(info.st_size);
}

std::vector<uint8_t> Utils::readFile(const std::string& path) {
    std::vector<uint8_t> data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        close(fd);
        return data;
    }
    // Files under /proc report size 0, so read to the end whatever the size says.
    if (info.st_size > 0)
        data.reserve(static_cast<size_t>(info.st_size));
    uint8_t chunk[4096];
    for (;;) {
        ssize_t count = read(fd, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        data.insert(data.end(), chunk, chunk + count);
    }
    close(fd);
    return data;
}

bool Utils::readSmallFile(const std::string& path, size_t limit, std::string& content,
                          std::string& error) {
    content.clear();
    error.clear();
    removeStaleReplacements(path);
    int code = 0;
    struct stat info;
    // Judged by the name first, so that a device node is never even opened.
    if (::lstat(path.c_str(), &info) != 0) {
        code = errno;
        error = std::strerror(code);
        errno = code;
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = S_ISLNK(info.st_mode)   ? "a symbolic link"
                : S_ISDIR(info.st_mode) ? "a directory"
                                        : "not a regular file";
        errno = EINVAL;
        return false;
    }
    // Should the name be swapped for a FIFO meanwhile, the open does not wait
    // for a writer; what was opened is judged again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        code = errno;
        error = code == ELOOP ? "a symbolic link" : std::strerror(code);
        errno = code;
        return false;
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        errno = EINVAL;
        return false;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(fd, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            code = errno;
            error = std::strerror(code);
            break;
        }
        if (count == 0)
            break;
        // Counted as read, not by the size at open: the file may still grow.
        if (content.size() + static_cast<size_t>(count) > limit) {
            code = EFBIG;
            error = "larger than " + std::to_string(limit) + " bytes";
            break;
        }
        content.append(chunk, static_cast<size_t>(count));
    }
    ::close(fd);
    if (code == 0)
        return true;
    content.clear();
    errno = code;
    return false;
}

std::string Utils::getFilenameFromFilepath(const std::string& path) {
    std::string::size_type pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string Utils::getPathFromFilepath(const std::string& path) {
    std::string::size_type pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string Utils::getFileExtension(const std::string& path) {
    std::string::size_type pos = path.rfind('.');
    return pos == std::string::npos ? "" : path.substr(pos);
}

bool Utils::match(const std::string& text, const std::string& pattern) {
    // Only the latest '*' ever needs retrying: whatever an earlier star could
    // absorb, a later one can absorb as well. That keeps the walk at most
    // text length times pattern length, where branching at every star is
    // exponential.
    const std::string::size_type none = std::string::npos;
    std::string::size_type t = 0, p = 0, star = none, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != none) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string Utils::combinePath(const std::string& first, const std::string& second) {
    std::string result = first;
    if (second.empty())
        return result;
    if (!result.empty() && result.back() != '/')
        result += '/';
    result.append(second, second.front() == '/' ? 1 : 0, std::string::npos);
    return result;
}

bool Utils::listDirectoriesInDir(const std::string& dir, std::list<std::string>& out,
                                 const std::string& pattern) {
    DIR* handle = opendir(dir.c_str());
    if (!handle)
        return false;
    std::list<std::string> found;
    while (struct dirent* entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        std::string full = combinePath(dir, name);
        if (!pathExists(full))
            continue;
        if (!pattern.empty() && !match(name, pattern))
            continue;
        found.push_back(full);
    }
    closedir(handle);
    out.splice(out.end(), found);
    return true;
}

std::list<std::string> Utils::listDirectories(const std::string& dir, const std::string& pattern) {
    std::list<std::string> out;
    listDirectoriesInDir(dir, out, pattern);
    return out;
}

std::string Utils::getAppPath() {
    static const std::string path = resolveAppPath();
    return path;
}

std::string Utils::getCurrPath() {
    char buffer[1024];
    return getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
}

std::string Utils::getHomePath() {
    const char* home = std::getenv("HOME");
    return home ? std::string(home) : std::string(".");
}

std::string Utils::changeToAppPath() {
    std::string path = getAppPath();
    if (path.empty() || chdir(path.c_str()) != 0)
        return "";
    return path;
}

std::string Utils::changeToPath(const std::string& path) {
    getAppPath();
    return chdir(path.c_str()) == 0 ? path : std::string();
}

std::string Utils::getProcessId() {
    return std::to_string(getpid());
}

bool Utils::makePath(const std::string& path) {
    if (path.empty())
        return false;
    // Each step of the path in turn, as mkdir -p does: one made meanwhile
    // by someone else is as good as one made here.
    std::string::size_type at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        const std::string step = path.substr(0, at);
        if (step.empty() || step.back() == '/')
            continue;
        if (::mkdir(step.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return pathExists(path);
}

bool Utils::makePrivateDir(const std::string& path, std::string& error) {
    error.clear();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = std::strerror(errno);
            return false;
        }
        const std::string parent = getPathFromFilepath(path);
        if (!parent.empty() && parent != path && !pathExists(parent))
            makePath(parent);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            error = std::strerror(errno);
            return false;
        }
    }
    // Opened without following a link, then judged by what was opened, so the
    // name cannot be swapped between the check and the change of mode.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            error = "a symbolic link";
        else if (code == ENOTDIR)
            error = "not a directory";
        else
            error = std::strerror(code);
        return false;
    }
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        error = std::strerror(errno);
    } else if (st.st_uid != ::geteuid()) {
        error = "owned by uid " + std::to_string(st.st_uid);
        ok = false;
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    ::close(fd);
    return ok;
}

std::string Utils::makePrivateTempDir(const std::string& parent, const std::string& prefix) {
    std::string pattern = combinePath(parent, prefix + "XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        return "";
    return std::string(buffer.data());
}

bool Utils::removePath(const std::string& path) {
    if (path.empty())
        return false;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT;
    // A link goes, never what it leads to.
    if (!S_ISDIR(info.st_mode))
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ::rmdir(path.c_str()) == 0;
    const bool emptied = emptyTree(fd);
    return ::rmdir(path.c_str()) == 0 && emptied;
}

std::string Utils::realPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string result = resolved;
    free(resolved);
    return result;
}

std::string Utils::execute(const char* command) {
    if (!command)
        return "";
    Process::Run run;
    run.argv = Process::shell(command);
    run.limit = kExecuteLimit;
    run.deadline = Process::Clock::now() + std::chrono::seconds(kExecuteLimitSec);
    return Process::run(run).text;
}

std::string Utils::shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string Utils::shellPath(const std::string& path) {
    return shellQuote(!path.empty() && path[0] == '-' ? "./" + path : path);
}

std::string Utils::replacementTarget(const std::string& path) {
    std::string target = path;
    // As many hops as the kernel follows; a loop of links gives the path back.
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat info;
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return target;
        std::vector<char> buffer(PATH_MAX);
        ssize_t length = ::readlink(target.c_str(), buffer.data(), buffer.size());
        if (length <= 0 || static_cast<size_t>(length) >= buffer.size())
            return path;
        std::string next(buffer.data(), static_cast<size_t>(length));
        std::string::size_type slash = target.rfind('/');
        // A relative link is read from the directory that holds it.
        if (next[0] != '/' && slash != std::string::npos)
            next = target.substr(0, slash + 1) + next;
        target = next;
    }
    return path;
}

void Utils::removeStaleReplacements(const std::string& target) {
    // Held through the sweep: a writer of the same file waits for it to end
    // before it makes its own temporary.
    std::lock_guard<CountedMutex> lock(g_sweptLock);
    if (!g_swept.insert(target).second)
        return;
    std::string::size_type slash = target.rfind('/');
    std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return;
    int dirFd = ::dirfd(handle);
    while (dirent* entry = ::readdir(handle)) {
        if (!isReplacementName(entry->d_name, name))
            continue;
        struct stat info;
        if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(handle);
}

int Utils::openReplacement(const std::string& target, std::string& tempName, mode_t newMode,
                           mode_t keptBits) {
    removeStaleReplacements(target);
    // A name of its own, so two writers of one file never share a temporary.
    tempName = target + kReplacementInfix + std::string(kRandomLength, 'X');
    int fd = ::mkostemp(&tempName[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The new file keeps the old one's permissions.
    struct stat old;
    mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777 & keptBits) : newMode;
    if (::fchmod(fd, mode) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(tempName.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

namespace {
bool writeAtomic(const std::string& file, const std::string& content, mode_t newMode,
                 Utils::WriteFailure* failure, bool followLink = true, std::string* found = nullptr,
                 mode_t keptBits = 07777) {
    Utils::WriteFailure why;
    const std::string path = followLink ? Utils::replacementTarget(file) : file;
    std::string temp;
    int fd = Utils::openReplacement(path, temp, newMode, keptBits);
    if (fd < 0) {
        why.error = errno;
        if (failure)
            *failure = why;
        return false;
    }
    // A file the daemon names itself has a mode of its own: what stands at
    // the name (someone else's file, through a link) is no model for it.
    if (!followLink && ::fchmod(fd, newMode) != 0) {
        why.error = errno;
        if (failure)
            *failure = why;
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    const char* data = content.data();
    size_t left = content.size();
    bool ok = true;
    while (ok && left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            why = {Utils::WriteFailure::Write, errno, content.size() - left};
            ok = false;
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    // The content must be on the disk before the rename makes it the file's.
    if (ok && ::fsync(fd) != 0) {
        why = {Utils::WriteFailure::Sync, errno, content.size()};
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        why = {Utils::WriteFailure::Sync, errno, content.size()};
        ok = false;
    }
    if (ok && found) {
        // Judged now, just before the rename replaces it, not at some load.
        struct stat there;
        found->clear();
        if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode))
            *found = kindOf(there.st_mode);
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        why = {Utils::WriteFailure::Rename, errno, content.size()};
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        if (failure)
            *failure = why;
        return false;
    }
    // The rename itself reaches the disk with the directory.
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace

bool Utils::writeFileAtomic(const std::string& file, const std::string& content) {
    return writeAtomic(file, content, 0644, nullptr);
}

bool Utils::writeFileAtomic(const std::string& file, const std::string& content,
                            WriteFailure& failure, mode_t newMode, mode_t keptBits) {
    return writeAtomic(file, content, newMode, &failure, true, nullptr, keptBits);
}

bool Utils::replaceFileAtomic(const std::string& file, const std::string& content, mode_t mode,
                              std::string& found, WriteFailure* failure) {
    found.clear();
    return writeAtomic(file, content, mode, failure, false, &found);
}

bool Utils::replaceFileAtomic(const std::string& file, const std::string& content) {
    std::string found;
    return replaceFileAtomic(file, content, 0644, found);
}

bool Utils::overwriteFile(const std::string& path, const std::string& content, std::string& error) {
    error.clear();
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return false;
    }
    struct stat info;
    // Another name of the file would get the content too.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
    if (!ok)
        error = "not a regular file of its own";
    size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t written =
            ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = written < 0 ? std::strerror(errno) : "nothing written";
            ok = false;
        } else {
            done += static_cast<size_t>(written);
        }
    }
    if (ok && (::ftruncate(fd, static_cast<off_t>(content.size())) != 0 || ::fsync(fd) != 0)) {
        error = std::strerror(errno);
        ok = false;
    }
    ::close(fd);
    return ok;
}

bool Utils::keepAside(const std::string& path, std::string& keptAs, std::string& error,
                      bool byLink) {
    keptAs.clear();
    error.clear();
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return true;
        error = std::strerror(errno);
        return false;
    }
    // A link, FIFO or device node holds nothing a save would lose.
    if (!S_ISREG(info.st_mode))
        return true;
    // Bounded: a file refused at every start must not fill the folder.
    for (int n = 0; n < kKeptCopies; ++n) {
        const std::string copy = path + ".invalid" + (n == 0 ? "" : "." + std::to_string(n));
        // A link, like the rename, never replaces what stands at the name.
        const bool linked = byLink && ::link(path.c_str(), copy.c_str()) == 0;
        if (linked ||
            ((!byLink || errno != EEXIST) &&
             ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) == 0)) {
            keptAs = copy;
            return true;
        }
        if (errno != EEXIST) {
            error = std::strerror(errno);
            return false;
        }
    }
    error = path + ".invalid and .invalid.1 to .invalid." + std::to_string(kKeptCopies - 1) +
            " already exist";
    return false;
}

bool Utils::FileStamp::operator==(const FileStamp& other) const {
    if (!regular || !other.regular)
        return regular == other.regular;
    return device == other.device && inode == other.inode && size == other.size &&
           mtimeNs == other.mtimeNs;
}

Utils::FileStamp Utils::stampOf(const std::string& path) {
    FileStamp stamp;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return stamp;
    stamp.regular = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.mtimeNs =
        static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return stamp;
}

int Utils::openDownloadTarget(const std::string& path, bool resume) {
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0) {
        if (errno != ENOENT)
            return -1;
        // Made here and now: a name that appears meanwhile is not taken over.
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (!S_ISREG(named.st_mode) || named.st_nlink != 1 || named.st_uid != ::geteuid()) {
        errno = S_ISLNK(named.st_mode) ? ELOOP : S_ISDIR(named.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // What was opened must be what was judged: the name may have changed.
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const bool placed = resume ? ::lseek(fd, 0, SEEK_END) >= 0 : ::ftruncate(fd, 0) == 0;
    // Writes go on from where the file ends, not from a later append flag.
    if (!placed || ::fcntl(fd, F_SETFL, 0) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

bool Utils::clearDownloadTarget(const std::string& path, std::string& found) {
    found.clear();
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT;
    if (S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid())
        return true;
    found = !S_ISREG(info.st_mode)       ? kindOf(info.st_mode)
            : info.st_uid != ::geteuid() ? "a file of another user"
                                         : "a file with other names";
    if (S_ISDIR(info.st_mode))
        return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Preloaded into a test's child process: records, in call order, every sync of
// a file and every rename, one line each, in the file that
// WENDRO_SYNC_RECORD names, then does the real call. Lines read
// "sync <path>" and "rename <from> <to>"; paths of descriptors are the
// kernel's, through /proc/self/fd.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void record(const char* kind, const char* first, const char* second) {
    const char* file = getenv("WENDRO_SYNC_RECORD");
    if (!file)
        return;
    char line[2 * PATH_MAX + 32];
    int length = snprintf(line, sizeof line, "%s %s%s%s\n", kind, first, second ? " " : "",
                          second ? second : "");
    if (length < 0 || (size_t)length >= sizeof line)
        return;
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line, (size_t)length);
    (void)ignored;
    close(fd);
}

// The kernel's name of an open descriptor; "" when it has none.
static void fdPath(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, out, size - 1);
    out[length < 0 ? 0 : length] = '\0';
}

static void recordSync(int fd) {
    char path[PATH_MAX];
    fdPath(fd, path, sizeof path);
    record("sync", path, NULL);
}

// A path as seen from `dir`, for the *at calls.
static void pathAt(int dir, const char* name, char* out, size_t size) {
    if (name[0] == '/' || dir == AT_FDCWD) {
        snprintf(out, size, "%s", name);
        return;
    }
    char base[PATH_MAX];
    fdPath(dir, base, sizeof base);
    snprintf(out, size, "%s/%s", base, name);
}

int fsync(int fd) {
    recordSync(fd);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int fdatasync(int fd) {
    recordSync(fd);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real(fd);
}

int rename(const char* from, const char* to) {
    record("rename", from, to);
    int (*real)(const char*, const char*) =
        (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    char a[PATH_MAX];
    char b[PATH_MAX];
    pathAt(fromDir, from, a, sizeof a);
    pathAt(toDir, to, b, sizeof b);
    record("rename", a, b);
    int (*real)(int, const char*, int, const char*) =
        (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    char a[PATH_MAX];
    char b[PATH_MAX];
    pathAt(fromDir, from, a, sizeof a);
    pathAt(toDir, to, b, sizeof b);
    record("rename", a, b);
    int (*real)(int, const char*, int, const char*, unsigned int) =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return real(fromDir, from, toDir, to, flags);
}

// Preloaded into a test's child process: records, in call order, every sync of
// a file and every rename, one line each, in the file that
// WENDRO_SYNC_RECORD names, then does the real call. Lines read
// "sync <path>" and "rename <from> <to>"; paths of descriptors are the
// kernel's, through /proc/self/fd. Opens of paths that start with
// WENDRO_OPEN_PREFIX are recorded too, as "open <path> <flags>" with the
// flags that matter to a reader of kept files in words ("nofollow",
// "nonblock", "creat"; "-" for none of them). And a full storage on request:
// once the file WENDRO_FULL_MARKER names exists, every new temporary made by
// mkostemp under WENDRO_FULL_PREFIX fails with ENOSPC.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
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
    // Straight to the kernel: the open below must not record itself.
    int fd =
        (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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

static void recordOpen(const char* path, int flags) {
    const char* prefix = getenv("WENDRO_OPEN_PREFIX");
    if (!prefix || !*prefix || !path || strncmp(path, prefix, strlen(prefix)) != 0)
        return;
    char words[64] = "";
    if (flags & O_NOFOLLOW)
        strcat(words, "nofollow,");
    if (flags & O_NONBLOCK)
        strcat(words, "nonblock,");
    if (flags & O_CREAT)
        strcat(words, "creat,");
    size_t length = strlen(words);
    if (length == 0)
        strcpy(words, "-");
    else
        words[length - 1] = '\0';
    record("open", path, words);
}

// The mode is there only with O_CREAT or O_TMPFILE.
#define OPEN_MODE(flags, mode)                                                                     \
    do {                                                                                           \
        if ((flags) & (O_CREAT | __O_TMPFILE)) {                                                   \
            va_list args;                                                                          \
            va_start(args, flags);                                                                 \
            mode = (mode_t)va_arg(args, int);                                                      \
            va_end(args);                                                                          \
        }                                                                                          \
    } while (0)

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    recordOpen(path, flags);
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    recordOpen(path, flags);
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    char full[PATH_MAX];
    pathAt(dir, path, full, sizeof full);
    recordOpen(full, flags);
    int (*real)(int, const char*, int, ...) =
        (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    return real(dir, path, flags, mode);
}

static int storageFull(const char* template) {
    const char* marker = getenv("WENDRO_FULL_MARKER");
    const char* prefix = getenv("WENDRO_FULL_PREFIX");
    return marker && prefix && *prefix && strncmp(template, prefix, strlen(prefix)) == 0 &&
           access(marker, F_OK) == 0;
}

int mkostemp(char* template, int flags) {
    if (storageFull(template)) {
        errno = ENOSPC;
        return -1;
    }
    int (*real)(char*, int) = (int (*)(char*, int))dlsym(RTLD_NEXT, "mkostemp");
    return real(template, flags);
}

int mkostemp64(char* template, int flags) {
    if (storageFull(template)) {
        errno = ENOSPC;
        return -1;
    }
    int (*real)(char*, int) = (int (*)(char*, int))dlsym(RTLD_NEXT, "mkostemp64");
    return real(template, flags);
}

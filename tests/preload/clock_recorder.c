// Preloaded into the daemon under test: every attempt to set the system
// clock is recorded, one line "<seconds>" each, in the file that
// WENDRO_CLOCK_RECORD names, and answered as done, so the daemon goes on to
// the hardware clock (a recording fake on PATH). The real call is never made:
// the machine's clock stays as it is whatever the process may hold.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int record(long long seconds) {
    const char* file = getenv("WENDRO_CLOCK_RECORD");
    if (!file) {
        errno = EPERM;
        return -1;
    }
    char line[64];
    int length = snprintf(line, sizeof line, "%lld\n", seconds);
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, (size_t)length);
        (void)ignored;
        close(fd);
    }
    return 0;
}

int clock_settime(clockid_t clock, const struct timespec* time) {
    (void)clock;
    return record((long long)time->tv_sec);
}

int settimeofday(const struct timeval* time, const struct timezone* zone) {
    (void)zone;
    return record((long long)time->tv_sec);
}

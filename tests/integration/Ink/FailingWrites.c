/* Preloaded into a tool under test (tests only): write(2) and fsync(2) on
 * files under ORVEX_TEST_FAILING_FOLDER fail as a failing disk would.
 * ORVEX_TEST_FAILING_WRITES says how: "EIO" (every write fails), "short"
 * (at most 7 bytes a call, all of them written), "short-then-EIO" (one
 * short write, then EIO), "fsync-EIO" (writes succeed, the sync fails). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Failing(int fd)
{
    const char* folder = getenv("ORVEX_TEST_FAILING_FOLDER");
    if (folder == NULL || *folder == '\0')
        return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    return strncmp(target, folder, strlen(folder)) == 0;
}

static const char* Mode(void)
{
    const char* mode = getenv("ORVEX_TEST_FAILING_WRITES");
    return mode != NULL ? mode : "";
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    static ssize_t (*real)(int, const void*, size_t);
    static int wrote;
    if (real == NULL)
        real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (count > 0 && Failing(fd)) {
        const char* mode = Mode();
        if (strcmp(mode, "EIO") == 0 || (strcmp(mode, "short-then-EIO") == 0 && wrote)) {
            errno = EIO;
            return -1;
        }
        if (strncmp(mode, "short", 5) == 0) {
            wrote = 1;
            return real(fd, buffer, count < 7 ? count : 7);
        }
    }
    return real(fd, buffer, count);
}

int fsync(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (Failing(fd) && strcmp(Mode(), "fsync-EIO") == 0) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

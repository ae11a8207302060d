/* Preloaded into the daemon by a hostile test: while the file that
 * ORVEX_TEST_SYNC_GATE names exists, every fsync and fdatasync waits, as on a
 * disk that takes its time; the first to wait creates the file
 * "<gate>.waiting", so the test knows that a write is held. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void WaitAtTheGate(void)
{
    const char* gate = getenv("ORVEX_TEST_SYNC_GATE");
    if (gate == NULL || access(gate, F_OK) != 0)
        return;
    char waiting[4096];
    snprintf(waiting, sizeof waiting, "%s.waiting", gate);
    const int fd = open(waiting, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    const struct timespec step = { 0, 10 * 1000 * 1000 };
    while (access(gate, F_OK) == 0)
        nanosleep(&step, NULL);
}

int fsync(int fd)
{
    WaitAtTheGate();
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int fdatasync(int fd)
{
    WaitAtTheGate();
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real(fd);
}

/* Preloaded into an executable started with some of descriptors 0 to 2
 * closed: writes where each one leads to the file DESCRIPTOR_PROBE_OUT
 * names, then ends the process before its main() runs. Library constructors
 * run after the executable's pre-initialisers, so this sees what they left. */
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void Probe(void)
{
    const char* out = getenv("DESCRIPTOR_PROBE_OUT");
    if (out == NULL)
        return;
    char report[3 * (PATH_MAX + 8)] = "";
    size_t used = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        char link[32];
        char target[PATH_MAX] = "closed";
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n >= 0)
            target[n] = '\0';
        used += (size_t)snprintf(report + used, sizeof report - used, "%d:%s\n", fd, target);
    }
    const int file = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file >= 0) {
        (void)!write(file, report, used);
        close(file);
    }
    _exit(0);
}

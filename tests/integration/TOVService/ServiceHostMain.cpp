// Hosts the TOV service in a process of its own under ORVEX_ROOT, so that a
// test can kill it at any moment; prints "ready" once it serves.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "TovService.h"

int main()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    TovService service;
    if (!service.Start()) {
        std::fprintf(stderr, "the TOV service did not start\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    service.Stop();
    return 0;
}

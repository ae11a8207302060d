// Hosts the session's ink router in a process of its own, as the agent does
// while the session is active, so that a benchmark can read its CPU time;
// prints "ready" once it runs and stops on SIGTERM or SIGINT. Its allocator
// is set as the agent's main sets it, so that its memory is the agent's.
#include "OrvexInkRouter/InkRouterService.h"
#include "OrvexSystem/Allocator.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

int main()
{
    OrvexSystem::PinAllocatorThresholds();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    auto router = OrvexInkRouter::CreateInkRouterService();
    if (!router->Start())
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    router->Stop();
    return 0;
}

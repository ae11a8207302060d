// Hosts the TOV service in a process of its own under ORVEX_ROOT, so that a
// test can kill it at any moment; prints "ready" once it serves. The user who
// runs it may use both halves (TestUserAccess.h).
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "TestUserAccess.h"
#include "TovService.h"

int main()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    TovServiceSettings settings = TovServiceSettings::Defaults();
    OrvexTest::GrantTheTestUser(settings);
    TovService service(settings);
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

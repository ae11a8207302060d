// orvexkelvod: the machine-wide root daemon of Kelvo Core.
#include "Daemon.h"

#include "OrvexSystem/Dispatch.h"
#include "OrvexSystem/RunLoop.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

int main(int /*argc*/, char* /*argv*/[])
{
    // Before anything else: a refused start creates, logs and starts nothing.
    if (::geteuid() != 0) {
        std::fputs("Daemon designed to be launched only by root or using sudo\n", stderr);
        return 1;
    }

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    ::setlinebuf(stderr);
    ::setlinebuf(stdout);

    int32_t result = 0;
    {
        Daemon daemon;
        OrvexSystem::RunLoop& runLoop = OrvexSystem::RunLoop::Main();
        OrvexSystem::Dispatch::Async([&daemon, &result, &runLoop] {
            result = daemon.Run();
            runLoop.Stop();
        });
        runLoop.Run();
    }
    return result;
}

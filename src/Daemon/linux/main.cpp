// orvexkelvod: the machine-wide root daemon of Kelvo Core.
#include "BuildStamp.h"
#include "Daemon.h"
#include "ProgramOptions.h"

#include "OrvexSystem/Dispatch.h"
#include "OrvexSystem/RunLoop.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

constexpr const char* Help = "Usage: orvexkelvod [--help | --version]\n"
                             "\n"
                             "The machine-wide daemon of Kelvo Core: hosts the pen service and the HID\n"
                             "driver, and tells the user sessions whether client applications of the\n"
                             "platform are installed. systemd starts it as root (orvexkelvod.service).\n"
                             "\n"
                             "  --help     print this text and exit\n"
                             "  --version  print the version and exit\n"
                             "\n"
                             "See orvexkelvod(8).\n";

} // namespace

int main(int argc, char* argv[])
{
    // Answered without starting: nothing is created, whoever asks.
    if (ProgramOptions::AnswerHelpOrVersion(argc, argv, "orvexkelvod", BuildStamp::Version, Help))
        return 0;
    // Before anything else: a refused start creates, logs and starts nothing.
    if (::geteuid() != 0) {
        std::fputs("Daemon designed to be launched only by root or using sudo\n", stderr);
        return 1;
    }

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    ::setlinebuf(stderr);
    ::setlinebuf(stdout);

    // Declared outside the block so that it outlives the daemon and can still be returned after
    // the daemon is destroyed.
    int32_t result = 0;
    {
        Daemon daemon;
        OrvexSystem::RunLoop& runLoop = OrvexSystem::RunLoop::Main();
        // Run blocks until the daemon is stopped, so it is dispatched rather than called here,
        // which leaves this thread to the run loop. The references captured stay valid because the
        // block is left only after the loop returns.
        OrvexSystem::Dispatch::Async([&daemon, &result, &runLoop] {
            // The result is stored before the loop is told to stop, so it is in place when main
            // goes on. It is 0 even when a service failed to start.
            result = daemon.Run();
            runLoop.Stop();
        });
        runLoop.Run();
    }
    return result;
}

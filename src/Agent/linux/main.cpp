// orvexkelvoagent: the session agent, one per logged-in user.
#include "Agent.h"
#include "AgentLogging.h"
#include "QuickLook.h"

#include "OrvexSystem/Dispatch.h"
#include "OrvexSystem/Qt/MainQueue.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>

namespace {

std::filesystem::path ExecutableDirectory()
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : self.parent_path();
}

} // namespace

int main(int argc, char* argv[])
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    ::setlinebuf(stderr);
    ::setlinebuf(stdout);
    AgentLogging::Configure(ExecutableDirectory());

    OrvexSystem::Dispatch::Async([] { QuickLook::RegisterGenerator(); });

    Agent agent;

    QApplication application(argc, argv);
    // Closing the offer's dialog must not end the agent: only Run's end does.
    application.setQuitOnLastWindowClosed(false);

    std::promise<void> runEnded;
    std::future<void> ended = runEnded.get_future();
    OrvexSystem::Dispatch::Async([&agent, &runEnded] {
        const bool ran = agent.Run();
        runEnded.set_value();
        OrvexSystem::MainQueue::Async([ran] { QCoreApplication::exit(ran ? EXIT_SUCCESS : EXIT_FAILURE); });
    });

    const int status = QApplication::exec();
    // Run has ended (it asked for the exit); waiting on it here makes its last
    // writes visible before the agent is destroyed, without relying on the
    // event queue's own synchronisation.
    ended.wait();
    return status;
}

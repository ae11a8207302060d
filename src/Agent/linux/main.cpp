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

    OrvexSystem::Dispatch::Async([&agent] {
        const bool ran = agent.Run();
        OrvexSystem::MainQueue::Async([ran] { QCoreApplication::exit(ran ? EXIT_SUCCESS : EXIT_FAILURE); });
    });

    return QApplication::exec();
}

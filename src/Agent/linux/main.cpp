// orvexkelvoagent: the session agent, one per logged-in user.
#include "Agent.h"
#include "AgentLogging.h"
#include "BuildStamp.h"
#include "ProgramOptions.h"
#include "QuickLook.h"
#include "Translations.h"

#include "OrvexSystem/Allocator.h"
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

constexpr const char* Help = "Usage: orvexkelvoagent [--help | --version]\n"
                             "\n"
                             "The session agent of Kelvo Core, one per graphical login session: starts the\n"
                             "session's pen services and offers to uninstall the platform once no client\n"
                             "application of it is left. The session starts it (orvexkelvoagent.service or\n"
                             "its autostart entry).\n"
                             "\n"
                             "  --help     print this text and exit\n"
                             "  --version  print the version and exit\n";

} // namespace

int main(int argc, char* argv[])
{
    // Answered without starting: no logging set up, no window system needed.
    if (ProgramOptions::AnswerHelpOrVersion(argc, argv, "orvexkelvoagent", BuildStamp::Version, Help))
        return 0;
    // Before any thread: a burst of ink (pens replayed fast, a slow disk)
    // must not stay in the agent for the rest of the session.
    OrvexSystem::PinAllocatorThresholds();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    ::setlinebuf(stderr);
    ::setlinebuf(stdout);
    AgentLogging::Configure(ExecutableDirectory());

    OrvexSystem::Dispatch::Async([] { QuickLook::RegisterGenerator(); });

    Agent agent;

    QApplication application(argc, argv);
    Translations::Install(QStringLiteral("orvexkelvoagent"));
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

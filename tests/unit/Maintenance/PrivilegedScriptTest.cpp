// The root helper's core: only the listed scripts run, through "/bin/sh -c",
// and their ending is the helper's.
#include "PrivilegedScript.h"

#include "Sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The defaults mean "did not exit" and "was not killed"; one of the two is replaced, depending on
// how the child ended.
struct Ending {
    int exitStatus = -1;
    int signal = 0;
};

// Runs the helper's core in a child, as the helper's main would.
Ending RunHelper(const std::vector<const char*>& arguments, const std::vector<const char*>& allowed)
{
    // A child of its own lets a case kill the helper without ending the test program. It leaves
    // through _exit, so it does not run the test program's exit handlers.
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(RunPrivilegedScript(arguments, allowed));
    int status = 0;
    ::waitpid(pid, &status, 0);
    Ending ending;
    if (WIFEXITED(status))
        ending.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        ending.signal = WTERMSIG(status);
    return ending;
}

class PrivilegedScript : public ::testing::Test {
protected:
    // The marker line comes before the body, so a script that was started at all leaves a trace,
    // however it ends.
    std::string Script(const std::string& name, const std::string& body)
    {
        auto path = sandbox_.Root() / name;
        sandbox_.WriteFile(path, "#!/bin/sh\necho ran >> '" + Marker() + "'\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }
    std::string Marker() const { return (sandbox_.Root() / "ran").string(); }
    bool Ran() const { return std::filesystem::exists(Marker()); }

    OrvexTest::Sandbox sandbox_ { false };
};

TEST_F(PrivilegedScript, PassesTheScriptsEndingThrough)
{
    struct Case {
        const char* body;
        int exitStatus;
        int signal;
    };
    // The shell reports a script killed by a signal as 128 + the signal; the
    // helper itself killed ends the same way.
    const Case cases[] = { { "exit 0", 0, 0 }, { "exit 1", 1, 0 }, { "exit 42", 42, 0 },
        { "kill -KILL $$", 128 + SIGKILL, 0 }, { "kill -TERM $PPID", -1, SIGTERM } };
    // "kill -KILL $$" ends only the script, giving 128 + 9 = 137 as an ordinary exit status. "kill
    // -TERM $PPID" hits the script's parent, so there is a signal and the exit status stays at -1.
    for (const auto& [body, exitStatus, signal] : cases) {
        SCOPED_TRACE(body);
        std::string repair = Script("repair", body);
        std::string uninstall = Script("uninstall", "exit 0");
        Ending ending = RunHelper({ repair.c_str() }, { repair.c_str(), uninstall.c_str() });
        EXPECT_EQ(ending.exitStatus, exitStatus);
        EXPECT_EQ(ending.signal, signal);
    }
}

TEST_F(PrivilegedScript, RefusesAnythingButOneListedPath)
{
    std::string repair = Script("repair", "exit 0");
    std::string uninstall = Script("uninstall", "exit 0");
    std::string other = Script("other", "exit 0");
    // Names the same file as the listed path but with different text, so a comparison of strings
    // must refuse it.
    std::string dotted = (sandbox_.Root() / "." / "repair").string();
    // Starts with a listed path; a shell given this line would run the script and then a second
    // command.
    std::string injected = repair + "; id";
    const std::vector<std::vector<const char*>> cases = {
        {},
        { other.c_str() },
        { dotted.c_str() },
        { injected.c_str() },
        { "repair" },
        { repair.c_str(), uninstall.c_str() },
        { "-c", repair.c_str() },
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.empty() ? "(none)" : arguments[0]);
        // The forked child inherits the redirected stderr, so its message is captured here as
        // well.
        testing::internal::CaptureStderr();
        Ending ending = RunHelper(arguments, { repair.c_str(), uninstall.c_str() });
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(ending.exitStatus, 126);
        // All three scripts write the same marker and nothing removes it, so this covers the
        // earlier cases too.
        EXPECT_FALSE(Ran());
    }
}

} // namespace

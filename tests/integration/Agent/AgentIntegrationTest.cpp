#include "LogindMock.h"
#include "PrivateBus.h"
#include "Process.h"
#include "AsRoot.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string AgentPath = ORVEX_BIN_DIR "/orvexkelvoagent";
const std::string DaemonPath = ORVEX_BIN_DIR "/orvexkelvod";
const std::string Rule = "====================================================================================";

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// One user session on a private bus, and the environment an agent runs with there.
class AnAgentInItsSession : public ::testing::Test {
protected:
    AnAgentInItsSession()
    {
        logind.AddSession("c1", ::getuid(), false);
        fs::create_directories(sandbox.Root() / "run");
        fs::permissions(sandbox.Root() / "run", fs::perms::owner_all);
        options.env = {
            { "XDG_SESSION_ID", "c1" },
            { "QT_QPA_PLATFORM", "offscreen" },
            { "XDG_RUNTIME_DIR", (sandbox.Root() / "run").string() },
            { "XDG_CONFIG_HOME", (sandbox.Root() / "config").string() },
            { "XDG_STATE_HOME", (sandbox.Root() / "state").string() },
            { "XDG_DATA_DIRS", (sandbox.Root() / "share").string() },
            { "HOME", sandbox.Root().string() },
        };
    }

    // Everything the agent and its services say, at level 4, on standard error.
    void LogEverythingToStandardError()
    {
        sandbox.WriteFile(sandbox.Root() / "config/orvex/orvexkelvoagent-logger.json", R"({
    "writers" : { "console" : { "file" : "stderr" } },
    "contexts" : {
        "KelvoAgent" : { "level" : 4, "writer" : "console" },
        "KelvoSessionMonitor" : { "level" : 4, "writer" : "console" },
        "KelvoPenManager" : { "level" : 4, "writer" : "console" },
        "KelvoUninstallOffer" : { "level" : 4, "writer" : "console" }
    }
})");
    }

    OrvexTest::Sandbox sandbox;
    OrvexTest::PrivateBus bus;
    OrvexTest::LogindMock logind;
    OrvexTest::ProcessOptions options;
};

TEST_F(AnAgentInItsSession, FollowsTheSessionWithTheDaemonsPenServiceAndOffersToUninstall)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root");
    LogEverythingToStandardError();
    OrvexTest::Background daemon({ DaemonPath }, options);
    const fs::path socket = sandbox.Under("/var/run/orvex/tov.sock");
    for (int i = 0; i < 500 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(socket)) << daemon.Err();

    OrvexTest::Background agent({ AgentPath }, options);
    ASSERT_TRUE(agent.WaitForOutput("Session status changed to inactive.", 20s, true)) << agent.Err();

    logind.SetActive("c1", true);
    ASSERT_TRUE(agent.WaitForOutput("Activated.", 10s, true)) << agent.Err();
    EXPECT_NE(agent.Err().find("KelvoPenManager <3> Connected to the pen service (HID mode 0)."), std::string::npos);

    logind.SetActive("c1", false);
    ASSERT_TRUE(agent.WaitForOutput("Ink Router stopped.", 10s, true)) << agent.Err();
    EXPECT_NE(agent.Err().find("KelvoPenManager <3> Disconnected from the pen service."), std::string::npos);

    // No client application is installed in the scratch root: the daemon's
    // next check says so, and the agent shows its offer.
    ASSERT_TRUE(agent.WaitForOutput("KelvoUninstallOffer <4> Showing the uninstall offer...", 20s, true))
        << agent.Err();

    agent.Signal(SIGTERM);
    auto ended = agent.Wait(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitStatus, 0);
    const std::string err = agent.Err();
    EXPECT_NE(err.find("Got signal: 15"), std::string::npos);
    EXPECT_NE(err.find("Orvex Kelvo Core Agent (version 6258, built '"), std::string::npos);
    EXPECT_EQ(Count(err, "') stopped.\\n" + Rule), 1u) << err;
    EXPECT_EQ(Count(err, "Showing the uninstall offer..."), 1u) << "offered once";

    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.Wait(10s));
}

// Without the pen service the pen manager cannot start: one retry a second
// later, then the agent ends itself, logging to the user's own log file as
// its installed configuration says (level 3: failures and banners).
TEST_F(AnAgentInItsSession, EndsItselfAfterOneRetryWithoutThePenService)
{
    logind.SetActive("c1", true);
    OrvexTest::Background agent({ AgentPath }, options);
    auto ended = agent.Wait(20s);
    ASSERT_TRUE(ended) << agent.Err();
    EXPECT_EQ(ended->exitStatus, 0);

    // XDG_STATE_HOME lies inside ORVEX_ROOT: the log is there, not under the root twice.
    const fs::path log = sandbox.Root() / "state/orvex/orvexkelvoagent.log";
    ASSERT_TRUE(fs::exists(log));
    const std::string text = OrvexTest::Sandbox::ReadFile(log);
    // A banner is one message, and every message one line.
    EXPECT_EQ(Count(text, "KelvoAgent <3> \\n" + Rule + "\\nOrvex Kelvo Core Agent (version 6258, built '"), 2u)
        << text;
    EXPECT_EQ(Count(text, "KelvoAgent <1> Failed to start Pen Manager."), 2u) << text;
    EXPECT_EQ(Count(text, "KelvoAgent <1> Activation failed. Will retry in a second."), 1u) << text;
    EXPECT_EQ(Count(text, "KelvoAgent <1> Activation retry failed. Will self-terminate."), 1u) << text;
    EXPECT_NE(text.find("') stopped.\\n" + Rule), std::string::npos) << text;
    EXPECT_EQ(text.find("<4>"), std::string::npos) << "progress messages stay out at level 3";
}

TEST(TheAgentExecutable, CarriesItsVersionRecord)
{
    std::ifstream in(AgentPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find(std::string("@(#)PROGRAM:orvexkelvoagent  PROJECT:KelvoCore-6258") + '\0'), std::string::npos);
}

} // namespace

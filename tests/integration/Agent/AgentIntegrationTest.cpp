#include "LogindMock.h"
#include "OrvexInk/Ink.h"
#include "OrvexTOVAPI.h"
#include "PrivateBus.h"
#include "Process.h"
#include "AsRoot.h"
#include "AttachedPen.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <utility>
#include <thread>
#include <vector>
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

// The agent inside the equivalents of its user unit's sandbox (read-only but
// for its folders, no capabilities, no new privileges): it still follows its
// session with the pen service, registers its thumbnailer, shows its offer
// and ends in order.
TEST_F(AnAgentInItsSession, DoesItsWorkInsideItsUnitsSandbox)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root, and the sandbox's namespace is made by root");
    if (OrvexTest::Run({ "/usr/bin/unshare", "--mount", "--", "/bin/true" }).exitStatus != 0)
        GTEST_SKIP() << "this machine does not allow mount namespaces";
    LogEverythingToStandardError();
    OrvexTest::Background daemon({ DaemonPath }, options);
    const fs::path socket = sandbox.Under("/var/run/orvex/tov.sock");
    for (int i = 0; i < 500 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(socket)) << daemon.Err();

    // What the unit makes before the start (ExecStartPre=, StateDirectory=,
    // RuntimeDirectory=) and lets it write (ReadWritePaths=).
    const fs::path thumbnailers = sandbox.Root() / ".local/share/thumbnailers";
    const fs::path writable[] = { sandbox.Root() / ".local/share/orvex", thumbnailers, sandbox.Root() / "state/orvex",
        sandbox.Root() / "run/orvex" };
    std::vector<std::string> command { ORVEX_SOURCE_DIR "/tests/support/run-in-unit-sandbox" };
    for (const fs::path& folder : writable) {
        fs::create_directories(folder);
        command.push_back(folder.string());
    }
    command.insert(command.end(), { "--", AgentPath });
    OrvexTest::Background agent(command, options);
    ASSERT_TRUE(agent.WaitForOutput("Session status changed to inactive.", 20s, true)) << agent.Err();
    const std::string status = OrvexTest::Sandbox::ReadFile("/proc/" + std::to_string(agent.Pid()) + "/status");
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << "not sandboxed:\n" << status;
    EXPECT_NE(status.find("CapBnd:\t0000000000000000"), std::string::npos) << "not sandboxed:\n" << status;

    logind.SetActive("c1", true);
    ASSERT_TRUE(agent.WaitForOutput("Activated.", 10s, true)) << agent.Err();
    ASSERT_TRUE(agent.WaitForOutput("KelvoUninstallOffer <4> Showing the uninstall offer...", 20s, true))
        << agent.Err();
    agent.Signal(SIGTERM);
    auto ended = agent.Wait(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitStatus, 0) << agent.Err();
    std::error_code ec;
    EXPECT_FALSE(fs::is_empty(thumbnailers, ec) || ec) << "no thumbnailer registered\n" << agent.Err();

    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.Wait(10s));
}

// The ink router inside the real agent, killed with SIGKILL while a pen
// streams: every stroke that ended a second before the kill is in a
// document that XML parsers read as it is; an agent started again repairs a
// damaged document, keeping its whole strokes, and goes on writing.
class AnAgentWritingInk : public AnAgentInItsSession {
protected:
    static constexpr const char* Serial = "INK-KILL";

    AnAgentWritingInk()
    {
        options.env["XDG_DATA_HOME"] = (sandbox.Root() / "data").string();
        sandbox.WriteFile(sandbox.Root() / "config/orvex/orvexkelvoagent-logger.json", R"({
    "writers" : { "console" : { "file" : "stderr" } },
    "contexts" : {
        "KelvoAgent" : { "level" : 4, "writer" : "console" },
        "KelvoInkRouter" : { "level" : 4, "writer" : "console" }
    }
})");
    }

    fs::path Folder() const { return sandbox.Root() / "data/orvex/ink" / Serial; }

    std::vector<fs::path> Documents() const
    {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Folder(), ec))
            if (entry.path().extension() == ".inkml")
                found.push_back(entry.path());
        return found;
    }

    // The strokes of every document, each named by its number (see Stroke),
    // as the ink reader (libxml2) reads them; `parsers`: after python3's XML
    // parser (expat) has read every file as it is, too.
    std::set<int> StrokesOnDisk(bool parsers = true) const
    {
        std::set<int> strokes;
        for (const fs::path& document : Documents()) {
            if (parsers) {
                const auto python = OrvexTest::Run({ "/usr/bin/python3", "-c",
                    "import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])", document.string() });
                EXPECT_EQ(python.exitStatus, 0) << document << ": " << python.err;
            }
            try {
                for (const OrvexInk::Stroke& stroke : OrvexInk::ReadFile(document.string()).strokes)
                    if (!stroke.samples.empty())
                        strokes.insert((stroke.samples.front().Y - 1000) / 20);
            } catch (const std::exception& e) {
                ADD_FAILURE() << document << ": " << e.what();
            }
        }
        return strokes;
    }

    // Stroke n: a short line at Y = 1000 + 20 n (0.01 mm), coming into range,
    // touching, lifting and leaving, in three batches.
    static bool Stroke(OrvexPenEmulatorPenHandle pen, int n, uint64_t& t)
    {
        constexpr int Samples = 30, PerBatch = 10;
        std::vector<pen_sample_t> samples(Samples);
        for (int i = 0; i < Samples; ++i) {
            pen_sample_t& s = samples[size_t(i)];
            s.T = t += 4167;
            s.X = 1000 + i * 30;
            s.Y = 1000 + n * 20;
            s.S = i > 0 && i < Samples - 1;
            s.F = s.S ? 2000 : 0;
            s.proximity = 1;
            s.page = 1;
        }
        for (int i = 0; i < Samples; i += PerBatch) {
            if (OrvexPenEmulatorPenSendSamples(pen, samples.data() + i, PerBatch) != 0)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::unique_ptr<OrvexTest::Background> StartAgent()
    {
        auto agent = std::make_unique<OrvexTest::Background>(std::vector<std::string> { AgentPath }, options);
        EXPECT_TRUE(agent->WaitForOutput("Ink router running.", 20s, true)) << agent->Err();
        return agent;
    }

    // Streams strokes from `first` until one is on disk, which shows that
    // the router listens (it subscribes a moment after it runs); returns it.
    int StreamUntilRecorded(OrvexPenEmulatorPenHandle pen, int first, uint64_t& t)
    {
        for (int n = first; n < first + 100; ++n) {
            EXPECT_TRUE(Stroke(pen, n, t)) << OrvexPenEmulatorGetLastErrorDetails();
            for (int i = 0; i < 10; ++i) {
                if (StrokesOnDisk(false).count(n) != 0)
                    return n;
                std::this_thread::sleep_for(30ms);
            }
        }
        ADD_FAILURE() << "the ink router wrote nothing";
        return first;
    }
};

TEST_F(AnAgentWritingInk, KeepsEveryEndedStrokeThroughKillNineAndRepairsAfterwards)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root");
    logind.SetActive("c1", true);
    OrvexTest::Background daemon({ DaemonPath }, options);
    const fs::path socket = sandbox.Under("/var/run/orvex/tov.sock");
    for (int i = 0; i < 500 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(socket)) << daemon.Err();

    OrvexTest::AttachedPen attached;
    ASSERT_EQ(attached.Make("AgentInkTest", Serial), "");
    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(attached.Managed(), true), 0);
    const OrvexPenEmulatorPenHandle pen = attached.Pen();

    auto agent = StartAgent();
    uint64_t t = 0;
    int next = StreamUntilRecorded(pen, 0, t) + 1;

    // Strokes go on while the agent is killed at a moment it does not expect.
    using Clock = std::chrono::steady_clock;
    std::mt19937 random(std::random_device {}());
    const auto killAt = Clock::now() + 1500ms + std::chrono::milliseconds(random() % 1000);
    std::vector<std::pair<int, Clock::time_point>> ended;
    bool killed = false;
    while (Clock::now() < killAt + 300ms) {
        if (Clock::now() >= killAt && !std::exchange(killed, true))
            agent->Signal(SIGKILL);
        ASSERT_TRUE(Stroke(pen, next, t)) << OrvexPenEmulatorGetLastErrorDetails();
        ended.emplace_back(next++, Clock::now());
    }
    ASSERT_TRUE(agent->Wait(10s).has_value());
    std::set<int> mustHave;
    for (const auto& [n, at] : ended)
        if (at <= killAt - 1s)
            mustHave.insert(n);
    ASSERT_FALSE(mustHave.empty());
    const std::set<int> kept = StrokesOnDisk();
    for (int n : mustHave)
        EXPECT_EQ(kept.count(n), 1u) << "stroke " << n << " ended a second before the kill and is lost";

    // A document damaged in its last stroke (as a power cut may leave it on a
    // disk that reorders writes), then the agent again.
    const auto documents = Documents();
    ASSERT_EQ(documents.size(), 1u);
    std::string text = OrvexTest::Sandbox::ReadFile(documents[0]);
    const size_t lastTrace = text.rfind("<trace");
    ASSERT_NE(lastTrace, std::string::npos);
    text.resize(lastTrace + 20);
    sandbox.WriteFile(documents[0], text);
    std::set<int> whole = kept;
    whole.erase(*kept.rbegin());

    agent = StartAgent();
    EXPECT_TRUE(agent->WaitForOutput("KelvoInkRouter <3> Ink: repaired " + documents[0].string(), 10s, true))
        << agent->Err();
    const int written = StreamUntilRecorded(pen, next, t);
    agent->Signal(SIGTERM);
    ASSERT_TRUE(agent->Wait(20s).has_value());
    EXPECT_EQ(Documents(), documents) << "the same page and day: the same document";
    const std::set<int> after = StrokesOnDisk();
    for (int n : whole)
        EXPECT_EQ(after.count(n), 1u) << "stroke " << n << " was whole before the repair and is lost";
    EXPECT_EQ(after.count(written), 1u) << "stroke " << written << " written after the restart is missing";
    EXPECT_TRUE(fs::exists(documents[0].string() + ".damaged")) << "the damaged bytes are kept";

    attached.Release();
    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.Wait(20s));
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

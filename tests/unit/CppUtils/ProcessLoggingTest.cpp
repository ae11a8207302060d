// Where a whole process's loggers come from: the carrier logs with its
// embedded document and registers itself; a process without one names its
// configuration file; without either it has no loggers.
#include "LoggerFixtures.h"
#include "Orvex/LoggerRegistry.h"
#include "Process.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace OrvexTest::LoggerFixtures;

// Moves on by one character after each hit, so overlapping hits count as well: "aa" is found twice
// in "aaa", at 0 and 1.
std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// GoogleTest builds a new fixture object for each test, so no test shares its sandbox member with
// another.
class AProcess : public ::testing::Test {
protected:
    OrvexTest::Sandbox sandbox_;
    // Must stay below sandbox_: members are initialised in the order they are declared, and this
    // path is worked out from the sandbox.
    fs::path daemonLog_ = sandbox_.Under("/Library/Logs/Orvex/orvexkelvod.log");

    // A registry that was never created reads as empty text, so callers can compare with ""
    // without asking whether the file exists.
    std::string ReadRegistry() const
    {
        const fs::path path = sandbox_.Under("/var/lib/orvex/logger-registry");
        return fs::exists(path) ? OrvexTest::Sandbox::ReadFile(path) : std::string();
    }
};

// The document gives its contexts level 3, so messages at 1 and 3 are written and one at 4 is
// dropped. KelvoAgent isn't among its contexts and gets no logger at all.
TEST_F(AProcess, CarryingTheDaemonDocumentWritesLevelsOneAndThreeButNotFourToTheDaemonLog)
{
    const auto result
        = OrvexTest::Run({ Carrier.string(), "KelvoDaemon", "1", "a failure", "KelvoDaemon", "3", "a banner",
            "KelvoDaemon", "4", "a progress message", "TOV", "3", "from TOV", "KelvoAgent", "1", "no such context" });
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // The client looks the logger up by context alone, so the third KelvoDaemon line says "logger"
    // although its message at level 4 is dropped.
    EXPECT_EQ(
        result.out, "KelvoDaemon: logger\nKelvoDaemon: logger\nKelvoDaemon: logger\nTOV: logger\nKelvoAgent: null\n");
    EXPECT_EQ(result.err, "");

    const std::string log = OrvexTest::Sandbox::ReadFile(daemonLog_);
    // The patterns begin at the closing bracket, leaving out the time stamp before it, which
    // changes with each run.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] KelvoDaemon <1> a failure\n)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] KelvoDaemon <3> a banner\n)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] TOV <3> from TOV\n)"))) << log;
    EXPECT_EQ(log.find("progress"), std::string::npos);
    EXPECT_EQ(log.find("no such context"), std::string::npos);
}

// Three stages: a start without any message, two runs that log, and a client without a document.
// The registry must be empty after the first and hold the same single line after the other two.
TEST_F(AProcess, CarryingADocumentRegistersItsOwnExecutableOnceWhenItStartsLogging)
{
    EXPECT_EQ(OrvexTest::Run({ Carrier.string() }).exitStatus, 0);
    EXPECT_EQ(ReadRegistry(), "") << "nothing logged yet, nothing registered";

    // Level 4 is above the daemon's level 3, so this message is not written, yet the process still
    // registers. The second run must find its own entry and add nothing.
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(OrvexTest::Run({ Carrier.string(), "KelvoDaemon", "4", "x" }).exitStatus, 0);
    EXPECT_EQ(ReadRegistry(), fs::canonical(Carrier).string() + "\n");

    // A process without an embedded document does not register.
    EXPECT_EQ(OrvexTest::Run({ Client.string(), "KelvoDaemon", "1", "x" }).out, "KelvoDaemon: null\n");
    // KelvoAgent or not, the client's path would show up as a second line.
    EXPECT_EQ(Count(ReadRegistry(), "\n"), 1u);
}

// Each copy has a path of its own and so needs an entry of its own. As they all add to one
// registry file at about the same time, an update that overwrote another's would leave an entry
// missing.
TEST_F(AProcess, CopiesOfTheCarrierStartedAtOnceAreAllRegistered)
{
    constexpr int Copies = 6;
    std::vector<fs::path> copies;
    for (int i = 0; i < Copies; ++i) {
        copies.push_back(sandbox_.Root() / ("carrier-" + std::to_string(i)));
        fs::copy_file(Carrier, copies.back());
    }
    // All the children are started before the first is waited for, so that their registrations can
    // overlap.
    std::vector<std::unique_ptr<OrvexTest::Background>> children;
    for (const fs::path& copy : copies)
        children.push_back(std::make_unique<OrvexTest::Background>(
            std::vector<std::string> { copy.string(), "KelvoDaemon", "3", "started" }));
    for (auto& child : children)
        ASSERT_TRUE(child->Wait(std::chrono::seconds(60)));

    auto registry = Orvex::Logger::Factory::CreateRegistry(sandbox_.Under("/var/lib/orvex/logger-registry").string());
    ASSERT_TRUE(registry);
    const auto applications = registry->GetApplications();
    // The right number and each copy found once mean that the registry holds these paths and no
    // others.
    EXPECT_EQ(applications.size(), copies.size());
    for (const fs::path& copy : copies)
        EXPECT_EQ(applications.count(fs::canonical(copy).string()), 1u) << copy;
    // The copies carry the same document and therefore write to the same log, which must hold one
    // line from each.
    EXPECT_EQ(Count(OrvexTest::Sandbox::ReadFile(daemonLog_), "<3> started\n"), copies.size());
}

// The file names KelvoAgent and the embedded document doesn't. A null logger after "configured: 0"
// shows that the file was refused outright and its contexts were not merged in.
TEST_F(AProcess, CarryingADocumentIgnoresAConfigurationFile)
{
    const fs::path file = sandbox_.Root() / "agent.json";
    sandbox_.WriteFile(file,
        R"({"writers" : {"e" : {"file" : "stderr"}}, "contexts" : {"KelvoAgent" : {"level" : 3, "writer" : "e"}}})");
    const auto result = OrvexTest::Run({ Carrier.string(), "--config", file.string(), "KelvoAgent", "1", "x" });
    EXPECT_EQ(result.out, "configured: 0\nKelvoAgent: null\n");
}

TEST_F(AProcess, NamingItsConfigurationFileLogsToItsWriters)
{
    const fs::path file = sandbox_.Root() / "agent.json";
    sandbox_.WriteFile(file, R"({
        "writers" : { "console" : { "file" : "stderr" },
                      "file" : { "file" : "/var/log/agent.log", "max_size" : 100000, "max_files" : 2 } },
        "contexts" : { "KelvoAgent" : { "level" : 4, "writer" : "console" },
                       "Other" : { "level" : 1, "writer" : "file" } } })");
    // Each context gets one message at its level and one above it: 4 and 5 for KelvoAgent, 1 and 3
    // for Other. KelvoDaemon is in no context of the file.
    const auto result
        = OrvexTest::Run({ Client.string(), "--config", file.string(), "KelvoAgent", "4", "to stderr", "KelvoAgent",
            "5", "too fine", "Other", "1", "to the file", "Other", "3", "dropped", "KelvoDaemon", "1", "unnamed" });
    ASSERT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out,
        "configured: 1\nKelvoAgent: logger\nKelvoAgent: logger\nOther: logger\nOther: logger\nKelvoDaemon: null\n");
    // regex_match must cover the whole of the error output, so this also shows that "too fine" was
    // dropped and that nothing else was printed.
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] KelvoAgent <4> to stderr\n)")))
        << result.err;
    const std::string log = OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/agent.log"));
    EXPECT_EQ(Count(log, "\n"), 1u);
    EXPECT_NE(log.find("Other <1> to the file"), std::string::npos);
    EXPECT_EQ(ReadRegistry(), "");
}

// A file that can't be parsed must be named on the error output. A missing file, or a directory in
// its place, fails silently.
TEST_F(AProcess, WithABrokenOrMissingFileHasNoLoggersAndSaysWhyOnlyForABrokenOne)
{
    const fs::path broken = sandbox_.Root() / "broken.json";
    sandbox_.WriteFile(broken, "{ \"writers\" : ");
    auto result = OrvexTest::Run({ Client.string(), "--config", broken.string(), "KelvoAgent", "1", "x" });
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "configured: 0\nKelvoAgent: null\n");
    EXPECT_NE(result.err.find(broken.string()), std::string::npos) << result.err;

    // The second path is the sandbox directory itself, which exists but isn't a regular file.
    for (const fs::path& path : { sandbox_.Root() / "missing.json", sandbox_.Root() }) {
        result = OrvexTest::Run({ Client.string(), "--config", path.string(), "KelvoAgent", "1", "x" });
        EXPECT_EQ(result.out, "configured: 0\nKelvoAgent: null\n") << path;
        EXPECT_EQ(result.err, "") << path;
    }
}

// A failed attempt doesn't settle the configuration, but a successful one does. Naming the same
// file again still reports success, while a different file is refused.
TEST_F(AProcess, KeepsTheFirstFileThatWorked)
{
    const fs::path first = sandbox_.Root() / "first.json";
    const fs::path second = sandbox_.Root() / "second.json";
    sandbox_.WriteFile(
        first, R"({"writers" : {"e" : {"file" : "stderr"}}, "contexts" : {"A" : {"level" : 3, "writer" : "e"}}})");
    sandbox_.WriteFile(
        second, R"({"writers" : {"e" : {"file" : "stderr"}}, "contexts" : {"B" : {"level" : 3, "writer" : "e"}}})");
    const fs::path missing = sandbox_.Root() / "missing.json";

    // Missing, then good, then the same again, then another: the first good one stays.
    const auto result = OrvexTest::Run({ Client.string(), "--config", missing.string(), "A", "3", "before", "--config",
        first.string(), "A", "3", "from A", "--config", first.string(), "--config", second.string(), "B", "3", "from B",
        "A", "3", "still A" });
    // One group per step: missing gives 0 and no A; first gives 1 and A; first again gives 1;
    // second gives 0, no B, and A remains.
    EXPECT_EQ(result.out,
        "configured: 0\nA: null\nconfigured: 1\nA: logger\nconfigured: 1\nconfigured: 0\n"
        "B: null\nA: logger\n");
    EXPECT_NE(result.err.find("A <3> from A\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("A <3> still A\n"), std::string::npos) << result.err;
    // A message logged before there is a logger is lost; it isn't kept back and written once the
    // configuration arrives.
    EXPECT_EQ(result.err.find("before"), std::string::npos) << result.err;
}

} // namespace

namespace {

// Two processes of one user writing one file through many rotations: every
// line of each is in one of the files exactly once, whole.
TEST_F(AProcess, SharingALogFileWithAnotherLosesNoLineAndSplitsNone)
{
    constexpr int Lines = 3000;
    const fs::path file = sandbox_.Root() / "shared.json";
    // About 30 rotations; enough files are kept that none is dropped.
    sandbox_.WriteFile(file, R"({
        "writers" : { "file" : { "file" : "/var/log/shared.log", "max_size" : 16384, "max_files" : 200 } },
        "contexts" : { "Writer" : { "level" : 4, "writer" : "file" } } })");
    std::vector<std::unique_ptr<OrvexTest::Background>> writers;
    // The tag and the number added by --repeat make each of the 6000 texts unique, so a line can
    // be traced to its writer.
    for (const char* tag : { "first", "second" }) {
        writers.push_back(
            std::make_unique<OrvexTest::Background>(std::vector<std::string> { Client.string(), "--config",
                file.string(), "--repeat", std::to_string(Lines), "Writer", std::string(tag) + " writer, line" }));
    }
    for (auto& writer : writers) {
        auto result = writer->Wait(std::chrono::seconds(120));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exitStatus, 0) << result->err;
        EXPECT_EQ(result->err, "");
    }

    // Counts how often each text turns up, without the time stamp and process number, over all the
    // files together.
    std::map<std::string, int> seen;
    std::size_t files = 0;
    // Both levels are allowed because --repeat alternates between 3 and 4. The outer group
    // captures the text used as the key in the map.
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] Writer <[34]> ((first|second) writer, line \d+))");
    for (const auto& entry : fs::directory_iterator(sandbox_.Under("/var/log"))) {
        if (entry.path().filename().string().front() == '.')
            continue; // the lock file
        ++files;
        // No file may outgrow max_size, so the writers have to rotate before a line that wouldn't
        // fit.
        EXPECT_LE(fs::file_size(entry.path()), 16384u) << entry.path();
        std::istringstream in(OrvexTest::Sandbox::ReadFile(entry.path()));
        for (std::string text; std::getline(in, text);) {
            std::smatch match;
            // The whole line has to match, so a line cut in two by a rotation fails here, and so
            // do two that ran together.
            ASSERT_TRUE(std::regex_match(text, match, line)) << entry.path() << ": " << text;
            ++seen[match[1]];
        }
    }
    // Without this the test could pass with hardly any rotation and prove little.
    EXPECT_GT(files, 10u) << "the writers went through rotations";
    // Has to come before the loop below, where looking up a missing text adds it to the map and
    // would change the size.
    EXPECT_EQ(seen.size(), 2u * Lines);
    for (const char* tag : { "first", "second" }) {
        for (int n = 0; n < Lines; ++n) {
            const std::string text = std::string(tag) + " writer, line " + std::to_string(n);
            // A lost line reads as 0 and one written twice as 2.
            EXPECT_EQ(seen[text], 1) << text;
        }
    }
}

// A progress line is on disk without any later line or a stop: a process
// killed a second after logging it has left it in the file.
TEST_F(AProcess, LeavesAProgressLineOnDiskWhenKilledASecondLater)
{
    const fs::path file = sandbox_.Root() / "agent.json";
    sandbox_.WriteFile(file, R"({
        "writers" : { "file" : { "file" : "/var/log/agent.log", "max_size" : 100000, "max_files" : 2 } },
        "contexts" : { "KelvoAgent" : { "level" : 4, "writer" : "file" } } })");
    OrvexTest::Background client(
        { Client.string(), "--config", file.string(), "KelvoAgent", "4", "Diagnosing something...", "--hold" });
    // The client handles its arguments in order and prints "holding" only after the log call has
    // returned, so the message has been logged by now.
    ASSERT_TRUE(client.WaitForOutput("holding\n", std::chrono::seconds(30))) << client.Err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // SIGKILL can't be caught, so no handler or exit code gets a chance to flush: a line still in
    // the process's own memory would be lost.
    client.Signal(SIGKILL);
    auto result = client.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(result);
    // Confirms that the client was still waiting when the signal came, and had not ended normally
    // and flushed on its way out.
    EXPECT_EQ(result->signal, SIGKILL);
    EXPECT_NE(OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/agent.log"))
                  .find("KelvoAgent <4> Diagnosing something...\n"),
        std::string::npos);
}

} // namespace

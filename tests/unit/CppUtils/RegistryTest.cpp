// The registry of applications: what is registered comes back once, in key
// order, whatever bytes its path holds, and processes registering at the same
// time lose nothing.
#include "Orvex/LoggerPlatform.h"
#include "Orvex/LoggerRegistry.h"

#include "LoggerFixtures.h"
#include "Process.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Orvex::Logger::Factory::CreateRegistry;
using namespace OrvexTest::LoggerFixtures;

// Keeps the order in which the registry lists its entries, so that the tests can check that order.
// On the way it checks that each entry is filed under its own path.
std::vector<std::string> Keys(const Orvex::Logger::Registry& registry)
{
    std::vector<std::string> keys;
    for (const auto& [key, entry] : registry.GetApplications()) {
        EXPECT_EQ(key, entry.path);
        keys.push_back(key);
    }
    return keys;
}

class ARegistry : public ::testing::Test {
protected:
    OrvexTest::Sandbox sandbox_;
    // Initialized from sandbox_, so it has to be declared after it.
    fs::path path_ = sandbox_.Under("/var/lib/orvex/logger-registry");
};

// The child processes in the tests below are given no path and take the registry from
// GetRegistryPath, so those tests rely on this being path_.
TEST_F(ARegistry, LivesUnderTheRoot) { EXPECT_EQ(Orvex::Logger::Platform::GetRegistryPath().string(), path_.string()); }

TEST_F(ARegistry, ListsNothingAndCreatesNothingBeforeTheFirstRegistration)
{
    // Neither making the handle nor reading through it touches the disk: not even /var may appear.
    auto registry = CreateRegistry(path_.string());
    ASSERT_TRUE(registry);
    EXPECT_TRUE(registry->GetApplications().empty());
    EXPECT_FALSE(fs::exists(sandbox_.Under("/var")));
}

TEST_F(ARegistry, ListsEveryRegisteredPathOnceInKeyOrder)
{
    auto registry = CreateRegistry(path_.string());
    ASSERT_TRUE(registry);
    // "/usr/bin/b" comes twice. The other odd ones test the encoding in the file: a feed would end
    // the line early, and "/odd/%41" must not come back as "/odd/A". The empty path is accepted as
    // well.
    const std::vector<std::string> paths { "/usr/bin/b", "/usr/bin/a", "/usr/bin/b", "/opt/with space/x", "/odd/100%/x",
        "/odd/line\nfeed", "/odd/\xff\xfe-not-utf8", "/odd/%41", "", "/odd/tab\there" };
    for (const std::string& path : paths)
        EXPECT_TRUE(registry->Register(path)) << path;

    // A second handle reads what the first wrote.
    auto again = CreateRegistry(path_.string());
    // The order is by unsigned byte value: the empty path first, '%' before '1', and 0xff after
    // all letters.
    std::vector<std::string> expected { "", "/odd/%41", "/odd/100%/x", "/odd/line\nfeed", "/odd/tab\there",
        "/odd/\xff\xfe-not-utf8", "/opt/with space/x", "/usr/bin/a", "/usr/bin/b" };
    EXPECT_EQ(Keys(*again), expected);
}

TEST_F(ARegistry, SkipsALineCutShortOrHoldingANulAndKeepsRegistering)
{
    // A line whose path would hold a NUL names no file: cut at the NUL it would name another.
    sandbox_.WriteFile(path_, "/usr/bin/whole\n/bad/%4\n/usr/bin/whole%00/with/nul\n/usr/bin/cut-sh");
    auto registry = CreateRegistry(path_.string());
    ASSERT_TRUE(registry);
    // Only the first of the four lines counts. "/bad/%4" has an escape with one digit missing, the
    // third line decodes to a path with a NUL, and the last has no line feed, so it may be only
    // part of a path.
    EXPECT_EQ(Keys(*registry), std::vector<std::string> { "/usr/bin/whole" });
    // The file ends in the middle of a line. Simply appended, the new path would be glued to
    // "/usr/bin/cut-sh" and lost.
    EXPECT_TRUE(registry->Register("/usr/bin/next"));
    EXPECT_EQ(Keys(*registry), (std::vector<std::string> { "/usr/bin/next", "/usr/bin/whole" }));
    // The length is given because the constructor would otherwise stop at the NUL: 13 characters
    // before it, the NUL, and 3 after it make 17.
    EXPECT_FALSE(registry->Register(std::string("/usr/bin/with\0nul", 17)));
}

TEST_F(ARegistry, IsNotOpenedWhereSomethingElseStands)
{
    // A directory stands at the registry's own path. Here the handle itself is refused, and so it
    // is for an empty path.
    fs::create_directories(path_);
    EXPECT_FALSE(CreateRegistry(path_.string()));
    EXPECT_FALSE(CreateRegistry(boost::filesystem::path()));
}

TEST_F(ARegistry, FailsToRegisterWhenItsDirectoryCannotBeMade)
{
    sandbox_.WriteFile(sandbox_.Under("/var/lib/orvex"), "a file, not a directory");
    auto registry = CreateRegistry(path_.string());
    // The handle is still given out, since the missing folder matters only once something is
    // written. Register then reports the failure by its result, and reading gives an empty list.
    ASSERT_TRUE(registry);
    EXPECT_FALSE(registry->Register("/usr/bin/x"));
    EXPECT_TRUE(registry->GetApplications().empty());
}

TEST_F(ARegistry, LosesNoEntryWhenProcessesRegisterAtOnce)
{
    constexpr int Processes = 8;
    constexpr int PerProcess = 60;
    std::vector<std::unique_ptr<OrvexTest::Background>> children;
    for (int p = 0; p < Processes; ++p) {
        // Each process has its own prefix, so all 480 paths differ and a lost entry cannot hide
        // behind a duplicate.
        children.push_back(std::make_unique<OrvexTest::Background>(std::vector<std::string> {
            Client.string(), "--register", std::to_string(PerProcess), "/apps/p" + std::to_string(p) + "-" }));
    }
    // The waiting starts only after all eight have been started, so that their registrations can
    // overlap.
    for (auto& child : children) {
        auto result = child->Wait(std::chrono::seconds(60));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->out, "failed: 0\n") << result->err;
    }
    auto registry = CreateRegistry(path_.string());
    ASSERT_TRUE(registry);
    const auto applications = registry->GetApplications();
    // The total rules out entries that are damaged or made up; the loop below then shows that each
    // expected path is there.
    EXPECT_EQ(applications.size(), std::size_t { Processes * PerProcess });
    for (int p = 0; p < Processes; ++p) {
        for (int n = 0; n < PerProcess; ++n) {
            const std::string path = "/apps/p" + std::to_string(p) + "-" + std::to_string(n);
            EXPECT_EQ(applications.count(path), 1u) << path;
        }
    }
}

// Readers may be anyone: a lock they hold on the registry itself, of either
// kind, keeps no process from registering.
TEST_F(ARegistry, RegistersWhileLocksAreHeldOnTheRegistryFile)
{
    auto registry = CreateRegistry(path_.string());
    // Creates the file, which the open below needs because it does not pass O_CREAT.
    ASSERT_TRUE(registry->Register("/usr/bin/first"));
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // flock and fcntl locks are separate kinds on Linux, so both are taken. Start and length stay
    // zero, which covers the whole file, and an F_OFD lock also requires l_pid to be zero.
    struct flock whole { };
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &whole), 0);

    OrvexTest::ProcessOptions options;
    // If Register waited for one of the locks, the time limit would end the child instead of
    // letting the test hang.
    options.timeout = std::chrono::seconds(60);
    auto result = OrvexTest::Run({ Client.string(), "--register", "3", "/usr/bin/while-locked-" }, options);
    ::close(fd);
    EXPECT_EQ(result.out, "failed: 0\n") << result.err;
    // One path from before the locks and three registered while they were held.
    EXPECT_EQ(Keys(*registry).size(), 4u);
}

// Said on standard error, and logging goes on.
TEST_F(ARegistry, RefusesToRegisterThroughALinkOrIntoSomethingElse)
{
    const fs::path victim = sandbox_.Root() / "victim";
    const fs::path dir = path_.parent_path();
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* said;
    };
    // The lock file is named after the registry with ".lock" added and stands beside it, so both
    // places are tried.
    const Case cases[] = {
        { "a link at the registry", [&] { fs::create_symlink(victim, path_); }, "refusing it: it is a symbolic link" },
        { "a FIFO at the registry", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0); },
            "refusing it: it is not a regular file" },
        { "a link at its lock file", [&] { fs::create_symlink(victim, dir / "logger-registry.lock"); },
            "refusing its lock file: it is a symbolic link" },
        { "a lock file others may open",
            [&] {
                sandbox_.WriteFile(dir / "logger-registry.lock", "");
                fs::permissions(dir / "logger-registry.lock", fs::perms(0644));
            },
            "refusing its lock file: others may open it" },
    };
    for (const Case& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        sandbox_.WriteFile(victim, "/usr/bin/precious\n");
        c.plant();
        // The carrier registers itself when it starts logging, as the daemon does.
        auto result = OrvexTest::Run({ Carrier.string(), "KelvoDaemon", "3", "logged all the same" });
        EXPECT_EQ(result.exitStatus, 0) << c.what;
        // The whole of standard error is compared, so the refusal must be said exactly once and
        // nothing else with it. The exit status above shows that the program did not fail because
        // of it.
        EXPECT_EQ(result.err, "logger registry: cannot register in " + path_.string() + ": " + c.said + "\n") << c.what;
        EXPECT_EQ(OrvexTest::Sandbox::ReadFile(victim), "/usr/bin/precious\n") << c.what;
    }
}

TEST_F(ARegistry, IsCreatedWithFixedModesWhateverTheUmask)
{
    // The two extremes: 0000 would let a mode come out too wide, 0077 would take away the access
    // of group and others.
    for (const mode_t umask : { 0000, 0077 }) {
        // Files that already exist keep their modes, so everything has to be created anew for each
        // umask.
        fs::remove_all(sandbox_.Under("/var"));
        const mode_t previous = ::umask(umask);
        // The result is kept and checked only after the umask is restored, because a failing
        // ASSERT leaves the test at once.
        const bool registered = CreateRegistry(path_.string())->Register("/usr/bin/x");
        ::umask(previous);
        ASSERT_TRUE(registered);
        auto mode = [](const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()); };
        for (const char* directory : { "/var", "/var/lib", "/var/lib/orvex" })
            EXPECT_EQ(mode(sandbox_.Under(directory)), 0755u) << directory << " umask " << umask;
        EXPECT_EQ(mode(path_), 0644u) << "every user's logger_dump reads it";
        // The lock file stays closed to others even though the registry is readable by everyone.
        EXPECT_EQ(mode(sandbox_.Under("/var/lib/orvex/logger-registry.lock")), 0600u);
    }
}

} // namespace

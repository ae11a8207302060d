// The registry of applications: what is registered comes back once, in key
// order, whatever bytes its path holds, and processes registering at the same
// time lose nothing.
#include "Orvex/LoggerPlatform.h"
#include "Orvex/LoggerRegistry.h"

#include "LoggerFixtures.h"
#include "Process.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Orvex::Logger::Factory::CreateRegistry;
using namespace OrvexTest::LoggerFixtures;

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
    fs::path path_ = sandbox_.Under("/var/lib/orvex/logger-registry");
};

TEST_F(ARegistry, LivesUnderTheRoot) { EXPECT_EQ(Orvex::Logger::Platform::GetRegistryPath().string(), path_.string()); }

TEST_F(ARegistry, ListsNothingAndCreatesNothingBeforeTheFirstRegistration)
{
    auto registry = CreateRegistry(path_.string());
    ASSERT_TRUE(registry);
    EXPECT_TRUE(registry->GetApplications().empty());
    EXPECT_FALSE(fs::exists(sandbox_.Under("/var")));
}

TEST_F(ARegistry, ListsEveryRegisteredPathOnceInKeyOrder)
{
    auto registry = CreateRegistry(path_.string());
    ASSERT_TRUE(registry);
    const std::vector<std::string> paths { "/usr/bin/b", "/usr/bin/a", "/usr/bin/b", "/opt/with space/x", "/odd/100%/x",
        "/odd/line\nfeed", "/odd/\xff\xfe-not-utf8", "/odd/%41", "", "/odd/tab\there" };
    for (const std::string& path : paths)
        EXPECT_TRUE(registry->Register(path)) << path;

    // A second handle reads what the first wrote.
    auto again = CreateRegistry(path_.string());
    std::vector<std::string> expected { "", "/odd/%41", "/odd/100%/x", "/odd/line\nfeed", "/odd/tab\there",
        "/odd/\xff\xfe-not-utf8", "/opt/with space/x", "/usr/bin/a", "/usr/bin/b" };
    EXPECT_EQ(Keys(*again), expected);
}

TEST_F(ARegistry, SkipsALineCutShortAndKeepsRegistering)
{
    sandbox_.WriteFile(path_, "/usr/bin/whole\n/bad/%4\n/usr/bin/cut-sh");
    auto registry = CreateRegistry(path_.string());
    ASSERT_TRUE(registry);
    EXPECT_EQ(Keys(*registry), std::vector<std::string> { "/usr/bin/whole" });
    EXPECT_TRUE(registry->Register("/usr/bin/next"));
    EXPECT_EQ(Keys(*registry), (std::vector<std::string> { "/usr/bin/next", "/usr/bin/whole" }));
}

TEST_F(ARegistry, IsNotOpenedWhereSomethingElseStands)
{
    fs::create_directories(path_);
    EXPECT_FALSE(CreateRegistry(path_.string()));
    EXPECT_FALSE(CreateRegistry(boost::filesystem::path()));
}

TEST_F(ARegistry, FailsToRegisterWhenItsDirectoryCannotBeMade)
{
    sandbox_.WriteFile(sandbox_.Under("/var/lib/orvex"), "a file, not a directory");
    auto registry = CreateRegistry(path_.string());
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
        children.push_back(std::make_unique<OrvexTest::Background>(std::vector<std::string> {
            Client.string(), "--register", std::to_string(PerProcess), "/apps/p" + std::to_string(p) + "-" }));
    }
    for (auto& child : children) {
        auto result = child->Wait(std::chrono::seconds(60));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->out, "failed: 0\n") << result->err;
    }
    auto registry = CreateRegistry(path_.string());
    ASSERT_TRUE(registry);
    const auto applications = registry->GetApplications();
    EXPECT_EQ(applications.size(), std::size_t { Processes * PerProcess });
    for (int p = 0; p < Processes; ++p) {
        for (int n = 0; n < PerProcess; ++n) {
            const std::string path = "/apps/p" + std::to_string(p) + "-" + std::to_string(n);
            EXPECT_EQ(applications.count(path), 1u) << path;
        }
    }
}

} // namespace

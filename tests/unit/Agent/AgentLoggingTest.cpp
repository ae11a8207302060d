/*
 * Checks how the agent derives its log directory and logger configuration from environment
 * variables, and how the placeholder in that configuration is filled in. The directory tests walk
 * through tables of cases and set the variables anew for each one; the configuration tests parse
 * the expanded JSON and compare single values. The configuration to be installed is read from the
 * source tree, so an edit there can fail a test here.
 */
#include "AgentLogging.h"

#include "Sandbox.h"
#include "ScopedEnv.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

using OrvexTest::ScopedEnv;

namespace {

// Malformed text makes the extraction throw, which fails the calling test.
Json::Value Parse(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    in >> value;
    return value;
}

TEST(TheAgentsLogging, KeepsItsLogInTheUsersStateDirectory)
{
    ScopedEnv home("HOME", "/home/ada");
    struct Case {
        // nullopt means the variable is unset, a case of its own beside the empty string; both
        // fall back to HOME.
        std::optional<std::string> stateHome;
        const char* expected;
    };
    const Case cases[] = {
        { "/var/state/ada", "/var/state/ada" },
        { std::nullopt, "/home/ada/.local/state" },
        { "relative/dir", "/home/ada/.local/state" }, // not absolute: ignored, as the XDG rules say
        { "", "/home/ada/.local/state" },
    };
    for (const Case& c : cases) {
        ScopedEnv state("XDG_STATE_HOME", c.stateHome);
        EXPECT_EQ(AgentLogging::StateDirectory(), fs::path(c.expected)) << c.stateHome.value_or("(unset)");
    }
}

// The facility puts log files under ORVEX_ROOT itself: a state directory
// already inside that root must not get it twice.
TEST(TheAgentsLogging, NamesItsStateDirectoryToTheFacilityRelativeToTheRoot)
{
    ScopedEnv home("HOME", "/home/ada");
    struct Case {
        std::optional<std::string> root;
        std::optional<std::string> stateHome;
        const char* expected;
    };
    // The root has to match whole path components, not text: "/tmp/rx/state" only shares a prefix
    // with "/tmp/r" and stays as it is, while a trailing slash or a "." makes no difference. A
    // state directory equal to the root becomes "/", and an empty root counts as none.
    const Case cases[] = {
        { std::nullopt, "/tmp/r/state", "/tmp/r/state" },
        { "", "/tmp/r/state", "/tmp/r/state" },
        { "/tmp/r", "/tmp/r/state", "/state" },
        { "/tmp/r/", "/tmp/r/./state", "/state" },
        { "/tmp/r", "/tmp/r", "/" },
        { "/tmp/r", "/tmp/rx/state", "/tmp/rx/state" },
        { "/tmp/r", "/var/state", "/var/state" },
        { "/tmp/r", std::nullopt, "/home/ada/.local/state" },
    };
    for (const Case& c : cases) {
        ScopedEnv root("ORVEX_ROOT", c.root);
        ScopedEnv state("XDG_STATE_HOME", c.stateHome);
        EXPECT_EQ(AgentLogging::StateDirectoryForLogging(), fs::path(c.expected))
            << c.root.value_or("(unset)") << " " << c.stateHome.value_or("(unset)");
    }
}

TEST(TheAgentsLogging, ExpandsThePlaceholderOfFileWritersOnly)
{
    // In the "fixed" writer the placeholder stands after "/var/log/x" and must survive; only the
    // one that opens a path is replaced.
    const std::string document = R"({
        "writers" : {
            "file" : { "file" : "${XDG_STATE_HOME}/orvex/orvexkelvoagent.log", "max_size" : 10, "max_files" : 2 },
            "fixed" : { "file" : "/var/log/x${XDG_STATE_HOME}.log", "max_size" : 10, "max_files" : 2 },
            "console" : { "file" : "stderr" }
        },
        "contexts" : { "KelvoAgent" : { "level" : 3, "writer" : "file" } }
    })";
    std::optional<std::string> expanded = AgentLogging::Expand(document, "/home/ada/.local/state");
    ASSERT_TRUE(expanded);
    Json::Value root = Parse(*expanded);
    EXPECT_EQ(root["writers"]["file"]["file"].asString(), "/home/ada/.local/state/orvex/orvexkelvoagent.log");
    EXPECT_EQ(root["writers"]["fixed"]["file"].asString(), "/var/log/x${XDG_STATE_HOME}.log");
    EXPECT_EQ(root["writers"]["console"]["file"].asString(), "stderr");
    EXPECT_EQ(root["contexts"]["KelvoAgent"]["level"].asInt(), 3);

    // Text that does not parse and JSON whose top level is not an object both give no result.
    EXPECT_FALSE(AgentLogging::Expand("not json", "/s"));
    EXPECT_FALSE(AgentLogging::Expand("[1, 2]", "/s"));
}

TEST(TheAgentsLogging, InstallsLevel3ForKelvoAgentInAPerUserFile)
{
    std::optional<std::string> expanded = AgentLogging::Expand(
        OrvexTest::Sandbox::ReadFile(ORVEX_SOURCE_DIR "/packaging/agent/orvexkelvoagent-logger.json"), "/st");
    ASSERT_TRUE(expanded);
    Json::Value root = Parse(*expanded);
    const Json::Value& agent = root["contexts"]["KelvoAgent"];
    EXPECT_EQ(agent["level"].asInt(), 3);
    EXPECT_EQ(root["writers"][agent["writer"].asString()]["file"].asString(), "/st/orvex/orvexkelvoagent.log");
    // Each context has to name a writer defined in the same document.
    for (const std::string& name : root["contexts"].getMemberNames()) {
        EXPECT_TRUE(name.starts_with("Kelvo")) << name;
        EXPECT_TRUE(root["writers"].isMember(root["contexts"][name]["writer"].asString())) << name;
    }
}

TEST(TheAgentsLogging, PrefersTheUsersOwnConfiguration)
{
    // With false the sandbox leaves ORVEX_ROOT alone and only supplies a directory for the user's
    // configuration.
    OrvexTest::Sandbox sandbox(false);
    ScopedEnv config("XDG_CONFIG_HOME", (sandbox.Root() / "config").string());
    // The ".." stays in the expected path because fs::path compares component by component without
    // normalising.
    const fs::path installed = fs::path("/opt/agent/bin") / ".." / "Resources" / AgentLogging::ConfigurationName;
    EXPECT_EQ(AgentLogging::ConfigurationFile("/opt/agent/bin"), installed);

    const fs::path own = sandbox.Root() / "config" / "orvex" / AgentLogging::ConfigurationName;
    sandbox.WriteFile(own, "{}");
    EXPECT_EQ(AgentLogging::ConfigurationFile("/opt/agent/bin"), own);
}

} // namespace

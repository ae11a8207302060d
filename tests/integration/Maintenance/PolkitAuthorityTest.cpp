// The polkit authority against python3-dbusmock's polkitd on a private bus,
// and its pkexec launch with stand-ins for pkexec and the helper.
#include "OrvexSystem/PolkitAuthority.h"
#include "PolkitMock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace OrvexSystem;

namespace {

constexpr const char* Action = "com.orvex.kelvocore.maintenance";

class PolkitAuthorityTest : public ::testing::Test {
protected:
    // Grants through a fresh reference; frees it.
    std::int32_t Check()
    {
        AuthorizationRef reference = nullptr;
        EXPECT_EQ(authority_.Create(&reference), AuthorizationStatus::Success);
        std::int32_t status = authority_.CopyRights(reference);
        authority_.Free(reference);
        return status;
    }

    // Declared before authority_, so the private bus and the mock are there before the authority
    // is built and go away after it.
    PolkitMock polkit_;
    // The tests on this fixture check and free but don't launch, so helper and pkexec may be paths
    // that don't exist.
    PolkitAuthority authority_ { { Action, "/nonexistent/helper", "/nonexistent/pkexec" } };
};

// Looks for the parts of the request in the mock's log, in the form dbusmock prints them. The
// D-Bus types are part of that text: the pid is a UInt32 and the uid an Int32.
TEST_F(PolkitAuthorityTest, AsksForOurActionForThisProcessWithInteractionAllowed)
{
    polkit_.SetAllowed({ Action });
    EXPECT_EQ(Check(), AuthorizationStatus::Success);
    std::string log = polkit_.Log();
    EXPECT_NE(log.find("CheckAuthorization"), std::string::npos) << log;
    EXPECT_NE(log.find("dbus.String('unix-process')"), std::string::npos) << log;
    // The comma after the number ends it, so pid 123 doesn't match a logged 1234.
    EXPECT_NE(log.find("dbus.String('pid'): dbus.UInt32(" + std::to_string(::getpid()) + ","), std::string::npos)
        << log;
    EXPECT_NE(log.find("dbus.String('uid'): dbus.Int32(" + std::to_string(::getuid()) + ","), std::string::npos) << log;
    // Action id, no details, flags 1 (AllowUserInteraction), no cancellation id.
    EXPECT_NE(log.find(std::string(" \"") + Action + "\" {} 1 \"\""), std::string::npos) << log;
}

TEST_F(PolkitAuthorityTest, TellsDeniedCancelledNoAgentAndFailedApart)
{
    polkit_.SetAllowed({ "org.example.other" });
    EXPECT_EQ(Check(), AuthorizationStatus::Denied);

    polkit_.AddMethod(
        "CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", "ret = (False, False, {'polkit.dismissed': 'true'})");
    EXPECT_EQ(Check(), AuthorizationStatus::Canceled);

    // What polkitd answers, interaction allowed, when the session has no
    // authentication agent: not authorized, but a challenge.
    polkit_.AddMethod("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", "ret = (False, True, {})");
    EXPECT_EQ(Check(), AuthorizationStatus::NoAuthenticationAgent);

    polkit_.AddMethod("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})",
        "raise dbus.exceptions.DBusException('broken', name='org.freedesktop.PolicyKit1.Error.Failed')");
    EXPECT_EQ(Check(), AuthorizationStatus::Failed);
}

TEST_F(PolkitAuthorityTest, FreeingRevokesTheAuthorizationPolkitKept)
{
    polkit_.AddMethod("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})",
        "ret = (True, False, {'polkit.temporary_authorization_id': 'tmpauthz7'})");
    AuthorizationRef reference = nullptr;
    ASSERT_EQ(authority_.Create(&reference), AuthorizationStatus::Success);
    ASSERT_EQ(authority_.CopyRights(reference), AuthorizationStatus::Success);
    // The template has no revocation: the call fails, and the reference is gone all the same.
    EXPECT_EQ(authority_.Free(reference), AuthorizationStatus::Failed);

    polkit_.AddMethod("RevokeTemporaryAuthorizationById", "s", "", "");
    // The failed Free has already disposed of the first reference, so the variable can take a new
    // one, and the first must not be freed again.
    ASSERT_EQ(authority_.Create(&reference), AuthorizationStatus::Success);
    ASSERT_EQ(authority_.CopyRights(reference), AuthorizationStatus::Success);
    EXPECT_EQ(authority_.Free(reference), AuthorizationStatus::Success);
    // Checks that the id in the revocation is the one the reply gave, not merely that something
    // was revoked.
    EXPECT_NE(polkit_.Log().find("RevokeTemporaryAuthorizationById \"tmpauthz7\""), std::string::npos) << polkit_.Log();
}

TEST(PolkitAuthority, CreationFailsWithoutTheSystemBus)
{
    OrvexTest::Sandbox scratch(false);
    std::string address = "unix:path=" + (scratch.Root() / "no-bus").string();
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied, because setenv may invalidate the text getenv pointed to. Afterwards previous serves
    // just to tell whether the variable was set.
    std::string saved = previous ? previous : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    // Construction doesn't report the missing bus; the failure shows at Create, which must leave
    // the reference null.
    PolkitAuthority authority({ Action, "/nonexistent/helper" });
    AuthorizationRef reference = nullptr;
    EXPECT_EQ(authority.Create(&reference), AuthorizationStatus::Failed);
    EXPECT_EQ(reference, nullptr);
    // An unset variable is restored as unset, not as an empty one, so later tests in this process
    // find what was there before.
    if (previous)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Launches through a pkexec replaced by a shell script, so the real chain of processes runs
// without a change of user.
class PolkitLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // pkexec's stand-in notes its arguments and runs them as it is.
        WriteProgram(
            "pkexec", "printf '%s\\n' \"$@\" > '" + (scratch_.Root() / "pkexec-args").string() + "'\nexec \"$@\"");
        // A status unlike the usual 0, 1 and 127, so the test can tell that the helper's own
        // status came through.
        WriteProgram("helper", "exit 3");
        ASSERT_EQ(authority_.Create(&reference_), AuthorizationStatus::Success);
    }
    void TearDown() override { authority_.Free(reference_); }

    void WriteProgram(const std::string& name, const std::string& body)
    {
        auto path = scratch_.Root() / name;
        scratch_.WriteFile(path, "#!/bin/sh\n" + body + "\n");
        // The file must be executable, since it is started as a program by its path.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::string In(const char* name) const { return (scratch_.Root() / name).string(); }

    PolkitMock polkit_; // a bus for the reference
    OrvexTest::Sandbox scratch_ { false };
    // In() reads scratch_ while the members are being built, so scratch_ has to be declared above.
    // The two programs are written later, in SetUp; here just their paths are handed over.
    PolkitAuthority authority_ { { Action, In("helper"), In("pkexec") } };
    AuthorizationRef reference_ = nullptr;
};

TEST_F(PolkitLaunch, StartsTheHelperThroughPkexecAsAChildToWaitFor)
{
    pid_t child = -1;
    ASSERT_EQ(authority_.ExecuteWithPrivileges(reference_, "/bin/sh", { "-c", "/some/script" }, &child),
        AuthorizationStatus::Success);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The shell and its -c are not passed on. pkexec gets the helper and the script's path, one
    // per line in the file.
    EXPECT_EQ(OrvexTest::Sandbox::ReadFile(In("pkexec-args")), In("helper") + "\n/some/script\n");
}

// One form of launch is accepted: /bin/sh, -c and a single script. Each row departs from it in one
// point: another shell, a missing -c, an argument too many, another option.
TEST_F(PolkitLaunch, RefusesAnyOtherLaunchAndReportsAFailedStart)
{
    struct Case {
        std::string tool;
        std::vector<std::string> arguments;
    };
    const Case refused[] = {
        { "/bin/bash", { "-c", "/some/script" } },
        { "/bin/sh", { "/some/script" } },
        { "/bin/sh", { "-c", "/some/script", "extra" } },
        { "/bin/sh", { "-x", "/some/script" } },
    };
    for (const auto& [tool, arguments] : refused) {
        pid_t child = -1;
        EXPECT_EQ(authority_.ExecuteWithPrivileges(reference_, tool, arguments, &child),
            AuthorizationStatus::InvalidArguments)
            << tool;
        // A refused launch must leave the caller's pid alone, so nobody waits for a child that
        // doesn't exist.
        EXPECT_EQ(child, -1);
    }
    pid_t child = -1;
    EXPECT_EQ(authority_.ExecuteWithPrivileges(nullptr, "/bin/sh", { "-c", "/some/script" }, &child),
        AuthorizationStatus::InvalidArguments);

    // With its program gone, pkexec can't be started. That must come back from the call itself as
    // a failure, not as a child that ends at once. It stands last because the fixture's pkexec is
    // unusable afterwards.
    std::filesystem::remove(In("pkexec"));
    EXPECT_EQ(authority_.ExecuteWithPrivileges(reference_, "/bin/sh", { "-c", "/some/script" }, &child),
        AuthorizationStatus::Failed);
    EXPECT_EQ(child, -1);
}

} // namespace

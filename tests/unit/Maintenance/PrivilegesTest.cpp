// Administrator rights of one run, and the privileged shell run, over a fake
// authority.
#include "AppDelegate.h"
#include "AuthorizationExecute.h"
#include "FakeAuthority.h"

#include "Sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace OrvexSystem;
using Calls = std::vector<std::string>;

namespace {

// The file starts with a shebang line so it can be run by its path. The returned path doubles as
// the command line given to the shell.
std::string WriteScript(const OrvexTest::Sandbox& sandbox, const std::string& name, const std::string& body)
{
    auto path = sandbox.Root() / name;
    sandbox.WriteFile(path, "#!/bin/sh\n" + body + "\n");
    // The shell starts the file by its path, so the execute bit is required. Without it even "exit
    // 0" would come back as a failure.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

} // namespace

TEST(AcquirePrivileges, GrantsOnceAndAsksNoMoreInTheRun)
{
    FakeAuthority authority;
    AppDelegate delegate(authority);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(delegate.acquirePrivileges());
    EXPECT_TRUE(delegate.acquirePrivileges());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(delegate.authorization(), nullptr);
    EXPECT_EQ(authority.Calls(), (Calls { "Create", "CopyRights" }));
}

TEST(AcquirePrivileges, RefusalFreesTheReferenceAndTheNextCallAsksAgain)
{
    // Both refusals must take the same path. A fresh authority and delegate per pass keep the call
    // logs separate.
    for (std::int32_t refusal : { AuthorizationStatus::Denied, AuthorizationStatus::Canceled }) {
        SCOPED_TRACE(refusal);
        FakeAuthority authority;
        // One entry scripts one answer, so the second acquisition further down is expected to
        // succeed.
        authority.copyRightsResults = { refusal };
        AppDelegate delegate(authority);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(delegate.acquirePrivileges());
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "AuthorizationCopyRights() failed: " + std::to_string(refusal) + "\n");
        EXPECT_EQ(delegate.authorization(), nullptr);
        EXPECT_EQ(authority.LiveReferences(), 0);

        EXPECT_TRUE(delegate.acquirePrivileges());
        // Free sits before the second Create: a refused reference is dropped and a new one is
        // made, not asked again.
        EXPECT_EQ(authority.Calls(), (Calls { "Create", "CopyRights", "Free", "Create", "CopyRights" }));
        delegate.releasePrivileges();
    }
}

// With no reference created there is nothing to ask rights for and nothing to free, so the log
// stops after Create.
TEST(AcquirePrivileges, FailedCreationAsksNothingAndHoldsNothing)
{
    FakeAuthority authority;
    authority.createResults = { AuthorizationStatus::Failed };
    AppDelegate delegate(authority);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(delegate.acquirePrivileges());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AuthorizationCreate() failed: -3\n");
    EXPECT_EQ(delegate.authorization(), nullptr);
    EXPECT_EQ(authority.Calls(), (Calls { "Create" }));
}

TEST(ReleasePrivileges, FreesOnceAndLeavesNothingHeldEvenWhenFreeingFails)
{
    FakeAuthority authority;
    AppDelegate delegate(authority);
    testing::internal::CaptureStdout();
    delegate.releasePrivileges(); // nothing held: no call, no message
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(authority.Calls().empty());

    ASSERT_TRUE(delegate.acquirePrivileges());
    // Set after the acquisition, so the failure meets the release below.
    authority.freeResults = { AuthorizationStatus::Failed };
    testing::internal::CaptureStdout();
    delegate.releasePrivileges();
    // The first release forgets the reference although freeing failed. This second one therefore
    // finds nothing held, which gives one message and one Free in total.
    delegate.releasePrivileges();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AuthorizationFree() failed: -3\n");
    EXPECT_EQ(delegate.authorization(), nullptr);
    EXPECT_EQ(authority.CountOf("Free"), 1);
}

// Two failures in one acquisition: the refusal is reported first, then the failed clean-up, and
// the caller still sees a plain false.
TEST(ReleasePrivileges, AFailingFreeAfterARefusalStillLeavesNothingHeld)
{
    FakeAuthority authority;
    authority.copyRightsResults = { AuthorizationStatus::Denied };
    authority.freeResults = { AuthorizationStatus::Failed };
    AppDelegate delegate(authority);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(delegate.acquirePrivileges());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "AuthorizationCopyRights() failed: -1\nAuthorizationFree() failed: -3\n");
    EXPECT_EQ(delegate.authorization(), nullptr);
}

// No rights are acquired beforehand. The check has to come before any window is made or the
// authority is called, hence the null controller and the empty log.
TEST(LaunchScriptOperation, WithoutRightsSaysNotAuthorizedAndRunsNothing)
{
    FakeAuthority authority;
    AppDelegate delegate(authority);
    testing::internal::CaptureStdout();
    delegate.launchScriptOperation(MaintenanceOperation::RepairScript(), MaintenanceOperation::RepairTitle());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not authorized\n");
    EXPECT_FALSE(delegate.busy());
    EXPECT_EQ(delegate.scriptOperationWindowController(), nullptr);
    EXPECT_TRUE(authority.Calls().empty());
}

// In the kill cases $$ is the script's own shell. The outer shell may report that as a signal
// death or as status 128 plus the signal number, such as 137 for KILL; both must give false.
TEST(ExecuteShellScript, IsTrueOnlyForANormalExitWithStatusZero)
{
    OrvexTest::Sandbox sandbox(false);
    struct Case {
        const char* body;
        bool expected;
    };
    const Case cases[] = {
        { "exit 0", true },
        { "exit 1", false },
        { "exit 7", false },
        { "kill -KILL $$", false },
        { "kill -TERM $$", false },
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        FakeAuthority authority;
        // The same file name is rewritten on every pass, so each case runs its own body.
        std::string script = WriteScript(sandbox, "script", body);
        OrvexSystem::AuthorizationRef reference = nullptr;
        ASSERT_EQ(authority.Create(&reference), 0);
        EXPECT_EQ(ExecuteShellScript(authority, script, reference), expected);
        // "/bin/sh", "-c" and the command line unchanged; the reference is not consumed.
        ASSERT_EQ(authority.Launches().size(), 1u);
        EXPECT_EQ(authority.Launches()[0].tool, "/bin/sh");
        EXPECT_EQ(authority.Launches()[0].arguments, (std::vector<std::string> { "-c", script }));
        // The reference is still live after the run, which leaves freeing it to the caller.
        EXPECT_EQ(authority.LiveReferences(), 1);
        authority.Free(reference);
    }
}

// The sleep lets the sibling end first with status 0. A wait for any child would pick up that
// status and wrongly return true for a script that exits with 1.
TEST(ExecuteShellScript, WaitsForItsOwnChildOnly)
{
    // Another child of the process ending first, successfully, says nothing
    // about the script.
    OrvexTest::Sandbox sandbox(false);
    FakeAuthority authority;
    std::string script = WriteScript(sandbox, "script", "sleep 0.3; exit 1");
    pid_t sibling = ::fork();
    ASSERT_GE(sibling, 0);
    // _exit leaves the forked copy at once, without running the test program's exit handlers a
    // second time.
    if (sibling == 0)
        ::_exit(0);
    OrvexSystem::AuthorizationRef reference = nullptr;
    ASSERT_EQ(authority.Create(&reference), 0);
    EXPECT_FALSE(ExecuteShellScript(authority, script, reference));
    int status = 0;
    // This returns the sibling's pid only if nobody has collected it yet; otherwise waitpid gives
    // -1.
    EXPECT_EQ(::waitpid(sibling, &status, 0), sibling);
    authority.Free(reference);
}

TEST(ExecuteShellScript, ALaunchFailureReturnsAtOnceWithoutWaiting)
{
    FakeAuthority authority;
    authority.launchResults = { AuthorizationStatus::Failed };
    // A child that outlives the call: waiting for any child would block on it.
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::sleep(5);
        ::_exit(0);
    }
    OrvexSystem::AuthorizationRef reference = nullptr;
    ASSERT_EQ(authority.Create(&reference), 0);
    EXPECT_FALSE(
        ExecuteShellScript(authority, "/Library/Frameworks/OrvexKelvoCore.framework/Support/repair", reference));
    // The launch was tried once and not repeated.
    EXPECT_EQ(authority.CountOf("Execute"), 1);
    // With WNOHANG, 0 means the child exists and is still running. The kill and the blocking wait
    // that follow keep it from outliving the test.
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other child was waited for";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    authority.Free(reference);
}

TEST(FakeAuthority, ItsScriptEndsWhenTheTestProcessIsKilled)
{
    // A test process killed while its script runs (a ctest timeout, say): the
    // script must not run on as an orphan.
    OrvexTest::Sandbox sandbox(false);
    const auto pidFile = sandbox.Root() / "script-pid";
    std::string script
        = WriteScript(sandbox, "script", "echo $$ > '" + pidFile.string() + "'\nwhile :; do sleep 0.05; done");
    pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        FakeAuthority authority;
        OrvexSystem::AuthorizationRef reference = nullptr;
        pid_t child = -1;
        if (authority.Create(&reference) != 0
            || authority.ExecuteWithPrivileges(reference, "/bin/sh", { "-c", script }, &child) != 0)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    pid_t scriptPid = 0;
    for (int i = 0; i < 500 && scriptPid == 0; ++i) {
        std::string written = OrvexTest::Sandbox::ReadFile(pidFile);
        if (!written.empty() && written.back() == '\n')
            scriptPid = std::stoi(written);
        else
            ::usleep(10000);
    }
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    ASSERT_GT(scriptPid, 0) << "the script did not start";

    // Gone, or a zombie waiting for whoever adopted it.
    auto running = [scriptPid] {
        std::string stat = OrvexTest::Sandbox::ReadFile("/proc/" + std::to_string(scriptPid) + "/stat");
        auto end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
    };
    for (int i = 0; i < 300 && running(); ++i)
        ::usleep(10000);
    EXPECT_FALSE(running()) << "the script of a killed test runs on";
    ::kill(scriptPid, SIGKILL);
}

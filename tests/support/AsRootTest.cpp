// The test support's runs as another user leave nothing behind, also when the
// run, or the test that started it, is killed before it can clean up.
#include "AsRoot.h"
#include "Sandbox.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Where the run as nobody notes the scratch folder it made.
constexpr const char* NoteVariable = "ORVEX_TEST_SANDBOX_NOTE";

TEST(ARunAsAnotherUser, LeavesNoScratchFolderBehindWhenItOrItsTestIsKilled)
{
    if (const char* note = std::getenv(NoteVariable); note != nullptr && ::geteuid() != 0) {
        // The run as nobody: a scratch folder, then killed before it can remove it.
        OrvexTest::Sandbox sandbox(false);
        std::ofstream(note) << sandbox.Root().string() << std::flush;
        ::raise(SIGKILL);
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may run a test as the user nobody";

    OrvexTest::Sandbox scratch(false);
    std::filesystem::permissions(scratch.Root(), std::filesystem::perms(0755));
    const auto note = scratch.Root() / "note";
    scratch.WriteFile(note, "");
    std::filesystem::permissions(note, std::filesystem::perms(0666));
    // What a test killed during such a run left: its run's folder, named
    // after it. The next run again removes it.
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0)
        ::_exit(0);
    ::waitpid(killed, nullptr, 0);
    const auto stale = std::filesystem::temp_directory_path() / ("orvex-rerun-" + std::to_string(killed) + "-test");
    OrvexTest::Sandbox(false).WriteFile(stale / "tmp/orvex-test-left/file", "left");
    ::setenv(NoteVariable, note.c_str(), 1);
    EXPECT_NONFATAL_FAILURE(
        OrvexTest::RunThisTestAsAnOrdinaryUser("its scratch folder belongs to another user"), "failed as");
    ::unsetenv(NoteVariable);

    const std::string left = OrvexTest::Sandbox::ReadFile(note);
    ASSERT_FALSE(left.empty()) << "the run as nobody made no scratch folder";
    EXPECT_FALSE(std::filesystem::exists(left)) << left << " is left behind";
    EXPECT_FALSE(std::filesystem::exists(stale)) << stale << " of a killed test is left behind";
    std::error_code ignored;
    std::filesystem::remove_all(left, ignored);
}

} // namespace

#include "AsRoot.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>
#include <thread>

#include "Process.h"

using namespace std::chrono_literals;

namespace OrvexTest {
namespace {

// Set in the environment of the test run again as root: its standard input
// is a pipe that the test process holds, and its end means that the test
// process is gone (a crash, a timeout), so the run as root ends too.
constexpr const char* WatchVariable = "ORVEX_TEST_ENDS_WITH_STDIN";

[[maybe_unused]] const bool Watching = [] {
    if (std::getenv(WatchVariable) == nullptr)
        return false;
    ::unsetenv(WatchVariable);
    std::thread([] {
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) { }
        // Its children end with it (Background and PrivateBus set their
        // parent-death signal).
        std::cerr << "the test process that ran this one as root is gone; ending" << std::endl;
        ::_exit(1);
    }).detach();
    return true;
}();

bool SudoWithoutPassword()
{
    if (::access("/usr/bin/sudo", X_OK) != 0)
        return false;
    ProcessOptions options;
    options.timeout = 20s;
    return Run({ "/usr/bin/sudo", "-n", "--", "/bin/true" }, options).exitStatus == 0;
}

} // namespace

namespace {

// Removes a folder that another user's run may have filled: as root
// directly, else through `sudo -n` for what root left in it.
void RemoveRunFolder(const std::filesystem::path& folder)
{
    std::error_code failed;
    std::filesystem::remove_all(folder, failed);
    if (!failed || ::geteuid() == 0)
        return;
    ProcessOptions options;
    options.timeout = 60s;
    Run({ "/usr/bin/sudo", "-n", "--", "/bin/rm", "-rf", "--one-file-system", "--", folder.string() }, options);
}

constexpr const char* RunFolderPrefix = "orvex-rerun-";

// Folders of runs again whose test process was killed before it could
// remove them: each is named after that process ("orvex-rerun-<pid>-..."),
// and belongs to its user.
void RemoveFoldersOfKilledTests()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(RunFolderPrefix, 0) != 0)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(RunFolderPrefix)));
        struct stat status { };
        if (pid <= 0 || ::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode)
            || status.st_uid != ::geteuid())
            continue;
        if (::kill(pid, 0) == 0 || errno == EPERM)
            continue; // its test still runs
        RemoveRunFolder(entry.path());
    }
}

// Runs the current test again, alone, through `prefix` (which ends in "--"),
// as `who` (`uid`, `gid`; -1 for root); its outcome becomes this test's.
void RunThisTestAgain(std::vector<std::string> command, const std::string& who, uid_t uid = -1, gid_t gid = -1)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) {
        ADD_FAILURE() << "a test runs itself again only from within its body";
        return;
    }
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    command.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    command.push_back("--gtest_filter=" + name);
    command.push_back("--gtest_color=no");

    // Its scratch folders (TMPDIR) go in a folder of this run's, removed
    // here however the run ended: a run killed, or ended by its watch, has no
    // time to remove its own. Should this process be killed meanwhile, the
    // next test that runs again removes it. The run makes its own
    // ORVEX_ROOT, not in ours.
    RemoveFoldersOfKilledTests();
    std::string folder = (std::filesystem::temp_directory_path()
        / (std::string(RunFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX"))
                             .string();
    if (::mkdtemp(folder.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a folder for the run as " << who;
        return;
    }
    const std::string temporary = folder + "/tmp";
    std::error_code made;
    std::filesystem::create_directory(temporary, made);
    if (made || (uid != static_cast<uid_t>(-1) && ::chown(temporary.c_str(), uid, gid) != 0)) {
        ADD_FAILURE() << "cannot make " << temporary << " for " << who;
        RemoveRunFolder(folder);
        return;
    }
    ::chmod(folder.c_str(), 0755); // the other user reaches its TMPDIR inside
    ProcessOptions options;
    options.env[WatchVariable] = std::string("1");
    options.env["TMPDIR"] = temporary;
    options.env["ORVEX_ROOT"] = std::nullopt;
    std::optional<ProcessResult> result;
    {
        Background child(command, options);
        while (!(result = child.Wait(24h))) { }
    }
    RemoveRunFolder(folder);
    const std::string output = result->out + result->err;
    std::cout << "--- " << name << " as " << who << ":\n" << output << "--- end of the run as " << who << std::endl;
    if (result->exitStatus != 0) {
        ADD_FAILURE() << name << " failed as " << who << " (exit status " << result->exitStatus << ", signal "
                      << result->signal << "); its output is above";
        return;
    }
    if (output.find("[  SKIPPED ] 1 test") != std::string::npos) {
        GTEST_SKIP() << "skipped as " << who << "; its output is above";
    }
    if (output.find("[  PASSED  ] 1 test.") == std::string::npos)
        ADD_FAILURE() << name << " did not run as " << who << "; its output is above";
}

} // namespace

void RunThisTestAsRoot(const std::string& why)
{
    if (!SudoWithoutPassword()) {
        GTEST_SKIP() << "needs root (" << why << "): run it as root, or where `sudo -n` works without a password";
    }
    // sudo keeps the environment (the sanitizers' options, the scratch
    // settings); setpriv ends the run as root if sudo itself is killed.
    RunThisTestAgain({ "/usr/bin/sudo", "-n", "--preserve-env", "--", "/usr/bin/setpriv", "--pdeathsig", "KILL", "--" },
        "root through sudo -n");
}

void RunThisTestAsAnOrdinaryUser(const std::string& why)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "needs an ordinary user (" << why << "): this system has no user nobody; run it as anyone";
    }
    RunThisTestAgain({ "/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                         "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--pdeathsig", "KILL", "--" },
        "the user nobody", nobody->pw_uid, nobody->pw_gid);
}

} // namespace OrvexTest

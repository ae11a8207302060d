/*
 * Plays the authorization service for tests: each service call takes mutex_, logs its name and
 * answers with the next status queued for it. Create and Free also keep a count of live
 * references, which shows a test whether one was left unfreed. A launch forks a real child and
 * hands its pid to the caller. The getters return copies made under the lock, so a test can look
 * while a worker thread is launching.
 */
#include "FakeAuthority.h"

#include <algorithm>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
struct FakeReference final : OrvexSystem::AuthorizationReference { };
} // namespace

// Callers hold mutex_ while a result is taken off its queue.
std::int32_t FakeAuthority::Next(std::deque<std::int32_t>& results)
{
    if (results.empty())
        return OrvexSystem::AuthorizationStatus::Success;
    std::int32_t result = results.front();
    results.pop_front();
    return result;
}

std::int32_t FakeAuthority::Create(OrvexSystem::AuthorizationRef* reference)
{
    std::lock_guard lock(mutex_);
    calls_.push_back("Create");
    std::int32_t status = Next(createResults);
    // On a queued failure the caller's reference is left untouched and nothing is counted.
    if (status == OrvexSystem::AuthorizationStatus::Success) {
        *reference = new FakeReference;
        ++liveReferences_;
    }
    return status;
}

std::int32_t FakeAuthority::CopyRights(OrvexSystem::AuthorizationRef)
{
    std::lock_guard lock(mutex_);
    calls_.push_back("CopyRights");
    return Next(copyRightsResults);
}

// The reference is deleted and uncounted even when a failure is queued; the status only changes
// what the caller is told.
std::int32_t FakeAuthority::Free(OrvexSystem::AuthorizationRef reference)
{
    std::lock_guard lock(mutex_);
    calls_.push_back("Free");
    delete reference;
    --liveReferences_;
    return Next(freeResults);
}

std::int32_t FakeAuthority::ExecuteWithPrivileges(
    OrvexSystem::AuthorizationRef, const std::string& tool, const std::vector<std::string>& arguments, pid_t* child)
{
    std::string commandLine;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("Execute");
        // Recorded before the status is known, so refused launches are listed too.
        launches_.push_back({ tool, arguments });
        std::int32_t status = Next(launchResults);
        if (status != OrvexSystem::AuthorizationStatus::Success)
            return status;
        // The second argument is the command line and the key into scripts; one without a mapping
        // runs as given.
        commandLine = arguments.size() > 1 ? arguments[1] : std::string();
        if (auto mapped = scripts.find(commandLine); mapped != scripts.end())
            commandLine = mapped->second;
        // The shell becomes the script, keeping the parent-death signal below
        // (a child the shell forked would not have it).
        commandLine = "exec " + commandLine;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0)
        return OrvexSystem::AuthorizationStatus::Failed;
    if (pid == 0) {
        // The script ends with the test, also when the test is killed: the
        // thread that forked it waits for it, so it outlives the script
        // unless the process goes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, its death signal will never come; a changed
        // parent pid reveals that.
        if (::getppid() != parent)
            ::_exit(127);
        ::execl(tool.c_str(), tool.c_str(), "-c", commandLine.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    *child = pid;
    // Success means the fork worked. A shell that cannot be started shows up later, as the child's
    // exit code 127.
    return OrvexSystem::AuthorizationStatus::Success;
}

std::vector<std::string> FakeAuthority::Calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

int FakeAuthority::CountOf(const std::string& call) const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

std::vector<FakeAuthority::Launch> FakeAuthority::Launches() const
{
    std::lock_guard lock(mutex_);
    return launches_;
}

int FakeAuthority::LiveReferences() const
{
    std::lock_guard lock(mutex_);
    return liveReferences_;
}

// Clears the call names only; launches and the live reference count stay.
void FakeAuthority::ClearCalls()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
}

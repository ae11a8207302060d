#include "AuthorizationExecute.h"

#include <cerrno>
#include <sys/wait.h>
#include <syslog.h>

bool ExecuteShellScript(
    OrvexSystem::Authority& authority, const std::string& commandLine, OrvexSystem::AuthorizationRef authorization)
{
    pid_t child = -1;
    std::int32_t status = authority.ExecuteWithPrivileges(authorization, "/bin/sh", { "-c", commandLine }, &child);
    if (status != OrvexSystem::AuthorizationStatus::Success) {
        syslog(LOG_ERR, "AuthorizationExecuteWithPrivileges failed with %d", static_cast<int>(status));
        return false;
    }

    // The launch names its child, so only that child is waited for; other
    // children of the process are left alone.
    int termination = 0;
    pid_t ended;
    do
        ended = ::waitpid(child, &termination, 0);
    while (ended < 0 && errno == EINTR);
    return ended > 0 && WIFEXITED(termination) && WEXITSTATUS(termination) == 0;
}

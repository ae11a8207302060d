/*
 * Compares the single argument with the permitted scripts and, on a match, replaces this process
 * with a shell.
 */
#include "PrivilegedScript.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
constexpr int RefusedStatus = 126; // the shell's "cannot execute"
constexpr int NoShellStatus = 127;
} // namespace

int RunPrivilegedScript(std::span<const char* const> arguments, std::span<const char* const> allowed)
{
    if (arguments.size() != 1 || arguments[0] == nullptr) {
        std::fprintf(stderr, "orvex-maintenance-helper: expected one script path\n");
        return RefusedStatus;
    }
    const char* script = arguments[0];
    bool permitted = false;
    for (const char* path : allowed)
        permitted = permitted || std::strcmp(path, script) == 0;
    if (!permitted) {
        std::fprintf(stderr, "orvex-maintenance-helper: refusing to run %s\n", script);
        return RefusedStatus;
    }
    const char* argv[] = { "/bin/sh", "-c", script, nullptr };
    ::execv("/bin/sh", const_cast<char* const*>(argv));
    // Reached only after execv() has failed, as a successful call does not return.
    std::fprintf(stderr, "orvex-maintenance-helper: cannot start /bin/sh: %s\n", std::strerror(errno));
    return NoShellStatus;
}

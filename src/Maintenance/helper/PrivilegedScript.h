// The core of the helper that pkexec starts as root: it runs one of a fixed
// list of scripts through "/bin/sh -c" and refuses anything else.
#pragma once

#include <span>

// `arguments`: the helper's arguments after its own name; exactly one, an
// entry of `allowed` compared whole. On a match the process becomes
// "/bin/sh -c <script>", so the script's exit status (or signal) is the
// helper's. Otherwise, or when the shell cannot be started, writes why to
// standard error and returns the exit status to end with.
int RunPrivilegedScript(std::span<const char* const> arguments, std::span<const char* const> allowed);

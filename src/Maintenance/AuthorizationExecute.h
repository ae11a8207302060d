// Runs a shell command line as root with an authorization already granted,
// and waits for it.
#pragma once

#include "OrvexSystem/Authority.h"

#include <string>

// Starts "/bin/sh -c <commandLine>" as root through `authority` with the
// right `authorization` holds (not consumed, not freed) and blocks until the
// shell ends. True exactly when it started and exited normally with status 0.
// A failed start is written to the system log.
bool ExecuteShellScript(
    OrvexSystem::Authority& authority, const std::string& commandLine, OrvexSystem::AuthorizationRef authorization);

// The maintenance application started from the uninstall offer: the agent
// does not wait for it, but watches its end from the event loop, and when it
// ends without having uninstalled anything (rights refused, cancelled or not
// available, an unexpected end) tells the person with a desktop notification,
// or with a window of its own where the session has no notification server.
#pragma once

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace UninstallLaunch {

// Starts "/bin/sh -c <command>" as a child of the agent, in the background:
// returns at once. Main thread only (its end is seen by the main event
// loop). When it cannot be started the person is told at once.
void Start(const std::string& command);

// What Start runs: "/bin/sh -c <command>"; in a service of the user's service
// manager (INVOCATION_ID set), through systemd-run as a service of that
// manager, outside the agent's sandbox, systemd-run waiting for it.
std::vector<std::string> CommandLine(const std::string& command);
// Tests only: the systemd-run to use.
void SetServiceManagerRunForTesting(std::string path);

struct Message {
    QString summary;
    QString body;
};
// What the person is told when the application ended with `exitStatus`
// (MaintenanceExitStatus; -1 when it was ended by `signal`), or could not be
// started (`startError` set): nothing when it ran its operation.
std::optional<Message> MessageForEnd(int exitStatus, int signal, const QString& startError = {});

} // namespace UninstallLaunch

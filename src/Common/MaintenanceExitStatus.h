// The maintenance application's exit status, which the agent reads when it
// started the application from its uninstall offer: whether the operation
// ran, and if not, why nothing was changed.
#pragma once

namespace MaintenanceExitStatus {

// The operation ran (whatever its script's outcome: the window showed it),
// or the application was used from its welcome window.
inline constexpr int Ran = 0;
// A keyword start whose administrator rights were not granted: nothing ran.
inline constexpr int RightsRefused = 2; // the rights were refused
inline constexpr int RightsCancelled = 3; // the authentication was cancelled
inline constexpr int RightsUnavailable = 4; // no authorization service could be asked
inline constexpr int NoAuthenticationAgent = 5; // nothing in the session could ask for the password

} // namespace MaintenanceExitStatus

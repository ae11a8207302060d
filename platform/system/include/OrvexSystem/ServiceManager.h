// Start-up and shut-down notices to the service manager (systemd's
// Type=notify protocol). Harmless when the process was not started by one.
#pragma once

namespace OrvexSystem::ServiceManager {

void NotifyReady(); // the services run
void NotifyStopping(); // the process is on its way out

} // namespace OrvexSystem::ServiceManager

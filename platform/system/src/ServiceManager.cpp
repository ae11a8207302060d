#include "OrvexSystem/ServiceManager.h"

#include <systemd/sd-daemon.h>

namespace OrvexSystem::ServiceManager {

// Without $NOTIFY_SOCKET there is no service manager to tell, and a failure is
// of no use to the caller, who goes on either way.
void NotifyReady() { sd_notify(0, "READY=1"); }
void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

} // namespace OrvexSystem::ServiceManager

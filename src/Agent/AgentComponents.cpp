// The platform's own session monitor, services and uninstall offer.
#include "Agent.h"
#include "AutoUninstaller.h"

// Only stores the functions; nothing is created or enabled until Agent::Run calls them. The pen
// manager's gets its HIDMode there, once the driver setting has been read.
Agent::Components Agent::PlatformComponents()
{
    Components components;
    components.createSessionMonitor = OrvexOS::SessionMonitor::Create;
    components.createInkRouter = OrvexInkRouter::CreateInkRouterService;
    components.createMappingManager = OrvexMappingManager::Create;
    components.createPenManager = OrvexPenManager::Create;
    components.enableUninstallOffer = AutoUninstallerEnable;
    components.disableUninstallOffer = AutoUninstallerDisable;
    return components;
}

/*
 * Forwards the daemon's host requests to the application registry it owns and to the system's
 * notification and service manager helpers. A client lookup passes through the registry in steps:
 * scheme to handlers, handler to copies, copy to reachability.
 */
#include "SystemDaemonHost.h"

#include "OrvexSystem/ServiceManager.h"
#include "OrvexSystem/SystemNotification.h"

SystemDaemonHost::SystemDaemonHost()
    : registry_(std::make_unique<OrvexSystem::ApplicationRegistry>())
{
}

SystemDaemonHost::SystemDaemonHost(std::unique_ptr<OrvexSystem::ApplicationRegistry> registry)
    : registry_(std::move(registry))
{
}

std::optional<std::vector<std::string>> SystemDaemonHost::CopyAllHandlersForURLScheme(const std::string& scheme)
{
    return registry_->HandlersForURLScheme(scheme);
}

std::optional<std::vector<std::string>> SystemDaemonHost::CopyApplicationURLsForHandler(const std::string& handler)
{
    auto copies = registry_->ApplicationCopies(handler);
    if (!copies)
        return std::nullopt;
    std::vector<std::string> urls;
    urls.reserve(copies->size());
    // The registry's order is kept, because the daemon stops counting a handler's copies at the
    // first unreachable one. An empty list stays an empty list, distinct from nullopt.
    for (const auto& copy : *copies)
        urls.push_back(copy.string());
    return urls;
}

bool SystemDaemonHost::ResourceIsReachable(const std::string& url) { return registry_->IsReachable(url); }

// A notification that cannot reach a bus is dropped; the daemon goes on.
void SystemDaemonHost::PostNotification(const char* name) { OrvexSystem::PostSystemNotification(name); }

void SystemDaemonHost::NotifyReady() { OrvexSystem::ServiceManager::NotifyReady(); }
void SystemDaemonHost::NotifyStopping() { OrvexSystem::ServiceManager::NotifyStopping(); }

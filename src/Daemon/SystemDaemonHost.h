// The daemon's host on this machine: Desktop Entries for the client lookup,
// D-Bus signals on the system bus for notifications, systemd's notify protocol.
#pragma once

#include "DaemonHost.h"

#include "OrvexSystem/ApplicationRegistry.h"

#include <memory>

class SystemDaemonHost final : public DaemonHost {
public:
    // Looks for clients in the machine's applications directories.
    SystemDaemonHost();
    // Looks for clients through `registry`.
    explicit SystemDaemonHost(std::unique_ptr<OrvexSystem::ApplicationRegistry> registry);

    std::optional<std::vector<std::string>> CopyAllHandlersForURLScheme(const std::string& scheme) override;
    std::optional<std::vector<std::string>> CopyApplicationURLsForHandler(const std::string& handler) override;
    bool ResourceIsReachable(const std::string& url) override;
    void PostNotification(const char* name) override;
    void NotifyReady() override;
    void NotifyStopping() override;

private:
    std::unique_ptr<OrvexSystem::ApplicationRegistry> registry_;
};

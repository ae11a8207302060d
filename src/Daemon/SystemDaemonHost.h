// The daemon's host on this machine: Desktop Entries for the client lookup,
// D-Bus signals on the system bus for notifications, systemd's notify protocol.
#pragma once

#include "DaemonHost.h"

#include "OrvexSystem/ApplicationRegistry.h"

class SystemDaemonHost final : public DaemonHost {
public:
    std::optional<std::vector<std::string>> CopyAllHandlersForURLScheme(const std::string& scheme) override;
    std::optional<std::vector<std::string>> CopyApplicationURLsForHandler(const std::string& handler) override;
    bool ResourceIsReachable(const std::string& url) override;
    void PostNotification(const char* name) override;
    void NotifyReady() override;
    void NotifyStopping() override;

private:
    OrvexSystem::ApplicationRegistry registry_;
};

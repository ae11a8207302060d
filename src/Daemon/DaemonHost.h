// What the daemon asks of the host around it: the client lookup over the
// installed applications, the system-wide notifications and the service
// manager's start-up protocol. The product wires SystemDaemonHost; tests put
// fakes here.
#pragma once

#include <optional>
#include <string>
#include <vector>

class DaemonHost {
public:
    virtual ~DaemonHost() = default;

    // The applications that handle URL `scheme`; nullopt when none does.
    virtual std::optional<std::vector<std::string>> CopyAllHandlersForURLScheme(const std::string& scheme) = 0;
    // The locations of the installed copies of application `handler`; nullopt when none.
    virtual std::optional<std::vector<std::string>> CopyApplicationURLsForHandler(const std::string& handler) = 0;
    // True while the application at `url` is present.
    virtual bool ResourceIsReachable(const std::string& url) = 0;

    // Tells every observer in every user session; a post nobody can receive is dropped.
    virtual void PostNotification(const char* name) = 0;

    virtual void NotifyReady() = 0; // the services run
    virtual void NotifyStopping() = 0; // the daemon is on its way out
};

// The session monitor of libOrvexOS: tells its owner whether the login
// session this process belongs to is the active one on its seat.
#pragma once

#include <functional>
#include <memory>

#define ORVEX_OS_EXPORT __attribute__((visibility("default")))

namespace OrvexOS {

class ORVEX_OS_EXPORT SessionMonitor {
public:
    // Called with true when the session is active, false when it is not.
    using Callback = std::function<void(bool active)>;

    virtual ~SessionMonitor() = default;

    // A monitor of this process's session, not yet monitoring, or null when
    // the system bus or the session cannot be reached (logged under
    // "KelvoSessionMonitor"). The session is the one named by XDG_SESSION_ID,
    // else the one logind holds this process in, else the user's display
    // session (a systemd user service belongs to no session of its own).
    static std::shared_ptr<SessionMonitor> Create();

    // Reports the session's current state, then every change, on a thread
    // of the monitor's. False, with nothing reported, when the state cannot
    // be read or the monitor already runs.
    virtual bool Start(Callback callback) = 0;

    // Ends monitoring: once it returns, the callback is not called again. A
    // callback that is running is waited for (unless Stop is called from it).
    virtual void Stop() = 0;
};

} // namespace OrvexOS

// Observing the system notifications that the root daemon posts (see
// OrvexSystem/SystemNotification.h) in a Qt process: callbacks come on the
// main thread, for posts from root only.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace OrvexSystem {

class SystemNotificationCenter {
public:
    // `observer` as it was registered; `name` the notification's name.
    using Callback = void (*)(SystemNotificationCenter* center, void* observer, const std::string& name);

    // The process's centre, on the system bus (DBUS_SYSTEM_BUS_ADDRESS when
    // set). Main thread only, like everything below; the process needs a
    // QCoreApplication.
    static SystemNotificationCenter* Get();

    // Calls `callback` for every post of `name` by a root process from now
    // on. Registering the same observer and name again replaces the
    // callback. False when the bus cannot be reached.
    bool AddObserver(void* observer, Callback callback, const std::string& name);

    // No further call for `name` to `observer`, also for posts already received.
    void RemoveObserver(void* observer, const std::string& name);

    // Tests only: the Unix user whose posts count (root otherwise).
    static void SetTrustedSenderForTesting(uid_t uid);

    ~SystemNotificationCenter();

private:
    SystemNotificationCenter();
    SystemNotificationCenter(const SystemNotificationCenter&) = delete;
    SystemNotificationCenter& operator=(const SystemNotificationCenter&) = delete;

    struct State;
    std::unique_ptr<State> state_;
};

} // namespace OrvexSystem

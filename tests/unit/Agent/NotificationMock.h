// The freedesktop notification service played by python3-dbusmock's
// "notification_daemon" template on the bus DBUS_SESSION_BUS_ADDRESS names
// (an OrvexTest::PrivateBus), with the log of the notifications it got.
#pragma once

#include "Process.h"
#include "Sandbox.h"

#include <chrono>
#include <memory>
#include <string>

namespace OrvexTest {

class NotificationMock {
public:
    NotificationMock(); // waits until the mock owns org.freedesktop.Notifications

    // The mock's call log ("Notify" lines carry the arguments).
    std::string Log() const;
    int CountOfNotify() const;
    // Waits until `count` notifications have come; false on timeout.
    bool WaitForNotify(int count, std::chrono::milliseconds timeout) const;

private:
    Sandbox scratch_ { false };
    std::unique_ptr<Background> mock_;
};

} // namespace OrvexTest

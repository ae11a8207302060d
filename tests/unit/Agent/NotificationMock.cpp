/*
 * Runs python-dbusmock's notification template as a background process and judges what it received
 * by its log file. The constructor returns only after the bus reports an owner for the service
 * name, so notifications sent afterwards have a receiver. Counting reads the whole log again on
 * each call and keeps no state, and waiting is that count repeated every 20 ms.
 */
#include "NotificationMock.h"

#include <systemd/sd-bus.h>

#include <stdexcept>
#include <thread>

namespace OrvexTest {

NotificationMock::NotificationMock()
{
    mock_ = std::make_unique<Background>(std::vector<std::string> { "/usr/bin/python3", "-m", "dbusmock", "--session",
        "--template", "notification_daemon", "-l", (scratch_.Root() / "notifications.log").string() });
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        throw std::runtime_error("cannot reach the private session bus");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        sd_bus_message* reply = nullptr;
        int owned = 0;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", nullptr, &reply, "s", "org.freedesktop.Notifications")
            >= 0)
            sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        // A call that fails leaves owned at 0, so it counts as "not yet" and is tried again until
        // the deadline.
        if (owned)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            sd_bus_flush_close_unref(bus);
            throw std::runtime_error("the notification service mock did not start: " + mock_->Err());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sd_bus_flush_close_unref(bus);
}

std::string NotificationMock::Log() const
{
    const auto log = scratch_.Root() / "notifications.log";
    // No log file yet reads as an empty log, which counts as 0 notifications.
    return std::filesystem::exists(log) ? Sandbox::ReadFile(log) : std::string();
}

int NotificationMock::CountOfNotify() const
{
    const std::string log = Log();
    int count = 0;
    for (auto at = log.find(" Notify "); at != std::string::npos; at = log.find(" Notify ", at + 1))
        ++count;
    return count;
}

bool NotificationMock::WaitForNotify(int count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count comes before the deadline check, so notifications already logged satisfy even a
    // zero timeout, and more than `count` will do.
    while (CountOfNotify() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace OrvexTest

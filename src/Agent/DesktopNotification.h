// Tells the person at the desktop something through the freedesktop
// notification service (org.freedesktop.Notifications on the session bus).
#pragma once

#include <QString>

#include <functional>

namespace DesktopNotification {

// Sends a notification with `summary` and `body` (plain text) from "Orvex
// Core", without waiting for the service. False when no session bus is
// reachable. When it cannot be shown (no session bus, no notification
// service, or the service answers with an error), that is logged and
// `notShown` runs on the main thread: at once without a bus, else once the
// answer has come.
bool Send(const QString& summary, const QString& body, std::function<void()> notShown = {});

} // namespace DesktopNotification

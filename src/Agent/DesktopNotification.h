// Tells the person at the desktop something through the freedesktop
// notification service (org.freedesktop.Notifications on the session bus).
#pragma once

#include <QString>

namespace DesktopNotification {

// Sends a notification with `summary` and `body` (plain text) from "Orvex
// Core", without waiting for the service. False when no session bus is
// reachable; a service that answers with an error is logged.
bool Send(const QString& summary, const QString& body);

} // namespace DesktopNotification

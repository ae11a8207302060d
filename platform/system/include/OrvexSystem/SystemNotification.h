// System-wide notifications without payload, posted by the root daemon and
// observed in every user session: a D-Bus signal on the system bus.
//
// On the wire a post of NAME is one broadcast signal
//     path       /com/orvex/KelvoCore
//     interface  com.orvex.KelvoCore.Notifications
//     member     Notification
//     signature  "s", argument 0 = NAME (e.g. "OrvexKelvoCoreClientsDisappeared")
// An observer matches
//     type='signal',path='/com/orvex/KelvoCore',
//     interface='com.orvex.KelvoCore.Notifications',member='Notification',arg0='NAME'
// and should accept it only from a sender whose Unix user is root
// (org.freedesktop.DBus.GetConnectionUnixUser on the message's sender): any
// local peer may emit a signal of this shape on the bus.
//
// The bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the system bus.
#pragma once

#include <string_view>

namespace OrvexSystem {

inline constexpr const char* NotificationObjectPath = "/com/orvex/KelvoCore";
inline constexpr const char* NotificationInterface = "com.orvex.KelvoCore.Notifications";
inline constexpr const char* NotificationMember = "Notification";

// Posts `name` to every observer on the system bus and returns once the signal
// has been handed to the bus. A post that cannot reach a bus is dropped: the
// result only says whether it was sent. Callable from any thread.
bool PostSystemNotification(std::string_view name);

} // namespace OrvexSystem

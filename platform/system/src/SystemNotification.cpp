#include "OrvexSystem/SystemNotification.h"

#include <systemd/sd-bus.h>

#include <mutex>
#include <string>

namespace OrvexSystem {

namespace {

// One connection kept for the process's life: a post every few seconds should
// not cost a new connection and its handshake each time. sd-bus connections
// are not thread-safe, so every use is under the mutex.
std::mutex connectionMutex;
sd_bus* connection = nullptr;

void DropConnection()
{
    if (connection != nullptr)
        connection = sd_bus_flush_close_unref(connection);
}

bool Emit(const std::string& name)
{
    if (connection == nullptr && sd_bus_open_system(&connection) < 0) {
        connection = nullptr;
        return false;
    }
    if (sd_bus_emit_signal(
            connection, NotificationObjectPath, NotificationInterface, NotificationMember, "s", name.c_str())
        < 0)
        return false;
    if (sd_bus_flush(connection) < 0)
        return false;
    // Nothing is read otherwise: consume what the bus sent us (its greeting,
    // NameAcquired) so unread messages never pile up in the socket.
    while (sd_bus_process(connection, nullptr) > 0) { }
    return true;
}

} // namespace

bool PostSystemNotification(std::string_view name)
{
    std::string text(name);
    std::lock_guard lock(connectionMutex);
    if (Emit(text))
        return true;
    // The bus may have restarted since the last post: try once on a new connection.
    DropConnection();
    if (Emit(text))
        return true;
    DropConnection();
    return false;
}

} // namespace OrvexSystem

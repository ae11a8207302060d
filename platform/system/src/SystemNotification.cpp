#include "OrvexSystem/SystemNotification.h"

#include "BusConnection.h"

#include <mutex>
#include <string>

namespace OrvexSystem {

namespace {

// One connection kept for the process's life: a post every few seconds should
// not cost a new connection and its handshake each time.
std::mutex connectionMutex;
Bus::Connection connection; // guarded by connectionMutex

// Sends one post on the kept connection, opening it first if need be.
bool Post(const std::string& name)
{
    if (connection.IsOpen())
        connection.Drain(); // what the bus sent since (Hello's reply, NameAcquired); closes it if the bus hung up
    std::string ignored;
    if (!connection.IsOpen() && !connection.Open(ignored))
        return false;
    return connection.Signal(NotificationObjectPath, NotificationInterface, NotificationMember, { name });
}

// A name the bus will carry: the bus drops any client that sends a string
// that is not valid UTF-8, so only printable ASCII is sent.
bool IsPostable(std::string_view name)
{
    if (name.empty() || name.size() > 255)
        return false;
    for (char c : name)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

} // namespace

bool PostSystemNotification(std::string_view name)
{
    if (!IsPostable(name))
        return false;
    const std::string text(name);
    std::lock_guard lock(connectionMutex);
    if (Post(text))
        return true;
    // The bus may have restarted since the last post: try once on a new connection.
    connection.Close();
    return Post(text);
}

} // namespace OrvexSystem

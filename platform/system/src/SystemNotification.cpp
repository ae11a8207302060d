#include "OrvexSystem/SystemNotification.h"

#include <systemd/sd-bus.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace OrvexSystem {

namespace {

using Clock = std::chrono::steady_clock;

// How long one post may take, the connection's handshake included: a bus that
// takes the connection and then never answers must not hold the poster.
constexpr std::chrono::seconds PostTimeout(2);

// One connection kept for the process's life: a post every few seconds should
// not cost a new connection and its handshake each time. sd-bus connections
// are not thread-safe, so every use is under the mutex.
std::mutex connectionMutex;
sd_bus* connection = nullptr; // guarded by connectionMutex

void DropConnection()
{
    if (connection != nullptr)
        connection = sd_bus_close_unref(connection);
}

// Runs the connection (its handshake, its writes, and dropping what the bus
// sends that nobody reads: Hello's reply, NameAcquired) until `done` holds;
// false once the bus fails or `deadline` passes first.
template <typename Done> bool RunUntil(Clock::time_point deadline, Done done)
{
    for (;;) {
        if (done())
            return true;
        int rc = sd_bus_process(connection, nullptr);
        if (rc < 0)
            return false;
        if (rc > 0)
            continue;
        if (done())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        rc = sd_bus_wait(connection, static_cast<uint64_t>(left));
        if (rc < 0 && rc != -EINTR)
            return false;
    }
}

bool Emit(const std::string& name)
{
    const auto deadline = Clock::now() + PostTimeout;
    if (connection == nullptr && sd_bus_open_system(&connection) < 0) {
        connection = nullptr;
        return false;
    }
    if (!RunUntil(deadline, [] { return sd_bus_is_ready(connection) > 0; }))
        return false;
    if (sd_bus_emit_signal(
            connection, NotificationObjectPath, NotificationInterface, NotificationMember, "s", name.c_str())
        < 0)
        return false;
    // Handed to the bus once nothing is left to write.
    return RunUntil(deadline, [] {
        const int events = sd_bus_get_events(connection);
        return events >= 0 && (events & POLLOUT) == 0;
    });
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

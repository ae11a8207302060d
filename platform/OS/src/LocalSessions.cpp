// OrvexOS::HasActiveLocalSession over logind's D-Bus API: ListSessions, then
// each of the user's sessions' Active and Remote properties.
#include "OrvexOS/LocalSessions.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "LogindBus.h"

namespace OrvexOS {

namespace {

using namespace Logind;

constexpr uint64_t CallTimeoutMicroseconds = 5 * 1000 * 1000;

std::mutex busMutex;
sd_bus* bus = nullptr; // guarded by busMutex

bool Property(sd_bus* connection, const std::string& path, const char* name, bool& value)
{
    BusError error;
    int flag = 0;
    const int r = sd_bus_get_property_trivial(
        connection, Service, path.c_str(), SessionInterface, name, &error.error, 'b', &flag);
    if (r < 0)
        return false;
    value = flag != 0;
    return true;
}

// The object paths of the user's sessions; false when logind cannot be asked.
bool SessionsOf(sd_bus* connection, uid_t uid, std::vector<std::string>& paths, std::string& failure)
{
    BusError error;
    Reply reply;
    int r = sd_bus_call_method(
        connection, Service, Path, ManagerInterface, "ListSessions", &error.error, &reply.message, "");
    if (r < 0) {
        failure = error.Text(r);
        return false;
    }
    r = sd_bus_message_enter_container(reply.message, 'a', "(susso)");
    if (r < 0) {
        failure = std::strerror(-r);
        return false;
    }
    const char *id, *name, *seat, *path;
    uint32_t owner;
    while ((r = sd_bus_message_read(reply.message, "(susso)", &id, &owner, &name, &seat, &path)) > 0)
        if (owner == uid)
            paths.emplace_back(path);
    if (r < 0) {
        failure = std::strerror(-r);
        return false;
    }
    return true;
}

} // namespace

std::optional<bool> HasActiveLocalSession(uid_t uid, std::string& error)
{
    std::lock_guard lock(busMutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bus == nullptr) {
            const int r = sd_bus_open_system(&bus);
            if (r < 0) {
                bus = nullptr;
                error = std::string("cannot connect to the system bus: ") + std::strerror(-r);
                return std::nullopt;
            }
            sd_bus_set_method_call_timeout(bus, CallTimeoutMicroseconds);
        }
        std::vector<std::string> paths;
        if (SessionsOf(bus, uid, paths, error)) {
            for (const auto& path : paths) {
                bool active = false, remote = true;
                if (Property(bus, path, "Active", active) && Property(bus, path, "Remote", remote) && active && !remote)
                    return true;
            }
            return false;
        }
        // The connection may have gone stale (the bus restarted): once more on a new one.
        bus = sd_bus_flush_close_unref(bus);
    }
    return std::nullopt;
}

} // namespace OrvexOS

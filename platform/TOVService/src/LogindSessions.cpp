// Whether a user sits at the machine, as systemd-logind tells over D-Bus: one
// of the user's sessions is active and not remote. The bus connection is kept
// and made anew when it fails.
#include "AccessPolicy.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Orvex/Logger.h"

namespace OrvexTOV {

namespace {

constexpr const char* LogContext = "TOV";
constexpr const char* LogindService = "org.freedesktop.login1";
constexpr const char* LogindPath = "/org/freedesktop/login1";
constexpr const char* ManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* SessionInterface = "org.freedesktop.login1.Session";
constexpr uint64_t CallTimeoutMicroseconds = 5 * 1000 * 1000;

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    const char* Text(int r) const { return error.message != nullptr ? error.message : std::strerror(-r); }
};

struct Reply {
    sd_bus_message* message = nullptr;
    ~Reply() { sd_bus_message_unref(message); }
};

std::mutex busMutex;
sd_bus* bus = nullptr; // guarded by busMutex

bool Property(sd_bus* connection, const std::string& path, const char* name, bool& value)
{
    BusError error;
    int flag = 0;
    const int r = sd_bus_get_property_trivial(
        connection, LogindService, path.c_str(), SessionInterface, name, &error.error, 'b', &flag);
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
        connection, LogindService, LogindPath, ManagerInterface, "ListSessions", &error.error, &reply.message, "");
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

bool LogindHasActiveLocalSession(uid_t uid)
{
    std::lock_guard lock(busMutex);
    std::string failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bus == nullptr) {
            const int r = sd_bus_open_system(&bus);
            if (r < 0) {
                bus = nullptr;
                failure = std::string("cannot connect to the system bus: ") + std::strerror(-r);
                break;
            }
            sd_bus_set_method_call_timeout(bus, CallTimeoutMicroseconds);
        }
        std::vector<std::string> paths;
        if (SessionsOf(bus, uid, paths, failure)) {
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
    Orvex::Logger::Log(LogContext, 1, "Failed to ask logind for the sessions of user %u: %s.", unsigned(uid),
        failure.c_str());
    return false;
}

} // namespace OrvexTOV

// OrvexSystem::HasActiveLocalSession over logind's D-Bus API: ListSessions,
// then each of the user's sessions' Active and Remote properties.
#include "OrvexSystem/LocalSessions.h"

#include "BusConnection.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace OrvexSystem {

namespace {

constexpr const char* Service = "org.freedesktop.login1";
constexpr const char* ManagerPath = "/org/freedesktop/login1";
constexpr const char* ManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* SessionInterface = "org.freedesktop.login1.Session";
constexpr const char* PropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr std::chrono::seconds CallTimeout(5);

std::mutex busMutex;
Bus::Connection bus; // guarded by busMutex

bool Failed(const Bus::Reply& reply, std::string& error)
{
    if (!reply.error)
        return false;
    error = "logind answered " + reply.errorName;
    return true;
}

// The object paths of the user's sessions; false when logind cannot be asked.
bool SessionsOf(uid_t uid, std::vector<std::string>& paths, std::string& error)
{
    const auto reply = bus.Call(Service, ManagerPath, ManagerInterface, "ListSessions", {}, CallTimeout, error);
    if (!reply || Failed(*reply, error))
        return false;
    Bus::BodyReader reader = reply->Reader();
    size_t end = 0;
    if (reply->signature != "a(susso)" || !reader.Array(8, end)) {
        error = "logind's list of sessions cannot be read";
        return false;
    }
    while (reader.Offset() < end) {
        std::string id, user, seat, path;
        uint32_t owner = 0;
        if (!reader.Align(8) || !reader.String(id) || !reader.Uint32(owner) || !reader.String(user)
            || !reader.String(seat) || !reader.String(path))
            break;
        if (owner == uid)
            paths.push_back(std::move(path));
    }
    if (!reader.AtEnd()) {
        error = "logind's list of sessions cannot be read";
        return false;
    }
    return true;
}

// A boolean property of the session at `path`; nullopt when it cannot be read.
std::optional<bool> Property(const std::string& path, const char* name, std::string& error)
{
    const auto reply = bus.Call(
        Service, path, PropertiesInterface, "Get", { SessionInterface, name }, CallTimeout, error);
    if (!reply || Failed(*reply, error))
        return std::nullopt;
    Bus::BodyReader reader = reply->Reader();
    std::string type;
    bool value = false;
    if (reply->signature != "v" || !reader.Signature(type) || type != "b" || !reader.Boolean(value)
        || !reader.AtEnd()) {
        error = std::string("logind's ") + name + " property cannot be read";
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<bool> HasActiveLocalSession(uid_t uid, std::string& error)
{
    std::lock_guard lock(busMutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bus.IsOpen() && !bus.Drain())
            continue; // the bus hung up since the last question: ask on a new connection
        std::vector<std::string> paths;
        if (!SessionsOf(uid, paths, error)) {
            // The connection may have gone stale (the bus restarted): once more on a new one.
            bus.Close();
            continue;
        }
        for (const auto& path : paths) {
            // A session that ended between the two questions is not active.
            std::string ignored;
            const auto active = Property(path, "Active", ignored);
            if (active && *active) {
                const auto remote = Property(path, "Remote", ignored);
                if (remote && !*remote)
                    return true;
            }
        }
        return false;
    }
    return std::nullopt;
}

} // namespace OrvexSystem

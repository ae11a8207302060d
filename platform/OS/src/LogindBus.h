// What libOrvexOS's logind clients share: logind's names on the bus and
// owners of sd-bus errors and replies.
#pragma once

#include <systemd/sd-bus.h>

#include <cstring>

namespace OrvexOS::Logind {

inline constexpr const char* Service = "org.freedesktop.login1";
inline constexpr const char* Path = "/org/freedesktop/login1";
inline constexpr const char* ManagerInterface = "org.freedesktop.login1.Manager";
inline constexpr const char* SessionInterface = "org.freedesktop.login1.Session";
inline constexpr const char* UserInterface = "org.freedesktop.login1.User";

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    const char* Text(int r) const { return error.message != nullptr ? error.message : std::strerror(-r); }
};

struct Reply {
    sd_bus_message* message = nullptr;
    ~Reply() { sd_bus_message_unref(message); }
};

} // namespace OrvexOS::Logind

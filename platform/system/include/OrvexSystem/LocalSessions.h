// Whether a user sits at the machine: one of the user's login sessions is
// active and local, as systemd-logind tells over its D-Bus API.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace OrvexSystem {

// True when a session of `uid` has Active true and Remote false; nullopt, with
// `error` set, when logind cannot be asked. Thread-safe; keeps one connection
// to the system bus and makes it anew when it fails.
std::optional<bool> HasActiveLocalSession(uid_t uid, std::string& error);

} // namespace OrvexSystem

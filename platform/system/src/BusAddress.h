// Unix socket addresses as the D-Bus address syntax and the service manager's
// $NOTIFY_SOCKET give them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>
#include <vector>

namespace OrvexSystem {

struct BusAddress {
    sockaddr_un socket {};
    socklen_t length = 0;
};

// The socket at file-system path `path`, or in the abstract namespace when
// `abstract`; nullopt when it is empty or too long.
std::optional<BusAddress> UnixSocketAddress(std::string_view path, bool abstract);

// The unix: entries ("unix:path=/run/bus" or "unix:abstract=name", values
// %-escaped) of a D-Bus address list separated by ';', in their order.
// Entries of other transports, and malformed ones, are skipped.
std::vector<BusAddress> ParseBusAddresses(std::string_view list);

} // namespace OrvexSystem

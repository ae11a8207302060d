#include "OrvexSystem/ServiceManager.h"

#include "BusAddress.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace OrvexSystem::ServiceManager {

namespace {

// The notify protocol: one datagram to the socket that $NOTIFY_SOCKET names
// ("/path", or "@name" in the abstract namespace). Without the variable there
// is no service manager to tell, and a failure is of no use to the caller, who
// goes on either way.
void Notify(std::string_view state)
{
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (socketPath == nullptr || (socketPath[0] != '/' && socketPath[0] != '@'))
        return;
    const bool abstract = socketPath[0] == '@';
    auto address = UnixSocketAddress(std::string_view(socketPath).substr(abstract ? 1 : 0), abstract);
    if (!address)
        return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
        reinterpret_cast<const sockaddr*>(&address->socket), address->length);
    ::close(fd);
}

} // namespace

void NotifyReady() { Notify("READY=1"); }
void NotifyStopping() { Notify("STOPPING=1"); }

} // namespace OrvexSystem::ServiceManager

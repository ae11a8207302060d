// The peer's credentials from the kernel: SO_PEERCRED for the user, group
// and process, SO_PEERGROUPS for the supplementary groups.
#include "PenClient.h"

#include <sys/socket.h>

#include <cerrno>

namespace OrvexTOV {

PeerCredentials ReadPeerCredentials(int fd)
{
    PeerCredentials peer;
    ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return peer;
    std::vector<gid_t> groups(16);
    for (;;) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            break;
        }
        // ERANGE tells the size needed; anything else leaves no supplementary groups.
        if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size() || bytes / sizeof(gid_t) > 65536) {
            groups.clear();
            break;
        }
        groups.resize(bytes / sizeof(gid_t));
    }
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    peer.pid = credentials.pid;
    peer.groups = std::move(groups);
    return peer;
}

} // namespace OrvexTOV

// One client connection as the pen registry sees it: who it is, what it
// listens to, and a non-blocking way to send it a frame.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Protocol.h"

namespace OrvexTOV {

// Who is at the other end, as the kernel vouches for it (SO_PEERCRED and
// SO_PEERGROUPS); filled in by the transport before the first request.
struct PeerCredentials {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    std::vector<gid_t> groups; // supplementary groups
};

// The credentials of the peer of a connected Unix socket. A part the kernel
// does not give stays at its default, which no access rule lets in.
PeerCredentials ReadPeerCredentials(int fd);

class Session {
public:
    virtual ~Session() = default;

    // Queues a frame for the client; never blocks. A client whose queue is
    // full is disconnected instead.
    virtual void Send(std::string frame) = 0;

    PeerCredentials peer; // set once, before the first request

    // The fields below are guarded by the registry's lock.
    bool greeted = false;
    Wire::Role role = Wire::Role::Manager;
    std::string identity;
    bool subscribed = false;
    std::set<uint32_t> posting; // pens whose notifications this manager receives
};

} // namespace OrvexTOV

// One client of the pen service as the roster sees it: who it is, what it
// listens to, and a non-blocking way to send it a frame.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "OrvexTOVAPI.h"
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

class PenClient {
public:
    virtual ~PenClient() = default;

    // Queues a frame for the client; never blocks. A client whose queue is
    // full is disconnected instead.
    virtual void Send(std::string frame) = 0;

    // Queues a batch of a pen's samples for a manager, never blocking:
    // `frame`, the Samples event that every manager keeping up receives (one
    // for all of them), unless the client is behind, when a transport may
    // keep the samples back and coalesce motion samples between transitions
    // (`transition[i]`: sample i must reach the client). The default sends
    // the frame.
    virtual void SendSamples(
        uint32_t pen, const std::string& frame, const pen_sample_t* samples, const bool* transition, size_t count);

    PeerCredentials peer; // set once, before the first request

    // The fields below are guarded by the roster's lock.
    bool greeted = false;
    Wire::Role role = Wire::Role::Manager;
    std::string identity;
    bool subscribed = false;
    bool replica = false; // a manager that keeps a replica: every pen event, subscribed or not
    std::set<uint32_t> posting; // pens whose notifications this manager receives
};

} // namespace OrvexTOV

// One client connection as the pen registry sees it: who it is, what it
// listens to, and a non-blocking way to send it a frame.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "Protocol.h"

namespace OrvexTOV {

class Session {
public:
    virtual ~Session() = default;

    // Queues a frame for the client; never blocks. A client whose queue is
    // full is disconnected instead.
    virtual void Send(std::string frame) = 0;

    // The fields below are guarded by the registry's lock.
    bool greeted = false;
    Wire::Role role = Wire::Role::Manager;
    std::string identity;
    bool subscribed = false;
    std::set<uint32_t> posting; // pens whose notifications this manager receives
};

} // namespace OrvexTOV

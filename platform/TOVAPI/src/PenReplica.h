// A pen manager's copy of the pens the service presents to it: filled from
// the snapshot the service sends at Hello and kept exact by the pen events,
// applied by whichever thread reads the connection, in the order the service raised
// them, before any callback for them runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Connection.h"
#include "PenAttributes.h"

namespace OrvexTOV {

class PenReplica {
public:
    enum class State { Present, Absent, Forgotten, Unknown };

    // Of the pens forgotten, the replica keeps the latest `ForgottenKept`
    // (for clear errors on their handles) and tells `dropped` of each older
    // one it lets go, outside its lock: nothing grows with the number of pens
    // ever forgotten.
    static constexpr size_t ForgottenKept = 1024;
    explicit PenReplica(std::function<void(uint32_t)> dropped = {})
        : dropped_(std::move(dropped))
    {
    }

    // One event, for Connection's filter: Deliver when a callback reports it.
    Connection::Verdict Apply(const Wire::Message& event, bool snapshot);

    // The service's ids of the present pens, in the service's order.
    std::vector<uint32_t> Present() const;
    // The pen's state; `read` sees its attributes when it is present, and
    // `serial` is set when it is known.
    State Find(uint32_t pen, const std::function<void(const Wire::PenAttributes&)>& read, std::string& serial) const;

private:
    struct Pen {
        State state = State::Unknown;
        Wire::PenAttributes attributes;
    };

    const std::function<void(uint32_t)> dropped_;
    mutable std::mutex mutex_;
    std::map<uint32_t, Pen> pens_;
    std::deque<uint32_t> forgotten_; // oldest first
};

} // namespace OrvexTOV

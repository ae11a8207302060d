// The pen manager of a user session: the session's connection to the pen
// service. Hosted by the session agent, which starts it while the session is
// active.
#pragma once

#include <cstdint>
#include <memory>

namespace OrvexPenManager {

// How pen input reaches the session: through the HID driver, or, when the
// driver is disabled on this machine, through the pen manager alone.
enum class HIDMode : uint32_t {
    HIDDriver = 0,
    NoHIDDriver = 1,
};

class __attribute__((visibility("default"))) PenManager {
public:
    virtual ~PenManager() = default;

    // Connects to the pen service. True when connected (also when it already
    // was); false, with a log line, when the service cannot be reached.
    virtual bool Start() = 0;
    // Disconnects; nothing happens when not connected.
    virtual void Stop() = 0;

    virtual HIDMode GetHIDMode() const = 0;
};

// A manager, not yet connected. Logs under "KelvoPenManager".
__attribute__((visibility("default"))) std::shared_ptr<PenManager> Create(HIDMode mode);

} // namespace OrvexPenManager

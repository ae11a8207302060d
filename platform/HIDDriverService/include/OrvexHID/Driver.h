// The HID driver service: while it runs, the pens reach the desktop through a
// virtual pen-tablet input device (uinput). The daemon creates, starts and
// stops it.
#pragma once

#include <memory>

namespace OrvexHID {

class Driver {
public:
    // A driver, or an empty handle when this host has no virtual-input support
    // (no writable /dev/uinput): the caller then runs without one.
    static std::shared_ptr<Driver> Create();

    ~Driver(); // stops the driver when it still runs
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Creates the virtual pen tablet; true when it now exists (also when it
    // already did). False on failure, with the reason logged.
    bool Start();
    // Removes the virtual pen tablet. Harmless when never started.
    void Stop();

    // The device node of the virtual pen tablet while it exists, else null.
    const char* DeviceNode() const;

private:
    struct Impl;
    explicit Driver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace OrvexHID

// The mapping manager of a user session: maps pen input that arrives through
// the HID driver onto the session's screens. Hosted by the session agent,
// which creates it only while the HID driver is enabled.
#pragma once

#include <cstdint>
#include <memory>

namespace OrvexMappingManager {

class __attribute__((visibility("default"))) MappingManager {
public:
    virtual ~MappingManager() = default;

    // True when the manager now runs (also when it already ran).
    virtual bool Start() = 0;
    // Stops a running manager; nothing happens when it does not run.
    virtual void Stop() = 0;
    // The aspect ratio (width:height) of the session's screen, which the
    // aspect lock keeps where the config file names none; 0:0 when the
    // session has no screen. A change reaches the pen service at once.
    // Thread-safe.
    virtual void SetScreenAspect(uint32_t /*width*/, uint32_t /*height*/) { }
};

// A manager, not yet running. Logs under "KelvoMappingManager".
__attribute__((visibility("default"))) std::shared_ptr<MappingManager> Create();

} // namespace OrvexMappingManager

// The mapping manager of a user session: maps pen input that arrives through
// the HID driver onto the session's screens. Hosted by the session agent,
// which creates it only while the HID driver is enabled.
#pragma once

#include <memory>

namespace OrvexMappingManager {

class __attribute__((visibility("default"))) MappingManager {
public:
    virtual ~MappingManager() = default;

    // True when the manager now runs (also when it already ran).
    virtual bool Start() = 0;
    // Stops a running manager; nothing happens when it does not run.
    virtual void Stop() = 0;
};

// A manager, not yet running. Logs under "KelvoMappingManager".
__attribute__((visibility("default"))) std::shared_ptr<MappingManager> Create();

} // namespace OrvexMappingManager

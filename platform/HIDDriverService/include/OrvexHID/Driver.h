// The HID driver service: while it runs, every streaming pen it is given
// reaches the desktop as a stylus of its own, a uinput device named after the
// pen that exists while the pen streams. The daemon creates, starts and stops
// it, and hands it to the pen service as the sink of the pens' samples.
#pragma once

#include "OrvexHID/StylusMapping.h"
#include "TovService.h"

#include <memory>
#include <optional>
#include <string>

namespace OrvexHID {

class Driver final : public PenSampleSink, public PenMappingSink {
public:
    // A driver, or an empty handle when this host has no virtual-input support
    // (no writable /dev/uinput): the caller then runs without one.
    static std::shared_ptr<Driver> Create();

    ~Driver() override; // stops the driver when it still runs
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // From now on streaming pens get a stylus, those that began streaming
    // before too; true (no device exists while no pen streams).
    bool Start();
    // Ends every stylus, the tool out of proximity first. Harmless when never
    // started.
    void Stop();

    // The mapping of the person at the machine, for every stylus from the
    // next sample on; nullopt (or an invalid mapping) restores the default,
    // the whole page. A stylus whose axes change is made anew, out of
    // proximity first.
    void SetMapping(const std::optional<StylusMapping>& mapping);

    void StreamStarted(const std::string& serial, const std::string& name, uid_t owner) override;
    void Samples(const std::string& serial, const pen_sample_t* samples, size_t count) override;
    void StreamStopped(const std::string& serial) override;
    // The mapping the session's mapping manager set through the pen service.
    void MappingChanged(const pen_library_mapping_t* mapping) override;

    // The device node of the pen's stylus while it exists, else empty.
    std::string DeviceNode(const std::string& serial) const;

private:
    struct Impl;
    explicit Driver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace OrvexHID

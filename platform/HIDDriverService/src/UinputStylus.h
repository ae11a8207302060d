// One pen's stylus as a uinput device (libevdev): declared with the writer's
// axes, written a frame at a time through the device's descriptor (which
// libevdev offers for writing events) and kept alive between the pen's
// batches while the tool is in proximity, removed when the object goes.
#pragma once

#include "OrvexHID/EventFrameWriter.h"
#include "OrvexHID/StylusWriter.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct libevdev_uinput;

namespace OrvexHID {

class UinputStylus final : public EventSink {
public:
    // A device named `name` (cut to what uinput takes) for the pen `serial`;
    // null with `error` set when uinput refuses.
    static std::unique_ptr<UinputStylus> Create(const char* uinputPath, const std::string& name,
        const std::string& serial, const std::vector<StylusAxis>& axes, std::string& error);
    ~UinputStylus() override;
    UinputStylus(const UinputStylus&) = delete;
    UinputStylus& operator=(const UinputStylus&) = delete;

    void Write(uint16_t type, uint16_t code, int32_t value) override;
    // /dev/input/eventN, or empty when the kernel did not say.
    std::string DeviceNode() const;

private:
    explicit UinputStylus(libevdev_uinput* uinput);
    // Well below libinput's 50 ms without events after which it takes a
    // tablet tool out of proximity, for a reader that is slow to read.
    static constexpr std::chrono::milliseconds KeepAlive { 20 };

    libevdev_uinput* uinput_;
    std::unique_ptr<EventFrameWriter> frames_; // goes before the device does
};

} // namespace OrvexHID

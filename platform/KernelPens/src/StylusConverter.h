// One stylus's evdev events in, pen samples out: a sample per SYN_REPORT
// while a tool is in proximity, one with proximity 0 when it leaves, the
// device's units scaled to the sample's.
#pragma once

#include <OrvexTOVAPI.h>

#include <linux/input.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OrvexKernelPens {

struct AxisRange {
    bool present = false;
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t resolution = 0; // units per mm (X/Y), per radian (tilt); 0 unknown
};

struct StylusAxes {
    AxisRange x, y, pressure, tiltX, tiltY;
    bool hasTouch = true; // BTN_TOUCH; without it the tip is pressure > 0
};

// How a device's axes become sample units; made only for axes that make sense.
struct StylusScale {
    StylusAxes axes;
    int32_t xResolution = 0; // the axes' or kDefaultResolution
    int32_t yResolution = 0;
};

// The scale for these axes, or nullopt with why (X or Y missing or empty).
// notes gets one line for each thing taken by default (no resolution, no
// pressure, an empty pressure range).
std::optional<StylusScale> MakeScale(const StylusAxes& axes, std::string& why, std::vector<std::string>& notes);

class StylusConverter {
public:
    StylusConverter(const StylusScale& scale, uint64_t page);

    // One event as libevdev hands it over; SYN_DROPPED starts a resync, whose
    // events (LIBEVDEV_READ_FLAG_SYNC) come next, ended by their SYN_REPORT.
    void Feed(const input_event& event, std::vector<pen_sample_t>& out);
    // The device went away: a tool in proximity leaves.
    void Leave(uint64_t timeMicroseconds, std::vector<pen_sample_t>& out);
    bool InProximity() const { return inProximity_; }

private:
    pen_sample_t Current(uint64_t time) const;
    uint64_t Monotonic(uint64_t time);

    StylusScale scale_;
    uint64_t page_;
    // The device's state, as its events left it.
    int32_t x_ = 0, y_ = 0, pressure_ = 0, tiltX_ = 0, tiltY_ = 0;
    bool touch_ = false, stylus_ = false, stylus2_ = false, toolPen_ = false, toolRubber_ = false;
    // What the samples said last.
    bool inProximity_ = false;
    pen_sample_t last_ {};
    uint64_t lastTime_ = 0;
};

} // namespace OrvexKernelPens

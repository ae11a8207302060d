// Turns one pen's samples into the evdev events of a stylus, the way the
// kernel's input documentation and libinput's tablet support expect them:
// the tool's key for proximity, BTN_TOUCH and the pressure for the tip, the
// barrel buttons, the axes under the mapping, MSC_TIMESTAMP from the pen's
// clock and one SYN_REPORT per sample (two for a tool that arrives touching).
// Pure: the events go to an EventSink, a uinput device in the driver and a
// recording in tests.
#pragma once

#include "OrvexHID/StylusMapping.h"
#include "OrvexTOVAPI.h"

#include <cstdint>
#include <vector>

namespace OrvexHID {

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void Write(uint16_t type, uint16_t code, int32_t value) = 0;
};

// One axis of the stylus as the device declares it.
struct StylusAxis {
    uint16_t code;
    int32_t minimum;
    int32_t maximum;
    int32_t resolution; // units/mm for X and Y, units/radian for tilt, 0 for pressure
};

class StylusWriter {
public:
    // Tilt goes out in hundredths of a degree: the documented unit of a tilt
    // axis's resolution is units per radian, and 100 units per degree keep it
    // exact enough (5730 units/radian).
    static constexpr int32_t TiltUnitsPerDegree = 100;
    static constexpr int32_t TiltResolution = 5730;
    static constexpr int32_t AreaResolution = 100; // 0.01 mm units per mm
    // libinput decides a tool's tip from its pressure, not from BTN_TOUCH:
    // down from 5 % of the axis' range, up again at 1 % or less. So a lifted
    // tip (below the tip threshold) reports 0 and a touching one at least
    // this, the curve's output scaled into [ContactPressure, maximum]: the
    // desktop's tip goes down and up exactly where BTN_TOUCH does, whatever
    // the curve. 6 % leaves room for how a version rounds its 5 %.
    static constexpr int32_t ContactPressure = (PEN_SAMPLE_PRESSURE_MAX + 1) * 6 / 100;

    explicit StylusWriter(const StylusMapping& mapping = {});

    // The axes the stylus must declare under the writer's mapping.
    std::vector<StylusAxis> Axes() const;
    StylusGeometry Geometry() const { return geometry_; }

    // Applies another mapping from the next sample on. Its geometry may differ
    // from the device's: the driver makes a new device then (see Geometry).
    void SetMapping(const StylusMapping& mapping);

    // Writes one sample's frame: nothing when the pen stays out of range, a
    // proximity out when it leaves the range or the mapped area, a proximity
    // out and in when the tool changes. A tool that comes into proximity
    // touching hovers for a frame first (same time), so that a reader never
    // sees a tool arrive with pressure: libinput takes the pressure a tool
    // arrives with, a few times over, for the pen's resting offset and would
    // move its tip threshold up by it.
    void Write(const pen_sample_t& sample, EventSink& sink);
    // Ends the tool's proximity (tip and buttons released first, in the same
    // frame) when it is in range; nothing otherwise. Before a device goes.
    void ProximityOut(EventSink& sink);

    bool InProximity() const { return tool_ != 0; }

private:
    struct Position {
        int32_t x, y, tiltX, tiltY;
    };
    bool Map(const pen_sample_t& sample, Position& out) const;
    void Set(EventSink& sink, uint16_t type, uint16_t code, int32_t value, int32_t& last);
    void Report(EventSink& sink, const pen_sample_t& sample, const Position& position, uint16_t tool, bool touch);
    void EndProximity(EventSink& sink, const uint64_t* time);

    StylusMapping mapping_;
    StylusGeometry geometry_;
    int32_t areaX_ = 0, areaY_ = 0, areaWidth_ = 0, areaHeight_ = 0; // after the aspect lock
    int32_t rotation_ = 0; // with handedness
    std::vector<uint16_t> pressure_; // a touching tip's pressure out, one entry per pressure step in

    // What the device last reported, as the kernel keeps it (it drops
    // repeated values, and so does the writer).
    uint16_t tool_ = 0; // BTN_TOOL_PEN, BTN_TOOL_RUBBER, or 0 out of proximity
    int32_t x_ = 0, y_ = 0, pressureOut_ = 0, tiltX_ = 0, tiltY_ = 0;
    int32_t touch_ = 0, stylus_ = 0, stylus2_ = 0;
};

} // namespace OrvexHID

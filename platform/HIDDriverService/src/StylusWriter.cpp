/*
 * Maps each pen sample through the active area, rotation and pressure curve and writes it as a
 * stylus frame, leaving out axis and button values that repeat. SetMapping works out the locked
 * area, the geometry and a pressure table up front, so that Axes and the per-sample path use the
 * same numbers. Write decides on range, tool and touch, then hands over to Report or EndProximity,
 * which share tool_ and the last reported values. Those values describe one device, so a new
 * device needs a writer that has reported nothing yet.
 */
#include "OrvexHID/StylusWriter.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>

namespace OrvexHID {

namespace {

// The pressure curve as a table: for each pressure step in, the step out of
// a touching tip, in [ContactPressure, maximum].
std::vector<uint16_t> PressureTable(const std::array<uint8_t, 4>& curve)
{
    const double x1 = curve[0] / 100.0, y1 = curve[1] / 100.0, x2 = curve[2] / 100.0, y2 = curve[3] / 100.0;
    auto bezier = [](double p1, double p2, double t) {
        double s = 1 - t;
        return 3 * s * s * t * p1 + 3 * s * t * t * p2 + t * t * t;
    };
    constexpr double Max = PEN_SAMPLE_PRESSURE_MAX;
    std::vector<uint16_t> table(PEN_SAMPLE_PRESSURE_MAX + 1);
    for (int in = 0; in <= PEN_SAMPLE_PRESSURE_MAX; ++in) {
        // With both control points' x in [0, 1] the curve's x grows with t:
        // find t for this x by halving.
        double x = in / Max, low = 0, high = 1;
        // Forty halvings leave t within 2^-40, far finer than one pressure step.
        for (int i = 0; i < 40; ++i) {
            double mid = (low + high) / 2;
            (bezier(x1, x2, mid) < x ? low : high) = mid;
        }
        double y = std::clamp(bezier(y1, y2, (low + high) / 2), 0.0, 1.0);
        constexpr int32_t Contact = StylusWriter::ContactPressure;
        // y = 0 gives Contact and y = 1 the maximum; with the linear curve, half pressure in gives
        // Contact plus half of the range above it.
        table[in] = uint16_t(Contact + std::lround(y * (PEN_SAMPLE_PRESSURE_MAX - Contact)));
    }
    return table;
}

} // namespace

StylusWriter::StylusWriter(const StylusMapping& mapping) { SetMapping(mapping); }

void StylusWriter::SetMapping(const StylusMapping& mapping)
{
    // An unusable mapping becomes the default one, so the divisions below can count on a nonempty
    // area and the curve's halving on control points within 0..100.
    mapping_ = mapping.Invalid() ? StylusMapping {} : mapping;
    // 270 degrees with leftHanded gives 450 % 360 = 90.
    rotation_ = (mapping_.rotation + (mapping_.leftHanded ? 180 : 0)) % 360;
    const bool quarter = rotation_ == 90 || rotation_ == 270;

    areaX_ = mapping_.areaX;
    areaY_ = mapping_.areaY;
    areaWidth_ = mapping_.areaWidth;
    areaHeight_ = mapping_.areaHeight;
    if (mapping_.keepAspect && mapping_.aspectWidth != 0 && mapping_.aspectHeight != 0) {
        // The screen's aspect as the page sees it: a quarter turn swaps it.
        double aspect = double(mapping_.aspectWidth) / mapping_.aspectHeight;
        if (quarter)
            aspect = 1 / aspect;
        // Take a 20000 x 30000 area locked to 2:1. Unturned, 0.67 is below 2, so the height
        // becomes 10000 and areaY_ grows by 10000. Turned by 90, the aspect is 0.5, so the width
        // becomes 15000, areaX_ grows by 2500 and the geometry is 30000 x 15000.
        if (double(areaWidth_) / areaHeight_ > aspect) {
            int32_t width = std::max<int32_t>(1, int32_t(std::lround(areaHeight_ * aspect)));
            areaX_ += (areaWidth_ - width) / 2;
            areaWidth_ = width;
        } else {
            int32_t height = std::max<int32_t>(1, int32_t(std::lround(areaWidth_ / aspect)));
            areaY_ += (areaHeight_ - height) / 2;
            areaHeight_ = height;
        }
    }
    geometry_ = quarter ? StylusGeometry { areaHeight_, areaWidth_ } : StylusGeometry { areaWidth_, areaHeight_ };
    pressure_ = PressureTable(mapping_.pressureCurve);
}

std::vector<StylusAxis> StylusWriter::Axes() const
{
    const int32_t tilt = PEN_SAMPLE_TILT_MAX * TiltUnitsPerDegree;
    return {
        { ABS_X, 0, geometry_.width, AreaResolution },
        { ABS_Y, 0, geometry_.height, AreaResolution },
        { ABS_PRESSURE, 0, PEN_SAMPLE_PRESSURE_MAX, 0 },
        { ABS_TILT_X, -tilt, tilt, TiltResolution },
        { ABS_TILT_Y, -tilt, tilt, TiltResolution },
    };
}

bool StylusWriter::Map(const pen_sample_t& sample, Position& out) const
{
    const int32_t u = sample.X - areaX_, v = sample.Y - areaY_;
    // Both edges count as inside, matching axes that run from 0 up to and including the width and
    // height.
    if (u < 0 || v < 0 || u > areaWidth_ || v > areaHeight_)
        return false;
    const int32_t tx = std::clamp<int32_t>(sample.OTx, -PEN_SAMPLE_TILT_MAX, PEN_SAMPLE_TILT_MAX) * TiltUnitsPerDegree;
    const int32_t ty = std::clamp<int32_t>(sample.OTy, -PEN_SAMPLE_TILT_MAX, PEN_SAMPLE_TILT_MAX) * TiltUnitsPerDegree;
    // Tilt is a direction on the page: it turns with the coordinates.
    switch (rotation_) {
    // The area's top left corner (u = v = 0) lands at x = areaHeight_, y = 0, the screen's top
    // right.
    case 90:
        out = { areaHeight_ - v, u, -ty, tx };
        break;
    case 180:
        out = { areaWidth_ - u, areaHeight_ - v, -tx, -ty };
        break;
    case 270:
        out = { v, areaWidth_ - u, ty, -tx };
        break;
    default:
        out = { u, v, tx, ty };
        break;
    }
    return true;
}

void StylusWriter::Set(EventSink& sink, uint16_t type, uint16_t code, int32_t value, int32_t& last)
{
    // Position and tilt outlast a proximity out, so a pen that returns at the same X sends no
    // ABS_X.
    if (value == last)
        return;
    last = value;
    sink.Write(type, code, value);
}

void StylusWriter::Write(const pen_sample_t& sample, EventSink& sink)
{
    Position position {};
    if (!sample.proximity || !Map(sample, position)) {
        EndProximity(sink, &sample.T);
        return;
    }
    const uint16_t tool = sample.tool == PEN_SAMPLE_TOOL_ERASER ? BTN_TOOL_RUBBER : BTN_TOOL_PEN;
    // This clears tool_, so a change of tool while touching also takes the hover frame below:
    // three frames, all with the same time.
    if (tool_ != 0 && tool_ != tool) // the pen turned round: one tool leaves before the other comes
        EndProximity(sink, &sample.T);

    const uint16_t pressureIn = std::min<uint16_t>(sample.F, PEN_SAMPLE_PRESSURE_MAX);
    const bool touch = sample.S != 0 && pressureIn >= mapping_.tipThreshold;
    if (tool_ == 0 && touch)
        Report(sink, sample, position, tool, false);
    Report(sink, sample, position, tool, touch);
}

void StylusWriter::Report(
    EventSink& sink, const pen_sample_t& sample, const Position& position, uint16_t tool, bool touch)
{
    // The cap keeps the index inside pressure_, whose last entry is the largest pressure.
    const uint16_t pressureIn = std::min<uint16_t>(sample.F, PEN_SAMPLE_PRESSURE_MAX);
    Set(sink, EV_ABS, ABS_X, position.x, x_);
    Set(sink, EV_ABS, ABS_Y, position.y, y_);
    Set(sink, EV_ABS, ABS_PRESSURE, touch ? pressure_[pressureIn] : 0, pressureOut_);
    Set(sink, EV_ABS, ABS_TILT_X, position.tiltX, tiltX_);
    Set(sink, EV_ABS, ABS_TILT_Y, position.tiltY, tiltY_);
    if (tool_ == 0) {
        tool_ = tool;
        sink.Write(EV_KEY, tool, 1);
    }
    Set(sink, EV_KEY, BTN_TOUCH, touch ? 1 : 0, touch_);
    Set(sink, EV_KEY, BTN_STYLUS, sample.B1 ? 1 : 0, stylus_);
    Set(sink, EV_KEY, BTN_STYLUS2, sample.B2 ? 1 : 0, stylus2_);
    // The pen's clock in microseconds, wrapping at 32 bits as the event allows.
    sink.Write(EV_MSC, MSC_TIMESTAMP, int32_t(uint32_t(sample.T)));
    sink.Write(EV_SYN, SYN_REPORT, 0);
}

void StylusWriter::ProximityOut(EventSink& sink) { EndProximity(sink, nullptr); }

void StylusWriter::EndProximity(EventSink& sink, const uint64_t* time)
{
    if (tool_ == 0)
        return;
    Set(sink, EV_ABS, ABS_PRESSURE, 0, pressureOut_);
    Set(sink, EV_KEY, BTN_TOUCH, 0, touch_);
    Set(sink, EV_KEY, BTN_STYLUS, 0, stylus_);
    Set(sink, EV_KEY, BTN_STYLUS2, 0, stylus2_);
    // The key must go out before tool_ is cleared, as tool_ says which tool leaves.
    sink.Write(EV_KEY, tool_, 0);
    tool_ = 0;
    if (time != nullptr)
        sink.Write(EV_MSC, MSC_TIMESTAMP, int32_t(uint32_t(*time)));
    sink.Write(EV_SYN, SYN_REPORT, 0);
}

} // namespace OrvexHID

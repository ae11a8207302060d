/*
 * Turns a stylus's evdev events into pen samples in page units. MakeScale checks the axes once and
 * settles the ranges and resolutions the converter then divides by. Feed stores each axis or key
 * value as it comes and, at the SYN_REPORT that closes a frame, has Current build one sample from
 * the stored state. The last sample sent is kept, so that a loss of events or the pen leaving
 * range can be reported from where the pen was last seen.
 */
#include "StylusConverter.h"

#include "KernelPens/KernelPens.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace OrvexKernelPens {

// Only a missing or empty X or Y axis refuses the device and sets `why`; other gaps are filled
// with a default and, for resolution and pressure, told in `notes`.
std::optional<StylusScale> MakeScale(const StylusAxes& axes, std::string& why, std::vector<std::string>& notes)
{
    for (auto [axis, name] : { std::pair { &axes.x, "X" }, std::pair { &axes.y, "Y" } }) {
        if (!axis->present) {
            why = std::string("it has no ") + name + " axis";
            return std::nullopt;
        }
        if (axis->maximum <= axis->minimum) {
            why = std::string("its ") + name + " axis is empty (" + std::to_string(axis->minimum) + " to "
                + std::to_string(axis->maximum) + ")";
            return std::nullopt;
        }
    }
    StylusScale scale;
    scale.axes = axes;
    scale.xResolution = axes.x.resolution > 0 ? axes.x.resolution : kDefaultResolution;
    scale.yResolution = axes.y.resolution > 0 ? axes.y.resolution : kDefaultResolution;
    if (axes.x.resolution <= 0 || axes.y.resolution <= 0)
        notes.push_back(
            "its X and Y axes have no resolution; taking " + std::to_string(kDefaultResolution) + " units per mm");
    if (!axes.pressure.present) {
        notes.push_back("it has no pressure axis; the tip presses fully while it touches");
    } else if (axes.pressure.maximum <= axes.pressure.minimum) {
        notes.push_back("its pressure axis is empty; the tip presses fully while it touches");
        // Current divides by the pressure range whenever the axis is present, so an empty range
        // must be marked absent here.
        scale.axes.pressure.present = false;
    }
    for (AxisRange* tilt : { &scale.axes.tiltX, &scale.axes.tiltY })
        if (tilt->present && tilt->maximum <= tilt->minimum)
            tilt->present = false; // an empty range says nothing: no tilt
    return scale;
}

StylusConverter::StylusConverter(const StylusScale& scale, uint64_t page)
    : scale_(scale)
    , page_(page)
{
}

namespace {

// (value - minimum) in units of 0.01 mm, on the page.
int32_t Position(int32_t value, int32_t minimum, int32_t resolution, int32_t pageSize)
{
    // Widened to 64 bits before subtracting and multiplying, which could overflow 32. With minimum
    // 100 and 200 units per mm, 5100 gives 5000 * 100 / 200 = 2500, which is 25 mm. Positions off
    // the page are held at its edge.
    int64_t hundredths = (int64_t(value) - minimum) * 100 / resolution;
    return int32_t(std::clamp<int64_t>(hundredths, 0, pageSize));
}

int8_t Tilt(const AxisRange& axis, int32_t value)
{
    if (!axis.present)
        return 0;
    double degrees;
    if (axis.resolution > 0) {
        // The kernel gives a tilt axis's resolution in units per radian: at 57, a value of 30
        // comes to about 30.2 degrees and is rounded to 30.
        degrees = value * 180.0 / (std::numbers::pi * axis.resolution);
    } else {
        // Without a resolution the range spans -64 to +64 degrees, as the
        // kernel's tablet drivers report tilt in degrees.
        double centre = (double(axis.minimum) + axis.maximum) / 2;
        // For a range of 0 to 128 the centre is 64, so 96 gives 32 * 128 / 128 = 32 degrees.
        // MakeScale has dropped empty ranges, so the divisor is not zero.
        degrees = (value - centre) * 128.0 / (double(axis.maximum) - axis.minimum);
    }
    return int8_t(std::clamp<long>(std::lround(degrees), -PEN_SAMPLE_TILT_MAX, PEN_SAMPLE_TILT_MAX));
}

} // namespace

pen_sample_t StylusConverter::Current(uint64_t time) const
{
    pen_sample_t s {};
    s.T = time;
    s.page = page_;
    const StylusAxes& a = scale_.axes;
    s.X = Position(x_, a.x.minimum, scale_.xResolution, PEN_SAMPLE_PAGE_WIDTH);
    s.Y = Position(y_, a.y.minimum, scale_.yResolution, PEN_SAMPLE_PAGE_HEIGHT);
    // A device with a touch key is believed on contact even at zero pressure; without one, any
    // pressure above the axis minimum counts as touching.
    bool tip = a.hasTouch ? touch_ : (a.pressure.present && pressure_ > a.pressure.minimum);
    if (a.pressure.present) {
        int64_t f = (int64_t(pressure_) - a.pressure.minimum) * PEN_SAMPLE_PRESSURE_MAX
            / (int64_t(a.pressure.maximum) - a.pressure.minimum);
        s.F = uint16_t(std::clamp<int64_t>(f, 0, PEN_SAMPLE_PRESSURE_MAX));
    } else {
        s.F = tip ? PEN_SAMPLE_PRESSURE_MAX : 0;
    }
    s.OTx = Tilt(a.tiltX, tiltX_);
    s.OTy = Tilt(a.tiltY, tiltY_);
    s.S = tip ? 1 : 0;
    s.B1 = stylus_ ? 1 : 0;
    s.B2 = stylus2_ ? 1 : 0;
    // The eraser wins when both tool keys are set.
    s.tool = toolRubber_ ? PEN_SAMPLE_TOOL_ERASER : PEN_SAMPLE_TOOL_PEN;
    s.proximity = 1;
    return s;
}

uint64_t StylusConverter::Monotonic(uint64_t time)
{
    // T never goes backwards within a stream, whatever the clock did.
    lastTime_ = std::max(lastTime_, time);
    // Times 500, 480, 510 come out as 500, 500, 510.
    return lastTime_;
}

void StylusConverter::Feed(const input_event& event, std::vector<pen_sample_t>& out)
{
    // Seconds and microseconds become one count of microseconds: 2 s and 5 us give 2000005.
    uint64_t time = uint64_t(event.input_event_sec) * 1000000u + uint64_t(event.input_event_usec);
    switch (event.type) {
    // evdev reports only what changed, so values stay stored from frame to frame, and no sample
    // goes out before the frame is complete.
    case EV_ABS:
        switch (event.code) {
        case ABS_X:
            x_ = event.value;
            break;
        case ABS_Y:
            y_ = event.value;
            break;
        case ABS_PRESSURE:
            pressure_ = event.value;
            break;
        case ABS_TILT_X:
            tiltX_ = event.value;
            break;
        case ABS_TILT_Y:
            tiltY_ = event.value;
            break;
        default:
            break;
        }
        return;
    case EV_KEY:
        switch (event.code) {
        case BTN_TOUCH:
            touch_ = event.value != 0;
            break;
        case BTN_STYLUS:
            stylus_ = event.value != 0;
            break;
        case BTN_STYLUS2:
            stylus2_ = event.value != 0;
            break;
        case BTN_TOOL_PEN:
            toolPen_ = event.value != 0;
            break;
        case BTN_TOOL_RUBBER:
            toolRubber_ = event.value != 0;
            break;
        default:
            break;
        }
        return;
    case EV_SYN:
        break;
    default:
        return;
    }
    if (event.code == SYN_DROPPED) {
        // Events were lost: what was drawn since the last sample is gone, so
        // the stroke ends here; the resync's frame starts a new one if the
        // tip is still down.
        if (inProximity_ && last_.S) {
            pen_sample_t up = last_;
            up.T = Monotonic(time);
            up.S = 0;
            up.F = 0;
            out.push_back(up);
            // With S now 0 in last_, a second SYN_DROPPED before the next frame adds no second
            // lift.
            last_ = up;
        }
        return;
    }
    if (event.code != SYN_REPORT)
        return;
    bool proximity = toolPen_ || toolRubber_;
    if (proximity) {
        last_ = Current(Monotonic(time));
        out.push_back(last_);
    } else if (inProximity_) {
        // Called while inProximity_ still holds the previous frame's state, since Leave does
        // nothing once it is false.
        Leave(time, out);
    }
    inProximity_ = proximity;
}

void StylusConverter::Leave(uint64_t timeMicroseconds, std::vector<pen_sample_t>& out)
{
    if (!inProximity_)
        return;
    // Position, page and tool stay those of the last sample; only contact, pressure, buttons and
    // proximity are cleared.
    pen_sample_t gone = last_;
    gone.T = Monotonic(timeMicroseconds);
    gone.F = 0;
    gone.S = 0;
    gone.B1 = 0;
    gone.B2 = 0;
    gone.proximity = 0;
    out.push_back(gone);
    last_ = gone;
    inProximity_ = false;
}

} // namespace OrvexKernelPens

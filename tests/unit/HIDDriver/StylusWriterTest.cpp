/*
 * Feeds pen samples to a StylusWriter and compares the input events it emits, recorded as one line
 * of text per frame, with the lines expected. The writer remembers what it last wrote, so a frame
 * names only what changed; that is why the order of samples matters and why most cases start with
 * a fresh writer. Small builders make samples and mappings, and Frames runs a whole sequence and
 * then takes the tool out of proximity. Together the tests pin down geometry, tilt, the pressure
 * curve, tip and button state, and the timestamp.
 */
#include "OrvexHID/StylusWriter.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <sstream>
#include <string>
#include <vector>

using OrvexHID::StylusMapping;
using OrvexHID::StylusWriter;

namespace {

// The events as text, one frame a line: "X=100 Y=200 PEN=1 TOUCH=1 T=5".
class RecordingSink final : public OrvexHID::EventSink {
public:
    // Events gather in frame_ until an EV_SYN closes the frame. Those with no EV_SYN after them do
    // not appear in frames, so a test would miss them from its expected text.
    void Write(uint16_t type, uint16_t code, int32_t value) override
    {
        if (type == EV_SYN) {
            // An empty frame is recorded too: a report with no events before it shows as an empty
            // string instead of vanishing.
            frames.push_back(frame_.str());
            frame_.str("");
            return;
        }
        if (!frame_.str().empty())
            frame_ << ' ';
        frame_ << Name(type, code) << '=' << value;
    }
    std::vector<std::string> frames;

private:
    // An unknown code leaves the inner switch and gets the fallback at the end, so an event nobody
    // expected spoils the comparison visibly: ABS_DISTANCE would read "?3:25".
    static std::string Name(uint16_t type, uint16_t code)
    {
        switch (type) {
        case EV_ABS:
            switch (code) {
            case ABS_X:
                return "X";
            case ABS_Y:
                return "Y";
            case ABS_PRESSURE:
                return "P";
            case ABS_TILT_X:
                return "TX";
            case ABS_TILT_Y:
                return "TY";
            }
            break;
        case EV_KEY:
            switch (code) {
            case BTN_TOOL_PEN:
                return "PEN";
            case BTN_TOOL_RUBBER:
                return "RUBBER";
            case BTN_TOUCH:
                return "TOUCH";
            case BTN_STYLUS:
                return "B1";
            case BTN_STYLUS2:
                return "B2";
            }
            break;
        case EV_MSC:
            if (code == MSC_TIMESTAMP)
                return "T";
            break;
        }
        return "?" + std::to_string(type) + ":" + std::to_string(code);
    }
    std::ostringstream frame_;
};

// Whatever is not set here stays 0: no tilt, no buttons, and the tool that the writer reports as
// PEN. Proximity is on, so a test of a tool leaving must clear it.
pen_sample_t At(uint64_t t, int32_t x, int32_t y, uint16_t pressure = 0, uint8_t touching = 0)
{
    pen_sample_t sample {};
    sample.T = t;
    sample.X = x;
    sample.Y = y;
    sample.F = pressure;
    sample.S = touching;
    sample.proximity = 1;
    return sample;
}

// The closing ProximityOut adds a last frame if a tool is still in proximity, without T because no
// sample gave a time. If the tool has already left it adds nothing.
std::vector<std::string> Frames(const StylusMapping& mapping, const std::vector<pen_sample_t>& samples)
{
    StylusWriter writer(mapping);
    RecordingSink sink;
    for (const pen_sample_t& sample : samples)
        writer.Write(sample, sink);
    writer.ProximityOut(sink);
    return sink.frames;
}

} // namespace

TEST(AStylusWriter, WritesAStrokeAsProximityTouchMotionAndReleaseOneReportPerSample)
{
    // Tilt comes in whole degrees and goes out in hundredths, so 30 becomes 3000. Pressure 2000
    // gives 245 + 2000 * 3850 / 4095 = 2125.
    pen_sample_t tilted = At(30, 1000, 2000, 2000, 1);
    tilted.OTx = 30;
    tilted.OTy = -15;
    tilted.B1 = 1;
    // Its tilt is 0, but the frame expected for it holds only releases: the axes keep their last
    // tilt when the tool leaves.
    pen_sample_t away = At(40, 1000, 2000);
    away.proximity = 0;
    EXPECT_EQ(Frames({}, { At(10, 1000, 2000), At(20, 1000, 2000, 800, 1), tilted, away }),
        (std::vector<std::string> {
            "X=1000 Y=2000 PEN=1 T=10",
            // Touching, pressure lies in [ContactPressure, 4095]: 245 + 800 * 3850 / 4095.
            "P=997 TOUCH=1 T=20",
            "P=2125 TX=3000 TY=-1500 B1=1 T=30",
            "P=0 TOUCH=0 B1=0 PEN=0 T=40",
        }));
}

TEST(AStylusWriter, DeclaresTheAreaInUnitsPerMillimetreAndTiltInUnitsPerRadian)
{
    StylusMapping mapping;
    // In hundredths of a millimetre, as the resolution of 100 units per millimetre below says: 100
    // mm by 50 mm.
    mapping.areaWidth = 10000;
    mapping.areaHeight = 5000;
    mapping.rotation = 90;
    auto axes = StylusWriter(mapping).Axes();
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(axes.size(), 5u);
    EXPECT_EQ(axes[0].code, ABS_X);
    EXPECT_EQ(axes[0].maximum, 5000) << "a quarter turn swaps the sides";
    EXPECT_EQ(axes[0].resolution, 100);
    EXPECT_EQ(axes[1].maximum, 10000);
    EXPECT_EQ(axes[2].code, ABS_PRESSURE);
    EXPECT_EQ(axes[2].maximum, PEN_SAMPLE_PRESSURE_MAX);
    EXPECT_EQ(axes[3].code, ABS_TILT_X);
    // Hundredths of a degree, so -90 degrees. The resolution is in units per radian, 18000 / pi or
    // about 5730, which is why the check below converts back to degrees.
    EXPECT_EQ(axes[3].minimum, -9000);
    // 9000 units over 5730 units/radian: 90 degrees within a tenth.
    EXPECT_NEAR(axes[3].maximum / double(axes[3].resolution) * 180 / 3.14159265358979, 90.0, 0.1);
}

// The mapping as a table: each row one mapping and one sample, with the frame
// expected for it (from a fresh writer, so every axis not at 0 shows).
struct MappingCase {
    const char* what;
    StylusMapping mapping;
    pen_sample_t sample;
    // Empty where the sample must produce no frame at all.
    const char* frame;
};

// Position and size are in page units, the rotation in degrees. The other fields keep their
// defaults.
StylusMapping Area(int32_t x, int32_t y, int32_t width, int32_t height, int32_t rotation = 0)
{
    StylusMapping mapping;
    mapping.areaX = x;
    mapping.areaY = y;
    mapping.areaWidth = width;
    mapping.areaHeight = height;
    mapping.rotation = rotation;
    return mapping;
}

// Takes and returns the sample by value, like the mapping builders below, so calls can be nested
// and the original stays as it was.
pen_sample_t Tilted(pen_sample_t sample, int8_t x, int8_t y)
{
    sample.OTx = x;
    sample.OTy = y;
    return sample;
}

StylusMapping LeftHanded(StylusMapping mapping)
{
    mapping.leftHanded = true;
    return mapping;
}

// The two numbers are a ratio, not a size: 2 and 1 stand for a screen twice as wide as it is high.
StylusMapping Aspect(StylusMapping mapping, uint32_t width, uint32_t height)
{
    mapping.keepAspect = true;
    mapping.aspectWidth = width;
    mapping.aspectHeight = height;
    return mapping;
}

// The two control points, in percent, of a curve from (0,0) to (100,100); (0,0) and (100,100) give
// a straight line. The threshold is in raw pressure, before the curve is applied.
StylusMapping Curve(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2, uint16_t threshold = 0)
{
    StylusMapping mapping;
    mapping.pressureCurve = { x1, y1, x2, y2 };
    mapping.tipThreshold = threshold;
    return mapping;
}

TEST(AStylusWriter, MapsEachSampleByTheMapping)
{
    // In the area with its corner at 1000,1000 and 5000 by 8000 in size, this lies at 2000,3000. A
    // quarter turn gives X = 8000 - 3000 = 5000 and Y = 2000, and turns the tilt 10,20 into
    // -20,10. A half turn gives 5000 - 2000 = 3000 and 8000 - 3000 = 5000. The far edge still
    // belongs to the area: 3000 is inside a width of 3000 from 0, but not one of 2999.
    const pen_sample_t sample = Tilted(At(1, 3000, 4000), 10, 20);
    const MappingCase cases[] = {
        { "the whole page by default", {}, sample, "X=3000 Y=4000 TX=1000 TY=2000 PEN=1 T=1" },
        { "an area: its corner is the origin", Area(1000, 1000, 5000, 8000), sample,
            "X=2000 Y=3000 TX=1000 TY=2000 PEN=1 T=1" },
        { "on the area's far edge", Area(1000, 1000, 2000, 3000), sample, "X=2000 Y=3000 TX=1000 TY=2000 PEN=1 T=1" },
        { "outside the area: nothing", Area(0, 0, 2999, 5000), sample, "" },
        { "a quarter turn", Area(1000, 1000, 5000, 8000, 90), sample, "X=5000 Y=2000 TX=-2000 TY=1000 PEN=1 T=1" },
        { "a half turn", Area(1000, 1000, 5000, 8000, 180), sample, "X=3000 Y=5000 TX=-1000 TY=-2000 PEN=1 T=1" },
        { "three quarters", Area(1000, 1000, 5000, 8000, 270), sample, "X=3000 Y=3000 TX=2000 TY=-1000 PEN=1 T=1" },
        { "left-handed: another half turn", LeftHanded(Area(1000, 1000, 5000, 8000)), sample,
            "X=3000 Y=5000 TX=-1000 TY=-2000 PEN=1 T=1" },
        { "left-handed and a quarter turn", LeftHanded(Area(1000, 1000, 5000, 8000, 90)), sample,
            "X=3000 Y=3000 TX=2000 TY=-1000 PEN=1 T=1" },
        // 10000 x 10000 kept at 2:1 takes 10000 x 5000 about the centre: from y 2500.
        { "aspect kept, wider screen", Aspect(Area(0, 0, 10000, 10000), 2, 1), sample,
            "X=3000 Y=1500 TX=1000 TY=2000 PEN=1 T=1" },
        { "aspect kept, outside what is kept", Aspect(Area(0, 0, 10000, 10000), 2, 1), At(1, 3000, 2000), "" },
        // A quarter turn at 2:1 keeps 5000 wide by 10000 high on the page: from x 2500.
        { "aspect kept and a quarter turn", Aspect(Area(0, 0, 10000, 10000, 90), 2, 1), At(1, 3000, 4000),
            "X=6000 Y=500 PEN=1 T=1" },
        { "aspect kept, taller screen", Aspect(Area(0, 0, 10000, 10000), 1, 2), At(1, 3000, 4000),
            "X=500 Y=4000 PEN=1 T=1" },
        { "an invalid mapping is the default", Area(20000, 0, 5000, 5000), sample,
            "X=3000 Y=4000 TX=1000 TY=2000 PEN=1 T=1" },
    };
    for (const MappingCase& row : cases) {
        // A fresh writer for each row, or axes unchanged since the row before would be missing
        // from the frame.
        StylusWriter writer(row.mapping);
        RecordingSink sink;
        writer.Write(row.sample, sink);
        // The samples hover, so the first frame is the whole result; no frame at all compares as
        // the empty string.
        EXPECT_EQ(sink.frames.empty() ? "" : sink.frames.front(), row.frame) << row.what;
    }
}

TEST(AStylusWriter, ShapesPressureByTheCurveAndTouchesFromTheThreshold)
{
    // The sample lies at 0,0 without tilt, so those axes do not show and the frames hold only
    // pressure, touch and time.
    struct Row {
        const char* what;
        StylusMapping mapping;
        uint16_t pressure;
        const char* frame;
    };
    // A touching tip's pressure is 245 + curve * 3850 / 4095: the curve
    // scaled into [ContactPressure, 4095].
    const Row rows[] = {
        { "linear by default", {}, 1000, "P=1185 TOUCH=1 T=1" },
        { "full stays full", Curve(0, 100, 0, 100), 4095, "P=4095 TOUCH=1 T=1" },
        // Both control points at (0,100): x = t^3, y = 1 - (1-t)^3; at t = 1/2 one eighth in gives seven out.
        { "a soft curve gives more", Curve(0, 100, 0, 100), 512, "P=3614 TOUCH=1 T=1" },
        // Both at (100,0): the mirror image, seven eighths in give one out.
        { "a hard curve gives less", Curve(100, 0, 100, 0), 3583, "P=726 TOUCH=1 T=1" },
        { "the least touch of a hard curve still touches", Curve(100, 0, 100, 0), 1, "P=245 TOUCH=1 T=1" },
        { "so does a hard curve's at its threshold", Curve(100, 0, 100, 0, 500), 500, "P=245 TOUCH=1 T=1" },
        { "below the threshold: no touch, no pressure", Curve(0, 0, 100, 100, 300), 299, "PEN=1 T=1" },
        { "at the threshold: touch", Curve(0, 0, 100, 100, 300), 300, "P=527 TOUCH=1 T=1" },
    };
    for (const Row& row : rows) {
        StylusWriter writer(row.mapping);
        RecordingSink sink;
        writer.Write(At(1, 0, 0, row.pressure, 1), sink);
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(sink.frames.empty()) << row.what;
        // The last frame, since a tool that arrives touching hovers for one frame first. Below the
        // threshold that hover is the only frame, hence "PEN=1 T=1".
        EXPECT_EQ(sink.frames.back(), row.frame) << row.what;
    }
}

// libinput puts a tool's tip down at a pressure of 5 % of the axis' range
// and up at 1 % (of 4096 steps: from 204, at 40 or less), whatever BTN_TOUCH
// says: what it decides must be BTN_TOUCH, for every curve, threshold and
// pressure.
TEST(AStylusWriter, ReportsPressureThatPutsLibinputsTipDownExactlyFromTheThreshold)
{
    // Straight, soft and hard without a threshold, then hard from 1 and from 2000, and soft where
    // only full pressure touches. With a threshold of 0 even a touching sample of pressure 0 must
    // put the tip down.
    const StylusMapping curves[] = { Curve(0, 0, 100, 100), Curve(0, 100, 0, 100), Curve(100, 0, 100, 0),
        Curve(100, 0, 100, 0, 1), Curve(100, 0, 100, 0, 2000), Curve(0, 100, 0, 100, 4095) };
    for (const StylusMapping& mapping : curves) {
        StylusWriter writer(mapping);
        RecordingSink hovering;
        // Brings the tool into proximity beforehand, so that the touches in the loop need no hover
        // frame of their own.
        writer.Write(At(0, 0, 0), hovering);
        for (uint16_t in = 0; in <= PEN_SAMPLE_PRESSURE_MAX; ++in) {
            RecordingSink sink;
            // The writer lives through all pressures of a curve; a fresh sink for each holds only
            // the frame of this touch.
            writer.Write(At(in, 0, 0, in, 1), sink);
            writer.Write(At(in, 0, 0), hovering); // lifted again, so that each shows its pressure
            const std::string frame = sink.frames.empty() ? "" : sink.frames.back();
            const size_t at = frame.find("P=");
            // No "P=" means the pressure stayed where the lift before it left it, at 0.
            const int out = at == std::string::npos ? 0 : std::stoi(frame.substr(at + 2));
            const bool touch = frame.find("TOUCH=1") != std::string::npos;
            const bool down = in >= mapping.tipThreshold;
            // A tip that is down needs both BTN_TOUCH and at least 204; one that is up needs
            // neither BTN_TOUCH nor more than 40. A value from 41 to 203 fails either way, because
            // there libinput's answer would depend on the state before.
            if (down ? !(touch && out >= 204) : (touch || out > 40)) {
                ADD_FAILURE() << "curve " << int(mapping.pressureCurve[0]) << ' ' << int(mapping.pressureCurve[1])
                              << ' ' << int(mapping.pressureCurve[2]) << ' ' << int(mapping.pressureCurve[3])
                              << ", threshold " << mapping.tipThreshold << ", pressure " << in << ": " << frame;
                // One failure for a curve is enough; a wrong curve could otherwise report
                // thousands.
                break;
            }
        }
    }
}

// A tool that arrives touching hovers for one frame first: libinput takes
// the pressure a tool arrives with for the pen's resting offset, and would
// move its tip threshold up by it.
TEST(AStylusWriter, BringsATouchingToolIntoProximityWithoutPressureFirst)
{
    pen_sample_t pressed = At(5, 10, 10, 1000, 1);
    // The button goes down in the hover frame already; only pressure and touch wait for the second
    // frame. Both frames carry the sample's own time, T=5.
    pressed.B1 = 1;
    EXPECT_EQ(Frames({}, { pressed }),
        (std::vector<std::string> { "X=10 Y=10 PEN=1 B1=1 T=5", "P=1185 TOUCH=1 T=5", "P=0 TOUCH=0 B1=0 PEN=0" }));
}

TEST(AStylusWriter, LeavesProximityWithTipAndButtonsReleasedWhenTheToolTurnsOrTheAreaIsLeft)
{
    StylusMapping mapping = Area(0, 0, 5000, 5000);
    pen_sample_t pressed = At(1, 1000, 1000, 500, 1);
    pressed.B2 = 1;
    // Built anew and not copied from pressed, so B2 is up. This one sample makes three frames: the
    // pen leaves with everything released, the eraser arrives hovering, then it touches. Its
    // position is unchanged, so X and Y do not show.
    pen_sample_t eraser = At(2, 1000, 1000, 500, 1);
    eraser.tool = PEN_SAMPLE_TOOL_ERASER;
    pen_sample_t outside = eraser;
    outside.T = 3;
    // Beyond the area's width of 5000. The tool leaves as if lifted, and 6000 itself is not
    // written.
    outside.X = 6000;
    pen_sample_t back = eraser;
    back.T = 4;
    // Inside again, so the eraser arrives anew, hover frame first. Pressure 500 gives 245 + 500 *
    // 3850 / 4095 = 715 once more.
    back.X = 4000;
    EXPECT_EQ(Frames(mapping, { pressed, eraser, outside, back }),
        (std::vector<std::string> {
            "X=1000 Y=1000 PEN=1 B2=1 T=1",
            "P=715 TOUCH=1 T=1",
            "P=0 TOUCH=0 B2=0 PEN=0 T=2",
            "RUBBER=1 T=2",
            "P=715 TOUCH=1 T=2",
            "P=0 TOUCH=0 RUBBER=0 T=3",
            "X=4000 RUBBER=1 T=4",
            "P=715 TOUCH=1 T=4",
            "P=0 TOUCH=0 RUBBER=0",
        }));
}

TEST(AStylusWriter, WritesNothingOutOfRangeAndTheClockWrappingAt32Bits)
{
    pen_sample_t far = At(1, 1000, 1000);
    // Out of proximity from the start: neither the sample nor the closing ProximityOut has a tool
    // to release, so nothing is written.
    far.proximity = 0;
    EXPECT_EQ(Frames({}, { far }), std::vector<std::string> {});
    EXPECT_EQ(Frames({}, { At((1ull << 32) + 5, 1, 1) }), (std::vector<std::string> { "X=1 Y=1 PEN=1 T=5", "PEN=0" }));
    EXPECT_EQ(Frames({}, { At(0xFFFFFFFFull, 1, 1) }), (std::vector<std::string> { "X=1 Y=1 PEN=1 T=-1", "PEN=0" }));
}

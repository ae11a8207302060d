// A stylus's recorded evdev events through the conversion, against the
// samples they must give.
#include "StylusConverter.h"

#include "KernelPens/KernelPens.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace OrvexKernelPens;

namespace {

// evemu's "E: seconds.microseconds type code value" lines.
std::vector<input_event> ReadRecording(const std::string& name)
{
    // ORVEX_FIXTURES_DIR is joined to the strings before and after it, so the build has to define
    // it as a string expression.
    std::ifstream in(std::string(ORVEX_FIXTURES_DIR) + "/kernel-pens/" + name);
    EXPECT_TRUE(in) << name;
    std::vector<input_event> events;
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 matches only at the start of the line, so everything that is not
        // an event, such as a recording's header, is skipped.
        if (line.rfind("E: ", 0) != 0)
            continue;
        std::istringstream fields(line.substr(3));
        long seconds = 0, micros = 0;
        char dot = 0;
        unsigned type = 0, code = 0;
        int value = 0;
        // Time and value are decimal, type and code hexadecimal: "10.005000 0003 0018 1023" gives
        // 10 s, 5000 us, EV_ABS, ABS_PRESSURE (0x18) and 1023. Without the switch back to std::dec
        // the value would be read as hex.
        fields >> seconds >> dot >> micros >> std::hex >> type >> code >> std::dec >> value;
        EXPECT_FALSE(fields.fail()) << line;
        input_event ev {};
        // The input_event_sec and input_event_usec macros stand for the time fields, whose layout
        // in the kernel header depends on the platform.
        ev.input_event_sec = seconds;
        ev.input_event_usec = micros;
        ev.type = uint16_t(type);
        ev.code = uint16_t(code);
        ev.value = value;
        events.push_back(ev);
    }
    return events;
}

// T, X, Y, F, OTx, OTy, S, B1, B2, tool, proximity
struct Expected {
    // Microseconds: an event at 10 s and 5000 us has T 10005000.
    uint64_t T;
    // Hundredths of a millimetre, so 5000 is 50 mm.
    int32_t X, Y;
    uint16_t F;
    int OTx, OTy, S, B1, B2, tool, proximity;
};

// Samples are compared as text so that a failure shows all the listed fields at once. The page is
// not among them; a test that cares about it has to check it separately.
std::string Show(const pen_sample_t& s)
{
    std::ostringstream out;
    // The int casts make the 8-bit fields print as numbers; a stream would write them as
    // characters.
    out << "{" << s.T << ", " << s.X << ", " << s.Y << ", " << s.F << ", " << int(s.OTx) << ", " << int(s.OTy) << ", "
        << int(s.S) << ", " << int(s.B1) << ", " << int(s.B2) << ", " << int(s.tool) << ", " << int(s.proximity) << "}";
    return out.str();
}

// Goes through a real sample so that both sides of a comparison are formatted by the same code.
// The narrowing casts wrap, so a row's values must fit the sample's fields.
std::string Show(const Expected& e)
{
    pen_sample_t s {};
    s.T = e.T;
    s.X = e.X;
    s.Y = e.Y;
    s.F = e.F;
    s.OTx = int8_t(e.OTx);
    s.OTy = int8_t(e.OTy);
    s.S = uint8_t(e.S);
    s.B1 = uint8_t(e.B1);
    s.B2 = uint8_t(e.B2);
    s.tool = uint8_t(e.tool);
    s.proximity = uint8_t(e.proximity);
    return Show(s);
}

// Axes of real tablets, as libinput's test devices give them.
StylusAxes CintiqAxes()
{
    StylusAxes a;
    // Present, minimum, maximum, resolution. At 200 units per mm this X axis spans (59152 - 400) /
    // 200 = 293.76 mm.
    a.x = { true, 400, 59152, 200 };
    a.y = { true, 400, 33448, 200 };
    a.pressure = { true, 0, 2047, 0 };
    // Tilt resolution is in units per radian; at 57 one unit is about one degree.
    a.tiltX = { true, -64, 63, 57 };
    a.tiltY = { true, -64, 63, 57 };
    return a;
}

// The tilt axes stay at their defaults, and the samples made with these axes expect a tilt of 0.
StylusAxes HuionAxes(int32_t resolution)
{
    StylusAxes a;
    a.x = { true, 0, 40000, resolution };
    a.y = { true, 0, 25000, resolution };
    a.pressure = { true, 0, 2047, 0 };
    return a;
}

// Chosen so that raw values come through unchanged: 100 units per mm is already the samples' unit,
// and pressure already ends at 4095. The 400 mm range reaches past the page, which the off-page
// row needs.
StylusAxes HundredthsAxes()
{
    StylusAxes a;
    a.x = { true, 0, 40000, 100 };
    a.y = { true, 0, 40000, 100 };
    a.pressure = { true, 0, 4095, 0 };
    return a;
}

struct Row {
    const char* what;
    const char* recording;
    StylusAxes axes;
    size_t leaveAfter; // events fed before the device goes away; 0: all of them
    std::vector<Expected> samples;
};

// The two eraser rows replay one recording and differ only in resolution. Taken at 100 units per
// mm, its position is 1000, 2000; at 157 it is 1000 * 100 / 157 = 636.9 and 2000 * 100 / 157 =
// 1273.9, cut to 636 and 1273. The off-page row expects positions held to 21000 by 29700, which is
// 210 by 297 mm, and a T that repeats 7000000 rather than going back.
const Row kRows[] = {
    { "a stroke with pressure, tilt and the first button (resolution 200/mm, tilt 57/rad)", "stroke.events",
        CintiqAxes(), 0,
        {
            { 10000000, 5000, 3000, 0, 57, -30, 0, 0, 0, 0, 1 },
            { 10005000, 5000, 3000, 2046, 57, -30, 1, 0, 0, 0, 1 },
            { 10010000, 5100, 3000, 4095, 57, -30, 1, 1, 0, 0, 1 },
            { 10015000, 5100, 3000, 0, 57, -30, 0, 0, 0, 0, 1 },
            { 10020000, 5100, 3000, 0, 57, -30, 0, 0, 0, 0, 0 },
        } },
    { "the device going away in mid-stroke ends it", "stroke.events", CintiqAxes(), 14,
        {
            { 10000000, 5000, 3000, 0, 57, -30, 0, 0, 0, 0, 1 },
            { 10005000, 5000, 3000, 2046, 57, -30, 1, 0, 0, 0, 1 },
            { 10010000, 5100, 3000, 4095, 57, -30, 1, 1, 0, 0, 1 },
            { 99000000, 5100, 3000, 0, 57, -30, 0, 0, 0, 0, 0 },
        } },
    { "the eraser with the second button (resolution 157/mm, no tilt)", "eraser.events", HuionAxes(157), 0,
        {
            { 3000000, 636, 1273, 0, 0, 0, 0, 0, 0, 1, 1 },
            { 3001000, 636, 1273, 4095, 0, 0, 1, 0, 1, 1, 1 },
            { 3002000, 636, 1273, 0, 0, 0, 0, 0, 0, 1, 0 },
        } },
    { "no resolution: a unit is a hundredth of a mm", "eraser.events", HuionAxes(0), 0,
        {
            { 3000000, 1000, 2000, 0, 0, 0, 0, 0, 0, 1, 1 },
            { 3001000, 1000, 2000, 4095, 0, 0, 1, 0, 1, 1, 1 },
            { 3002000, 1000, 2000, 0, 0, 0, 0, 0, 0, 1, 0 },
        } },
    { "SYN_DROPPED ends the stroke; the resync starts the next", "dropped.events", HundredthsAxes(), 0,
        {
            { 5000000, 2000, 2000, 1000, 0, 0, 1, 0, 0, 0, 1 },
            { 5002000, 2000, 2000, 0, 0, 0, 0, 0, 0, 0, 1 },
            { 5003000, 5000, 2000, 1500, 0, 0, 1, 0, 0, 0, 1 },
            { 5004000, 5100, 2000, 1500, 0, 0, 1, 0, 0, 0, 1 },
        } },
    { "off the page: at its edge; the clock going back: T stays", "offpage.events", HundredthsAxes(), 0,
        {
            { 7000000, 21000, 29700, 0, 0, 0, 0, 0, 0, 0, 1 },
            { 7000000, 100, 29700, 0, 0, 0, 0, 0, 0, 0, 1 },
        } },
};

// Each row gets a fresh converter, so no pen state carries over from one recording to the next.
TEST(AStylusConverter, GivesTheSamplesOfEachRecordedStream)
{
    for (const Row& row : kRows) {
        std::string why;
        std::vector<std::string> notes;
        std::optional<StylusScale> scale = MakeScale(row.axes, why, notes);
        ASSERT_TRUE(scale) << row.what << ": " << why;
        StylusConverter converter(*scale, 0);
        std::vector<input_event> events = ReadRecording(row.recording);
        // Stopping after 14 events cuts the stroke while the tip is still down, so the closing
        // sample has to come from Leave.
        size_t count = row.leaveAfter != 0 ? row.leaveAfter : events.size();
        std::vector<pen_sample_t> out;
        for (size_t i = 0; i < count; ++i)
            converter.Feed(events[i], out);
        // Leave brings its own time, since no event accompanies the device's going: the last
        // sample has T 99000000, the last position, and no pressure, buttons or proximity.
        if (row.leaveAfter != 0)
            converter.Leave(99000000, out);
        // Fatal on a mismatch, because the loop below indexes both lists by the same count.
        ASSERT_EQ(out.size(), row.samples.size()) << row.what;
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(Show(out[i]), Show(row.samples[i])) << row.what << ", sample " << i;
        EXPECT_EQ(converter.InProximity(), row.samples.back().proximity == 1) << row.what;
    }
}

TEST(AStylusConverter, StartsFromTheStateItIsSeededWith)
{
    std::string why;
    std::vector<std::string> notes;
    // The second argument is the page that the samples carry, checked at the end.
    StylusConverter converter(*MakeScale(HundredthsAxes(), why, notes), 4);
    std::vector<pen_sample_t> out;
    // The pen was in range when the device was opened; a motion frame follows.
    converter.Feed(input_event { {}, EV_KEY, BTN_TOOL_PEN, 1 }, out);
    // Seed events have no SYN_REPORT after them, so they set state without giving a sample.
    converter.Feed(input_event { {}, EV_ABS, ABS_Y, 700 }, out);
    EXPECT_TRUE(out.empty());
    converter.Feed(input_event { { 1, 0 }, EV_ABS, ABS_X, 300 }, out);
    // The report closes the frame. Its only axis is X, since evdev sends what changed, so the Y of
    // 700 and the proximity must come from the seed. T is 1 s, or 1000000.
    converter.Feed(input_event { { 1, 0 }, EV_SYN, SYN_REPORT, 0 }, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Show(out[0]), "{1000000, 300, 700, 0, 0, 0, 0, 0, 0, 0, 1}");
    // Show leaves the page out, hence the separate check.
    EXPECT_EQ(out[0].page, 4u);
}

struct ScaleRow {
    const char* what;
    StylusAxes axes;
    bool accepted;
    std::vector<std::string> notes; // or the refusal's reason
};

// Takes the axes by value, so a row changes its own copy. The lambdas passed here must capture
// nothing, or they would not convert to a function pointer.
StylusAxes With(StylusAxes axes, void (*change)(StylusAxes&))
{
    change(axes);
    return axes;
}

// Notes are compared as a whole list, so an extra note fails a row too. HuionAxes(0) also lacks
// tilt, yet expects just the resolution note: missing tilt goes unmentioned.
TEST(AStylusScale, RefusesAxesThatMakeNoSenseAndSaysWhatItTakesByDefault)
{
    const ScaleRow rows[] = {
        { "a real tablet's axes", CintiqAxes(), true, {} },
        { "X from 5 to 5",
            With(CintiqAxes(),
                [](StylusAxes& a) {
                    a.x = { true, 5, 5, 200 };
                }),
            false, { "its X axis is empty (5 to 5)" } },
        { "Y reversed",
            With(CintiqAxes(),
                [](StylusAxes& a) {
                    a.y = { true, 10, 0, 200 };
                }),
            false, { "its Y axis is empty (10 to 0)" } },
        { "no Y", With(CintiqAxes(), [](StylusAxes& a) { a.y.present = false; }), false, { "it has no Y axis" } },
        { "a resolution of 0", HuionAxes(0), true, { "its X and Y axes have no resolution; taking 100 units per mm" } },
        { "no pressure", With(CintiqAxes(), [](StylusAxes& a) { a.pressure.present = false; }), true,
            { "it has no pressure axis; the tip presses fully while it touches" } },
        { "pressure from 0 to 0",
            With(CintiqAxes(),
                [](StylusAxes& a) {
                    a.pressure = { true, 0, 0, 0 };
                }),
            true, { "its pressure axis is empty; the tip presses fully while it touches" } },
    };
    for (const ScaleRow& row : rows) {
        std::string why;
        std::vector<std::string> notes;
        std::optional<StylusScale> scale = MakeScale(row.axes, why, notes);
        EXPECT_EQ(scale.has_value(), row.accepted) << row.what;
        if (row.accepted)
            EXPECT_EQ(notes, row.notes) << row.what;
        else
            EXPECT_EQ(std::vector<std::string> { why }, row.notes) << row.what;
    }
}

// Replays the recording that gives pressures 1000 and 1500 in the table above; without the axis,
// both touches must give the maximum instead.
TEST(AStylusConverter, TakesTheTipForFullPressureWithoutAPressureAxis)
{
    std::string why;
    std::vector<std::string> notes;
    StylusAxes axes = HundredthsAxes();
    axes.pressure.present = false;
    StylusConverter converter(*MakeScale(axes, why, notes), 0);
    std::vector<pen_sample_t> out;
    for (input_event ev : ReadRecording("dropped.events"))
        converter.Feed(ev, out);
    // As many samples as with a pressure axis: the strokes still begin and end at the same frames.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].F, PEN_SAMPLE_PRESSURE_MAX);
    EXPECT_EQ(out[1].F, 0); // the stroke the drop ended
    EXPECT_EQ(out[2].F, PEN_SAMPLE_PRESSURE_MAX);
}

} // namespace

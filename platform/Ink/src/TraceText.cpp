/*
 * Turns the text of InkML traces into pen samples and drawable points. Resolve runs first and
 * reduces a declared trace format to a scale, an offset and a target field per channel, refusing
 * formats that cannot be mapped. ParseTraceText then walks one trace's text, undoes the difference
 * coding channel by channel, and passes each raw value through Store, which scales it and checks
 * its range. When drawing, channels the picture does not need are skipped and no samples are kept,
 * only points. Channels are matched by position throughout, so the resolved list keeps the
 * declared order and length.
 */
#include "TraceText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace OrvexInk {
namespace {

// The whole text has to be one finite number: an empty text, "12 mm", "inf" and "nan" all give
// nothing. from_chars does not accept a leading plus, so that is stepped over first.
std::optional<double> Number(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    double value = 0;
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Hundredths of a millimetre per unit.
std::optional<double> Length(const std::string& units)
{
    static const std::map<std::string, double> table = {
        { "mm", 100.0 },
        { "cm", 1000.0 },
        { "dm", 10000.0 },
        { "m", 100000.0 },
        { "in", 2540.0 },
        { "pt", 2540.0 / 72 },
        { "pc", 2540.0 / 6 },
        { "um", 0.1 },
        { "himetric", 1.0 },
    };
    auto it = table.find(units);
    return it == table.end() ? std::nullopt : std::optional<double>(it->second);
}

// Unlike Degrees, this has no answer for empty units; Resolve puts "ms" in their place before it
// asks.
std::optional<double> Microseconds(const std::string& units)
{
    static const std::map<std::string, double> table = { { "s", 1e6 }, { "ms", 1e3 }, { "us", 1.0 } };
    auto it = table.find(units);
    return it == table.end() ? std::nullopt : std::optional<double>(it->second);
}

std::optional<double> Degrees(const std::string& units)
{
    if (units.empty() || units == "deg")
        return 1.0;
    if (units == "rad")
        return 180.0 / M_PI;
    return std::nullopt;
}

// An unknown name becomes Ignored, which Resolve refuses unless it resolves for drawing.
Field FieldOf(const std::string& name)
{
    static const std::map<std::string, Field> table = {
        { "X", Field::X },
        { "Y", Field::Y },
        { "F", Field::F },
        { "OTx", Field::OTx },
        { "OTy", Field::OTy },
        { "OA", Field::OA },
        { "OE", Field::OE },
        { "T", Field::T },
        { "S", Field::S },
        { "B1", Field::B1 },
        { "B2", Field::B2 },
    };
    auto it = table.find(name);
    return it == table.end() ? Field::Ignored : it->second;
}

// Cut to 64 bytes, so that a long name from the document cannot swell an error message.
std::string Quoted(const std::string& text) { return "'" + text.substr(0, 64) + "'"; }

// What a drawing reads besides X and Y: the pressure for the width, the
// tip switch for what touched the page.
bool DrawingNeeds(Field field)
{
    return field == Field::X || field == Field::Y || field == Field::F || field == Field::S;
}

// The page a format describes, in the units its points get: the ink
// source's active area, else X and Y ranges when both have a minimum and a
// maximum. Nothing when neither says.
std::optional<Area> PageOf(const DeclaredFormat& declared, const TraceFormat& format)
{
    // An active area with a missing number, a size that is not positive, or units that do not fit
    // is passed over, and the channel ranges are tried instead. An area of 210 by 297 mm becomes
    // 21000 by 29700.
    if (declared.activeArea) {
        const std::optional<double> width = Number(declared.activeArea->width);
        const std::optional<double> height = Number(declared.activeArea->height);
        const std::string& units = declared.activeArea->units;
        // Lengths place it on a page in 0.01 mm; without units it is in the
        // units of the points, which must then carry none either.
        std::optional<double> scale = Length(units);
        if (!scale && (units.empty() || units == "dev") && !format.onPage)
            scale = 1.0;
        if (width && height && scale && *width > 0 && *height > 0 && *width * *scale < 1e9 && *height * *scale < 1e9)
            return Area { 0, 0, *width * *scale, *height * *scale };
    }
    // Both pointers of each pair are set after this loop, because Resolve calls PageOf only once
    // it has found X and Y. The two channel lists run in parallel, so one index serves both.
    const DeclaredFormat::Channel* axes[2] = { nullptr, nullptr };
    const TraceFormat::Channel* mapped[2] = { nullptr, nullptr };
    for (size_t i = 0; i < declared.channels.size(); ++i) {
        const int axis = format.channels[i].field == Field::X ? 0 : format.channels[i].field == Field::Y ? 1 : -1;
        if (axis >= 0) {
            axes[axis] = &declared.channels[i];
            mapped[axis] = &format.channels[i];
        }
    }
    double lo[2], hi[2];
    for (int axis = 0; axis < 2; ++axis) {
        const std::optional<double> min = Number(axes[axis]->min), max = Number(axes[axis]->max);
        if (!min || !max || !(*max > *min))
            return std::nullopt;
        // A channel with the orientation "-ve" has a negative scale, which turns the range round:
        // 0 to 29700 at scale -1 becomes -29700 to 0. Hence the min and max below.
        const double a = *min * mapped[axis]->scale + mapped[axis]->offset;
        const double b = *max * mapped[axis]->scale + mapped[axis]->offset;
        lo[axis] = std::min(a, b);
        hi[axis] = std::max(a, b);
        // 2e9 is the full span of the coordinates that Store accepts, -1e9 to 1e9.
        if (!std::isfinite(lo[axis]) || !std::isfinite(hi[axis]) || hi[axis] - lo[axis] > 2e9)
            return std::nullopt;
    }
    return Area { lo[0], lo[1], hi[0] - lo[0], hi[1] - lo[1] };
}

} // namespace

// Throws ReadError for a format that cannot be used. With limits.forDrawing it is more lenient and
// drops what the picture can do without, but X and Y with usable units are required either way.
TraceFormat Resolve(const DeclaredFormat& declared, const Limits& limits)
{
    TraceFormat format;
    bool hasX = false, hasY = false, hasTilt = false;
    bool azimuth = false, elevation = false;
    for (const DeclaredFormat::Channel& c : declared.channels) {
        TraceFormat::Channel out;
        out.name = c.name;
        out.field = FieldOf(c.name);
        out.boolean = c.type == "boolean";
        if (out.field == Field::Ignored && !limits.forDrawing)
            throw ReadError("the channel " + Quoted(c.name) + " cannot be mapped to a pen sample");
        // Has to come before the test for duplicates, which lets ignored channels repeat.
        if (limits.forDrawing && !DrawingNeeds(out.field))
            out.field = Field::Ignored;
        // A channel given twice could not say which value counts; one that
        // is read for nothing may (a drawing passes over both).
        for (const TraceFormat::Channel& seen : format.channels) {
            if (seen.name == c.name && out.field != Field::Ignored)
                throw ReadError("the channel " + Quoted(c.name) + " is declared twice");
        }

        // A resolution says how many raw steps make one unit ("100" per
        // "1/mm"). When it names the unit, the steps count that unit,
        // whatever the channel's own units say ("dev", a device's steps,
        // among them); otherwise the channel's units.
        double perStep = 1;
        std::string units = c.units;
        if (auto r = declared.resolutions.find(c.name); r != declared.resolutions.end()) {
            perStep = 1 / r->second.first;
            const std::string& ru = r->second.second;
            // "1/mm" makes the units "mm". "1/dev", or a text without "1/" in front, leaves the
            // channel's own units in force, while the step size applies all the same.
            if (ru.rfind("1/", 0) == 0 && ru.size() > 2 && ru != "1/dev")
                units = ru.substr(2);
        }
        const std::optional<double> min = Number(c.min), max = Number(c.max);
        std::string refusal; // why the channel cannot be mapped
        switch (out.field) {
        case Field::X:
        case Field::Y:
            (out.field == Field::X ? hasX : hasY) = true;
            if (std::optional<double> length = Length(units)) {
                out.scale = perStep * *length;
            } else if (units.empty() || units == "dev") {
                // Either axis without a length is enough to take the whole format off the page.
                format.onPage = false; // drawable, but not a place on a page
            } else {
                throw ReadError(
                    "the channel " + Quoted(c.name) + " has the units " + Quoted(units) + ", which are not a length");
            }
            break;
        case Field::F:
            // Stretches the declared range over the pen's scale, with a missing minimum counting
            // as 0. For 100 to 1100, a raw 100 becomes 0, 600 half of PEN_SAMPLE_PRESSURE_MAX and
            // 1100 all of it. The resolution plays no part here, as the range alone fixes the
            // scale.
            if (max && *max > min.value_or(0)) {
                out.scale = double(PEN_SAMPLE_PRESSURE_MAX) / (*max - min.value_or(0));
                out.offset = -min.value_or(0) * out.scale;
            } else if (units.empty() || units == "dev") {
                out.scale = perStep;
            } else {
                refusal = "the channel 'F' has the units " + Quoted(units)
                    + " and no maximum, so it cannot be mapped to the pen's pressure";
            }
            // A drawing takes a pressure beyond the scale as the scale's end.
            out.clamp = limits.forDrawing;
            break;
        case Field::OTx:
        case Field::OTy:
        case Field::OA:
        case Field::OE:
            if (std::optional<double> degrees = Degrees(units))
                out.scale = perStep * *degrees;
            else
                refusal
                    = "the channel " + Quoted(c.name) + " has the units " + Quoted(units) + ", which are not an angle";
            break;
        case Field::T:
            if (std::optional<double> us = Microseconds(units.empty() ? "ms" : units))
                out.scale = perStep * *us;
            else
                refusal = "the channel 'T' has the units " + Quoted(units) + ", which are not a time";
            break;
        default:
            break;
        }
        // Only F can get here with a refusal while drawing: X and Y throw at once, and the angles
        // and T were already set to Ignored above.
        if (!refusal.empty()) {
            if (!limits.forDrawing)
                throw ReadError(refusal);
            out.field = Field::Ignored; // the drawing goes without it
        }
        // Noted only after a refusal has been dealt with, so a dropped F does not count as
        // pressure and the points get the default pressure instead.
        format.pressure = format.pressure || out.field == Field::F;
        format.timed = format.timed || out.field == Field::T;
        hasTilt = hasTilt || out.field == Field::OTx || out.field == Field::OTy;
        if (c.orientation == "-ve")
            out.scale = -out.scale;
        if (c.intermittent) {
            // Kept in raw units, like the values in the trace, because Store applies the scale
            // later. A default that is neither a number nor "T" leaves the initial value as it
            // was.
            if (std::optional<double> d = Number(c.defaultValue))
                out.initial = *d;
            else if (c.defaultValue == "T")
                out.initial = 1;
        } else {
            // regular counts the leading channels that every point must give. It falls behind the
            // size of the list as soon as an intermittent channel has been added, so a regular one
            // after that is caught here.
            if (format.regular != format.channels.size())
                throw ReadError("a regular channel follows an intermittent one");
            ++format.regular;
        }
        azimuth = azimuth || out.field == Field::OA;
        elevation = elevation || out.field == Field::OE;
        format.channels.push_back(out);
    }
    if (!hasX || !hasY)
        throw ReadError("the trace format has no X and Y channels");
    // The tilt comes from azimuth and elevation together; either alone
    // gives no tilt.
    if (azimuth != elevation && !hasTilt)
        throw ReadError("the channel " + Quoted(azimuth ? "OA" : "OE") + " gives the pen's tilt only with "
            + Quoted(azimuth ? "OE" : "OA"));
    // Tilt given directly wins: with OTx or OTy present, azimuth and elevation are read but not
    // converted, since Tilt would overwrite both fields.
    format.orientation = azimuth && elevation && !hasTilt;
    // Needs the finished channel list and the final onPage, so it comes after the loop.
    format.page = PageOf(declared, format);
    format.keepSamples = !limits.forDrawing;
    return format;
}

namespace {

// How a number in the trace is meant: as the value itself, as a difference from the last value, or
// as a change of that difference.
enum class Mode { Explicit, First, Second };

// What one channel carries from point to point, in raw units. A mode stays in force until the next
// mark. For 10, then '5, then "2, the values are 10, 15 and 22 (15 + 5 + 2), and an unmarked 0
// after that gives 29 (22 + 7 + 0).
struct ChannelState {
    Mode mode = Mode::Explicit;
    double last = 0;
    double velocity = 0;
    bool seen = false;
};

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Points are counted from 0 in the code and from 1 in the message.
[[noreturn]] void Malformed(size_t point, const std::string& why)
{
    throw ReadError("trace point " + std::to_string(point + 1) + ": " + why);
}

// Half away from zero, as lround, for a value already in range: inline,
// where lround is a call per value.
int64_t Round(double v) { return v >= 0 ? int64_t(v + 0.5) : -int64_t(-v + 0.5); }

// The cast makes characters below '0' wrap to huge numbers, so one comparison checks both ends.
bool Digit(char c) { return static_cast<unsigned>(c - '0') < 10; }

// Past one value of a channel nobody reads, as the number grammar (or a
// boolean, or an unknown) bounds it: "3-5" is two values, "1.5.5" too.
const char* SkipValue(const char* p, const char* end, size_t point)
{
    // The caller has to make sure that p is before end, as the first character is read unchecked.
    if (*p == 'T' || *p == 'F' || *p == '?' || *p == '*')
        return p + 1;
    const char* start = p;
    if (*p == '+' || *p == '-')
        ++p;
    const char* digits = p;
    bool dot = false;
    while (p < end && (Digit(*p) || (*p == '.' && !dot))) {
        dot = dot || *p == '.';
        ++p;
    }
    // A sign or a dot without any digit is no number. Refusing it also means that p always moves
    // on, so the caller's loop cannot stall.
    if (p == digits || (p == digits + 1 && dot))
        Malformed(point, "unexpected '" + std::string(start, std::min<size_t>(8, end - start)) + "'");
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* exponent = p + 1;
        if (exponent < end && (*exponent == '+' || *exponent == '-'))
            ++exponent;
        // An exponent belongs to the value only if digits follow: "3e-2" is passed whole, while
        // "3e" stops after the 3.
        if (exponent < end && Digit(*exponent)) {
            p = exponent;
            while (p < end && Digit(*p))
                ++p;
        }
    }
    return p;
}

// A point's values as they are read, before they become a sample.
struct Values {
    double x = 0, y = 0; // exact, for drawing
    double azimuth = 0, elevation = 0; // degrees
};

// Takes raw as it stood in the trace, after any differences were added up. The checks run on the
// scaled value v, but the messages quote raw, which is what the document contains.
void Store(pen_sample_t& s, Values& values, const TraceFormat::Channel& c, double raw, size_t point)
{
    const double v = raw * c.scale + c.offset;
    auto range = [&](double lo, double hi) {
        // Half a step of slack for values that were rounded when written.
        if (!std::isfinite(v) || (!c.clamp && (v < lo - 0.5 || v > hi + 0.5)))
            Malformed(point, c.name + " value " + std::to_string(raw) + " is out of range");
        // Rounding comes after the clamp, so a value within the slack lands on the limit: a
        // pressure of -0.4 becomes 0. The limits given below fit the integer types the results are
        // cast to.
        return Round(std::clamp(v, lo, hi));
    };
    switch (c.field) {
    case Field::X:
        s.X = static_cast<int32_t>(range(-1e9, 1e9));
        // The drawing keeps the fraction that the sample loses: 10.4 is stored as X 10 but drawn
        // at 10.4.
        values.x = v;
        break;
    case Field::Y:
        s.Y = static_cast<int32_t>(range(-1e9, 1e9));
        values.y = v;
        break;
    case Field::F:
        s.F = static_cast<uint16_t>(range(0, PEN_SAMPLE_PRESSURE_MAX));
        break;
    case Field::OTx:
        s.OTx = static_cast<int8_t>(range(-PEN_SAMPLE_TILT_MAX, PEN_SAMPLE_TILT_MAX));
        break;
    case Field::OTy:
        s.OTy = static_cast<int8_t>(range(-PEN_SAMPLE_TILT_MAX, PEN_SAMPLE_TILT_MAX));
        break;
    case Field::OA:
    case Field::OE:
        // Angles may exceed a full turn, since Tilt uses only their sine and cosine; the bound
        // merely stops absurd values.
        if (!std::isfinite(v) || std::abs(v) > 1e6)
            Malformed(point, c.name + " value " + std::to_string(raw) + " is out of range");
        (c.field == Field::OA ? values.azimuth : values.elevation) = v;
        break;
    case Field::T:
        // 9.2e18 lies just below the largest int64_t, so llround cannot overflow. Values down to
        // -0.5 count as rounding and become 0.
        if (!std::isfinite(v) || v < -0.5 || v > 9.2e18)
            Malformed(point, "T value " + std::to_string(raw) + " is out of range");
        s.T = static_cast<uint64_t>(std::llround(std::max(v, 0.0)));
        break;
    case Field::S:
        // The switches test raw and not v, so scale and offset do not matter to them.
        s.S = raw != 0;
        break;
    case Field::B1:
        s.B1 = raw != 0;
        break;
    case Field::B2:
        s.B2 = raw != 0;
        break;
    case Field::Ignored:
        break;
    }
}

// The tilt along X and Y of a pen at `azimuth` (from +X towards +Y) and
// `elevation` (from the page, 90 upright), in degrees: the angle of its
// shadow on the XZ and YZ planes from the upright.
void Tilt(pen_sample_t& s, const Values& values)
{
    const double a = values.azimuth * M_PI / 180, e = values.elevation * M_PI / 180;
    // At azimuth 0 and elevation 60, lean is 0.5 and up is 0.866, which gives an OTx of 30 and an
    // OTy of 0 before the clamp. atan2 also copes with a pen lying flat, where up is 0.
    const double lean = std::cos(e), up = std::sin(e);
    auto degrees = [](double radians) {
        return static_cast<int8_t>(
            std::lround(std::clamp(radians * 180 / M_PI, double(-PEN_SAMPLE_TILT_MAX), double(PEN_SAMPLE_TILT_MAX))));
    };
    s.OTx = degrees(std::atan2(std::cos(a) * lean, up));
    s.OTy = degrees(std::atan2(std::sin(a) * lean, up));
}

} // namespace

// Appends to the stroke as it goes, so after a ReadError the points read before the bad one are
// still in it. The format has to come from Resolve, and stroke.eraser must be set beforehand, as
// it chooses the tool. An empty or blank text adds nothing.
void ParseTraceText(std::string_view text, const TraceFormat& format, Stroke& stroke, size_t budget)
{
    std::vector<ChannelState> state(format.channels.size());
    // Intermittent channels start from their default and count as seen, so a first difference
    // already has a value to build on.
    for (size_t i = format.regular; i < format.channels.size(); ++i) {
        state[i].last = format.channels[i].initial;
        state[i].seen = true;
    }
    const char* p = text.data();
    const char* const end = p + text.size();
    size_t point = 0;
    for (;;) {
        while (p < end && Space(*p))
            ++p;
        // Also reached after a final comma, which is therefore accepted and starts no further
        // point.
        if (p == end)
            break;
        // Tested before the point is read, so exactly budget points pass and the next one throws.
        if (point >= budget)
            throw ReadError("more samples than a document may hold");

        pen_sample_t s {};
        s.S = 1;
        s.proximity = 1;
        s.tool = stroke.eraser ? PEN_SAMPLE_TOOL_ERASER : PEN_SAMPLE_TOOL_PEN;
        // Without a pressure channel the pen is taken to press at half scale, so that its stroke
        // has a width.
        s.F = format.pressure ? 0 : PEN_SAMPLE_PRESSURE_MAX / 2;
        Values values;
        size_t index = 0;
        for (;;) {
            while (p < end && Space(*p))
                ++p;
            if (p == end || *p == ',')
                break;
            if (index >= format.channels.size())
                Malformed(point, "more values than the trace format has channels");
            ChannelState& cs = state[index];
            const TraceFormat::Channel& channel = format.channels[index];
            if (*p == '!' || *p == '\'' || *p == '"') {
                cs.mode = *p == '!' ? Mode::Explicit : *p == '\'' ? Mode::First : Mode::Second;
                ++p;
                while (p < end && Space(*p))
                    ++p;
                // The code below reads *p without a test of its own, so the text must not end
                // here.
                if (p == end)
                    Malformed(point, "a difference mark without a value");
            }
            if (channel.field == Field::Ignored) { // read for nothing: passed over, not converted
                p = SkipValue(p, end, point);
                ++index;
                continue;
            }
            double value = 0;
            if (*p == 'T' || *p == 'F') {
                value = *p == 'T' ? 1 : 0;
                ++p;
                cs.last = value;
                cs.seen = true;
            } else if (*p == '?' || *p == '*') {
                ++p; // unknown: the channel keeps its last value
                // The difference is left alone too: after 10 and '5, a "*" repeats 15, and the
                // next first difference still starts from 15.
                value = cs.last;
            } else {
                const char* start = p;
                bool negative = false;
                if (*p == '+' || *p == '-') {
                    negative = *p == '-';
                    ++p;
                }
                double magnitude = 0;
                // Most values are whole numbers of a few digits: those are
                // read here, the rest by from_chars.
                const char* digits = p;
                uint64_t whole = 0;
                // Eighteen digits fit a uint64_t with room to spare. A nineteenth fails the test
                // below, and from_chars then reads the number again from p.
                while (digits < end && digits - p < 18 && Digit(*digits))
                    whole = whole * 10 + uint64_t(*digits++ - '0');
                if (digits > p
                    && (digits == end || (*digits != '.' && *digits != 'e' && *digits != 'E' && !Digit(*digits)))) {
                    magnitude = double(whole);
                    p = digits;
                } else {
                    auto [next, ec] = std::from_chars(p, end, magnitude, std::chars_format::general);
                    if (ec == std::errc::result_out_of_range)
                        Malformed(point, "a number out of range");
                    if (ec != std::errc() || next == p)
                        Malformed(point, "unexpected '" + std::string(start, std::min<size_t>(8, end - start)) + "'");
                    p = next;
                }
                const double number = negative ? -magnitude : magnitude;
                if (!std::isfinite(number))
                    Malformed(point, "a number out of range");
                switch (cs.mode) {
                case Mode::Explicit:
                    value = number;
                    break;
                case Mode::First:
                    value = cs.last + number;
                    break;
                case Mode::Second:
                    value = cs.last + cs.velocity + number;
                    break;
                }
                if (!std::isfinite(value))
                    Malformed(point, "a number out of range");
                // The first value of a channel has nothing before it, so its difference is 0 and
                // not its distance from the initial 0.
                cs.velocity = cs.seen ? value - cs.last : 0;
                cs.last = value;
                cs.seen = true;
            }
            Store(s, values, channel, value, point);
            ++index;
        }
        // Only trailing intermittent channels may be left out.
        if (index < format.regular)
            Malformed(point,
                std::to_string(index) + " values where the trace format has " + std::to_string(format.regular)
                    + " channels");
        // A channel left out repeats its last value, or its default if it has had none in this
        // trace.
        for (size_t i = index; i < format.channels.size(); ++i)
            Store(s, values, format.channels[i], state[i].last, point);
        // Waits until the left-out channels are filled in, because azimuth or elevation may be
        // among them.
        if (format.orientation)
            Tilt(s, values);
        if (format.keepSamples)
            stroke.samples.push_back(s);
        stroke.points.push_back({ values.x, values.y, s.F, s.S != 0 });
        ++point;
        // The inner loop stops only at a comma or at the end, so p is at a comma here.
        if (p < end)
            ++p; // the comma
    }
}

} // namespace OrvexInk

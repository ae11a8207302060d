/*
 * Turns the text of a trace into pen samples in two steps. Resolve maps each declared channel to a
 * sample field with a scale and an offset, and throws ReadError where it finds no mapping.
 * ParseTraceText then reads the text point by point, matching values to channels by position, and
 * keeps a ChannelState for each channel so that differences can be added up in raw units. Store is
 * the one place where a raw value becomes a field, so the scaling and the range checks sit there.
 */
#include "TraceText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace OrvexInk {
namespace {

// Accepts a number only if it fills the whole string, so 12px gives nothing. from_chars takes no
// leading plus, hence the skip, but does take inf and nan, which the finite check turns away.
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
    // An inch is 25.4 mm, so 2540 steps, and a point 2540 / 72, about 35.28. Empty units and dev
    // are not in the table; Resolve tells them apart from wrong units.
    static const std::map<std::string, double> table = {
        { "mm", 100.0 }, { "cm", 1000.0 }, { "m", 100000.0 }, { "in", 2540.0 },
        { "pt", 2540.0 / 72 }, { "pc", 2540.0 / 6 }, { "um", 0.1 },
    };
    auto it = table.find(units);
    return it == table.end() ? std::nullopt : std::optional<double>(it->second);
}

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

Field FieldOf(const std::string& name)
{
    static const std::map<std::string, Field> table = {
        { "X", Field::X }, { "Y", Field::Y }, { "F", Field::F }, { "OTx", Field::OTx }, { "OTy", Field::OTy },
        { "T", Field::T }, { "S", Field::S }, { "B1", Field::B1 }, { "B2", Field::B2 },
    };
    auto it = table.find(name);
    return it == table.end() ? Field::Ignored : it->second;
}

std::string Quoted(const std::string& text) { return "'" + text.substr(0, 64) + "'"; }

} // namespace

TraceFormat Resolve(const DeclaredFormat& declared, const Limits& limits)
{
    TraceFormat format;
    bool hasX = false, hasY = false;
    for (const DeclaredFormat::Channel& c : declared.channels) {
        TraceFormat::Channel out;
        out.name = c.name;
        out.field = FieldOf(c.name);
        out.boolean = c.type == "boolean";
        // A channel let through as Ignored still goes into the format, because its values take up
        // a place in the point.
        if (out.field == Field::Ignored && !limits.ignoreUnknownChannels)
            throw ReadError("the channel " + Quoted(c.name) + " cannot be mapped to a pen sample");
        for (const TraceFormat::Channel& seen : format.channels) {
            if (seen.name == c.name)
                throw ReadError("the channel " + Quoted(c.name) + " is declared twice");
        }

        // A resolution says how many raw steps make one unit ("100" per
        // "1/mm"); the channel's units are those, or the resolution's.
        double perStep = 1;
        std::string units = c.units;
        if (auto r = declared.resolutions.find(c.name); r != declared.resolutions.end()) {
            // A resolution of 100 per 1/mm makes perStep 0.01, and 0.01 * 100 gives X a scale of
            // 1.
            perStep = 1 / r->second.first;
            const std::string& ru = r->second.second;
            if (units.empty() && ru.rfind("1/", 0) == 0)
                units = ru.substr(2);
        }
        const std::optional<double> min = Number(c.min), max = Number(c.max);
        switch (out.field) {
        case Field::X:
        case Field::Y:
            (out.field == Field::X ? hasX : hasY) = true;
            if (std::optional<double> length = Length(units)) {
                out.scale = perStep * *length;
            } else if (units.empty() || units == "dev") {
                format.onPage = false; // drawable, but not a place on a page
            } else {
                throw ReadError("the channel " + Quoted(c.name) + " has the units " + Quoted(units)
                    + ", which are not a length");
            }
            break;
        case Field::F:
            format.pressure = true;
            // A usable maximum settles the scale whatever the units are. With min 100 and max 300
            // the scale is PEN_SAMPLE_PRESSURE_MAX / 200, and the offset moves raw 100 to 0 and
            // raw 200 to half the pressure range.
            if (max && *max > min.value_or(0)) {
                out.scale = double(PEN_SAMPLE_PRESSURE_MAX) / (*max - min.value_or(0));
                out.offset = -min.value_or(0) * out.scale;
            } else if (units.empty() || units == "dev") {
                out.scale = perStep;
            } else {
                throw ReadError("the channel 'F' has the units " + Quoted(units)
                    + " and no maximum, so it cannot be mapped to the pen's pressure");
            }
            break;
        case Field::OTx:
        case Field::OTy:
            if (std::optional<double> degrees = Degrees(units))
                out.scale = perStep * *degrees;
            else
                throw ReadError("the channel " + Quoted(c.name) + " has the units " + Quoted(units)
                    + ", which are not an angle");
            break;
        case Field::T:
            format.timed = true;
            if (std::optional<double> us = Microseconds(units.empty() ? "ms" : units))
                out.scale = perStep * *us;
            else
                throw ReadError("the channel 'T' has the units " + Quoted(units) + ", which are not a time");
            break;
        default:
            break;
        }
        if (c.orientation == "-ve")
            out.scale = -out.scale;
        // The default is kept in raw units, as Store scales it later; one that is neither a number
        // nor T leaves 0.
        if (c.intermittent) {
            if (std::optional<double> d = Number(c.defaultValue))
                out.initial = *d;
            else if (c.defaultValue == "T")
                out.initial = 1;
        } else {
            // The two counts are equal only while no intermittent channel has been added. X, Y, an
            // intermittent F and then a regular T stop here with 2 against 3, since a point that
            // leaves out F could not be matched by position.
            if (format.regular != format.channels.size())
                throw ReadError("a regular channel follows an intermittent one");
            ++format.regular;
        }
        format.channels.push_back(out);
    }
    if (!hasX || !hasY)
        throw ReadError("the trace format has no X and Y channels");
    return format;
}

namespace {

// How a number is read: as the value itself, as a difference from the last value, or as a change
// of the last difference.
enum class Mode { Explicit, First, Second };

// What one channel remembers between points, in raw units. velocity is the last step taken, and
// seen is false until there is a value to step from.
struct ChannelState {
    Mode mode = Mode::Explicit;
    double last = 0;
    double velocity = 0;
    bool seen = false;
};

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

[[noreturn]] void Malformed(size_t point, const std::string& why)
{
    throw ReadError("trace point " + std::to_string(point + 1) + ": " + why);
}

void Store(pen_sample_t& s, const TraceFormat::Channel& c, double raw, size_t point)
{
    const double v = raw * c.scale + c.offset;
    // Clamping comes before rounding, so the result stays within lo and hi: with lo 0, -0.4
    // becomes 0 and -0.6 throws.
    auto range = [&](double lo, double hi) {
        // Half a step of slack for values that were rounded when written.
        if (!std::isfinite(v) || v < lo - 0.5 || v > hi + 0.5)
            Malformed(point, c.name + " value " + std::to_string(raw) + " is out of range");
        return std::lround(std::clamp(v, lo, hi));
    };
    switch (c.field) {
    case Field::X:
        s.X = static_cast<int32_t>(range(-1e9, 1e9));
        break;
    case Field::Y:
        s.Y = static_cast<int32_t>(range(-1e9, 1e9));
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
    case Field::T:
        // The limit lies below 2^63, about 9.22e18, because llround returns a signed 64-bit value.
        if (!std::isfinite(v) || v < -0.5 || v > 9.2e18)
            Malformed(point, "T value " + std::to_string(raw) + " is out of range");
        s.T = static_cast<uint64_t>(std::llround(std::max(v, 0.0)));
        break;
    case Field::S:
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

} // namespace

// State starts afresh with each call, so a difference never reaches back into another trace.
// budget counts the points of this call, not samples already in stroke, and points stored before a
// throw stay there.
void ParseTraceText(std::string_view text, const TraceFormat& format, Stroke& stroke, size_t budget)
{
    std::vector<ChannelState> state(format.channels.size());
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
        if (p == end)
            break;
        if (point >= budget)
            throw ReadError("more samples than a document may hold");

        pen_sample_t s {};
        // Defaults for what the format may not carry; a channel for S or F overwrites them.
        // Without a pressure channel F is half the range, so the ink does not read as having no
        // pressure.
        s.S = 1;
        s.proximity = 1;
        s.tool = stroke.eraser ? PEN_SAMPLE_TOOL_ERASER : PEN_SAMPLE_TOOL_PEN;
        s.F = format.pressure ? 0 : PEN_SAMPLE_PRESSURE_MAX / 2;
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
                // The mark holds for this channel until another one replaces it, so later numbers
                // need none.
                cs.mode = *p == '!' ? Mode::Explicit : *p == '\'' ? Mode::First : Mode::Second;
                ++p;
                while (p < end && Space(*p))
                    ++p;
                if (p == end)
                    Malformed(point, "a difference mark without a value");
            }
            double value = 0;
            if (*p == 'T' || *p == 'F') {
                value = *p == 'T' ? 1 : 0;
                ++p;
                cs.last = value;
                cs.seen = true;
            } else if (*p == '?' || *p == '*') {
                ++p; // unknown: the channel keeps its last value
                value = cs.last;
            } else {
                const char* start = p;
                bool negative = false;
                // The sign is read by hand because from_chars refuses a plus. No space is needed
                // before a sign: 10-5 gives 10 and then -5.
                if (*p == '+' || *p == '-') {
                    negative = *p == '-';
                    ++p;
                }
                double magnitude = 0;
                auto [next, ec] = std::from_chars(p, end, magnitude, std::chars_format::general);
                if (ec == std::errc::result_out_of_range)
                    Malformed(point, "a number out of range");
                if (ec != std::errc() || next == p)
                    Malformed(point, "unexpected '" + std::string(start, std::min<size_t>(8, end - start)) + "'");
                p = next;
                const double number = negative ? -magnitude : magnitude;
                if (!std::isfinite(number))
                    Malformed(point, "a number out of range");
                // The values 10, '5, 3 and "2 in one channel give 10 as it stands, 10 + 5 = 15, 15
                // + 3 = 18 as the mark still holds, and then 18 + 3 + 2 = 23.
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
                // Must come before last is overwritten. It runs in every mode, so a second
                // difference can follow explicit values: 10, 14 and then "1 give 14 + 4 + 1 = 19.
                cs.velocity = cs.seen ? value - cs.last : 0;
                cs.last = value;
                cs.seen = true;
            }
            Store(s, channel, value, point);
            ++index;
        }
        if (index < format.regular)
            Malformed(point, std::to_string(index) + " values where the trace format has "
                    + std::to_string(format.regular) + " channels");
        // Intermittent channels left out at the end of a point keep their last value, or their
        // initial one until they are given.
        for (size_t i = index; i < format.channels.size(); ++i)
            Store(s, format.channels[i], state[i].last, point);
        stroke.samples.push_back(s);
        ++point;
        if (p < end)
            ++p; // the comma
    }
}

} // namespace OrvexInk

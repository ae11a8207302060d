// A trace format mapped onto pen samples, and the text of one <trace> in it.
#pragma once

#include "OrvexInk/Ink.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvexInk {

// A trace format as a document declares it, before its units are mapped.
struct DeclaredFormat {
    struct Channel {
        std::string name, type, units, min, max, defaultValue, orientation;
        bool intermittent = false;
    };
    std::vector<Channel> channels;
    std::map<std::string, std::pair<double, std::string>> resolutions; // channel -> value, units
    // An ink source's <activeArea>: the size of the surface written on.
    struct ActiveArea {
        std::string width, height, units;
    };
    std::optional<ActiveArea> activeArea;
};

// OA and OE (azimuth and elevation) become OTx and OTy.
enum class Field { X, Y, F, OTx, OTy, OA, OE, T, S, B1, B2, Ignored };

// Each channel as a field of pen_sample_t: field = raw * scale + offset.
struct TraceFormat {
    struct Channel {
        std::string name;
        Field field = Field::Ignored;
        double scale = 1;
        double offset = 0;
        double initial = 0; // an intermittent channel's value until it is given
        bool boolean = false;
        bool clamp = false; // out of range is brought into range, not refused
    };
    std::vector<Channel> channels;
    size_t regular = 0; // channels every point gives; the rest are intermittent
    bool onPage = true;
    bool timed = false;
    bool pressure = false;
    bool orientation = false; // OA and OE give the tilt (and OTx, OTy do not)
    std::optional<Area> page; // the surface's size, as the format gives it
    bool keepSamples = true; // false for a drawing: points only
};

// Throws ReadError for a channel that cannot be mapped (when reading for a
// drawing, only for X and Y).
TraceFormat Resolve(const DeclaredFormat& declared, const Limits& limits);

// Appends the points of `text` to `stroke`, at most `budget` of them.
// Throws ReadError for malformed text or a value out of range.
void ParseTraceText(std::string_view text, const TraceFormat& format, Stroke& stroke, size_t budget);

} // namespace OrvexInk

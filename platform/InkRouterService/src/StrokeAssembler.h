// One pen's stream of samples in, its ended strokes out: a stroke runs from
// the tip touching the page to the tip leaving it, the pen leaving range, a
// change of page or a change of the end that writes. A stroke longer than
// MaxStrokeSamples goes on in a next one, so that a pen left lying on its tip
// all day holds no more than that in memory.
#pragma once

#include "OrvexInk/Ink.h"

#include <optional>
#include <vector>

namespace OrvexInkRouter {

// Over a minute at 240 samples/s; the next stroke starts with the sample that
// ended this one, so that the line goes on unbroken.
inline constexpr size_t MaxStrokeSamples = 16384;

struct EndedStroke {
    uint64_t page;
    OrvexInk::Stroke stroke;
};

class StrokeAssembler {
public:
    // Feeds one sample; a stroke it ends is appended to `ended`.
    void Feed(const pen_sample_t& sample, std::vector<EndedStroke>& ended);
    // Ends the stroke in progress, if any (the recording stops).
    void Finish(std::vector<EndedStroke>& ended);

private:
    std::optional<EndedStroke> current_;
};

} // namespace OrvexInkRouter

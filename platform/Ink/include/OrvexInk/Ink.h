// Handwriting as W3C InkML 1.0 documents: strokes of pen samples read from
// and written to InkML, with the bounds a reader of untrusted files needs.
#pragma once

#include "OrvexTOVAPI.h" // pen_sample_t

#include <cstddef> // size_t
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace OrvexInk {

// Where a point lies at the precision its document gives: 0.01 mm on the
// pen's page, or the document's own units when X and Y carry none; with
// what a drawing needs besides, as a sample has it.
struct Point {
    double x = 0;
    double y = 0;
    uint16_t F = 0; // the pressure, 0 to PEN_SAMPLE_PRESSURE_MAX
    bool S = true; // the tip touches the page
};

// A rectangle in the units of Point.
struct Area {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
};

// One stroke: the samples from pen down to pen up, in the pen's order.
struct Stroke {
    std::vector<pen_sample_t> samples;
    bool eraser = false; // written with the eraser end
    // The points before they were rounded to a sample's whole units, for
    // drawing. Read documents fill it, one per sample; strokes made from a
    // pen's samples leave it empty (their samples are exact). A document
    // read for a drawing (Limits::forDrawing) has these only, no samples.
    std::vector<Point> points;
};

struct Document {
    std::vector<Stroke> strokes;
    std::optional<uint64_t> page; // the "page" annotation
    std::string pen; // the "pen" annotation (a serial), may be empty
    // True when X and Y carry lengths (converted to 0.01 mm on the pen's
    // page); false when the document gives them without units, so they can
    // be drawn but not placed on a page.
    bool onPage = true;
    // True when the traces carry time (T); otherwise every T is 0.
    bool timed = true;
    // The page's own size where the document gives one (an ink source's
    // active area, or X and Y channels with a minimum and a maximum), in the
    // units of Point.
    std::optional<Area> pageArea;
};

// What a reader accepts at most. The defaults bound a reader's memory to
// about 200 MB whatever the file says.
struct Limits {
    size_t maxBytes = 64u << 20;
    size_t maxTraces = 200000;
    size_t maxSamples = 2000000;
    int maxDepth = 64;
    // Read for a drawing, which needs X and Y (and F where it can be
    // mapped): no other channel, however it is declared or whatever it
    // holds, refuses the document, and the strokes keep their points only
    // (a drawing needs no samples). Replaying needs every channel mapped.
    bool forDrawing = false;
};

// Why a document cannot be read: not XML, not InkML, a channel that cannot
// be mapped, a number out of range, a bound passed. what() says which.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads an InkML document. Throws ReadError.
Document ReadFile(const std::string& path, const Limits& limits = {});
Document ReadMemory(std::string_view text, const Limits& limits = {});

// The InkML text of a document: an XML declaration, then <ink> with the
// annotations, the context (channels, units, resolutions) and one <trace>
// per stroke. WriteHeader + WriteTrace... + Footer gives the same bytes, so
// that a writer can keep the traces it wrote and append to them.
std::string Write(const Document& document);
std::string WriteHeader(const Document& document); // the strokes are not looked at
std::string WriteTrace(const Stroke& stroke);
const std::string& Footer();

} // namespace OrvexInk

// Any bytes into the InkML reader: it reads a document or says why not,
// within its bounds. What it reads must write and read back unchanged.
#include "OrvexInk/Ink.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OrvexInk::Limits limits;
    limits.maxSamples = 100000; // keeps each run quick; the bounds are tested elsewhere
    for (bool drawing : { false, true }) {
        limits.forDrawing = drawing;
        OrvexInk::Document document;
        try {
            document = OrvexInk::ReadMemory(std::string_view(reinterpret_cast<const char*>(data), size), limits);
        } catch (const OrvexInk::ReadError&) {
            continue;
        }
        if (drawing) { // points only, one at least in every stroke
            for (const OrvexInk::Stroke& stroke : document.strokes) {
                if (stroke.points.empty() || !stroke.samples.empty())
                    std::abort();
            }
            continue;
        }
        if (!document.onPage)
            continue; // without units, writing would give them units
        const std::string text = OrvexInk::Write(document);
        OrvexInk::Document again = OrvexInk::ReadMemory(text);
        if (again.strokes.size() != document.strokes.size() || OrvexInk::Write(again) != text)
            std::abort();
    }
    return 0;
}

// How a pen's page reaches the stylus: the active area of the page, its
// rotation, handedness, aspect lock, pressure curve and tip threshold, and
// the geometry of the stylus that results.
#pragma once

#include "OrvexTOVAPI.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace OrvexHID {

struct StylusMapping {
    // The active area on the page, in 0.01 mm from the page's top left corner.
    int32_t areaX = 0;
    int32_t areaY = 0;
    int32_t areaWidth = PEN_SAMPLE_PAGE_WIDTH;
    int32_t areaHeight = PEN_SAMPLE_PAGE_HEIGHT;
    // Clockwise, in degrees: 0, 90, 180 or 270. A page turned by 90 degrees
    // lies with its left edge at the top of the screen.
    int32_t rotation = 0;
    // Turns the area by another 180 degrees, as a tablet turned round for the
    // left hand.
    bool leftHanded = false;
    // Shrinks the area about its centre to the screen's aspect ratio
    // (aspectWidth:aspectHeight; no effect while either is 0).
    bool keepAspect = false;
    uint32_t aspectWidth = 0;
    uint32_t aspectHeight = 0;
    // A cubic Bezier curve from (0,0) to (100,100) through the control points
    // (x1,y1) and (x2,y2), each 0..100: pressure in (x) to pressure out (y).
    // 0,0,100,100 is linear.
    std::array<uint8_t, 4> pressureCurve { 0, 0, 100, 100 };
    // The pressure (0..PEN_SAMPLE_PRESSURE_MAX) from which a touching tip
    // counts as touching.
    uint16_t tipThreshold = 0;

    // Why the mapping cannot be used (an area off the page or empty, another
    // rotation, a curve point above 100, a threshold above the largest
    // pressure), or nullopt when it can.
    std::optional<std::string> Invalid() const;

    // From the pen service's form; null gives the default mapping.
    static StylusMapping From(const pen_library_mapping_t* mapping);

    bool operator==(const StylusMapping&) const = default;
};

// The stylus's axes under a mapping: the area as the screen sees it, after
// rotation and aspect lock, in 0.01 mm.
struct StylusGeometry {
    int32_t width = PEN_SAMPLE_PAGE_WIDTH;
    int32_t height = PEN_SAMPLE_PAGE_HEIGHT;
    bool operator==(const StylusGeometry&) const = default;
};

} // namespace OrvexHID

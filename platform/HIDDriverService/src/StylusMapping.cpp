/*
 * Checks a mapping's values and builds one from the pen service's struct. From() copies without
 * checking, so its result must pass Invalid() before use, as it does in Driver::SetMapping, which
 * falls back to the default mapping.
 */
#include "OrvexHID/StylusMapping.h"

namespace OrvexHID {

std::optional<std::string> StylusMapping::Invalid() const
{
    if (areaWidth <= 0 || areaHeight <= 0)
        return "the active area is empty";
    // Subtracting the extent, already known to be positive, avoids the overflow that areaX +
    // areaWidth could cause. An area 10 units narrower than the page may start at 0 to 10.
    if (areaX < 0 || areaY < 0 || areaX > PEN_SAMPLE_PAGE_WIDTH - areaWidth
        || areaY > PEN_SAMPLE_PAGE_HEIGHT - areaHeight)
        return "the active area does not lie on the page";
    // Angles are not normalised: 360 and -90 are refused.
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
        return "the rotation is not 0, 90, 180 or 270";
    for (uint8_t point : pressureCurve)
        if (point > 100)
            return "a point of the pressure curve lies above 100";
    if (tipThreshold > PEN_SAMPLE_PRESSURE_MAX)
        return "the tip threshold lies above the largest pressure";
    return std::nullopt;
}

StylusMapping StylusMapping::From(const pen_library_mapping_t* m)
{
    StylusMapping mapping;
    if (m == nullptr)
        return mapping;
    mapping.areaX = m->area_x;
    mapping.areaY = m->area_y;
    mapping.areaWidth = m->area_width;
    mapping.areaHeight = m->area_height;
    mapping.rotation = m->rotation;
    mapping.leftHanded = m->left_handed != 0;
    mapping.keepAspect = m->keep_aspect != 0;
    mapping.aspectWidth = m->aspect_width;
    mapping.aspectHeight = m->aspect_height;
    mapping.pressureCurve = { m->pressure_curve[0], m->pressure_curve[1], m->pressure_curve[2], m->pressure_curve[3] };
    mapping.tipThreshold = m->tip_threshold;
    return mapping;
}

} // namespace OrvexHID

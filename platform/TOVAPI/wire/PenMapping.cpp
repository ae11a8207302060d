/*
 * Carries a stylus mapping over the wire and judges whether its values make sense. Reading only
 * rebuilds the fields; it does not check ranges, so a received mapping needs MappingFault before
 * use. That check returns the first fault it meets as text.
 */
#include "PenMapping.h"

namespace OrvexTOV::Wire {

void WriteMapping(Writer& out, const pen_library_mapping_t& mapping)
{
    // Signed coordinates travel as two's complement: -1 goes out as 0xFFFFFFFF and ReadMapping
    // casts it back to -1, so MappingFault can still report the negative value.
    out.U32(static_cast<uint32_t>(mapping.area_x))
        .U32(static_cast<uint32_t>(mapping.area_y))
        .U32(static_cast<uint32_t>(mapping.area_width))
        .U32(static_cast<uint32_t>(mapping.area_height))
        .U16(mapping.rotation)
        .U8(mapping.left_handed)
        .U8(mapping.keep_aspect)
        .U32(mapping.aspect_width)
        .U32(mapping.aspect_height);
    for (uint8_t point : mapping.pressure_curve)
        out.U8(point);
    out.U16(mapping.tip_threshold);
}

pen_library_mapping_t ReadMapping(Reader& in)
{
    // The reserved bytes are not sent; zeroing the struct here is what makes them pass the last
    // check in MappingFault.
    pen_library_mapping_t mapping {};
    mapping.area_x = static_cast<int32_t>(in.U32());
    mapping.area_y = static_cast<int32_t>(in.U32());
    mapping.area_width = static_cast<int32_t>(in.U32());
    mapping.area_height = static_cast<int32_t>(in.U32());
    mapping.rotation = in.U16();
    mapping.left_handed = in.U8();
    mapping.keep_aspect = in.U8();
    mapping.aspect_width = in.U32();
    mapping.aspect_height = in.U32();
    for (uint8_t& point : mapping.pressure_curve)
        point = in.U8();
    mapping.tip_threshold = in.U16();
    return mapping;
}

std::optional<std::string> MappingFault(const pen_library_mapping_t& m)
{
    auto within = [](const char* name, int64_t value, int64_t low, int64_t high) -> std::optional<std::string> {
        if (value >= low && value <= high)
            return std::nullopt;
        return std::string(name) + " " + std::to_string(value) + " is out of range (" + std::to_string(low) + " to "
            + std::to_string(high) + ")";
    };
    // The sizes go first because the limits for area_x and area_y subtract them. With a width of
    // at least 1 and at most the page, the highest area_x lies between 0 and the page width less
    // 1.
    if (auto f = within("area_width", m.area_width, 1, PEN_SAMPLE_PAGE_WIDTH))
        return f;
    if (auto f = within("area_height", m.area_height, 1, PEN_SAMPLE_PAGE_HEIGHT))
        return f;
    if (auto f = within("area_x", m.area_x, 0, PEN_SAMPLE_PAGE_WIDTH - m.area_width))
        return f;
    if (auto f = within("area_y", m.area_y, 0, PEN_SAMPLE_PAGE_HEIGHT - m.area_height))
        return f;
    // The second test is needed because 360 is also a multiple of 90.
    if (m.rotation % 90 != 0 || m.rotation > 270)
        return "rotation " + std::to_string(m.rotation) + " is not 0, 90, 180 or 270";
    if (auto f = within("left_handed", m.left_handed, 0, 1))
        return f;
    if (auto f = within("keep_aspect", m.keep_aspect, 0, 1))
        return f;
    for (uint8_t point : m.pressure_curve)
        if (auto f = within("a pressure_curve point", point, 0, 100))
            return f;
    if (auto f = within("tip_threshold", m.tip_threshold, 0, PEN_SAMPLE_PRESSURE_MAX))
        return f;
    for (uint8_t byte : m.reserved)
        if (byte != 0)
            return std::string("the reserved bytes are not zero");
    return std::nullopt;
}

} // namespace OrvexTOV::Wire

// The stylus mapping on the wire (after SetMapping's bool): its fields in the
// order of pen_library_mapping_t, and the check both sides make of it.
#pragma once

#include <optional>
#include <string>

#include "Frame.h"
#include "OrvexTOVAPI.h"

namespace OrvexTOV::Wire {

void WriteMapping(Writer& out, const pen_library_mapping_t& mapping);
pen_library_mapping_t ReadMapping(Reader& in);

// What is wrong with a mapping, naming the field and its range, or nullopt.
std::optional<std::string> MappingFault(const pen_library_mapping_t& mapping);

} // namespace OrvexTOV::Wire

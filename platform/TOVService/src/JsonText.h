// Whether bytes are one complete JSON text as RFC 8259 defines it: any value
// at the top, UTF-8 without a byte order mark, no trailing commas, nothing
// after the value but white space. Never throws; checks iteratively, so any
// input costs time linear in its size and a fixed amount of memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace OrvexTOV {

// Arrays and objects may nest this deep (RFC 8259 lets a parser set a limit).
inline constexpr std::size_t JsonMaxDepth = 256;

enum class JsonVerdict {
    Valid,
    Invalid, // not JSON text at all
    TooDeep, // JSON text that nests deeper than JsonMaxDepth
};

JsonVerdict CheckJsonText(std::string_view bytes);

inline bool IsJsonText(std::string_view bytes) { return CheckJsonText(bytes) == JsonVerdict::Valid; }

} // namespace OrvexTOV

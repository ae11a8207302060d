// Whether bytes are one complete JSON text (RFC 8259, any value at the top).
#pragma once

#include <string_view>

namespace OrvexTOV {

bool IsJsonText(std::string_view bytes);

} // namespace OrvexTOV

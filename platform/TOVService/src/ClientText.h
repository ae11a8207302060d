// Text a client names things with (serials, object ids, identities, hints):
// it ends up in listings, tool output and the log, so it may hold no control
// characters, C0, DEL or C1 (as UTF-8), that could forge lines or drive a
// terminal.
#pragma once

#include <string_view>

namespace OrvexTOV {

inline bool HoldsControlCharacters(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
    }
    return false;
}

} // namespace OrvexTOV

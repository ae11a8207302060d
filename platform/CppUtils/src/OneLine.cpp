#include "OneLine.h"

namespace Orvex::Logger::Detail {

namespace {

constexpr char Hex[] = "0123456789abcdef";

// The length of the escaped sequence at text[at] (1 to 3 bytes), or 0 when
// the byte there is kept. `code` is the character it encodes.
std::size_t EscapedAt(std::string_view text, std::size_t at, unsigned& code) noexcept
{
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F) {
        code = c;
        return 1;
    }
    if (c == 0xC2 && at + 1 < text.size()) { // U+0080 .. U+009F
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9F) {
            code = next;
            return 2;
        }
    }
    if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) { // U+2028, U+2029
        const auto last = static_cast<unsigned char>(text[at + 2]);
        if (last == 0xA8 || last == 0xA9) {
            code = 0x2000u + (last - 0xA8u) + 0x28u;
            return 3;
        }
    }
    return 0;
}

} // namespace

bool NeedsEscaping(std::string_view text) noexcept
{
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c != 0x7F && c != 0xC2 && c != 0xE2)
            continue;
        unsigned code = 0;
        if (EscapedAt(text, at, code) != 0)
            return true;
    }
    return false;
}

void AppendOneLine(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size() + 16);
    for (std::size_t at = 0; at < text.size();) {
        unsigned code = 0;
        const std::size_t length = EscapedAt(text, at, code);
        if (length == 0) {
            out += text[at++];
            continue;
        }
        at += length;
        switch (code) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (length == 1) {
                out += "\\x";
            } else {
                out += "\\u";
                out += Hex[(code >> 12) & 0xF];
                out += Hex[(code >> 8) & 0xF];
            }
            out += Hex[(code >> 4) & 0xF];
            out += Hex[code & 0xF];
        }
    }
}

} // namespace Orvex::Logger::Detail

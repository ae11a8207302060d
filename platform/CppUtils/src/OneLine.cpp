/*
 * Rewrites characters that could break a log line as visible escapes and copies other bytes
 * unchanged. EscapedAt decides what counts, for both the NeedsEscaping scan and the AppendOneLine
 * rewrite, so the two agree.
 */
#include "OneLine.h"

#include "OrvexSystem/TextChecks.h"

namespace Orvex::Logger::Detail {

namespace {

using OrvexSystem::Text::HexDigit;

// The length of the escaped sequence at text[at] (1 to 3 bytes), or 0 when
// the byte there is kept. `code` is the character it encodes.
std::size_t EscapedAt(std::string_view text, std::size_t at, unsigned& code) noexcept
{
    if (const std::size_t length = OrvexSystem::Text::ControlCharacterLength(text, at, code))
        return length;
    const auto c = static_cast<unsigned char>(text[at]);
    // The bounds test comes first, so a sequence cut off by the end of the text is kept as it is.
    if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) { // U+2028, U+2029
        const auto last = static_cast<unsigned char>(text[at + 2]);
        if (last == 0xA8 || last == 0xA9) {
            // A last byte of 0xA8 gives 0x2028, 0xA9 gives 0x2029.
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
        // Cheap filter on bytes that can start an escaped sequence; a lead byte added to EscapedAt
        // must be let through here too.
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
                out += HexDigit((code >> 12) & 0xF);
                out += HexDigit((code >> 8) & 0xF);
            }
            out += HexDigit((code >> 4) & 0xF);
            out += HexDigit(code & 0xF);
        }
    }
}

} // namespace Orvex::Logger::Detail

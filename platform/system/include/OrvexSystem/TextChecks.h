// The checks every unit that takes text from outside makes of it: strict
// UTF-8, control characters (C0, DEL and C1 as UTF-8) and hexadecimal digits.
#pragma once

#include <cstddef> // size_t
#include <cstdint>
#include <string_view>

namespace OrvexSystem::Text {

// The length of the valid UTF-8 sequence at text[at] (1 to 4), or 0 when the
// bytes there are none: no overlong forms, no surrogates, nothing past U+10FFFF.
constexpr std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) noexcept
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // overlong
        else if (lead == 0xed)
            high = 0x9f; // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90; // overlong
        else if (lead == 0xf4)
            high = 0x8f; // past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(k) < 0x80 || byte(k) > 0xbf)
            return 0;
    return length;
}

constexpr bool IsUtf8(std::string_view text) noexcept
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// The length of the control character at text[at]: 1 for C0 and DEL, 2 for
// C1 (U+0080..U+009F, C2 80..C2 9F in UTF-8), else 0. `code` is its value.
constexpr std::size_t ControlCharacterLength(std::string_view text, std::size_t at, unsigned& code) noexcept
{
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7f) {
        code = c;
        return 1;
    }
    if (c == 0xc2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9f) {
            code = next;
            return 2;
        }
    }
    return 0;
}

// True when `text` holds a control character (C0, DEL or C1), which could
// forge lines or drive a terminal wherever the text is shown.
constexpr bool HoldsControlCharacters(std::string_view text) noexcept
{
    for (std::size_t at = 0; at < text.size(); ++at) {
        unsigned code = 0;
        if (ControlCharacterLength(text, at, code) != 0)
            return true;
    }
    return false;
}

constexpr bool IsHexDigit(char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit, either case; -1 for any other character.
constexpr int HexValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The digit of the low four bits of `value`.
constexpr char HexDigit(unsigned value, bool upperCase = false) noexcept
{
    return (upperCase ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0xf];
}

} // namespace OrvexSystem::Text

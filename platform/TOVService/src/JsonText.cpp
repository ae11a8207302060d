#include "JsonText.h"

#include <array>
#include <cstdint>

namespace OrvexTOV {

namespace {

class Checker {
public:
    explicit Checker(std::string_view text)
        : s_(text)
    {
    }

    JsonVerdict Run()
    {
        // Open containers, innermost last: '[' or '{'.
        std::array<char, JsonMaxDepth> open {};
        size_t depth = 0;
        for (;;) {
            // A value is due here.
            SkipSpace();
            if (AtEnd())
                return JsonVerdict::Invalid;
            const char c = s_[i_];
            if (c == '[' || c == '{') {
                if (depth == JsonMaxDepth)
                    return JsonVerdict::TooDeep;
                open[depth++] = c;
                ++i_;
                SkipSpace();
                if (Peek() == (c == '[' ? ']' : '}')) {
                    ++i_;
                    --depth;
                } else if (c == '{') {
                    if (!Member())
                        return JsonVerdict::Invalid;
                    continue;
                } else {
                    continue;
                }
            } else if (!Scalar()) {
                return JsonVerdict::Invalid;
            }
            // A value ended: close containers, or go on after a comma.
            for (;;) {
                SkipSpace();
                if (depth == 0)
                    return AtEnd() ? JsonVerdict::Valid : JsonVerdict::Invalid;
                const char top = open[depth - 1];
                const char next = Peek();
                if (next == (top == '[' ? ']' : '}')) {
                    ++i_;
                    --depth;
                    continue;
                }
                if (next != ',')
                    return JsonVerdict::Invalid;
                ++i_;
                if (top == '{') {
                    SkipSpace();
                    if (!Member())
                        return JsonVerdict::Invalid;
                }
                break; // the next value
            }
        }
    }

private:
    bool AtEnd() const { return i_ >= s_.size(); }
    char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    void SkipSpace()
    {
        while (!AtEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    // A member's name and its colon; the value follows.
    bool Member()
    {
        if (Peek() != '"' || !String())
            return false;
        SkipSpace();
        if (Peek() != ':')
            return false;
        ++i_;
        return true;
    }

    bool Scalar()
    {
        switch (Peek()) {
        case '"':
            return String();
        case 't':
            return Literal("true");
        case 'f':
            return Literal("false");
        case 'n':
            return Literal("null");
        default:
            return Number();
        }
    }

    bool Literal(std::string_view word)
    {
        if (s_.substr(i_, word.size()) != word)
            return false;
        i_ += word.size();
        return true;
    }

    bool Digits()
    {
        const size_t start = i_;
        while (IsDigit(Peek()))
            ++i_;
        return i_ > start;
    }

    bool Number()
    {
        if (Peek() == '-')
            ++i_;
        if (Peek() == '0')
            ++i_;
        else if (!Digits())
            return false;
        if (Peek() == '.') {
            ++i_;
            if (!Digits())
                return false;
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++i_;
            if (Peek() == '+' || Peek() == '-')
                ++i_;
            if (!Digits())
                return false;
        }
        return true;
    }

    static bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    bool String()
    {
        ++i_; // the opening quote
        while (!AtEnd()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20)
                return false; // control characters must be escaped
            if (c == '\\') {
                ++i_;
                const char e = Peek();
                if (e == 'u') {
                    for (int k = 1; k <= 4; ++k)
                        if (i_ + k >= s_.size() || !IsHex(s_[i_ + k]))
                            return false;
                    i_ += 5;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r'
                    || e == 't') {
                    ++i_;
                } else {
                    return false;
                }
            } else if (c < 0x80) {
                ++i_;
            } else if (!Utf8Sequence()) {
                return false;
            }
        }
        return false; // no closing quote
    }

    // One multi-byte UTF-8 sequence: no overlong forms, no surrogates, nothing above U+10FFFF.
    bool Utf8Sequence()
    {
        const auto byte = [this](size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
        const unsigned char lead = byte(0);
        size_t length;
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (s_.size() - i_ < length)
            return false;
        if (byte(1) < low || byte(1) > high)
            return false;
        for (size_t k = 2; k < length; ++k)
            if (byte(k) < 0x80 || byte(k) > 0xBF)
                return false;
        i_ += length;
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
};

} // namespace

JsonVerdict CheckJsonText(std::string_view bytes) { return Checker(bytes).Run(); }

} // namespace OrvexTOV

/*
 * Checks JSON text in one pass from left to right, without recursion. Run keeps the open
 * containers in a fixed array and alternates between two states, a value being due and a value
 * having ended. Member, Scalar and the methods they call consume their part of the text at i_,
 * which only moves forward. They return false where the text does not fit, and Run then stops with
 * Invalid.
 */
#include "JsonText.h"

#include "OrvexSystem/TextChecks.h"

#include <array>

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
                // With JsonMaxDepth at 256, the 256th nested container is accepted and the next
                // one ends the check at once, whatever follows it.
                if (depth == JsonMaxDepth)
                    return JsonVerdict::TooDeep;
                open[depth++] = c;
                ++i_;
                SkipSpace();
                // An empty container counts as a value that has ended. This is the one place where
                // a closing bracket may stand where a value or a name is due, so [1,] fails.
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
                // The top-level value is complete: after the space just skipped, anything left
                // makes the text invalid, as in 1 2.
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
    // The null returned at the end matches nothing the callers accept. A null byte in the text
    // looks the same here, which is why Run asks AtEnd whether the text is over.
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
            // What begins no other value lands here and fails for want of a digit, such as ] after
            // a comma or a byte order mark.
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
        // A leading zero stands alone: for 012 the number ends after the 0, and Run rejects the 1
        // that follows.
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
                        if (i_ + k >= s_.size() || !OrvexSystem::Text::IsHexDigit(s_[i_ + k]))
                            return false;
                    // i_ stands on the u: that letter and its four digits make 5, and the loop
                    // above has made sure they are all there.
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

    // One multi-byte UTF-8 sequence.
    bool Utf8Sequence()
    {
        // A length of 0 marks a malformed sequence; i_ then stays where it is and String fails.
        const std::size_t length = OrvexSystem::Text::Utf8SequenceLength(s_, i_);
        i_ += length;
        return length != 0;
    }

    std::string_view s_;
    size_t i_ = 0;
};

} // namespace

JsonVerdict CheckJsonText(std::string_view bytes) { return Checker(bytes).Run(); }

} // namespace OrvexTOV

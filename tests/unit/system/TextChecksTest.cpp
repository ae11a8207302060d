#include "OrvexSystem/TextChecks.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;
namespace Text = OrvexSystem::Text;

TEST(TheTextChecks, TakeStrictUtf8Only)
{
    struct Case {
        std::string text;
        bool utf8;
    };
    const Case cases[] = {
        { "", true },
        { "plain ASCII\t\n", true },
        { "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\x8a", true }, // 2, 3 and 4 bytes
        { "\xef\xbf\xbf\xf4\x8f\xbf\xbf", true }, // U+FFFF, U+10FFFF
        { "\x80", false }, // a lone continuation byte
        { "\xc3", false }, // cut short
        { "\xe2\x82", false },
        { "\xc0\xaf", false }, // overlong '/'
        { "\xc1\xbf", false },
        { "\xe0\x9f\xbf", false }, // overlong
        { "\xf0\x8f\xbf\xbf", false }, // overlong
        { "\xed\xa0\x80", false }, // a surrogate
        { "\xf4\x90\x80\x80", false }, // past U+10FFFF
        { "\xf5\x80\x80\x80", false },
        { "\xff", false },
        { "ok\xc3\x28", false }, // a lead byte without its continuation
        { "\0"s, true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Text::IsUtf8(c.text), c.utf8) << testing::PrintToString(c.text);
}

TEST(TheTextChecks, FindC0DelAndC1ControlsButNothingElse)
{
    struct Case {
        std::string text;
        bool control;
    };
    const Case cases[] = {
        { "serial-0001", false },
        { "a\nb", true },
        { "\x1b[31m", true },
        { "\x7f", true },
        { "\xc2\x85", true }, // NEL
        { "\xc2\x9f", true },
        { "\xc2\xa0", false }, // no-break space
        { "\xc2", false }, // cut short: not a control
        { "\xc3\xa9", false },
        { "\0"s, true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Text::HoldsControlCharacters(c.text), c.control) << testing::PrintToString(c.text);
}

TEST(TheTextChecks, ReadAndWriteHexDigitsOfEitherCase)
{
    for (unsigned value = 0; value < 16; ++value) {
        EXPECT_EQ(Text::HexValue(Text::HexDigit(value)), int(value));
        EXPECT_EQ(Text::HexValue(Text::HexDigit(value, true)), int(value));
        EXPECT_TRUE(Text::IsHexDigit(Text::HexDigit(value, true)));
    }
    EXPECT_EQ(Text::HexDigit(0x1a), 'a');
    EXPECT_EQ(Text::HexDigit(0xb, true), 'B');
    for (char c : "gG/:@`\xff ")
        EXPECT_FALSE(Text::IsHexDigit(c)) << int(c);
    EXPECT_EQ(Text::HexValue('g'), -1);
}

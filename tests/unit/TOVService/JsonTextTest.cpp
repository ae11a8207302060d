// The pen service's JSON text check: what it accepts is exactly RFC 8259 JSON
// text, nested at most JsonMaxDepth levels, and no input makes it throw.
#include "JsonText.h"

#include <gtest/gtest.h>

#include <string>

using namespace OrvexTOV;

namespace {

struct Row {
    std::string text;
    JsonVerdict verdict;
};

std::string Nested(size_t depth, char open, char close, const std::string& inner = "")
{
    return std::string(depth, open) + inner + std::string(depth, close);
}

std::string Objects(size_t depth)
{
    std::string text;
    for (size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
}

const char* Name(JsonVerdict verdict)
{
    switch (verdict) {
    case JsonVerdict::Valid:
        return "Valid";
    case JsonVerdict::Invalid:
        return "Invalid";
    default:
        return "TooDeep";
    }
}

TEST(AJsonTextCheck, AcceptsExactlyRfc8259TextWithinItsDepthLimit)
{
    using enum JsonVerdict;
    const Row rows[] = {
        // Any value at the top, with white space around it.
        { "{}", Valid },
        { "[]", Valid },
        { " \t\r\n{ \"a\" : [ 1 , 2 ] }\n", Valid },
        { "0", Valid },
        { "-0.5e+10", Valid },
        { "1E-2", Valid },
        { "\"text\"", Valid },
        { "true", Valid },
        { "false", Valid },
        { "null", Valid },
        { "{\"a\":{\"b\":[true,false,null,\"\",{}]}}", Valid },
        { "{\"a\":1,\"a\":2}", Valid }, // duplicate names are text all the same
        // Escapes.
        { R"("\" \\ \/ \b \f \n \r \t \u00e9 \uD834\uDD1E")", Valid },
        { R"("\x")", Invalid },
        { R"("\u12G4")", Invalid },
        { R"("\u12")", Invalid },
        { R"("\')", Invalid },
        // Not JSON text.
        { "", Invalid },
        { "   ", Invalid },
        { "[1,]", Invalid }, // trailing commas
        { "{\"a\":1,}", Invalid },
        { "[,1]", Invalid },
        { "[1 2]", Invalid },
        { "{\"a\" 1}", Invalid },
        { "{a:1}", Invalid },
        { "{'a':1}", Invalid },
        { "{1:1}", Invalid },
        { "[1]]", Invalid },
        { "[1", Invalid },
        { "{\"a\":1", Invalid },
        { "{\"a\":}", Invalid },
        { "\"open", Invalid },
        { "{} {}", Invalid },
        { "1 2", Invalid },
        { "01", Invalid },
        { "+1", Invalid },
        { "-", Invalid },
        { "1.", Invalid },
        { ".5", Invalid },
        { "1e", Invalid },
        { "0x10", Invalid },
        { "NaN", Invalid },
        { "Infinity", Invalid },
        { "tru", Invalid },
        { "nulls", Invalid },
        { "// comment\n1", Invalid },
        { "[1] // comment", Invalid },
        { "\f1", Invalid }, // form feed is not JSON white space
        { "\"tab\there\"", Invalid }, // unescaped control character
        { std::string("\"a\0b\"", 5), Invalid },
        { std::string("1\0", 2), Invalid },
        // UTF-8, and no byte order mark.
        { "\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\"", Valid },
        { "\xef\xbb\xbf{}", Invalid },
        { "\"\xc3\"", Invalid }, // truncated
        { "\"\xc0\xaf\"", Invalid }, // overlong
        { "\"\xe0\x80\xaf\"", Invalid }, // overlong
        { "\"\xed\xa0\x80\"", Invalid }, // a surrogate
        { "\"\xf4\x90\x80\x80\"", Invalid }, // above U+10FFFF
        { "\"\xff\"", Invalid },
        { "\"\x80\"", Invalid }, // a lone continuation byte
        { "\"\xe2\x82\"", Invalid },
        { "\xc3\xa9", Invalid }, // text outside a string
        // Depth.
        { Nested(JsonMaxDepth, '[', ']'), Valid },
        { Objects(JsonMaxDepth), Valid },
        { Nested(JsonMaxDepth + 1, '[', ']'), TooDeep },
        { Objects(JsonMaxDepth + 1), TooDeep },
        { Nested(100000, '[', ']'), TooDeep },
        { std::string(100000, '['), TooDeep },
        { Nested(JsonMaxDepth, '[', ']') + "]", Invalid },
        { Nested(JsonMaxDepth - 1, '[', ']', "1,[2]"), Valid },
    };
    for (const Row& row : rows) {
        const std::string shown = row.text.size() > 60 ? row.text.substr(0, 60) + "..." : row.text;
        EXPECT_EQ(Name(CheckJsonText(row.text)), std::string(Name(row.verdict))) << "text: " << shown;
        EXPECT_EQ(IsJsonText(row.text), row.verdict == Valid) << "text: " << shown;
    }
}

} // namespace

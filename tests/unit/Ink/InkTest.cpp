/*
 * Checks that ink documents survive being written and read back, that InkML from other writers is
 * turned into the same kind of samples, and that unreadable input ends in a ReadError with a
 * telling message. The first test compares a document field by field and also shows that header,
 * traces and footer joined together equal the whole. The others feed hand-written XML through
 * ReadMemory, with small limits where a limit is the point. File handling is tested apart, since
 * the size bound and a missing file are met before there is any content to parse.
 */
#include "OrvexInk/Ink.h"

#include "Sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using OrvexInk::Document;
using OrvexInk::ReadError;
using OrvexInk::Stroke;

pen_sample_t Sample(int32_t x, int32_t y, uint16_t f, uint64_t t)
{
    pen_sample_t s {};
    s.X = x;
    s.Y = y;
    s.F = f;
    s.T = t;
    s.S = 1;
    s.proximity = 1;
    return s;
}

// Compares the fields a trace has to carry. The page is left out because it belongs to the
// document, not to the single sample.
bool Same(const pen_sample_t& a, const pen_sample_t& b)
{
    return a.X == b.X && a.Y == b.Y && a.F == b.F && a.OTx == b.OTx && a.OTy == b.OTy && a.T == b.T && a.S == b.S
        && a.B1 == b.B1 && a.B2 == b.B2 && a.tool == b.tool && a.proximity == b.proximity;
}

TEST(InkDocuments, ComeBackAsTheyWereWritten)
{
    Document doc;
    // The largest 64-bit value: a reader that went through a signed or floating-point number would
    // not give it back exactly.
    doc.page = 18446744073709551615u;
    // Holds the characters that XML needs escaped, one control character that it cannot hold, and
    // letters outside ASCII.
    doc.pen = "SN<1>&\"'\x01 ünï";
    Stroke pen;
    // Both ends of the ranges: position from the origin to 21000 by 29700, which is an A4 page in
    // hundredths of a millimetre, and pressure from 0 to 4095. The times are large and only 4167
    // apart, so lost digits would show.
    pen.samples = { Sample(0, 0, 0, 1734400000000000), Sample(21000, 29700, 4095, 1734400000004167) };
    pen.samples[1].OTx = -90;
    pen.samples[1].OTy = 45;
    pen.samples[1].B1 = 1;
    Stroke eraser;
    eraser.eraser = true;
    eraser.samples = { Sample(100, 200, 300, 5) };
    // Set besides the stroke's own eraser flag, because the comparison looks at the tool of each
    // sample too.
    eraser.samples[0].tool = PEN_SAMPLE_TOOL_ERASER;
    eraser.samples[0].B2 = 1;
    doc.strokes = { pen, eraser };

    const std::string text = OrvexInk::Write(doc);
    Document back = OrvexInk::ReadMemory(text);
    EXPECT_EQ(back.page, doc.page);
    EXPECT_EQ(back.pen, "SN<1>&\"' ünï"); // a control character cannot be in XML; it is dropped
    EXPECT_TRUE(back.onPage);
    EXPECT_TRUE(back.timed);
    ASSERT_EQ(back.strokes.size(), 2u);
    EXPECT_FALSE(back.strokes[0].eraser);
    EXPECT_TRUE(back.strokes[1].eraser);
    for (size_t i = 0; i < 2; ++i) {
        // Has to stop the test on a mismatch, since the loop below indexes both vectors by the
        // length of the original.
        ASSERT_EQ(back.strokes[i].samples.size(), doc.strokes[i].samples.size());
        for (size_t j = 0; j < doc.strokes[i].samples.size(); ++j)
            EXPECT_TRUE(Same(back.strokes[i].samples[j], doc.strokes[i].samples[j])) << i << "," << j;
    }
    // A document can therefore be built piece by piece: a trace put in front of the footer gives
    // the same bytes as writing everything anew.
    EXPECT_EQ(OrvexInk::WriteHeader(doc) + OrvexInk::WriteTrace(pen) + OrvexInk::WriteTrace(eraser)
            + OrvexInk::Footer(),
        text);
}

// Documents from elsewhere: other units, difference encodings, intermittent
// channels, contexts by reference, brushes on trace groups.
TEST(InkDocuments, FromOtherWritersMapOntoSamples)
{
    struct Case {
        const char* what;
        std::string text;
        // 64 bits wide so that position and pressure, which have different types in a sample, fit
        // one array.
        std::vector<std::vector<std::array<int64_t, 3>>> strokes; // X, Y, F per sample
        // False where the channels have no units: the numbers are then kept as they are and their
        // place on the page is unknown.
        bool onPage;
        bool eraser;
    };
    const std::string ns = "<ink xmlns='http://www.w3.org/2003/InkML'>";
    // Without a pressure channel the samples get 2047. In the difference row, '23'43 adds to the
    // point: 1125 + 23 = 1148. Then "7"-8 changes the step itself: 23 + 7 = 30 gives 1178, and 43
    // - 8 = 35 gives 18510. The last pair has no mark and goes on as second differences: 33 and 30
    // lead to 1211 and 18540. With 10 units to the centimetre, 15 is 1.5 cm or 1500 hundredths of
    // a millimetre, and 255 of 255 becomes 4095.
    const Case cases[] = {
        { "no format: X Y without units", ns + "<trace>10 0, 9 14, 8 28</trace></ink>",
            { { { 10, 0, 2047 }, { 9, 14, 2047 }, { 8, 28, 2047 } } }, false, false },
        { "first and second differences", ns + "<trace>1125 18432,'23'43,\"7\"-8,3-5</trace></ink>",
            { { { 1125, 18432, 2047 }, { 1148, 18475, 2047 }, { 1178, 18510, 2047 },
                  { 1211, 18540, 2047 } } },
            false, false },
        { "centimetres with a resolution, pressure with a maximum",
            ns + "<definitions><context xml:id='c'><inkSource xml:id='s'><traceFormat>"
                 "<channel name='X' type='integer' units='cm'/><channel name='Y' type='integer' units='cm'/>"
                 "<channel name='F' type='integer' max='255'/></traceFormat><channelProperties>"
                 "<channelProperty channel='X' name='resolution' value='10' units='1/cm'/>"
                 "<channelProperty channel='Y' name='resolution' value='10' units='1/cm'/>"
                 "</channelProperties></inkSource></context></definitions>"
                 "<trace contextRef='#c'>15 20 255, 16 21 0</trace></ink>",
            { { { 1500, 2000, 4095 }, { 1600, 2100, 0 } } }, true, false },
        { "intermittent channel and a brush on the group",
            ns + "<definitions><brush xml:id='e'><annotation type='tool'>eraser</annotation></brush></definitions>"
                 "<traceFormat><channel name='X' units='mm'/><channel name='Y' units='mm'/>"
                 "<intermittentChannels><channel name='F' default='7'/></intermittentChannels></traceFormat>"
                 "<traceGroup brushRef='#e'><trace>1 2, 3 4 100</trace></traceGroup></ink>",
            { { { 100, 200, 7 }, { 300, 400, 100 } } }, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Document doc;
        ASSERT_NO_THROW(doc = OrvexInk::ReadMemory(c.text));
        EXPECT_EQ(doc.onPage, c.onPage);
        ASSERT_EQ(doc.strokes.size(), c.strokes.size());
        for (size_t i = 0; i < c.strokes.size(); ++i) {
            EXPECT_EQ(doc.strokes[i].eraser, c.eraser);
            ASSERT_EQ(doc.strokes[i].samples.size(), c.strokes[i].size());
            for (size_t j = 0; j < c.strokes[i].size(); ++j) {
                const pen_sample_t& s = doc.strokes[i].samples[j];
                // The extra parentheses keep the preprocessor from splitting the braced list into
                // several macro arguments at its commas.
                EXPECT_EQ((std::array<int64_t, 3> { s.X, s.Y, s.F }), c.strokes[i][j]) << "sample " << j;
            }
        }
    }
}

TEST(InkDocuments, ThatCannotBeReadFailWithAReason)
{
    // Low enough for a short text to go past each limit: four traces against 3, six samples
    // against 5, twenty nested groups against 8.
    OrvexInk::Limits small;
    small.maxTraces = 3;
    small.maxSamples = 5;
    small.maxDepth = 8;
    const std::string ns = "<ink xmlns='http://www.w3.org/2003/InkML'>";
    // Each entity from b to k stands for ten of the one before it, so k would expand to 10^10
    // copies of "lol", about 30 GB, from a text of under a kilobyte. Reading must fail before that
    // happens.
    std::string laughs = "<?xml version='1.0'?><!DOCTYPE ink [<!ENTITY a 'lol'>";
    for (char c = 'b'; c <= 'k'; ++c) {
        laughs += std::string("<!ENTITY ") + c + " '";
        for (int i = 0; i < 10; ++i)
            laughs += std::string("&") + static_cast<char>(c - 1) + ";";
        laughs += "'>";
    }
    laughs += "]><ink><trace>&k;</trace></ink>";
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    };
    // The sample limit counts across traces: two traces of three points pass 5 together, though
    // neither does alone. Points are numbered from 1 in the messages, so "trace point 2" is the
    // one after the first comma.
    const Case cases[] = {
        { "empty", "", "not a well-formed XML document" },
        { "not XML", "\x89PNG\r\n", "not a well-formed XML document" },
        { "cut off", ns + "<trace>1 2", "not a well-formed XML document" },
        { "another vocabulary", "<svg xmlns='http://www.w3.org/2000/svg'/>", "root element is <svg>" },
        { "entity expansion", laughs, "entity reference loop|document type declaration" },
        { "external entity", "<!DOCTYPE ink [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><ink><trace>&x;</trace></ink>",
            "document type declaration" },
        { "unknown channel", ns + "<traceFormat><channel name='X'/><channel name='Y'/><channel name='Z'/>"
                                  "</traceFormat><trace>1 2 3</trace></ink>",
            "'Z' cannot be mapped" },
        { "pressure in newtons", ns + "<traceFormat><channel name='X'/><channel name='Y'/>"
                                      "<channel name='F' units='N'/></traceFormat><trace>1 2 3</trace></ink>",
            "cannot be mapped to the pen's pressure" },
        { "no Y", ns + "<traceFormat><channel name='X'/></traceFormat><trace>1</trace></ink>", "no X and Y" },
        { "X out of range", ns + "<trace>1e300 2</trace></ink>", "X value" },
        { "pressure over the scale", ns + "<traceFormat><channel name='X'/><channel name='Y'/>"
                                          "<channel name='F'/></traceFormat><trace>1 2 5000</trace></ink>",
            "F value" },
        { "differences running away", ns + "<trace>1 1, '1 '1e308</trace></ink>",
            "out of range" },
        { "too few values", ns + "<trace>1 2, 3</trace></ink>", "trace point 2: 1 values" },
        { "stray text", ns + "<trace>1 x</trace></ink>", "unexpected 'x'" },
        { "unknown context", ns + "<trace contextRef='#nope'>1 2</trace></ink>", "unknown context 'nope'" },
        { "too many traces", ns + "<trace>1 2</trace><trace>1 2</trace><trace>1 2</trace><trace>1 2</trace></ink>",
            "more than 3 traces" },
        { "too many samples", ns + "<trace>1 2,1 2,1 2</trace><trace>1 2,1 2,1 2</trace></ink>", "more samples" },
        { "too deep", ns + [] {
              // Groups without any trace, so that the depth is the one limit this document can
              // reach.
              std::string s;
              for (int i = 0; i < 20; ++i)
                  s += "<traceGroup>";
              for (int i = 0; i < 20; ++i)
                  s += "</traceGroup>";
              return s;
          }() + "</ink>",
            "nested deeper" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            OrvexInk::ReadMemory(c.text, small);
            // Records the failure without throwing, so the remaining cases still run.
            ADD_FAILURE() << "read without an error";
        } catch (const ReadError& e) {
            // A reason may be one of several, "a|b": libxml2 stops some
            // documents before the reader sees their type declaration.
            std::string reasons = c.reason;
            bool found = false;
            // Takes the pieces between the bars one after another. For "ab|c" the start moves from
            // 0 to 3 and then to 5, past the length of 4, which ends the loop. An empty piece
            // would match any message, so a reason must not end in a bar.
            for (size_t from = 0; from <= reasons.size();) {
                size_t bar = reasons.find('|', from);
                // The last or only piece has no bar after it and runs to the end of the text.
                if (bar == std::string::npos)
                    bar = reasons.size();
                found = found || std::string(e.what()).find(reasons.substr(from, bar - from)) != std::string::npos;
                from = bar + 1;
            }
            EXPECT_TRUE(found) << e.what();
        }
    }
}

TEST(InkFiles, LargerThanTheBoundAreRefusedBeforeReading)
{
    OrvexTest::Sandbox sandbox(false);
    const auto path = sandbox.Root() / "big.inkml";
    {
        // The inner block closes the stream, and so writes the text out, before the file is
        // resized.
        std::ofstream out(path);
        out << "<ink>";
    }
    // 1 GiB, sixteen times the bound. The rest of the file reads as zeros and is not valid XML, so
    // the message tells a refusal by size from a parse that failed.
    std::filesystem::resize_file(path, 1ull << 30); // sparse: no disk spent
    try {
        OrvexInk::ReadFile(path.string());
        ADD_FAILURE() << "read without an error";
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 64 MiB"), std::string::npos) << e.what();
    }
    try {
        // A file that does not exist must give its own reason and not pass for an empty document.
        OrvexInk::ReadFile((sandbox.Root() / "none.inkml").string());
        ADD_FAILURE() << "read without an error";
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos) << e.what();
    }
}

} // namespace

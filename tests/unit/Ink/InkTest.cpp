/*
 * Checks the OrvexInk reader and writer from the outside, by comparing the strokes, samples,
 * points and page areas that come out with what went in. The first test builds a Document in
 * memory and takes it through Write and ReadMemory; the others start from InkML text or files made
 * on the spot. Tests with a table run their cases through one loop and attach the case's name to a
 * failure. Input that must be refused has to end in a ReadError whose message names the cause.
 * Coordinates are in hundredths of a millimetre where the document gives a unit of length, and
 * plain numbers where it gives none.
 */
#include "OrvexInk/Ink.h"

#include "Sandbox.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>

namespace {

using OrvexInk::Document;
using OrvexInk::ReadError;
using OrvexInk::Stroke;

// S and proximity are set whatever f is, so a sample with pressure 0 still belongs to its stroke.
// The rest starts at zero, and a test overrides what it needs.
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

// Compares field by field rather than as raw memory, so padding between fields cannot make equal
// samples differ. A new field that should survive a round trip has to be added here, or its loss
// goes unnoticed.
bool Same(const pen_sample_t& a, const pen_sample_t& b)
{
    return a.X == b.X && a.Y == b.Y && a.F == b.F && a.OTx == b.OTx && a.OTy == b.OTy && a.T == b.T && a.S == b.S
        && a.B1 == b.B1 && a.B2 == b.B2 && a.tool == b.tool && a.proximity == b.proximity;
}

TEST(InkDocuments, ComeBackAsTheyWereWritten)
{
    Document doc;
    // The largest 64-bit value, 2^64 - 1: a reader that went through a signed integer or a double
    // would not give it back exactly.
    doc.page = 18446744073709551615u;
    // The markup characters need escaping in XML, and the accented letters take more than one byte
    // each in UTF-8.
    doc.pen = "SN<1>&\"'\x01 ünï";
    Stroke pen;
    // Two opposite corners of an A4 sheet, 210 by 297 mm in hundredths of a millimetre, with
    // pressure at both ends of its scale, 0 and 4095.
    pen.samples = { Sample(0, 0, 0, 1734400000000000), Sample(21000, 29700, 4095, 1734400000004167) };
    pen.samples[1].OTx = -90;
    pen.samples[1].OTy = 45;
    pen.samples[1].B1 = 1;
    Stroke eraser;
    // The eraser is marked twice, on the stroke and on its sample. The reader has to restore both,
    // since Same compares the tool as well.
    eraser.eraser = true;
    eraser.samples = { Sample(100, 200, 300, 5) };
    eraser.samples[0].tool = PEN_SAMPLE_TOOL_ERASER;
    eraser.samples[0].B2 = 1;
    doc.strokes = { pen, eraser };

    const std::string text = OrvexInk::Write(doc);
    Document back = OrvexInk::ReadMemory(text);
    EXPECT_EQ(back.page, doc.page);
    EXPECT_EQ(back.pen, "SN<1>&\"' ünï"); // a control character cannot be in XML; it is dropped
    EXPECT_TRUE(back.onPage);
    EXPECT_TRUE(back.timed);
    // ASSERT rather than EXPECT, because the lines below index into both strokes; a mismatch ends
    // the test here.
    ASSERT_EQ(back.strokes.size(), 2u);
    EXPECT_FALSE(back.strokes[0].eraser);
    EXPECT_TRUE(back.strokes[1].eraser);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(back.strokes[i].samples.size(), doc.strokes[i].samples.size());
        for (size_t j = 0; j < doc.strokes[i].samples.size(); ++j)
            EXPECT_TRUE(Same(back.strokes[i].samples[j], doc.strokes[i].samples[j])) << i << "," << j;
    }
    // Writing piece by piece must give the same bytes as Write, so that a document can be extended
    // by putting new traces in front of its footer.
    EXPECT_EQ(
        OrvexInk::WriteHeader(doc) + OrvexInk::WriteTrace(pen) + OrvexInk::WriteTrace(eraser) + OrvexInk::Footer(),
        text);
}

// Documents from elsewhere: other units, difference encodings, intermittent
// channels, contexts by reference, brushes on trace groups.
TEST(InkDocuments, FromOtherWritersMapOntoSamples)
{
    // Values with a resolution are divided by it before the unit applies: 15 at 10 per cm is 1.5
    // cm or 1500, and 400 at 40 per mm is 10 mm or 1000. An intermittent channel may be left out
    // of a point: the first point of that case gets the default 7, the second gives 100 itself.
    struct Case {
        const char* what;
        std::string text;
        // In hundredths of a millimetre where the format has units of length: 2 in is 5080, and 72
        // pt is one inch or 2540. Without an F channel a sample gets 4095 / 2 = 2047.
        std::vector<std::vector<std::array<int64_t, 3>>> strokes; // X, Y, F per sample
        // True when X and Y resolve to lengths, so that the place on paper is known; numbers
        // without units give false. Device units count as lengths once a resolution such as 1000
        // per inch is given.
        bool onPage;
        // Expected of every stroke in the case. In the brush case it is inherited: the trace names
        // no brush itself, but its group refers to one annotated as an eraser.
        bool eraser;
    };
    const std::string ns = "<ink xmlns='http://www.w3.org/2003/InkML'>";
    // The case of differences works out like this. A ' marks first differences, so '23'43 takes
    // 1125,18432 to 1148,18475. A " marks second differences: 7 and -8 change the step to 30 and
    // 35, giving 1178,18510. The mark stays in force, so the bare 3-5 changes the step again, to
    // 33 and 30, giving 1211,18540.
    const Case cases[] = {
        { "no format: X Y without units", ns + "<trace>10 0, 9 14, 8 28</trace></ink>",
            { { { 10, 0, 2047 }, { 9, 14, 2047 }, { 8, 28, 2047 } } }, false, false },
        { "first and second differences", ns + "<trace>1125 18432,'23'43,\"7\"-8,3-5</trace></ink>",
            { { { 1125, 18432, 2047 }, { 1148, 18475, 2047 }, { 1178, 18510, 2047 }, { 1211, 18540, 2047 } } }, false,
            false },
        { "centimetres with a resolution, pressure with a maximum",
            ns
                + "<definitions><context xml:id='c'><inkSource xml:id='s'><traceFormat>"
                  "<channel name='X' type='integer' units='cm'/><channel name='Y' type='integer' units='cm'/>"
                  "<channel name='F' type='integer' max='255'/></traceFormat><channelProperties>"
                  "<channelProperty channel='X' name='resolution' value='10' units='1/cm'/>"
                  "<channelProperty channel='Y' name='resolution' value='10' units='1/cm'/>"
                  "</channelProperties></inkSource></context></definitions>"
                  "<trace contextRef='#c'>15 20 255, 16 21 0</trace></ink>",
            { { { 1500, 2000, 4095 }, { 1600, 2100, 0 } } }, true, false },
        { "intermittent channel and a brush on the group",
            ns
                + "<definitions><brush xml:id='e'><annotation type='tool'>eraser</annotation></brush></definitions>"
                  "<traceFormat><channel name='X' units='mm'/><channel name='Y' units='mm'/>"
                  "<intermittentChannels><channel name='F' default='7'/></intermittentChannels></traceFormat>"
                  "<traceGroup brushRef='#e'><trace>1 2, 3 4 100</trace></traceGroup></ink>",
            { { { 100, 200, 7 }, { 300, 400, 100 } } }, true, true },
        { "an xml:id that is not an XML name (a validity error, not a well-formedness one)",
            ns + "<traceGroup xml:id='8'><trace xml:id='(_1'>1 2</trace></traceGroup></ink>", { { { 1, 2, 2047 } } },
            false, false },
        { "himetric, inches, points, picas and metres",
            ns
                + "<traceFormat><channel name='X' units='himetric'/><channel name='Y' units='in'/></traceFormat>"
                  "<trace>150 2</trace>"
                  "<traceFormat><channel name='X' units='pt'/><channel name='Y' units='pc'/></traceFormat>"
                  "<trace>72 6</trace>"
                  "<traceFormat><channel name='X' units='m'/><channel name='Y' units='m'/></traceFormat>"
                  "<trace>0.1 0.2</trace></ink>",
            { { { 150, 5080, 2047 } }, { { 2540, 2540, 2047 } }, { { 10000, 20000, 2047 } } }, true, false },
        { "device steps with a resolution in a length",
            ns
                + "<definitions><context xml:id='c'><inkSource><traceFormat>"
                  "<channel name='X' type='integer' units='dev'/><channel name='Y' type='integer' units='dev'/>"
                  "</traceFormat><channelProperties>"
                  "<channelProperty channel='X' name='resolution' value='1000' units='1/in'/>"
                  "<channelProperty channel='Y' name='resolution' value='40' units='1/mm'/>"
                  "</channelProperties></inkSource></context></definitions>"
                  "<trace contextRef='#c'>1000 400</trace></ink>",
            { { { 2540, 1000, 2047 } } }, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Document doc;
        // A throw would leave doc empty, so it ends the test instead of letting the checks below
        // compare nothing.
        ASSERT_NO_THROW(doc = OrvexInk::ReadMemory(c.text));
        EXPECT_EQ(doc.onPage, c.onPage);
        ASSERT_EQ(doc.strokes.size(), c.strokes.size());
        for (size_t i = 0; i < c.strokes.size(); ++i) {
            EXPECT_EQ(doc.strokes[i].eraser, c.eraser);
            ASSERT_EQ(doc.strokes[i].samples.size(), c.strokes[i].size());
            for (size_t j = 0; j < c.strokes[i].size(); ++j) {
                const pen_sample_t& s = doc.strokes[i].samples[j];
                // The extra parentheses keep the commas inside the braces from splitting the
                // macro's arguments.
                EXPECT_EQ((std::array<int64_t, 3> { s.X, s.Y, s.F }), c.strokes[i][j]) << "sample " << j;
            }
        }
    }
}

// What replay needs is rounded only when it becomes a sample: the points a
// drawing uses keep the document's fractions, differences are summed
// exactly, and azimuth and elevation become tilt.
TEST(InkDocuments, KeepTheirPrecisionUntilTheyBecomeSamples)
{
    const std::string ns = "<ink xmlns='http://www.w3.org/2003/InkML'>";
    // The steps add up to x = 0.25, 0.5, 0.75 and y = 10.5, 10.75, 11. Rounding each step of 0.25
    // before adding it would leave both coordinates where they started.
    Document doc = OrvexInk::ReadMemory(ns + "<trace>0.25 10.5, '0.25 '0.25, '0.25 '0.25</trace></ink>");
    ASSERT_EQ(doc.strokes.size(), 1u);
    ASSERT_EQ(doc.strokes[0].points.size(), 3u);
    EXPECT_DOUBLE_EQ(doc.strokes[0].points[2].x, 0.75);
    EXPECT_DOUBLE_EQ(doc.strokes[0].points[2].y, 11.0);
    EXPECT_EQ(doc.strokes[0].samples[2].Y, 11);

    // A tenth of a unit, three hundred times: rounding each step would
    // lose it all.
    std::string tenths = ns
        + "<traceFormat><channel name='X' units='mm'/><channel name='Y' units='mm'/>"
          "</traceFormat><trace>0 0";
    // Differences need an absolute point to start from, which is the 0 0 above.
    for (int i = 0; i < 300; ++i)
        tenths += ", '0.001 '0";
    doc = OrvexInk::ReadMemory(tenths + "</trace></ink>");
    EXPECT_EQ(doc.strokes[0].samples.back().X, 30); // 0.3 mm

    // Azimuth comes in degrees and elevation in radians, so each channel's own unit has to be
    // applied: 1.5707963 is 90 degrees and 0.7853982 is 45. The azimuth then decides which axis
    // takes the lean: 90 puts the 45 degrees on OTy, and 180 puts -45 on OTx.
    doc = OrvexInk::ReadMemory(ns
        + "<traceFormat><channel name='X' units='mm'/><channel name='Y' units='mm'/>"
          "<channel name='OA' units='deg'/><channel name='OE' units='rad'/></traceFormat>"
          "<trace>1 1 0 1.5707963, 1 1 90 0.7853982, 1 1 180 0.7853982</trace></ink>");
    ASSERT_EQ(doc.strokes[0].samples.size(), 3u);
    // Captures doc by reference, so it reads the document of the last ReadMemory above.
    const auto tilt = [&](size_t i) {
        return std::array<int, 2> { doc.strokes[0].samples[i].OTx, doc.strokes[0].samples[i].OTy };
    };
    EXPECT_EQ(tilt(0), (std::array<int, 2> { 0, 0 })); // upright
    EXPECT_EQ(tilt(1), (std::array<int, 2> { 0, 45 })); // leaning towards +Y
    EXPECT_EQ(tilt(2), (std::array<int, 2> { -45, 0 })); // towards -X
}

// A drawing needs X and Y only: no other channel refuses it, though replay
// (which needs them all) is refused with the channel named.
TEST(InkDocuments, ForADrawingAreReadWhateverTheirOtherChannelsSay)
{
    // Eight channels and eight values: X takes 100, Y 200, F 9, and so on up to 8 for the second
    // Z. A channel that a drawing has no use for still takes up its place in the point, or the
    // values after it would shift.
    const std::string text = "<ink xmlns='http://www.w3.org/2003/InkML'><traceFormat>"
                             "<channel name='X' units='himetric'/><channel name='Y' units='himetric'/>"
                             "<channel name='F' units='N'/><channel name='T' units='dev'/>"
                             "<channel name='OTx' units='grad'/><channel name='Z'/><channel name='OA'/>"
                             "<channel name='Z'/></traceFormat>"
                             "<trace>100 200 9 1 500 7 3 8</trace></ink>";
    OrvexInk::Limits drawing;
    // The one difference between the two readings of this text; the other limits keep their
    // defaults.
    drawing.forDrawing = true;
    Document doc;
    ASSERT_NO_THROW(doc = OrvexInk::ReadMemory(text, drawing));
    ASSERT_EQ(doc.strokes.size(), 1u);
    ASSERT_EQ(doc.strokes[0].points.size(), 1u);
    EXPECT_TRUE(doc.strokes[0].samples.empty()); // a drawing keeps the points only
    // Himetric is a hundredth of a millimetre, so 100 stays 100.
    EXPECT_EQ(doc.strokes[0].points[0].x, 100);
    EXPECT_EQ(doc.strokes[0].points[0].F, PEN_SAMPLE_PRESSURE_MAX / 2); // no pressure: the middle
    // With default limits the same text has to fail, and the channel to blame is F, the first in
    // the list that cannot be mapped.
    try {
        OrvexInk::ReadMemory(text);
        ADD_FAILURE() << "read for replay without an error";
    } catch (const ReadError& e) {
        // The quotes are part of the search, since a bare F could match elsewhere in the message.
        EXPECT_NE(std::string(e.what()).find("'F'"), std::string::npos) << e.what();
    }
    // A pressure beyond its declared scale is the scale's end in a drawing.
    const std::string over = "<ink xmlns='http://www.w3.org/2003/InkML'><traceFormat><channel name='X'/>"
                             "<channel name='Y'/><channel name='F' max='255'/></traceFormat>"
                             "<trace>1 2 300</trace></ink>";
    // 300 on a scale of 255 is held at full pressure for a drawing. For replay the same value is
    // an error, as the last line checks.
    ASSERT_NO_THROW(doc = OrvexInk::ReadMemory(over, drawing));
    EXPECT_EQ(doc.strokes[0].points[0].F, PEN_SAMPLE_PRESSURE_MAX);
    EXPECT_THROW(OrvexInk::ReadMemory(over), ReadError);
}

// The page a document says it has: an ink source's active area, or X and Y
// with a minimum and a maximum; none otherwise.
TEST(InkDocuments, GiveThePageTheySayTheyHave)
{
    const std::string ns = "<ink xmlns='http://www.w3.org/2003/InkML'>";
    struct Case {
        const char* what;
        std::string text;
        // Left, top, width and height in hundredths of a millimetre. A range becomes an origin and
        // an extent: -1 to 10 cm is left -1000 and width 11000. An active area gives a size alone,
        // so its left and top are 0.
        std::optional<std::array<double, 4>> page;
    };
    const Case cases[] = {
        { "an active area in millimetres",
            ns
                + "<definitions><context xml:id='c'><inkSource><traceFormat><channel name='X' units='mm'/>"
                  "<channel name='Y' units='mm'/></traceFormat><activeArea size='A5' width='148' height='210' "
                  "units='mm'/></inkSource></context></definitions><trace contextRef='#c'>1 2</trace></ink>",
            std::array<double, 4> { 0, 0, 14800, 21000 } },
        { "ranges of X and Y",
            ns
                + "<traceFormat><channel name='X' units='cm' min='-1' max='10'/><channel name='Y' units='cm' "
                  "min='0' max='5'/></traceFormat><trace>1 2</trace></ink>",
            std::array<double, 4> { -1000, 0, 11000, 5000 } },
        { "only maxima (a device's range, not a page)",
            ns
                + "<traceFormat><channel name='X' max='32767' units='himetric'/><channel name='Y' max='32767' "
                  "units='himetric'/></traceFormat><trace>1 2</trace></ink>",
            std::nullopt },
        { "nothing", ns + "<trace>1 2</trace></ink>", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Document doc;
        ASSERT_NO_THROW(doc = OrvexInk::ReadMemory(c.text));
        // Presence has to match in both directions. After this, a page in the case means that
        // pageArea holds a value, so the dereference below is valid.
        ASSERT_EQ(doc.pageArea.has_value(), c.page.has_value());
        if (c.page) {
            const OrvexInk::Area& a = *doc.pageArea;
            EXPECT_EQ((std::array<double, 4> { a.left, a.top, a.width, a.height }), *c.page);
        }
    }
}

// One trace may hold every point a document may: more text than libxml2
// takes in one node by default.
TEST(InkDocuments, MayHoldAllTheirPointsInOneTrace)
{
    std::string text = "<ink xmlns='http://www.w3.org/2003/InkML'><trace>";
    // A point takes 13 bytes, five digits and the eight characters after them, so the text comes
    // to about 19.5 million bytes.
    constexpr int Points = 1500000;
    text.reserve(Points * 12);
    for (int i = 0; i < Points; ++i) {
        text += std::to_string(10000 + i % 5000);
        text += " 2000.5,";
    }
    text += "1 2</trace></ink>";
    // Guards the test itself: with a text below libxml2's default of 10,000,000 bytes for one
    // node, a successful read would prove nothing about larger ones.
    ASSERT_GT(text.size(), 10000000u);
    Document doc;
    ASSERT_NO_THROW(doc = OrvexInk::ReadMemory(text));
    ASSERT_EQ(doc.strokes.size(), 1u);
    // The one extra is the 1 2 that ends the list after the last comma.
    EXPECT_EQ(doc.strokes[0].samples.size(), size_t(Points) + 1);
    OrvexInk::Limits fewer;
    // One less than the document holds, so this is the highest bound that must still refuse it.
    fewer.maxSamples = Points;
    EXPECT_THROW(OrvexInk::ReadMemory(text, fewer), ReadError); // our bound still holds
}

TEST(InkDocuments, ThatCannotBeReadFailWithAReason)
{
    // Small bounds let short documents run into them. Two traces of three samples make 6, over the
    // 5 allowed though neither trace is by itself, so samples are counted over the whole document.
    // Twenty nested groups pass the depth of 8.
    OrvexInk::Limits small;
    small.maxTraces = 3;
    small.maxSamples = 5;
    small.maxDepth = 8;
    const std::string ns = "<ink xmlns='http://www.w3.org/2003/InkML'>";
    // Builds nested entities: b is ten times a, c ten times b, and so on to k, which would expand
    // to 10^10 copies of lol, about 30 GB, from a text of well under a kilobyte.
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
        // A part of the message to look for. Keep it specific and not empty: an empty text is
        // found in any message.
        const char* reason;
    };
    const Case cases[] = {
        { "empty", "", "not a well-formed XML document" },
        { "not XML", "\x89PNG\r\n", "not a well-formed XML document" },
        { "cut off", ns + "<trace>1 2", "not a well-formed XML document" },
        { "another vocabulary", "<svg xmlns='http://www.w3.org/2000/svg'/>", "root element is <svg>" },
        { "entity expansion", laughs, "entity reference loop|document type declaration" },
        { "external entity", "<!DOCTYPE ink [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><ink><trace>&x;</trace></ink>",
            "document type declaration" },
        { "a document type after a comment and an instruction, in UTF-16",
            [] {
                // The declaration sits behind a comment that itself contains <ink>, so the first
                // <ink> is not the root element. In UTF-16 a search for the plain ASCII bytes of
                // <!DOCTYPE would find nothing.
                const std::string ascii = "<?xml version='1.0' encoding='UTF-16'?><!-- <ink> --><!DOCTYPE ink><ink/>";
                // FF FE is the byte order mark of little-endian UTF-16, which is why the loop puts
                // each ASCII byte before its zero byte.
                std::string utf16 = "\xFF\xFE";
                for (char c : ascii)
                    utf16 += std::string { c, '\0' };
                return utf16;
            }(),
            "document type declaration" },
        { "unknown channel",
            ns
                + "<traceFormat><channel name='X'/><channel name='Y'/><channel name='Z'/>"
                  "</traceFormat><trace>1 2 3</trace></ink>",
            "'Z' cannot be mapped" },
        { "pressure in newtons",
            ns
                + "<traceFormat><channel name='X'/><channel name='Y'/>"
                  "<channel name='F' units='N'/></traceFormat><trace>1 2 3</trace></ink>",
            "cannot be mapped to the pen's pressure" },
        { "no Y", ns + "<traceFormat><channel name='X'/></traceFormat><trace>1</trace></ink>", "no X and Y" },
        { "X out of range", ns + "<trace>1e300 2</trace></ink>", "X value" },
        { "pressure over the scale",
            ns
                + "<traceFormat><channel name='X'/><channel name='Y'/>"
                  "<channel name='F'/></traceFormat><trace>1 2 5000</trace></ink>",
            "F value" },
        { "differences running away", ns + "<trace>1 1, '1 '1e308</trace></ink>", "out of range" },
        { "too few values", ns + "<trace>1 2, 3</trace></ink>", "trace point 2: 1 values" },
        { "stray text", ns + "<trace>1 x</trace></ink>", "unexpected 'x'" },
        { "unknown context", ns + "<trace contextRef='#nope'>1 2</trace></ink>", "unknown context 'nope'" },
        { "too many traces", ns + "<trace>1 2</trace><trace>1 2</trace><trace>1 2</trace><trace>1 2</trace></ink>",
            "more than 3 traces" },
        { "too many samples", ns + "<trace>1 2,1 2,1 2</trace><trace>1 2,1 2,1 2</trace></ink>", "more samples" },
        { "too deep",
            ns +
                [] {
                    // Opening and closing tags balance, so the document is well formed and its
                    // depth is what is left to object to.
                    std::string s;
                    for (int i = 0; i < 20; ++i)
                        s += "<traceGroup>";
                    for (int i = 0; i < 20; ++i)
                        s += "</traceGroup>";
                    return s;
                }()
                + "</ink>",
            "nested deeper" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // The small bounds apply to every case, also to those meant to fail for another cause,
            // so a new case has to stay within them up to its intended error.
            OrvexInk::ReadMemory(c.text, small);
            ADD_FAILURE() << "read without an error";
        } catch (const ReadError& e) {
            // A reason may be one of several, "a|b": libxml2 stops some
            // documents before the reader sees their type declaration.
            std::string reasons = c.reason;
            bool found = false;
            // For "a|b" from is 0 and bar 1, then from is 2 and bar 3, the end of the text; from
            // becomes 4 and the loop stops. Without a bar the whole text is the one alternative.
            for (size_t from = 0; from <= reasons.size();) {
                size_t bar = reasons.find('|', from);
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
        // In a block of its own, so that the stream is flushed and closed before the file is
        // resized.
        std::ofstream out(path);
        out << "<ink>";
    }
    // 1 GiB is sixteen times the bound.
    std::filesystem::resize_file(path, 1ull << 30); // sparse: no disk spent
    // After <ink> the file is zero bytes, which are not XML. A reader that parsed first would
    // complain of that, so a message about the size shows which check came first.
    try {
        OrvexInk::ReadFile(path.string());
        ADD_FAILURE() << "read without an error";
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 64 MiB"), std::string::npos) << e.what();
    }
    // A path that does not exist must end in the same type of exception, not in an empty document.
    try {
        OrvexInk::ReadFile((sandbox.Root() / "none.inkml").string());
        ADD_FAILURE() << "read without an error";
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos) << e.what();
    }
}

} // namespace

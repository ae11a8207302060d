// InkML that other programs wrote (tests/fixtures/ink/corpus, see its
// SOURCES.md): each document is read with as many strokes as it has traces
// and the bounds its numbers give, pictured with all its ink inside the
// picture, and replayed through the pen service or refused with a message
// that names the channel in the way.
#include "OrvexInk/Ink.h"
#include "OrvexInk/InkPicture.h"
#include "PenServiceHost.h"
#include "Process.h"
#include "Sandbox.h"

#include <OrvexTOVAPI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Holds the ink reader, its picture area and the tov_ink replay command to one table of InkML
// documents. The first test compares the table with the corpus folder, so that no document goes
// unchecked by the other two. The second reads each file inside this process and measures the
// strokes' points against the row's count and bounds. The third hosts a pen service, attaches a
// streaming pen and starts tov_ink once per row, judging it by exit status and error text.
const fs::path Corpus = fs::path(ORVEX_FIXTURES_DIR) / "ink" / "corpus";

struct Entry {
    const char* file;
    size_t strokes; // the file's <trace> elements
    std::array<double, 4> bounds; // left, top, right, bottom: 0.01 mm, or the file's units without any
    // Looked for anywhere in the error output, so a row may hold just the start of the message.
    // The point it quotes need not be the worst one: office-ink1 is refused for -0.01 mm, though
    // its left bound of -578.761 is about -5.79 mm.
    const char* replay; // empty: replays; else what the refusal says
};

// Bounds worked out from the files' numbers apart from this reader (the
// difference encodings summed, the units' resolutions applied).
const Entry Entries[] = {
    { "crohme2013-101_miguel.inkml", 26, { 300, 51, 964, 157 },
        "X and Y carry no units, so the strokes have no place on the page" },
    { "crohme2013-10_em_86.inkml", 4, { 450, 156, 792, 238 },
        "X and Y carry no units, so the strokes have no place on the page" },
    { "crohme2013-10_em_87.inkml", 5, { 472, 156, 812, 246 },
        "X and Y carry no units, so the strokes have no place on the page" },
    { "crohme2014-27_em_120.inkml", 4, { 305, 164, 442, 288 },
        "X and Y carry no units, so the strokes have no place on the page" },
    { "crohme2014-32_em_211.inkml", 5, { 401, 42, 600, 223 },
        "X and Y carry no units, so the strokes have no place on the page" },
    { "crohme2014-514_em_343.inkml", 30, { 123, 154, 976, 292 },
        "X and Y carry no units, so the strokes have no place on the page" },
    { "crohme2014-515_em_367.inkml", 25, { 93, 276, 703, 365 },
        "X and Y carry no units, so the strokes have no place on the page" },
    { "crohme2014-518_em_425.inkml", 22, { 170, 98, 986, 214 },
        "X and Y carry no units, so the strokes have no place on the page" },
    { "crohme2014-RIT_2014_19.inkml", 12, { 217, 156, 698, 375 },
        "X and Y carry no units, so the strokes have no place on the page" },
    { "crohme2014-RIT_2014_281.inkml", 7, { 177, 140, 641, 292 },
        "X and Y carry no units, so the strokes have no place on the page" },
    { "crohme2014-RIT_2014_61.inkml", 7, { 174, 146, 785, 319 },
        "X and Y carry no units, so the strokes have no place on the page" },
    { "office-ink1.inkml", 13, { -578.761, -0.479675, 7977.31, 3514.58 },
        "the channel X of trace 1, point 47, is -0.01 mm" },
    { "office-ink2.inkml", 7, { 0, -33.0976, 8875.83, 801.058 }, "the channel Y of trace 5, point 14, is -0.17 mm" },
    { "office-slide-ink1.inkml", 9, { 35560, 42860, 513900, 207920 },
        "the channel X of trace 1, point 1, is 375.00 mm" },
    { "seshat-exp.inkml", 16, { 7577, 2704, 16466, 6403 },
        "X and Y carry no units, so the strokes have no place on the page" },
};

TEST(InkFromOtherWriters, EveryCorpusFileIsInTheTable)
{
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(Corpus)) {
        // Other files in the folder, such as SOURCES.md, are not counted.
        if (entry.path().extension() != ".inkml")
            continue;
        ++files;
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(std::any_of(std::begin(Entries), std::end(Entries), [&](const Entry& e) { return name == e.file; }))
            << name;
    }
    // The search above finds files without a row, and the count finds the reverse. With a row for
    // each file and equal numbers, no row can be left over for a file that was removed.
    EXPECT_EQ(files, std::size(Entries));
}

TEST(InkFromOtherWriters, IsReadStrokeForStrokeAndPicturedWhole)
{
    OrvexInk::Limits drawing;
    drawing.forDrawing = true;
    for (const Entry& e : Entries) {
        SCOPED_TRACE(e.file);
        OrvexInk::Document document;
        // A throw ends the whole test here, so the rows after it go unread, while a failed EXPECT
        // below lets the loop go on.
        ASSERT_NO_THROW(document = OrvexInk::ReadFile((Corpus / e.file).string(), drawing));
        EXPECT_EQ(document.strokes.size(), e.strokes);
        double left = std::numeric_limits<double>::max(), top = left;
        // lowest() and not min(), which for a double is the smallest positive value and would hide
        // a right or bottom edge below zero.
        double right = std::numeric_limits<double>::lowest(), bottom = right;
        for (const OrvexInk::Stroke& stroke : document.strokes) {
            // A stroke without points would add nothing to the bounds and slip through the
            // comparison.
            ASSERT_FALSE(stroke.points.empty());
            for (const OrvexInk::Point& p : stroke.points) {
                left = std::min(left, p.x);
                right = std::max(right, p.x);
                top = std::min(top, p.y);
                bottom = std::max(bottom, p.y);
            }
        }
        // A fixed part for small coordinates and a relative one for the table's rounded figures:
        // 7977.31 allows about 0.09, 513900 about 5.15.
        const double slack = 0.01 + 1e-5 * std::max(std::abs(right), std::abs(bottom));
        EXPECT_NEAR(left, e.bounds[0], slack);
        EXPECT_NEAR(top, e.bounds[1], slack);
        EXPECT_NEAR(right, e.bounds[2], slack);
        EXPECT_NEAR(bottom, e.bounds[3], slack);
        // Compared with the bounds just measured, not the table's, so no slack is needed. Edges
        // may coincide, and QRectF's right() is exactly left plus width.
        const QRectF area = OrvexInk::PictureArea(document);
        EXPECT_TRUE(area.left() <= left && area.top() <= top && right <= area.right() && bottom <= area.bottom())
            << "the picture shows " << area.left() << "," << area.top() << " to " << area.right() << ","
            << area.bottom();
    }
}

TEST(InkFromOtherWriters, IsReplayedOrRefusedNamingTheChannel)
{
    OrvexTest::Sandbox sandbox;
    OrvexTest::PenServiceHost host;
    OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
    ASSERT_EQ(OrvexPenEmulatorCreate("CorpusTest", &emulator), OrvexPenEmulatorStatusSuccess);
    OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
    ASSERT_EQ(OrvexPenEmulatorCreatePen(emulator, "CORPUS-1", 1, 2, &pen), OrvexPenEmulatorStatusSuccess);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), OrvexPenEmulatorStatusSuccess);
    // Without streaming the service refuses the samples, and the message would be about that and
    // not about a channel.
    const auto streaming = OrvexTest::Run({ std::string(ORVEX_BIN_DIR) + "/tov_streaming", "enable", "CORPUS-1" });
    ASSERT_EQ(streaming.exitStatus, 0) << streaming.out << streaming.err;
    OrvexTest::ProcessOptions options;
    // The messages are compared as text, so the locale is fixed.
    options.env["LC_ALL"] = "C";
    options.timeout = 60s;
    for (const Entry& e : Entries) {
        SCOPED_TRACE(e.file);
        const auto replay = OrvexTest::Run({ std::string(ORVEX_BIN_DIR) + "/tov_ink", "replay", "CORPUS-1",
                                               (Corpus / e.file).string(), "--as-fast-as-possible" },
            options);
        if (*e.replay == '\0') {
            EXPECT_EQ(replay.exitStatus, 0) << replay.err;
        } else {
            // Status 1 is a refusal of the document; a wrong command line ends with 255.
            EXPECT_EQ(replay.exitStatus, 1);
            EXPECT_NE(replay.err.find(e.replay), std::string::npos) << replay.err;
        }
    }
    OrvexPenEmulatorPenRelease(pen);
    OrvexPenEmulatorRelease(emulator);
}

} // namespace

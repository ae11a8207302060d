// The picture of ink: a line drawn as one piece, whose thickness follows the
// pressure without beads where its pieces meet.
#include "OrvexInk/InkPicture.h"

#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace {

// Darkness summed down each column: the ink a column of the picture holds.
std::vector<double> InkPerColumn(const QImage& image)
{
    std::vector<double> columns(size_t(image.width()), 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            columns[size_t(x)] += 255 - qGray(image.pixel(x, y));
    return columns;
}

TEST(AnInkPicture, DrawsALineWhosePressureRisesEvenlyWithoutBeads)
{
    // Across the page, the pressure rising from nothing to full: every
    // pressure level meets the next somewhere along it.
    OrvexInk::Stroke stroke;
    constexpr int Samples = 2000;
    for (int i = 0; i < Samples; ++i) {
        pen_sample_t s {};
        s.T = uint64_t(i) * 4167;
        s.X = 1000 + i * 19000 / Samples;
        s.Y = 15000 + int(40 * std::sin(i / 50.0)); // a slight wave: the line turns too
        s.F = uint16_t(i * PEN_SAMPLE_PRESSURE_MAX / (Samples - 1));
        s.S = 1;
        s.proximity = 1;
        s.page = 1;
        stroke.samples.push_back(s);
    }
    OrvexInk::Document document;
    document.onPage = true;
    document.pageArea = OrvexInk::Area { 0, 0, PEN_SAMPLE_PAGE_WIDTH, PEN_SAMPLE_PAGE_HEIGHT };
    document.strokes.push_back(stroke);
    for (int size : { 256, 1024, 4096 }) {
        SCOPED_TRACE("at " + std::to_string(size) + " px");
        const QImage image = OrvexInk::RenderImage(document, size);
        ASSERT_FALSE(image.isNull());
        const std::vector<double> ink = InkPerColumn(image);
        const double scale = double(image.width()) / double(PEN_SAMPLE_PAGE_WIDTH);
        const int first = int(1000 * scale) + 4, last = int(20000 * scale) - 4;
        // A bead is a column darker than both its neighbours by more than the
        // line's own growth explains.
        for (int x = first + 1; x < last; ++x) {
            const double neighbours = (ink[size_t(x - 1)] + ink[size_t(x + 1)]) / 2;
            EXPECT_LE(ink[size_t(x)], neighbours * 1.08 + 2) << "column " << x;
        }
    }
}

pen_sample_t At(int32_t x, int32_t y, uint16_t f)
{
    pen_sample_t s {};
    s.X = x;
    s.Y = y;
    s.F = f;
    s.S = 1;
    s.proximity = 1;
    return s;
}

double Darkness(const QImage& image)
{
    double sum = 0;
    for (double column : InkPerColumn(image))
        sum += column;
    return sum / 255;
}

// A tap (the dot of an i) has one or two samples: it is drawn as a disc as
// wide as a line drawn at its firmest pressure, and at least two pixels
// across, never a speck.
TEST(AnInkPicture, DrawsADotAsADiscOfThePensWidthAtItsPressure)
{
    struct Case {
        const char* what;
        std::vector<pen_sample_t> samples;
        uint16_t pressure; // the pressure the dot is drawn at
    };
    const uint16_t half = PEN_SAMPLE_PRESSURE_MAX / 2;
    const Case cases[] = {
        { "one sample", { At(10000, 10000, half) }, half },
        { "one sample, full pressure", { At(10000, 10000, PEN_SAMPLE_PRESSURE_MAX) }, PEN_SAMPLE_PRESSURE_MAX },
        { "two samples on one spot", { At(10000, 10000, 100), At(10000, 10000, half) }, half },
        { "two samples a hair apart", { At(10000, 10000, half), At(10003, 10002, 200) }, half },
    };
    for (int size : { 256, 800, 2048 }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(size) + " px");
            OrvexInk::Document document;
            document.pageArea = OrvexInk::Area { 0, 0, PEN_SAMPLE_PAGE_WIDTH, PEN_SAMPLE_PAGE_HEIGHT };
            // The same pressure as a line across the page, to measure its
            // width: two samples far apart are a line, not a dot.
            OrvexInk::Stroke line;
            line.samples = { At(2000, 20000, c.pressure), At(19000, 20000, c.pressure) };
            document.strokes = { line };
            const QImage lineImage = OrvexInk::RenderImage(document, size);
            const std::vector<double> columns = InkPerColumn(lineImage);
            const double width = columns[columns.size() / 2] / 255;
            std::vector<pen_sample_t> many;
            for (int x = 2000; x <= 19000; x += 100)
                many.push_back(At(x, 20000, c.pressure));
            line.samples = many;
            document.strokes = { line };
            const std::vector<double> manyColumns = InkPerColumn(OrvexInk::RenderImage(document, size));
            EXPECT_NEAR(manyColumns[manyColumns.size() / 2] / 255, width, 0.05)
                << "a line of two samples is as wide as any";

            OrvexInk::Stroke dot;
            dot.samples = c.samples;
            document.strokes = { dot };
            const QImage image = OrvexInk::RenderImage(document, size);
            const double across = std::max(width, 2.0);
            const double disc = M_PI * across * across / 4;
            EXPECT_NEAR(Darkness(image), disc, disc * 0.2 + 0.3) << "a line's width " << width << " px";
        }
    }
}

// A picture shows all the ink: strokes beyond the page a document gives
// (a long note page, a highlighter off the sheet) grow the picture instead
// of falling outside it, and a document without a page is its ink's bounds.
TEST(AnInkPicture, ShowsAllTheInkWhereverItLies)
{
    struct Case {
        const char* what;
        std::optional<OrvexInk::Area> page;
        std::vector<pen_sample_t> samples;
    };
    const Case cases[] = {
        { "on its page", OrvexInk::Area { 0, 0, 21000, 29700 }, { At(1000, 1000, 2000), At(5000, 9000, 2000) } },
        { "beyond its page", OrvexInk::Area { 0, 0, 21000, 29700 },
            { At(30000, 80000, 2000), At(42000, 95000, 2000) } },
        { "partly above and left of it", OrvexInk::Area { 0, 0, 21000, 29700 },
            { At(-4000, -3000, 2000), At(3000, 2000, 2000) } },
        { "no page", std::nullopt, { At(-7, -5, 2000), At(9, 12, 2000) } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrvexInk::Document document;
        document.pageArea = c.page;
        OrvexInk::Stroke stroke;
        stroke.samples = c.samples;
        document.strokes = { stroke };
        const QRectF area = OrvexInk::PictureArea(document);
        for (const pen_sample_t& s : c.samples)
            EXPECT_TRUE(area.contains(QPointF(s.X, s.Y))) << s.X << "," << s.Y;
        if (c.page && c.page->left <= c.samples[0].X && c.samples[1].X <= c.page->left + c.page->width
            && c.page->top <= c.samples[0].Y && c.samples[1].Y <= c.page->top + c.page->height) {
            EXPECT_EQ(area, QRectF(c.page->left, c.page->top, c.page->width, c.page->height)) << "the page itself";
        }
        const QImage image = OrvexInk::RenderImage(document, 256);
        EXPECT_GT(Darkness(image), 10.0) << "the stroke is in the picture";
    }
}

} // namespace

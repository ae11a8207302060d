// The picture of ink: a line drawn as one piece, whose thickness follows the
// pressure without beads where its pieces meet.
#include "OrvexInk/InkPicture.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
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
    document.strokes.push_back(stroke);
    for (int size : { 256, 1024, 4096 }) {
        SCOPED_TRACE("at " + std::to_string(size) + " px");
        const QImage image = OrvexInk::RenderImage(document, size);
        ASSERT_FALSE(image.isNull());
        const std::vector<double> ink = InkPerColumn(image);
        const double scale = double(image.width()) / PEN_SAMPLE_PAGE_WIDTH;
        const int first = int(1000 * scale) + 4, last = int(20000 * scale) - 4;
        // A bead is a column darker than both its neighbours by more than the
        // line's own growth explains.
        for (int x = first + 1; x < last; ++x) {
            const double neighbours = (ink[size_t(x - 1)] + ink[size_t(x + 1)]) / 2;
            EXPECT_LE(ink[size_t(x)], neighbours * 1.08 + 2) << "column " << x;
        }
    }
}

} // namespace

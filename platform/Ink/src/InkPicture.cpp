/*
 * Draws ink strokes with QPainter and saves the result as PNG or SVG. PictureArea chooses the part
 * of the document to show, PictureSize turns it into pixels, and Paint scales the samples from
 * that area onto the painter. Paint works out the area again from the same document, so the size
 * it is given should come from PictureSize if the picture is to be filled exactly. RenderImage and
 * WriteSvg both do this, and WritePng saves what RenderImage returns.
 */
#include "OrvexInk/InkPicture.h"

#include <QFile>
#include <QImageWriter>
#include <QPainter>
#include <QPolygonF>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>
#include <limits>

namespace OrvexInk {
namespace {

const QColor Paper(0xff, 0xff, 0xff);
const QColor Ink(0x1a, 0x23, 0x5c);

// Segments are drawn in runs of equal width: 16 pressure levels look
// continuous and keep both the painter's and an SVG reader's work small.
constexpr int Levels = 16;

// Maps 0 to the top pressure onto 0 to 15 by integer division. Pressures beyond the top stay at
// 15.
int Level(uint16_t f) { return std::min(Levels - 1, f * Levels / (PEN_SAMPLE_PRESSURE_MAX + 1)); }

// The nominal width of a line at full pressure, in the area's units: 0.6 mm
// on a page; for documents without units, a fraction of their extent.
double NominalWidth(const Document& document, const QRectF& area)
{
    return document.onPage ? 60.0 : std::max(area.width(), area.height()) / 350.0;
}

} // namespace

QRectF PictureArea(const Document& document)
{
    const QRectF page(0, 0, PEN_SAMPLE_PAGE_WIDTH, PEN_SAMPLE_PAGE_HEIGHT);
    if (document.onPage)
        return page;
    // The limits start inside out, so the first sample sets all four. If there is no sample, left
    // stays greater than right and the page is used instead.
    double left = std::numeric_limits<double>::max(), top = left;
    double right = std::numeric_limits<double>::lowest(), bottom = right;
    for (const Stroke& stroke : document.strokes) {
        for (const pen_sample_t& s : stroke.samples) {
            left = std::min<double>(left, s.X);
            right = std::max<double>(right, s.X);
            top = std::min<double>(top, s.Y);
            bottom = std::max<double>(bottom, s.Y);
        }
    }
    if (left > right)
        return page;
    // A side is at least 1, so a single dot or a straight line still gives an area that can be
    // divided by. One sample at (100, 200) gives bounds of 1 x 1 and, with the margin, an area of
    // 1.1 x 1.1.
    QRectF bounds(left, top, std::max(right - left, 1.0), std::max(bottom - top, 1.0));
    const double margin = std::max(bounds.width(), bounds.height()) * 0.05;
    return bounds.adjusted(-margin, -margin, margin, margin);
}

QSize PictureSize(const Document& document, int size)
{
    const QRectF area = PictureArea(document);
    const double scale = size / std::max(area.width(), area.height());
    // An area of 2000 x 1000 at size 100 gives 100 x 50. The lower bound of 1 keeps a narrow area
    // at a tiny size from rounding to an empty picture.
    return QSize(std::max(1, static_cast<int>(std::lround(area.width() * scale))),
        std::max(1, static_cast<int>(std::lround(area.height() * scale))));
}

void Paint(QPainter& painter, const Document& document, const QSize& size)
{
    const QRectF area = PictureArea(document);
    // The smaller of the two scales fits the whole area in when the aspect differs; the drawing
    // then starts at the top left.
    const double scale = std::min(size.width() / area.width(), size.height() / area.height());
    painter.fillRect(QRectF(0, 0, size.width(), size.height()), Paper);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Never thinner than a pixel and a half at full pressure, so that a
    // small thumbnail still shows the writing.
    const double full = std::max(1.5, NominalWidth(document, area) * scale);

    QPolygonF points;
    std::vector<int> levels;
    for (const Stroke& stroke : document.strokes) {
        points.clear();
        levels.clear();
        for (const pen_sample_t& s : stroke.samples) {
            // Samples without contact add no point, and a stroke made of nothing else is skipped
            // below.
            if (!s.S)
                continue;
            points.append(QPointF((s.X - area.left()) * scale, (s.Y - area.top()) * scale));
            levels.push_back(Level(s.F));
        }
        if (points.isEmpty())
            continue;
        // Erasing is painting over in the paper's colour, so the strokes must be drawn in document
        // order: ink written after the erasing stays visible.
        const QColor colour = stroke.eraser ? Paper : Ink;
        const double widthFactor = stroke.eraser ? 6.0 : 1.0;
        // The middle of the level stands for its pressure. Level 0 gives 0.32 of the full width
        // and level 15 gives 0.98, so light strokes remain visible.
        auto penFor = [&](int level) {
            const double pressure = (level + 0.5) / Levels;
            QPen pen(colour, full * widthFactor * (0.3 + 0.7 * pressure), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            return pen;
        };
        // One point makes no segment, so it is drawn as a dot, which the round cap makes circular.
        if (points.size() == 1) {
            painter.setPen(penFor(levels[0]));
            painter.drawPoint(points[0]);
            continue;
        }
        // A segment takes the level of its end; a run of segments of one
        // level is one polyline.
        qsizetype start = 0;
        // Levels 3, 5, 5, 2 give two polylines: points 0 to 2 at level 5, then points 2 to 3 at
        // level 2. The first point's own level is not used.
        while (start + 1 < points.size()) {
            const int level = levels[static_cast<size_t>(start + 1)];
            qsizetype end = start + 1;
            while (end + 1 < points.size() && levels[static_cast<size_t>(end + 1)] == level)
                ++end;
            painter.setPen(penFor(level));
            painter.drawPolyline(points.constData() + start, static_cast<int>(end - start + 1));
            // The next run starts at the point where this one ended, so the line has no gap.
            start = end;
        }
    }
}

QImage RenderImage(const Document& document, int size)
{
    QImage image(PictureSize(document, size), QImage::Format_ARGB32_Premultiplied);
    // A null image cannot be painted on; it goes back to the caller, and WritePng turns it into an
    // error message.
    if (image.isNull())
        return image;
    QPainter painter(&image);
    Paint(painter, document, image.size());
    painter.end();
    return image;
}

bool WritePng(const Document& document, int size, const QString& path, QString* error)
{
    const QImage image = RenderImage(document, size);
    if (image.isNull()) {
        if (error != nullptr)
            *error = QStringLiteral("cannot make a picture of that size");
        return false;
    }
    QImageWriter writer(path, "png");
    if (!writer.write(image)) {
        if (error != nullptr)
            *error = writer.errorString();
        return false;
    }
    return true;
}

bool WriteSvg(const Document& document, int size, const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error != nullptr)
            *error = file.errorString();
        return false;
    }
    const QSize pictureSize = PictureSize(document, size);
    QSvgGenerator generator;
    generator.setOutputDevice(&file);
    generator.setSize(pictureSize);
    // The view box equals the size, so one SVG unit is one of the pixels Paint calculates with.
    generator.setViewBox(QRect(QPoint(0, 0), pictureSize));
    generator.setTitle(QStringLiteral("Ink"));
    QPainter painter;
    if (!painter.begin(&generator)) {
        if (error != nullptr)
            *error = QStringLiteral("cannot start the SVG writer");
        return false;
    }
    Paint(painter, document, pictureSize);
    // The generator writes its text to the file when painting ends, so this must come before the
    // close.
    painter.end();
    file.close();
    // Checked after closing, because buffered bytes may fail to reach the disk only when they are
    // flushed.
    if (file.error() != QFileDevice::NoError) {
        if (error != nullptr)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace OrvexInk

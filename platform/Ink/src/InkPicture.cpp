#include "OrvexInk/InkPicture.h"
#include "OrvexInk/OutputFile.h"

#include <QBuffer>

#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEngine>
#include <QPolygonF>
#include <QSvgGenerator>

#include <algorithm>
#include <vector>
#include <cmath>
#include <limits>
#include <optional>

namespace OrvexInk {
namespace {

const QColor Paper(0xff, 0xff, 0xff);
const QColor Ink(0x1a, 0x23, 0x5c);

// In an SVG, segments are lines in runs of equal width: 16 pressure levels
// look continuous and keep the reader's work small.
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

// The sign of the area of a polygon, in the painter's coordinates.
double SignedArea(const QPolygonF& polygon)
{
    double area = 0;
    for (qsizetype i = 0, n = polygon.size(); i < n; ++i) {
        const QPointF& a = polygon[i];
        const QPointF& b = polygon[(i + 1) % n];
        area += a.x() * b.y() - b.x() * a.y();
    }
    return area;
}

// A stroke as one filled outline, made of pieces that meet edge to edge:
// each segment a quadrilateral whose ends take the widths at its points; on
// the outer side of each turn a wedge of a disc (a round join); at the two
// ends half discs (round caps). All pieces go into one path in the same
// orientation, so that an edge two pieces share is crossed once each way
// and cancels, and the path is filled once: where pieces overlapped (discs
// drawn over lines), the antialiased edges would add up into darker beads.
QPainterPath Outline(const QPolygonF& points, const std::vector<double>& radii)
{
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    auto add = [&path](QPolygonF piece) {
        if (SignedArea(piece) < 0)
            std::reverse(piece.begin(), piece.end());
        path.addPolygon(piece);
        path.closeSubpath();
    };
    // The part of the disc around `centre` from the direction `from`,
    // turning by `sweep` radians (positive: towards the normal), in chords
    // of about a pixel.
    auto wedge = [&add](QPointF centre, double radius, QPointF from, double sweep) {
        const int chords = std::clamp(static_cast<int>(std::ceil(std::abs(sweep) * radius)), 2, 96);
        // From `from` (a unit vector), each chord's end turned from the
        // last: one sine and cosine per wedge, not per chord.
        const double step = sweep / chords, c = std::cos(step), s = std::sin(step);
        QPointF d = from;
        QPolygonF piece;
        piece.reserve(chords + 2);
        piece.append(centre);
        for (int k = 0; k <= chords; ++k) {
            piece.append(centre + d * radius);
            d = QPointF(d.x() * c - d.y() * s, d.x() * s + d.y() * c);
        }
        add(std::move(piece));
    };
    const qsizetype n = points.size();
    QPointF first, last; // directions of the first and last segments drawn
    qsizetype firstAt = 0, lastAt = 0;
    for (qsizetype i = 0; i + 1 < n; ++i) {
        const QPointF a = points[i], b = points[i + 1];
        const QPointF d = b - a;
        const double length = std::hypot(d.x(), d.y());
        if (length < 1e-9)
            continue;
        const QPointF direction = d / length;
        const QPointF normal(-direction.y(), direction.x());
        const double ra = radii[size_t(i)], rb = radii[size_t(i + 1)];
        if (first.isNull()) {
            first = direction;
            firstAt = i;
        } else {
            // The turn at a: a wedge between the two ends on its outer side.
            const double cross = last.x() * direction.y() - last.y() * direction.x();
            const double turn = std::atan2(cross, QPointF::dotProduct(last, direction));
            if (std::abs(turn) * ra > 1e-3) {
                const QPointF lastNormal(-last.y(), last.x());
                wedge(a, ra, turn > 0 ? -lastNormal : lastNormal, turn);
            }
        }
        last = direction;
        lastAt = i + 1;
        add(QPolygonF { a + normal * ra, b + normal * rb, b - normal * rb, a - normal * ra });
    }
    if (first.isNull()) { // a dot
        wedge(points[0], radii[0], QPointF(1, 0), 2 * M_PI);
        return path;
    }
    // Caps: from one side round the back (or the front) to the other.
    wedge(points[firstAt], radii[size_t(firstAt)], QPointF(-first.y(), first.x()), M_PI);
    wedge(points[lastAt], radii[size_t(lastAt)], QPointF(last.y(), -last.x()), M_PI);
    return path;
}

// Points closer than this (in pixels) to the last one drawn add nothing a
// picture shows; a small thumbnail of a full page has thousands of them.
constexpr double MinStep = 1.0;

// Calls use(x, y, F, S) for each point of a stroke: its exact points where
// it has them (a document read), else its samples (a pen's).
template <typename Use> void ForEachPoint(const Stroke& stroke, Use&& use)
{
    if (!stroke.points.empty()) {
        for (const Point& p : stroke.points)
            use(p.x, p.y, p.F, p.S);
    } else {
        for (const pen_sample_t& s : stroke.samples)
            use(double(s.X), double(s.Y), s.F, s.S != 0);
    }
}

// A stroke of one or two samples on the page: a tap, when they are close.
bool IsDot(const Stroke& stroke)
{
    size_t touching = 0;
    ForEachPoint(stroke, [&](double, double, uint16_t, bool s) { touching += s ? 1 : 0; });
    return touching <= 2;
}

// Two pixels across: a disc that small still covers most of the pixel its
// centre falls in.
constexpr double MinDotRadius = 1.0;

} // namespace

QRectF PictureArea(const Document& document)
{
    // The bounds of all the ink, at the precision the document gave.
    double left = std::numeric_limits<double>::max(), top = left;
    double right = std::numeric_limits<double>::lowest(), bottom = right;
    for (const Stroke& stroke : document.strokes) {
        ForEachPoint(stroke, [&](double x, double y, uint16_t, bool) {
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        });
    }
    const bool inked = left <= right;
    // The page: the document's own, else our pen's for a document placed
    // on a page that says no size, else none (the ink's bounds).
    std::optional<QRectF> page;
    if (document.pageArea)
        page = QRectF(
            document.pageArea->left, document.pageArea->top, document.pageArea->width, document.pageArea->height);
    else if (document.onPage && !inked)
        page = QRectF(0, 0, PEN_SAMPLE_PAGE_WIDTH, PEN_SAMPLE_PAGE_HEIGHT);
    if (!inked)
        return page.value_or(QRectF(0, 0, PEN_SAMPLE_PAGE_WIDTH, PEN_SAMPLE_PAGE_HEIGHT));
    if (page && page->left() <= left && right <= page->right() && page->top() <= top && bottom <= page->bottom())
        return *page;
    // Ink beyond the page (or no page): the picture grows to hold all of
    // it, with a margin, so that nothing written is left out.
    const double extent = std::max({ right - left, bottom - top, 1e-9 });
    QRectF bounds(left, top, std::max(right - left, extent / 100), std::max(bottom - top, extent / 100));
    const double margin = extent * 0.05;
    bounds.adjust(-margin, -margin, margin, margin);
    return page ? page->united(bounds) : bounds;
}

namespace {

QSize SizeOf(const QRectF& area, int size)
{
    const double scale = size / std::max(area.width(), area.height());
    return QSize(std::max(1, static_cast<int>(std::lround(area.width() * scale))),
        std::max(1, static_cast<int>(std::lround(area.height() * scale))));
}

// Paint, on an area already worked out (it takes a pass over every point).
void PaintArea(QPainter& painter, const Document& document, const QSize& size, const QRectF& area);

} // namespace

QSize PictureSize(const Document& document, int size) { return SizeOf(PictureArea(document), size); }

void Paint(QPainter& painter, const Document& document, const QSize& size)
{
    PaintArea(painter, document, size, PictureArea(document));
}

namespace {

void PaintArea(QPainter& painter, const Document& document, const QSize& size, const QRectF& area)
{
    const double scale = std::min(size.width() / area.width(), size.height() / area.height());
    painter.fillRect(QRectF(0, 0, size.width(), size.height()), Paper);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Never thinner than a pixel and a half at full pressure, so that a
    // small thumbnail still shows the writing.
    const double full = std::max(1.5, NominalWidth(document, area) * scale);

    // A picture in pixels gets one filled outline per stroke, its width
    // following the pressure of each point; a vector one (SVG) keeps lines
    // that its reader strokes, in runs of equal width.
    const bool raster = painter.paintEngine() == nullptr || painter.paintEngine()->type() != QPaintEngine::SVG;
    QPolygonF points;
    std::vector<int> levels;
    std::vector<double> radii;
    for (const Stroke& stroke : document.strokes) {
        points.clear();
        levels.clear();
        radii.clear();
        const QColor colour = stroke.eraser ? Paper : Ink;
        const double widthFactor = stroke.eraser ? 6.0 : 1.0;
        // A point's radius: 30 % of the full width with no pressure, all of
        // it with full pressure.
        const double base = full * widthFactor * 0.3 / 2;
        const double perPressure = full * widthFactor * 0.7 / 2 / double(PEN_SAMPLE_PRESSURE_MAX);
        ForEachPoint(stroke, [&](double x, double y, uint16_t f, bool touching) {
            if (!touching)
                return;
            const QPointF point((x - area.left()) * scale, (y - area.top()) * scale);
            const double radius = base + perPressure * f;
            // Points a fraction of a pixel apart draw nothing the outline
            // needs (a small thumbnail of a full page has many): the first
            // keeps the wider of their widths.
            if (raster && !points.isEmpty()) {
                const QPointF step = point - points.back();
                if (step.x() * step.x() + step.y() * step.y() < MinStep * MinStep) {
                    radii.back() = std::max(radii.back(), radius);
                    return;
                }
            }
            points.append(point);
            levels.push_back(Level(f));
            radii.push_back(radius);
        });
        if (points.isEmpty())
            continue;
        // A tap (one or two samples, no further apart than the mark is
        // wide): a round mark as wide as a line at its firmest pressure, and
        // never a speck, so that the dot of an i shows at any size. Two
        // samples further apart are a short line like any other.
        const double dotRadius = std::max(MinDotRadius, *std::max_element(radii.begin(), radii.end()));
        if (IsDot(stroke)
            && (points.size() == 1
                || std::hypot(points[1].x() - points[0].x(), points[1].y() - points[0].y()) <= 2 * dotRadius)) {
            if (points.size() == 2) {
                const QPointF step = points[1] - points[0];
                if (step.x() * step.x() + step.y() * step.y() < 0.3 * 0.3)
                    points.removeLast();
            }
            if (points.size() == 1 || !raster) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(colour);
                if (points.size() == 1) {
                    painter.drawEllipse(points[0], dotRadius, dotRadius);
                } else {
                    painter.setPen(QPen(colour, 2 * dotRadius, Qt::SolidLine, Qt::RoundCap));
                    painter.drawLine(points[0], points[1]);
                }
                painter.setBrush(Qt::NoBrush);
                continue;
            }
            std::fill(radii.begin(), radii.end(), dotRadius);
        }
        if (raster) {
            painter.fillPath(Outline(points, radii), colour);
            continue;
        }
        auto penFor = [&](int level) {
            const double pressure = (level + 0.5) / Levels;
            QPen pen(colour, full * widthFactor * (0.3 + 0.7 * pressure), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            return pen;
        };
        if (points.size() == 1) {
            painter.setPen(penFor(levels[0]));
            painter.drawPoint(points[0]);
            continue;
        }
        // A segment takes the level of its end; a run of segments of one
        // level is one polyline.
        qsizetype start = 0;
        while (start + 1 < points.size()) {
            const int level = levels[static_cast<size_t>(start + 1)];
            qsizetype end = start + 1;
            while (end + 1 < points.size() && levels[static_cast<size_t>(end + 1)] == level)
                ++end;
            painter.setPen(penFor(level));
            painter.drawPolyline(points.constData() + start, static_cast<int>(end - start + 1));
            start = end;
        }
    }
}

} // namespace

QImage RenderImage(const Document& document, int size)
{
    const QRectF area = PictureArea(document);
    QImage image(SizeOf(area, size), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    QPainter painter(&image);
    PaintArea(painter, document, image.size(), area);
    painter.end();
    return image;
}

namespace {

bool Put(const QString& path, const QByteArray& bytes, QString* error)
{
    try {
        WriteOutputFile(path.toLocal8Bit().toStdString(), std::string_view(bytes.constData(), size_t(bytes.size())));
        return true;
    } catch (const WriteError& e) {
        if (error != nullptr)
            *error = QString::fromLocal8Bit(e.what());
        return false;
    }
}

} // namespace

// Both pictures are made in memory first and written whole: nothing of a
// picture that could not be finished ever reaches the file.
bool WritePng(const Document& document, int size, const QString& path, QString* error)
{
    const QImage image = RenderImage(document, size);
    if (image.isNull()) {
        if (error != nullptr)
            *error = QStringLiteral("cannot make a picture of that size");
        return false;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) {
        if (error != nullptr)
            *error = writer.errorString();
        return false;
    }
    return Put(path, bytes, error);
}

bool WriteSvg(const Document& document, int size, const QString& path, QString* error)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    const QRectF area = PictureArea(document);
    const QSize pictureSize = SizeOf(area, size);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(pictureSize);
    generator.setViewBox(QRect(QPoint(0, 0), pictureSize));
    generator.setTitle(QStringLiteral("Ink"));
    QPainter painter;
    if (!painter.begin(&generator)) {
        if (error != nullptr)
            *error = QStringLiteral("cannot start the SVG writer");
        return false;
    }
    PaintArea(painter, document, pictureSize, area);
    painter.end();
    return Put(path, bytes, error);
}

} // namespace OrvexInk

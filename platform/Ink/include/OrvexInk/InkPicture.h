// Pictures of InkML documents: the strokes on the page, antialiased, each as
// wide as its pressure, the page's aspect kept. One painting routine for
// PNG (QImage) and SVG (QSvgGenerator), so thumbnails and exports agree.
#pragma once

#include "OrvexInk/Ink.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

class QPainter;

namespace OrvexInk {

// The area a picture shows, in 0.01 mm (or the document's own units when it
// has none): the page, or the strokes' bounds with a margin.
QRectF PictureArea(const Document& document);
// The picture's size when its larger side is `size` pixels.
QSize PictureSize(const Document& document, int size);

// Paints the page and its strokes onto `painter`, filling `size`.
void Paint(QPainter& painter, const Document& document, const QSize& size);

QImage RenderImage(const Document& document, int size);
// Writes an SVG picture to `path`; false (with `error` set) when it cannot.
bool WriteSvg(const Document& document, int size, const QString& path, QString* error);
// Writes a PNG picture to `path`; false (with `error` set) when it cannot.
bool WritePng(const Document& document, int size, const QString& path, QString* error);

} // namespace OrvexInk

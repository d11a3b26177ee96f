// A certificate on paper: the page as QTextDocument shows HTML, with each of its inline SVG
// figures (the error curve) drawn into an image, since Qt's rich text draws no SVG.
#pragma once

#include <QImage>
#include <QString>
#include <memory>

class QPrinter;
class QTextDocument;
class QWidget;

namespace qvt::stand_app {

// Draws an SVG figure of the kind the certificates carry: svg with a viewBox, g, rect, line,
// path (M L H V Z, absolute and relative), polyline, polygon, circle and text, with the
// presentation attributes fill, stroke, their opacities and opacity, stroke-width,
// stroke-dasharray, font-size, text-anchor, and a rotate() transform of text; anything else is left
// out. `width` pixels wide, as tall as the viewBox says. A null image for text that is not such a
// figure.
QImage draw_svg_figure(const QString& svg, int width);

// The certificate's HTML as a document ready to print on `printer`: the figures as images, laid
// out in pages of the printer's printable area (the page less the printer's margins; the
// certificate's own are 12 mm).
std::unique_ptr<QTextDocument> printable_certificate(const QString& html, QPrinter& printer);

// Reads the certificate at `path` and prints it through the system's print dialog; returns
// what to tell the operator ("Сертификат отправлен на печать: ...", or why not).
QString print_certificate(QWidget* parent, const QString& path);

}  // namespace qvt::stand_app

/*
 * Prints an HTML certificate through Qt's rich text, which does not draw inline SVG, so each
 * figure is first painted into an image and put back as an image tag. The painter walks the
 * figure's XML with a stack of styles, so that children inherit from their parents, and turns
 * shapes, paths and text into painter calls. The printer is set up and chosen by the user before
 * the document is built, because the layout is measured on that printer. A figure that cannot be
 * drawn is left out and the rest still prints.
 */
#include "stand_app/certificate_print.h"

#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QPrintDialog>
#include <QPrinter>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextFrame>
#include <QUrl>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <vector>

namespace qvt::stand_app {

namespace {

// The style attributes in force at one element. It is copied from parent to child, and the
// defaults apply where neither the element nor its ancestors set a value.
struct Style {
    QString fill = QStringLiteral("black");
    QString stroke = QStringLiteral("none");
    double stroke_width = 1;
    QString dash;
    double font_size = 12;
    QString anchor = QStringLiteral("start");
    QString font_family;
    double fill_opacity = 1;
    double stroke_opacity = 1;
    double opacity = 1;  // of the element itself, not inherited
};

// An invalid colour means that nothing is painted, and the pen and brush test for it. A text that
// cannot be read as a colour gives black, so the shape stays visible.
QColor colour_of(const QString& text) {
    if (text.isEmpty() || text == QLatin1String("none")) return {};
    QColor c = QColor::fromString(text);
    return c.isValid() ? c : QColor(Qt::black);
}

// Picks the numbers out of any text and ignores what stands between them: "10,20-5" gives 10, 20
// and -5. It therefore serves view boxes, point lists, dashes and rotations alike.
std::vector<double> numbers(const QString& text) {
    std::vector<double> out;
    static const QRegularExpression number(
        QStringLiteral(R"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)"));
    auto it = number.globalMatch(text);
    while (it.hasNext()) out.push_back(it.next().captured(0).toDouble());
    return out;
}

QPen pen_of(const Style& s) {
    QColor c = colour_of(s.stroke);
    if (!c.isValid()) return Qt::NoPen;
    // The element's opacity is multiplied in: a stroke opacity of 0.5 on an element of 0.5 gives
    // 0.25. The clamp is needed because Qt accepts alpha only from 0 to 1.
    c.setAlphaF(static_cast<float>(std::clamp(s.stroke_opacity * s.opacity, 0.0, 1.0)));
    QPen pen(c);
    pen.setWidthF(s.stroke_width);
    const std::vector<double> dashes = numbers(s.dash);
    if (!dashes.empty() && s.stroke_width > 0) {
        QList<qreal> pattern;
        // SVG gives dashes in drawing units, Qt in pen widths: "6 3" with a width of 2 becomes 3
        // and 1.5. The width was checked above, so nothing is divided by zero.
        for (const double d : dashes) pattern << std::max(0.1, d / s.stroke_width);
        // Qt needs an even number of entries, and SVG repeats an odd list: "4" becomes 4, 4.
        if (pattern.size() % 2 == 1) pattern << pattern;
        pen.setDashPattern(pattern);
    }
    return pen;
}

QBrush brush_of(const Style& s) {
    QColor c = colour_of(s.fill);
    if (!c.isValid()) return QBrush(Qt::NoBrush);
    c.setAlphaF(static_cast<float>(std::clamp(s.fill_opacity * s.opacity, 0.0, 1.0)));
    return QBrush(c);
}

// The path data of our figures: M L H V Z and their relative forms.
QPainterPath path_of(const QString& d) {
    QPainterPath path;
    static const QRegularExpression token(
        QStringLiteral(R"([MLHVZmlhvz]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)"));
    QChar command = QLatin1Char('M');
    std::vector<double> args;
    QPointF at, start;
    // Uses up the arguments of one command and draws it; false means that more numbers are needed.
    // The main loop calls it after each number, so a command letter may be followed by several
    // sets of arguments.
    const auto flush = [&]() -> bool {
        const bool rel = command.isLower();
        const QChar c = command.toUpper();
        const auto need = (c == QLatin1Char('H') || c == QLatin1Char('V')) ? 1u : 2u;
        if (c == QLatin1Char('Z')) return true;
        if (args.size() < need) return false;
        double a = args[0], b = need == 2 ? args[1] : 0;
        if (c == QLatin1Char('M')) {
            at = rel ? at + QPointF(a, b) : QPointF(a, b);
            path.moveTo(at);
            start = at;
            // Further pairs after a move are lines, as SVG has it: "M 10 10 20 10" moves to (10,
            // 10) and draws to (20, 10). The letter's case is kept, so relative pairs stay
            // relative.
            command = rel ? QLatin1Char('l') : QLatin1Char('L');
        } else if (c == QLatin1Char('L')) {
            at = rel ? at + QPointF(a, b) : QPointF(a, b);
            path.lineTo(at);
        } else if (c == QLatin1Char('H')) {
            // A horizontal line changes x and keeps y: "h 5" from (10, 10) ends at (15, 10).
            at.setX(rel ? at.x() + a : a);
            path.lineTo(at);
        } else if (c == QLatin1Char('V')) {
            at.setY(rel ? at.y() + a : a);
            path.lineTo(at);
        }
        args.erase(args.begin(), args.begin() + need);
        return true;
    };
    auto it = token.globalMatch(d);
    while (it.hasNext()) {
        const QString t = it.next().captured(0);
        if (t.size() == 1 && t[0].isLetter()) {
            command = t[0];
            // Arguments left over from an incomplete pair must not reach the next command.
            args.clear();
            if (command.toUpper() == QLatin1Char('Z')) {
                // A close takes no arguments and acts at once. The current point returns to the
                // start of the subpath, from where a following relative command counts.
                path.closeSubpath();
                at = start;
            }
            continue;
        }
        args.push_back(t.toDouble());
        while (!args.empty() && flush()) {
            // For a close, `flush` returns true without using any argument, so stray numbers after
            // it would keep this loop running for good.
            if (command.toUpper() == QLatin1Char('Z')) break;
        }
    }
    return path;
}

// The whole value must be a finite number. A missing attribute, or one with a unit such as "12px",
// gives the fallback.
double attr_number(const QXmlStreamAttributes& a, const char* name, double fallback = 0) {
    const QString v = a.value(QLatin1String(name)).toString();
    if (v.isEmpty()) return fallback;
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok && std::isfinite(d) ? d : fallback;
}

// Starts from a copy of the parent's style and replaces what the element sets itself. A number
// that cannot be read keeps the inherited value, while opacity starts from 1 each time.
Style styled(Style s, const QXmlStreamAttributes& a) {
    s.opacity = attr_number(a, "opacity", 1);
    if (a.hasAttribute(QLatin1String("fill-opacity")))
        s.fill_opacity = attr_number(a, "fill-opacity", s.fill_opacity);
    if (a.hasAttribute(QLatin1String("stroke-opacity")))
        s.stroke_opacity = attr_number(a, "stroke-opacity", s.stroke_opacity);
    if (a.hasAttribute(QLatin1String("fill"))) s.fill = a.value(QLatin1String("fill")).toString();
    if (a.hasAttribute(QLatin1String("stroke")))
        s.stroke = a.value(QLatin1String("stroke")).toString();
    if (a.hasAttribute(QLatin1String("stroke-width")))
        s.stroke_width = attr_number(a, "stroke-width", s.stroke_width);
    if (a.hasAttribute(QLatin1String("stroke-dasharray")))
        s.dash = a.value(QLatin1String("stroke-dasharray")).toString();
    if (a.hasAttribute(QLatin1String("font-size")))
        s.font_size = attr_number(a, "font-size", s.font_size);
    if (a.hasAttribute(QLatin1String("text-anchor")))
        s.anchor = a.value(QLatin1String("text-anchor")).toString();
    if (a.hasAttribute(QLatin1String("font-family")))
        s.font_family = a.value(QLatin1String("font-family")).toString();
    return s;
}

}  // namespace

// The image is as wide as asked and its height follows from the view box. A null image is returned
// for broken XML, a root other than svg or unusable sizes; the caller must test for it.
QImage draw_svg_figure(const QString& svg, int width) {
    QXmlStreamReader xml(svg);
    // One entry for each open element that is not skipped, so the last one is the parent's style.
    // Pushes and pops must match, or later elements would take the wrong style.
    std::vector<Style> styles;
    QImage image;
    std::unique_ptr<QPainter> p;
    // A depth, not a flag: a path inside defs takes it from 1 to 2, and only the end of defs
    // itself brings it back to 0. Skipped elements push no style, so their ends pop none.
    int skip = 0;  // inside an element that is not drawn (title, desc, style)
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::EndElement) {
            if (skip > 0) {
                --skip;
                continue;
            }
            if (!styles.empty()) styles.pop_back();
            continue;
        }
        if (token != QXmlStreamReader::StartElement) continue;
        if (skip > 0) {
            ++skip;
            continue;
        }
        const QString name = xml.name().toString();
        const QXmlStreamAttributes a = xml.attributes();
        if (!p) {
            if (name != QLatin1String("svg")) return {};
            const std::vector<double> box = numbers(a.value(QLatin1String("viewBox")).toString());
            // A view box of "0 0 700 350" at a width of 1400 gives a scale of 2 and a height of
            // 700. The limit below keeps a very tall box from asking for a huge image.
            if (box.size() != 4 || box[2] <= 0 || box[3] <= 0 || width <= 0) return {};
            const double scale = width / box[2];
            const int height = static_cast<int>(std::ceil(box[3] * scale));
            if (height <= 0 || height > 20000) return {};
            image = QImage(width, height, QImage::Format_RGB32);
            image.fill(Qt::white);
            p = std::make_unique<QPainter>(&image);
            p->setRenderHint(QPainter::Antialiasing, true);
            p->setRenderHint(QPainter::TextAntialiasing, true);
            // Points go through the later transform first: the box's corner is moved to zero and
            // then scaled. From here on coordinates are in the figure's own units.
            p->scale(scale, scale);
            p->translate(-box[0], -box[1]);
            styles.push_back(styled(Style{}, a));
            continue;
        }
        if (name == QLatin1String("title") || name == QLatin1String("desc") ||
            name == QLatin1String("style") || name == QLatin1String("defs")) {
            skip = 1;
            continue;
        }
        const Style s = styled(styles.empty() ? Style{} : styles.back(), a);
        // Pushed for groups and unknown elements too, so what they set reaches their children.
        styles.push_back(s);
        p->setPen(pen_of(s));
        p->setBrush(brush_of(s));
        if (name == QLatin1String("rect")) {
            p->drawRect(QRectF(attr_number(a, "x"), attr_number(a, "y"), attr_number(a, "width"),
                               attr_number(a, "height")));
        } else if (name == QLatin1String("line")) {
            p->drawLine(QPointF(attr_number(a, "x1"), attr_number(a, "y1")),
                        QPointF(attr_number(a, "x2"), attr_number(a, "y2")));
        } else if (name == QLatin1String("circle")) {
            const double r = attr_number(a, "r");
            p->drawEllipse(QPointF(attr_number(a, "cx"), attr_number(a, "cy")), r, r);
        } else if (name == QLatin1String("path")) {
            p->drawPath(path_of(a.value(QLatin1String("d")).toString()));
        } else if (name == QLatin1String("polyline") || name == QLatin1String("polygon")) {
            const std::vector<double> v = numbers(a.value(QLatin1String("points")).toString());
            QPolygonF poly;
            // Stops at the last full pair; an odd number at the end is ignored.
            for (std::size_t i = 0; i + 1 < v.size(); i += 2) poly << QPointF(v[i], v[i + 1]);
            if (name == QLatin1String("polygon")) {
                p->drawPolygon(poly);
            } else {
                // A polyline is drawn as an open line, whatever fill its style holds.
                p->setBrush(Qt::NoBrush);
                p->drawPolyline(poly);
            }
        } else if (name == QLatin1String("text")) {
            const double x = attr_number(a, "x"), y = attr_number(a, "y");
            // Joins the text of nested elements into one string, drawn at the outer element's
            // position.
            const QString content = xml.readElementText(QXmlStreamReader::IncludeChildElements);
            styles.pop_back();  // readElementText consumed the end of the element
            QFont f = p->font();
            // The size is in figure units, since the painter is already scaled. Qt refuses a pixel
            // size below 1.
            f.setPixelSize(std::max(1, static_cast<int>(std::lround(s.font_size))));
            p->setFont(f);
            p->save();
            const std::vector<double> rotate = [&] {
                const QString t = a.value(QLatin1String("transform")).toString();
                return t.startsWith(QLatin1String("rotate(")) ? numbers(t) : std::vector<double>{};
            }();
            // Turns the text about the given point by moving that point to zero, rotating and
            // moving back. The save and restore around it keep the turn from later elements.
            if (rotate.size() == 3) {
                p->translate(rotate[1], rotate[2]);
                p->rotate(rotate[0]);
                p->translate(-rotate[1], -rotate[2]);
            } else if (rotate.size() == 1) {
                p->rotate(rotate[0]);
            }
            // The anchor says which part of the text stands at x: with a width of 40 and x at 100,
            // "middle" starts at 80 and "end" at 60.
            const double w = QFontMetricsF(f).horizontalAdvance(content);
            double left = x;
            if (s.anchor == QLatin1String("middle")) left -= w / 2;
            if (s.anchor == QLatin1String("end")) left -= w;
            const QColor c = colour_of(s.fill);
            // The painter draws text with its pen, so the fill colour goes there.
            p->setPen(c.isValid() ? c : QColor(Qt::black));
            p->drawText(QPointF(left, y), content);
            p->restore();
        }
    }
    if (xml.hasError() || !p) return {};
    // Painting must end before the image is handed out.
    p.reset();
    return image;
}

std::unique_ptr<QTextDocument> printable_certificate(const QString& html, QPrinter& printer) {
    auto doc = std::make_unique<QTextDocument>();
    // The match is lazy, so two figures with text between them stay two, and the dot also takes
    // line breaks, since a figure usually spans several lines.
    static const QRegularExpression figure(QStringLiteral("<svg\\b.*?</svg>"),
                                           QRegularExpression::DotMatchesEverythingOption);
    QString text;
    qsizetype from = 0;
    int n = 0;
    auto it = figure.globalMatch(html);
    while (it.hasNext()) {
        const auto m = it.next();
        text += html.mid(from, m.capturedStart() - from);
        // Moved on before the image is tested, so a figure that fails leaves no raw markup in the
        // text.
        from = m.capturedEnd();
        // 1400 pixels shown at a width of 640 give a little over two pixels per unit, which keeps
        // thin lines sharp on paper.
        const QImage image = draw_svg_figure(m.captured(0), 1400);
        if (image.isNull()) continue;
        const QString name = QStringLiteral("qvt-figure-%1").arg(++n);
        doc->addResource(QTextDocument::ImageResource, QUrl(name), image);
        text += QStringLiteral("<p><img src=\"%1\" width=\"640\"></p>").arg(name);
    }
    text += html.mid(from);
    // The page is centred in a browser by the body's "margin: 0 auto", which Qt's rich text
    // reads as a margin of its own on either side of every paragraph and table: the results
    // table, narrowed by it, broke its headings inside words ("Погрешност|ь").
    static const QRegularExpression centred(QStringLiteral("(body\\s*\\{[^}]*margin:\\s*0) auto"));
    text.replace(centred, QStringLiteral("\\1"));
    doc->setHtml(text);
    // Laid out on the printer's own pages: without a page size, printing adds 2 cm margins
    // within the printer's and the table has too little width for its headings.
    doc->documentLayout()->setPaintDevice(&printer);
    doc->setPageSize(QSizeF(printer.width(), printer.height()));
    // The root frame's own margin would be added to those already set on the printer.
    QTextFrameFormat root = doc->rootFrame()->frameFormat();
    root.setMargin(0);
    doc->rootFrame()->setFrameFormat(root);
    return doc;
}

// Returns a text for the user in each case: not opened, cancelled or sent to the printer.
QString print_certificate(QWidget* parent, const QString& path) {
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("Сертификат не открыт для печати: ") + path +
               (file.errorString().isEmpty()
                    ? QString()
                    : QStringLiteral(" (") + file.errorString() + QStringLiteral(")"));
    }
    const QString html = QString::fromUtf8(file.readAll());
    QPrinter printer(QPrinter::HighResolution);
    // Set before the dialog, so that the user starts from these values and can change them.
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageMargins(QMarginsF(12, 12, 12, 12), QPageLayout::Millimeter);
    printer.setDocName(QFileInfo(path).completeBaseName());
    QPrintDialog dialog(&printer, parent);
    dialog.setWindowTitle(QStringLiteral("Печать сертификата"));
    if (dialog.exec() != QDialog::Accepted) return QStringLiteral("Печать отменена.");
    // Built only after the dialog, because the user may have chosen another printer or paper, and
    // the layout takes its page size and resolution from the printer.
    printable_certificate(html, printer)->print(&printer);
    return QStringLiteral("Сертификат отправлен на печать: ") + QFileInfo(path).fileName();
}

}  // namespace qvt::stand_app

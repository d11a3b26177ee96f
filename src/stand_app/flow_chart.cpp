/*
 * Draws flow against time as one line per series in a sliding window. Setting the series, adding a
 * sample or changing the span alters the stored state and asks for a repaint; painting then works
 * out scale, grid, lines and names afresh from the samples kept. The newest time of all series is
 * the right edge of the plot, and the span gives its width. Series must be set before samples are
 * added, since a sample names its series by index.
 */
#include "stand_app/flow_chart.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace qvt::stand_app {

namespace {

// Colours that stay apart for those who tell red from green badly, each with a dash of its
// own so that colour is never the only difference.
const QColor kColours[] = {QColor(0, 114, 178),   QColor(213, 94, 0),   QColor(0, 158, 115),
                           QColor(204, 121, 167), QColor(86, 180, 233), QColor(230, 159, 0),
                           QColor(0, 0, 0),       QColor(150, 150, 150)};
// Colours repeat after eight series and dashes after four: the first and fifth lines are both
// solid but differ in colour.
const Qt::PenStyle kDashes[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine};

// As the rest of the window writes figures: a decimal comma and a true minus sign.
QString number(double v) {
    // Whole numbers and values from 100 up are written without decimals, others with three
    // significant digits: 12.345 gives "12,3".
    QString s = std::abs(v) >= 100 || v == std::floor(v) ? QString::number(std::abs(v), 'f', 0)
                                                         : QString::number(std::abs(v), 'g', 3);
    s.replace(QLatin1Char('.'), QLatin1Char(','));
    return v < 0 && s != QStringLiteral("0") ? QStringLiteral("\u2212") + s : s;
}

}  // namespace

// Returns evenly spaced round values that cover the range, so the first is at or below `low` and
// the last at or above `high`. Bounds that are not finite, or a count below 1, give an empty list.
std::vector<double> round_ticks(double low, double high, int count) {
    std::vector<double> ticks;
    if (!std::isfinite(low) || !std::isfinite(high) || count < 1) return ticks;
    if (high < low) std::swap(low, high);
    // A flat range is widened, because the logarithm below needs a step above zero.
    if (high - low < 1e-9) {
        low -= 1;
        high += 1;
    }
    const double raw = (high - low) / count;
    // The step is the first of 1, 2, 5 or 10 times a power of ten that is not below the raw step.
    // For 0 to 100 with a count of 4 the raw step is 25, so the step is 50 and the ticks are 0, 50
    // and 100.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * power;
        if (step >= raw) break;
    }
    const double first = std::floor(low / step) * step;
    // The margin of almost one step lets in the first tick at or above `high` and no further one:
    // 101 with a step of 50 still gets 150.
    for (double t = first; t < high + step * 0.999 && ticks.size() < 100; t += step) {
        // Adding steps leaves a tiny remainder where zero is meant, which would be labelled as a
        // long fraction.
        ticks.push_back(std::abs(t) < step * 1e-9 ? 0.0 : t);
    }
    return ticks;
}

FlowChart::FlowChart(QWidget* parent) : QWidget(parent) {
    setAccessibleName(QStringLiteral("График расхода"));
    setFocusPolicy(Qt::NoFocus);
    // Tells Qt not to clear the background first, so painting must cover the whole widget, as its
    // opening fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void FlowChart::set_series(const std::vector<QString>& names) {
    series_.clear();
    for (const QString& n : names) series_.push_back({n, {}});
    // A new run may count time from zero again; with the old value kept, its samples would be
    // dropped as too old.
    latest_s_ = 0;
    update();
}

void FlowChart::add(int series, double time_s, double flow_l_h) {
    if (series < 0 || series >= static_cast<int>(series_.size())) return;
    // One value that is not finite would spoil the scale and the path for the whole window.
    if (!std::isfinite(time_s) || !std::isfinite(flow_l_h)) return;
    auto& s = series_[static_cast<std::size_t>(series)].samples;
    s.push_back({time_s, flow_l_h});
    // A late sample does not move the window back.
    latest_s_ = std::max(latest_s_, time_s);
    // Trims all series, not just this one, so that a silent series also loses its old samples:
    // with a span of 60 and a newest time of 100, those before 40 go. Only the front is tested, so
    // samples should come in time order within a series.
    for (Series& each : series_) {
        while (!each.samples.empty() && each.samples.front().t < latest_s_ - span_s_) {
            each.samples.pop_front();
        }
    }
    update();
}

void FlowChart::set_span(double seconds) {
    // The floor of 10 seconds keeps the time scale in painting from dividing by zero. A wider span
    // does not bring back samples already dropped.
    span_s_ = std::max(10.0, seconds);
    update();
}

// Gives the latest value of each series as text and leaves out those without samples.
QString FlowChart::summary() const {
    QStringList parts;
    for (const Series& s : series_) {
        if (s.samples.empty()) continue;
        parts << s.name + QStringLiteral(": ") + number(s.samples.back().v) +
                     QStringLiteral(" л/ч");
    }
    return parts.join(QStringLiteral("; "));
}

QSize FlowChart::sizeHint() const {
    return {640, 220};
}
QSize FlowChart::minimumSizeHint() const {
    return {240, 120};
}

void FlowChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    p.setRenderHint(QPainter::Antialiasing, true);
    const QFontMetrics fm(font());
    // The margins are measured from sample texts in the current font, so labels keep their room
    // when the font changes.
    const int left = fm.horizontalAdvance(QStringLiteral("-00000")) + 8;
    const int right = fm.horizontalAdvance(QStringLiteral("0000 SN-000000")) + 8;
    const int top = fm.height() + 4;
    const int bottom = fm.height() * 2 + 6;
    const QRectF plot(left, top, std::max(10, width() - left - right),
                      std::max(10, height() - top - bottom));
    const QColor text = palette().color(QPalette::Text);

    double lo = 0, hi = 0;
    bool any = false;
    for (const Series& s : series_) {
        for (const Sample& x : s.samples) {
            lo = any ? std::min(lo, x.v) : x.v;
            hi = any ? std::max(hi, x.v) : x.v;
            any = true;
        }
    }
    // Zero is always within the scale, so the height of a line can be compared with no flow.
    lo = std::min(lo, 0.0);
    if (!any) hi = 100;
    const std::vector<double> ticks = round_ticks(lo, hi, 4);
    // The scale runs from the first tick to the last, not between the data's own limits: 0 to 130
    // gives ticks up to 150. The list is not empty, since the bounds are finite and the count is
    // 4.
    const double v0 = ticks.front(), v1 = ticks.back();
    const double t1 = latest_s_, t0 = latest_s_ - span_s_;
    const auto x_of = [&](double t) { return plot.left() + (t - t0) / (t1 - t0) * plot.width(); };
    // Widget coordinates grow downwards, so values are taken off the bottom edge.
    const auto y_of = [&](double v) {
        return plot.bottom() - (v - v0) / (v1 - v0 > 0 ? v1 - v0 : 1) * plot.height();
    };

    p.setPen(text);
    p.drawText(QRectF(0, 0, width(), top), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Расход, л/ч"));
    QPen grid(palette().color(QPalette::Mid));
    grid.setWidthF(0.5);
    for (const double v : ticks) {
        const double y = y_of(v);
        p.setPen(grid);
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        p.setPen(text);
        p.drawText(QRectF(0, y - fm.height() / 2.0, left - 4, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, number(v));
    }
    // Time lines stand every 60, 30 or 10 seconds: a span of 300 takes 60, one of 120 takes 30 and
    // one of 60 takes 10.
    const int step_s = span_s_ > 180 ? 60 : span_s_ > 60 ? 30 : 10;
    for (int back = 0; back <= span_s_; back += step_s) {
        const double x = x_of(t1 - back);
        p.setPen(grid);
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        p.setPen(text);
        const QString label =
            back == 0 ? QStringLiteral("сейчас") : QStringLiteral("−%1 с").arg(back);
        p.drawText(QRectF(x - 40, plot.bottom() + 2, 80, fm.height()), Qt::AlignCenter, label);
    }
    p.setPen(text);
    p.drawRect(plot);

    // After the span is narrowed, older samples stay until the next one is added; clipping keeps
    // their lines off the axis labels.
    p.setClipRect(plot.adjusted(-1, -1, 1, 1));
    // Each line's name at its end; names that would overlap are moved apart, in the order
    // of their lines, and kept beside the plot (lines that all end at the bottom, the valve
    // closed, would otherwise push the names below the widget).
    struct Label {
        std::size_t series;
        double x, y;
    };
    std::vector<Label> labels;
    for (std::size_t i = 0; i < series_.size(); ++i) {
        const Series& s = series_[i];
        if (s.samples.empty()) continue;
        QPen pen(kColours[i % std::size(kColours)]);
        pen.setStyle(kDashes[i % std::size(kDashes)]);
        pen.setWidthF(2.0);
        p.setPen(pen);
        QPainterPath path;
        bool first = true;
        for (const Sample& x : s.samples) {
            const QPointF pt(x_of(x.t), y_of(x.v));
            if (first)
                path.moveTo(pt);
            else
                path.lineTo(pt);
            first = false;
        }
        p.drawPath(path);
        const Sample& last = s.samples.back();
        // The y is a text baseline, so half the ascent is added to centre the name on the end of
        // its line.
        labels.push_back({i, x_of(last.t) + 4, y_of(last.v) + fm.ascent() / 2.0});
    }
    // A stable sort keeps names at equal heights in series order, so they do not swap places
    // between repaints.
    std::stable_sort(labels.begin(), labels.end(),
                     [](const Label& a, const Label& b) { return a.y < b.y; });
    // First pass, downwards: each name goes at least one text height below the one before. The
    // next pass goes upwards from the lowest name. With a height of 15 and the limit at 110, three
    // names at 100 become 100, 115, 130 and then 80, 95, 110.
    for (std::size_t k = 1; k < labels.size(); ++k) {
        labels[k].y = std::max(labels[k].y, labels[k - 1].y + fm.height());
    }
    // The lowest name stands on the plot's bottom line, clear of the time axis's labels.
    const double lowest = std::min(plot.bottom(), height() - fm.descent() - 1.0);
    for (std::size_t k = labels.size(); k-- > 0;) {
        const double limit = k + 1 < labels.size() ? labels[k + 1].y - fm.height() : lowest;
        // The top edge wins over the spacing, so with too many names for the height the upper ones
        // may overlap.
        labels[k].y = std::max(std::min(labels[k].y, limit), static_cast<double>(fm.ascent()));
    }
    // The names stand to the right of the plot, outside the clipped area.
    p.setClipping(false);
    for (const Label& l : labels) {
        p.setPen(kColours[l.series % std::size(kColours)]);
        p.drawText(QPointF(l.x, l.y),
                   fm.elidedText(series_[l.series].name, Qt::ElideRight,
                                 std::max(0, static_cast<int>(width() - l.x) - 2)));
    }
}

}  // namespace qvt::stand_app

/*
 * Builds one SVG string from a meter's measured points and its permitted error at each flow.
 * Unusable entries are filtered out first, and what remains fixes both axes before anything is
 * drawn, because every later coordinate goes through those two mappings. Drawing then appends to a
 * single string in painting order: frame, grid, band, points, legend, so later shapes lie over
 * earlier ones. The small helpers above the renderer turn numbers into text, estimate caption
 * widths, choose flow ticks and draw the verdict shapes, which the points and the legend share.
 */
#include "presentation/error_curve.h"

#include "platform/figures.h"
#include "presentation/verification_words.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "presentation/svg_plot.h"

namespace qvt::poll {

namespace {

// Layout in SVG user units.
constexpr double kWidth = 720;
constexpr double kHeight = 250;
constexpr double kLeft = 62;
constexpr double kRight = 18;
constexpr double kTop = 34;
constexpr double kBottom = 48;
// 720 - 62 - 18 = 640 units wide, and 250 - 34 - 48 = 168 high below. The margins hold the error
// labels on the left, the legend on top and the flow labels at the bottom.
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kPlotHeight = kHeight - kTop - kBottom;
constexpr double kCharWidth = 0.62;  // of the font size, rough and wide, as the chart's

constexpr std::string_view kBandColour = "#2ca02c";
constexpr std::string_view kPassColour = "#1f77b4";
constexpr std::string_view kFailColour = "#b00020";
constexpr std::string_view kInconclusiveColour = "#8a5a00";

// Fixed-point text, locale-free, without trailing zeros and never "-0".
std::string num(double v, int precision = 2) {
    // A value that is not finite would print as "inf" or "nan", which SVG does not accept as a
    // coordinate.
    if (!std::isfinite(v)) return "0";
    std::array<char, 64> buf{};
    auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
    std::string s(buf.data(), r.ptr);
    // Only text with a decimal point is trimmed, so the zeros of a whole number such as "100"
    // survive. With precision 2, 12.5 goes "12.50" to "12.5", 3 goes "3.00" to "3", and -0.001
    // goes "-0.00" to "-0" and then to "0".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

double text_width(std::string_view s, double font_size) {
    // Counts UTF-8 characters, not bytes: continuation bytes have the form 10xxxxxx and are
    // skipped, so a two-byte Cyrillic letter counts once. Ten characters at size 11 give 10 * 11 *
    // 0.62 = 68.2 units.
    const auto chars = std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    return static_cast<double>(chars) * font_size * kCharWidth;
}

// The flow must be above 0 because the axis may take its logarithm and flow_axis divides by the
// smallest one. An uncertainty of 0 is accepted.
bool usable(const CurvePoint& p) {
    return std::isfinite(p.flow_l_h) && p.flow_l_h > 0 && std::isfinite(p.error_percent) &&
           std::isfinite(p.uncertainty_percent) && p.uncertainty_percent >= 0;
}

// Unlike an uncertainty, an MPE of 0 is refused, so each band that is drawn has a height.
bool usable(const MpeAtFlow& m) {
    return std::isfinite(m.flow_l_h) && m.flow_l_h > 0 && std::isfinite(m.mpe_percent) &&
           m.mpe_percent > 0;
}

// The flow axis: log10 of the flow when `log`, else the flow.
struct FlowAxis {
    bool log = false;
    double lo = 0, hi = 1;  // in axis units
    double u(double flow) const { return log ? std::log10(flow) : flow; }
    double x(double flow) const { return x_of_u(u(flow)); }
    // Needs hi > lo; flow_axis ensures it by padding both ends. Takes axis units, so a caller can
    // place a position that is not a flow, such as the middle between two flows on the log axis.
    double x_of_u(double v) const { return kLeft + (v - lo) / (hi - lo) * kPlotWidth; }
};

// The flow is in l/h even on a log axis; FlowAxis::x does the conversion.
struct Tick {
    double flow;
    std::string label;
};

FlowAxis flow_axis(double min_flow, double max_flow) {
    FlowAxis a;
    // Needs min_flow > 0, which the usable() filters guarantee. Flows of 100 and 400 give a log
    // axis, 100 and 300 a linear one.
    a.log = max_flow / min_flow >= 4;
    if (a.log) {
        // 0.15 of a decade is a factor of about 1.41 beyond the outermost flows.
        a.lo = std::log10(min_flow) - 0.15;
        a.hi = std::log10(max_flow) + 0.15;
    } else {
        // The second term keeps the axis from collapsing when all flows are equal: a single flow
        // of 100 has a span of 0, gets a pad of 8 and an axis from 92 to 108.
        const double pad = std::max((max_flow - min_flow) * 0.12, max_flow * 0.08);
        a.lo = std::max(0.0, min_flow - pad);
        a.hi = max_flow + pad;
    }
    return a;
}

// Log axis: 1, 2 and 5 of each decade in range (only the 1s when that is too many).
std::vector<Tick> flow_ticks(const FlowAxis& a) {
    std::vector<Tick> ticks;
    if (a.log) {
        // The first pass tries 1, 2 and 5; the second runs only if that gave more than 10 ticks,
        // and its result is kept whatever its size. Flows from 30 to 3000 give an axis from about
        // 21 to 4243 and six ticks: 50, 100, 200, 500, 1000 and 2000.
        for (const bool decades_only : {false, true}) {
            ticks.clear();
            // Rounded outwards to whole decades, so that a 2 or 5 belonging to a decade that
            // starts left of the axis is still considered; the range test below drops what falls
            // outside.
            for (int e = static_cast<int>(std::floor(a.lo)); e <= static_cast<int>(std::ceil(a.hi));
                 ++e) {
                const double decade = std::pow(10.0, e);
                for (const double m : {1.0, 2.0, 5.0}) {
                    if (decades_only && m != 1.0) continue;
                    const double f = m * decade;
                    const double v = std::log10(f);
                    if (v < a.lo || v > a.hi) continue;
                    ticks.push_back({f, format_tick_value(f, decade)});
                }
            }
            if (ticks.size() <= 10) break;
        }
        return ticks;
    }
    const ValueTicks vt = choose_value_ticks(a.lo, a.hi, 8);
    for (std::int64_t i = vt.first; i <= vt.last; ++i) {
        // Multiplying the index by the step, instead of adding the step repeatedly, keeps rounding
        // errors from building up along the axis.
        const double f = static_cast<double>(i) * vt.step;
        ticks.push_back({f, format_tick_value(f, vt.step)});
    }
    return ticks;
}

std::string_view colour_of(verify::PointVerdict verdict) {
    switch (verdict) {
        case verify::PointVerdict::pass:
            return kPassColour;
        case verify::PointVerdict::inconclusive:
            return kInconclusiveColour;
        // Any verdict other than pass and inconclusive takes the fail colour, and marker()
        // likewise falls through to the cross for it.
        default:
            return kFailColour;
    }
}

// The marker of a verdict, centred on (x, y).
std::string marker(verify::PointVerdict verdict, double x, double y) {
    const std::string colour(colour_of(verdict));
    if (verdict == verify::PointVerdict::pass) {
        return "<circle class=\"marker pass\" cx=\"" + num(x) + "\" cy=\"" + num(y) +
               "\" r=\"4.5\" fill=\"" + colour + "\"/>\n";
    }
    if (verdict == verify::PointVerdict::inconclusive) {
        const double r = 6;
        // The white fill hides the uncertainty bar behind the diamond, so the shape reads as open;
        // this relies on the bar being drawn first.
        return "<polygon class=\"marker inconclusive\" points=\"" + num(x) + "," + num(y - r) +
               " " + num(x + r) + "," + num(y) + " " + num(x) + "," + num(y + r) + " " +
               num(x - r) + "," + num(y) + "\" fill=\"#ffffff\" stroke=\"" + colour +
               "\" stroke-width=\"2\"/>\n";
    }
    const double r = 5;
    return "<path class=\"marker fail\" d=\"M" + num(x - r) + " " + num(y - r) + "L" + num(x + r) +
           " " + num(y + r) + "M" + num(x - r) + " " + num(y + r) + "L" + num(x + r) + " " +
           num(y - r) + "\" stroke=\"" + colour + "\" stroke-width=\"2.5\" fill=\"none\"/>\n";
}

}  // namespace

std::string render_error_curve(const std::vector<CurvePoint>& all_points,
                               const std::vector<MpeAtFlow>& all_mpe, std::string_view title,
                               Language language) {
    const CertificateWording& w = certificate_wording(language);
    std::vector<CurvePoint> points;
    // The lambda is needed because usable is overloaded and its bare name would not tell copy_if
    // which one to take.
    std::copy_if(all_points.begin(), all_points.end(), std::back_inserter(points),
                 [](const CurvePoint& p) { return usable(p); });
    std::vector<MpeAtFlow> mpe;
    std::copy_if(all_mpe.begin(), all_mpe.end(), std::back_inserter(mpe),
                 [](const MpeAtFlow& m) { return usable(m); });
    // The band loop takes entries i - 1 and i + 1 as the neighbours on the axis, so the order must
    // be by flow. Entries with the same flow keep the order they came in. The points need no
    // sorting, as each is drawn by itself.
    std::stable_sort(mpe.begin(), mpe.end(), [](const MpeAtFlow& a, const MpeAtFlow& b) {
        return a.flow_l_h < b.flow_l_h;
    });

    std::string s =
        "<svg class=\"error-curve\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
        num(kWidth) + " " + num(kHeight) +
        "\" role=\"img\" font-family=\"DejaVu Sans, Verdana, Arial, Helvetica, "
        "sans-serif\" font-size=\"11\" aria-label=\"" +
        xml_escape(title) + "\">\n<title>" + xml_escape(title) + "</title>\n";
    // Appends to s through the reference. The content is escaped here, so callers pass plain text;
    // attrs goes in as it is and must already be valid markup.
    const auto text = [&s](double x, double y, std::string_view content, std::string_view attrs) {
        s += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" " + std::string(attrs) + ">" +
             xml_escape(content) + "</text>\n";
    };
    s += "<rect class=\"plot\" x=\"" + num(kLeft) + "\" y=\"" + num(kTop) + "\" width=\"" +
         num(kPlotWidth) + "\" height=\"" + num(kPlotHeight) +
         "\" fill=\"#fcfcfc\" stroke=\"#999\"/>\n";

    // Must come before the axes are built: with no flow at all, flow_axis would divide 0 by 0.
    if (points.empty() && mpe.empty()) {
        text(kLeft + kPlotWidth / 2, kTop + kPlotHeight / 2, w.curve_no_points,
             "class=\"no-data\" text-anchor=\"middle\" font-size=\"13\" fill=\"#555\"");
        return s + "</svg>\n";
    }

    // The axes take in every flow, band and bar.
    double min_flow = 0, max_flow = 0, extent = 0;
    bool any = false;
    const auto take_flow = [&](double f) {
        // The first flow sets both ends. Starting from the initial 0 instead would hold the
        // minimum at 0, which a log axis cannot show.
        min_flow = any ? std::min(min_flow, f) : f;
        max_flow = any ? std::max(max_flow, f) : f;
        any = true;
    };
    for (const CurvePoint& p : points) {
        take_flow(p.flow_l_h);
        // |E| + U is the distance from zero to the farther end of the bar. E = -1.5 with U = 0.4
        // gives 1.9; next to an MPE of 2 the extent becomes 2, and ticks are asked for over -2.3
        // to 2.3.
        extent = std::max(extent, std::fabs(p.error_percent) + p.uncertainty_percent);
    }
    for (const MpeAtFlow& m : mpe) {
        take_flow(m.flow_l_h);
        extent = std::max(extent, m.mpe_percent);
    }
    // Reached when there are no MPEs and every point has an error and an uncertainty of 0; the
    // error axis would otherwise have no height to divide by.
    if (extent <= 0) extent = 1;
    const FlowAxis fa = flow_axis(min_flow, max_flow);
    const ValueTicks et = choose_value_ticks(-extent * 1.15, extent * 1.15, 9);
    // SVG's y grows downwards, so the top of the axis maps to kTop. On an axis from -4 to 4, an
    // error of 2 lands at 34 + 2 / 8 * 168 = 76.
    const auto y = [&et](double e) { return kTop + (et.hi - e) / (et.hi - et.lo) * kPlotHeight; };
    const auto clamp_y = [&y](double e) { return std::clamp(y(e), kTop, kTop + kPlotHeight); };

    // Grid and labels.
    for (std::int64_t i = et.first; i <= et.last; ++i) {
        // The loop counts whole steps, so the zero line is found exactly by i == 0 and drawn
        // darker, with no comparison of rounded figures.
        const double e = static_cast<double>(i) * et.step;
        const double ty = y(e);
        s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(ty) + "\" x2=\"" +
             num(kLeft + kPlotWidth) + "\" y2=\"" + num(ty) + "\" stroke=\"" +
             (i == 0 ? "#555" : "#e4e4e4") + "\"/>\n";
        // In the reader's figures: a decimal comma and a true minus on a Russian page.
        const std::string value = format_tick_value(e, et.step);
        text(kLeft - 6, ty + 4, language == Language::russian ? russian_figure(value) : value,
             "class=\"tick\" text-anchor=\"end\" fill=\"#333\"");
    }
    for (const Tick& t : flow_ticks(fa)) {
        const double tx = fa.x(t.flow);
        s += "<line x1=\"" + num(tx) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(tx) + "\" y2=\"" +
             num(kTop + kPlotHeight) + "\" stroke=\"#e4e4e4\"/>\n";
        text(tx, kTop + kPlotHeight + 15,
             language == Language::russian ? russian_figure(t.label) : t.label,
             "class=\"tick\" text-anchor=\"middle\" fill=\"#333\"");
    }
    text(kLeft + kPlotWidth / 2, kHeight - 10, w.curve_flow_axis,
         "class=\"axis\" text-anchor=\"middle\" font-size=\"12\" fill=\"#222\"");
    // The text is placed at the same point it is rotated about, so it turns in place and reads
    // upwards.
    const double ux = 15, uy = kTop + kPlotHeight / 2;
    text(ux, uy, w.curve_error_axis,
         "class=\"axis\" text-anchor=\"middle\" font-size=\"12\" fill=\"#222\" "
         "transform=\"rotate(-90 " +
             num(ux) + " " + num(uy) + ")\"");

    // The MPE band: each point's MPE from halfway to its left neighbour to halfway to its
    // right one (on the axis), the first and the last to the plot's edges.
    for (std::size_t i = 0; i < mpe.size(); ++i) {
        const double u = fa.u(mpe[i].flow_l_h);
        // Halfway is taken in axis units: on a log axis the steps of 100 and 400 meet at 200 l/h,
        // on a linear one those of 200 and 300 meet at 250. Two entries with the same flow meet at
        // that flow.
        const double from = i == 0 ? fa.lo : (fa.u(mpe[i - 1].flow_l_h) + u) / 2;
        const double to = i + 1 == mpe.size() ? fa.hi : (u + fa.u(mpe[i + 1].flow_l_h)) / 2;
        const double x1 = fa.x_of_u(from), x2 = fa.x_of_u(to);
        const double top = clamp_y(mpe[i].mpe_percent), bottom = clamp_y(-mpe[i].mpe_percent);
        const std::string band(kBandColour);
        // The data attributes keep up to six decimals, while the drawing's coordinates are rounded
        // to two.
        s += "<rect class=\"mpe-band\" data-flow=\"" + num(mpe[i].flow_l_h, 6) + "\" data-mpe=\"" +
             num(mpe[i].mpe_percent, 6) + "\" x=\"" + num(x1) + "\" y=\"" + num(top) +
             "\" width=\"" + num(std::max(0.0, x2 - x1)) + "\" height=\"" + num(bottom - top) +
             "\" fill=\"" + band + "\" fill-opacity=\"0.12\"/>\n";
        // The edges are separate lines because a stroke on the rectangle would also draw its
        // vertical sides, putting dashes at each change of step.
        for (const double edge : {top, bottom}) {
            s += "<line class=\"mpe-edge\" x1=\"" + num(x1) + "\" y1=\"" + num(edge) + "\" x2=\"" +
                 num(x2) + "\" y2=\"" + num(edge) + "\" stroke=\"" + band +
                 "\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n";
        }
    }

    // The points: a bar for U with caps, the marker, the number.
    for (const CurvePoint& p : points) {
        const double px = fa.x(p.flow_l_h);
        const double py = y(p.error_percent);
        // lo is the lower end of the bar and therefore the larger y. With U = 0 both ends coincide
        // and the two caps fall on one horizontal line.
        const double lo = y(p.error_percent - p.uncertainty_percent);
        const double hi = y(p.error_percent + p.uncertainty_percent);
        const std::string colour(colour_of(p.verdict));
        s += "<g class=\"point\" data-label=\"" + xml_escape(p.label) + "\" data-flow=\"" +
             num(p.flow_l_h, 6) + "\" data-error=\"" + num(p.error_percent, 6) + "\" data-u=\"" +
             num(p.uncertainty_percent, 6) + "\" data-verdict=\"" +
             std::string(verify::point_verdict_name(p.verdict)) + "\">\n";
        s += "<path class=\"u-bar\" d=\"M" + num(px) + " " + num(lo) + "V" + num(hi) + "M" +
             num(px - 5) + " " + num(lo) + "H" + num(px + 5) + "M" + num(px - 5) + " " + num(hi) +
             "H" + num(px + 5) + "\" stroke=\"" + colour +
             "\" stroke-width=\"1.5\" fill=\"none\"/>\n";
        // Drawn after the bar so that the marker lies on top of it.
        s += marker(p.verdict, px, py);
        text(px + 8, py - 6, p.label, "class=\"label\" font-size=\"11\" fill=\"#222\"");
        s += "</g>\n";
    }

    // The legend above the plot: the band, a point with its bar, and the three shapes.
    double lx = kLeft;
    const double ly = 18;
    s += "<g class=\"legend\">\n";
    s += "<rect x=\"" + num(lx) + "\" y=\"" + num(ly - 6) +
         "\" width=\"18\" height=\"12\" fill=\"" + std::string(kBandColour) +
         "\" fill-opacity=\"0.12\" stroke=\"" + std::string(kBandColour) +
         "\" stroke-dasharray=\"6 4\"/>\n";
    text(lx + 23, ly + 4, w.curve_mpe_band, "font-size=\"11\" fill=\"#222\"");
    // lx is where the next legend entry starts: an 18-unit swatch and a gap of 5, the caption's
    // estimated width, then 18 of space. A ten-character caption moves it by 23 + 68.2 + 18 =
    // 109.2. An estimate that is too small would let entries overlap.
    lx += 23 + text_width(w.curve_mpe_band, 11) + 18;
    s += "<path d=\"M" + num(lx + 9) + " " + num(ly - 7) + "V" + num(ly + 7) + "M" + num(lx + 4) +
         " " + num(ly - 7) + "H" + num(lx + 14) + "M" + num(lx + 4) + " " + num(ly + 7) + "H" +
         num(lx + 14) + "\" stroke=\"#333\" stroke-width=\"1.5\" fill=\"none\"/>\n";
    text(lx + 23, ly + 4, w.curve_point, "font-size=\"11\" fill=\"#222\"");
    lx += 23 + text_width(w.curve_point, 11) + 18;
    for (const auto& [verdict, word] :
         {std::pair{verify::PointVerdict::pass,
                    point_verdict_word(verify::PointVerdict::pass, language)},
          std::pair{verify::PointVerdict::fail,
                    point_verdict_word(verify::PointVerdict::fail, language)},
          std::pair{verify::PointVerdict::inconclusive,
                    point_verdict_word(verify::PointVerdict::inconclusive, language)}}) {
        // Uses the same marker() as the points, so a change to a shape or colour there reaches the
        // legend too.
        s += marker(verdict, lx + 9, ly);
        text(lx + 20, ly + 4, word, "font-size=\"11\" fill=\"#222\"");
        lx += 20 + text_width(word, 11) + 16;
    }
    s += "</g>\n";
    return s + "</svg>\n";
}

}  // namespace qvt::poll

#include "presentation/svg_plot.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "platform/local_time.h"
#include "presentation/language.h"

namespace qvt::poll {

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

// Layout in SVG user units (pixels at 100 %).
constexpr double kWidth = 1000;
constexpr double kRightMargin = 40;
constexpr double kTitleBaseline = 26;
constexpr double kSubtitleBaseline = 46;
constexpr double kPanelsTop = 62;
constexpr double kPanelHeader = 24;
constexpr double kPlotHeight = 170;
constexpr double kPanelGap = 14;
constexpr double kTimeLabelsHeight = 46;
constexpr double kTickFont = 11;
// Rough advance of one character of the sans-serif fonts browsers pick, per pixel of font
// size; used only to keep labels apart, so it errs wide.
constexpr double kCharWidth = 0.62;
constexpr int kMaxValueTicks = 6;
constexpr double kFailMarkHeight = 4;

constexpr std::array<std::string_view, 9> kPalette = {"#1f77b4", "#ff7f0e", "#2ca02c",
                                                      "#9467bd", "#8c564b", "#e377c2",
                                                      "#17becf", "#bcbd22", "#7f7f7f"};
// Red is kept for failed cycles, so no series takes it.
constexpr std::string_view kFailColour = "#d62728";

// Fixed-point text, locale-free, without a trailing ".0" and never "-0".
std::string num(double v, int precision = 1) {
    if (!std::isfinite(v)) return "0";
    std::array<char, 64> buf{};
    auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
    std::string s(buf.data(), r.ptr);
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

std::string two(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millis = 0;
    std::int64_t offset_s = 0;  // local minus UTC

    std::string date() const { return std::to_string(year) + "-" + two(month) + "-" + two(day); }
    std::string hms() const { return two(hour) + ":" + two(minute) + ":" + two(second); }
};

LocalTime to_local(std::int64_t ms_since_epoch) {
    const std::int64_t secs = floor_div(ms_since_epoch, 1000);
    const auto t = static_cast<std::time_t>(secs);
    const std::tm tm = to_local_time(t);
    LocalTime lt;
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = std::min(tm.tm_sec, 59);
    lt.millis = static_cast<int>(ms_since_epoch - secs * 1000);
    lt.offset_s = utc_offset_seconds(t);
    return lt;
}

std::int64_t to_ms(Clock::time_point t) {
    return std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
}

Clock::time_point from_ms(std::int64_t ms) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(milliseconds(ms)));
}

std::string utc_offset_text(std::int64_t offset_s) {
    const char sign = offset_s < 0 ? '-' : '+';
    const std::int64_t a = offset_s < 0 ? -offset_s : offset_s;
    return std::string("UTC") + sign + two(static_cast<int>(a / 3600)) + ":" +
           two(static_cast<int>(a / 60 % 60));
}

std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

double text_width(std::string_view s, double font_size) {
    return static_cast<double>(code_points(s)) * font_size * kCharWidth;
}

// Beyond 1e300 lies nothing a meter reports, only values whose axis would overflow; such a
// value is drawn as a failure, like NaN and infinity.
bool usable(const PlotPoint& p) {
    return p.value && std::fabs(*p.value) <= 1e300;
}

struct TimeAxis {
    Clock::time_point lo;
    Clock::time_point hi;
    double left = 0;
    double width = 1;
    // Keeps a dot or a spike at either end of the run off the frame.
    static constexpr double kInset = 5;
    double x(Clock::time_point t) const {
        const double span = std::chrono::duration<double>(hi - lo).count();
        const double off = std::chrono::duration<double>(t - lo).count();
        return left + kInset + off / span * (width - 2 * kInset);
    }
};

struct ValueAxis {
    double lo = 0;
    double hi = 1;
    double top = 0;
    double height = 1;
    double y(double v) const { return top + (hi - v) / (hi - lo) * height; }
};

class Svg {
  public:
    void line(double x1, double y1, double x2, double y2, std::string_view stroke,
              std::string_view extra = {}) {
        out_ += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" +
                num(y2) + "\" stroke=\"" + std::string(stroke) + "\"";
        if (!extra.empty()) out_ += " " + std::string(extra);
        out_ += "/>\n";
    }
    void text(double x, double y, std::string_view content, std::string_view attrs) {
        out_ += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" " + std::string(attrs) + ">" +
                xml_escape(content) + "</text>\n";
    }
    void raw(std::string_view s) { out_ += s; }
    std::string& str() { return out_; }

  private:
    std::string out_;
};

// One series drawn as polylines: a failed cycle ends a line and the next valid value starts
// a new one; a lone valid value between failures becomes a dot. With more points than pixel
// columns, each column keeps only its lowest and highest values (in the order they came), so
// a one-cycle spike still reaches its height while the output stays a few points per column.
class SeriesPainter {
  public:
    SeriesPainter(const TimeAxis& ta, const ValueAxis& va, std::string_view colour,
                  std::vector<bool>& failed_columns)
        : ta_(ta), va_(va), colour_(colour), failed_(failed_columns) {}

    void paint(const PlotSeries& s, Svg& svg) {
        // Shared attributes on the group keep a thinned series with many gaps small.
        svg.raw("<g class=\"series\" data-name=\"" + xml_escape(s.name) + "\" stroke=\"" +
                std::string(colour_) +
                "\" fill=\"none\" stroke-width=\"1.5\" stroke-linejoin=\"round\">\n");
        if (s.points.size() <= failed_.size()) {
            paint_every_point(s, svg);
        } else {
            paint_by_column(s, svg);
        }
        flush(svg);
        svg.raw("</g>\n");
    }

  private:
    int column(Clock::time_point t) const {
        const double c = std::floor(ta_.x(t) - ta_.left);
        const double last = static_cast<double>(failed_.size()) - 1;
        return static_cast<int>(std::clamp(c, 0.0, last));
    }

    // Failures in a row mark the columns between them too, so that a run of failed cycles
    // shows as one stretch, not as separate ticks.
    void mark_failed(int c) {
        const int from = previous_failed_ >= 0 && previous_failed_ < c ? previous_failed_ : c;
        for (int k = from; k <= c; ++k) failed_[static_cast<std::size_t>(k)] = true;
        previous_failed_ = c;
    }

    void paint_every_point(const PlotSeries& s, Svg& svg) {
        for (const PlotPoint& p : s.points) {
            if (usable(p)) {
                previous_failed_ = -1;
                segment_.push_back({ta_.x(p.time), va_.y(*p.value)});
            } else {
                mark_failed(column(p.time));
                flush(svg);
            }
        }
    }

    // Lowest and highest value of a run of cycles, and which came first.
    struct Extremes {
        bool any = false;
        double min = 0, max = 0;
        std::size_t imin = 0, imax = 0;

        void add(double v, std::size_t i) {
            if (!any) {
                any = true;
                min = max = v;
                imin = imax = i;
                return;
            }
            if (v < min) min = v, imin = i;
            if (v > max) max = v, imax = i;
        }
        void add(const Extremes& o) {
            if (!o.any) return;
            add(o.min, o.imin);
            add(o.max, o.imax);
        }
    };

    // A column's valid values before its first failure join the line from the left, those
    // after its last failure start the line to the right, and those between failures (too
    // close together to show their gaps) stand alone.
    struct Column {
        bool failed = false;
        Extremes before, between, after;
    };

    void paint_by_column(const PlotSeries& s, Svg& svg) {
        std::vector<Column> cols(failed_.size());
        for (std::size_t i = 0; i < s.points.size(); ++i) {
            const PlotPoint& p = s.points[i];
            const auto ci = static_cast<std::size_t>(column(p.time));
            Column& c = cols[ci];
            if (!usable(p)) {
                mark_failed(static_cast<int>(ci));
                if (c.failed) c.between.add(c.after);
                c.failed = true;
                c.after = Extremes{};
                continue;
            }
            (c.failed ? c.after : c.before).add(*p.value, i);
            previous_failed_ = -1;
        }
        for (std::size_t ci = 0; ci < cols.size(); ++ci) {
            const Column& c = cols[ci];
            const double x = ta_.left + static_cast<double>(ci) + 0.5;
            add_column_points(x, c.before);
            if (!c.failed) continue;
            flush(svg);
            add_column_points(x, c.between);
            flush(svg);
            add_column_points(x, c.after);
        }
    }

    void add_column_points(double x, const Extremes& e) {
        if (!e.any) return;
        if (e.min == e.max) {
            segment_.push_back({x, va_.y(e.min)});
        } else if (e.imin < e.imax) {
            segment_.push_back({x, va_.y(e.min)});
            segment_.push_back({x, va_.y(e.max)});
        } else {
            segment_.push_back({x, va_.y(e.max)});
            segment_.push_back({x, va_.y(e.min)});
        }
    }

    void flush(Svg& svg) {
        if (segment_.size() == 1) {
            svg.raw("<circle cx=\"" + num(segment_[0].first) + "\" cy=\"" +
                    num(segment_[0].second) + "\" r=\"2.5\" stroke=\"none\" fill=\"" +
                    std::string(colour_) + "\"/>\n");
        } else if (segment_.size() > 1) {
            std::string pts;
            pts.reserve(segment_.size() * 12);
            for (const auto& [x, y] : segment_) {
                if (!pts.empty()) pts += ' ';
                pts += num(x) + "," + num(y);
            }
            svg.raw("<polyline points=\"" + pts + "\"/>\n");
        }
        segment_.clear();
    }

    const TimeAxis& ta_;
    const ValueAxis& va_;
    std::string_view colour_;
    std::vector<bool>& failed_;
    std::vector<std::pair<double, double>> segment_;
    int previous_failed_ = -1;
};

struct PanelRange {
    bool any = false;
    double lo = 0, hi = 0;
};

// A limit beyond this is no edge to draw, as for values.
bool usable_limit(const std::optional<double>& limit) {
    return limit && std::fabs(*limit) <= 1e300;
}

bool has_limits(const PlotPanel& panel) {
    return std::any_of(panel.series.begin(), panel.series.end(), [](const PlotSeries& s) {
        return usable_limit(s.limit_lo) || usable_limit(s.limit_hi);
    });
}

// The values' range, widened to take in each limit near them, so that a value just outside
// its limits shows how far outside. A limit far away (0..1e9 for a flow of 1300) would
// flatten the values to a line: its band then runs off the plot's edge.
PanelRange value_range(const PlotPanel& panel) {
    PanelRange r;
    for (const PlotSeries& s : panel.series) {
        for (const PlotPoint& p : s.points) {
            if (!usable(p)) continue;
            const double v = *p.value;
            if (!r.any) {
                r = {true, v, v};
            } else {
                r.lo = std::min(r.lo, v);
                r.hi = std::max(r.hi, v);
            }
        }
    }
    if (!r.any) return r;
    const double magnitude = std::max(std::fabs(r.lo), std::fabs(r.hi));
    // Near: within three times the values' own spread (or 1 % of their size, for values that
    // hardly move).
    double reach = std::max(r.hi - r.lo, magnitude * 0.01) * 3;
    if (reach == 0) reach = 1;
    const PanelRange data = r;
    for (const PlotSeries& s : panel.series) {
        for (const auto& limit : {s.limit_lo, s.limit_hi}) {
            if (!usable_limit(limit)) continue;
            const double v = *limit;
            if (v < data.lo && data.lo - v <= reach) r.lo = std::min(r.lo, v);
            if (v > data.hi && v - data.hi <= reach) r.hi = std::max(r.hi, v);
        }
    }
    return r;
}

std::string panel_heading(const PlotPanel& panel) {
    std::string heading = panel.quantity;
    if (!panel.unit.empty()) heading += heading.empty() ? panel.unit : ", " + panel.unit;
    return heading;
}

// The legend's width: an entry per series when there are several, one for the limits, one
// for failed cycles.
double legend_width(const PlotPanel& panel, bool any_failed, const Wording& words) {
    double total = 0;
    if (panel.series.size() > 1) {
        for (const PlotSeries& s : panel.series) total += 22 + text_width(s.name, 12) + 14;
    }
    if (has_limits(panel)) total += 22 + text_width(words.limits, 12) + 14;
    if (any_failed) total += 22 + text_width(words.failed_cycles, 12) + 14;
    return total;
}

bool has_failure(const PlotPanel& panel) {
    for (const PlotSeries& s : panel.series) {
        for (const PlotPoint& p : s.points) {
            if (!usable(p)) return true;
        }
    }
    return false;
}

// The legend goes beside the heading when it fits there, else inside the plot's top.
bool legend_inside(const PlotPanel& panel, double plot_left, double plot_width,
                   const Wording& words) {
    const double total = legend_width(panel, has_failure(panel), words);
    const double heading_end = plot_left + text_width(panel_heading(panel), 13) + 20;
    return total > 0 && heading_end + total - 14 > plot_left + plot_width;
}

}  // namespace

ValueTicks choose_value_ticks(double lo, double hi, int max_ticks) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0, hi = 1;
    if (hi < lo) std::swap(lo, hi);
    max_ticks = std::max(max_ticks, 2);
    // A width far below the values' own size cannot be labelled; widen it around the middle.
    const double magnitude = std::max(std::fabs(lo), std::fabs(hi));
    const double min_span = magnitude > 0 ? magnitude * 1e-9 : 0;
    if (hi - lo <= min_span) {
        const double mid = lo / 2 + hi / 2;
        const double pad = mid != 0 ? std::fabs(mid) * 0.05 : 1.0;
        lo = mid - pad;
        hi = mid + pad;
    }
    // Halves keep the width finite for values near the limits of double.
    const double half_span = hi / 2 - lo / 2;
    const double raw_exponent = std::floor(std::log10(half_span) + std::log10(2.0 / max_ticks));
    int exponent = std::isfinite(raw_exponent) ? static_cast<int>(raw_exponent) - 1 : 0;
    static constexpr std::array<double, 3> kMantissas = {1, 2, 5};
    for (int tries = 0; tries < 40; ++tries, ++exponent) {
        for (double m : kMantissas) {
            const double step = m * std::pow(10.0, exponent);
            if (!std::isfinite(step) || step <= 0) continue;
            // The small tolerance keeps 0.3/0.1 = 2.9999... from losing its tick.
            const double first = std::ceil(lo / step - 1e-9);
            const double last = std::floor(hi / step + 1e-9);
            if (last - first + 1 <= max_ticks) {
                ValueTicks t;
                t.lo = lo;
                t.hi = hi;
                t.step = step;
                t.first = static_cast<std::int64_t>(first);
                t.last = static_cast<std::int64_t>(last);
                return t;
            }
        }
    }
    return ValueTicks{};
}

std::string format_tick_value(double value, double step) {
    if (!std::isfinite(value)) return "0";
    if (step > 0 && std::fabs(value) < step * 1e-6) value = 0;
    const int decimals =
        step > 0 ? std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9))) : 0;
    if (decimals > 9 || std::fabs(value) >= 1e15) {
        std::array<char, 64> buf{};
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                               std::chars_format::general, 6);
        return std::string(buf.data(), r.ptr);
    }
    std::array<char, 64> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                           decimals);
    std::string s(buf.data(), r.ptr);
    if (s.find_first_not_of("-0.") == std::string::npos) s = "0";
    return s;
}

std::vector<TimeTick> choose_time_ticks(Clock::time_point lo, Clock::time_point hi,
                                        double axis_width) {
    static constexpr std::array<std::int64_t, 25> kSteps = {
        100,       200,       500,        1000,      2000,     5000,     10000,
        15000,     30000,     60000,      120000,    300000,   600000,   900000,
        1800000,   3600000,   7200000,    10800000,  21600000, 43200000, 86400000,
        172800000, 604800000, 1209600000, 2419200000};
    std::int64_t a = to_ms(lo);
    std::int64_t b = to_ms(hi);
    if (b < a) std::swap(a, b);
    // Room each label needs, from its widest line plus space to the next: "12:34:56.7",
    // "12:34:56", or "12:34" with a date "2026-12-16" under it now and then.
    const auto max_ticks = [axis_width](std::int64_t step) {
        const double chars = step < 1000 ? 10 : step < 60000 ? 8 : 10;
        const double spacing = chars * kTickFont * kCharWidth + (step < 60000 ? 26 : 8);
        return std::max<std::int64_t>(2, static_cast<std::int64_t>(axis_width / spacing));
    };
    std::int64_t step = kSteps.back();
    for (std::int64_t s : kSteps) {
        if ((b - a) / s + 1 <= max_ticks(s)) {
            step = s;
            break;
        }
    }
    while ((b - a) / step + 1 > max_ticks(step)) step *= 2;

    // Round local times: align in wall-clock milliseconds, then go back to instants.
    const std::int64_t offset_ms = to_local(a).offset_s * 1000;
    std::int64_t wall = floor_div(a + offset_ms + step - 1, step) * step;
    std::vector<TimeTick> ticks;
    std::string previous_date = to_local(a).date();
    for (; wall - offset_ms <= b; wall += step) {
        const std::int64_t t = wall - offset_ms;
        const LocalTime lt = to_local(t);
        TimeTick tick;
        tick.time = from_ms(t);
        if (step < 1000) {
            tick.label = lt.hms() + "." + std::to_string(lt.millis / 100);
        } else if (step < 60000) {
            tick.label = lt.hms();
        } else {
            tick.label = two(lt.hour) + ":" + two(lt.minute);
        }
        const std::string date = lt.date();
        if (date != previous_date) tick.date = date;
        previous_date = date;
        ticks.push_back(std::move(tick));
    }
    return ticks;
}

std::string xml_escape(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\'':
                    out += "&apos;";
                    break;
                default:
                    // XML 1.0 has no place for other control characters, even escaped.
                    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07;
        }
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates, beyond U+10FFFF and the two non-characters XML refuses.
        ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
             !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF && cp != 0xFFFE && cp != 0xFFFF;
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

std::string render_svg_plot(const std::vector<PlotPanel>& panels, std::string_view title,
                            std::string_view note, Language language) {
    const Wording& words = wording(language);
    // The shared time range, from every cycle, failed or not.
    bool any_time = false;
    Clock::time_point t_lo{}, t_hi{};
    for (const PlotPanel& panel : panels) {
        for (const PlotSeries& s : panel.series) {
            for (const PlotPoint& p : s.points) {
                if (!any_time) {
                    t_lo = t_hi = p.time;
                    any_time = true;
                } else {
                    t_lo = std::min(t_lo, p.time);
                    t_hi = std::max(t_hi, p.time);
                }
            }
        }
    }
    const Clock::time_point first_cycle = t_lo, last_cycle = t_hi;
    if (any_time && t_hi - t_lo < milliseconds(1)) {
        // All cycles at one instant: centre them in a minute.
        t_lo -= std::chrono::seconds(30);
        t_hi += std::chrono::seconds(30);
    }

    // Value axes first: their widest label sets the left margin that all panels share, so
    // that their time axes line up.
    std::vector<std::optional<ValueTicks>> value_ticks;
    double label_width = text_width("0", kTickFont);
    for (const PlotPanel& panel : panels) {
        const PanelRange r = value_range(panel);
        if (!r.any) {
            value_ticks.emplace_back();
            continue;
        }
        // A margin keeps the highest and lowest values off the frame, and off a legend drawn
        // inside the plot (judged on a typical left margin: the real one follows from here).
        const double pad = (r.hi / 2 - r.lo / 2) * 0.1;
        const double top_pad =
            legend_inside(panel, 70, kWidth - 70 - kRightMargin, words) ? pad * 6 : pad;
        const ValueTicks vt = choose_value_ticks(r.lo - pad, r.hi + top_pad, kMaxValueTicks);
        for (std::int64_t i = vt.first; i <= vt.last; ++i) {
            label_width =
                std::max(label_width,
                         text_width(format_tick_value(static_cast<double>(i) * vt.step, vt.step),
                                    kTickFont));
        }
        value_ticks.push_back(vt);
    }
    const double plot_left = std::ceil(18 + 8 + label_width + 8);
    const double plot_width = kWidth - plot_left - kRightMargin;
    const double panel_stride = kPanelHeader + kPlotHeight + kPanelGap;
    const double height = std::ceil(kPanelsTop + panel_stride * static_cast<double>(panels.size()) -
                                    kPanelGap + kTimeLabelsHeight);

    TimeAxis ta{t_lo, t_hi, plot_left, plot_width};
    std::vector<TimeTick> time_ticks;
    if (any_time) {
        time_ticks = choose_time_ticks(t_lo, t_hi, plot_width - 2 * TimeAxis::kInset);
    }

    Svg svg;
    svg.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svg.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
            num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
            "\" font-family=\"DejaVu Sans, Verdana, Arial, Helvetica, sans-serif\" "
            "font-size=\"" +
            num(kTickFont) + "\">\n");
    svg.raw("<title>" + xml_escape(title) + "</title>\n");
    svg.raw("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n");
    svg.text(plot_left, kTitleBaseline, title,
             "class=\"title\" font-size=\"16\" font-weight=\"bold\" fill=\"#222\"");
    if (any_time) {
        // ISO 8601 with each end's own offset: a run across a change of the clocks shows both.
        const auto iso = [](const LocalTime& t) {
            std::string offset = utc_offset_text(t.offset_s).substr(3);
            return t.date() + "T" + t.hms() + offset;
        };
        const LocalTime a = to_local(to_ms(first_cycle));
        const LocalTime b = to_local(to_ms(last_cycle));
        std::string range = iso(a);
        if (iso(b) != iso(a)) range += " – " + iso(b);
        svg.text(plot_left, kSubtitleBaseline, range,
                 "class=\"subtitle\" font-size=\"12\" fill=\"#555\"");
    }

    if (!note.empty()) {
        svg.text(plot_left + plot_width, kSubtitleBaseline, note,
                 "class=\"note\" text-anchor=\"end\" font-size=\"12\" fill=\"#555\"");
    }
    std::size_t colour_index = 0;
    for (std::size_t pi = 0; pi < panels.size(); ++pi) {
        const PlotPanel& panel = panels[pi];
        const double panel_top = kPanelsTop + panel_stride * static_cast<double>(pi);
        const double plot_top = panel_top + kPanelHeader;
        const double plot_bottom = plot_top + kPlotHeight;
        svg.raw("<g class=\"panel\">\n");

        const std::string heading = panel_heading(panel);
        svg.text(plot_left, plot_top - 8, heading,
                 "class=\"quantity\" font-size=\"13\" font-weight=\"bold\" fill=\"#222\"");

        svg.raw("<rect class=\"plot\" x=\"" + num(plot_left) + "\" y=\"" + num(plot_top) +
                "\" width=\"" + num(plot_width) + "\" height=\"" + num(kPlotHeight) +
                "\" fill=\"#fcfcfc\" stroke=\"#999\"/>\n");

        for (const TimeTick& tick : time_ticks) {
            const double x = ta.x(tick.time);
            svg.line(x, plot_top, x, plot_bottom, "#e4e4e4");
        }

        ValueAxis va{0, 1, plot_top, kPlotHeight};
        if (value_ticks[pi]) {
            const ValueTicks& vt = *value_ticks[pi];
            va.lo = vt.lo;
            va.hi = vt.hi;
            for (std::int64_t i = vt.first; i <= vt.last; ++i) {
                const double v = static_cast<double>(i) * vt.step;
                const double y = va.y(v);
                svg.line(plot_left, y, plot_left + plot_width, y, "#e4e4e4");
                svg.line(plot_left - 4, y, plot_left, y, "#999");
                svg.text(plot_left - 7, y + 4, format_tick_value(v, vt.step),
                         "class=\"tick\" text-anchor=\"end\" fill=\"#333\"");
            }
            // Flow changes sign with its direction; zero is the line to read it against.
            if (vt.lo < 0 && vt.hi > 0) {
                svg.line(plot_left, va.y(0), plot_left + plot_width, va.y(0), "#555",
                         "class=\"zero\" stroke-width=\"1\"");
            }
        } else {
            svg.text(plot_left + plot_width / 2, plot_top + kPlotHeight / 2 + 5, words.no_data,
                     "class=\"no-data\" text-anchor=\"middle\" font-size=\"14\" fill=\"#777\"");
        }
        if (!panel.unit.empty()) {
            const double ux = 16;
            const double uy = plot_top + kPlotHeight / 2;
            svg.raw("<text class=\"unit\" x=\"" + num(ux) + "\" y=\"" + num(uy) +
                    "\" transform=\"rotate(-90 " + num(ux) + " " + num(uy) +
                    ")\" text-anchor=\"middle\" font-size=\"12\" fill=\"#333\">" +
                    xml_escape(panel.unit) + "</text>\n");
        }

        std::vector<std::string_view> colours;
        for (std::size_t si = 0; si < panel.series.size(); ++si)
            colours.push_back(kPalette[colour_index++ % kPalette.size()]);

        // Limits under the lines: a pale band between two, dashed edges where they fall
        // inside the plot (one edge alone is one line).
        if (value_ticks[pi]) {
            const auto clamped = [&](double y) { return std::clamp(y, plot_top, plot_bottom); };
            for (std::size_t si = 0; si < panel.series.size(); ++si) {
                const PlotSeries& s = panel.series[si];
                const bool lo = usable_limit(s.limit_lo), hi = usable_limit(s.limit_hi);
                if (!lo && !hi) continue;
                const std::string colour(colours[si]);
                const std::string name = xml_escape(s.name);
                if (lo && hi) {
                    const double top = clamped(va.y(*s.limit_hi));
                    const double bottom = clamped(va.y(*s.limit_lo));
                    if (bottom > top) {
                        svg.raw("<rect class=\"limit-band\" data-name=\"" + name + "\" x=\"" +
                                num(plot_left) + "\" y=\"" + num(top) + "\" width=\"" +
                                num(plot_width) + "\" height=\"" + num(bottom - top) +
                                "\" fill=\"" + colour + "\" fill-opacity=\"0.1\"/>\n");
                    }
                }
                for (const auto& limit : {s.limit_lo, s.limit_hi}) {
                    if (!usable_limit(limit)) continue;
                    const double y = va.y(*limit);
                    if (y < plot_top - 0.05 || y > plot_bottom + 0.05) continue;
                    svg.line(plot_left, y, plot_left + plot_width, y, colour,
                             "class=\"limit\" data-name=\"" + name + "\" data-value=\"" +
                                 num(*limit, 6) +
                                 "\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"");
                }
            }
        }

        std::vector<bool> failed_columns(
            static_cast<std::size_t>(std::max(1.0, std::floor(plot_width))), false);
        for (std::size_t si = 0; si < panel.series.size(); ++si)
            SeriesPainter(ta, va, colours[si], failed_columns).paint(panel.series[si], svg);

        // Failed cycles as a pale red band over the plot's height, so that a broken line never
        // reads as a dashed line style, with a red strip along the bottom, so that failures
        // too short to open a visible gap in the line are still seen.
        bool any_failed = false;
        for (std::size_t c = 0; c < failed_columns.size();) {
            if (!failed_columns[c]) {
                ++c;
                continue;
            }
            std::size_t e = c;
            while (e < failed_columns.size() && failed_columns[e]) ++e;
            const double w = std::max(2.0, static_cast<double>(e - c));
            const double x =
                std::min(plot_left + static_cast<double>(c), plot_left + plot_width - w);
            any_failed = true;
            svg.raw("<rect class=\"failed-band\" x=\"" + num(x) + "\" y=\"" + num(plot_top) +
                    "\" width=\"" + num(w) + "\" height=\"" + num(kPlotHeight) + "\" fill=\"" +
                    std::string(kFailColour) + "\" fill-opacity=\"0.12\"/>\n");
            svg.raw("<rect class=\"failed\" x=\"" + num(x) + "\" y=\"" +
                    num(plot_bottom - kFailMarkHeight) + "\" width=\"" + num(w) + "\" height=\"" +
                    num(kFailMarkHeight) + "\" fill=\"" + std::string(kFailColour) + "\"/>\n");
            c = e;
        }

        const bool any_limits = has_limits(panel);
        if (panel.series.size() > 1 || any_failed || any_limits) {
            // Right-aligned in the heading's row, left-aligned after the heading if it would
            // run into it. A single series needs no entry of its own: the heading names it.
            const bool name_series = panel.series.size() > 1;
            const double total = legend_width(panel, any_failed, words);
            const double heading_end = plot_left + text_width(heading, 13) + 20;
            double x = std::max(heading_end, plot_left + plot_width - total + 14);
            double y = plot_top - 12;
            svg.raw("<g class=\"legend\">\n");
            if (x + total - 14 > plot_left + plot_width) {
                // No room beside the heading: inside the plot's top right corner, on a pale
                // ground so that the lines behind it do not run through the text.
                x = std::max(plot_left + 8, plot_left + plot_width - total + 14 - 8);
                y = plot_top + 14;
                svg.raw(
                    "<rect class=\"legend-ground\" x=\"" + num(x - 6) + "\" y=\"" + num(y - 10) +
                    "\" width=\"" + num(total - 14 + 12) +
                    "\" height=\"20\" fill=\"#ffffff\" fill-opacity=\"0.85\" stroke=\"#ccc\"/>\n");
            }
            for (std::size_t si = 0; name_series && si < panel.series.size(); ++si) {
                svg.line(x, y, x + 18, y, colours[si], "stroke-width=\"2.5\"");
                svg.text(x + 22, y + 4, panel.series[si].name, "font-size=\"12\" fill=\"#222\"");
                x += 22 + text_width(panel.series[si].name, 12) + 14;
            }
            if (any_limits) {
                const auto limited =
                    std::find_if(panel.series.begin(), panel.series.end(), [](const PlotSeries& s) {
                        return usable_limit(s.limit_lo) || usable_limit(s.limit_hi);
                    });
                const std::string colour(
                    colours[static_cast<std::size_t>(limited - panel.series.begin())]);
                svg.raw("<rect class=\"limit-key\" x=\"" + num(x) + "\" y=\"" + num(y - 6) +
                        "\" width=\"18\" height=\"12\" fill=\"" + colour +
                        "\" fill-opacity=\"0.1\"/>\n");
                svg.line(x, y - 6, x + 18, y - 6, colour, "stroke-dasharray=\"6 4\"");
                svg.line(x, y + 6, x + 18, y + 6, colour, "stroke-dasharray=\"6 4\"");
                svg.text(x + 22, y + 4, words.limits, "font-size=\"12\" fill=\"#222\"");
                x += 22 + text_width(words.limits, 12) + 14;
            }
            if (any_failed) {
                svg.raw("<rect class=\"failed-key\" x=\"" + num(x) + "\" y=\"" + num(y - 6) +
                        "\" width=\"18\" height=\"12\" fill=\"" + std::string(kFailColour) +
                        "\" fill-opacity=\"0.12\"/>\n");
                svg.raw("<rect x=\"" + num(x) + "\" y=\"" + num(y + 6 - kFailMarkHeight) +
                        "\" width=\"18\" height=\"" + num(kFailMarkHeight) + "\" fill=\"" +
                        std::string(kFailColour) + "\"/>\n");
                svg.text(x + 22, y + 4, words.failed_cycles, "font-size=\"12\" fill=\"#222\"");
            }
            svg.raw("</g>\n");
        }
        svg.raw("</g>\n");
    }

    if (!panels.empty()) {
        const double axis_y =
            kPanelsTop + panel_stride * static_cast<double>(panels.size()) - kPanelGap;
        for (const TimeTick& tick : time_ticks) {
            const double x = ta.x(tick.time);
            svg.line(x, axis_y, x, axis_y + 4, "#999");
            svg.text(x, axis_y + 17, tick.label,
                     "class=\"time\" text-anchor=\"middle\" fill=\"#333\"");
            if (!tick.date.empty()) {
                svg.text(x, axis_y + 31, tick.date,
                         "class=\"date\" text-anchor=\"middle\" fill=\"#333\"");
            }
        }
    }
    svg.raw("</svg>\n");
    return std::move(svg.str());
}

}  // namespace qvt::poll

// The chart a polling run leaves behind: its numeric series over time as one standalone SVG.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "presentation/language.h"

namespace qvt::poll {

struct PlotPoint {
    std::chrono::system_clock::time_point time;
    std::optional<double> value;  // nullopt: the cycle failed here, the line has a gap
};

struct PlotSeries {
    std::string name;               // legend text, e.g. "V+"
    std::vector<PlotPoint> points;  // in time order
    // The limits its values are judged against, in the series' own units: drawn as a band
    // between them, or as one line when only one is given.
    std::optional<double> limit_lo = std::nullopt;
    std::optional<double> limit_hi = std::nullopt;
};

struct PlotPanel {
    std::string quantity;  // e.g. "Расход" or "Flow"
    std::string unit;      // e.g. "l/h"
    std::vector<PlotSeries> series;
};

// A complete standalone SVG document: one panel under another, shared time axis with local
// time labels, value axis with unit. Where points have no value the line breaks and a pale
// red band with a red strip along the bottom marks the failed stretch (named in the legend);
// a series' limits are a pale band in its colour with dashed edges (named in the legend), and
// the value axis takes in each edge near the values; a panel without a single value says "no
// data". `note`, when given, is shown under the title.
// The chart's own words ("no data", the legend's "failed cycles" and "limits") are in
// `language`.
std::string render_svg_plot(const std::vector<PlotPanel>& panels, std::string_view title,
                            std::string_view note = {}, Language language = Language::english);

// The pieces below are what render_svg_plot decides; they are public so they can be
// checked one by one.

// A value axis from lo to hi with ticks at multiples of a 1-2-5 step inside it.
struct ValueTicks {
    double lo = 0;
    double hi = 1;
    double step = 1;
    std::int64_t first = 0;  // the ticks are first*step, (first+1)*step, ..., last*step
    std::int64_t last = 1;
};

// The smallest 1-2-5 step that puts at most max_ticks ticks (and so at least two) inside
// [lo, hi]. A range without width (constant values) is widened around its value first, so
// the axis always has a span.
ValueTicks choose_value_ticks(double lo, double hi, int max_ticks);

// A tick value as plain text with '.' as the decimal separator and as many decimals as the
// step needs: (2.5, 0.5) -> "2.5", (-0.0, 1) -> "0", (1500, 500) -> "1500".
std::string format_tick_value(double value, double step);

struct TimeTick {
    std::chrono::system_clock::time_point time;
    std::string label;  // local time: "14:05:30", "14:05", "14:05:30.5"
    std::string date;   // local date "2026-12-16" where it changes from the tick before, else ""
};

// Ticks on round local times between lo and hi, as many as fit apart on an axis that many
// pixels wide. The label shows seconds for a run of minutes, tenths below a second, and
// hours and minutes for longer runs; a date goes with the first tick of each new day.
std::vector<TimeTick> choose_time_ticks(std::chrono::system_clock::time_point lo,
                                        std::chrono::system_clock::time_point hi,
                                        double axis_width);

// Text made safe for XML content and attribute values: & < > " ' escaped, control characters
// dropped, invalid UTF-8 replaced by U+FFFD.
std::string xml_escape(std::string_view text);

}  // namespace qvt::poll

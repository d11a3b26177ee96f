/*
 * Turns polled cycles into the panels and series that render_svg_plot draws, and writes the
 * chart's title and note. The PlotCollector constructor fixes the layout from the polled services;
 * add() then appends one point per cycle to each series of that cycle's service. The private
 * series_ list and the public-facing panels_ are built in the same order, and add() relies on that
 * order to find the series a value belongs to. Cycles must be added in time order, since nothing
 * here sorts the points.
 */
#include "presentation/plot_series.h"

#include <algorithm>
#include <array>
#include <optional>

namespace qvt::poll {

namespace {

bool polled(const std::vector<std::uint8_t>& services, std::uint8_t number) {
    return std::find(services.begin(), services.end(), number) != services.end();
}

// The panels in the order they are drawn.
constexpr std::array kPanels = {ChartPanel::flow, ChartPanel::volume, ChartPanel::temperature,
                                ChartPanel::density, ChartPanel::durations};

}  // namespace

// Lays out the panels once, before the first reading: a quantity gets a series when its service is
// polled, even if no value ever arrives.
PlotCollector::PlotCollector(const std::vector<std::uint8_t>& services,
                             const std::vector<Expectation>& expectations, Language language) {
    const Wording& words = wording(language);
    for (const ChartPanel panel : kPanels) {
        // The enum value is the index into the wording's title and unit arrays.
        const auto at = static_cast<std::size_t>(panel);
        PlotPanel p{std::string(words.panel_title[at]), std::string(words.panel_unit[at]), {}};
        // A totaliser's volumes are millions of litres that move by a few.
        const bool from_first = panel == ChartPanel::volume;
        if (from_first) p.quantity += words.since_first;
        for (const Quantity& q : quantities()) {
            if (q.panel != panel || !polled(services, q.service)) continue;
            // panels_.size() is the index this panel will get: it is pushed only after its series,
            // and having a series guarantees that it is pushed. The entry keeps a pointer to q, so
            // the quantity table must outlive the collector.
            series_.push_back({panels_.size(), &q, from_first, std::nullopt});
            PlotSeries series{std::string(words.legend(q.name)), {}};
            for (const Expectation& e : expectations) {
                // Limits apply to absolute readings, so they are left off series drawn as a change
                // from the first one; text expectations have no place on an axis.
                if (e.name != q.name || e.text || from_first) continue;
                // Scaled like the plotted values, so that band and line share one unit. If two
                // expectations name the same quantity, the later one wins.
                series.limit_lo = e.min * q.chart_scale;
                series.limit_hi = e.max * q.chart_scale;
            }
            p.series.push_back(std::move(series));
        }
        // Panels without a series are dropped, so the indexes in series_ count only panels that
        // are kept.
        if (!p.series.empty()) panels_.push_back(std::move(p));
    }
}

void PlotCollector::add(const CycleRecord& r) {
    // The time of the reading is the end of the reply window, when the bytes were taken.
    const SystemTime t = r.written ? r.read_at : r.sent_at;
    // Only the answer to the request says anything about the meter.
    static const DecodedReply nothing;
    const DecodedReply& reply = r.outcome == Outcome::ok ? r.reply : nothing;
    std::vector<std::size_t> index(panels_.size(), 0);  // each panel's series so far
    for (Series& s : series_) {
        // Counted before the service test below. If skipped series were not counted, a panel fed
        // by two services would get values on the wrong line.
        const std::size_t i = index[s.panel]++;
        if (s.quantity->service != r.service) continue;
        std::optional<double> value = s.quantity->plotted(reply);
        if (value && s.from_first) {
            // The first value read becomes zero: readings of 1000.5 and 1002.0 plot as 0 and 1.5.
            // A failed cycle has no value and so cannot become the base.
            if (!s.first_reading) {
                s.first_reading = *value;
                // The subtracted reading is added to the legend once, so absolute values can still
                // be worked out from the chart.
                panels_[s.panel].series[i].name += " − " + s.quantity->text(reply).value_or("");
            }
            *value -= *s.first_reading;
        }
        // Pushed even without a value: the empty point is what breaks the line at a failed cycle.
        panels_[s.panel].series[i].points.push_back({t, value});
    }
}

// Names the polled services that have no quantity on a chart panel; empty when all of them are
// charted.
std::string plot_note(const std::vector<std::uint8_t>& services, Language language) {
    const Wording& words = wording(language);
    std::vector<std::uint8_t> plain;
    for (std::uint8_t s : services) {
        const bool charted = std::any_of(
            quantities().begin(), quantities().end(),
            [&](const Quantity& q) { return q.service == s && q.panel != ChartPanel::none; });
        // A service polled twice is named once, in the order of first appearance.
        if (!charted && std::find(plain.begin(), plain.end(), s) == plain.end()) plain.push_back(s);
    }
    if (plain.empty()) return {};
    std::string note(plain.size() > 1 ? words.note_many : words.note_one);
    note += ' ';
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i > 0) note += ", ";
        note += std::to_string(plain[i]);
    }
    return note + std::string(words.nothing_to_chart);
}

// For port "COM3" and services 1 and 2 in English this gives "qvt-poll COM3: services 1, 2".
std::string plot_title(const std::string& port, const std::vector<std::uint8_t>& services,
                       Language language) {
    const Wording& words = wording(language);
    std::string title = "qvt-poll " + port + ": ";
    title += services.size() > 1 ? words.service_many : words.service_one;
    for (std::size_t i = 0; i < services.size(); ++i) {
        title += i == 0 ? " " : ", ";
        title += std::to_string(services[i]);
    }
    return title;
}

}  // namespace qvt::poll

/*
 * Sorts the readings of a run into the panels of a chart. The constructor makes panels only for
 * the polled services and remembers where each one stands; add then appends one point per series
 * for each cycle it is given. A cycle without a usable reading adds a point without a value, so
 * the series of a panel stay equally long.
 */
#include "plot_series.h"

#include <algorithm>
#include <optional>
#include <variant>

namespace qvt::poll {

namespace {

bool polled(const std::vector<std::uint8_t>& services, std::uint8_t number) {
    return std::find(services.begin(), services.end(), number) != services.end();
}

// The order of the names fixes the index that add_point takes later.
PlotPanel panel(std::string_view quantity, std::string_view unit,
                std::vector<std::string_view> series) {
    PlotPanel p{std::string(quantity), std::string(unit), {}};
    for (std::string_view name : series) p.series.push_back({std::string(name), {}});
    return p;
}

void add_point(PlotPanel& p, std::size_t series, SystemTime time, std::optional<double> value) {
    p.series[series].points.push_back({time, value});
}

}  // namespace

PlotCollector::PlotCollector(const std::vector<std::uint8_t>& services) {
    // Hands back an index, not a pointer, because the vector may move its panels as it grows.
    auto add_panel = [&](PlotPanel p) {
        panels_.push_back(std::move(p));
        return static_cast<int>(panels_.size() - 1);
    };
    // The order of these tests sets the order of the panels: services 99,100 still put the flow
    // first.
    if (polled(services, 100)) {
        flow_ = add_panel(panel(quantity::flow, quantity::flow_unit, {quantity::flow}));
    }
    if (polled(services, 101)) {
        volume_ = add_panel(panel(quantity::volume, quantity::volume_unit,
                                  {quantity::pos_volume, quantity::neg_volume,
                                   quantity::total_volume}));
    }
    if (polled(services, 99)) {
        temperature_ = add_panel(
            panel(quantity::temperature, quantity::temperature_unit, {quantity::temperature}));
        density_ =
            add_panel(panel(quantity::density, quantity::density_unit, {quantity::density}));
    }
}

void PlotCollector::add(const CycleRecord& r) {
    // The time of the reading is the end of the reply window, when the bytes were taken.
    const SystemTime t = r.written ? r.read_at : r.sent_at;
    const std::optional<double> gap;
    switch (r.service) {
        case 100: {
            // An unpolled panel has index -1, which the cast below would turn into a huge one.
            if (flow_ < 0) break;
            const auto* v = std::get_if<Service100Values>(&r.reply.values);
            std::optional<double> value = gap;
            if (v) {
                const double lph = flow_rate_value(*v);
                // 1280 l/h backwards is plotted as -1280.
                value = flow_is_positive(*v) ? lph : -lph;
            }
            add_point(panels_[static_cast<std::size_t>(flow_)], 0, t, value);
            break;
        }
        case 101: {
            if (volume_ < 0) break;
            auto& p = panels_[static_cast<std::size_t>(volume_)];
            const auto* v = std::get_if<Service101Values>(&r.reply.values);
            if (!v) {
                // Three matches the series the constructor gives the volume panel.
                for (std::size_t i = 0; i < 3; ++i) add_point(p, i, t, gap);
                break;
            }
            const double pos = pos_volume_value(*v);
            const double neg = neg_volume_value(*v);
            add_point(p, 0, t, pos);
            add_point(p, 1, t, neg);
            // The total is computed here: 500 forward and 20 back give 480.
            add_point(p, 2, t, pos - neg);
            break;
        }
        case 99: {
            // Temperature and density panels are made together, so this test covers both.
            if (temperature_ < 0) break;
            const auto* v = std::get_if<Service99Values>(&r.reply.values);
            add_point(panels_[static_cast<std::size_t>(temperature_)], 0, t,
                      v ? std::optional<double>(static_cast<double>(v->temperature)) : gap);
            add_point(panels_[static_cast<std::size_t>(density_)], 0, t,
                      v ? std::optional<double>(static_cast<double>(v->density)) : gap);
            break;
        }
        default:
            break;
    }
}

std::string plot_title(const std::string& port, const std::vector<std::uint8_t>& services) {
    std::string title = "qvt-poll " + port + ": service";
    // One service gives "service 100", two give "services 100, 101".
    if (services.size() > 1) title += 's';
    for (std::size_t i = 0; i < services.size(); ++i) {
        title += i == 0 ? " " : ", ";
        title += std::to_string(services[i]);
    }
    return title;
}

}  // namespace qvt::poll

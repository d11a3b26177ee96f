#include "presentation/plot_series.h"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

namespace qvt::poll {

namespace {

bool polled(const std::vector<std::uint8_t>& services, std::uint8_t number) {
    return std::find(services.begin(), services.end(), number) != services.end();
}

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
    auto add_panel = [&](PlotPanel p) {
        panels_.push_back(std::move(p));
        return static_cast<int>(panels_.size() - 1);
    };
    if (polled(services, 100)) {
        flow_ = add_panel(panel(quantity::flow, quantity::flow_unit, {quantity::flow}));
    }
    if (polled(services, 101)) {
        volume_ =
            add_panel(panel(quantity::volume, quantity::volume_unit,
                            {quantity::pos_volume, quantity::neg_volume, quantity::total_volume}));
    }
    if (polled(services, 99)) {
        temperature_ = add_panel(
            panel(quantity::temperature, quantity::temperature_unit, {quantity::temperature}));
        density_ = add_panel(panel(quantity::density, quantity::density_unit, {quantity::density}));
    }
    if (polled(services, 11)) {
        durations_ =
            add_panel(panel("Время работы", "ч",
                            {"Длительность интервала", "Время работы", "Сбой питания", "Ошибки"}));
    }
    if (volume_ >= 0) {
        panels_[static_cast<std::size_t>(volume_)].quantity =
            std::string(quantity::volume) + ", change since the first reading";
        volume_start_.assign(3, std::nullopt);
    }
}

void PlotCollector::add(const CycleRecord& r) {
    // The time of the reading is the end of the reply window, when the bytes were taken.
    const SystemTime t = r.written ? r.read_at : r.sent_at;
    const std::optional<double> gap;
    // Only the answer to the request says anything about the meter.
    static const DecodedReply nothing;
    const DecodedReply& reply = r.outcome == Outcome::ok ? r.reply : nothing;
    switch (r.service) {
        case 100: {
            if (flow_ < 0) break;
            const auto* v = std::get_if<Service100Values>(&reply.values);
            std::optional<double> value = gap;
            if (v) {
                const double lph = flow_rate_value(*v);
                value = flow_is_positive(*v) ? lph : -lph;
            }
            add_point(panels_[static_cast<std::size_t>(flow_)], 0, t, value);
            break;
        }
        case 101: {
            if (volume_ < 0) break;
            auto& p = panels_[static_cast<std::size_t>(volume_)];
            const auto* v = std::get_if<Service101Values>(&reply.values);
            if (!v) {
                for (std::size_t i = 0; i < 3; ++i) add_point(p, i, t, gap);
                break;
            }
            const double pos = pos_volume_value(*v);
            const double neg = neg_volume_value(*v);
            const std::array<double, 3> now = {pos, neg, pos - neg};
            if (!volume_start_[0]) {
                const std::array<std::string, 3> texts = {pos_volume_text(*v), neg_volume_text(*v),
                                                          total_volume_text(*v)};
                for (std::size_t i = 0; i < 3; ++i) {
                    volume_start_[i] = now[i];
                    p.series[i].name += " − " + texts[i];
                }
            }
            for (std::size_t i = 0; i < 3; ++i) add_point(p, i, t, now[i] - *volume_start_[i]);
            break;
        }
        case 11: {
            if (durations_ < 0) break;
            auto& p = panels_[static_cast<std::size_t>(durations_)];
            const auto* v = std::get_if<Service11Values>(&reply.values);
            const std::array<std::uint64_t, 4> secs =
                v ? std::array<std::uint64_t, 4>{v->din, v->dpr, v->dvn, v->dpo}
                  : std::array<std::uint64_t, 4>{};
            for (std::size_t i = 0; i < 4; ++i) {
                add_point(p, i, t,
                          v ? std::optional<double>(static_cast<double>(secs[i]) / 3600.0) : gap);
            }
            break;
        }
        case 99: {
            if (temperature_ < 0) break;
            const auto* v = std::get_if<Service99Values>(&reply.values);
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

std::string plot_note(const std::vector<std::uint8_t>& services) {
    std::vector<std::uint8_t> plain;
    for (std::uint8_t s : services) {
        const bool charted = s == 100 || s == 101 || s == 99 || s == 11;
        if (!charted && std::find(plain.begin(), plain.end(), s) == plain.end()) plain.push_back(s);
    }
    if (plain.empty()) return {};
    std::string note = plain.size() > 1 ? "Services " : "Service ";
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i > 0) note += ", ";
        note += std::to_string(plain[i]);
    }
    return note + ": nothing to chart (no numeric values)";
}

std::string plot_title(const std::string& port, const std::vector<std::uint8_t>& services) {
    std::string title = "qvt-poll " + port + ": service";
    if (services.size() > 1) title += 's';
    for (std::size_t i = 0; i < services.size(); ++i) {
        title += i == 0 ? " " : ", ";
        title += std::to_string(services[i]);
    }
    return title;
}

}  // namespace qvt::poll

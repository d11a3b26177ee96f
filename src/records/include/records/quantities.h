// The one table of the quantities a decoded reply gives: each one's record column, the
// service that gives it, numeric or text, how its value is taken from a reply, and where the
// chart draws it. The records' columns, the limits a run may be given and the chart's panels
// all come from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/decode.h"

namespace qvt::poll {

// The chart's panels, in the order they are drawn.
enum class ChartPanel { none, flow, volume, temperature, density, durations };

struct Quantity {
    std::string_view name;  // the column of csv and the key of jsonl
    std::uint8_t service;
    bool numeric;
    // The value as the records write it; nullopt when the reply holds none.
    std::optional<std::string> (*text)(const DecodedReply& reply);
    // The quantity whose -1 turns this one negative (the flow is judged and drawn with its
    // direction).
    std::string_view sign = {};
    ChartPanel panel = ChartPanel::none;
    // The value the chart draws (the flow with its sign, durations in hours).
    std::optional<double> (*plotted)(const DecodedReply& reply) = nullptr;
    // The chart's units per unit of the records (1/3600 for durations drawn in hours), which
    // places the quantity's limits on its panel.
    double chart_scale = 1;
};

// Every quantity, in the order of the record columns.
std::span<const Quantity> quantities();
// nullptr for a name that is none of them.
const Quantity* find_quantity(std::string_view name);

}  // namespace qvt::poll

/*
 * Turns a text list of addresses into meters, and one request into what the shared line carries
 * back. Each address gets its own model, set up once at construction with offsets taken from its
 * index. A request then goes to every model in turn; silence, a single reply or a bytewise merge
 * comes out, and the number of answers is kept for the caller. Time only passes through here: each
 * model keeps its own clock.
 */
#include "meter_bank.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>

namespace qvt::sim {

namespace {

// `whole` serves the error text only, so the message shows the full list and not the failing
// piece. The unsigned from_chars takes no sign or leading space, and the check on ptr rejects
// leftovers: "12x" stops at the x, "256" fails on range, "007" gives 7.
std::uint8_t parse_byte(std::string_view text, std::string_view whole) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end || value > 255) {
        throw std::invalid_argument("expected SKU:ADR pairs of 0-255 separated by commas, got '" +
                                    std::string(whole) + "'");
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::vector<MeterAddress> parse_meter_list(std::string_view text) {
    std::vector<MeterAddress> meters;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view item = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::size_t colon = item.find(':');
        // Empty text makes parse_byte throw, so nothing below runs without a colon. Otherwise npos
        // + 1 would wrap to 0 and "5" would be read as 5:5.
        if (colon == std::string_view::npos) parse_byte({}, text);
        const MeterAddress address{parse_byte(item.substr(0, colon), text),
                                   parse_byte(item.substr(colon + 1), text)};
        if (std::find(meters.begin(), meters.end(), address) != meters.end()) {
            throw std::invalid_argument("meter " + std::to_string(address.sku) + ":" +
                                        std::to_string(address.adr) + " given twice");
        }
        meters.push_back(address);
        // The end is tested after the item is parsed, so "1:2," still yields an empty last item
        // and is rejected, as is an empty list.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return meters;
}

Frame collide_replies(std::span<const Frame> replies) {
    Frame line;
    for (const Frame& reply : replies) {
        for (std::size_t i = 0; i < reply.size(); ++i) {
            if (i < line.size()) {
                // For example 0x2B and 0x2D at one position leave 0x29. The checksum byte is
                // merged like the rest, not recomputed.
                line[i] &= reply[i];
            } else {
                line.push_back(reply[i]);
            }
        }
    }
    return line;
}

namespace {

MeterConfig config_for(const MeterAddress& address, const LineSettings& line, std::size_t index) {
    MeterConfig config;
    config.sku = address.sku;
    config.adr = address.adr;
    const bool series = line.series || line.line_flow;
    // With the defaults and index 2, separate meters get seed 3, 1334.5 l/h, 21.0 °C and a
    // positive register of 125456789; in series only the register differs.
    config.seed = series ? line.seed : line.seed + index;
    config.line_flow = line.line_flow;
    if (line.line_flow) config.initial_flow_lph = 0.0;  // a closed valve until told
    // Apart enough that a stand's limits tell the meters from each other; in series only the
    // registers, as the water is one.
    config.initial_pos_volume += 1'000'000 * static_cast<std::uint64_t>(index);
    if (!series) {
        config.initial_flow_lph += 50.0 * static_cast<double>(index);
        config.initial_temperature_c += 0.5 * static_cast<double>(index);
    }
    return config;
}

}  // namespace

MeterBank::MeterBank(const std::vector<MeterAddress>& meters, std::uint64_t seed, SimTime start,
                     std::size_t first_index)
    : MeterBank(meters, LineSettings{seed, false, false, {}}, start, first_index) {}

MeterBank::MeterBank(const std::vector<MeterAddress>& meters, const LineSettings& line,
                     SimTime start, std::size_t first_index) {
    meters_.reserve(meters.size());
    // One flag per curve, so a second meter at the same pair keeps the default curve.
    std::vector<bool> curve_dealt(line.errors.size(), false);
    for (std::size_t i = 0; i < meters.size(); ++i) {
        MeterConfig config = config_for(meters[i], line, first_index + i);
        for (std::size_t e = 0; e < line.errors.size(); ++e) {
            const MeterError& error = line.errors[e];
            if (!curve_dealt[e] && error.sku == meters[i].sku && error.adr == meters[i].adr) {
                config.error = error.curve;
                curve_dealt[e] = true;
            }
        }
        meters_.emplace_back(config, start);
    }
}

void MeterBank::set_line_flow(double flow_lph, SimTime at) {
    for (MeterModel& meter : meters_) meter.set_line_flow(flow_lph, at);
}

std::optional<Frame> MeterBank::handle(std::span<const std::uint8_t> request, SimTime now) {
    std::vector<Frame> replies;
    for (MeterModel& meter : meters_) {
        if (auto reply = meter.handle(request, now)) replies.push_back(std::move(*reply));
    }
    // Stored before the early returns, so a request nobody answers reads as 0 and not as the
    // previous count.
    last_answers_ = replies.size();
    if (replies.empty()) return std::nullopt;
    if (replies.size() == 1) return std::move(replies.front());
    return collide_replies(replies);
}

}  // namespace qvt::sim

#include "meter_bank.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>

namespace qvt::sim {

namespace {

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
        if (colon == std::string_view::npos) parse_byte({}, text);
        const MeterAddress address{parse_byte(item.substr(0, colon), text),
                                   parse_byte(item.substr(colon + 1), text)};
        if (std::find(meters.begin(), meters.end(), address) != meters.end()) {
            throw std::invalid_argument("meter " + std::to_string(address.sku) + ":" +
                                        std::to_string(address.adr) + " given twice");
        }
        meters.push_back(address);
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
                line[i] &= reply[i];
            } else {
                line.push_back(reply[i]);
            }
        }
    }
    return line;
}

namespace {

MeterConfig config_for(const MeterAddress& address, std::uint64_t seed, std::size_t index) {
    MeterConfig config;
    config.sku = address.sku;
    config.adr = address.adr;
    config.seed = seed + index;
    // Apart enough that a stand's limits tell the meters from each other.
    config.initial_flow_lph += 50.0 * static_cast<double>(index);
    config.initial_pos_volume += 1'000'000 * static_cast<std::uint64_t>(index);
    config.initial_temperature_c += 0.5 * static_cast<double>(index);
    return config;
}

}  // namespace

MeterBank::MeterBank(const std::vector<MeterAddress>& meters, std::uint64_t seed, SimTime start,
                     std::size_t first_index) {
    meters_.reserve(meters.size());
    for (std::size_t i = 0; i < meters.size(); ++i) {
        meters_.emplace_back(config_for(meters[i], seed, first_index + i), start);
    }
}

std::optional<Frame> MeterBank::handle(std::span<const std::uint8_t> request, SimTime now) {
    std::vector<Frame> replies;
    for (MeterModel& meter : meters_) {
        if (auto reply = meter.handle(request, now)) replies.push_back(std::move(*reply));
    }
    last_answers_ = replies.size();
    if (replies.empty()) return std::nullopt;
    if (replies.size() == 1) return std::move(replies.front());
    return collide_replies(replies);
}

}  // namespace qvt::sim

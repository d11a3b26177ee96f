/*
 * Turns operator text into the numbers of a bench line and applies the meters' error curves to
 * them. Decimal fields of the command line and of the flow file pass through one strict reader,
 * and each parser then adds its own range and order checks, throwing std::invalid_argument on a
 * bad field. The point order that the parser enforces is what the curve's search relies on.
 * FlowFollower catches those exceptions and turns them into complaints, keeping the last good flow
 * and the last complaint between looks so that a caller hears only of changes.
 */
#include "bench_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace qvt::sim {
namespace {

// Empty text fails, which is why "5." and ".5" are refused as decimals.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits, then optionally a point and digits; with `signs`, one '+' or '-' first (the flow
// file takes '-' alone).
std::optional<double> read_decimal(std::string_view text, std::string_view signs) {
    std::string_view digits = text;
    if (!digits.empty() && signs.find(digits.front()) != std::string_view::npos) {
        digits.remove_prefix(1);
    }
    const std::size_t point = digits.find('.');
    // The grammar is checked before from_chars because that would also take "1e3", "inf" and
    // "nan". Only the first point splits the text, so "1.2.3" leaves "2.3" as its fraction and
    // fails.
    const bool grammar = point == std::string_view::npos ? all_digits(digits)
                                                         : all_digits(digits.substr(0, point)) &&
                                                               all_digits(digits.substr(point + 1));
    if (!grammar) return std::nullopt;
    // from_chars takes a '-' but no '+'.
    const std::string_view number = text.starts_with('+') ? text.substr(1) : text;
    double value = 0.0;
    const auto* end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, value);
    if (ec != std::errc{} || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A number as the operator wrote it: the shortest text that reads back to it.
std::string flow_text(double value) {
    char buf[32];
    // Negative zero compares equal to 0.0, so it prints as "0" and not "-0".
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value == 0.0 ? 0.0 : value);
    return ec == std::errc{} ? std::string(buf, ptr) : std::string("?");
}

// File text for a message: printable ASCII as it is, anything else as \xHH, cut when long.
std::string shown(std::string_view text) {
    constexpr std::size_t kShown = 32;
    std::string out;
    // The limit counts bytes of input, so 32 unprintable bytes still give 128 characters before
    // the dots.
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (text.size() > kShown) out += "...";
    return out;
}

std::uint8_t read_byte(std::string_view text, const std::string& why) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Leading zeros pass, so "007" is 7. The value is read into a wider type, so "256" is seen as
    // too large and does not wrap to 0.
    if (!all_digits(text) || ec != std::errc{} || ptr != end || value > 255) {
        throw std::invalid_argument(why);
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

double ErrorCurve::percent_at(double flow_lph) const {
    if (points_.empty()) return 0.0;
    const double flow = std::abs(flow_lph);
    // These two returns also keep the search below inside the points: past them the flow lies
    // strictly between the first and the last, so `above` is neither begin() nor end().
    if (flow <= points_.front().flow_lph) return points_.front().percent;
    if (flow >= points_.back().flow_lph) return points_.back().percent;
    const auto above =
        std::upper_bound(points_.begin(), points_.end(), flow,
                         [](double f, const ErrorPoint& point) { return f < point.flow_lph; });
    const ErrorPoint& a = *(above - 1);
    const ErrorPoint& b = *above;
    // b lies strictly above the flow and a at or below it, so the divisor is positive. With 100:2
    // and 300:-2, a flow of 150 gives 2 + (-4) * 50 / 200 = 1 %.
    return a.percent + (b.percent - a.percent) * (flow - a.flow_lph) / (b.flow_lph - a.flow_lph);
}

double ErrorCurve::indicated(double flow_lph) const {
    // The sign comes from the flow alone: at 1 %, -150 l/h shows as -151.5.
    return flow_lph * (1.0 + percent_at(flow_lph) / 100.0);
}

MeterError parse_meter_error(std::string_view text) {
    const std::string whole(text);
    const std::string grammar =
        "expected SKU:ADR=FLOW:PERCENT[,FLOW:PERCENT...], got '" + whole + "'";
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) throw std::invalid_argument(grammar);
    const std::string_view pair = text.substr(0, eq);
    const std::size_t colon = pair.find(':');
    if (colon == std::string_view::npos) throw std::invalid_argument(grammar);

    MeterError error;
    const std::string byte_why =
        "expected SKU:ADR of 0-255 before '=', got '" + std::string(pair) + "'";
    error.sku = read_byte(pair.substr(0, colon), byte_why);
    // Everything after the first colon belongs here, so "1:2:3" fails on "2:3".
    error.adr = read_byte(pair.substr(colon + 1), byte_why);

    std::vector<ErrorPoint> points;
    std::string_view rest = text.substr(eq + 1);
    for (;;) {
        const std::size_t comma = rest.find(',');
        // Without a comma the count is npos and the item is all that remains. A trailing comma
        // leaves an empty item, which has no colon and is refused.
        const std::string_view item = rest.substr(0, comma);
        const std::size_t sep = item.find(':');
        if (sep == std::string_view::npos) throw std::invalid_argument(grammar);
        const std::string_view flow_part = item.substr(0, sep);
        const std::string_view percent_part = item.substr(sep + 1);
        const auto flow = read_decimal(flow_part, "");
        if (!flow || *flow > kMaxLineFlowLph) {
            throw std::invalid_argument("expected a flow in l/h from 0 to 1000000, got '" +
                                        std::string(flow_part) + "'");
        }
        const auto percent = read_decimal(percent_part, "+-");
        // An error above -100 keeps the factor in indicated() positive, so a curve can neither
        // stop a meter nor turn its direction.
        if (!percent || !(*percent > -100.0 && *percent <= 100.0)) {
            throw std::invalid_argument("expected an error in % above -100 and at most 100, got '" +
                                        std::string(percent_part) + "'");
        }
        // Equal flows are refused too, since 100:1,100:2 would give one flow two errors.
        if (!points.empty() && !(*flow > points.back().flow_lph)) {
            throw std::invalid_argument("expected the flows in increasing order, got '" + whole +
                                        "'");
        }
        points.push_back({*flow, *percent});
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    error.curve = ErrorCurve(std::move(points));
    return error;
}

double parse_line_flow(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    std::string_view trimmed = text;
    const std::size_t first = trimmed.find_first_not_of(kBlanks);
    trimmed = first == std::string_view::npos ? std::string_view{} : trimmed.substr(first);
    // For blank text find_last_not_of returns npos, and npos + 1 wraps to 0, so the result stays
    // empty.
    trimmed = trimmed.substr(0, trimmed.find_last_not_of(kBlanks) + 1);
    if (trimmed.empty()) throw std::invalid_argument("empty, expected a flow in l/h");
    const auto flow = read_decimal(trimmed, "-");
    if (!flow || std::abs(*flow) > kMaxLineFlowLph) {
        throw std::invalid_argument(
            "expected a flow in l/h such as 1200 or 0, at most 1000000 "
            "either way, got '" +
            shown(trimmed) + "'");
    }
    return *flow == 0.0 ? 0.0 : *flow;  // no negative zero
}

FlowFollower::Look FlowFollower::read(std::string_view text) {
    // The program reads at most one byte past the limit, so a longer file arrives here too long
    // and is refused, where a text cut at the limit could pass for a shorter number.
    if (text.size() > kFlowFileMax) {
        return complain("more than " + std::to_string(kFlowFileMax) +
                        " bytes, expected a flow in l/h");
    }
    double flow = 0.0;
    try {
        flow = parse_line_flow(text);
    } catch (const std::invalid_argument& e) {
        return complain(e.what());
    }
    // Any good text clears the complaint, even when the flow is unchanged, so the same trouble
    // coming back later is reported again.
    last_complaint_.clear();
    // The flow starts at 0, so a first file holding "0" reports no change.
    if (flow == flow_) return {};
    flow_ = flow;
    return {flow, {}};
}

FlowFollower::Look FlowFollower::unreadable(std::string_view reason) {
    return complain(std::string(reason));
}

FlowFollower::Look FlowFollower::complain(std::string what) {
    std::string complaint =
        path_ + ": " + what + "; the line's flow stays " + flow_text(flow_) + " l/h";
    if (complaint == last_complaint_) return {};
    // Stored before the move below empties the local string.
    last_complaint_ = complaint;
    return {std::nullopt, std::move(complaint)};
}

}  // namespace qvt::sim

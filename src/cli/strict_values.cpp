/*
 * Reads numbers from the text of command-line options without leniency: signs, spaces, exponents
 * and trailing characters are turned down. The two readers answer nullopt and leave the wording to
 * their caller. take_integer joins both halves, passing a nullopt on as a UsageError that names
 * the option, the range and the text given.
 */
#include "cli/strict_values.h"

#include <algorithm>
#include <charconv>

namespace qvt::cli {

void refuse(std::string_view option, const std::string& why) {
    throw UsageError(std::string(option) + ": " + why);
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> read_integer(std::string_view text, std::uint64_t min,
                                          std::uint64_t max) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // A number too big for 64 bits arrives here through ec, so it is refused rather than wrapped.
    if (!all_digits(text) || ec != std::errc{} || ptr != end || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> read_decimal(std::string_view text) {
    const std::size_t point = text.find('.');
    // Each side of the point needs a digit: "1.5" passes, ".5", "5." and "1.2.3" do not.
    // from_chars alone would also take "1e3", "-1" or "inf".
    const bool grammar = point == std::string_view::npos ? all_digits(text)
                                                         : all_digits(text.substr(0, point)) &&
                                                               all_digits(text.substr(point + 1));
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (!grammar || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

std::string expected_integer(std::uint64_t min, std::uint64_t max, std::string_view got) {
    return "expected an integer from " + std::to_string(min) + " to " + std::to_string(max) +
           ", got '" + std::string(got) + "'";
}

std::uint64_t take_integer(std::string_view option, std::string_view text, std::uint64_t min,
                           std::uint64_t max) {
    const auto value = read_integer(text, min, max);
    // refuse always throws, so value is set below.
    if (!value) refuse(option, expected_integer(min, max, text));
    return *value;
}

}  // namespace qvt::cli

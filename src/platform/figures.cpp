/*
 * Turns doubles into text with std::to_chars and then tidies the characters. The signed and
 * trimmed forms start from fixed_figure, so they share its rounding and its "nan" and "inf";
 * russian_figure works on finished text only.
 */
#include "platform/figures.h"

#include <array>
#include <charconv>
#include <cmath>

namespace qvt {

namespace {

// "-0.00" and its like are zero.
std::string without_negative_zero(std::string text) {
    // "-0.00" loses its minus; "-0.01" keeps it, because the 1 is found.
    if (text.starts_with("-") && text.find_first_not_of("-0.") == std::string::npos) {
        text.erase(0, 1);
    }
    return text;
}

}  // namespace

std::string fixed_figure(double value, int decimals) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    // The largest double has 309 digits before the point, which leaves room for 89 decimals beside
    // the sign and point.
    std::array<char, 400> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::fixed, decimals < 0 ? 0 : decimals);
    return without_negative_zero(std::string(buf.data(), r.ptr));
}

std::string signed_figure(double value, int decimals) {
    std::string text = fixed_figure(value, decimals);
    // Judged on the rounded text: 0.004 with two decimals is "0.00" and gets no plus.
    const bool shows_zero = text.find_first_not_of("0.") == std::string::npos;
    return text.starts_with("-") || shows_zero ? text : "+" + text;
}

std::string shortest_figure(double value) {
    if (!std::isfinite(value)) return fixed_figure(value, 0);
    std::array<char, 400> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return without_negative_zero(std::string(buf.data(), r.ptr));
}

std::string trimmed_figure(double value, int most) {
    std::string text = fixed_figure(value, most);
    // Without a point the zeros are significant: "1200" must not become "12".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return without_negative_zero(text);
}

std::string russian_figure(std::string_view figure) {
    std::string out;
    for (std::size_t i = 0; i < figure.size(); ++i) {
        const char c = figure[i];
        if (c == '.') {
            // The minus of an exponent, as in "1e-07", follows a letter and stays a hyphen.
            out += ',';
        } else if (c == '-' && (i == 0 || figure[i - 1] == ' ' || figure[i - 1] == '(')) {
            out += "\u2212";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qvt

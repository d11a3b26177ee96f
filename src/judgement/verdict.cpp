/*
 * Parses limits, formats numbers and judges the statistics of one device. parse_expectation checks
 * an option's text against the known quantities and yields the limits that DeviceTally stores with
 * its statistics. judge then reads those counters and collects a reason for each thing that
 * failed; no reason means a pass. The sentences come from a VerdictWords table of functions, so
 * the judging itself holds no language.
 */
#include "judgement/verdict.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace qvt::poll {

namespace {

std::string percent_text(double percent) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, percent, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

}  // namespace

// The whole text has to be one finite number: "", "12abc", "inf" and "nan" all give nullopt, which
// add treats as a cycle without a value.
std::optional<double> parse_record_number(std::string_view text) {
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Fixed notation with three decimals guarantees a point, so stripping zeros stops there:
// "1220.000" becomes "1220." and then "1220", not "122". A tiny negative such as -0.0001 comes out
// as "-0.000", is cut to "-0" and shown as "0".
std::string format_number(double value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
    std::string out(buf, r.ptr);
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    if (out == "-0") out = "0";
    return out;
}

std::string Expectation::limits_text() const {
    if (text) return "'" + *text + "'";
    return format_number(min) + ".." + format_number(max);
}

Expectation parse_expectation(std::string_view text) {
    // Only the first '=' splits, so an expected text may contain more of them.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        throw std::invalid_argument("expected NAME=MIN..MAX or software_version=TEXT, got '" +
                                    std::string(text) + "'");
    }
    Expectation e;
    e.name = text.substr(0, eq);
    const std::string_view value = text.substr(eq + 1);
    const Quantity* q = find_quantity(e.name);
    if (q == nullptr) {
        // Named by service, as the services are numbered.
        std::vector<const Quantity*> by_service;
        for (const Quantity& k : quantities()) by_service.push_back(&k);
        // Stable, so quantities of the same service keep their order from the table.
        std::stable_sort(
            by_service.begin(), by_service.end(),
            [](const Quantity* a, const Quantity* b) { return a->service < b->service; });
        std::string known;
        for (const Quantity* k : by_service)
            known += (known.empty() ? "" : ", ") + std::string(k->name);
        throw std::invalid_argument("unknown quantity '" + e.name + "' (one of " + known + ")");
    }
    // A text is taken literally to its end, even with ".." in it, and min and max stay unused.
    if (!q->numeric) {
        if (value.empty()) throw std::invalid_argument(e.name + ": empty text");
        e.text = std::string(value);
        return e;
    }
    const std::size_t dots = value.find("..");
    const auto lo =
        dots == std::string_view::npos ? std::nullopt : parse_record_number(value.substr(0, dots));
    const auto hi =
        dots == std::string_view::npos ? std::nullopt : parse_record_number(value.substr(dots + 2));
    if (!lo || !hi) {
        throw std::invalid_argument(e.name + ": expected MIN..MAX with two numbers, got '" +
                                    std::string(value) + "'");
    }
    // Equal bounds are allowed: 5..5 admits exactly 5.
    if (*lo > *hi) {
        throw std::invalid_argument(e.name + ": the minimum " + format_number(*lo) +
                                    " is above the maximum " + format_number(*hi));
    }
    e.min = *lo;
    e.max = *hi;
    return e;
}

double QuantityStats::ok_percent() const {
    return samples == 0 ? 0.0 : 100.0 * static_cast<double>(ok) / static_cast<double>(samples);
}

std::optional<double> QuantityStats::stddev() const {
    // The divisor is ok - 1, which would be zero for a single value.
    if (!quantity || !quantity->numeric || ok < 2) return std::nullopt;
    return std::sqrt(m2 / static_cast<double>(ok - 1));
}

bool QuantityStats::pass() const {
    if (!expect) return true;
    // Limits with no value to check count as failed, matching the no_value reason in judge.
    return ok > 0 && outside == 0;
}

std::string_view Verdict::word() const {
    // pass is looked at first, so incomplete shows only once pass is cleared, as
    // DeviceTally::verdict does.
    return pass ? "PASS" : incomplete ? "INCOMPLETE" : "FAIL";
}

std::string Verdict::text() const {
    std::string out(word());
    if (!progress.empty()) out += " " + progress;
    for (std::size_t i = 0; i < reasons.size(); ++i) out += (i == 0 ? ": " : "; ") + reasons[i];
    return out;
}

const VerdictWords& english_verdict_words() {
    // The functions are matched to VerdictWords by position alone. outside and not_text have the
    // same signature, so swapping them would compile and give the wrong sentences.
    static constexpr VerdictWords kEnglish{
        [](std::uint64_t rounds, std::optional<std::uint64_t> planned) {
            if (planned) {
                return "after " + std::to_string(rounds) + " of " + std::to_string(*planned) +
                       " rounds";
            }
            return "after " + std::to_string(rounds) + (rounds == 1 ? " round" : " rounds");
        },
        [](std::string_view elapsed, std::string_view planned) {
            return ", " + std::string(elapsed) + " of " + std::string(planned) + " s";
        },
        [](std::string_view quantity, std::string_view limits) {
            return std::string(quantity) + ": no value to check against " + std::string(limits);
        },
        [](std::string_view quantity, std::uint64_t outside, std::uint64_t of,
           std::string_view limits, std::string_view worst) {
            return std::string(quantity) + ": " + std::to_string(outside) + " of " +
                   std::to_string(of) + (of == 1 ? " sample" : " samples") + " outside " +
                   std::string(limits) + ", worst " + std::string(worst);
        },
        [](std::string_view quantity, std::uint64_t outside, std::uint64_t of,
           std::string_view expected, std::string_view example) {
            return std::string(quantity) + ": " + std::to_string(outside) + " of " +
                   std::to_string(of) + (of == 1 ? " sample" : " samples") + " not " +
                   std::string(expected) + ", e.g. '" + std::string(example) + "'";
        },
        [](std::uint64_t ok, std::uint64_t cycles, std::string_view percent,
           std::string_view minimum) {
            return "ok " + std::to_string(ok) + " of " + std::to_string(cycles) + " cycles (" +
                   std::string(percent) + "%), below the minimum " + std::string(minimum) + "%";
        },
        [](std::string_view progress) { return "its port failed " + std::string(progress); },
        &open_failure_text,
    };
    return kEnglish;
}

Verdict judge(std::span<const QuantityStats> stats, std::uint64_t cycles, std::uint64_t ok,
              double min_ok_percent, const VerdictWords& words) {
    Verdict v;
    for (const QuantityStats& s : stats) {
        if (!s.expect) continue;
        const std::string_view name = s.quantity->name;
        // Comes first because outside is 0 when no value arrived, and the quantity would otherwise
        // go unreported.
        if (s.ok == 0) {
            v.reasons.push_back(words.no_value(name, s.expect->limits_text()));
        } else if (s.outside > 0 && s.expect->text) {
            v.reasons.push_back(
                words.not_text(name, s.outside, s.ok, s.expect->limits_text(), s.worst_text));
        } else if (s.outside > 0) {
            // add sets worst the first time it counts a numeric value as outside, so it has a
            // value here. The count is out of s.ok, not samples: with 50 polls of which 2 gave
            // nothing, it reads "3 of 48 samples".
            v.reasons.push_back(words.outside(name, s.outside, s.ok, s.expect->limits_text(),
                                              format_number(*s.worst)));
        }
    }
    const double percent =
        cycles == 0 ? 0.0 : 100.0 * static_cast<double>(ok) / static_cast<double>(cycles);
    // Compared by multiplying, so the rounded percentage plays no part: 9999 of 10000 against a
    // minimum of 100 falls short (999900 < 1000000) although its text shows 100.0. No cycles at
    // all is not enough, even for a minimum of 0.
    const bool enough = cycles > 0 && static_cast<double>(ok) * 100.0 >=
                                          min_ok_percent * static_cast<double>(cycles);
    if (!enough) {
        v.reasons.push_back(
            words.few_ok(ok, cycles, percent_text(percent), format_number(min_ok_percent)));
    }
    v.pass = v.reasons.empty();
    return v;
}

}  // namespace qvt::poll

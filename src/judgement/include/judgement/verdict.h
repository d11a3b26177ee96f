// A test stand's judgement of one device: the limits a run is given (--expect, --min-ok), what
// its records showed for each quantity, and PASS or FAIL with every reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "polling/cycle_record.h"
#include "polling/open_failure.h"
#include "records/quantities.h"

namespace qvt::poll {

// --expect NAME=MIN..MAX (inclusive, a numeric quantity) or --expect software_version=TEXT.
struct Expectation {
    std::string name;
    double min = 0;
    double max = 0;
    std::optional<std::string> text;  // set for a text quantity

    bool admits(double value) const { return value >= min && value <= max; }
    // "1180..1220" or "'217.00.3.14'", as the reasons and the report show it.
    std::string limits_text() const;
};

// Throws std::invalid_argument with a one-line reason.
Expectation parse_expectation(std::string_view text);

// A number of the records ("1234.5", "-1.25"), or nullopt for anything else.
std::optional<double> parse_record_number(std::string_view text);

// A number for a person: up to three decimals, trailing zeros dropped, never localised.
std::string format_number(double value);

// What the samples of one quantity of one device showed, gathered as the run goes (constant
// memory however long it runs).
struct QuantityStats {
    const Quantity* quantity = nullptr;
    std::uint64_t samples = 0;  // cycles of the quantity's service
    std::uint64_t ok = 0;       // ...that gave a value
    double min = 0;
    double max = 0;
    double mean = 0;
    double m2 = 0;           // sum of squared distances from the mean (Welford)
    std::string first_text;  // a text quantity: the first value seen
    std::string last_text;
    bool text_varies = false;

    std::optional<Expectation> expect;
    std::uint64_t outside = 0;    // samples with a value outside the limits
    std::optional<double> worst;  // the value farthest outside
    std::string worst_text;       // a text quantity: the first value that differed

    double ok_percent() const;
    std::optional<double> stddev() const;  // sample standard deviation; nullopt below 2 values
    bool pass() const;                     // within its limits (true when it has none)
};

// The judgement of one device. A device whose run was stopped before its planned end is
// INCOMPLETE unless what it did show already fails it.
struct Verdict {
    bool pass = true;
    bool incomplete = false;
    std::string progress;              // "after 7 of 50 rounds" when the run was cut short
    std::vector<std::string> reasons;  // one line for each thing that failed

    std::string_view word() const;  // PASS, FAIL or INCOMPLETE
    // "PASS", "INCOMPLETE after 7 of 50 rounds", "FAIL: REASON; REASON"
    std::string text() const;
};

// The words of a verdict's reasons and of how far a run got: English for the console and the
// summary files (english_verdict_words), a report's own language for the report.
struct VerdictWords {
    // "after 7 of 50 rounds"; without a plan of rounds "after 7 rounds".
    std::string (*after_rounds)(std::uint64_t rounds, std::optional<std::uint64_t> planned);
    // ", 12 of 60 s", after after_rounds for a run by duration.
    std::string (*of_seconds)(std::string_view elapsed, std::string_view planned);
    std::string (*no_value)(std::string_view quantity, std::string_view limits);
    std::string (*outside)(std::string_view quantity, std::uint64_t outside, std::uint64_t of,
                           std::string_view limits, std::string_view worst);
    std::string (*not_text)(std::string_view quantity, std::uint64_t outside, std::uint64_t of,
                            std::string_view expected, std::string_view example);
    std::string (*few_ok)(std::uint64_t ok, std::uint64_t cycles, std::string_view percent,
                          std::string_view minimum);
    std::string (*port_failed)(std::string_view progress);
    // "cannot open PORT: REASON", the system's reason as it is.
    std::string (*cannot_open)(std::string_view port, const OpenFailure& why);
};
const VerdictWords& english_verdict_words();

// Each quantity outside its limits, a quantity with limits and no value to check, and an ok
// ratio below `min_ok_percent` of all cycles.
Verdict judge(std::span<const QuantityStats> stats, std::uint64_t cycles, std::uint64_t ok,
              double min_ok_percent, const VerdictWords& words = english_verdict_words());

}  // namespace qvt::poll

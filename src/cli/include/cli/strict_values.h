// The values of a tool's command line: one grammar for every number, decimal digits and
// nothing else (no sign, blanks or exponent), a fraction after one '.' where an option takes
// one; and the usage error that names the option it refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvt::cli {

// A command line that cannot be used; what() is one line, "OPTION: WHY" where an option is to
// blame.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws UsageError("OPTION: WHY").
[[noreturn]] void refuse(std::string_view option, const std::string& why);

// Decimal digits 0-9 and nothing else, at least one.
bool all_digits(std::string_view text);

// A whole number from `min` to `max` in the one grammar; nullopt for anything else.
std::optional<std::uint64_t> read_integer(std::string_view text, std::uint64_t min,
                                          std::uint64_t max);

// Digits, or digits, one '.' and digits ("12", "0.25"; not ".5", "1.", "1e3", "-1"); nullopt
// for anything else. The caller checks the range.
std::optional<double> read_decimal(std::string_view text);

// "expected an integer from MIN to MAX, got 'TEXT'"
std::string expected_integer(std::uint64_t min, std::uint64_t max, std::string_view got);

// read_integer, or a refusal that names `option` with expected_integer's words.
std::uint64_t take_integer(std::string_view option, std::string_view text, std::uint64_t min,
                           std::uint64_t max);

}  // namespace qvt::cli

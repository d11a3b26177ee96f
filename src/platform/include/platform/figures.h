// Numbers as text in one place. A figure that a program or a file reads (a command's argument,
// a stored reason, a record) is written here with std::to_chars: the same on every machine
// whatever the process's locale. A figure a person reads in Russian takes the decimal comma
// and a true minus from `russian_figure`, on top of the same digits.
#pragma once

#include <string>
#include <string_view>

namespace qvt {

// `decimals` places, rounded to the nearest (an exact tie to even, as to_chars does); never
// "-0.00".
std::string fixed_figure(double value, int decimals);

// The same with "+" before a value that shows as positive ("+0.80", "0.00", "-1.70").
std::string signed_figure(double value, int decimals);

// The shortest text that reads back as `value` ("1200", "0.5", "1800.25").
std::string shortest_figure(double value);

// Up to `most` decimals, trailing zeros dropped ("1200", "312.5", "0.125").
std::string trimmed_figure(double value, int most);

// A figure written by the functions above, for a Russian reader: the decimal comma, and
// U+2212 for a leading minus.
std::string russian_figure(std::string_view figure);

}  // namespace qvt

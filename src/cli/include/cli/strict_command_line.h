// The strict rules every tool's command line follows, over CLI11, which reads some forms more
// loosely: each option at most once (a second value would silently replace the first), a flag
// takes no value ("--log=1"), a short option stands alone ("-hx" is not -h and -x), and
// anything unknown is refused. A refusal is one line that names the option; the values' one
// grammar is cli/strict_values.h.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "cli/strict_values.h"

namespace qvt::cli {

// What "--name=" with nothing after the '=' is: an empty value, refused or taken as the
// option's checks decide, or no value at all ("NAME: missing value").
enum class EmptyAfterEquals { empty_value, missing_value };

// An application set up for parse_strictly: no help flag of CLI11's own (each tool prints its
// own usage text) and unknown arguments kept for parse_strictly to refuse in its own words.
void make_strict(CLI::App& app);

// Reads `args` (those after the program's name) with `app`'s options under the rules above;
// the values' own checks are the application's (validators, or the caller's after this).
// A value option takes the next argument as its value whatever it looks like, or the text
// after '=' ("--sku 3", "--sku=3"). Throws UsageError: "NAME: takes no value", "NAME: missing
// value", "unknown option 'ARG'" (also for "-hx", "-h=1" and an argument that is no option),
// or CLI11's own words for a value its validator refused ("NAME: WHY").
void parse_strictly(CLI::App& app, std::span<const std::string_view> args,
                    EmptyAfterEquals empty = EmptyAfterEquals::empty_value);

// Each option parse_strictly read, in the order given, with its value ("" for a flag's). An
// option given again that is none of `lists` is refused ("NAME: given more than once") when
// its turn comes, so what `each` refuses of the options before it is said first.
void for_each_given(
    const CLI::App& app, std::span<const std::string_view> lists,
    const std::function<void(const std::string& name, const std::string& value)>& each);

// for_each_given with nothing to do but refuse an option given twice.
void refuse_repeats(const CLI::App& app, std::span<const std::string_view> lists = {});

}  // namespace qvt::cli

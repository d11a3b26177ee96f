// qvt-poll's command line: what to poll, how often, for how long, and where the records go.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/strict_values.h"
#include "protocol/reply_frame.h"
#include "protocol/request.h"
#include "records/record_format.h"
#include "session/request_cycle.h"
#include "stand_options.h"

namespace qvt::poll {

struct PollOptions {
    std::string port;
    std::vector<std::uint8_t> services;  // one round: one cycle of each, in this order
    FieldTexts fields;                   // the window's defaults unless given
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds window = reply_window;  // the meter's own by default
    ChecksumRule checksum = ChecksumRule::required;
    std::optional<std::uint64_t> count;                 // rounds
    std::optional<std::chrono::milliseconds> duration;  // no round starts after it
    Format format = Format::text;
    CsvStyle csv_style;  // of the csv records and the csv summary
    bool csv_style_given = false;
    std::string output;  // empty: standard output
    std::string plot;    // empty: no chart
    std::string lang;    // the chart's and the report's: "en", "ru"; empty: from the locale
    bool reconnect = false;
    bool log = false;
    bool help = false;
    bool version = false;
    StandOptions stand;  // several devices, the scan, limits, summary and report
};

// A command line that cannot be used; what() is one line that names the option.
using UsageError = cli::UsageError;

// Reads the arguments after the program name. Options take their value as the next argument
// or after '=' (--sku 3, --sku=3); each is given at most once, but for the lists --device and
// --expect. The field options go through the window's own conversion
// and range check, whether or not the polled services read them. Throws UsageError.
PollOptions parse_options(std::span<const std::string_view> args);

std::string_view usage_text();

}  // namespace qvt::poll

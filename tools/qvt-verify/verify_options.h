// qvt-verify's command line: the plan, the meters and the reference, the valve, who and where,
// the store and the certificates; or the history of one meter.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/strict_values.h"
#include "verification_run/bench_line.h"

namespace qvt::verify {

struct DeviceOption {
    MeterAddress address;
    std::string serial;  // as clean_serial keeps it; empty: asked on the terminal
};

struct VerifyOptions {
    std::string plan;
    std::vector<DeviceOption> devices;
    std::optional<MeterAddress> reference;  // nullopt with reference_typed
    std::string reference_serial;           // empty: not given
    bool reference_typed = false;
    std::string valve;  // the valve program; empty: the operator is asked
    std::string station;
    std::string operator_name;
    std::string db;            // a file or a server (results::names_server); empty: the
                               // user's default store
    std::string local_db;      // with a server: the stand's own store; empty: the default
    std::string certificates;  // empty: none written
    std::string lang;          // "en" or "ru"; empty: from the locale
    std::string history;       // a serial: print its history and end
    bool sync = false;         // send what the server has not yet got and end
    bool help = false;
    bool version = false;
};

// A command line that cannot be used; what() is one line that names the option.
using UsageError = cli::UsageError;

// "PORT@SKU:ADR" (SKU and ADR 0 to 255); nullopt when it is not one.
std::optional<MeterAddress> parse_address(std::string_view text);

// Reads the arguments after the program name by the tools' strict rules (cli/): a value as
// the next argument or after '=', each option at most once but --device, nothing unknown.
// Throws UsageError.
VerifyOptions parse_options(std::span<const std::string_view> args);

std::string_view usage_text();

}  // namespace qvt::verify

// The test stand's part of qvt-poll's command line: several devices (--device), the scan
// (--scan with ranges in --sku/--adr), limits and the verdict (--expect, --min-ok), and the
// summary and report files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judgement/summary.h"
#include "judgement/verdict.h"
#include "polling/poll_plan.h"

namespace qvt::poll {

struct PollOptions;

struct StandOptions {
    std::vector<std::string> device_args;  // --device as given, resolved into `devices`
    std::vector<DeviceSpec> devices;       // every device of the run (--port alone: one)
    std::vector<std::string> expect_args;  // --expect as given, for the report
    std::vector<Expectation> expectations;
    double min_ok_percent = 100;
    std::string summary;  // --summary FILE (.csv or .json)
    SummaryFormat summary_format = SummaryFormat::csv;
    std::string report;  // --report FILE.html
    bool scan = false;
    std::optional<ByteRange> sku_range;  // --sku A-B (a scan)
    std::optional<ByteRange> adr_range;
    bool sku_given = false;
    bool adr_given = false;
    bool min_ok_given = false;
};

// "A-B" with 0 <= A <= B <= 255. Throws std::invalid_argument.
ByteRange parse_byte_range(std::string_view text);

// Whether `text` is meant as a range ("3-7"), not a field value.
bool looks_like_range(std::string_view text);

// PORT or PORT@SKU:ADR; a port without a pair takes `default_pair`. The pair follows the last
// '@', so a port whose name holds '@' is given with its pair. Throws std::invalid_argument.
DeviceSpec parse_device(std::string_view text, std::uint8_t default_sku, std::uint8_t default_adr);

// Whether `name` is one of the stand's options that take a value, and taking it. Throws
// UsageError.
bool is_stand_option(std::string_view name);
void take_stand_option(std::string_view name, std::string_view value, StandOptions& stand);

// After every option is read: resolves the devices and checks what the stand's options need
// of the others. Throws UsageError.
void check_stand_options(PollOptions& options, bool have_port);

}  // namespace qvt::poll

// What a run amounts to, per device: its cycles, each quantity's statistics and limits, the
// failed cycles, and the verdict; shown as a table on the error output and written as CSV or
// JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cycle_record.h"
#include "verdict.h"

namespace qvt::poll {

// A failed cycle, as the report lists it.
struct FailedCycle {
    std::string time;
    std::uint8_t service = 0;
    std::string outcome;
    std::string error;  // the record's error text, or its reply in hex
};

class DeviceTally {
  public:
    // How many failed cycles are kept for the report; the rest are only counted.
    static constexpr std::size_t kKeptFailures = 50;

    // The quantities of `services` (in that order), with the expectations that name them.
    DeviceTally(std::string port, std::string device, const std::vector<std::uint8_t>& services,
                const std::vector<Expectation>& expectations);

    // One cycle: its service, whether it decoded, and its record's columns.
    void add(std::uint8_t service, bool ok, const std::vector<RecordField>& fields);
    void add(const CycleRecord& record);

    const std::string& port() const { return port_; }
    const std::string& device() const { return device_; }  // "SKU:ADR"
    std::uint64_t cycles() const { return cycles_; }
    std::uint64_t ok() const { return ok_; }
    const std::vector<QuantityStats>& stats() const { return stats_; }
    const std::vector<FailedCycle>& failures() const { return failures_; }
    std::uint64_t failure_count() const { return cycles_ - ok_; }
    // The value a text quantity showed first ("" when none), e.g. the software version.
    std::string text_of(std::string_view quantity) const;

    Verdict verdict(double min_ok_percent) const;

  private:
    std::string port_;
    std::string device_;
    std::uint64_t cycles_ = 0;
    std::uint64_t ok_ = 0;
    std::vector<QuantityStats> stats_;
    std::vector<FailedCycle> failures_;
};

// The table for the error output: a row per device and quantity, then each device's verdict
// with its reasons.
std::string summary_table(const std::vector<DeviceTally>& devices, double min_ok_percent);

// A row per device and quantity (a device with no quantity gets one row of its own), with the
// device's verdict and reasons on every row.
std::string summary_csv(const std::vector<DeviceTally>& devices, double min_ok_percent,
                        std::string_view eol);

// {"min_ok_percent":..,"devices":[{"port","device","cycles","ok","ok_percent","verdict",
// "reasons":[..],"quantities":[{..}]}]}
std::string summary_json(const std::vector<DeviceTally>& devices, double min_ok_percent,
                         std::string_view eol);

}  // namespace qvt::poll

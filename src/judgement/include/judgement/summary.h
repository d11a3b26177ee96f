// What a run amounts to, per device: its cycles, each quantity's statistics and limits, the
// failed cycles, and the verdict; shown as a table on the error output and written as CSV or
// JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judgement/verdict.h"
#include "polling/cycle_record.h"
#include "polling/stand_poll.h"
#include "records/record_format.h"

namespace qvt::poll {

// The run a summary and a report are of: what was asked and how far it got.
struct StandRun {
    std::string program;  // "qvt-poll 0.1.0"
    std::string start;    // times as the records show them
    std::string end;
    std::vector<std::string> ports;
    std::vector<std::string> services;  // "100", "101"
    std::vector<std::string> limits;    // "flow_l_h=1180..1220", as given
    double min_ok_percent = 100;
    std::optional<std::uint64_t> planned_rounds;  // --count
    std::optional<double> planned_seconds;        // --duration
    std::uint64_t rounds = 0;                     // the most rounds a port went through
    bool interrupted = false;                     // stopped before its planned end
};

// How far short of its plan a run of `rounds` rounds ended: "after 7 of 50 rounds", or for a
// run by duration "after 7 rounds" and, given how long it ran, ", 12 of 60 s".
std::string progress_text(std::uint64_t rounds, const StandRun& run,
                          std::optional<double> elapsed_seconds = std::nullopt,
                          const VerdictWords& words = english_verdict_words());

// A failed cycle, as the report lists it.
struct FailedCycle {
    std::string time;
    std::uint8_t service = 0;
    std::string outcome;
    std::string error;  // the record's error text, or its reply in hex
    std::string reply;  // its reply in hex ("" for none)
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

    // A reason of the device's own that fails it whatever its cycles showed (its port could
    // not be opened, or failed before the run's end), in the words a verdict is given in.
    using Wording = std::function<std::string(const VerdictWords&)>;
    void fail(Wording reason) { own_reasons_.push_back(std::move(reason)); }
    void fail(std::string reason) {
        fail([reason = std::move(reason)](const VerdictWords&) { return reason; });
    }
    // The rounds its port went through; `short_of_plan` ("after 7 of 50 rounds") when a stop
    // ended them before the planned end, which keeps the device from passing.
    void set_rounds(std::uint64_t rounds, Wording short_of_plan = {});
    void set_rounds(std::uint64_t rounds, std::string short_of_plan);
    std::uint64_t rounds() const { return rounds_; }

    Verdict verdict(double min_ok_percent,
                    const VerdictWords& words = english_verdict_words()) const;

  private:
    std::string port_;
    std::string device_;
    std::uint64_t cycles_ = 0;
    std::uint64_t ok_ = 0;
    std::vector<QuantityStats> stats_;
    std::vector<FailedCycle> failures_;
    std::vector<Wording> own_reasons_;
    std::uint64_t rounds_ = 0;
    Wording short_of_plan_;
};

// Closes each device's tally with how far its port got in `outcome`: its rounds, short of
// the plan when a stop ended them ("after 7 of 50 rounds"), and a reason of its own when its
// port could not be opened ("cannot open PORT: REASON") or failed before the end.
void settle_tallies(std::vector<DeviceTally>& devices, const StandOutcome& outcome,
                    const StandRun& run);

// The run's verdict, from its devices': PASS when every device passed (a run of no devices
// has nothing that passed), INCOMPLETE when none failed and some were not polled to the
// end, FAIL otherwise.
struct RunVerdict {
    std::string_view word = "FAIL";  // PASS, FAIL or INCOMPLETE
    std::size_t devices = 0;
    std::size_t failed = 0;
    std::size_t incomplete = 0;
    std::vector<Verdict> verdicts;  // each device's, in order

    bool pass() const { return word == "PASS"; }
};
RunVerdict judge_run(const std::vector<DeviceTally>& devices, double min_ok_percent,
                     const VerdictWords& words = english_verdict_words());

// The table for the error output: a row per device and quantity, then each device's verdict
// with its reasons.
std::string summary_table(const std::vector<DeviceTally>& devices, double min_ok_percent);

// A row per device and quantity (a device with no quantity gets one row of its own), with the
// device's verdict, reasons and rounds, and the run's facts, on every row; in `style`, whose
// decimal mark goes into the numeric columns only.
std::string summary_csv(const StandRun& run, const std::vector<DeviceTally>& devices,
                        std::string_view eol, const CsvStyle& style = kStandardCsv);

// The forms a summary file takes.
enum class SummaryFormat { csv, json };

// {"program","start","end","ports","services","limits","min_ok_percent","planned_rounds",
// "planned_duration_s","rounds","interrupted","devices":[{"port","device","cycles","ok",
// "ok_percent","rounds","verdict","progress","reasons":[..],"quantities":[{..}]}]}
std::string summary_json(const StandRun& run, const std::vector<DeviceTally>& devices,
                         std::string_view eol);

}  // namespace qvt::poll

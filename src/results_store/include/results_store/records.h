// What the results store keeps of a verification run, in its own plain records: the run,
// its meters, each point's results with the register readings they came from, and a meter's
// history. A verification front end maps its own results to these; a store keeps them as
// given.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::results {

// Times are UTC, to the millisecond (what the store keeps).
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

enum class RunStatus { Open, Finished, Aborted };

// A meter's or a point's verdict. Void: the measurement does not count (the software
// version changed, the flow left its tolerance, the reference was lost). NoResult: the meter
// gave no figure (it stopped answering, a register went backwards), with the reason.
enum class Verdict { Pass, Fail, Inconclusive, Void, NoResult };

// The texts the store keeps ("open", "finished", "aborted"; "pass", "fail", "inconclusive",
// "void", "no_result") and back; nullopt for any other text.
std::string_view to_text(RunStatus status);
std::string_view to_text(Verdict verdict);
std::optional<RunStatus> run_status_from_text(std::string_view text);
std::optional<Verdict> verdict_from_text(std::string_view text);

// Whether a verdict comes with the figures of a measurement (pass, fail, inconclusive).
bool has_figures(Verdict verdict);

// A run, as begun at the stand. `run_id` is made there (new_run_id) and names the run in
// every store, so that a run sent twice is kept once.
struct RunRecord {
    std::string run_id;
    std::string station;
    std::string operator_name;
    std::string plan_name;
    std::string plan_text;      // the plan file, as read
    std::string method;         // "standing" or "flying"
    std::string decision_rule;  // "simple" or "guarded"
    std::string register_name;  // "total" or "positive"
    std::string reference;      // what the reference was: "PORT@SKU:ADR", "typed", ...
    std::string program_version;
    TimePoint started_at{};
    // Set when the run is finished or aborted, but for a run that a history reader shows
    // aborted because its program is gone: its end is not known until the next writer's
    // opening stores it (SqliteResultsStore::history).
    std::optional<TimePoint> ended_at;
    RunStatus status = RunStatus::Open;
    std::string end_reason;  // why an aborted run ended
};

// A meter of a run. `meter_no` is its place in the run, from 1 (0 names the reference in
// register readings). The verdict is set when the run is finished.
struct MeterRecord {
    int meter_no = 0;
    std::string serial;
    std::string port;
    std::uint8_t sku = 0;
    std::uint8_t adr = 0;
    std::string software_version_start;
    std::optional<std::string> software_version_end;
    std::optional<Verdict> verdict;
    std::string reason;  // why the verdict is not a pass, or empty
};

// One meter's result at one point. A pass, fail or inconclusive has every figure
// (has_figures); a void point or one without result has its reason, and may keep what was
// measured (the mean flow that left its tolerance).
struct PointResult {
    int meter_no = 0;
    double nominal_flow_l_h = 0;
    double mpe_percent = 0;
    std::optional<double> mean_flow_l_h;
    std::optional<double> v_ref_l;
    std::optional<double> v_meter_l;
    std::optional<double> error_percent;        // E
    std::optional<double> uncertainty_percent;  // U, k = 2
    Verdict verdict = Verdict::NoResult;
    std::string reason;
};

// A register as read during a point: whose (meter_no; 0 is the reference), which reading of
// the point ("start", "end", ...), its value in litres and when it was read.
struct RegisterReading {
    int meter_no = 0;
    std::string which;
    double value_l = 0;
    TimePoint read_at{};
};

// Everything of one measurement of a point, for every meter: stored whole or not at all.
// `point_index` is the plan's point (from 0); `repeat` numbers the measurements of that point
// in the run (from 1, a measurement made again takes the next number).
struct PointRecord {
    int point_index = 0;
    int repeat = 1;
    std::vector<PointResult> results;
    std::vector<RegisterReading> readings;
};

// How a meter's run ended, given when the run is finished.
struct MeterOutcome {
    int meter_no = 0;
    Verdict verdict = Verdict::NoResult;
    std::string reason;
    std::optional<std::string> software_version_end;
};

// One run of a meter, as its history shows it: the run (without the plan's text), the meter
// in it, and its point results in the order of point and repeat.
struct HistoryEntry {
    RunRecord run;
    MeterRecord meter;
    struct Point {
        int point_index = 0;
        int repeat = 1;
        PointResult result;
    };
    std::vector<Point> points;
    // The certificate files this stand wrote of the meter in this run, where it wrote them
    // (from the stand's own store only: a path means something on its own stand).
    std::vector<std::string> certificates;
};

// A fresh run id: a random (version 4) UUID in its 36-character text form.
std::string new_run_id();

// A time as the store writes it, "2026-12-16T18:04:05.123Z", and back; nullopt for a text
// that is not one.
std::string utc_text(TimePoint time);
std::optional<TimePoint> utc_from_text(std::string_view text);

}  // namespace qvt::results

// What a verification works with: the plan, the meters and their readings, and the results
// per point, per meter and per run. Plain values, shared by the procedure, the store and the
// certificates; the arithmetic on them is verification/arithmetic.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verification/reason.h"

namespace qvt::verify {

// Standing start and stop (registers read with the line stopped) or flying (read while the
// flow runs, each reading brought to one common instant).
enum class Method { standing, flying };
// The volume register compared: service 101's total or its positive volume.
enum class Register { total, positive };
// Simple acceptance (|E| <= MPE) or guarded (|E| + U <= MPE; |E| - U > MPE fails; between
// the two is inconclusive).
enum class Decision { simple, guarded };

// The words of the plan file ("standing", "total", "guarded"), also for the store and logs.
std::string_view method_name(Method method);
std::string_view register_name(Register reg);
std::string_view decision_name(Decision decision);

// One flow rate of a plan.
struct PlanPoint {
    double flow_l_h = 0;                 // nominal flow
    double volume_l = 0;                 // volume to pass
    double flow_tolerance_percent = 10;  // the mean flow must be within this of flow_l_h
    int repeats = 1;                     // runs of the point that count, each with a result
    int retries = 1;                     // further runs for a run voided by its flow or reference
    double mpe_percent = 0;              // the plan's mpe_percent unless the point has its own
    int line = 0;                        // where the point's [[point]] stands in the file
};

struct Plan {
    std::string name;
    Method method = Method::standing;
    Register reg = Register::total;
    Decision decision = Decision::simple;
    double reference_uncertainty_percent = 0;  // expanded (k = 2), as a calibration states it
    double zero_flow_l_h = 1.0;                // standing: at or below this the line is stopped
    double valve_timeout_s = 60;  // each open or close of a valve command, before it is ended
    std::vector<PlanPoint> points;
};

// A meter on the line: the one under test or a reference meter.
struct MeterIdentity {
    std::string port;
    std::uint8_t sku = 0;
    std::uint8_t adr = 0;
    std::string serial;
    std::string version_at_start;  // service 1 before the first point
    std::string version_at_end;    // ...and after the last; a change voids the run
};

// One register reading. The time stamp is the middle of the window between sending the
// request and receiving its reply: the meter took the value somewhere in that window.
struct Reading {
    double litres = 0;
    double time_s = 0;    // seconds on a monotonic clock (any origin common to the run)
    double window_s = 0;  // request sent to reply received
    // The meter's flow read with it (service 100); flying readings without it are brought to
    // the common instant with the meter's mean flow over the point.
    std::optional<double> flow_l_h;
};

// A meter's start and end reading of one run of a point, or why it has none.
struct MeterReadings {
    std::optional<Reading> start;
    std::optional<Reading> end;
    std::optional<Reason> missing;  // set when a reading is missing (start_reading, ...)
};

enum class PointVerdict { pass, fail, inconclusive, no_result };
std::string_view point_verdict_name(PointVerdict verdict);  // "pass", "fail", ...

// A meter's verdict over a run. no_result: the bench could not measure it (the reference was
// lost, the valve failed or timed out, the flow stayed out of tolerance, the meter was
// silent); aborted: the run was stopped. Neither is a fail.
enum class Verdict { pass, fail, inconclusive, no_result, aborted };
std::string_view verdict_name(Verdict verdict);  // "pass", "fail", "inconclusive", ...

// One run of one point for one meter. A point without an error figure (a register that went
// backwards or jumped: fail; a missing reading, a voided run: no_result) says why in reason.
// E and U are the stated figures (arithmetic.h, state_figures): what every page prints and
// what the verdict was decided on.
struct PointResult {
    int point_index = 0;  // into Plan::points
    int repeat = 0;       // 0-based run of the point that counted
    double nominal_flow_l_h = 0;
    double mean_flow_l_h = 0;  // of the reference's volume over the flow's time
    std::optional<double> v_ref_l;
    std::optional<double> v_meter_l;
    std::optional<double> error_percent;        // E
    std::optional<double> uncertainty_percent;  // U (k = 2) of E
    double mpe_percent = 0;
    PointVerdict verdict = PointVerdict::no_result;
    std::optional<Reason> reason;
    MeterReadings readings;  // the meter's own, as read (kept with the result)
};

struct MeterVerdict {
    Verdict value = Verdict::no_result;
    std::vector<Reason> reasons;  // one for each point or check that did not pass, or why none
    bool passed() const { return value == Verdict::pass; }
};

struct MeterResult {
    MeterIdentity identity;
    std::vector<PointResult> points;
    MeterVerdict verdict;
};

// Where V_ref comes from: a meter of this protocol on the line, or volumes the operator types
// (a tank or a scale).
struct Reference {
    bool typed = false;
    MeterIdentity meter;  // when not typed; its serial as the operator gave it (may be empty)
};

enum class RunStatus { running, finished, aborted };

struct Run {
    Plan plan;
    std::string plan_file;
    Reference reference;
    std::string station;
    std::string operator_name;
    std::string program_version;
    std::chrono::system_clock::time_point started{};
    std::optional<std::chrono::system_clock::time_point> finished;
    RunStatus status = RunStatus::running;
    std::optional<Reason> end_reason;  // why an aborted run ended
    std::vector<MeterResult> meters;
};

// A serial number as it is kept and compared everywhere: without the spaces, tabs and line
// ends around it (a scanner may send them); two serials name the same meter when the kept
// texts are equal, letter case included.
std::string clean_serial(std::string_view typed);

}  // namespace qvt::verify

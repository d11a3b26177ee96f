// The arithmetic of a verification, as plain functions: a meter's error against the
// reference, its expanded uncertainty from the budget, the decision rules, the checks of a
// register and of the flow (a meter's verdict is verification/verdict.h's). docs/verification.md
// gives the model and worked numbers, which the tests hold the code to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "verification/model.h"

namespace qvt::verify {

// A volume register steps in 0.01 L (service 101).
inline constexpr double kRegisterResolutionL = 0.01;
// A point's volume must let the registers' resolution alone take no more than this share
// of its MPE (expanded, both a meter under test and a reference meter).
inline constexpr double kResolutionShareOfMpe = 1.0 / 3.0;

// The expanded uncertainty (k = 2), in % of `volume_l`, that the resolution of two
// registers, each read at the start and the end, gives a volume.
double resolution_uncertainty_percent(double volume_l);

// The least volume at which the registers' resolution decides at `mpe_percent`:
// resolution_uncertainty_percent(volume) <= kResolutionShareOfMpe * mpe_percent.
double minimum_volume_l(double mpe_percent);

// Figures closer than this (in %) count as equal when a decision compares them, so that a
// meter exactly at its MPE is not failed by the last bit of a floating-point quotient.
inline constexpr double kDecisionSlackPercent = 1e-9;
// A register that moved more than this many times what the point's highest admitted flow
// passes in the time between its readings has jumped.
inline constexpr double kJumpFlowFactor = 2.0;

// E = (V_meter - V_ref) / V_ref * 100 %.
double error_percent(double v_meter_l, double v_ref_l);

// A reading brought to the instant t0_s through the meter's flow: V(t0) = V(t) + Q * (t0 - t).
double volume_at(const Reading& reading, double flow_l_h, double t0_s);

// The standard uncertainty of a reading's time stamp: the meter took its value anywhere in
// the window, evenly, so window / sqrt(12).
double time_stamp_u_s(double window_s);

// The mean flow of a volume passed in `seconds`, in l/h.
double mean_flow_l_h(double volume_l, double seconds);

// Whether a mean flow is within the point's tolerance of its nominal flow (inclusive).
bool flow_within_tolerance(double mean_flow_l_h, const PlanPoint& point);

// The most a register may move between two readings of a point: kJumpFlowFactor times the
// point's highest admitted flow, over the time between the readings widened by half of each
// window, and one step of each reading.
double most_plausible_volume_l(const PlanPoint& point, const Reading& start, const Reading& end);

// Why a register's two readings cannot give a volume (it went backwards, or it jumped:
// moved more than most_plausible_volume_l), or nullopt when they can.
std::optional<Reason> register_fault(const PlanPoint& point, const Reading& start,
                                     const Reading& end);

// What the uncertainty of one error figure is made of.
struct BudgetInputs {
    double v_ref_l = 0;
    double v_meter_l = 0;
    bool typed_reference = false;  // a typed volume has no register resolution of its own
    double reference_uncertainty_percent = 0;  // expanded (k = 2), of the plan
    // Flying: the standard uncertainty that bringing the start and end readings to the
    // common instants adds to each volume (timing_u_l), 0 for the standing method.
    double meter_timing_u_l = 0;
    double reference_timing_u_l = 0;
};

// The budget: each contribution as a standard uncertainty in L, and the result.
struct Budget {
    double meter_resolution_u_l = 0;
    double meter_timing_u_l = 0;
    double reference_resolution_u_l = 0;
    double reference_own_u_l = 0;
    double reference_timing_u_l = 0;
    double u_meter_l = 0;         // of V_meter
    double u_ref_l = 0;           // of V_ref
    double u_error_percent = 0;   // standard uncertainty of E
    double expanded_percent = 0;  // U = 2 * u_error_percent
};

// u(E)^2 = (100 / V_ref)^2 * (u(V_meter)^2 + (V_meter / V_ref)^2 * u(V_ref)^2).
Budget uncertainty_budget(const BudgetInputs& in);

// The standard uncertainty in L that a flying volume takes from the time stamps of its start
// and end readings, each at its flow (l/h): sqrt(sum (Q * u(t))^2).
double timing_u_l(const Reading& start, double start_flow_l_h, const Reading& end,
                  double end_flow_l_h);

// E and U as every page states them, and as the decision takes them: U to two significant
// digits, rounded up (never stated smaller than it is), with 2 to 4 decimals; E to the same
// decimals, rounded half away from zero. A verdict decided on these figures follows from
// what is printed, by the rule printed beside it.
struct StatedFigures {
    double error_percent = 0;
    double uncertainty_percent = 0;
    int decimals = 2;
};
StatedFigures state_figures(double error_percent, double expanded_percent);
// The decimals of a stated U (what state_figures gave it): how E and U are printed.
int stated_decimals(double stated_uncertainty_percent);

// The decision on one error figure. simple: |E| <= MPE passes, else fails. guarded: passes
// when |E| + U <= MPE, fails when |E| - U > MPE, and is inconclusive between.
PointVerdict decide(Decision rule, double error_percent, double expanded_percent,
                    double mpe_percent);

// What one run of one point gathered.
struct PointRun {
    // Standing: how long the flow ran (from opening the valve to closing it), for the mean
    // flow. Flying: not used; the flow ran from the start instant to the end instant.
    double flow_time_s = 0;
    // A reference meter's readings, or the volume the operator typed (a tank or a scale).
    MeterReadings reference;
    std::optional<double> typed_reference_l;
    std::vector<MeterReadings> meters;  // the meters under test
};

// The run of a point for every meter. A voided run (the reference lost or its register at
// fault, a mean flow outside the tolerance) gives every meter no_result with the same reason;
// the procedure may run it again when the point's retries allow.
struct PointOutcome {
    bool voided = false;
    Reason reason;             // why it was voided
    double mean_flow_l_h = 0;  // 0 when the reference gave no volume
    double v_ref_l = 0;
    std::vector<PointResult> results;  // one for each of PointRun::meters, in order
};

PointOutcome evaluate_point(const Plan& plan, int point_index, int repeat, const PointRun& run);

}  // namespace qvt::verify

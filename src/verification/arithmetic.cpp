/*
 * Judges one measured point: from the start and end readings of a reference and of the meters
 * under test it works out volumes, errors, uncertainties and verdicts. evaluate_point() drives the
 * rest. It settles the reference volume and the mean flow first, because a fault there voids the
 * point for all meters, and then judges each meter by itself. Errors and uncertainties are rounded
 * by state_figures() before decide() sees them, so the verdict follows from the figures as stated.
 * The functions share no mutable state.
 */
#include "verification/arithmetic.h"

#include <algorithm>
#include <cmath>

namespace qvt::verify {

namespace {

// The standard uncertainty of a volume taken as the difference of two readings of a
// register that shows whole steps: each reading is off by up to one step, evenly, so the
// difference is triangular over +-1 step: step / sqrt(6).
double register_difference_u(double step) {
    return step / std::sqrt(6.0);
}

double squared(double x) {
    return x * x;
}

}  // namespace

double resolution_uncertainty_percent(double volume_l) {
    const double u = register_difference_u(kRegisterResolutionL);
    // Two registers, the meter's and the reference's, each add u, and the leading 2 expands the
    // result. With a step of 0.001 L and a volume of 1 L this gives about 0.115 %.
    return 2 * std::sqrt(2 * u * u) / volume_l * 100;
}

double minimum_volume_l(double mpe_percent) {
    // resolution_uncertainty_percent falls as 1 / volume.
    return resolution_uncertainty_percent(1.0) / (kResolutionShareOfMpe * mpe_percent);
}

double error_percent(double v_meter_l, double v_ref_l) {
    // Positive when the meter shows too much: 10.05 L against 10 L is +0.5 %. The reference must
    // not be zero; evaluate_point() voids the point before that can happen.
    return (v_meter_l - v_ref_l) / v_ref_l * 100;
}

double volume_at(const Reading& reading, double flow_l_h, double t0_s) {
    // Moves a reading along a constant flow to the instant t0_s, forwards or backwards. At 360
    // L/h, or 0.1 L/s, 50 L read 2 s before t0_s becomes 50.2 L.
    return reading.litres + flow_l_h / 3600 * (t0_s - reading.time_s);
}

double time_stamp_u_s(double window_s) {
    // The true moment is taken as equally likely anywhere in the window, which gives its width
    // over sqrt(12): 0.12 s yields about 0.035 s.
    return window_s / std::sqrt(12.0);
}

double mean_flow_l_h(double volume_l, double seconds) {
    return volume_l / seconds * 3600;
}

bool flow_within_tolerance(double mean_flow_l_h, const PlanPoint& point) {
    // The slack keeps a flow exactly at the edge inside, whatever the last bit of a quotient.
    return std::abs(mean_flow_l_h - point.flow_l_h) <=
           point.flow_l_h * point.flow_tolerance_percent / 100 + 1e-9;
}

double most_plausible_volume_l(const PlanPoint& point, const Reading& start, const Reading& end) {
    const double highest_flow_l_h = point.flow_l_h * (1 + point.flow_tolerance_percent / 100);
    // Half of each reading's window is added, since the real time between the readings may be
    // longer than the stamps say.
    const double seconds = end.time_s - start.time_s + (start.window_s + end.window_s) / 2;
    // The two register steps allow for whole-step readings at both ends. At 360 L/h with 10 %
    // tolerance, 100 s gives 11 L before kJumpFlowFactor and these steps are applied.
    return kJumpFlowFactor * highest_flow_l_h / 3600 * seconds + 2 * kRegisterResolutionL;
}

std::optional<Reason> register_fault(const PlanPoint& point, const Reading& start,
                                     const Reading& end) {
    // Must come first: every comparison with a NaN is false, so the tests below would let it
    // through as a sound register.
    if (!std::isfinite(start.litres) || !std::isfinite(end.litres) ||
        !std::isfinite(start.time_s) || !std::isfinite(end.time_s)) {
        return Reason(ReasonCode::register_not_a_number);
    }
    // Equal readings are no fault here. A standing meter that counted nothing goes on to an error
    // of -100 %, while a reference with no volume is voided by evaluate_point().
    if (end.litres < start.litres) {
        return Reason(ReasonCode::register_backwards)
            .with("start_l", start.litres)
            .with("end_l", end.litres);
    }
    const double most = most_plausible_volume_l(point, start, end);
    if (end.litres - start.litres > most) {
        return Reason(ReasonCode::register_jumped)
            .with("start_l", start.litres)
            .with("end_l", end.litres)
            .with("most_l", most)
            .with("seconds", end.time_s - start.time_s);
    }
    return std::nullopt;
}

double timing_u_l(const Reading& start, double start_flow_l_h, const Reading& end,
                  double end_flow_l_h) {
    // A time error shifts a volume by flow times time. The two ends are treated as independent and
    // so added as squares.
    return std::hypot(start_flow_l_h / 3600 * time_stamp_u_s(start.window_s),
                      end_flow_l_h / 3600 * time_stamp_u_s(end.window_s));
}

Budget uncertainty_budget(const BudgetInputs& in) {
    Budget b;
    b.meter_resolution_u_l = register_difference_u(kRegisterResolutionL);
    b.meter_timing_u_l = in.meter_timing_u_l;
    b.reference_resolution_u_l =
        in.typed_reference ? 0 : register_difference_u(kRegisterResolutionL);
    // The given percentage is an expanded one, so it is halved to a standard uncertainty: 0.2 % of
    // 10 L gives 0.01 L.
    b.reference_own_u_l = in.reference_uncertainty_percent / 2 / 100 * in.v_ref_l;
    b.reference_timing_u_l = in.reference_timing_u_l;
    b.u_meter_l = std::hypot(b.meter_resolution_u_l, b.meter_timing_u_l);
    b.u_ref_l = std::sqrt(squared(b.reference_resolution_u_l) + squared(b.reference_own_u_l) +
                          squared(b.reference_timing_u_l));
    // Follows from the error 100 * (v_meter / v_ref - 1): a change in v_meter counts 100 / v_ref,
    // and a change in v_ref counts the same times v_meter / v_ref.
    b.u_error_percent =
        100 / in.v_ref_l *
        std::sqrt(squared(b.u_meter_l) + squared(in.v_meter_l / in.v_ref_l) * squared(b.u_ref_l));
    b.expanded_percent = 2 * b.u_error_percent;
    return b;
}

namespace {

constexpr int kFewestDecimals = 2;
constexpr int kMostDecimals = 4;

// Decimals that show U to two significant digits.
int decimals_for(double u) {
    // Written as !(u > 0) so that NaN is caught with zero and negatives, for which the logarithm
    // below gives no usable count.
    if (!(u > 0) || !std::isfinite(u)) return kFewestDecimals;
    // For 0.039 the floor of the logarithm is -2, which gives 3 decimals. For 1.5 it is 0, and the
    // resulting 1 is raised to 2; for 0.00012 the resulting 5 is cut to 4.
    return std::clamp(1 - static_cast<int>(std::floor(std::log10(u))), kFewestDecimals,
                      kMostDecimals);
}

double rounded_up(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // The slack keeps a U that is its last digit already (0.39 as 38.99999... hundredths)
    // from being raised a whole step by the last bit of a product.
    return std::ceil(value * scale - 1e-9) / scale;
}

double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // Halves go away from zero: 0.125 becomes 0.13 and -0.125 becomes -0.13 at two decimals.
    return std::round(value * scale) / scale;
}

}  // namespace

int stated_decimals(double stated_uncertainty_percent) {
    // Gets back the decimals that state_figures() chose from the stated U alone, so they need not
    // be stored with it.
    return decimals_for(stated_uncertainty_percent);
}

// The uncertainty sets the decimals for both figures and is rounded up, while the error is rounded
// to nearest. An error of -0.1234 with U 0.0383 is stated as -0.123 and 0.039.
StatedFigures state_figures(double error_percent, double expanded_percent) {
    StatedFigures s;
    s.decimals = decimals_for(expanded_percent);
    s.uncertainty_percent = rounded_up(expanded_percent, s.decimals);
    // Rounding up may cross a power of ten (0.0999 to 0.100): then two significant digits
    // take one decimal less, which the stated U must give back for every later printing.
    if (const int fewer = decimals_for(s.uncertainty_percent); fewer != s.decimals) {
        s.decimals = fewer;
        // Starts again from the unrounded U, so that it is not rounded up twice.
        s.uncertainty_percent = rounded_up(expanded_percent, s.decimals);
    }
    s.error_percent = rounded(error_percent, s.decimals);
    if (s.error_percent == 0) s.error_percent = 0;  // no -0
    return s;
}

PointVerdict decide(Decision rule, double error_percent, double expanded_percent,
                    double mpe_percent) {
    const double e = std::abs(error_percent);
    const double limit = mpe_percent + kDecisionSlackPercent;
    // The simple rule leaves the uncertainty out, so it has no inconclusive outcome.
    if (rule == Decision::simple) {
        return e <= limit ? PointVerdict::pass : PointVerdict::fail;
    }
    // Passes or fails only when the whole interval lies on one side of the limit. With a limit of
    // 2 and U 0.3, an error of 1.5 passes, 2.5 fails and 1.9 is inconclusive, as it reaches from
    // 1.6 to 2.2.
    if (e + expanded_percent <= limit) {
        return PointVerdict::pass;
    }
    if (e - expanded_percent > limit) {
        return PointVerdict::fail;
    }
    return PointVerdict::inconclusive;
}

namespace {

// A meter's volume over the run, and what timing adds to its uncertainty.
struct Volume {
    double litres = 0;
    double timing_u_l = 0;
};

// Standing: the plain difference. Flying: each reading brought to its round's common
// instant, through the flow read with it or else the meter's own mean flow over the point.
Volume volume_of(Method method, const Reading& start, const Reading& end, double t0_start,
                 double t0_end) {
    const double raw = end.litres - start.litres;
    if (method == Method::standing) {
        return {raw, 0};
    }
    // Zero when the stamps do not advance, which avoids a division by zero and leaves the readings
    // unshifted unless a flow was read with them.
    const double own_mean =
        end.time_s > start.time_s ? mean_flow_l_h(raw, end.time_s - start.time_s) : 0;
    const double q_start = start.flow_l_h.value_or(own_mean);
    const double q_end = end.flow_l_h.value_or(own_mean);
    // With a mean flow of 0.1 L/s, 100 L at 9 s and 110 L at 109 s, brought to 10 s and 111 s,
    // become 100.1 L and 110.2 L, so the volume is 10.1 L.
    return {volume_at(end, q_end, t0_end) - volume_at(start, q_start, t0_start),
            timing_u_l(start, q_start, end, q_end)};
}

bool complete(const MeterReadings& readings) {
    return readings.start.has_value() && readings.end.has_value();
}

Reason missing_of(const MeterReadings& readings) {
    // Gives a general reason when none was recorded, so a row without a result still says why.
    return readings.missing ? *readings.missing : Reason(ReasonCode::no_registers);
}

}  // namespace

PointOutcome evaluate_point(const Plan& plan, int point_index, int repeat, const PointRun& run) {
    // at() throws std::out_of_range for an index outside the plan, a negative one included, since
    // the cast makes it huge.
    const PlanPoint& point = plan.points.at(static_cast<std::size_t>(point_index));
    PointOutcome out;
    std::vector<PointResult> results(run.meters.size());
    // Rows are filled in before any check, so a voided point still returns one for each meter, in
    // the order of run.meters.
    for (std::size_t i = 0; i < results.size(); ++i) {
        PointResult& r = results[i];
        r.readings = run.meters[i];
        r.point_index = point_index;
        r.repeat = repeat;
        r.nominal_flow_l_h = point.flow_l_h;
        r.mpe_percent = point.mpe_percent;
    }
    // Ends the evaluation: it moves the rows into out, so each caller returns its result at once.
    const auto void_all = [&](Reason reason) {
        out.voided = true;
        out.reason = std::move(reason);
        for (PointResult& r : results) {
            r.mean_flow_l_h = out.mean_flow_l_h;
            r.verdict = PointVerdict::no_result;
            r.reason = out.reason;
        }
        out.results = std::move(results);
        return out;
    };

    // The common instants of the flying method: the mean time stamp of every reading of the
    // round (reference and meters alike).
    double t0_start = 0;
    double t0_end = 0;
    if (plan.method == Method::flying) {
        int count = 0;
        const auto add = [&](const MeterReadings& m) {
            // Only a pair with finite stamps counts, so one NaN cannot spoil the instants of all
            // meters, and both means are taken over the same set of meters.
            if (complete(m) && std::isfinite(m.start->time_s) && std::isfinite(m.end->time_s)) {
                t0_start += m.start->time_s;
                t0_end += m.end->time_s;
                ++count;
            }
        };
        add(run.reference);
        for (const MeterReadings& m : run.meters) {
            add(m);
        }
        // With no usable pair both instants stay 0, and a typed reference then leads to
        // flow_time_not_positive below.
        if (count > 0) {
            t0_start /= count;
            t0_end /= count;
        }
    }

    Volume reference;
    // A typed volume takes the place of the reference's register, whose readings are then not
    // checked; its timing uncertainty stays 0.
    if (run.typed_reference_l) {
        reference.litres = *run.typed_reference_l;
        if (!std::isfinite(reference.litres) || reference.litres <= 0) {
            return void_all(Reason(ReasonCode::typed_volume_not_positive));
        }
    } else {
        // Completeness is checked before register_fault(), because the readings are dereferenced
        // there.
        if (!complete(run.reference)) {
            return void_all(Reason(ReasonCode::reference_lost).because(missing_of(run.reference)));
        }
        if (auto fault = register_fault(point, *run.reference.start, *run.reference.end)) {
            return void_all(Reason(ReasonCode::reference_register).because(std::move(*fault)));
        }
        reference =
            volume_of(plan.method, *run.reference.start, *run.reference.end, t0_start, t0_end);
        if (reference.litres <= 0) {
            return void_all(Reason(ReasonCode::reference_no_volume));
        }
    }
    out.v_ref_l = reference.litres;
    const double seconds = plan.method == Method::flying ? t0_end - t0_start : run.flow_time_s;
    // The negated test also catches a NaN time, which seconds <= 0 would let through.
    if (!(seconds > 0)) {
        return void_all(Reason(ReasonCode::flow_time_not_positive));
    }
    out.mean_flow_l_h = mean_flow_l_h(reference.litres, seconds);
    // Comes after out.mean_flow_l_h is set, so the voided rows still carry the flow that was out
    // of tolerance.
    if (!flow_within_tolerance(out.mean_flow_l_h, point)) {
        return void_all(Reason(ReasonCode::mean_flow_outside)
                            .with("mean_flow_l_h", out.mean_flow_l_h)
                            .with("flow_l_h", point.flow_l_h)
                            .with("tolerance_percent", point.flow_tolerance_percent));
    }

    for (std::size_t i = 0; i < run.meters.size(); ++i) {
        const MeterReadings& m = run.meters[i];
        PointResult& r = results[i];
        r.mean_flow_l_h = out.mean_flow_l_h;
        r.v_ref_l = reference.litres;
        // A meter without both readings has no result, whereas one that was read but whose
        // register is at fault fails. Either way the loop goes on, and the other meters keep their
        // own verdicts.
        if (!complete(m)) {
            r.verdict = PointVerdict::no_result;
            r.reason = missing_of(m);
            continue;
        }
        if (auto fault = register_fault(point, *m.start, *m.end)) {
            r.verdict = PointVerdict::fail;
            r.reason = std::move(*fault);
            continue;
        }
        const Volume meter = volume_of(plan.method, *m.start, *m.end, t0_start, t0_end);
        const Budget budget =
            uncertainty_budget({.v_ref_l = reference.litres,
                                .v_meter_l = meter.litres,
                                .typed_reference = run.typed_reference_l.has_value(),
                                .reference_uncertainty_percent = plan.reference_uncertainty_percent,
                                .meter_timing_u_l = meter.timing_u_l,
                                .reference_timing_u_l = reference.timing_u_l});
        // The volume is kept unrounded, while the error and uncertainty are stored as stated, and
        // decide() is given those same stored figures.
        r.v_meter_l = meter.litres;
        const StatedFigures stated =
            state_figures(error_percent(meter.litres, reference.litres), budget.expanded_percent);
        r.error_percent = stated.error_percent;
        r.uncertainty_percent = stated.uncertainty_percent;
        r.verdict = decide(plan.decision, stated.error_percent, stated.uncertainty_percent,
                           point.mpe_percent);
    }
    out.results = std::move(results);
    return out;
}

}  // namespace qvt::verify

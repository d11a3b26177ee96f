/*
 * Decides whether a meter passed, from its software version and its measured points, and then sums
 * up a run over its meters. ending_of reduces the reason a run ended early to the kind of ending
 * that judge_meter takes, and run_verdict works on the verdicts of the meters. Each judgement has
 * a fixed order of precedence in which a failure outweighs missing or inconclusive results.
 * judge_meter also collects the reasons for whatever kept the meter from passing.
 */
#include "verification/verdict.h"

#include "verification/arithmetic.h"

namespace qvt::verify {

namespace {

// Why one run of a point did not pass, with the figures it was decided on.
Reason point_reason(const Plan& plan, const PointResult& r) {
    // The index is not checked here: judge_meter passes only results whose point_index matched a
    // point of the plan.
    const PlanPoint& point = plan.points[static_cast<std::size_t>(r.point_index)];
    Reason why(ReasonCode::point_not_passed);
    // Indexes count from 0 and the figures from 1, so point_index 0 is reported as point 1. The
    // run number is added only where a point is repeated.
    why.with("point", r.point_index + 1).with("flow_l_h", point.flow_l_h);
    if (point.repeats > 1) why.with("run", r.repeat + 1).with("runs", point.repeats);
    why.word("verdict", std::string(point_verdict_name(r.verdict)));
    // The measured figures take precedence: when both are there, r.reason is not recorded. The
    // cause is used only for a result that lacks the error or its uncertainty.
    if (r.error_percent && r.uncertainty_percent) {
        why.with("error_percent", *r.error_percent)
            .with("uncertainty_percent", *r.uncertainty_percent)
            .with("mpe_percent", r.mpe_percent)
            .with("decimals", stated_decimals(*r.uncertainty_percent));
    } else if (r.reason) {
        why.because(*r.reason);
    }
    return why;
}

}  // namespace

MeterVerdict judge_meter(const Plan& plan, const MeterIdentity& identity,
                         std::span<const PointResult> results, RunEnding ending,
                         const std::optional<Reason>& end_reason) {
    MeterVerdict verdict;
    // A run that did not finish is not judged on its points, even if some were measured: the only
    // reason given is the one it ended for.
    if (ending != RunEnding::finished) {
        verdict.value = ending == RunEnding::stopped ? Verdict::aborted : Verdict::no_result;
        if (end_reason) verdict.reasons.push_back(*end_reason);
        return verdict;
    }
    bool failed = false;
    bool missing = false;
    bool inconclusive = false;
    // Gives one reason even when both versions are missing, and then names the start. The versions
    // are compared only when both were read.
    if (identity.version_at_start.empty() || identity.version_at_end.empty()) {
        missing = true;
        verdict.reasons.emplace_back(identity.version_at_start.empty()
                                         ? ReasonCode::version_not_read_start
                                         : ReasonCode::version_not_read_end);
    } else if (identity.version_at_start != identity.version_at_end) {
        failed = true;
        verdict.reasons.push_back(Reason(ReasonCode::version_changed)
                                      .word("start", identity.version_at_start)
                                      .word("end", identity.version_at_end));
    }
    // Walks the plan and not the results, so a planned run without a result is noticed, a result
    // outside the plan is ignored, and the reasons come out in plan order.
    for (std::size_t p = 0; p < plan.points.size(); ++p) {
        for (int repeat = 0; repeat < plan.points[p].repeats; ++repeat) {
            const PointResult* found = nullptr;
            for (const PointResult& r : results) {
                // The search doesn't stop at a match, so of several results for the same point and
                // repeat the last one counts.
                if (r.point_index == static_cast<int>(p) && r.repeat == repeat) found = &r;
            }
            if (found == nullptr) {
                missing = true;
                Reason why(ReasonCode::not_measured);
                why.with("point", static_cast<double>(p + 1))
                    .with("flow_l_h", plan.points[p].flow_l_h);
                if (plan.points[p].repeats > 1)
                    why.with("run", repeat + 1).with("runs", plan.points[p].repeats);
                verdict.reasons.push_back(std::move(why));
                continue;
            }
            switch (found->verdict) {
                case PointVerdict::pass:
                    // This continues the loop over repeats, skipping the push_back after the
                    // switch; the other cases break and so add a reason.
                    continue;
                case PointVerdict::fail:
                    failed = true;
                    break;
                case PointVerdict::inconclusive:
                    inconclusive = true;
                    break;
                case PointVerdict::no_result:
                    missing = true;
                    break;
            }
            verdict.reasons.push_back(point_reason(plan, *found));
        }
    }
    // The order is the rule: with one point failed and another never measured the verdict is fail,
    // and the reasons still list both.
    verdict.value = failed         ? Verdict::fail
                    : missing      ? Verdict::no_result
                    : inconclusive ? Verdict::inconclusive
                                   : Verdict::pass;
    return verdict;
}

// Looks through the two wrapping codes to what lies beneath: valve_may_be_open caused by
// run_aborted caused by stopped gives RunEnding::stopped. It never returns finished, so it is
// meant for runs that ended early.
RunEnding ending_of(const Reason& end_reason) {
    const Reason* r = &end_reason;
    while (r->code == ReasonCode::valve_may_be_open || r->code == ReasonCode::run_aborted) {
        // A wrapper without a cause is taken as it stands and falls to bench_fault below.
        if (r->cause() == nullptr) break;
        r = r->cause();
    }
    switch (r->code) {
        case ReasonCode::stopped:
        case ReasonCode::stopped_before_start:
        case ReasonCode::left_open:
            return RunEnding::stopped;
        default:
            return RunEnding::bench_fault;
    }
}

// One failed meter decides the run at once: pass, inconclusive, fail gives some_failed. all_passed
// needs at least one meter and a pass from each.
RunVerdict run_verdict(std::span<const MeterResult> meters) {
    if (meters.empty()) return RunVerdict::undecided;
    bool undecided = false;
    for (const MeterResult& m : meters) {
        if (m.verdict.value == Verdict::fail) return RunVerdict::some_failed;
        undecided = undecided || m.verdict.value != Verdict::pass;
    }
    return undecided ? RunVerdict::undecided : RunVerdict::all_passed;
}

}  // namespace qvt::verify

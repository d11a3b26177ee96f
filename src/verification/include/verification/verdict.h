// A meter's verdict, decided once, here, from its points and how the run ended; and what the
// verdicts of a run's meters add up to. Every front end shows these values and derives
// nothing of its own.
#pragma once

#include <span>

#include "verification/model.h"

namespace qvt::verify {

// How a run ended, as far as its meters' verdicts are concerned.
enum class RunEnding {
    finished,     // every point of the plan was run
    stopped,      // the operator or a signal stopped it: every meter aborted
    bench_fault,  // the bench failed (the valve, the store, nobody answering): no result
};

// A stopped run: aborted. A run the bench cut short: no result. A finished run: fail when the
// meter's software version changed or a run of a point failed (measured outside its MPE, or
// its register went backwards or jumped); else no result when a run of a point has none or
// was not measured, or the version was not read at the start or the end; else inconclusive
// when a run of a point was; else pass. The reasons say which points and checks kept it from
// passing (for a run cut short: `end_reason` alone).
MeterVerdict judge_meter(const Plan& plan, const MeterIdentity& identity,
                         std::span<const PointResult> results, RunEnding ending,
                         const std::optional<Reason>& end_reason = std::nullopt);

// How an aborted run ended, from its end reason: stopped (by request, before the start, or
// left open by a program that was killed), or cut short by the bench.
RunEnding ending_of(const Reason& end_reason);

// What a run's meters add up to: every meter passed; some meter failed; or none failed but
// some have no verdict (inconclusive, no result, aborted). A run without meters passed none.
enum class RunVerdict { all_passed, some_failed, undecided };
RunVerdict run_verdict(std::span<const MeterResult> meters);

}  // namespace qvt::verify

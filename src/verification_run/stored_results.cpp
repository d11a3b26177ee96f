/*
 * Turns stored results back into verification verdicts and reasons: a meter's own verdict comes
 * first, and the run's status and end reason stand in only where it has none.
 */
#include "verification_run/stored_results.h"

#include "verification/verdict.h"

namespace qvt::verify {

// Gives nullopt for a meter without a verdict while its run is still open.
std::optional<Verdict> stored_verdict(const results::HistoryEntry& entry) {
    if (entry.meter.verdict) {
        switch (*entry.meter.verdict) {
            case results::Verdict::Pass:
                return Verdict::pass;
            case results::Verdict::Fail:
                return Verdict::fail;
            case results::Verdict::Inconclusive:
                return Verdict::inconclusive;
            case results::Verdict::Void:
            case results::Verdict::NoResult:
                return Verdict::no_result;
        }
    }
    switch (entry.run.status) {
        case results::RunStatus::Open:
            return std::nullopt;
        case results::RunStatus::Finished:
            return Verdict::no_result;
        case results::RunStatus::Aborted:
            break;
    }
    // An aborted run lands here, and its end reason decides between aborted and no_result.
    return ending_of(decode_reason(entry.run.end_reason)) == RunEnding::stopped
               ? Verdict::aborted
               : Verdict::no_result;
}

std::vector<Reason> stored_reasons(const results::HistoryEntry& entry) {
    // A meter that got Fail before its run was aborted still gives its own reasons, not the run's.
    if (entry.meter.verdict || entry.run.status != results::RunStatus::Aborted) {
        return decode_reasons(entry.meter.reason);
    }
    // Empty text gives an empty list, not one reason decoded from nothing.
    if (entry.run.end_reason.empty()) return {};
    return {decode_reason(entry.run.end_reason)};
}

PointVerdict stored_point_verdict(results::Verdict verdict) {
    switch (verdict) {
        case results::Verdict::Pass:
            return PointVerdict::pass;
        case results::Verdict::Fail:
            return PointVerdict::fail;
        case results::Verdict::Inconclusive:
            return PointVerdict::inconclusive;
        // Void folds into no_result, as in stored_verdict.
        case results::Verdict::Void:
        case results::Verdict::NoResult:
            break;
    }
    return PointVerdict::no_result;
}

}  // namespace qvt::verify

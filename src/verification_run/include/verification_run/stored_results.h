// A verification as the results store gives it back, in the verification's own terms: a
// meter's verdict (the same value its run decided, or for a run that did not finish the one
// its end gives), and the reasons kept with it.
#pragma once

#include <optional>
#include <vector>

#include "results_store/records.h"
#include "verification/model.h"

namespace qvt::verify {

// The meter's verdict in a stored run; nullopt while the run is open (it is going on).
std::optional<Verdict> stored_verdict(const results::HistoryEntry& entry);

// Why: the meter's reasons for a finished run, the run's end reason for an aborted one.
std::vector<Reason> stored_reasons(const results::HistoryEntry& entry);

// A stored point verdict in the verification's terms (a void point has no result).
PointVerdict stored_point_verdict(results::Verdict verdict);

}  // namespace qvt::verify

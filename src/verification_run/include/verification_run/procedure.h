// A verification run: a plan over the meters of one or more ports, through the stand's line,
// its valve and its operator, its results to a store, stopped through a stop token. Nothing
// of a command line, a process or a window: a window runs it on a worker thread.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "polling/poller.h"
#include "results_store/results_store.h"
#include "verification/model.h"
#include "verification_run/bench_line.h"
#include "verification_run/operator.h"
#include "verification_run/valve.h"

namespace qvt::verify {

// How long the procedure waits, in seconds.
struct RunTiming {
    // For the line to count as stopped (standing), before a run and after the valve closed.
    double stop_timeout_s = 30;
    // Flying: for the flow to come within the point's tolerance after the valve opened ...
    double settle_timeout_s = 30;
    // ... and to stay there this long (consecutive readings of the reference's flow).
    double settle_hold_s = 0.5;
    // For the volume, beyond the time it needs at the nominal flow and this factor.
    double volume_time_factor = 2.0;
    double volume_slack_s = 30;
    // Requests to a meter for one value before it counts as not answering: a reply lost now
    // and then on a busy line costs no result.
    int attempts = 3;
    // Failed readings in a row of the reference while the volume passes (each of `attempts`
    // requests) before it counts as lost.
    int reference_lost_after = 3;
};

struct RunSetup {
    Plan plan;
    std::string plan_file;  // as given, for the records
    std::string plan_text;  // the file as read
    // The reference meter's address, or nullopt for a typed reference volume, and its
    // serial number when the operator gave one (for the records and the certificates).
    std::optional<MeterAddress> reference;
    std::string reference_serial;
    std::vector<MeterAddress> meters;
    // One per meter (kept as clean_serial keeps it); an empty one is asked of the operator.
    std::vector<std::string> serials;
    std::string station;
    std::string operator_name;
    std::string program_version;
    RunTiming timing;
};

enum class RunEnd {
    finished,     // every point was run; the meters' verdicts say the rest
    stopped,      // a stop was requested: the run is aborted in the store, every meter aborted
    failed,       // the bench failed during the run (the valve, the store, nobody answered):
                  // aborted in the store, every meter without result
    not_started,  // refused before anything was stored (the reference did not answer, ...)
};

struct RunOutcome {
    RunEnd end = RunEnd::not_started;
    std::optional<Reason> reason;  // why it did not finish
    std::string run_id;            // empty when not started
    // The results as far as they came (finished points only), each meter with its verdict
    // (verdict.h) once the run was stored.
    Run run;
    // A close of the valve after a stop or a failure did not succeed (or nobody confirmed it):
    // the operator was told to close it by hand, and the run's record says so.
    bool valve_may_be_open = false;
};

// How many seconds a valve's close after a stop or a failure may take: a stop ends the run
// within a few seconds whatever the valve does.
inline constexpr double kCloseAfterFaultLimitS = 3.0;

// What the procedure works with. The clock's wait_until is its only sleep (tests give a
// virtual clock); `stop` ends the run between two requests, and a point not finished by then
// leaves nothing in the store but the aborted run.
struct RunContext {
    BenchLine& line;
    Valve& valve;
    Operator& person;
    results::ResultsStore& store;
    const poll::PollClock& clock;
    std::stop_token stop;
};

RunOutcome run_verification(const RunSetup& setup, const RunContext& context);

}  // namespace qvt::verify

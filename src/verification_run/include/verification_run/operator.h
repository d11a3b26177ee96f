// The person at the bench as the procedure talks to them: asked to work the valve when no
// command does it, asked for a typed reference volume and a missing serial number, and told
// the run's progress and faults. A terminal or a window implements it.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "verification/model.h"
#include "verification_run/valve.h"

namespace qvt::verify {

// What the run is doing, for a progress line or a meter's tile.
enum class Phase {
    starting,          // reading identities and software versions
    checking_stopped,  // waiting for the line to stop (standing)
    reading_start,     // reading the registers before the flow
    settling,          // flying: waiting for the flow to come within its tolerance
    flowing,           // the volume is passing
    reading_end,       // reading the registers after the flow
    point_done,        // a run of a point was evaluated
    finishing,         // reading the software versions at the end
};

// One meter's live figures; the reference meter is index -1.
struct LiveMeter {
    int meter = 0;
    std::optional<double> flow_l_h;
    std::optional<double> passed_l;  // since the point's start reading
    bool answering = true;
};

// What the run is doing, as figures: each front end words it. A message for every step
// (phase, point, attempt); while the volume passes, one with every round of readings.
struct Progress {
    Phase phase = Phase::starting;
    int point_index = -1;  // into Plan::points, -1 outside a point
    int point_count = 0;   // the plan's points
    int attempt = 0;       // 0-based measurement of the point (repeats and retries together)
    double flow_l_h = 0;   // the point's nominal flow
    double target_l = 0;   // the point's volume
    // flowing: the volume passed so far (the reference's, or with a typed reference the
    // least of the meters'), when known, and the seconds since the valve opened; settling
    // and checking_stopped: the flow that decides (the reference's or the meters' mean).
    std::optional<double> passed_l;
    std::optional<double> flow_now_l_h;
    double elapsed_s = 0;
    std::vector<LiveMeter> meters;
    // point_done: the result of each meter (in the setup's order) of the run just evaluated,
    // when it counts; empty for a voided run, which says why and whether it is run again.
    std::vector<PointResult> results;
    double mean_flow_l_h = 0;
    std::optional<Reason> void_reason;
    bool run_again = false;
};

class Operator {
  public:
    virtual ~Operator() = default;
    // Asked to open the valve at about `flow_l_h` (no valve command). True once done; false
    // when there will be no answer (stopped, input ended): the run stops.
    virtual bool ask_open(double flow_l_h, std::stop_token stop) = 0;
    // Asked to close the valve. Also after a stop: then it should tell and return at once.
    virtual bool ask_close(std::stop_token stop) = 0;
    // The reference volume in litres (a tank, a scale) of the point's run just ended;
    // nullopt when there will be no answer.
    virtual std::optional<double> ask_reference_volume(int point_index, double target_l,
                                                       std::stop_token stop) = 0;
    // The serial number of the meter `meter` (0-based) at `address`, typed or scanned;
    // nullopt when there will be no answer.
    virtual std::optional<std::string> ask_serial(int meter, const std::string& address,
                                                  std::stop_token stop) = 0;
    virtual void progress(const Progress& progress) = 0;
    // Something went wrong that the run goes on with, or the reason it stops; each once.
    virtual void fault(const Reason& reason) = 0;
};

// The valve of a bench without a valve command: the operator works it. A refusal (false)
// is a ValveError of Kind::no_answer ("the valve was not opened: no answer"). After a fault
// the operator is told to close it, and nobody waits for them.
class OperatorValve final : public Valve {
  public:
    OperatorValve(Operator& person, std::stop_token stop) : person_(person), stop_(stop) {}
    void open(double flow_l_h) override;
    void close() override;
    bool close_after_fault(double limit_s) override;

  private:
    Operator& person_;
    std::stop_token stop_;
};

}  // namespace qvt::verify

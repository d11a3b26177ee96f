// A run over many ports at once: a thread for each port, each port's devices one after
// another within its rounds, every record handed to one sink, one at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "polling/cycle_record.h"
#include "polling/poll_plan.h"
#include "polling/poller.h"

namespace qvt::poll {

// Where a run's records and messages go. The run calls it from the ports' threads, but
// never twice at once, so an implementation needs no lock of its own. It should return
// quickly: a port's next cycle waits for it.
class RecordSink {
  public:
    virtual ~RecordSink() = default;
    // Each completed cycle, in order for each port.
    virtual void record(const CycleRecord& record) = 0;
    // The window's connection messages ("Подключение установлено"), for a log.
    virtual void message(const std::string& text) = 0;
    // What the operator should be told: a port's run ended by a failure of its own.
    virtual void warning(const std::string& text) = 0;
};

// A port as the run starts it: the link opened at start, or why it could not be opened.
struct PortStart {
    std::string port;
    std::unique_ptr<PollLink> link;       // none: the port could not be opened
    std::optional<OpenFailure> unopened;  // why
};

struct PortOutcome {
    std::string port;
    std::optional<OpenFailure> unopened;  // as given at start
    PollResult result;
};

struct StandOutcome {
    SystemTime started;
    SystemTime ended;
    std::vector<PortOutcome> ports;  // in the order given
    PollResult total;          // the ports' cycles and ok added up; failed or cut short if any was
    std::uint64_t rounds = 0;  // the most whole rounds a port went through
};

// Polls every port of `ports` at once. A port that could not be opened gives one record per
// device of it (port_error, saying why: "cannot open PORT: REASON") and nothing more; the
// others run as run_poll runs them, with the clock, timing and reopening of `env` (its record
// and message are not used: everything goes to `sink`). Returns when every port's run has ended.
StandOutcome run_stand(const PollPlan& plan, std::vector<PortStart> ports, RecordSink& sink,
                       const PollerEnvironment& env);

}  // namespace qvt::poll

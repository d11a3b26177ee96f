// The polling run: rounds of request cycles on a fixed schedule, each cycle one request and
// the reply that answers it, with the port reopened after a failure when asked. Time, waiting
// and stopping come from outside, so the schedule is tested without real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "polling/cycle_record.h"
#include "polling/open_failure.h"
#include "polling/poll_plan.h"
#include "serial_link/serial_port.h"
#include "session/request_cycle.h"

namespace qvt::poll {

using Steady = std::chrono::steady_clock;

// The port as a cycle uses it: a SerialPort in the program, a scripted line in tests. The
// operations throw as SerialPort's do (PortError for a failure of the system).
class PollLink {
  public:
    virtual ~PollLink() = default;
    virtual void discard_input() = 0;
    virtual void write_all(std::span<const std::uint8_t> data) = 0;
    virtual std::vector<std::uint8_t> read_waiting() = 0;
    virtual void close() = 0;
};

std::unique_ptr<PollLink> serial_poll_link(std::unique_ptr<SerialPort> port);

// Time as the poller sees it.
struct PollClock {
    std::function<Steady::time_point()> now;
    std::function<SystemTime()> wall_now;
    // Sleeps until the deadline whatever happens (the reply window).
    std::function<void(Steady::time_point)> sleep_until;
    // Sleeps until the deadline or a stop request; true when stop was requested.
    std::function<bool(Steady::time_point)> wait_until;
    std::function<bool()> stop_requested;
};

// The steady and system clocks; a stop is asked for through `stop` (a run stops between two
// cycles, and a wait for the next round ends at once).
PollClock real_clock(std::stop_token stop);

struct CycleTiming {
    // The meter's own window by default; a slow meter may be given more.
    std::chrono::milliseconds reply_window = qvt::reply_window;
    // What arrives during the window is read this often, so that a frame's arrival is known
    // closely enough to tell a copy that came too soon for an answer.
    std::chrono::milliseconds read_every{5};
    // The line's speed, bits per second, 10 bits a byte (start, 8 data, stop).
    int baud_rate = 4800;
    // Whether a reply must end in its checksum.
    ChecksumRule checksum = ChecksumRule::required;
    // After a cycle without its reply, a reply may still be on its way: the next request
    // waits until the line has been quiet this long (what comes meanwhile is dropped) ...
    std::chrono::milliseconds settle{300};
    // ... but no longer than this in all, so a chattering line cannot hold the run.
    std::chrono::milliseconds settle_limit{1500};
};

// One meter on one line: the request cycle whose record holds only the reply that answers
// its own request. Bytes that were waiting before a request are dropped; after a cycle that
// did not get its reply (and before the first) the line is first let settle.
class MeterLine {
  public:
    MeterLine(std::unique_ptr<PollLink> link, const PollClock& clock, CycleTiming timing);

    // Writes the request, waits the reply window, reads and checks what came. A failure of
    // the port is in the record (port_error, ...); the line is then closed and `failed()`.
    CycleRecord cycle(std::uint8_t service, const FieldTexts& fields);

    bool failed() const { return !link_; }
    // Closes the link (a failure to do so is given to `report`).
    void drop(const std::function<void(const std::string&)>& report);

  private:
    void settle();
    // Reads until the window's end, each arrival with the time it was first seen.
    void read_window(CycleRecord& r);
    // An answer that was whole before the request could have crossed the line and been
    // answered is a copy of an earlier reply, not the answer.
    void check_timing(CycleRecord& r, Steady::time_point written_at) const;

    struct Arrival {
        std::size_t end;  // bytes read so far, this arrival included
        Steady::time_point seen;
    };
    std::vector<Arrival> arrivals_;

    std::unique_ptr<PollLink> link_;
    const PollClock& clock_;
    CycleTiming timing_;
    bool unsettled_ = true;
};

struct PollerEnvironment {
    // Opens the port with the device's line settings; throws as SerialPort::open does, and
    // the reason is in the records of the cycles that find the port away ("cannot reopen
    // PORT: REASON").
    std::function<std::unique_ptr<PollLink>(const std::string& port)> open_port;
    // Each completed cycle, in order.
    std::function<void(const CycleRecord&)> record;
    // The window's connection messages ("Подключение установлено"), for the log file.
    std::function<void(const std::string&)> message;
    PollClock clock;
    CycleTiming timing;
    // Between two attempts to open a port that went away.
    std::chrono::milliseconds reopen_every{1000};
};

struct PollResult {
    std::uint64_t cycles = 0;
    std::uint64_t ok = 0;
    bool port_failed = false;  // ended by a port failure (no reconnect)
    // Ended by a stop request before its count or duration was through.
    bool cut_short = false;
    std::uint64_t rounds = 0;  // whole rounds: a round a stop broke off is not counted
};

// Polls `plan.port`'s devices until the count, the duration, a stop request or (without
// reconnect) a port failure. Round k is due at start + k x interval; a round that overran is
// followed at once by the next, and the slots it overran are skipped. `port` is the link
// opened at start.
PollResult run_poll(const PollPlan& plan, std::unique_ptr<PollLink> port,
                    const PollerEnvironment& env);

}  // namespace qvt::poll

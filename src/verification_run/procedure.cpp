/*
 * Carries one verification from the serial numbers to the stored verdicts, blocking on the line,
 * the valve, the operator and the clock. run() identifies the meters, opens the record in the
 * store, then has run_point measure each point as often as its repeats and retries ask. Trouble
 * travels two ways: a wait that fails returns a Reason, which voids that measurement and may lead
 * to another try, while a stop, a valve error or a missing typed volume is thrown and ends the run
 * through abort_with. valve_open_ links the two, since either way out must know whether the valve
 * still has to be closed.
 */
#include "verification_run/procedure.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <set>
#include <utility>

#include "results_store/results_store.h"
#include "verification/arithmetic.h"
#include "verification/verdict.h"

namespace qvt::verify {

namespace {

using Steady = std::chrono::steady_clock;

// A stop was requested: unwinds the point in progress, which leaves nothing behind.
struct StopRequested {};
// The bench cannot go on (nobody typed the reference volume, ...): the run ends without
// result for its meters.
struct BenchFault {
    Reason reason;
};

// Seconds on the steady clock, so only differences mean anything. The sent_s and answered_s of a
// line's answer must count on the same clock, because wall_at subtracts steady0_s_ from times
// derived from them.
double seconds_of(Steady::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Void is not reachable from here: a voided measurement carries PointVerdict::no_result, and
// record_of chooses Void from the outcome's flag instead.
results::Verdict store_verdict(PointVerdict verdict) {
    switch (verdict) {
        case PointVerdict::pass:
            return results::Verdict::Pass;
        case PointVerdict::fail:
            return results::Verdict::Fail;
        case PointVerdict::inconclusive:
            return results::Verdict::Inconclusive;
        case PointVerdict::no_result:
            break;
    }
    // The switch has no default, so a compiler can warn about a new enumerator; until it gets a
    // case, it would be stored as NoResult.
    return results::Verdict::NoResult;
}

// A finished run's meter verdict as the store keeps it (an aborted run's meters keep none:
// the run's end reason says why).
results::Verdict meter_store_verdict(Verdict verdict) {
    switch (verdict) {
        case Verdict::pass:
            return results::Verdict::Pass;
        case Verdict::fail:
            return results::Verdict::Fail;
        case Verdict::inconclusive:
            return results::Verdict::Inconclusive;
        case Verdict::no_result:
        case Verdict::aborted:
            break;
    }
    return results::Verdict::NoResult;
}

// Turns the failure into words and figures that can be stored and worded later. The number goes in
// only for an exit status or a signal, and the limit only for a time-out. A close that ended with
// status 3 gives action "close", kind "exit_status", number 3.
Reason valve_reason(const ValveError& e) {
    const ValveFailure& f = e.failure();
    Reason r(ReasonCode::valve);
    r.word("action", f.action);
    switch (f.kind) {
        case ValveFailure::Kind::cannot_start:
            r.word("kind", "cannot_start");
            break;
        case ValveFailure::Kind::exit_status:
            r.word("kind", "exit_status").with("number", f.number);
            break;
        case ValveFailure::Kind::signal:
            r.word("kind", "signal").with("number", f.number);
            break;
        case ValveFailure::Kind::timed_out:
            r.word("kind", "timed_out").with("limit_s", f.limit_s);
            break;
        case ValveFailure::Kind::stopped:
            r.word("kind", "stopped");
            break;
        case ValveFailure::Kind::no_answer:
            r.word("kind", "no_answer");
            break;
    }
    // An operator's valve has neither a command nor a system text, so these stay out of the reason
    // instead of appearing empty.
    if (!f.command.empty()) r.word("command", f.command);
    if (!f.system_text.empty()) r.word("system_text", f.system_text);
    return r;
}

// The state of a single run: the two clock origins and the valve flag are never reset, so each run
// needs an object of its own.
class Procedure {
  public:
    // Only the context is copied, and its members are mostly references themselves. The setup is
    // held by reference and plan_ points into it, so the caller's setup must outlive this object.
    Procedure(const RunSetup& setup, const RunContext& context)
        : setup_(setup), plan_(setup.plan), ctx_(context) {}

    RunOutcome run();

  private:
    // One reading of a meter (index -1 is the reference meter) or why there is none.
    struct Taken {
        // Exactly one of the two says something: without a reading, failure tells why; with one,
        // failure is a default Reason and must not be reported.
        std::optional<Reading> reading;
        Reason failure;
    };
    // The raw readings are kept beside their evaluation because record_of stores both, also for a
    // voided measurement.
    struct Attempt {
        PointRun run;
        PointOutcome outcome;
    };

    // Index -1 dereferences the optional reference address, so callers may pass it only when
    // setup_.reference is set.
    const MeterAddress& address(int who) const {
        return who < 0 ? *setup_.reference : setup_.meters[static_cast<std::size_t>(who)];
    }
    // What a meter (or the reference, -1) said, for the operator.
    Reason about(int who, Reason cause) const {
        return Reason(ReasonCode::device)
            .word("who", who < 0 ? "reference" : "meter")
            .word("address", address_text(address(who)))
            .because(std::move(cause));
    }
    int meter_count() const { return static_cast<int>(setup_.meters.size()); }
    double now_s() const { return seconds_of(ctx_.clock.now()); }
    // Leaves by exception so that the nested waits need no stop result of their own; run() is
    // where it is caught.
    void check_stop() const {
        if (ctx_.stop.stop_requested()) throw StopRequested{};
    }
    // Waits `s` seconds, or until a stop.
    void pause(double s) const {
        // A negative wait counts as zero. The token is looked at again after the wait, so a stop
        // that arrives just as the time runs out is not carried into the next request.
        const auto until = ctx_.clock.now() + std::chrono::duration_cast<Steady::duration>(
                                                  std::chrono::duration<double>(std::max(0.0, s)));
        if (ctx_.clock.wait_until(until)) throw StopRequested{};
        check_stop();
    }
    // Converts a steady time into a calendar time by its distance from the run's origin. With
    // steady0_s_ 1000.0 and wall0_ 12:00:00, a reading at 1012.5 is stored as 12:00:12.500. A
    // system clock changed during the run therefore does not shift readings against each other.
    results::TimePoint wall_at(double time_s) const {
        const auto since = std::chrono::duration<double>(time_s - steady0_s_);
        return std::chrono::time_point_cast<std::chrono::milliseconds>(
            wall0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
    }
    results::TimePoint wall_now() const {
        return std::chrono::time_point_cast<std::chrono::milliseconds>(ctx_.clock.wall_now());
    }

    Progress step(Phase phase, int point, int attempt, std::vector<LiveMeter> live = {}) const {
        Progress p;
        p.phase = phase;
        p.point_index = point;
        p.point_count = static_cast<int>(plan_.points.size());
        p.attempt = attempt;
        // Outside a point (index -1) the flow and volume stay 0, and the plan's points are not
        // indexed.
        if (point >= 0) {
            const PlanPoint& pp = plan_.points[static_cast<std::size_t>(point)];
            p.target_l = pp.volume_l;
            p.flow_l_h = pp.flow_l_h;
        }
        p.meters = std::move(live);
        return p;
    }
    void tell(Phase phase, int point, int attempt, std::vector<LiveMeter> live = {}) {
        ctx_.person.progress(step(phase, point, attempt, std::move(live)));
    }

    Taken take(int who, bool with_flow, int attempts = 0);
    // One value of a meter, asked again (up to the timing's attempts, or `attempts` when
    // given) while no reply answers it.
    template <class T>
    Answer<T> ask(int who, Answer<T> (BenchLine::*what)(const MeterAddress&), int attempts = 0) {
        // An attempts of 0 means the timing's setting, and max makes that at least 1, so the
        // answer returned comes from a real request even when the setting is 0.
        const int tries = attempts > 0 ? attempts : std::max(1, setup_.timing.attempts);
        Answer<T> answer;
        for (int i = 0; i < tries; ++i) {
            // Checked before each request, not just once, so that a silent meter delays a stop by
            // at most the request in progress.
            check_stop();
            answer = (ctx_.line.*what)(address(who));
            if (answer) break;
        }
        return answer;
    }
    double register_of(const Registers& r) const {
        return plan_.reg == Register::total ? r.total_l : r.positive_l;
    }
    // The line stopped: every answering meter's flow at or below the plan's zero flow. A meter
    // that does not answer gets `missing` set; the reference's silence or a line that keeps
    // flowing voids the run (the returned reason).
    std::optional<Reason> wait_stopped(PointRun& run, int point, int attempt);
    // Flying: the flow within the point's tolerance for the hold time.
    std::optional<Reason> wait_settled(PointRun& run, int point, int attempt);
    // The point's volume passed, by the reference meter or (typed) by the meters.
    std::optional<Reason> wait_volume(PointRun& run, int point, int attempt);
    // Fills the start or the end readings of the reference and the meters. Failures are left in
    // each one's `missing` rather than returned, so the caller must look there, as run_point does
    // for the reference.
    void read_all(PointRun& run, bool end, bool with_flow);
    Attempt run_point(int point, int attempt);
    PointOutcome voided(int point, int repeat, const Reason& reason, const PointRun& run);
    results::PointRecord record_of(const Attempt& a, int measurement) const;

    void open_valve(double flow) {
        valve_open_ = true;  // a command that failed half-way may have opened it
        ctx_.valve.open(flow);
    }
    // The flag is cleared only after the close has returned. If it throws, the valve still counts
    // as open and abort_with tries once more.
    void close_valve() {
        ctx_.valve.close();
        valve_open_ = false;
    }

    // Ends the run as aborted in the store: the valve closed once more when it may be open,
    // and the operator told when that did not succeed.
    RunOutcome& abort_with(RunOutcome& out, RunEnd end, Reason reason, const std::string& run_id);

    const RunSetup& setup_;
    const Plan& plan_;
    RunContext ctx_;
    // This and wall0_ are one instant on two clocks, taken together at the start of run(); wall_at
    // is wrong if only one of them is changed.
    double steady0_s_ = 0;
    std::chrono::system_clock::time_point wall0_{};
    // True from just before an open command until a close has succeeded, so it means "may be open"
    // rather than "is open".
    bool valve_open_ = false;
};

// One reading, the flow first when asked for. A missing flow ends it before the registers are
// requested, so a flying reading has both values or none.
Procedure::Taken Procedure::take(int who, bool with_flow, int attempts) {
    check_stop();
    std::optional<double> flow;
    if (with_flow) {
        const Answer<double> f = ask(who, &BenchLine::flow, attempts);
        if (!f) return {std::nullopt, Reason(ReasonCode::no_flow).because(f.failure)};
        flow = *f.value;
    }
    const Answer<Registers> r = ask(who, &BenchLine::registers, attempts);
    if (!r) return {std::nullopt, Reason(ReasonCode::no_registers).because(r.failure)};
    Reading reading;
    reading.litres = register_of(*r.value);
    // The register is taken to be read midway between request and reply, and the whole exchange is
    // kept as the window of doubt. Sent at 10.0 and answered at 10.2 gives time_s 10.1 and
    // window_s 0.2.
    reading.time_s = (r.sent_s + r.answered_s) / 2;
    reading.window_s = std::max(0.0, r.answered_s - r.sent_s);
    reading.flow_l_h = flow;
    return {reading, {}};
}

void Procedure::read_all(PointRun& run, bool end, bool with_flow) {
    const auto store = [&](MeterReadings& m, int who) {
        if (m.missing) return;  // already without a result for this run
        Taken t = take(who, with_flow);
        if (!t.reading) {
            // Once set, this keeps the meter out of the later readings of this measurement, and
            // its fault is told once. A failure at the end keeps the start reading, which
            // record_of still stores.
            m.missing = Reason(end ? ReasonCode::end_reading : ReasonCode::start_reading)
                            .because(std::move(t.failure));
            ctx_.person.fault(about(who, *m.missing));
            return;
        }
        (end ? m.end : m.start) = t.reading;
    };
    // The reference comes first at both the start and the end, so each meter's delay behind it is
    // about the same in both rounds and largely cancels out of the difference.
    if (setup_.reference) store(run.reference, -1);
    for (int i = 0; i < meter_count(); ++i) store(run.meters[static_cast<std::size_t>(i)], i);
}

std::optional<Reason> Procedure::wait_stopped(PointRun& run, int point, int attempt) {
    tell(Phase::checking_stopped, point, attempt);
    // The deadline is tested after a full round, so the line is looked at least once even with a
    // time-out of 0.
    const double deadline = now_s() + setup_.timing.stop_timeout_s;
    for (;;) {
        // The first meter (the reference first) seen flowing, with its flow.
        std::optional<std::pair<int, double>> flowing;
        bool reference_silent = false;
        std::vector<LiveMeter> live;
        const auto check = [&](MeterReadings& m, int who) {
            if (m.missing) return true;
            const Answer<double> f = ask(who, &BenchLine::flow);
            if (!f) {
                // Only the reference gives false: its silence is left open for the next round. A
                // silent meter is instead marked missing at once, so it cannot hold up the others.
                if (who < 0) return false;
                m.missing =
                    Reason(ReasonCode::no_flow_while_checking_stopped).because(f.failure);
                ctx_.person.fault(about(who, *m.missing));
                live.push_back({who, std::nullopt, std::nullopt, false});
                return true;
            }
            live.push_back({who, *f.value, std::nullopt, true});
            // The absolute value makes backward flow count as flow: with a zero flow of 2 l/h, a
            // reading of -3 keeps the line from counting as stopped. Only the first one found is
            // kept, for the reason given at the time-out.
            if (std::abs(*f.value) > plan_.zero_flow_l_h && !flowing) flowing = {who, *f.value};
            return true;
        };
        // A reference that misses a reply is asked again until the time is up.
        if (setup_.reference && !check(run.reference, -1)) reference_silent = true;
        for (int i = 0; i < meter_count(); ++i) check(run.meters[static_cast<std::size_t>(i)], i);
        tell(Phase::checking_stopped, point, attempt, live);
        if (!flowing && !reference_silent) return std::nullopt;
        if (now_s() >= deadline) {
            // Having passed the return above, either something flows or the reference is silent.
            // This branch takes silence alone, which is what makes it valid to read `flowing`
            // below. When both hold, the flow is reported.
            if (reference_silent && !flowing) {
                return Reason(ReasonCode::reference_lost)
                    .because(Reason(ReasonCode::no_flow_while_checking_stopped));
            }
            return Reason(ReasonCode::line_not_stopped)
                .with("seconds", setup_.timing.stop_timeout_s)
                .with("zero_flow_l_h", plan_.zero_flow_l_h)
                .with("shows_l_h", flowing->second)
                .word("who", flowing->first < 0 ? "reference" : "meter")
                .word("address", address_text(address(flowing->first)));
        }
        pause(0.2);
    }
}

std::optional<Reason> Procedure::wait_settled(PointRun& run, int point, int attempt) {
    const PlanPoint& pp = plan_.points[static_cast<std::size_t>(point)];
    const double started = now_s();
    double within_since = -1;  // when the flow came within the tolerance; -1: it is not
    std::optional<double> last;
    for (;;) {
        // The reference's flow, or with a typed reference the mean of the meters'.
        double sum = 0;
        int count = 0;
        std::vector<LiveMeter> live;
        if (setup_.reference) {
            const Answer<double> f = ask(-1, &BenchLine::flow);
            // One failed ask, with all its attempts used, voids the measurement here. wait_volume
            // is more patient, as it allows several failed rounds in a row.
            if (!f) {
                return Reason(ReasonCode::reference_lost)
                    .because(Reason(ReasonCode::no_flow).because(f.failure));
            }
            sum = *f.value;
            count = 1;
            live.push_back({-1, *f.value, std::nullopt, true});
        } else {
            for (int i = 0; i < meter_count(); ++i) {
                // A meter that misses this round is left out of this round's mean but not marked
                // missing, so it can count again in the next one.
                if (run.meters[static_cast<std::size_t>(i)].missing) continue;
                const Answer<double> f = ask(i, &BenchLine::flow);
                live.push_back({i, f.value, std::nullopt, f.value.has_value()});
                if (f) {
                    sum += *f.value;
                    ++count;
                }
            }
            if (count == 0) return Reason(ReasonCode::no_meter_flow);
        }
        // Count is at least 1 here: the reference sets it to 1, and a round without any meter's
        // flow has returned above.
        const double flow = sum / count;
        last = flow;
        Progress p = step(Phase::settling, point, attempt, std::move(live));
        p.flow_now_l_h = flow;
        p.elapsed_s = now_s() - started;
        ctx_.person.progress(p);
        const double now = now_s();
        if (flow_within_tolerance(flow, pp)) {
            // Holds the time of the first reading in an unbroken series. With a hold of 0.5 s,
            // readings within the tolerance at 10.0, 10.3 and 10.6 settle at 10.6; one outside at
            // 10.3 would start the count afresh.
            if (within_since < 0) within_since = now;
            if (now - within_since >= setup_.timing.settle_hold_s) return std::nullopt;
        } else {
            within_since = -1;
        }
        // Tested after the hold, so a flow that completes its hold in the last round still counts
        // as settled.
        if (now - started >= setup_.timing.settle_timeout_s) {
            Reason why(ReasonCode::flow_not_settled);
            why.with("flow_l_h", pp.flow_l_h)
                .with("tolerance_percent", pp.flow_tolerance_percent)
                .with("seconds", setup_.timing.settle_timeout_s);
            if (last) why.with("last_l_h", *last);
            return why;
        }
        pause(0.1);
    }
}

std::optional<Reason> Procedure::wait_volume(PointRun& run, int point, int attempt) {
    const PlanPoint& pp = plan_.points[static_cast<std::size_t>(point)];
    // The caller must have the reference's start reading when there is a reference: the volume
    // passed is counted from it without a further test.
    const double started = now_s();
    // The time at nominal flow, stretched by the factor, plus the slack. For 100 l at 1200 l/h
    // that is 300 s, times 2.0, plus 30 s, so 630 s.
    const double deadline = started +
                            pp.volume_l / pp.flow_l_h * 3600.0 * setup_.timing.volume_time_factor +
                            setup_.timing.volume_slack_s;
    int reference_failures = 0;
    std::vector<bool> told(setup_.meters.size(), false);
    double last_round_s = 0;
    bool only_reference = false;
    std::optional<double> passed;
    for (;;) {
        const double round_start = now_s();
        std::vector<LiveMeter> live;
        if (setup_.reference) {
            Taken t = take(-1, false);
            if (!t.reading) {
                // Failures count only in a row, as an answer sets them back to 0. With the default
                // timing, three rounds of three requests must go unanswered. In between, `passed`
                // keeps its last known value.
                if (++reference_failures >= setup_.timing.reference_lost_after) {
                    return Reason(ReasonCode::reference_lost).because(std::move(t.failure));
                }
            } else {
                reference_failures = 0;
                passed = t.reading->litres - run.reference.start->litres;
                live.push_back({-1, std::nullopt, passed, true});
            }
        }
        // With a typed reference the meters are the only measure of the volume, so they are read
        // in every round even when the end is near.
        if (!only_reference || !setup_.reference) {
            std::optional<double> least;
            for (int i = 0; i < meter_count(); ++i) {
                const MeterReadings& m = run.meters[static_cast<std::size_t>(i)];
                if (!m.start) continue;
                Taken t = take(i, false, 1);  // for the live figures only: not asked again
                if (!t.reading) {
                    live.push_back({i, std::nullopt, std::nullopt, false});
                    // One fault for each meter during this wait, however many rounds it misses. It
                    // is not marked missing, so its end reading is still tried.
                    if (!told[static_cast<std::size_t>(i)]) {
                        ctx_.person.fault(about(i, std::move(t.failure)));
                        told[static_cast<std::size_t>(i)] = true;
                    }
                    continue;
                }
                const double moved = t.reading->litres - m.start->litres;
                live.push_back({i, std::nullopt, moved, true});
                // The slowest answering meter decides, so that none of those counted stops short
                // of the volume: 101 l and 99 l count as 99 l.
                least = least ? std::min(*least, moved) : moved;
            }
            if (!setup_.reference) {
                if (!least) return Reason(ReasonCode::no_meter_volume);
                passed = least;
            }
        }
        Progress p = step(Phase::flowing, point, attempt, std::move(live));
        p.passed_l = passed;
        p.elapsed_s = now_s() - started;
        ctx_.person.progress(p);
        // Tested before the deadline, so a volume reached in the very last round is accepted.
        if (passed && *passed >= pp.volume_l) return std::nullopt;
        const double now = now_s();
        if (now >= deadline) {
            Reason why(ReasonCode::volume_not_passed);
            why.with("seconds", now - started).with("volume_l", pp.volume_l);
            if (passed) why.with("passed_l", *passed);
            return why;
        }
        last_round_s = now - round_start;
        // Near the end only the reference is read, when it is due, so that the volume is
        // not overshot by a whole round.
        if (passed) {
            // The average rate so far predicts the time left; before any volume has moved, the
            // nominal flow stands in, which also avoids dividing by zero.
            const double elapsed = now - started;
            const double rate =
                *passed > 0 && elapsed > 0 ? *passed / elapsed : pp.flow_l_h / 3600.0;
            const double left_s = (pp.volume_l - *passed) / rate;
            // With 99.5 of 100 l passed in 298.5 s the rate is 1/3 l/s and 1.5 s are left. If a
            // round takes 1 s, that is less than two rounds, so the wait is 1.5 - 0.5 = 1.0 s and
            // then the reference alone is read. Those rounds are shorter, so the polling becomes
            // finer towards the end.
            if (left_s < 2 * last_round_s) {
                only_reference = true;
                pause(std::max(0.0, left_s - 0.5 * last_round_s));
                continue;
            }
        }
        pause(0.05);
    }
}

PointOutcome Procedure::voided(int point, int repeat, const Reason& reason,
                               const PointRun& run) {
    const PlanPoint& pp = plan_.points[static_cast<std::size_t>(point)];
    PointOutcome out;
    out.voided = true;
    out.reason = reason;
    // Each meter gets a result, including those that answered, so the result list keeps the
    // meters' order and length that record_of and run() index by.
    for (const MeterReadings& m : run.meters) {
        PointResult r;
        r.point_index = point;
        r.repeat = repeat;
        r.nominal_flow_l_h = pp.flow_l_h;
        r.mpe_percent = pp.mpe_percent;
        r.verdict = PointVerdict::no_result;
        r.reason = reason;
        r.readings = m;
        out.results.push_back(std::move(r));
    }
    return out;
}

Procedure::Attempt Procedure::run_point(int point, int attempt) {
    const PlanPoint& pp = plan_.points[static_cast<std::size_t>(point)];
    Attempt a;
    // The readings start empty for each attempt, so a meter missing in a voided measurement is
    // asked again in the next.
    a.run.meters.resize(setup_.meters.size());
    const auto give_up = [&](const Reason& reason) {
        // Closes before voiding, so that a retry starts from a closed valve. The close may throw,
        // which turns a voided measurement into an aborted run.
        if (valve_open_) close_valve();
        a.outcome = voided(point, 0, reason, a.run);
        return a;
    };
    const auto reference_lost = [&]() -> std::optional<Reason> {
        if (setup_.reference && a.run.reference.missing) {
            return Reason(ReasonCode::reference_lost).because(*a.run.reference.missing);
        }
        return std::nullopt;
    };

    // Standing: both readings are taken with the line at rest, so the valve opens only after the
    // start reading, and the line must be found stopped again before the end reading.
    if (plan_.method == Method::standing) {
        if (auto why = wait_stopped(a.run, point, attempt)) return give_up(*why);
        tell(Phase::reading_start, point, attempt);
        read_all(a.run, false, false);
        if (auto why = reference_lost()) return give_up(*why);
        open_valve(pp.flow_l_h);
        const double opened = now_s();
        if (auto why = wait_volume(a.run, point, attempt)) return give_up(*why);
        close_valve();
        // Counted from the return of the open to the return of the close, so the valve's closing
        // time is included.
        a.run.flow_time_s = now_s() - opened;
        if (auto why = wait_stopped(a.run, point, attempt)) return give_up(*why);
        tell(Phase::reading_end, point, attempt);
        read_all(a.run, true, false);
    } else {
        // Flying: the valve opens first and closes only after the end reading, because both
        // readings need the settled flow. They ask for the flow as well as the registers.
        open_valve(pp.flow_l_h);
        if (auto why = wait_settled(a.run, point, attempt)) return give_up(*why);
        tell(Phase::reading_start, point, attempt);
        read_all(a.run, false, true);
        if (auto why = reference_lost()) return give_up(*why);
        if (auto why = wait_volume(a.run, point, attempt)) return give_up(*why);
        tell(Phase::reading_end, point, attempt);
        read_all(a.run, true, true);
        close_valve();
    }
    if (!setup_.reference) {
        const auto typed = ctx_.person.ask_reference_volume(point, pp.volume_l, ctx_.stop);
        // A stop can also be why there is no answer, so it is tested first; otherwise a stopped
        // run would end as a bench fault.
        check_stop();
        if (!typed) throw BenchFault{Reason(ReasonCode::no_typed_volume)};
        a.run.typed_reference_l = *typed;
    }
    // The repeat is given as 0 here and in give_up, since only run() knows it and writes it into
    // the results afterwards.
    a.outcome = evaluate_point(plan_, point, 0, a.run);
    return a;
}

results::PointRecord Procedure::record_of(const Attempt& a, int measurement) const {
    results::PointRecord rec;
    rec.point_index = a.outcome.results.empty() ? 0 : a.outcome.results.front().point_index;
    // The running number of the measurement within its point, not the plan's repeat. Two repeats
    // with the first voided once are stored as 1, 2 and 3, while their results carry the repeats
    // 0, 0 and 1.
    rec.repeat = measurement;
    for (std::size_t i = 0; i < a.outcome.results.size(); ++i) {
        const PointResult& r = a.outcome.results[i];
        results::PointResult s;
        s.meter_no = static_cast<int>(i) + 1;
        s.nominal_flow_l_h = r.nominal_flow_l_h;
        s.mpe_percent = r.mpe_percent;
        // A mean flow of 0 means none was determined, as in a voided measurement, and is left
        // unset instead of stored as a flow.
        if (a.outcome.mean_flow_l_h > 0) s.mean_flow_l_h = a.outcome.mean_flow_l_h;
        s.v_ref_l = r.v_ref_l;
        s.v_meter_l = r.v_meter_l;
        s.error_percent = r.error_percent;
        s.uncertainty_percent = r.uncertainty_percent;
        s.verdict = a.outcome.voided ? results::Verdict::Void : store_verdict(r.verdict);
        if (r.reason) s.reason = encode_reason(*r.reason);
        rec.results.push_back(std::move(s));
    }
    const auto add = [&](int meter_no, const MeterReadings& m) {
        if (m.start)
            rec.readings.push_back({meter_no, "start", m.start->litres, wall_at(m.start->time_s)});
        if (m.end) rec.readings.push_back({meter_no, "end", m.end->litres, wall_at(m.end->time_s)});
    };
    // In the stored readings number 0 is the reference and the meters count from 1, matching
    // meter_no in the results.
    if (setup_.reference) add(0, a.run.reference);
    for (std::size_t i = 0; i < a.run.meters.size(); ++i)
        add(static_cast<int>(i) + 1, a.run.meters[i]);
    return rec;
}

RunOutcome& Procedure::abort_with(RunOutcome& out, RunEnd end, Reason reason,
                                  const std::string& run_id) {
    Run& run = out.run;
    // The valve comes before the verdicts and the store, so nothing that is slow or fails there
    // delays the closing.
    if (valve_open_) {
        // Whatever stopped the run, the line must not be left running: one more close, with
        // its own short limit, however the last command ended.
        if (!ctx_.valve.close_after_fault(kCloseAfterFaultLimitS)) {
            out.valve_may_be_open = true;
            ctx_.person.fault(Reason(ReasonCode::valve_may_be_open));
        } else {
            valve_open_ = false;
        }
    }
    // Told once: the valve as it happened (above), why the run ended (below); the record
    // keeps both.
    const Reason told = reason;
    if (out.valve_may_be_open) {
        reason = Reason(ReasonCode::valve_may_be_open).because(std::move(reason));
    }
    out.end = end;
    out.reason = reason;
    run.status = RunStatus::aborted;
    run.end_reason = reason;
    run.finished = ctx_.clock.wall_now();
    const RunEnding ending = end == RunEnd::stopped ? RunEnding::stopped : RunEnding::bench_fault;
    // Each meter is judged again with the way the run ended, so the points it did finish stay in
    // its result.
    for (MeterResult& m : run.meters) {
        m.verdict = judge_meter(plan_, m.identity, m.points, ending, reason);
    }
    try {
        ctx_.store.abort_run(run_id, wall_now(), encode_reason(reason));
    } catch (const std::exception& e) {
        // A store that fails here is only reported: the caller still gets the outcome, with the
        // verdicts already set.
        ctx_.person.fault(Reason(ReasonCode::store).word("detail", e.what()));
    }
    ctx_.person.fault(Reason(ReasonCode::run_aborted).because(told));
    return out;
}

RunOutcome Procedure::run() {
    RunOutcome out;
    Run& run = out.run;
    run.plan = plan_;
    run.plan_file = setup_.plan_file;
    run.station = setup_.station;
    run.operator_name = setup_.operator_name;
    run.program_version = setup_.program_version;
    steady0_s_ = now_s();
    wall0_ = ctx_.clock.wall_now();
    run.started = wall0_;
    if (setup_.reference) {
        run.reference.meter.port = setup_.reference->port;
        run.reference.meter.sku = setup_.reference->sku;
        run.reference.meter.adr = setup_.reference->adr;
        run.reference.meter.serial = clean_serial(setup_.reference_serial);
    } else {
        run.reference.typed = true;
    }
    const auto refuse = [&](Reason reason) {
        out.end = RunEnd::not_started;
        out.reason = reason;
        ctx_.person.fault(reason);
        return out;
    };
    if (setup_.meters.empty()) return refuse(Reason(ReasonCode::no_meter));

    try {
        // Who is who: the serials, then the software versions that show each meter answers.
        std::set<std::string> serials;
        for (int i = 0; i < meter_count(); ++i) {
            MeterIdentity id;
            id.port = address(i).port;
            id.sku = address(i).sku;
            id.adr = address(i).adr;
            if (static_cast<std::size_t>(i) < setup_.serials.size()) {
                id.serial = clean_serial(setup_.serials[static_cast<std::size_t>(i)]);
                // A duplicate among the serials given in advance refuses the run, whereas a
                // duplicate typed by the operator is asked again below.
                if (!id.serial.empty() && serials.contains(id.serial)) {
                    return refuse(Reason(ReasonCode::serial_twice).word("serial", id.serial));
                }
            }
            // A serial asked of the operator: a scan of a meter already given (the same
            // barcode twice) is asked again, saying why.
            while (id.serial.empty() || !serials.insert(id.serial).second) {
                if (!id.serial.empty()) {
                    ctx_.person.fault(Reason(ReasonCode::serial_twice).word("serial", id.serial));
                }
                // Given "A1" and an empty serial, the second meter is asked for. Typing "A1" again
                // fails the insert, is reported and asked once more; an empty answer is asked
                // again without a fault.
                auto typed = ctx_.person.ask_serial(i, address_text(address(i)), ctx_.stop);
                check_stop();
                if (!typed) {
                    return refuse(
                        Reason(ReasonCode::no_serial).word("address", address_text(address(i))));
                }
                id.serial = clean_serial(*typed);
            }
            run.meters.push_back({id, {}, {}});
        }
        tell(Phase::starting, -1, 0);
        const auto silent = [&](int who, const Reason& failure) {
            return Reason(ReasonCode::not_answering)
                .word("who", who < 0 ? "reference" : "meter")
                .word("address", address_text(address(who)))
                .because(Reason(ReasonCode::no_version).because(failure));
        };
        if (setup_.reference) {
            check_stop();
            const Answer<std::string> v = ask(-1, &BenchLine::version);
            // A device silent before the start refuses the whole run, while one that falls silent
            // later costs only measurements or results.
            if (!v) return refuse(silent(-1, v.failure));
            run.reference.meter.version_at_start = *v.value;
        }
        for (int i = 0; i < meter_count(); ++i) {
            check_stop();
            const Answer<std::string> v = ask(i, &BenchLine::version);
            if (!v) return refuse(silent(i, v.failure));
            run.meters[static_cast<std::size_t>(i)].identity.version_at_start = *v.value;
        }
    } catch (const StopRequested&) {
        // Nothing has been stored and the valve has not been worked, so there is nothing to abort.
        // The end is `stopped` with an empty run_id, so that value alone does not prove a stored
        // run.
        out.end = RunEnd::stopped;
        out.reason = Reason(ReasonCode::stopped_before_start);
        return out;
    }

    // The run in the store.
    results::RunRecord record;
    record.run_id = results::new_run_id();
    record.station = setup_.station;
    record.operator_name = setup_.operator_name;
    record.plan_name = plan_.name;
    record.plan_text = setup_.plan_text;
    record.method = std::string(method_name(plan_.method));
    record.decision_rule = std::string(decision_name(plan_.decision));
    record.register_name = std::string(register_name(plan_.reg));
    record.reference = "typed";
    if (setup_.reference) {
        record.reference = address_text(*setup_.reference);
        if (!run.reference.meter.serial.empty()) record.reference += "=" + run.reference.meter.serial;
    }
    record.program_version = setup_.program_version;
    record.started_at = wall_now();
    try {
        ctx_.store.begin_run(record);
        std::vector<results::MeterRecord> meters;
        for (int i = 0; i < meter_count(); ++i) {
            const MeterIdentity& id = run.meters[static_cast<std::size_t>(i)].identity;
            meters.push_back({i + 1,
                              id.serial,
                              id.port,
                              id.sku,
                              id.adr,
                              id.version_at_start,
                              std::nullopt,
                              std::nullopt,
                              {}});
        }
        ctx_.store.add_meters(record.run_id, meters);
    } catch (const std::exception& e) {
        return refuse(Reason(ReasonCode::store).word("detail", e.what()));
    }
    out.run_id = record.run_id;

    try {
        for (int p = 0; p < static_cast<int>(plan_.points.size()); ++p) {
            const PlanPoint& pp = plan_.points[static_cast<std::size_t>(p)];
            int measurement = 0;
            for (int repeat = 0; repeat < pp.repeats; ++repeat) {
                // Each repeat has its own retries. With retries 2, tries_left runs 2, 1, 0, so a
                // repeat is measured at most three times, and the third counts even if it is
                // voided.
                for (int tries_left = pp.retries;; --tries_left) {
                    Attempt a = run_point(p, measurement);
                    for (PointResult& r : a.outcome.results) r.repeat = repeat;
                    ++measurement;
                    // Every measurement is stored, voided ones included, and before the operator
                    // hears of it. Since `measurement` has just been raised, the store counts from
                    // 1 and the progress below from 0.
                    ctx_.store.store_point(record.run_id, record_of(a, measurement));
                    const bool again = a.outcome.voided && tries_left > 0;
                    Progress done = step(Phase::point_done, p, measurement - 1);
                    done.mean_flow_l_h = a.outcome.mean_flow_l_h;
                    if (a.outcome.voided) {
                        done.void_reason = a.outcome.reason;
                        done.run_again = again;
                    } else {
                        done.results = a.outcome.results;
                    }
                    ctx_.person.progress(done);
                    if (again) continue;
                    // Reached once for each repeat, so a meter's verdict rests on one result per
                    // repeat; voided measurements that were run again are in the store only.
                    for (std::size_t i = 0; i < a.outcome.results.size(); ++i) {
                        run.meters[i].points.push_back(a.outcome.results[i]);
                    }
                    break;
                }
            }
        }
        tell(Phase::finishing, -1, 0);
        if (setup_.reference) {
            const Answer<std::string> v = ask(-1, &BenchLine::version);
            if (v) run.reference.meter.version_at_end = *v.value;
        }
        for (int i = 0; i < meter_count(); ++i) {
            check_stop();
            const Answer<std::string> v = ask(i, &BenchLine::version);
            MeterIdentity& id = run.meters[static_cast<std::size_t>(i)].identity;
            // A version missing at the end does not stop the run: the field stays empty, and
            // judge_meter receives the identity that way.
            if (v) {
                id.version_at_end = *v.value;
            } else {
                ctx_.person.fault(
                    about(i, Reason(ReasonCode::version_not_read_end)
                                 .because(Reason(ReasonCode::no_version).because(v.failure))));
            }
        }
        std::vector<results::MeterOutcome> outcomes;
        for (int i = 0; i < meter_count(); ++i) {
            MeterResult& m = run.meters[static_cast<std::size_t>(i)];
            // Must come after the end versions were read, because the identity handed over carries
            // both of them.
            m.verdict = judge_meter(plan_, m.identity, m.points, RunEnding::finished);
            std::optional<std::string> end_version;
            if (!m.identity.version_at_end.empty()) end_version = m.identity.version_at_end;
            outcomes.push_back({i + 1, meter_store_verdict(m.verdict.value),
                                m.verdict.reasons.empty() ? std::string()
                                                          : encode_reasons(m.verdict.reasons),
                                end_version});
        }
        // Still inside the try: if the store refuses to finish the run, it is aborted like any
        // other failure.
        ctx_.store.finish_run(record.run_id, wall_now(), outcomes);
    } catch (const StopRequested&) {
        // StopRequested and BenchFault are not derived from std::exception, so each needs its own
        // handler; the last one would not catch them.
        return abort_with(out, RunEnd::stopped, Reason(ReasonCode::stopped), record.run_id);
    } catch (const ValveError& e) {
        // A valve command cut short by the stop is the stop.
        if (ctx_.stop.stop_requested() || e.failure().kind == ValveFailure::Kind::stopped)
            return abort_with(out, RunEnd::stopped, Reason(ReasonCode::stopped), record.run_id);
        return abort_with(out, RunEnd::failed, valve_reason(e), record.run_id);
    } catch (const BenchFault& f) {
        // The stop wins over the fault, as in the other handlers, so a run the user ended is not
        // recorded as a failure of the bench.
        if (ctx_.stop.stop_requested())
            return abort_with(out, RunEnd::stopped, Reason(ReasonCode::stopped), record.run_id);
        return abort_with(out, RunEnd::failed, f.reason, record.run_id);
    } catch (const std::exception& e) {
        if (ctx_.stop.stop_requested())
            return abort_with(out, RunEnd::stopped, Reason(ReasonCode::stopped), record.run_id);
        // ValveError is a std::runtime_error, so its handler has to stay above this one, or a
        // valve fault would be recorded under the store's reason.
        return abort_with(out, RunEnd::failed, Reason(ReasonCode::store).word("detail", e.what()),
                          record.run_id);
    }
    // Set only once the store has accepted the end, so the outcome never says finished for a run
    // whose finish_run failed.
    run.status = RunStatus::finished;
    run.finished = ctx_.clock.wall_now();
    out.end = RunEnd::finished;
    return out;
}

}  // namespace

// Returns only when the run is over, so the references to setup and context need to hold just for
// the call.
RunOutcome run_verification(const RunSetup& setup, const RunContext& context) {
    Procedure procedure(setup, context);
    return procedure.run();
}

}  // namespace qvt::verify

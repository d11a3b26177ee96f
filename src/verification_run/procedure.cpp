#include "verification_run/procedure.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <set>
#include <utility>

#include "verification/arithmetic.h"

namespace qvt::verify {

bool RunOutcome::all_passed() const {
    if (end != RunEnd::finished || run.meters.empty()) return false;
    return std::all_of(run.meters.begin(), run.meters.end(),
                       [](const MeterResult& m) { return m.verdict.pass; });
}

namespace {

using Steady = std::chrono::steady_clock;

// A stop was requested: unwinds the point in progress, which leaves nothing behind.
struct StopRequested {};

double seconds_of(Steady::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string figure(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string plain(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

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
    return results::Verdict::NoResult;
}

// A meter's verdict as the store keeps it: a pass, a fail when any point failed (or its
// version changed), inconclusive when a point was, else no result.
results::Verdict meter_store_verdict(const MeterResult& m) {
    if (m.verdict.pass) return results::Verdict::Pass;
    bool inconclusive = false;
    bool missing = false;
    for (const PointResult& p : m.points) {
        if (p.verdict == PointVerdict::fail) return results::Verdict::Fail;
        inconclusive = inconclusive || p.verdict == PointVerdict::inconclusive;
        missing = missing || p.verdict == PointVerdict::no_result;
    }
    if (m.identity.version_at_start != m.identity.version_at_end &&
        !m.identity.version_at_end.empty()) {
        return results::Verdict::Fail;
    }
    if (inconclusive && !missing) return results::Verdict::Inconclusive;
    return results::Verdict::NoResult;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += (out.empty() ? "" : "; ") + line;
    return out;
}

class Procedure {
  public:
    Procedure(const RunSetup& setup, const RunContext& context)
        : setup_(setup), plan_(setup.plan), ctx_(context) {}

    RunOutcome run();

  private:
    // One reading of a meter (index -1 is the reference meter) or why there is none.
    struct Taken {
        std::optional<Reading> reading;
        std::string failure;
    };
    struct Attempt {
        PointRun run;
        PointOutcome outcome;
    };

    const MeterAddress& address(int who) const {
        return who < 0 ? *setup_.reference : setup_.meters[static_cast<std::size_t>(who)];
    }
    std::string name(int who) const {
        return (who < 0 ? "reference " : "meter ") + address_text(address(who));
    }
    int meter_count() const { return static_cast<int>(setup_.meters.size()); }
    double now_s() const { return seconds_of(ctx_.clock.now()); }
    void check_stop() const {
        if (ctx_.stop.stop_requested()) throw StopRequested{};
    }
    // Waits `s` seconds, or until a stop.
    void pause(double s) const {
        const auto until = ctx_.clock.now() + std::chrono::duration_cast<Steady::duration>(
                                                  std::chrono::duration<double>(std::max(0.0, s)));
        if (ctx_.clock.wait_until(until)) throw StopRequested{};
        check_stop();
    }
    results::TimePoint wall_at(double time_s) const {
        const auto since = std::chrono::duration<double>(time_s - steady0_s_);
        return std::chrono::time_point_cast<std::chrono::milliseconds>(
            wall0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
    }
    results::TimePoint wall_now() const {
        return std::chrono::time_point_cast<std::chrono::milliseconds>(ctx_.clock.wall_now());
    }

    void tell(Phase phase, int point, int attempt, std::string text,
              std::vector<LiveMeter> live = {}, std::vector<PointResult> results = {}) {
        Progress p;
        p.phase = phase;
        p.point_index = point;
        p.attempt = attempt;
        if (point >= 0) p.target_l = plan_.points[static_cast<std::size_t>(point)].volume_l;
        p.text = std::move(text);
        p.meters = std::move(live);
        p.results = std::move(results);
        ctx_.person.progress(p);
    }
    std::string point_title(int point) const {
        const PlanPoint& pp = plan_.points[static_cast<std::size_t>(point)];
        return "point " + std::to_string(point + 1) + " of " + std::to_string(plan_.points.size()) +
               " (" + plain(pp.flow_l_h) + " l/h, " + plain(pp.volume_l) + " L)";
    }

    Taken take(int who, bool with_flow, int attempts = 0);
    // One value of a meter, asked again (up to the timing's attempts, or `attempts` when
    // given) while no reply answers it.
    template <class T>
    Answer<T> ask(int who, Answer<T> (BenchLine::*what)(const MeterAddress&), int attempts = 0) {
        const int tries = attempts > 0 ? attempts : std::max(1, setup_.timing.attempts);
        Answer<T> answer;
        for (int i = 0; i < tries; ++i) {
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
    // that does not answer gets `reason` set; the reference's silence or a line that keeps
    // flowing voids the run (the returned reason).
    std::optional<std::string> wait_stopped(PointRun& run, int point, int attempt);
    // Flying: the flow within the point's tolerance for the hold time.
    std::optional<std::string> wait_settled(PointRun& run, int point, int attempt);
    // The point's volume passed, by the reference meter or (typed) by the meters.
    std::optional<std::string> wait_volume(PointRun& run, int point, int attempt);
    void read_all(PointRun& run, bool end, bool with_flow);
    Attempt run_point(int point, int attempt);
    PointOutcome voided(int point, int repeat, const std::string& reason, const PointRun& run);
    results::PointRecord record_of(const Attempt& a, int measurement) const;

    void open_valve(double flow) {
        valve_open_ = true;  // a command that failed half-way may have opened it
        ctx_.valve.open(flow);
    }
    void close_valve() {
        ctx_.valve.close();
        valve_open_ = false;
    }

    const RunSetup& setup_;
    const Plan& plan_;
    RunContext ctx_;
    double steady0_s_ = 0;
    std::chrono::system_clock::time_point wall0_{};
    bool valve_open_ = false;
};

Procedure::Taken Procedure::take(int who, bool with_flow, int attempts) {
    check_stop();
    std::optional<double> flow;
    if (with_flow) {
        const Answer<double> f = ask(who, &BenchLine::flow, attempts);
        if (!f) return {std::nullopt, "no flow (service 100): " + f.failure};
        flow = *f.value;
    }
    const Answer<Registers> r = ask(who, &BenchLine::registers, attempts);
    if (!r) return {std::nullopt, "no registers (service 101): " + r.failure};
    Reading reading;
    reading.litres = register_of(*r.value);
    reading.time_s = (r.sent_s + r.answered_s) / 2;
    reading.window_s = std::max(0.0, r.answered_s - r.sent_s);
    reading.flow_l_h = flow;
    return {reading, {}};
}

void Procedure::read_all(PointRun& run, bool end, bool with_flow) {
    const auto store = [&](MeterReadings& m, int who) {
        if (!m.missing_reason.empty()) return;  // already without a result for this run
        Taken t = take(who, with_flow);
        if (!t.reading) {
            m.missing_reason = std::string(end ? "end" : "start") + " reading: " + t.failure;
            ctx_.person.fault(name(who) + ": " + m.missing_reason);
            return;
        }
        (end ? m.end : m.start) = t.reading;
    };
    if (setup_.reference) store(run.reference, -1);
    for (int i = 0; i < meter_count(); ++i) store(run.meters[static_cast<std::size_t>(i)], i);
}

std::optional<std::string> Procedure::wait_stopped(PointRun& run, int point, int attempt) {
    tell(Phase::checking_stopped, point, attempt,
         point_title(point) + ": checking the line stopped");
    const double deadline = now_s() + setup_.timing.stop_timeout_s;
    for (;;) {
        std::string flowing;
        bool reference_silent = false;
        std::vector<LiveMeter> live;
        const auto check = [&](MeterReadings& m, int who) {
            if (!m.missing_reason.empty()) return true;
            const Answer<double> f = ask(who, &BenchLine::flow);
            if (!f) {
                if (who < 0) return false;
                m.missing_reason =
                    "no flow (service 100) while checking the line stopped: " + f.failure;
                ctx_.person.fault(name(who) + ": " + m.missing_reason);
                live.push_back({who, std::nullopt, std::nullopt, false});
                return true;
            }
            live.push_back({who, *f.value, std::nullopt, true});
            if (std::abs(*f.value) > plan_.zero_flow_l_h && flowing.empty()) {
                flowing = name(who) + " shows " + figure(*f.value, 1) + " l/h";
            }
            return true;
        };
        // A reference that misses a reply is asked again until the time is up.
        if (setup_.reference && !check(run.reference, -1) && flowing.empty()) {
            flowing = name(-1) + " does not answer";
            reference_silent = true;
        }
        for (int i = 0; i < meter_count(); ++i) check(run.meters[static_cast<std::size_t>(i)], i);
        tell(Phase::checking_stopped, point, attempt,
             point_title(point) + ": checking the line stopped", live);
        if (flowing.empty()) return std::nullopt;
        if (now_s() >= deadline && reference_silent) {
            return "reference lost: no flow (service 100) while checking the line stopped";
        }
        if (now_s() >= deadline) {
            return "the line did not stop within " + plain(setup_.timing.stop_timeout_s) +
                   " s: " + flowing + " (at most " + plain(plan_.zero_flow_l_h) +
                   " l/h counts as stopped)";
        }
        pause(0.2);
    }
}

std::optional<std::string> Procedure::wait_settled(PointRun& run, int point, int attempt) {
    const PlanPoint& pp = plan_.points[static_cast<std::size_t>(point)];
    const double started = now_s();
    double within_since = -1;  // when the flow came within the tolerance; -1: it is not
    std::string last = "no flow was read";
    for (;;) {
        // The reference's flow, or with a typed reference the mean of the meters'.
        double sum = 0;
        int count = 0;
        std::vector<LiveMeter> live;
        if (setup_.reference) {
            const Answer<double> f = ask(-1, &BenchLine::flow);
            if (!f) return "reference lost: no flow (service 100): " + f.failure;
            sum = *f.value;
            count = 1;
            live.push_back({-1, *f.value, std::nullopt, true});
        } else {
            for (int i = 0; i < meter_count(); ++i) {
                if (!run.meters[static_cast<std::size_t>(i)].missing_reason.empty()) continue;
                const Answer<double> f = ask(i, &BenchLine::flow);
                live.push_back({i, f.value, std::nullopt, f.value.has_value()});
                if (f) {
                    sum += *f.value;
                    ++count;
                }
            }
            if (count == 0) return std::string("no meter answers with its flow");
        }
        const double flow = sum / count;
        last = figure(flow, 1) + " l/h";
        tell(Phase::settling, point, attempt, point_title(point) + ": flow " + last + ", settling",
             live);
        const double now = now_s();
        if (flow_within_tolerance(flow, pp)) {
            if (within_since < 0) within_since = now;
            if (now - within_since >= setup_.timing.settle_hold_s) return std::nullopt;
        } else {
            within_since = -1;
        }
        if (now - started >= setup_.timing.settle_timeout_s) {
            return "the flow did not settle within " + plain(pp.flow_l_h) + " l/h +- " +
                   plain(pp.flow_tolerance_percent) + " % in " +
                   plain(setup_.timing.settle_timeout_s) + " s: " + last;
        }
        pause(0.1);
    }
}

std::optional<std::string> Procedure::wait_volume(PointRun& run, int point, int attempt) {
    const PlanPoint& pp = plan_.points[static_cast<std::size_t>(point)];
    const double started = now_s();
    const double deadline = started +
                            pp.volume_l / pp.flow_l_h * 3600.0 * setup_.timing.volume_time_factor +
                            setup_.timing.volume_slack_s;
    int reference_failures = 0;
    std::string reference_failure;
    std::vector<bool> told(setup_.meters.size(), false);
    double last_round_s = 0;
    bool only_reference = false;
    for (;;) {
        const double round_start = now_s();
        std::vector<LiveMeter> live;
        std::optional<double> passed;
        if (setup_.reference) {
            Taken t = take(-1, false);
            if (!t.reading) {
                reference_failure = t.failure;
                if (++reference_failures >= setup_.timing.reference_lost_after) {
                    return "reference lost while the volume passed: " + reference_failure;
                }
            } else {
                reference_failures = 0;
                passed = t.reading->litres - run.reference.start->litres;
                live.push_back({-1, std::nullopt, passed, true});
            }
        }
        if (!only_reference || !setup_.reference) {
            std::optional<double> least;
            for (int i = 0; i < meter_count(); ++i) {
                const MeterReadings& m = run.meters[static_cast<std::size_t>(i)];
                if (!m.start) continue;
                Taken t = take(i, false, 1);  // for the live figures only: not asked again
                if (!t.reading) {
                    live.push_back({i, std::nullopt, std::nullopt, false});
                    if (!told[static_cast<std::size_t>(i)]) {
                        ctx_.person.fault(name(i) + ": " + t.failure);
                        told[static_cast<std::size_t>(i)] = true;
                    }
                    continue;
                }
                const double moved = t.reading->litres - m.start->litres;
                live.push_back({i, std::nullopt, moved, true});
                least = least ? std::min(*least, moved) : moved;
            }
            if (!setup_.reference) {
                if (!least) return std::string("no meter answers to measure the volume");
                passed = least;
            }
        }
        tell(Phase::flowing, point, attempt,
             point_title(point) + ": " + (passed ? figure(*passed, 2) : std::string("?")) + " of " +
                 plain(pp.volume_l) + " L",
             live);
        if (passed && *passed >= pp.volume_l) return std::nullopt;
        const double now = now_s();
        if (now >= deadline) {
            return "the volume did not pass in " + figure(now - started, 0) +
                   " s: " + (passed ? figure(*passed, 2) : std::string("?")) + " of " +
                   plain(pp.volume_l) + " L";
        }
        last_round_s = now - round_start;
        // Near the end only the reference is read, when it is due, so that the volume is
        // not overshot by a whole round.
        if (passed) {
            const double elapsed = now - started;
            const double rate =
                *passed > 0 && elapsed > 0 ? *passed / elapsed : pp.flow_l_h / 3600.0;
            const double left_s = (pp.volume_l - *passed) / rate;
            if (left_s < 2 * last_round_s) {
                only_reference = true;
                pause(std::max(0.0, left_s - 0.5 * last_round_s));
                continue;
            }
        }
        pause(0.05);
    }
}

PointOutcome Procedure::voided(int point, int repeat, const std::string& reason,
                               const PointRun& run) {
    const PlanPoint& pp = plan_.points[static_cast<std::size_t>(point)];
    PointOutcome out;
    out.voided = true;
    out.reason = reason;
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
    a.run.meters.resize(setup_.meters.size());
    const auto give_up = [&](const std::string& reason) {
        if (valve_open_) close_valve();
        a.outcome = voided(point, 0, reason, a.run);
        return a;
    };
    const auto reference_lost = [&]() -> std::optional<std::string> {
        if (setup_.reference && !a.run.reference.missing_reason.empty()) {
            return "reference lost: " + a.run.reference.missing_reason;
        }
        return std::nullopt;
    };

    if (plan_.method == Method::standing) {
        if (auto why = wait_stopped(a.run, point, attempt)) return give_up(*why);
        tell(Phase::reading_start, point, attempt, point_title(point) + ": reading the registers");
        read_all(a.run, false, false);
        if (auto why = reference_lost()) return give_up(*why);
        open_valve(pp.flow_l_h);
        const double opened = now_s();
        if (auto why = wait_volume(a.run, point, attempt)) return give_up(*why);
        close_valve();
        a.run.flow_time_s = now_s() - opened;
        if (auto why = wait_stopped(a.run, point, attempt)) return give_up(*why);
        tell(Phase::reading_end, point, attempt, point_title(point) + ": reading the registers");
        read_all(a.run, true, false);
    } else {
        open_valve(pp.flow_l_h);
        if (auto why = wait_settled(a.run, point, attempt)) return give_up(*why);
        tell(Phase::reading_start, point, attempt, point_title(point) + ": reading on the fly");
        read_all(a.run, false, true);
        if (auto why = reference_lost()) return give_up(*why);
        if (auto why = wait_volume(a.run, point, attempt)) return give_up(*why);
        tell(Phase::reading_end, point, attempt, point_title(point) + ": reading on the fly");
        read_all(a.run, true, true);
        close_valve();
    }
    if (!setup_.reference) {
        const auto typed = ctx_.person.ask_reference_volume(point, pp.volume_l, ctx_.stop);
        check_stop();
        if (!typed) throw ValveError("no reference volume was typed");
        a.run.typed_reference_l = *typed;
    }
    a.outcome = evaluate_point(plan_, point, 0, a.run);
    return a;
}

results::PointRecord Procedure::record_of(const Attempt& a, int measurement) const {
    results::PointRecord rec;
    rec.point_index = a.outcome.results.empty() ? 0 : a.outcome.results.front().point_index;
    rec.repeat = measurement;
    for (std::size_t i = 0; i < a.outcome.results.size(); ++i) {
        const PointResult& r = a.outcome.results[i];
        results::PointResult s;
        s.meter_no = static_cast<int>(i) + 1;
        s.nominal_flow_l_h = r.nominal_flow_l_h;
        s.mpe_percent = r.mpe_percent;
        if (a.outcome.mean_flow_l_h > 0) s.mean_flow_l_h = a.outcome.mean_flow_l_h;
        s.v_ref_l = r.v_ref_l;
        s.v_meter_l = r.v_meter_l;
        s.error_percent = r.error_percent;
        s.uncertainty_percent = r.uncertainty_percent;
        s.verdict = a.outcome.voided ? results::Verdict::Void : store_verdict(r.verdict);
        s.reason = r.reason;
        rec.results.push_back(std::move(s));
    }
    const auto add = [&](int meter_no, const MeterReadings& m) {
        if (m.start)
            rec.readings.push_back({meter_no, "start", m.start->litres, wall_at(m.start->time_s)});
        if (m.end) rec.readings.push_back({meter_no, "end", m.end->litres, wall_at(m.end->time_s)});
    };
    if (setup_.reference) add(0, a.run.reference);
    for (std::size_t i = 0; i < a.run.meters.size(); ++i)
        add(static_cast<int>(i) + 1, a.run.meters[i]);
    return rec;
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
    } else {
        run.reference.typed = true;
    }
    const auto refuse = [&](std::string reason) {
        out.end = RunEnd::not_started;
        out.reason = std::move(reason);
        ctx_.person.fault(out.reason);
        return out;
    };
    if (setup_.meters.empty()) return refuse("no meter to verify");

    try {
        // Who is who: the serials, then the software versions that show each meter answers.
        std::set<std::string> serials;
        for (int i = 0; i < meter_count(); ++i) {
            MeterIdentity id;
            id.port = address(i).port;
            id.sku = address(i).sku;
            id.adr = address(i).adr;
            if (static_cast<std::size_t>(i) < setup_.serials.size()) {
                id.serial = setup_.serials[static_cast<std::size_t>(i)];
            }
            while (id.serial.empty()) {
                auto typed = ctx_.person.ask_serial(i, address_text(address(i)), ctx_.stop);
                check_stop();
                if (!typed) return refuse("no serial number for " + name(i));
                id.serial = *typed;
            }
            if (!serials.insert(id.serial).second) {
                return refuse("serial number " + id.serial + " given to two meters");
            }
            run.meters.push_back({id, {}, {}});
        }
        tell(Phase::starting, -1, 0, "reading the software versions");
        if (setup_.reference) {
            check_stop();
            const Answer<std::string> v = ask(-1, &BenchLine::version);
            if (!v) return refuse(name(-1) + " does not answer (service 1): " + v.failure);
            run.reference.meter.version_at_start = *v.value;
        }
        for (int i = 0; i < meter_count(); ++i) {
            check_stop();
            const Answer<std::string> v = ask(i, &BenchLine::version);
            if (!v) return refuse(name(i) + " does not answer (service 1): " + v.failure);
            run.meters[static_cast<std::size_t>(i)].identity.version_at_start = *v.value;
        }
    } catch (const StopRequested&) {
        out.end = RunEnd::stopped;
        out.reason = "stopped before the start";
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
    record.reference = setup_.reference ? address_text(*setup_.reference) : "typed";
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
        return refuse(e.what());
    }
    out.run_id = record.run_id;

    const auto abort_with = [&](RunEnd end, std::string reason) {
        if (valve_open_) {
            try {
                close_valve();
            } catch (const std::exception& e) {
                ctx_.person.fault(e.what());
            }
        }
        out.end = end;
        out.reason = std::move(reason);
        run.status = RunStatus::aborted;
        run.finished = ctx_.clock.wall_now();
        try {
            ctx_.store.abort_run(record.run_id, wall_now(), out.reason);
        } catch (const std::exception& e) {
            ctx_.person.fault(e.what());
        }
        ctx_.person.fault("run aborted: " + out.reason);
        return out;
    };

    try {
        for (int p = 0; p < static_cast<int>(plan_.points.size()); ++p) {
            const PlanPoint& pp = plan_.points[static_cast<std::size_t>(p)];
            int measurement = 0;
            for (int repeat = 0; repeat < pp.repeats; ++repeat) {
                for (int tries_left = pp.retries;; --tries_left) {
                    Attempt a = run_point(p, measurement);
                    for (PointResult& r : a.outcome.results) r.repeat = repeat;
                    ++measurement;
                    ctx_.store.store_point(record.run_id, record_of(a, measurement));
                    const bool again = a.outcome.voided && tries_left > 0;
                    std::string text = point_title(p) + ": ";
                    if (a.outcome.voided) {
                        text += "void (" + a.outcome.reason + ")" + (again ? ", run again" : "");
                        ctx_.person.fault(text);
                    } else {
                        text += "done, mean flow " + figure(a.outcome.mean_flow_l_h, 1) + " l/h";
                    }
                    tell(Phase::point_done, p, measurement - 1, text, {},
                         a.outcome.voided ? std::vector<PointResult>{} : a.outcome.results);
                    if (again) continue;
                    for (std::size_t i = 0; i < a.outcome.results.size(); ++i) {
                        run.meters[i].points.push_back(a.outcome.results[i]);
                    }
                    break;
                }
            }
        }
        tell(Phase::finishing, -1, 0, "reading the software versions");
        if (setup_.reference) {
            const Answer<std::string> v = ask(-1, &BenchLine::version);
            if (v) run.reference.meter.version_at_end = *v.value;
        }
        for (int i = 0; i < meter_count(); ++i) {
            check_stop();
            const Answer<std::string> v = ask(i, &BenchLine::version);
            MeterIdentity& id = run.meters[static_cast<std::size_t>(i)].identity;
            if (v) {
                id.version_at_end = *v.value;
            } else {
                ctx_.person.fault(name(i) + ": software version not read at the end: " + v.failure);
            }
        }
        std::vector<results::MeterOutcome> outcomes;
        for (int i = 0; i < meter_count(); ++i) {
            MeterResult& m = run.meters[static_cast<std::size_t>(i)];
            m.verdict = judge_meter(plan_, m.identity, m.points);
            std::optional<std::string> end_version;
            if (!m.identity.version_at_end.empty()) end_version = m.identity.version_at_end;
            outcomes.push_back(
                {i + 1, meter_store_verdict(m), joined(m.verdict.reasons), end_version});
        }
        ctx_.store.finish_run(record.run_id, wall_now(), outcomes);
    } catch (const StopRequested&) {
        return abort_with(RunEnd::stopped, "stopped by request");
    } catch (const std::exception& e) {
        // A valve or an operator cut short by the stop is the stop.
        if (ctx_.stop.stop_requested()) return abort_with(RunEnd::stopped, "stopped by request");
        return abort_with(RunEnd::failed, e.what());
    }
    run.status = RunStatus::finished;
    run.finished = ctx_.clock.wall_now();
    out.end = RunEnd::finished;
    return out;
}

}  // namespace

RunOutcome run_verification(const RunSetup& setup, const RunContext& context) {
    Procedure procedure(setup, context);
    return procedure.run();
}

}  // namespace qvt::verify

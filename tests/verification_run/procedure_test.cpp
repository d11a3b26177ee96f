// The procedure on a bench without hardware: both methods find each meter's error within U,
// and the faults end as they should (a meter that falls silent, a reference lost, a flow
// outside its tolerance run again, a register that jumps, a stop during a point).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fake_bench.h"
#include "results_store/sqlite_results_store.h"
#include "verification/arithmetic.h"
#include "verification/verdict.h"
#include "verification_run/procedure.h"
#include "verification_run/stored_results.h"

namespace qvt::verify {
namespace {

using namespace testing;

// The reference and meter A share port P1 while meter B is alone on P2, so every bench run works
// two ports. In the store's log the same address reads as port, at sign, then the two numbers: the
// reference is P1@1:9.
const MeterAddress kReference{"P1", 1, 9};
const MeterAddress kMeterA{"P1", 1, 1};
const MeterAddress kMeterB{"P2", 1, 2};

// Two points short enough to place events by time: 10 L at 1200 l/h takes 10 / 1200 * 3600 = 30 s,
// and 5 L at 300 l/h takes 60 s. Tests that set a moment such as 1010 count on the first point
// still flowing then, so a change of flow or volume here moves what they hit.
Plan two_point_plan(Method method) {
    Plan plan;
    plan.name = "test";
    plan.method = method;
    plan.reference_uncertainty_percent = 0.1;
    plan.zero_flow_l_h = 1.0;
    PlanPoint high;
    high.flow_l_h = 1200;
    high.volume_l = 10;
    high.mpe_percent = 2.0;
    // Copied after the limits are set, so the low point has the same 2.0 % limit; only flow and
    // volume differ.
    PlanPoint low = high;
    low.flow_l_h = 300;
    low.volume_l = 5;
    plan.points = {high, low};
    return plan;
}

// Everything one run needs, wired together. The order of the members matters: they are initialised
// as declared, and clock and line are built on time, valve and person on line. Moving one above
// what it refers to would hand it an object not yet constructed.
struct Bench {
    VirtualTime time;
    poll::PollClock clock = time.clock();
    FakeLine line{time};
    FakeValve valve{line};
    FakeOperator person{&line};
    RecordingStore store;
    RunSetup setup;

    // Gives the meters known errors, 0.8 % and -1.7 %, which the tests expect the procedure to
    // find again. The order of setup.meters fixes the indexes used throughout: 0 is meter A, 1 is
    // meter B, in the run's results as in the stored ones.
    explicit Bench(Method method) {
        setup.plan = two_point_plan(method);
        setup.reference = kReference;
        setup.meters = {kMeterA, kMeterB};
        setup.serials = {"A-1", "B-2"};
        line.meters[address_text(kReference)] = {};
        line.meters[address_text(kMeterA)].error_percent = 0.8;
        line.meters[address_text(kMeterB)].error_percent = -1.7;
    }
    // Runs the whole procedure on the calling thread and returns its outcome. The stop token comes
    // from the virtual time's own stop source, so a test stops the run through time.stop. With
    // other_valve given, the bench's own valve is left out and its log stays empty.
    RunOutcome run(Valve* other_valve = nullptr) {
        return run_verification(setup, {line, other_valve ? *other_valve : valve, person, store,
                                        clock, time.stop.get_token()});
    }
    // Hands out a reference into the line's own table, so what a test sets on it before the run is
    // what the line answers with.
    FakeMeter& meter(const MeterAddress& a) { return line.meters[address_text(a)]; }
};

// In the store's log a point is written as its index from zero, a slash and the number of the try
// from one: "point 1/1" is the second point at its first try, "point 0/2" the first point run
// again.
TEST(Procedure, BothMethodsFindEachMetersErrorWithinItsUncertainty) {
    for (const Method method : {Method::standing, Method::flying}) {
        SCOPED_TRACE(std::string(method_name(method)));
        Bench bench(method);
        const RunOutcome out = bench.run();
        ASSERT_EQ(out.end, RunEnd::finished) << text(out.reason);
        ASSERT_EQ(out.run.meters.size(), 2u);
        // Same order as setup.meters, since m indexes both.
        const double truth[] = {0.8, -1.7};
        for (std::size_t m = 0; m < 2; ++m) {
            ASSERT_EQ(out.run.meters[m].points.size(), 2u);
            for (const PointResult& r : out.run.meters[m].points) {
                ASSERT_TRUE(r.error_percent && r.uncertainty_percent) << text(r.reason);
                // The allowed deviation is the result's own uncertainty, not a fixed figure: for
                // meter B an E of -1.6 is accepted only if U is at least 0.1. This checks the
                // error and the claimed uncertainty against each other.
                EXPECT_LE(std::abs(*r.error_percent - truth[m]), *r.uncertainty_percent)
                    << "E " << *r.error_percent << " U " << *r.uncertainty_percent;
                // The result names its plan point by index, so the mean flow is judged against the
                // point it was measured for, not against its place in the list.
                EXPECT_TRUE(flow_within_tolerance(
                    r.mean_flow_l_h,
                    bench.setup.plan.points[static_cast<std::size_t>(r.point_index)]));
                EXPECT_EQ(r.verdict, PointVerdict::pass);
            }
            EXPECT_EQ(out.run.meters[m].verdict.value, Verdict::pass);
            EXPECT_EQ(out.run.meters[m].identity.version_at_end, "217.00.3.14");
        }
        EXPECT_EQ(run_verdict(out.run.meters), RunVerdict::all_passed);
        // Each point once, whole, then the run finished with both verdicts.
        EXPECT_EQ(bench.store.calls,
                  (std::vector<std::string>{"begin P1@1:9", "meters", "point 0/1", "point 1/1",
                                            "finish"}));
        // The size is asserted first because the next line indexes the second outcome. The store
        // has a verdict type of its own, so this also checks the translation from the
        // verification's verdict.
        ASSERT_EQ(bench.store.outcomes.size(), 2u);
        EXPECT_EQ(bench.store.outcomes[1].verdict, results::Verdict::Pass);
        // Start and end of the reference (0) and both meters.
        EXPECT_EQ(bench.store.points[0].readings.size(), 6u);
        // The valve closes between the points as well as at the end, under the flying method too.
        EXPECT_EQ(bench.valve.log,
                  (std::vector<std::string>{"open 1200", "close", "open 300", "close"}));
        EXPECT_EQ(bench.line.flow_l_h, 0);
    }
}

TEST(Procedure, AMeterOutsideItsMpeFailsAndTheRunStillFinishes) {
    Bench bench(Method::standing);
    // Only the first point is tightened. Against 1.0 %, meter A's 0.8 % still passes and meter B's
    // -1.7 % does not, while the second point keeps its 2.0 %; one failed point is enough to fail
    // the meter.
    bench.setup.plan.points[0].mpe_percent = 1.0;
    const RunOutcome out = bench.run();
    ASSERT_EQ(out.end, RunEnd::finished);
    EXPECT_EQ(out.run.meters[1].points[0].verdict, PointVerdict::fail);
    EXPECT_EQ(run_verdict(out.run.meters), RunVerdict::some_failed);
    EXPECT_EQ(bench.store.outcomes[0].verdict, results::Verdict::Pass);
    EXPECT_EQ(bench.store.outcomes[1].verdict, results::Verdict::Fail);
    // The store keeps reasons as encoded text. Decoding must give back a reason equal to the one
    // in the run's outcome, or the history would tell another story than the run did.
    const std::vector<Reason> stored = decode_reasons(bench.store.outcomes[1].reason);
    ASSERT_EQ(stored.size(), 1u) << bench.store.outcomes[1].reason;
    EXPECT_EQ(stored[0], out.run.meters[1].verdict.reasons[0]);
    // A search by rfind from position 0 that returns 0 tests for a prefix. The text counts points
    // from one, so index 0 reads as "point 1", and the prefix ends at "-1." because the remaining
    // digits depend on the measurement.
    EXPECT_EQ(text(stored[0]).rfind("point 1 (1200 l/h): fail: E = -1.", 0), 0u)
        << text(stored[0]);
}

TEST(Procedure, AMeterThatStopsAnsweringDuringAPointHasNoResultForItAndTheOthersGoOn) {
    Bench bench(Method::standing);
    // Silent from the middle of the first point's flow on.
    bench.meter(kMeterB).silent_from = 1010;
    const RunOutcome out = bench.run();
    ASSERT_EQ(out.end, RunEnd::finished);
    const PointResult& lost = out.run.meters[1].points[0];
    EXPECT_EQ(lost.verdict, PointVerdict::no_result);
    EXPECT_NE(text(lost.reason).find("no reply"), std::string::npos) << text(lost.reason);
    // No end is set for the silence, so the second point is lost for this meter as well. Meter A
    // is measured at both points all the same: one silent meter does not void a point, unlike a
    // silent reference.
    EXPECT_EQ(out.run.meters[1].points[1].verdict, PointVerdict::no_result);
    EXPECT_EQ(out.run.meters[0].points[0].verdict, PointVerdict::pass);
    EXPECT_EQ(out.run.meters[0].points[1].verdict, PointVerdict::pass);
    // Missing results leave the meter undecided. It is not failed, since no error outside its
    // limit was ever found.
    EXPECT_EQ(out.run.meters[1].verdict.value, Verdict::no_result);
    EXPECT_EQ(bench.store.points[0].results[1].verdict, results::Verdict::NoResult);
    EXPECT_EQ(bench.store.outcomes[1].verdict, results::Verdict::NoResult);
    EXPECT_FALSE(bench.person.faults.empty());
}

TEST(Procedure, ALostReferenceVoidsThePointForAllAndItIsRunAgain) {
    Bench bench(Method::standing);
    // The reference falls silent while the first point's volume passes (about 30 s).
    bench.meter(kReference).silent_from = 1010;
    // Two seconds of silence, from 1010 to 1012, within a 30 s flow are enough to void the whole
    // measurement. The reference answers again afterwards, so the second try can count.
    bench.meter(kReference).silent_until = 1012;
    const RunOutcome out = bench.run();
    ASSERT_EQ(out.end, RunEnd::finished) << text(out.reason);
    // The void measurement is stored as such, then the measurement that counts.
    EXPECT_EQ(bench.store.calls, (std::vector<std::string>{"begin P1@1:9", "meters", "point 0/1",
                                                           "point 0/2", "point 1/1", "finish"}));
    for (const results::PointResult& r : bench.store.points[0].results) {
        EXPECT_EQ(r.verdict, results::Verdict::Void);
        EXPECT_EQ(decode_reason(r.reason).code, ReasonCode::reference_lost) << r.reason;
    }
    // The store's points are measurements in the order they were made, not plan points: index 1
    // here is the second try of the first point, and the second plan point is at index 2.
    EXPECT_EQ(bench.store.points[1].results[0].verdict, results::Verdict::Pass);
    EXPECT_EQ(run_verdict(out.run.meters), RunVerdict::all_passed);
    // Told once, as the point ended: void, and run again.
    std::vector<const Progress*> voided;
    // Keeps pointers into the recorded progress, which is sound only because the run has ended and
    // nothing is added to it any more.
    for (const Progress& p : bench.person.seen) {
        if (p.void_reason) voided.push_back(&p);
    }
    ASSERT_EQ(voided.size(), 1u);
    EXPECT_TRUE(voided[0]->run_again);
    EXPECT_EQ(voided[0]->void_reason->code, ReasonCode::reference_lost);
    // The valve was closed after the voided run before it opened again.
    EXPECT_EQ(bench.valve.log, (std::vector<std::string>{"open 1200", "close", "open 1200", "close",
                                                         "open 300", "close"}));
}

TEST(Procedure, AFlowOutsideItsToleranceVoidsThePointAndItIsRunAgainWhileRetriesLast) {
    for (const Method method : {Method::standing, Method::flying}) {
        SCOPED_TRACE(std::string(method_name(method)));
        {
            Bench bench(method);
            // A flow 30 % too high does not come within tolerance by waiting, so the time allowed
            // for settling is kept short.
            bench.setup.timing.settle_timeout_s = 5;
            // The single entry applies to the first opening: 1200 l/h asked gives 1200 * 1.3 =
            // 1560 l/h. The retry opens the valve anew and gets the right flow.
            bench.valve.scales = {1.3};  // the first opening lets 30 % too much through
            const RunOutcome out = bench.run();
            ASSERT_EQ(out.end, RunEnd::finished);
            // Three measurements for two points: the void one, its repeat, and the second point.
            ASSERT_EQ(bench.store.points.size(), 3u);
            EXPECT_EQ(bench.store.points[0].results[0].verdict, results::Verdict::Void);
            EXPECT_EQ(bench.store.points[1].results[0].verdict, results::Verdict::Pass);
            EXPECT_EQ(run_verdict(out.run.meters), RunVerdict::all_passed);
            // The operator is told each counted result as its point ends, never a voided one.
            std::vector<const Progress*> done;
            for (const Progress& p : bench.person.seen) {
                if (p.phase == Phase::point_done) done.push_back(&p);
            }
            // A voided try also ends with a point_done, so there are three of them; the first
            // carries no results because none of its figures count.
            ASSERT_EQ(done.size(), 3u);
            EXPECT_TRUE(done[0]->results.empty());
            for (const Progress* p : {done[1], done[2]}) {
                ASSERT_EQ(p->results.size(), 2u);
                EXPECT_EQ(p->results[1].point_index, p->point_index);
                // The figure shown to the operator must be exactly the one in the final outcome,
                // hence equality and no tolerance.
                EXPECT_EQ(p->results[1].error_percent,
                          out.run.meters[1].points[static_cast<std::size_t>(p->point_index)]
                              .error_percent);
            }
        }
        {
            // No retry left: the point has no result, so no meter passes.
            Bench bench(method);
            bench.setup.timing.settle_timeout_s = 5;
            // Zero retries still means one measurement; it only rules out a second.
            bench.setup.plan.points[0].retries = 0;
            bench.valve.scales = {1.3};
            const RunOutcome out = bench.run();
            ASSERT_EQ(out.end, RunEnd::finished);
            const PointResult& r = out.run.meters[0].points[0];
            EXPECT_EQ(r.verdict, PointVerdict::no_result);
            ASSERT_TRUE(r.reason);
            // The wrong flow may be noticed while waiting for it to settle or from the mean over
            // the measurement. The loop runs both methods through this check, so either reason is
            // accepted.
            EXPECT_TRUE(r.reason->code == ReasonCode::mean_flow_outside ||
                        r.reason->code == ReasonCode::flow_not_settled)
                << text(r.reason);
            // The bench's fault, not the meters': no result, never a fail.
            EXPECT_EQ(out.run.meters[0].verdict.value, Verdict::no_result);
            // Undecided, not some_failed: no meter has a failure, but none has passed either.
            EXPECT_EQ(run_verdict(out.run.meters), RunVerdict::undecided);
        }
    }
}

TEST(Procedure, ARegisterThatJumpsIsAFailureWithItsReasonNotAnErrorFigure) {
    Bench bench(Method::standing);
    bench.meter(kMeterA).jump_at = 1010;
    // A jump of 500 L during a 10 L point would, taken at face value, work out as an error of
    // about 500 / 10 = 5000 %. The procedure must recognise it as a jump and give no figure at
    // all.
    bench.meter(kMeterA).jump_l = 500;
    const RunOutcome out = bench.run();
    ASSERT_EQ(out.end, RunEnd::finished);
    const PointResult& r = out.run.meters[0].points[0];
    // A fail, where silence gives no_result: the meter did answer, and what it answered is wrong
    // in itself.
    EXPECT_EQ(r.verdict, PointVerdict::fail);
    EXPECT_FALSE(r.error_percent);
    ASSERT_TRUE(r.reason);
    EXPECT_EQ(r.reason->code, ReasonCode::register_jumped) << text(r.reason);
    EXPECT_EQ(out.run.meters[0].verdict.value, Verdict::fail);
}

TEST(Procedure, AStopDuringAPointStoresNothingOfItAndAbortsTheRun) {
    for (const Method method : {Method::standing, Method::flying}) {
        SCOPED_TRACE(std::string(method_name(method)));
        Bench bench(method);
        int opens = 0;
        // The hook does not stop the run from inside open(). It arms a second hook that asks for
        // the stop the next time virtual time moves, so the valve is already open and the flow
        // running when the stop arrives. That hook may fire again; repeated stop requests have no
        // further effect.
        bench.valve.on_open = [&] {
            // During the second point's flow.
            if (++opens == 2) {
                bench.time.on_time = [&](double) { bench.time.stop.request_stop(); };
            }
        };
        const RunOutcome out = bench.run();
        EXPECT_EQ(out.end, RunEnd::stopped);
        EXPECT_EQ(bench.store.calls,
                  (std::vector<std::string>{"begin P1@1:9", "meters", "point 0/1", "abort"}));
        // The last close goes through close_after_fault with a limit of 3 s, not through the
        // ordinary close, because the stop is already requested by then and must not keep the
        // valve from closing.
        EXPECT_EQ(bench.valve.log.back(), "close after fault within 3");
        EXPECT_EQ(bench.line.flow_l_h, 0);
        EXPECT_FALSE(out.valve_may_be_open);
        // Every meter aborted, the first point's pass notwithstanding.
        for (const MeterResult& m : out.run.meters) EXPECT_EQ(m.verdict.value, Verdict::aborted);
    }
}

TEST(Procedure, AStopWhileTheOperatorIsAskedIsAStopNotAFailure) {
    Bench bench(Method::standing);
    bench.person.stop_at_open = &bench.time.stop;
    bench.person.stop_at_open_count = 2;
    // The valve asks the bench's own operator and watches the same stop source as the run, so one
    // request ends both the open question and the procedure.
    OperatorValve valve(bench.person, bench.time.stop.get_token());
    const RunOutcome out = bench.run(&valve);
    EXPECT_EQ(out.end, RunEnd::stopped);
    EXPECT_EQ(bench.store.calls,
              (std::vector<std::string>{"begin P1@1:9", "meters", "point 0/1", "abort"}));
    // The valve may have been opened before the answer was cut short, and nobody says it is
    // closed: the operator is told to close it by hand, and the run's record says so.
    EXPECT_EQ(bench.person.asked.back(), "close");
    EXPECT_TRUE(out.valve_may_be_open);
    EXPECT_EQ(text(bench.store.abort_reason),
              "stopped by request; the valve may still be open: close it by hand");
    EXPECT_EQ(std::count(bench.person.faults.begin(), bench.person.faults.end(),
                         "the valve may still be open: close it by hand"),
              1);
}

TEST(Procedure, ASoftwareVersionChangedByTheEndFailsTheMeter) {
    Bench bench(Method::standing);
    bench.meter(kMeterA).version_at_end = "217.00.3.15";
    bench.valve.on_open = [&] {
        // The log has three entries at this moment: "open 1200", "close", "open 300". The test
        // relies on the valve logging an opening before it calls the hook; otherwise the size
        // would be 2 here and the condition would never hold. From then on the line counts as
        // finishing, late enough that the version read at the start is still the old one.
        if (bench.valve.log.size() == 3) bench.line.finishing = true;
    };
    const RunOutcome out = bench.run();
    ASSERT_EQ(out.end, RunEnd::finished);
    // Both of this meter's points can be within limits and it still fails: the version check at
    // the end overrides them.
    EXPECT_EQ(out.run.meters[0].verdict.value, Verdict::fail);
    EXPECT_EQ(bench.store.outcomes[0].verdict, results::Verdict::Fail);
    EXPECT_EQ(decode_reasons(bench.store.outcomes[0].reason).at(0).code,
              ReasonCode::version_changed);
    EXPECT_EQ(out.run.meters[1].verdict.value, Verdict::pass);
}

TEST(Procedure, WithoutAValveCommandTheOperatorWorksItAndTypesTheReferenceVolume) {
    Bench bench(Method::standing);
    // Without a reference meter the true volume has to come from the operator, which is why
    // "volume 0" and "volume 1" are asked below, each after its point's close.
    bench.setup.reference.reset();
    // An empty serial is what makes the procedure ask. "serial 1" is the meter's index, so it
    // means the second meter, and the question comes before the valve is first touched.
    bench.setup.serials = {"A-1", ""};
    bench.person.serials = {"B-2"};
    bench.person.reference_scale = 1.0;
    OperatorValve valve(bench.person, bench.time.stop.get_token());
    const RunOutcome out = bench.run(&valve);
    ASSERT_EQ(out.end, RunEnd::finished) << text(out.reason);
    EXPECT_EQ(out.run.meters[1].identity.serial, "B-2");
    EXPECT_EQ(bench.person.asked,
              (std::vector<std::string>{"serial 1", "open 1200", "close", "volume 0", "open 300",
                                        "close", "volume 1"}));
    EXPECT_EQ(bench.store.calls.front(), "begin typed");
    const PointResult& r = out.run.meters[0].points[0];
    ASSERT_TRUE(r.error_percent);
    EXPECT_NEAR(*r.error_percent, 0.8, *r.uncertainty_percent);
}

// Whatever can be checked beforehand is checked before the store's begin and before the valve is
// first opened, so a refused run leaves no trace in either.
TEST(Procedure, RefusesToStartWithoutStoringAnything) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        const char* reason;
    };
    // The reasons are fragments searched for in the full text. A silent_from of 0 lies before the
    // bench's virtual times around 1000, so that meter is mute from the first request. The empty
    // serial has no answer waiting at the prompt, unlike in the tests that fill person.serials.
    const Case cases[] = {
        {"a serial given twice",
         [](Bench& b) {
             b.setup.serials = {"X", "X"};
         },
         "given to two"},
        {"no answer for a serial",
         [](Bench& b) {
             b.setup.serials = {"A-1", ""};
         },
         "no serial number"},
        {"a silent reference", [](Bench& b) { b.meter(kReference).silent_from = 0; },
         "reference P1@1:9 does not answer"},
        {"a silent meter", [](Bench& b) { b.meter(kMeterB).silent_from = 0; },
         "meter P2@1:2 does not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(Method::standing);
        c.arrange(bench);
        const RunOutcome out = bench.run();
        EXPECT_EQ(out.end, RunEnd::not_started);
        EXPECT_NE(text(out.reason).find(c.reason), std::string::npos) << text(out.reason);
        EXPECT_TRUE(bench.store.calls.empty());
        EXPECT_TRUE(bench.valve.log.empty());
    }
}

// A fault of the bench is never the meters': a valve that fails or times out, or a reference
// lost on every try, ends without result for every meter, and nothing says any failed.
TEST(Procedure, ABenchFaultIsNeverAMetersFailure) {
    // Throws on every open, and its closes flag decides whether the closing after the fault
    // succeeds. That flag alone makes the difference between a plain failure and the warning that
    // the valve may still be open.
    struct Failing final : Valve {
        ValveFailure::Kind kind;
        bool closes;
        explicit Failing(ValveFailure::Kind k, bool c) : kind(k), closes(c) {}
        void open(double) override {
            ValveFailure f;
            // The exit number and the time limit are both filled in whatever the kind; the text
            // picks the one that fits, "exit status 3" or "within 60 s".
            f.kind = kind;
            f.action = "open";
            f.command = "relay open 1200";
            f.number = 3;
            f.limit_s = 60;
            throw ValveError(f);
        }
        void close() override {}
        bool close_after_fault(double) override { return closes; }
    };
    struct Case {
        const char* what;
        ValveFailure::Kind kind;
        bool closes;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             {"a failing valve", ValveFailure::Kind::exit_status, true,
              "the valve command 'relay open 1200' failed: exit status 3"},
             {"a valve that times out and does not close", ValveFailure::Kind::timed_out, false,
              "the valve command 'relay open 1200' did not finish within 60 s; the valve may "
              "still be open: close it by hand"},
         }) {
        SCOPED_TRACE(c.what);
        Bench bench(Method::standing);
        Failing failing(c.kind, c.closes);
        const RunOutcome out = bench.run(&failing);
        EXPECT_EQ(out.end, RunEnd::failed);
        EXPECT_EQ(text(out.reason), c.reason);
        EXPECT_EQ(out.valve_may_be_open, !c.closes);
        // No point is stored, because the first opening already failed; the run is begun and then
        // aborted with the reason returned to the caller.
        EXPECT_EQ(bench.store.calls, (std::vector<std::string>{"begin P1@1:9", "meters", "abort"}));
        EXPECT_EQ(text(bench.store.abort_reason), c.reason);
        for (const MeterResult& m : out.run.meters) {
            // After a stop by request the meters end as aborted; after a fault of the bench they
            // end as no_result.
            EXPECT_EQ(m.verdict.value, Verdict::no_result);
        }
        EXPECT_EQ(run_verdict(out.run.meters), RunVerdict::undecided);
        // The history says the same of the stored run.
        results::HistoryEntry entry;
        // The stored status is Aborted for a stop and for a bench fault alike, so the history has
        // to tell them apart by the end reason.
        entry.run.status = results::RunStatus::Aborted;
        entry.run.end_reason = bench.store.abort_reason;
        EXPECT_EQ(stored_verdict(entry), Verdict::no_result);
    }
    {
        // The reference lost at every try of a point: no result for every meter, no failure,
        // and the run still finishes.
        Bench bench(Method::standing);
        // One retry makes two tries. The silence from 1010 to 1200 lasts 190 s, long enough to
        // spoil both tries of a 30 s point.
        bench.setup.plan.points[0].retries = 1;
        bench.meter(kReference).silent_from = 1010;
        bench.meter(kReference).silent_until = 1200;
        const RunOutcome out = bench.run();
        ASSERT_EQ(out.end, RunEnd::finished) << text(out.reason);
        for (const MeterResult& m : out.run.meters) {
            EXPECT_EQ(m.verdict.value, Verdict::no_result);
            EXPECT_EQ(m.points[0].reason->code, ReasonCode::reference_lost);
        }
        for (const results::MeterOutcome& o : bench.store.outcomes) {
            EXPECT_EQ(o.verdict, results::Verdict::NoResult);
        }
        EXPECT_EQ(run_verdict(out.run.meters), RunVerdict::undecided);
    }
}

// A serial scanned at the prompt that another meter has already is asked again, saying why.
TEST(Procedure, TheSameBarcodeScannedTwiceIsAskedAgain) {
    Bench bench(Method::standing);
    bench.setup.serials = {"A-1", ""};
    // The scans carry a leading space, a carriage return and a trailing space. They must be
    // trimmed before they are compared: left as it is, " A-1\r" would pass for a serial different
    // from "A-1" and the duplicate would be accepted.
    bench.person.serials = {" A-1\r", "B-2 "};
    const RunOutcome out = bench.run();
    ASSERT_EQ(out.end, RunEnd::finished) << text(out.reason);
    EXPECT_EQ(out.run.meters[1].identity.serial, "B-2");
    // Asked twice for the same meter: the first answer is refused as a duplicate, the second is
    // taken.
    EXPECT_EQ(std::count(bench.person.asked.begin(), bench.person.asked.end(), "serial 1"), 2);
    EXPECT_NE(std::find(bench.person.faults.begin(), bench.person.faults.end(),
                        "serial number A-1 given to two meters"),
              bench.person.faults.end());
}

// The reason a store writes for a run left open reads as the verification's own.
TEST(Procedure, ARunLeftOpenIsAbortedInEveryLook) {
    results::HistoryEntry entry;
    entry.run.status = results::RunStatus::Aborted;
    // The text comes from the store's own constant, so a change of its wording that the decoder no
    // longer understands shows up here.
    entry.run.end_reason = std::string(results::SqliteResultsStore::kLeftOpenReason);
    EXPECT_EQ(decode_reason(entry.run.end_reason).code, ReasonCode::left_open);
    // Aborted, where the bench fault above gives no_result with the same stored status; the
    // decoded reason decides.
    EXPECT_EQ(stored_verdict(entry), Verdict::aborted);
    // The end reason is deliberately still set. A run whose status is open has no verdict yet,
    // whatever reason stands beside it.
    entry.run.status = results::RunStatus::Open;
    EXPECT_EQ(stored_verdict(entry), std::nullopt);
}

}  // namespace
}  // namespace qvt::verify

// The procedure on a bench without hardware: both methods find each meter's error within U,
// and the faults end as they should (a meter that falls silent, a reference lost, a flow
// outside its tolerance run again, a register that jumps, a stop during a point).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fake_bench.h"
#include "verification/arithmetic.h"
#include "verification_run/procedure.h"

namespace qvt::verify {
namespace {

using namespace testing;

const MeterAddress kReference{"P1", 1, 9};
const MeterAddress kMeterA{"P1", 1, 1};
const MeterAddress kMeterB{"P2", 1, 2};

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
    PlanPoint low = high;
    low.flow_l_h = 300;
    low.volume_l = 5;
    plan.points = {high, low};
    return plan;
}

struct Bench {
    VirtualTime time;
    poll::PollClock clock = time.clock();
    FakeLine line{time};
    FakeValve valve{line};
    FakeOperator person{&line};
    RecordingStore store;
    RunSetup setup;

    explicit Bench(Method method) {
        setup.plan = two_point_plan(method);
        setup.reference = kReference;
        setup.meters = {kMeterA, kMeterB};
        setup.serials = {"A-1", "B-2"};
        line.meters[address_text(kReference)] = {};
        line.meters[address_text(kMeterA)].error_percent = 0.8;
        line.meters[address_text(kMeterB)].error_percent = -1.7;
    }
    RunOutcome run(Valve* other_valve = nullptr) {
        return run_verification(setup, {line, other_valve ? *other_valve : valve, person, store,
                                        clock, time.stop.get_token()});
    }
    FakeMeter& meter(const MeterAddress& a) { return line.meters[address_text(a)]; }
};

TEST(Procedure, BothMethodsFindEachMetersErrorWithinItsUncertainty) {
    for (const Method method : {Method::standing, Method::flying}) {
        SCOPED_TRACE(std::string(method_name(method)));
        Bench bench(method);
        const RunOutcome out = bench.run();
        ASSERT_EQ(out.end, RunEnd::finished) << out.reason;
        ASSERT_EQ(out.run.meters.size(), 2u);
        const double truth[] = {0.8, -1.7};
        for (std::size_t m = 0; m < 2; ++m) {
            ASSERT_EQ(out.run.meters[m].points.size(), 2u);
            for (const PointResult& r : out.run.meters[m].points) {
                ASSERT_TRUE(r.error_percent && r.uncertainty_percent) << r.reason;
                EXPECT_LE(std::abs(*r.error_percent - truth[m]), *r.uncertainty_percent)
                    << "E " << *r.error_percent << " U " << *r.uncertainty_percent;
                EXPECT_TRUE(flow_within_tolerance(
                    r.mean_flow_l_h,
                    bench.setup.plan.points[static_cast<std::size_t>(r.point_index)]));
                EXPECT_EQ(r.verdict, PointVerdict::pass);
            }
            EXPECT_TRUE(out.run.meters[m].verdict.pass);
            EXPECT_EQ(out.run.meters[m].identity.version_at_end, "217.00.3.14");
        }
        EXPECT_TRUE(out.all_passed());
        // Each point once, whole, then the run finished with both verdicts.
        EXPECT_EQ(bench.store.calls,
                  (std::vector<std::string>{"begin P1@1:9", "meters", "point 0/1", "point 1/1",
                                            "finish"}));
        ASSERT_EQ(bench.store.outcomes.size(), 2u);
        EXPECT_EQ(bench.store.outcomes[1].verdict, results::Verdict::Pass);
        // Start and end of the reference (0) and both meters.
        EXPECT_EQ(bench.store.points[0].readings.size(), 6u);
        EXPECT_EQ(bench.valve.log,
                  (std::vector<std::string>{"open 1200", "close", "open 300", "close"}));
        EXPECT_EQ(bench.line.flow_l_h, 0);
    }
}

TEST(Procedure, AMeterOutsideItsMpeFailsAndTheRunStillFinishes) {
    Bench bench(Method::standing);
    bench.setup.plan.points[0].mpe_percent = 1.0;
    const RunOutcome out = bench.run();
    ASSERT_EQ(out.end, RunEnd::finished);
    EXPECT_EQ(out.run.meters[1].points[0].verdict, PointVerdict::fail);
    EXPECT_FALSE(out.all_passed());
    EXPECT_EQ(bench.store.outcomes[0].verdict, results::Verdict::Pass);
    EXPECT_EQ(bench.store.outcomes[1].verdict, results::Verdict::Fail);
    EXPECT_NE(bench.store.outcomes[1].reason.find("point 1 (1200 l/h): fail"), std::string::npos)
        << bench.store.outcomes[1].reason;
}

TEST(Procedure, AMeterThatStopsAnsweringDuringAPointHasNoResultForItAndTheOthersGoOn) {
    Bench bench(Method::standing);
    // Silent from the middle of the first point's flow on.
    bench.meter(kMeterB).silent_from = 1010;
    const RunOutcome out = bench.run();
    ASSERT_EQ(out.end, RunEnd::finished);
    const PointResult& lost = out.run.meters[1].points[0];
    EXPECT_EQ(lost.verdict, PointVerdict::no_result);
    EXPECT_NE(lost.reason.find("no_reply"), std::string::npos) << lost.reason;
    EXPECT_EQ(out.run.meters[1].points[1].verdict, PointVerdict::no_result);
    EXPECT_EQ(out.run.meters[0].points[0].verdict, PointVerdict::pass);
    EXPECT_EQ(out.run.meters[0].points[1].verdict, PointVerdict::pass);
    EXPECT_FALSE(out.run.meters[1].verdict.pass);
    EXPECT_EQ(bench.store.points[0].results[1].verdict, results::Verdict::NoResult);
    EXPECT_EQ(bench.store.outcomes[1].verdict, results::Verdict::NoResult);
    EXPECT_FALSE(bench.person.faults.empty());
}

TEST(Procedure, ALostReferenceVoidsThePointForAllAndItIsRunAgain) {
    Bench bench(Method::standing);
    // The reference falls silent while the first point's volume passes (about 30 s).
    bench.meter(kReference).silent_from = 1010;
    bench.meter(kReference).silent_until = 1012;
    const RunOutcome out = bench.run();
    ASSERT_EQ(out.end, RunEnd::finished) << out.reason;
    // The void measurement is stored as such, then the measurement that counts.
    EXPECT_EQ(bench.store.calls, (std::vector<std::string>{"begin P1@1:9", "meters", "point 0/1",
                                                           "point 0/2", "point 1/1", "finish"}));
    for (const results::PointResult& r : bench.store.points[0].results) {
        EXPECT_EQ(r.verdict, results::Verdict::Void);
        EXPECT_NE(r.reason.find("reference lost"), std::string::npos) << r.reason;
    }
    EXPECT_EQ(bench.store.points[1].results[0].verdict, results::Verdict::Pass);
    EXPECT_TRUE(out.all_passed());
    // The valve was closed after the voided run before it opened again.
    EXPECT_EQ(bench.valve.log, (std::vector<std::string>{"open 1200", "close", "open 1200", "close",
                                                         "open 300", "close"}));
}

TEST(Procedure, AFlowOutsideItsToleranceVoidsThePointAndItIsRunAgainWhileRetriesLast) {
    for (const Method method : {Method::standing, Method::flying}) {
        SCOPED_TRACE(std::string(method_name(method)));
        {
            Bench bench(method);
            bench.setup.timing.settle_timeout_s = 5;
            bench.valve.scales = {1.3};  // the first opening lets 30 % too much through
            const RunOutcome out = bench.run();
            ASSERT_EQ(out.end, RunEnd::finished);
            ASSERT_EQ(bench.store.points.size(), 3u);
            EXPECT_EQ(bench.store.points[0].results[0].verdict, results::Verdict::Void);
            EXPECT_EQ(bench.store.points[1].results[0].verdict, results::Verdict::Pass);
            EXPECT_TRUE(out.all_passed());
            // The operator is told each counted result as its point ends, never a voided one.
            std::vector<const Progress*> done;
            for (const Progress& p : bench.person.seen) {
                if (p.phase == Phase::point_done) done.push_back(&p);
            }
            ASSERT_EQ(done.size(), 3u);
            EXPECT_TRUE(done[0]->results.empty());
            for (const Progress* p : {done[1], done[2]}) {
                ASSERT_EQ(p->results.size(), 2u);
                EXPECT_EQ(p->results[1].point_index, p->point_index);
                EXPECT_EQ(p->results[1].error_percent,
                          out.run.meters[1].points[static_cast<std::size_t>(p->point_index)]
                              .error_percent);
            }
        }
        {
            // No retry left: the point has no result, so no meter passes.
            Bench bench(method);
            bench.setup.timing.settle_timeout_s = 5;
            bench.setup.plan.points[0].retries = 0;
            bench.valve.scales = {1.3};
            const RunOutcome out = bench.run();
            ASSERT_EQ(out.end, RunEnd::finished);
            const PointResult& r = out.run.meters[0].points[0];
            EXPECT_EQ(r.verdict, PointVerdict::no_result);
            EXPECT_TRUE(r.reason.find("outside 1200 l/h") != std::string::npos ||
                        r.reason.find("did not settle") != std::string::npos)
                << r.reason;
            EXPECT_FALSE(out.all_passed());
        }
    }
}

TEST(Procedure, ARegisterThatJumpsIsAFailureWithItsReasonNotAnErrorFigure) {
    Bench bench(Method::standing);
    bench.meter(kMeterA).jump_at = 1010;
    bench.meter(kMeterA).jump_l = 500;
    const RunOutcome out = bench.run();
    ASSERT_EQ(out.end, RunEnd::finished);
    const PointResult& r = out.run.meters[0].points[0];
    EXPECT_EQ(r.verdict, PointVerdict::fail);
    EXPECT_FALSE(r.error_percent);
    EXPECT_NE(r.reason.find("jump"), std::string::npos) << r.reason;
}

TEST(Procedure, AStopDuringAPointStoresNothingOfItAndAbortsTheRun) {
    for (const Method method : {Method::standing, Method::flying}) {
        SCOPED_TRACE(std::string(method_name(method)));
        Bench bench(method);
        int opens = 0;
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
        EXPECT_EQ(bench.valve.log.back(), "close");
        EXPECT_EQ(bench.line.flow_l_h, 0);
    }
}

TEST(Procedure, AStopWhileTheOperatorIsAskedIsAStopNotAFailure) {
    Bench bench(Method::standing);
    bench.person.stop_at_open = &bench.time.stop;
    bench.person.stop_at_open_count = 2;
    OperatorValve valve(bench.person, bench.time.stop.get_token());
    const RunOutcome out = bench.run(&valve);
    EXPECT_EQ(out.end, RunEnd::stopped);
    EXPECT_EQ(bench.store.abort_reason, "stopped by request");
    EXPECT_EQ(bench.store.calls,
              (std::vector<std::string>{"begin P1@1:9", "meters", "point 0/1", "abort"}));
    // The valve may have been opened before the answer was cut short: the operator is told
    // to close it.
    EXPECT_EQ(bench.person.asked.back(), "close");
}

TEST(Procedure, ASoftwareVersionChangedByTheEndFailsTheMeter) {
    Bench bench(Method::standing);
    bench.meter(kMeterA).version_at_end = "217.00.3.15";
    bench.valve.on_open = [&] {
        if (bench.valve.log.size() == 3) bench.line.finishing = true;
    };
    const RunOutcome out = bench.run();
    ASSERT_EQ(out.end, RunEnd::finished);
    EXPECT_FALSE(out.run.meters[0].verdict.pass);
    EXPECT_EQ(bench.store.outcomes[0].verdict, results::Verdict::Fail);
    EXPECT_NE(bench.store.outcomes[0].reason.find("software version changed"), std::string::npos);
    EXPECT_TRUE(out.run.meters[1].verdict.pass);
}

TEST(Procedure, WithoutAValveCommandTheOperatorWorksItAndTypesTheReferenceVolume) {
    Bench bench(Method::standing);
    bench.setup.reference.reset();
    bench.setup.serials = {"A-1", ""};
    bench.person.serials = {"B-2"};
    bench.person.reference_scale = 1.0;
    OperatorValve valve(bench.person, bench.time.stop.get_token());
    const RunOutcome out = bench.run(&valve);
    ASSERT_EQ(out.end, RunEnd::finished) << out.reason;
    EXPECT_EQ(out.run.meters[1].identity.serial, "B-2");
    EXPECT_EQ(bench.person.asked,
              (std::vector<std::string>{"serial 1", "open 1200", "close", "volume 0", "open 300",
                                        "close", "volume 1"}));
    EXPECT_EQ(bench.store.calls.front(), "begin typed");
    const PointResult& r = out.run.meters[0].points[0];
    ASSERT_TRUE(r.error_percent);
    EXPECT_NEAR(*r.error_percent, 0.8, *r.uncertainty_percent);
}

TEST(Procedure, RefusesToStartWithoutStoringAnything) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        const char* reason;
    };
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
        EXPECT_NE(out.reason.find(c.reason), std::string::npos) << out.reason;
        EXPECT_TRUE(bench.store.calls.empty());
        EXPECT_TRUE(bench.valve.log.empty());
    }
}

TEST(Procedure, AValveThatFailsAbortsTheRunWithItsReason) {
    Bench bench(Method::standing);
    struct Failing final : Valve {
        void open(double) override { throw ValveError("relay: no answer"); }
        void close() override {}
        bool close_after_fault(double) override { return true; }
    } failing;
    const RunOutcome out = bench.run(&failing);
    EXPECT_EQ(out.end, RunEnd::failed);
    EXPECT_EQ(out.reason, "relay: no answer");
    EXPECT_EQ(bench.store.calls, (std::vector<std::string>{"begin P1@1:9", "meters", "abort"}));
    EXPECT_EQ(bench.store.abort_reason, "relay: no answer");
}

}  // namespace
}  // namespace qvt::verify

// The arithmetic of a verification against the worked numbers of docs/verification.md: the
// error, the uncertainty budget, the flying method's common instant, the decision rules, the
// checks of the registers and of the flow, and a meter's verdict.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "verification/arithmetic.h"

namespace qvt::verify {
namespace {

Plan worked_plan(Method method, Decision decision) {
    Plan plan;
    plan.name = "DN15, class 1";
    plan.method = method;
    plan.decision = decision;
    plan.reference_uncertainty_percent = 0.1;
    plan.points.push_back({.flow_l_h = 1200, .volume_l = 20, .mpe_percent = 1.0});
    return plan;
}

Reading at(double litres, double time_s, double window_s = 0.1,
           std::optional<double> flow = std::nullopt) {
    return {.litres = litres, .time_s = time_s, .window_s = window_s, .flow_l_h = flow};
}

MeterReadings pair(Reading start, Reading end) {
    return {.start = start, .end = end, .missing_reason = {}};
}

// Worked example 1: standing, 60 s of flow; the reference passes 20.00 L, meter A reads
// 20.16 L (+0.8 %), meter B 19.66 L (-1.7 %).
PointRun standing_run() {
    PointRun run;
    run.flow_time_s = 60;
    run.reference = pair(at(1000.00, 5), at(1020.00, 70));
    run.meters.push_back(pair(at(500.00, 5.2), at(520.16, 70.2)));
    run.meters.push_back(pair(at(300.00, 5.4), at(319.66, 70.4)));
    return run;
}

TEST(Arithmetic, StandingWorkedExample) {
    const PointOutcome out =
        evaluate_point(worked_plan(Method::standing, Decision::simple), 0, 0, standing_run());
    ASSERT_FALSE(out.voided) << out.reason;
    EXPECT_NEAR(out.v_ref_l, 20.00, 1e-9);
    EXPECT_NEAR(out.mean_flow_l_h, 1200.0, 1e-9);
    ASSERT_EQ(out.results.size(), 2u);

    const PointResult& a = out.results[0];
    EXPECT_NEAR(*a.v_meter_l, 20.16, 1e-9);
    EXPECT_NEAR(*a.error_percent, 0.800, 1e-9);
    EXPECT_NEAR(*a.uncertainty_percent, 0.1163, 5e-5);
    EXPECT_EQ(a.verdict, PointVerdict::pass);
    EXPECT_DOUBLE_EQ(a.mpe_percent, 1.0);
    EXPECT_DOUBLE_EQ(a.nominal_flow_l_h, 1200);

    const PointResult& b = out.results[1];
    EXPECT_NEAR(*b.error_percent, -1.700, 1e-9);
    EXPECT_NEAR(*b.uncertainty_percent, 0.1138, 5e-5);
    EXPECT_EQ(b.verdict, PointVerdict::fail);

    // Guarded: A's 0.800 + 0.116 stays within 1 %; B's 1.700 - 0.114 is beyond it.
    const PointOutcome guarded =
        evaluate_point(worked_plan(Method::standing, Decision::guarded), 0, 0, standing_run());
    EXPECT_EQ(guarded.results[0].verdict, PointVerdict::pass);
    EXPECT_EQ(guarded.results[1].verdict, PointVerdict::fail);
}

TEST(Arithmetic, TheBudgetOfTheStandingExample) {
    const Budget meter = uncertainty_budget(
        {.v_ref_l = 20.00, .v_meter_l = 20.16, .reference_uncertainty_percent = 0.1});
    EXPECT_NEAR(meter.meter_resolution_u_l, 0.004082, 5e-7);
    EXPECT_NEAR(meter.reference_resolution_u_l, 0.004082, 5e-7);
    EXPECT_NEAR(meter.reference_own_u_l, 0.010000, 5e-7);
    EXPECT_NEAR(meter.u_ref_l, 0.010801, 5e-7);
    EXPECT_NEAR(meter.u_error_percent, 0.05814, 5e-6);
    EXPECT_NEAR(meter.expanded_percent, 0.11628, 5e-6);

    // A typed reference: its own uncertainty alone, no register of its own.
    const Budget typed = uncertainty_budget({.v_ref_l = 20.00,
                                             .v_meter_l = 20.16,
                                             .typed_reference = true,
                                             .reference_uncertainty_percent = 0.1});
    EXPECT_EQ(typed.reference_resolution_u_l, 0);
    EXPECT_NEAR(typed.expanded_percent, 0.10875, 5e-6);

    PointRun run = standing_run();
    run.reference = {};
    run.typed_reference_l = 20.00;
    const PointOutcome out =
        evaluate_point(worked_plan(Method::standing, Decision::simple), 0, 0, run);
    ASSERT_FALSE(out.voided) << out.reason;
    EXPECT_NEAR(*out.results[0].uncertainty_percent, 0.10875, 5e-6);
}

// Worked example 2: flying at a true 1200 l/h; meter A reads +0.8 % and its flow 1209.6 l/h.
// The start round reads the reference first, the end round meter A first: a wait of 0.2 s
// each time, which the common instant takes out.
TEST(Arithmetic, FlyingWorkedExample) {
    PointRun run;
    run.reference = pair(at(1000.00, 100.00, 0.1, 1200.0), at(1020.06, 160.20, 0.1, 1200.0));
    run.meters.push_back(pair(at(500.06, 100.20, 0.1, 1209.6), at(520.16, 160.00, 0.1, 1209.6)));

    const PointOutcome out =
        evaluate_point(worked_plan(Method::flying, Decision::simple), 0, 0, run);
    ASSERT_FALSE(out.voided) << out.reason;
    EXPECT_NEAR(out.v_ref_l, 19.99333, 5e-6);
    EXPECT_NEAR(out.mean_flow_l_h, 1199.6, 1e-6);
    const PointResult& a = out.results[0];
    EXPECT_NEAR(*a.v_meter_l, 20.1672, 5e-6);
    EXPECT_NEAR(*a.error_percent, 0.8696, 5e-5);
    EXPECT_NEAR(*a.uncertainty_percent, 0.2263, 5e-5);
    EXPECT_EQ(a.verdict, PointVerdict::pass);
    // Within U of the true +0.8 %; the raw registers (20.10 against 20.06) would say +0.2 %.
    EXPECT_LE(std::abs(*a.error_percent - 0.8), *a.uncertainty_percent);

    EXPECT_NEAR(volume_at(at(1000.00, 100.00), 1200, 100.10), 1000.03333, 5e-6);
    EXPECT_NEAR(time_stamp_u_s(0.1), 0.028868, 5e-7);
    EXPECT_NEAR(timing_u_l(at(500.06, 100.20), 1209.6, at(520.16, 160.00), 1209.6), 0.013717, 5e-7);

    const PointOutcome guarded =
        evaluate_point(worked_plan(Method::flying, Decision::guarded), 0, 0, run);
    EXPECT_EQ(guarded.results[0].verdict, PointVerdict::inconclusive);

    // Without the flow read with each reading, the meter's own mean flow serves.
    for (MeterReadings* m : {&run.reference, &run.meters[0]}) {
        m->start->flow_l_h.reset();
        m->end->flow_l_h.reset();
    }
    const PointOutcome mean =
        evaluate_point(worked_plan(Method::flying, Decision::simple), 0, 0, run);
    EXPECT_NEAR(*mean.results[0].error_percent, 0.8696, 0.02);
}

struct DecisionCase {
    Decision rule;
    double error;
    double expanded;
    PointVerdict expected;
};

TEST(Arithmetic, DecisionRules) {
    const DecisionCase cases[] = {
        {Decision::simple, 1.0, 0.5, PointVerdict::pass},  // at the MPE
        {Decision::simple, -1.0, 0.5, PointVerdict::pass},
        {Decision::simple, 1.0001, 0.0, PointVerdict::fail},
        {Decision::simple, -1.7, 0.1, PointVerdict::fail},
        {Decision::guarded, 0.8, 0.2, PointVerdict::pass},  // |E| + U exactly the MPE
        {Decision::guarded, -0.8, 0.2, PointVerdict::pass},
        {Decision::guarded, 0.8, 0.21, PointVerdict::inconclusive},
        {Decision::guarded, 1.2, 0.2, PointVerdict::inconclusive},  // |E| - U exactly the MPE
        {Decision::guarded, 1.21, 0.2, PointVerdict::fail},
        {Decision::guarded, -1.3, 0.2, PointVerdict::fail},
        {Decision::guarded, 0.95, 0.1, PointVerdict::inconclusive},  // a simple pass
    };
    for (const DecisionCase& c : cases) {
        EXPECT_EQ(decide(c.rule, c.error, c.expanded, 1.0), c.expected)
            << decision_name(c.rule) << " E=" << c.error << " U=" << c.expanded;
    }
    // A meter exactly at its MPE by its registers, whatever the last bit of the quotient.
    EXPECT_EQ(decide(Decision::simple, error_percent(20.20, 20.00), 0, 1.0), PointVerdict::pass);
    EXPECT_EQ(decide(Decision::simple, error_percent(19.80, 20.00), 0, 1.0), PointVerdict::pass);
}

TEST(Arithmetic, ARegisterThatGoesBackOrJumpsFailsWithoutAnErrorFigure) {
    const Plan plan = worked_plan(Method::standing, Decision::simple);
    const PlanPoint& point = plan.points[0];
    // 65 s and half of each window at twice the highest admitted 1320 l/h, and a step of each
    // reading: 47.76 L.
    EXPECT_NEAR(most_plausible_volume_l(point, at(500, 5.2), at(520, 70.2)), 47.76, 1e-9);

    PointRun run = standing_run();
    run.meters[0] = pair(at(500.00, 5.2), at(499.99, 70.2));
    run.meters[1] = pair(at(300.00, 5.4), at(348.00, 70.4));
    const PointOutcome out =
        evaluate_point(worked_plan(Method::standing, Decision::simple), 0, 0, run);
    ASSERT_FALSE(out.voided);
    EXPECT_EQ(out.results[0].verdict, PointVerdict::fail);
    EXPECT_FALSE(out.results[0].error_percent.has_value());
    EXPECT_EQ(out.results[0].reason, "register went backwards: 500.00 L then 499.99 L");
    EXPECT_EQ(out.results[1].verdict, PointVerdict::fail);
    EXPECT_FALSE(out.results[1].error_percent.has_value());
    EXPECT_EQ(out.results[1].reason,
              "register jumped: 300.00 L then 348.00 L, more than the 47.76 L the flow allows "
              "in 65.0 s");

    EXPECT_EQ(register_fault(point, at(500.00, 5.2), at(std::nan(""), 70.2)),
              "register reading is not a number");

    // Just within what the flow allows: an error figure (a large one).
    run.meters[1] = pair(at(300.00, 5.4), at(347.70, 70.4));
    const PointOutcome within =
        evaluate_point(worked_plan(Method::standing, Decision::simple), 0, 0, run);
    EXPECT_TRUE(within.results[1].error_percent.has_value());
    EXPECT_EQ(within.results[1].verdict, PointVerdict::fail);
}

TEST(Arithmetic, AMeterWithoutAReadingHasNoResultAndTheOthersGoOn) {
    PointRun run = standing_run();
    run.meters[1].end.reset();
    run.meters[1].missing_reason = "no reply to service 101";
    const PointOutcome out =
        evaluate_point(worked_plan(Method::standing, Decision::simple), 0, 0, run);
    ASSERT_FALSE(out.voided);
    EXPECT_EQ(out.results[0].verdict, PointVerdict::pass);
    EXPECT_EQ(out.results[1].verdict, PointVerdict::no_result);
    EXPECT_EQ(out.results[1].reason, "no reply to service 101");
    EXPECT_FALSE(out.results[1].readings.end.has_value());
    EXPECT_DOUBLE_EQ(out.results[0].readings.end->litres, 520.16);
    EXPECT_FALSE(out.results[1].error_percent.has_value());
}

struct VoidCase {
    const char* what;
    void (*change)(PointRun&);
    const char* reason;
};

TEST(Arithmetic, ALostReferenceOrAFlowOutsideItsToleranceVoidsThePointForAll) {
    const VoidCase cases[] = {
        {"reference lost",
         [](PointRun& r) {
             r.reference.end.reset();
             r.reference.missing_reason = "no reply to service 101";
         },
         "reference lost: no reply to service 101"},
        {"reference backwards",
         [](PointRun& r) { r.reference = pair(at(1000.00, 5), at(999.00, 70)); },
         "reference register went backwards: 1000.00 L then 999.00 L"},
        {"reference still",
         [](PointRun& r) { r.reference = pair(at(1000.00, 5), at(1000.00, 70)); },
         "the reference registered no volume"},
        {"flow too low", [](PointRun& r) { r.flow_time_s = 67; },
         "mean flow 1074.6 l/h outside 1200 l/h +- 10 %"},
        {"flow too high", [](PointRun& r) { r.flow_time_s = 54; },
         "mean flow 1333.3 l/h outside 1200 l/h +- 10 %"},
        {"no flow time", [](PointRun& r) { r.flow_time_s = 0; },
         "the flow's time is not above 0 s"},
        {"typed volume of 0",
         [](PointRun& r) {
             r.reference = {};
             r.typed_reference_l = 0.0;
         },
         "the typed reference volume is not above 0 L"},
    };
    for (const VoidCase& c : cases) {
        PointRun run = standing_run();
        c.change(run);
        const PointOutcome out =
            evaluate_point(worked_plan(Method::standing, Decision::simple), 0, 1, run);
        EXPECT_TRUE(out.voided) << c.what;
        EXPECT_EQ(out.reason, c.reason) << c.what;
        ASSERT_EQ(out.results.size(), 2u) << c.what;
        for (const PointResult& r : out.results) {
            EXPECT_EQ(r.verdict, PointVerdict::no_result) << c.what;
            EXPECT_EQ(r.reason, c.reason) << c.what;
            EXPECT_EQ(r.repeat, 1) << c.what;
            EXPECT_FALSE(r.error_percent.has_value()) << c.what;
        }
    }
    // The edge of the tolerance counts: 20 L in 54.5454... s is 1320 l/h.
    PointRun edge = standing_run();
    edge.flow_time_s = 20.0 / 1320 * 3600;
    EXPECT_FALSE(
        evaluate_point(worked_plan(Method::standing, Decision::simple), 0, 0, edge).voided);
}

TEST(Arithmetic, AMeterPassesWhenEveryRunOfEveryPointPassedAndItsVersionHeld) {
    Plan plan = worked_plan(Method::standing, Decision::guarded);
    plan.points.push_back({.flow_l_h = 300, .volume_l = 5, .repeats = 2, .mpe_percent = 2.0});
    const MeterIdentity same{.port = "/dev/ttyUSB0",
                             .sku = 1,
                             .adr = 2,
                             .serial = "A1",
                             .version_at_start = "217.00.3.14",
                             .version_at_end = "217.00.3.14"};
    const auto result = [](int point, int repeat, PointVerdict verdict) {
        PointResult r;
        r.point_index = point;
        r.repeat = repeat;
        r.verdict = verdict;
        r.mpe_percent = point == 0 ? 1.0 : 2.0;
        if (verdict != PointVerdict::no_result) {
            r.error_percent = 0.8;
            r.uncertainty_percent = 0.2263;
        } else {
            r.reason = "no reply to service 101";
        }
        return r;
    };
    const std::vector<PointResult> all_pass = {result(0, 0, PointVerdict::pass),
                                               result(1, 0, PointVerdict::pass),
                                               result(1, 1, PointVerdict::pass)};
    EXPECT_TRUE(judge_meter(plan, same, all_pass).pass);

    const MeterVerdict short_run =
        judge_meter(plan, same,
                    std::vector<PointResult>{result(0, 0, PointVerdict::inconclusive),
                                             result(1, 0, PointVerdict::no_result)});
    EXPECT_FALSE(short_run.pass);
    ASSERT_EQ(short_run.reasons.size(), 3u);
    EXPECT_EQ(short_run.reasons[0],
              "point 1 (1200 l/h): inconclusive: E = +0.800 %, U = 0.226 %, MPE = 1 %");
    EXPECT_EQ(short_run.reasons[1],
              "point 2 (300 l/h), run 1 of 2: no result: no reply to service 101");
    EXPECT_EQ(short_run.reasons[2], "point 2 (300 l/h), run 2 of 2: not measured");

    MeterIdentity changed = same;
    changed.version_at_end = "217.00.3.15";
    const MeterVerdict voided = judge_meter(plan, changed, all_pass);
    EXPECT_FALSE(voided.pass);
    ASSERT_EQ(voided.reasons.size(), 1u);
    EXPECT_EQ(voided.reasons[0],
              "software version changed: 217.00.3.14 at the start, 217.00.3.15 at the end");
    changed.version_at_end.clear();
    EXPECT_FALSE(judge_meter(plan, changed, all_pass).pass);
}

std::string fixed(double value, int decimals) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

// The figures the page shows are the code's, at the page's precision.
TEST(Arithmetic, TheWorkedNumbersAreThoseOfTheDocument) {
#ifndef QVT_VERIFICATION_DOC
    GTEST_SKIP() << "reads docs/verification.md from the source tree: runs in the native build";
#else
    std::ifstream in(QVT_VERIFICATION_DOC);
    ASSERT_TRUE(in) << QVT_VERIFICATION_DOC;
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();

    const Plan standing = worked_plan(Method::standing, Decision::simple);
    const PointOutcome one = evaluate_point(standing, 0, 0, standing_run());
    PointRun typed_run = standing_run();
    typed_run.reference = {};
    typed_run.typed_reference_l = 20.00;
    const PointOutcome typed = evaluate_point(standing, 0, 0, typed_run);
    PointRun flying_run;
    flying_run.reference = pair(at(1000.00, 100.00, 0.1, 1200.0), at(1020.06, 160.20, 0.1, 1200.0));
    flying_run.meters.push_back(
        pair(at(500.06, 100.20, 0.1, 1209.6), at(520.16, 160.00, 0.1, 1209.6)));
    const PointOutcome two =
        evaluate_point(worked_plan(Method::flying, Decision::simple), 0, 0, flying_run);
    const Budget budget = uncertainty_budget(
        {.v_ref_l = 20.00, .v_meter_l = 20.16, .reference_uncertainty_percent = 0.1});

    const std::string expected[] = {
        "| E | +" + fixed(*one.results[0].error_percent, 3) + " % | −" +
            fixed(-*one.results[1].error_percent, 3) + " % |",
        "| U | " + fixed(*one.results[0].uncertainty_percent, 4) + " % | " +
            fixed(*one.results[1].uncertainty_percent, 4) + " % |",
        "| " + fixed(budget.u_ref_l, 6) + " L | " + fixed(budget.u_ref_l, 6) + " L |",
        "meter A's U = " + fixed(*typed.results[0].uncertainty_percent, 4) + " %",
        "V_ref = " + fixed(two.v_ref_l, 5) + " L; mean flow",
        fixed(two.mean_flow_l_h, 1) + " l/h, within tolerance",
        "V_meter = " + fixed(*two.results[0].v_meter_l, 5) + " L; E = +" +
            fixed(*two.results[0].error_percent, 4) + " %",
        "**U = " + fixed(*two.results[0].uncertainty_percent, 4) + " %**",
        "0.028868 s",
        fixed(most_plausible_volume_l(standing.points[0], at(500, 5.2), at(520, 70.2)), 2) +
            " L. Meter B",
        "3.4641 L",
        fixed(resolution_uncertainty_percent(20), 4) + " %",
        "1.74 L",
    };
    for (const std::string& figure : expected) {
        EXPECT_NE(doc.find(figure), std::string::npos) << "docs/verification.md lacks: " << figure;
    }
    EXPECT_NEAR(minimum_volume_l(1.0), 3.4641, 5e-5);
#endif
}

}  // namespace
}  // namespace qvt::verify

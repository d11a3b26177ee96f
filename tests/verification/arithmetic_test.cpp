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
    return {.start = start, .end = end, .missing = {}};
}

Reason no_reply_to_101() {
    return Reason(ReasonCode::no_registers)
        .because(Reason(ReasonCode::exchange).word("outcome", "no_reply"));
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
    ASSERT_FALSE(out.voided);
    EXPECT_NEAR(out.v_ref_l, 20.00, 1e-9);
    EXPECT_NEAR(out.mean_flow_l_h, 1200.0, 1e-9);
    ASSERT_EQ(out.results.size(), 2u);

    // E and U as stated: U (0.1163 %) to two significant digits rounded up, E to the same.
    const PointResult& a = out.results[0];
    EXPECT_NEAR(*a.v_meter_l, 20.16, 1e-9);
    EXPECT_DOUBLE_EQ(*a.error_percent, 0.80);
    EXPECT_DOUBLE_EQ(*a.uncertainty_percent, 0.12);
    EXPECT_EQ(a.verdict, PointVerdict::pass);
    EXPECT_DOUBLE_EQ(a.mpe_percent, 1.0);
    EXPECT_DOUBLE_EQ(a.nominal_flow_l_h, 1200);

    const PointResult& b = out.results[1];
    EXPECT_DOUBLE_EQ(*b.error_percent, -1.70);
    EXPECT_DOUBLE_EQ(*b.uncertainty_percent, 0.12);
    EXPECT_EQ(b.verdict, PointVerdict::fail);

    // Guarded: A's 0.80 + 0.12 stays within 1 %; B's 1.70 - 0.12 is beyond it.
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
    ASSERT_FALSE(out.voided);
    EXPECT_DOUBLE_EQ(*out.results[0].uncertainty_percent, 0.11);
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
    ASSERT_FALSE(out.voided);
    EXPECT_NEAR(out.v_ref_l, 19.99333, 5e-6);
    EXPECT_NEAR(out.mean_flow_l_h, 1199.6, 1e-6);
    const PointResult& a = out.results[0];
    EXPECT_NEAR(*a.v_meter_l, 20.1672, 5e-6);
    EXPECT_NEAR(error_percent(*a.v_meter_l, out.v_ref_l), 0.8696, 5e-5);
    // Stated: U 0.2263 % as 0.23 %, E 0.8696 % as 0.87 %.
    EXPECT_DOUBLE_EQ(*a.error_percent, 0.87);
    EXPECT_DOUBLE_EQ(*a.uncertainty_percent, 0.23);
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
    EXPECT_NEAR(*mean.results[0].error_percent, 0.87, 0.02);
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
    EXPECT_EQ(out.results[0].reason,
              Reason(ReasonCode::register_backwards).with("start_l", 500.00).with("end_l", 499.99));
    EXPECT_EQ(out.results[1].verdict, PointVerdict::fail);
    EXPECT_FALSE(out.results[1].error_percent.has_value());
    ASSERT_TRUE(out.results[1].reason);
    EXPECT_EQ(out.results[1].reason->code, ReasonCode::register_jumped);
    EXPECT_NEAR(*out.results[1].reason->figure("most_l"), 47.76, 1e-9);
    EXPECT_NEAR(*out.results[1].reason->figure("seconds"), 65.0, 1e-9);

    EXPECT_EQ(register_fault(point, at(500.00, 5.2), at(std::nan(""), 70.2)),
              Reason(ReasonCode::register_not_a_number));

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
    run.meters[1].missing = no_reply_to_101();
    const PointOutcome out =
        evaluate_point(worked_plan(Method::standing, Decision::simple), 0, 0, run);
    ASSERT_FALSE(out.voided);
    EXPECT_EQ(out.results[0].verdict, PointVerdict::pass);
    EXPECT_EQ(out.results[1].verdict, PointVerdict::no_result);
    EXPECT_EQ(out.results[1].reason, no_reply_to_101());
    EXPECT_FALSE(out.results[1].readings.end.has_value());
    EXPECT_DOUBLE_EQ(out.results[0].readings.end->litres, 520.16);
    EXPECT_FALSE(out.results[1].error_percent.has_value());
}

struct VoidCase {
    const char* what;
    void (*change)(PointRun&);
    Reason reason;
};

TEST(Arithmetic, ALostReferenceOrAFlowOutsideItsToleranceVoidsThePointForAll) {
    const VoidCase cases[] = {
        {"reference lost",
         [](PointRun& r) {
             r.reference.end.reset();
             r.reference.missing = no_reply_to_101();
         },
         Reason(ReasonCode::reference_lost).because(no_reply_to_101())},
        {"reference backwards",
         [](PointRun& r) { r.reference = pair(at(1000.00, 5), at(999.00, 70)); },
         Reason(ReasonCode::reference_register)
             .because(Reason(ReasonCode::register_backwards)
                          .with("start_l", 1000.00)
                          .with("end_l", 999.00))},
        {"reference still",
         [](PointRun& r) { r.reference = pair(at(1000.00, 5), at(1000.00, 70)); },
         Reason(ReasonCode::reference_no_volume)},
        {"flow too low", [](PointRun& r) { r.flow_time_s = 67; },
         Reason(ReasonCode::mean_flow_outside)
             .with("mean_flow_l_h", 20.0 / 67 * 3600)
             .with("flow_l_h", 1200)
             .with("tolerance_percent", 10)},
        {"flow too high", [](PointRun& r) { r.flow_time_s = 54; },
         Reason(ReasonCode::mean_flow_outside)
             .with("mean_flow_l_h", 20.0 / 54 * 3600)
             .with("flow_l_h", 1200)
             .with("tolerance_percent", 10)},
        {"no flow time", [](PointRun& r) { r.flow_time_s = 0; },
         Reason(ReasonCode::flow_time_not_positive)},
        {"typed volume of 0",
         [](PointRun& r) {
             r.reference = {};
             r.typed_reference_l = 0.0;
         },
         Reason(ReasonCode::typed_volume_not_positive)},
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

std::string fixed(double value, int decimals) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    std::string text(buf, r.ptr);
    if (text.starts_with("-") && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

// The stated figures carry the verdict: whatever E and U are, the verdict decided on them is
// the one their printed text gives by the rule (U never stated below what it is).
TEST(Arithmetic, TheStatedFiguresCarryTheVerdict) {
    // Around the boundaries of both rules at an MPE of 2 %, and U across the decimals' steps
    // (0.0999 rounds up to 0.10, with one decimal less).
    const double mpe = 2.0;
    int checked = 0;
    for (double u : {0.0051, 0.0099, 0.0999, 0.1, 0.2263, 0.382, 0.3801, 0.99, 1.001}) {
        for (double e = -2.6; e <= 2.6; e += 0.000377) {
            const StatedFigures s = state_figures(e, u);
            // Printed as every page prints them, read back as a person would.
            const std::string e_text = fixed(s.error_percent, s.decimals);
            const std::string u_text = fixed(s.uncertainty_percent, s.decimals);
            ASSERT_EQ(stated_decimals(s.uncertainty_percent), s.decimals) << u;
            const double e_read = std::stod(e_text);
            const double u_read = std::stod(u_text);
            EXPECT_GE(u_read, u - 1e-12) << u_text << " states U = " << u << " smaller";
            EXPECT_LE(std::abs(e_read - e), 0.5 * std::pow(10.0, -s.decimals) + 1e-12);
            for (Decision rule : {Decision::simple, Decision::guarded}) {
                const PointVerdict decided =
                    decide(rule, s.error_percent, s.uncertainty_percent, mpe);
                // The rule, by hand, on the printed figures.
                PointVerdict by_hand = PointVerdict::fail;
                const double a = std::abs(e_read);
                if (rule == Decision::simple) {
                    by_hand = a <= mpe + 1e-9 ? PointVerdict::pass : PointVerdict::fail;
                } else {
                    by_hand = a + u_read <= mpe + 1e-9   ? PointVerdict::pass
                              : a - u_read > mpe + 1e-9 ? PointVerdict::fail
                                                        : PointVerdict::inconclusive;
                }
                ASSERT_EQ(decided, by_hand)
                    << decision_name(rule) << ": E " << e_text << ", U " << u_text;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 10000);
    // The cases the certificate used to get wrong: E -2.004 printed "-2.00" was failed, and
    // E -1.618 with U 0.382 printed "-1.62" and "0.39" (2.01 > 2) was passed.
    EXPECT_EQ(decide(Decision::simple, state_figures(-2.004, 0.1).error_percent, 0.1, 2.0),
              PointVerdict::pass);
    const StatedFigures g = state_figures(-1.618, 0.382);
    EXPECT_EQ(fixed(g.uncertainty_percent, g.decimals), "0.39");
    EXPECT_EQ(decide(Decision::guarded, g.error_percent, g.uncertainty_percent, 2.0),
              PointVerdict::inconclusive);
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
    // The model's figures before they are stated, from the volumes the evaluation found.
    const auto raw_u = [](const PointOutcome& out, std::size_t m, bool typed_reference,
                          double meter_timing_u_l = 0, double reference_timing_u_l = 0) {
        return uncertainty_budget({.v_ref_l = out.v_ref_l,
                                   .v_meter_l = *out.results[m].v_meter_l,
                                   .typed_reference = typed_reference,
                                   .reference_uncertainty_percent = 0.1,
                                   .meter_timing_u_l = meter_timing_u_l,
                                   .reference_timing_u_l = reference_timing_u_l})
            .expanded_percent;
    };
    const auto raw_e = [](const PointOutcome& out, std::size_t m) {
        return error_percent(*out.results[m].v_meter_l, out.v_ref_l);
    };
    const double two_u =
        raw_u(two, 0, false,
              timing_u_l(*flying_run.meters[0].start, 1209.6, *flying_run.meters[0].end, 1209.6),
              timing_u_l(*flying_run.reference.start, 1200.0, *flying_run.reference.end, 1200.0));

    const std::string expected[] = {
        "| E | +" + fixed(raw_e(one, 0), 3) + " % | −" + fixed(-raw_e(one, 1), 3) + " % |",
        "| U | " + fixed(raw_u(one, 0, false), 4) + " % | " + fixed(raw_u(one, 1, false), 4) +
            " % |",
        "| stated | E = +" + fixed(*one.results[0].error_percent, 2) + " %, U = " +
            fixed(*one.results[0].uncertainty_percent, 2) + " % | E = −" +
            fixed(-*one.results[1].error_percent, 2) + " %, U = " +
            fixed(*one.results[1].uncertainty_percent, 2) + " % |",
        "| " + fixed(budget.u_ref_l, 6) + " L | " + fixed(budget.u_ref_l, 6) + " L |",
        "meter A's U = " + fixed(raw_u(typed, 0, true), 4) + " %",
        "V_ref = " + fixed(two.v_ref_l, 5) + " L; mean flow",
        fixed(two.mean_flow_l_h, 1) + " l/h, within tolerance",
        "V_meter = " + fixed(*two.results[0].v_meter_l, 5) + " L; E = +" + fixed(raw_e(two, 0), 4) +
            " %",
        "**U = " + fixed(two_u, 4) + " %**",
        "stated E = +" + fixed(*two.results[0].error_percent, 2) + " %, U = " +
            fixed(*two.results[0].uncertainty_percent, 2) + " %",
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

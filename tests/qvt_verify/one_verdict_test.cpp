// One verdict, told the same everywhere: from a meter's points and how its run ended, the one
// function's value, and that value's word on the console, the certificate, the history read
// back from a store, and the exit status. And the console's progress: a step's line written
// over in place on a terminal, at most every 10 s in a log, each message once.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "presentation/certificate.h"
#include "presentation/verification_words.h"
#include "results_store/sqlite_results_store.h"
#include "terminal.h"
#include "verification/arithmetic.h"
#include "verification/verdict.h"
#include "verification_run/stored_results.h"

namespace qvt::verify {
namespace {

using poll::Language;

// The flows 1200 and 300 and the 2.0 limit are repeated in measured() and without_result(), so a
// change here has to be made there too.
Plan two_points() {
    Plan plan;
    plan.name = "two points";
    plan.decision = Decision::guarded;
    plan.reference_uncertainty_percent = 0.1;
    plan.points = {{1200, 20, 10, 1, 1, 2.0, 0}, {300, 5, 10, 1, 1, 2.0, 0}};
    return plan;
}

// Builds a measured point from an error e and uncertainty u, both in percent. The point must be 0
// or 1, the plan's two indexes; any other value would be given the flow of point 1.
PointResult measured(int point, double e, double u) {
    PointResult r;
    r.point_index = point;
    r.nominal_flow_l_h = point == 0 ? 1200 : 300;
    r.mean_flow_l_h = r.nominal_flow_l_h;
    r.v_ref_l = 20;
    // Keeps the volumes in step with the error: e = 0.8 gives 20 × 1.008 = 20.16 L on the meter
    // against 20 L of reference.
    r.v_meter_l = 20 * (1 + e / 100);
    r.mpe_percent = 2.0;
    // The verdict is taken from the stated figures, the same ones kept in the result, so what a
    // reader sees and what was decided cannot disagree.
    const StatedFigures s = state_figures(e, u);
    r.error_percent = s.error_percent;
    r.uncertainty_percent = s.uncertainty_percent;
    r.verdict = decide(Decision::guarded, s.error_percent, s.uncertainty_percent, 2.0);
    return r;
}

// A point that was tried but gave no figures. It still takes its place in the list, unlike a point
// never measured, which is simply absent; both must lead to no_result for the meter.
PointResult without_result(int point, Reason why) {
    PointResult r;
    r.point_index = point;
    r.nominal_flow_l_h = point == 0 ? 1200 : 300;
    r.mpe_percent = 2.0;
    r.verdict = PointVerdict::no_result;
    r.reason = std::move(why);
    return r;
}

struct Case {
    const char* what;
    std::vector<PointResult> points;
    RunEnding ending;
    std::string version_at_end;
    Verdict expected;
    int status;  // qvt-verify's, with every certificate written
};

// The exit status test takes entries 0 and 1 by position as a pass and a fail, so new cases belong
// at the end.
std::vector<Case> cases() {
    // Three reasons deep, each the cause of the one before it, so the texts and the store have a
    // nested chain to deal with.
    const Reason lost = Reason(ReasonCode::reference_lost)
                            .because(Reason(ReasonCode::no_registers)
                                         .because(Reason(ReasonCode::exchange)
                                                      .word("outcome", "no_reply")));
    const Reason valve = Reason(ReasonCode::valve)
                             .word("action", "close")
                             .word("kind", "timed_out")
                             .with("limit_s", 60);
    const std::string same = "217.00.3.14";
    // The cases also fix which finding wins. A failed point outweighs a missing one, and a changed
    // version fails a meter whose points all passed, but a stop outweighs even a failed point and
    // gives aborted. In the "within U" case 1.618 + 0.382 is exactly the 2.0 limit, so the outcome
    // hangs on the stated figures.
    return {
        {"every point passed", {measured(0, 0.8, 0.2), measured(1, -0.5, 0.2)},
         RunEnding::finished, same, Verdict::pass, 0},
        {"a point outside the MPE", {measured(0, 0.8, 0.2), measured(1, -2.6, 0.2)},
         RunEnding::finished, same, Verdict::fail, 1},
        {"within U of the MPE", {measured(0, -1.618, 0.382), measured(1, 0.1, 0.2)},
         RunEnding::finished, same, Verdict::inconclusive, 3},
        {"the reference lost at a point", {measured(0, 0.8, 0.2), without_result(1, lost)},
         RunEnding::finished, same, Verdict::no_result, 3},
        {"a point never measured", {measured(0, 0.8, 0.2)}, RunEnding::finished, same,
         Verdict::no_result, 3},
        {"the version changed", {measured(0, 0.8, 0.2), measured(1, -0.5, 0.2)},
         RunEnding::finished, "217.00.3.15", Verdict::fail, 1},
        {"a fail and a missing point", {measured(0, 3.0, 0.2), without_result(1, lost)},
         RunEnding::finished, same, Verdict::fail, 1},
        {"stopped after a failed point", {measured(0, 3.0, 0.2)}, RunEnding::stopped, same,
         Verdict::aborted, 3},
        {"a valve that timed out", {measured(0, 0.8, 0.2)}, RunEnding::bench_fault, same,
         Verdict::no_result, 3},
    };
}

// A run of one meter as the procedure leaves it, for the case.
RunOutcome outcome_of(const Case& c) {
    RunOutcome out;
    out.run_id = "run-1";
    out.run.plan = two_points();
    // The run's status only tells finished from aborted, so a stop and a bench fault look alike
    // here; the end reason and out.end keep them apart.
    out.run.status = c.ending == RunEnding::finished ? RunStatus::finished : RunStatus::aborted;
    // Every unfinished ending must set a reason, because the test dereferences end_reason when it
    // stores an aborted run. A finished run leaves it empty.
    if (c.ending == RunEnding::stopped) out.run.end_reason = Reason(ReasonCode::stopped);
    if (c.ending == RunEnding::bench_fault) {
        out.run.end_reason =
            Reason(ReasonCode::valve).word("action", "open").word("kind", "timed_out").with(
                "limit_s", 60);
    }
    out.end = c.ending == RunEnding::finished  ? RunEnd::finished
              : c.ending == RunEnding::stopped ? RunEnd::stopped
                                               : RunEnd::failed;
    out.reason = out.run.end_reason;
    MeterResult m;
    m.identity = {"P", 1, 1, "SN-1", "217.00.3.14", c.version_at_end};
    m.points = c.points;
    // The verdict comes from the real function, not from the case, so the test compares its value
    // with the expected one before looking at any wording.
    m.verdict = judge_meter(out.run.plan, m.identity, m.points, c.ending, out.run.end_reason);
    out.run.meters.push_back(m);
    return out;
}

TEST(OneVerdict, TheSameWordOnTheConsoleTheCertificateTheHistoryAndTheStatus) {
    // The clock count in the name keeps repeated runs from opening each other's database.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("qvt-one-verdict-" + std::to_string(::testing::UnitTest::GetInstance()
                                                                 ->random_seed()) +
                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    auto store = results::SqliteResultsStore::open((folder / "r.sqlite").string());
    int n = 0;
    for (const Case& c : cases()) {
        // Names the case in any failure below, since all cases share the same lines.
        SCOPED_TRACE(c.what);
        const RunOutcome out = outcome_of(c);
        const MeterResult& m = out.run.meters[0];
        // The words checked below come from c.expected, so if the value is already wrong there is
        // no sense in comparing texts.
        ASSERT_EQ(m.verdict.value, c.expected);
        const std::string english(poll::verdict_word(c.expected, Language::english));
        const std::string russian(poll::verdict_word(c.expected, Language::russian));

        // The console.
        const std::string console = results_text(out.run);
        // The newline after the word makes the match exact: a longer verdict that merely begins
        // with it would not do.
        EXPECT_NE(console.find("  verdict: " + english + "\n"), std::string::npos) << console;
        // The status.
        EXPECT_EQ(run_exit_status(out, true, 0), c.status);
        // The certificate, in both languages, when one is written (a finished run).
        if (c.ending == RunEnding::finished) {
            for (const Language l : {Language::english, Language::russian}) {
                const std::string page = poll::render_certificate(out.run, m, l);
                const std::string word = l == Language::english ? english : russian;
                EXPECT_NE(page.find("<span class=\"word\">" + word + "</span>"),
                          std::string::npos);
                // A meter that did not fail must not show the fail word as the end of an element's
                // text. The "<" limits the search to that, so the word may still occur within a
                // sentence.
                if (c.expected != Verdict::fail) {
                    EXPECT_EQ(page.find(std::string(poll::verdict_word(Verdict::fail, l)) + "<"),
                              std::string::npos);
                }
            }
        }
        // The history, as the store gives the run back.
        const std::string run_id = "run-" + std::to_string(++n);
        // All cases share one store, so each has its own run id and serial number; that is why the
        // history below holds exactly one entry.
        results::RunRecord record;
        record.run_id = run_id;
        record.plan_name = "two points";
        record.decision_rule = "guarded";
        // Adding n puts the runs 1 ms apart, so no two share a start time.
        record.started_at = results::TimePoint(std::chrono::milliseconds(1'800'000'000'000LL + n));
        store->begin_run(record);
        store->add_meters(run_id, {{1, "SN-" + std::to_string(n), "P", 1, 1, "217.00.3.14",
                                    std::nullopt, std::nullopt, {}}});
        const auto ended = record.started_at + std::chrono::seconds(60);
        if (c.ending == RunEnding::finished) {
            // The store has its own verdict type, so the value is translated. No finished case
            // expects aborted, which leaves no_result as the one that keeps the initial value.
            results::Verdict stored = results::Verdict::NoResult;
            switch (m.verdict.value) {
                case Verdict::pass: stored = results::Verdict::Pass; break;
                case Verdict::fail: stored = results::Verdict::Fail; break;
                case Verdict::inconclusive: stored = results::Verdict::Inconclusive; break;
                default: break;
            }
            store->finish_run(run_id, ended,
                              {{1, stored, encode_reasons(m.verdict.reasons), c.version_at_end}});
        } else {
            // An aborted run is stored with its reason and without a verdict. Reading it back must
            // therefore recover aborted from a stop and no_result from a valve fault, by the
            // encoded reason alone.
            store->abort_run(run_id, ended, encode_reason(*out.run.end_reason));
        }
        const auto history = store->history("SN-" + std::to_string(n));
        // Guards history[0] below against an empty result.
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(stored_verdict(history[0]), c.expected);
        const std::string text = history_text("SN", history);
        EXPECT_NE(text.find("  verdict: " + english), std::string::npos) << text;
    }
    // The store has to let go of its database before the folder is removed, as Windows refuses to
    // delete a file that is still open.
    store.reset();
    std::filesystem::remove_all(folder);
}

// Without a signal or a bench fault the status follows the verdicts; a certificate that could
// not be written turns a pass into 4, never into a failure.
TEST(OneVerdict, TheExitStatusOfEveryEnding) {
    // Starts from a pass, whose status would be 0, so each other status below is due to the one
    // thing changed.
    RunOutcome out = outcome_of(cases()[0]);
    EXPECT_EQ(run_exit_status(out, false, 0), kExitNoCertificate);
    // A nonzero third argument is returned as it is, ahead of the verdicts.
    EXPECT_EQ(run_exit_status(out, true, 130), 130);
    // The meter still carries its pass, yet a run that never started must not report success.
    out.end = RunEnd::not_started;
    EXPECT_EQ(run_exit_status(out, true, 0), kExitCannotStart);
    // The missing certificate does not hide a failed meter: the failure's status wins over
    // kExitNoCertificate.
    RunOutcome failed = outcome_of(cases()[1]);
    EXPECT_EQ(run_exit_status(failed, false, 0), kExitSomeFailed);
}

// Time moves only when a test adds to now. The operator reads it through a lambda holding the
// clock by reference, so the intervals are exact and nothing waits.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
};

// Progress within the first of two points; the index counts from 0, so the console shows it as
// "point 1 of 2".
Progress flowing(double passed, double elapsed) {
    Progress p;
    p.phase = Phase::flowing;
    p.point_index = 0;
    p.point_count = 2;
    p.flow_l_h = 1800.5;
    p.target_l = 20;
    p.passed_l = passed;
    p.elapsed_s = elapsed;
    return p;
}

TEST(ConsoleProgress, OnATerminalOneLineWrittenOverInPlaceAtLeastEverySecond) {
    std::istringstream in;
    std::ostringstream out;
    FakeClock clock;
    TerminalOperator person(in, out, {.terminal = true}, [&] { return clock.now; });
    // Nine refreshes, half a second apart. The last has 8 × 0.25 = 2.00 L after 8 × 0.5 = 4 s,
    // which is 0.5 L/s or 1800 l/h, the flow expected in the text below.
    for (int s = 0; s <= 8; ++s) {
        clock.now += std::chrono::milliseconds(500);
        person.progress(flowing(s * 0.25, s * 0.5));
    }
    // Sent while the progress line is still open, to check that the message does not get written
    // onto the end of it.
    person.fault(Reason(ReasonCode::device)
                     .word("who", "meter")
                     .word("address", "P@1:2")
                     .because(Reason(ReasonCode::no_registers)));
    const std::string text = out.str();
    // Each refresh begins with a carriage return, on one line; the fault ends it first.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 9);
    EXPECT_NE(text.find("\rqvt-verify: point 1 of 2 (1800.5 l/h, 20 L): 2.00 of 20 L, 1800 l/h, 4 s"),
              std::string::npos)
        << text;
    // The " s" before the newline is the end of the progress line, so this match shows that the
    // line was closed before the fault was printed.
    EXPECT_NE(text.find(" s\nqvt-verify: meter P@1:2: no registers (service 101)\n"),
              std::string::npos)
        << text;
    // One newline closes the progress line and one ends the fault; the refreshes themselves add
    // none.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(ConsoleProgress, InALogALineAtMostEveryTenSecondsAndEachStepOnce) {
    std::istringstream in;
    std::ostringstream out;
    FakeClock clock;
    TerminalOperator person(in, out, {.terminal = false}, [&] { return clock.now; });
    // 61 calls, one second apart. Lines are due at s = 0, 10, 20, 30, 40, 50 and 60, which makes
    // seven.
    for (int s = 0; s <= 60; ++s) {
        clock.now += std::chrono::seconds(1);
        person.progress(flowing(s * 0.3, s));
    }
    // A step without changing figures is shown once, however long it takes.
    Progress checking = flowing(0, 0);
    // The figures stay the same for 30 calls, long enough for the ten-second rule to print again
    // if it applied to this step.
    checking.phase = Phase::checking_stopped;
    for (int s = 0; s < 30; ++s) {
        clock.now += std::chrono::seconds(1);
        person.progress(checking);
    }
    // A new Progress rather than a changed one, so no passed volume or elapsed time is carried
    // over from the flowing step.
    Progress done;
    done.phase = Phase::point_done;
    done.point_index = 0;
    done.point_count = 2;
    done.flow_l_h = 1800.5;
    done.target_l = 20;
    done.void_reason = Reason(ReasonCode::reference_lost);
    done.run_again = true;
    person.progress(done);
    const std::string text = out.str();
    // A carriage return would garble a log file, so the in-place form must not appear at all.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // At 0 s, then every 10 s: 7 lines of the flowing step; the check once; the void once.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;
    // The first and last match being at the same place means that the text does not occur twice.
    EXPECT_EQ(text.find("checking the line stopped"), text.rfind("checking the line stopped"));
    EXPECT_EQ(text.find("void"), text.rfind("void"));
    // Reason and follow-up share one line, so a reader of the log learns at once that the point
    // will be repeated.
    EXPECT_NE(text.find("qvt-verify: point 1 of 2 (1800.5 l/h, 20 L): void, reference lost; run "
                        "again\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace qvt::verify

// What every results store promises through its interface, on each kind of store (the
// binary that includes this file instantiates StoreBehaviour with its kinds): a run stored
// and read back as history, a record sent twice kept once, what is refused, and figures that
// come back exactly.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "store_behaviour.h"
#include "store_fixture.h"

namespace qvt::results::testing {

namespace {

// The serial of the second meter holds SQL of its own: it must be stored as text.
const std::string kOddSerial = "B'); DROP TABLE run; --";

// A finished run of meters 1 (serial A-100) and 2 (kOddSerial): two points, meter 2 without
// a result at the second; then A-100 again in a run that is aborted.
void store_two_runs(ResultsStore& store) {
    // The calls follow the order the store insists on: a point is refused for a run never begun,
    // and a result is refused for a meter not yet added to the run.
    store.begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
    store.add_meters("run-1", {meter(1, "A-100", 1), meter(2, kOddSerial, 2)});

    // The leading 0 is the point index, so the second point below carries 1. The empty last braces
    // are the readings, filled by the loop.
    PointRecord first{0, 1, {passed(1, 1200, 0.8, 0.12), passed(2, 1200, -0.3, 0.12)}, {}};
    // Number 0 is not among the meters added above, yet its readings are accepted, while those of
    // an unknown meter 3 are refused in another test. Three numbers with a start and an end each
    // make the 6 reading rows counted later.
    for (int no : {0, 1, 2}) {
        first.readings.push_back({no, "start", 100.0 + no, at("2026-03-01T08:01:00.000Z")});
        // The quarter second is there on purpose: the history test looks for exactly
        // 2026-03-01T08:02:00.250Z in the file, so a store that cut times to whole seconds would
        // fail.
        first.readings.push_back({no, "end", 120.0 + no, at("2026-03-01T08:02:00.250Z")});
    }
    store.store_point("run-1", first);

    // The measured figures stay unset, and the history must bring the error back as absent, not as
    // 0.
    PointResult lost;
    lost.meter_no = 2;
    lost.nominal_flow_l_h = 300;
    lost.mpe_percent = 2.0;
    lost.verdict = Verdict::NoResult;
    lost.reason = "the meter stopped answering";
    // passed() fills in a complete pass with a limit of 1 %, so the limit and the verdict are
    // overwritten to make a failure of 2.6 % against 2 %.
    PointResult fail = passed(1, 300, 2.6, 0.3);
    fail.mpe_percent = 2.0;
    fail.verdict = Verdict::Fail;
    store.store_point("run-1", PointRecord{1, 1, {fail, lost}, {}});

    // Each meter added to the run needs its verdict here; a finish that leaves one out is refused.
    store.finish_run("run-1", at("2026-03-01T08:10:00.000Z"),
                     {{1, Verdict::Fail, "point 2: E 2.6 % > MPE 2 %", "2.14"},
                      {2, Verdict::NoResult, "point 2: no result", "2.14"}});

    // The same serial in a second run is what gives A-100 a history of two entries.
    store.begin_run(sample_run("run-2", "2026-03-02T09:00:00.000Z"));
    store.add_meters("run-2", {meter(1, "A-100", 1)});
    store.store_point("run-2", PointRecord{0, 1, {passed(1, 1200, 0.7, 0.12)}, {}});
    // Aborting passes no verdicts, so the meter of this run reads back without one.
    store.abort_run("run-2", at("2026-03-02T09:05:00.000Z"), "interrupted by the operator");
}

// Checks the two runs from three sides: the history of an ordinary serial, the history of the
// serial that holds SQL, and the raw rows for what the history checks leave out, such as readings
// and the plan text.
TEST_P(StoreBehaviour, KeepsRunsMetersAndPointsAsTheHistoryOfASerial) {
    // The store is a temporary, destroyed at the end of this statement, so the writer is gone
    // before the second opening reads.
    store_two_runs(*place_->open());

    // Read back by another opening: what the history shows is what the store holds.
    const auto store = place_->open_again();
    // Entries are expected oldest run first: run-1 at index 0, run-2 at index 1. The size is
    // asserted, not just expected, because the indexing below depends on it.
    const auto history = store->history("A-100");
    ASSERT_EQ(history.size(), 2u);

    const HistoryEntry& finished = history[0];
    EXPECT_EQ(finished.run.run_id, "run-1");
    EXPECT_EQ(finished.run.status, RunStatus::Finished);
    EXPECT_EQ(finished.run.station, "Стенд 2");
    EXPECT_EQ(finished.run.operator_name, "Иванова");
    EXPECT_EQ(finished.run.plan_name, "DN15, class 1");
    EXPECT_EQ(finished.run.decision_rule, "guarded");
    EXPECT_EQ(finished.run.reference, "/dev/ttyUSB9@1:1");
    EXPECT_EQ(finished.run.started_at, at("2026-03-01T08:00:00.000Z"));
    EXPECT_EQ(finished.run.ended_at, at("2026-03-01T08:10:00.000Z"));
    EXPECT_EQ(finished.meter.verdict, Verdict::Fail);
    EXPECT_EQ(finished.meter.reason, "point 2: E 2.6 % > MPE 2 %");
    EXPECT_EQ(finished.meter.software_version_end, "2.14");
    ASSERT_EQ(finished.points.size(), 2u);
    EXPECT_EQ(finished.points[0].result.verdict, Verdict::Pass);
    EXPECT_EQ(finished.points[0].result.error_percent, 0.8);
    EXPECT_EQ(finished.points[0].result.uncertainty_percent, 0.12);
    EXPECT_EQ(finished.points[0].result.nominal_flow_l_h, 1200);
    EXPECT_EQ(finished.points[1].point_index, 1);
    EXPECT_EQ(finished.points[1].result.verdict, Verdict::Fail);
    EXPECT_EQ(finished.points[1].result.mpe_percent, 2.0);

    const HistoryEntry& aborted = history[1];
    EXPECT_EQ(aborted.run.run_id, "run-2");
    EXPECT_EQ(aborted.run.status, RunStatus::Aborted);
    EXPECT_EQ(aborted.run.end_reason, "interrupted by the operator");
    // An aborted run still keeps the points measured before it stopped, as the next lines check;
    // only the verdict is missing.
    EXPECT_FALSE(aborted.meter.verdict.has_value());
    ASSERT_EQ(aborted.points.size(), 1u);
    EXPECT_EQ(aborted.points[0].result.error_percent, 0.7);

    // The lookup carries the quote and semicolons too, so the query, like the insert, must treat
    // the serial as a value.
    const auto odd = store->history(kOddSerial);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].meter.serial, kOddSerial);
    EXPECT_EQ(odd[0].meter.verdict, Verdict::NoResult);
    ASSERT_EQ(odd[0].points.size(), 2u);
    EXPECT_EQ(odd[0].points[1].result.verdict, Verdict::NoResult);
    EXPECT_EQ(odd[0].points[1].result.reason, "the meter stopped answering");
    EXPECT_FALSE(odd[0].points[1].result.error_percent.has_value());

    // A-1 is a prefix of the stored A-100: a serial must match whole.
    EXPECT_TRUE(store->history("A-1").empty());

    StorePlace& raw = *place_;
    EXPECT_EQ(raw.value("SELECT count(*) FROM reading WHERE run_id = 'run-1'"), "6");
    // No run_id is needed in the condition, as run-2 stored no readings and one row matches.
    EXPECT_EQ(
        raw.value("SELECT read_utc FROM reading WHERE meter_no = 0 AND which_reading = 'end'"),
        "2026-03-01T08:02:00.250Z");
    // The plan text of sample_run() does not depend on its arguments, so any id and time give the
    // expected text, quotes and line breaks included.
    EXPECT_EQ(raw.value("SELECT plan_text FROM run WHERE run_id = 'run-1'"),
              sample_run("x", "2026-01-01T00:00:00.000Z").plan_text);
}

// The first version of a record wins: repeats are accepted without an error, but they neither add
// rows nor change what is stored.
TEST_P(StoreBehaviour, ARecordSentTwiceIsStoredOnce) {
    const auto store = place_->open();
    const RunRecord run = sample_run("run-1", "2026-03-01T08:00:00.000Z");
    store->begin_run(run);
    store->begin_run(run);
    store->add_meters("run-1", {meter(1, "A-100", 1)});
    store->add_meters("run-1", {meter(1, "A-100", 1)});
    PointRecord point{0, 1, {passed(1, 1200, 0.8, 0.12)}, {{1, "start", 1.0, run.started_at}}};
    store->store_point("run-1", point);
    // The repeat has the same run, point and meter but another error, so the check for 0.8 below
    // tells keeping the first from overwriting it with 9.9.
    point.results[0].error_percent = 9.9;
    store->store_point("run-1", point);
    store->finish_run("run-1", at("2026-03-01T09:00:00.000Z"), {{1, Verdict::Pass, "", "2.14"}});
    // The later end time plays the same part: the run must still end at 09:00.
    store->finish_run("run-1", at("2026-03-01T09:30:00.000Z"), {{1, Verdict::Pass, "", "2.14"}});
    // Sent again after the run ended, as a lost acknowledgement makes a stand do.
    store->add_meters("run-1", {meter(1, "A-100", 1)});
    // A finished run refuses a new point but must take this one quietly, because it is already
    // stored. A store that checked the status before looking for a duplicate would fail here.
    store->store_point("run-1", point);

    const auto history = store->history("A-100");
    ASSERT_EQ(history.size(), 1u);
    ASSERT_EQ(history[0].points.size(), 1u);
    EXPECT_EQ(history[0].points[0].result.error_percent, 0.8);
    EXPECT_EQ(history[0].run.ended_at, at("2026-03-01T09:00:00.000Z"));
    // The one reading went along with all three sendings of the point.
    EXPECT_EQ(place_->value("SELECT count(*) FROM reading"), "1");
}

// Each case writes to a store that already holds run-1 with meter 1, and must end in a StoreError
// whose text contains the expected words.
TEST_P(StoreBehaviour, RefusesWhatWouldMakeAStoredRecordUntrue) {
    struct Case {
        const char* what;
        std::function<void(ResultsStore&)> write;
        const char* expected;
    };
    const TimePoint end = at("2026-03-01T09:00:00.000Z");
    const std::vector<Case> cases{
        {"a point of a run never begun",
         [](ResultsStore& s) {
             s.store_point("nobody", {0, 1, {}, {}});
         },
         "no run \"nobody\" is stored"},
        {"a point of a finished run",
         [&](ResultsStore& s) {
             // The finish must succeed; the refusal is due on the next line, for a point index
             // that is not stored yet and so is no repeat.
             s.finish_run("run-1", end, {{1, Verdict::Pass, "", {}}});
             s.store_point("run-1", {1, 1, {passed(1, 300, 0.1, 0.1)}, {}});
         },
         "run \"run-1\" is finished"},
        {"a result of a meter not in the run",
         [](ResultsStore& s) {
             s.store_point("run-1", {0, 1, {passed(7, 300, 0.1, 0.1)}, {}});
         },
         "meter 7: no such meter in the run"},
        {"a reading of a meter not in the run",
         [&](ResultsStore& s) {
             s.store_point("run-1", {0, 1, {}, {{3, "start", 1.0, end}}});
         },
         "a reading of meter 3"},
        {"a pass without its figures",
         [](ResultsStore& s) {
             // Starts from a complete pass and removes one figure, so the missing uncertainty is
             // the sole ground for refusal.
             PointResult r = passed(1, 300, 0.1, 0.1);
             r.uncertainty_percent.reset();
             s.store_point("run-1", {0, 1, {r}, {}});
         },
         "a pass needs the mean flow, V_ref, V_meter, E and U"},
        {"a void point without its reason",
         [](ResultsStore& s) {
             PointResult r;
             r.meter_no = 1;
             r.verdict = Verdict::Void;
             s.store_point("run-1", {0, 1, {r}, {}});
         },
         "a void needs its reason"},
        {"a finished run with a meter without verdict",
         [&](ResultsStore& s) { s.finish_run("run-1", end, {}); }, "meter 1 has no verdict"},
        {"aborting a finished run",
         [&](ResultsStore& s) {
             s.finish_run("run-1", end, {{1, Verdict::Pass, "", {}}});
             s.abort_run("run-1", end, "late");
         },
         "is finished: it cannot be aborted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh place for each case lets all of them use the id run-1 and keeps one case's
        // writes from reaching the next. The place is declared before the store, so the store is
        // destroyed first.
        const auto place = GetParam().make();
        const auto store = place->open();
        store->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
        store->add_meters("run-1", {meter(1, "A-100", 1)});
        try {
            c.write(*store);
            // Reached only if the write was accepted. The failure is not fatal, so the history
            // below is still checked.
            ADD_FAILURE() << "stored";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        // A refused write leaves nothing of itself: the run has no point.
        const auto history = store->history("A-100");
        ASSERT_EQ(history.size(), 1u);
        EXPECT_TRUE(history[0].points.empty());
    }
}

// Every figure comes back as the double that was stored, the smallest and largest too: no
// text on the way may round it.
TEST_P(StoreBehaviour, FiguresComeBackExactly) {
    // 0.1 + 0.2 is 0.30000000000000004, which needs 17 significant digits: printed with 16 it
    // would come back as 0.3. The limits cover the ends of the range, where a conversion may
    // underflow or overflow.
    const std::vector<double> figures{1.0 / 3.0,
                                      0.1 + 0.2,
                                      -2.5e-7,
                                      1e-300,
                                      std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::max(),
                                      -0.0,
                                      123456789.125};
    const auto store = place_->open();
    store->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
    store->add_meters("run-1", {meter(1, "A-100", 1)});
    for (std::size_t i = 0; i < figures.size(); ++i) {
        // passed() sets the limit and the reference volume to constants and computes the mean flow
        // and the meter volume, so these four are overwritten to put the tested value in all seven
        // figures.
        PointResult r = passed(1, figures[i], figures[i], figures[i]);
        r.mpe_percent = figures[i];
        r.mean_flow_l_h = figures[i];
        r.v_ref_l = figures[i];
        r.v_meter_l = figures[i];
        // Each value gets its own point index; under a shared one, the later values would count as
        // repeats and be dropped. The cast is needed because braces do not allow narrowing from
        // size_t.
        store->store_point("run-1", {static_cast<int>(i), 1, {r}, {}});
    }
    // Unlike in the history test, the writing store is still open while the second opening reads.
    const auto history = place_->open_again()->history("A-100");
    ASSERT_EQ(history.size(), 1u);
    ASSERT_EQ(history[0].points.size(), figures.size());
    for (std::size_t i = 0; i < figures.size(); ++i) {
        SCOPED_TRACE(figures[i]);
        const PointResult& r = history[0].points[i].result;
        // The comparison is for equality, with no tolerance, since the last bit matters here.
        for (const double value : {r.nominal_flow_l_h, r.mpe_percent, *r.mean_flow_l_h, *r.v_ref_l,
                                   *r.v_meter_l, *r.error_percent, *r.uncertainty_percent}) {
            EXPECT_EQ(value, figures[i]);
        }
    }
}

}  // namespace
}  // namespace qvt::results::testing

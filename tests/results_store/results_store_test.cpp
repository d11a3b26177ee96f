// The SQLite results store through its interface: a run stored and read back as history,
// a record sent twice kept once, what it refuses, and one writer per file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "results_store/sqlite_results_store.h"
#include "store_fixture.h"

namespace qvt::results {
namespace {

using testing::at;
using testing::passed;
using testing::sample_run;
using testing::TempFolder;

// The serial of the second meter holds SQL of its own: it must be stored as text.
const std::string kOddSerial = "B'); DROP TABLE run; --";

MeterRecord meter(int no, const std::string& serial, std::uint8_t adr) {
    MeterRecord m;
    m.meter_no = no;
    m.serial = serial;
    m.port = "/dev/ttyUSB0";
    m.sku = 1;
    m.adr = adr;
    m.software_version_start = "2.14";
    return m;
}

// A finished run of meters 1 (serial A-100) and 2 (kOddSerial): two points, meter 2 without
// a result at the second; then A-100 again in a run that is aborted.
void store_two_runs(ResultsStore& store) {
    store.begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
    store.add_meters("run-1", {meter(1, "A-100", 1), meter(2, kOddSerial, 2)});

    PointRecord first{0, 1, {passed(1, 1200, 0.8, 0.12), passed(2, 1200, -0.3, 0.12)}, {}};
    for (int no : {0, 1, 2}) {
        first.readings.push_back({no, "start", 100.0 + no, at("2026-03-01T08:01:00.000Z")});
        first.readings.push_back({no, "end", 120.0 + no, at("2026-03-01T08:02:00.250Z")});
    }
    store.store_point("run-1", first);

    PointResult lost;
    lost.meter_no = 2;
    lost.nominal_flow_l_h = 300;
    lost.mpe_percent = 2.0;
    lost.verdict = Verdict::NoResult;
    lost.reason = "the meter stopped answering";
    PointResult fail = passed(1, 300, 2.6, 0.3);
    fail.mpe_percent = 2.0;
    fail.verdict = Verdict::Fail;
    store.store_point("run-1", PointRecord{1, 1, {fail, lost}, {}});

    store.finish_run("run-1", at("2026-03-01T08:10:00.000Z"),
                     {{1, Verdict::Fail, "point 2: E 2.6 % > MPE 2 %", "2.14"},
                      {2, Verdict::NoResult, "point 2: no result", "2.14"}});

    store.begin_run(sample_run("run-2", "2026-03-02T09:00:00.000Z"));
    store.add_meters("run-2", {meter(1, "A-100", 1)});
    store.store_point("run-2", PointRecord{0, 1, {passed(1, 1200, 0.7, 0.12)}, {}});
    store.abort_run("run-2", at("2026-03-02T09:05:00.000Z"), "interrupted by the operator");
}

TEST(SqliteResultsStore, KeepsRunsMetersAndPointsAsTheHistoryOfASerial) {
    TempFolder folder;
    const std::string path = folder.file("sub/folder/results.sqlite");  // made when missing
    store_two_runs(*SqliteResultsStore::open(path));

    // Read back by another opening: what the history shows is what the file holds.
    const auto store = SqliteResultsStore::open(path, StoreAccess::History);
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
    EXPECT_FALSE(aborted.meter.verdict.has_value());
    ASSERT_EQ(aborted.points.size(), 1u);
    EXPECT_EQ(aborted.points[0].result.error_percent, 0.7);

    const auto odd = store->history(kOddSerial);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].meter.serial, kOddSerial);
    EXPECT_EQ(odd[0].meter.verdict, Verdict::NoResult);
    ASSERT_EQ(odd[0].points.size(), 2u);
    EXPECT_EQ(odd[0].points[1].result.verdict, Verdict::NoResult);
    EXPECT_EQ(odd[0].points[1].result.reason, "the meter stopped answering");
    EXPECT_FALSE(odd[0].points[1].result.error_percent.has_value());

    EXPECT_TRUE(store->history("A-1").empty());

    testing::RawDatabase raw(path);
    EXPECT_EQ(raw.value("SELECT count(*) FROM reading WHERE run_id = 'run-1'"), "6");
    EXPECT_EQ(
        raw.value("SELECT read_utc FROM reading WHERE meter_no = 0 AND which_reading = 'end'"),
        "2026-03-01T08:02:00.250Z");
    EXPECT_EQ(raw.value("SELECT plan_text FROM run WHERE run_id = 'run-1'"),
              sample_run("x", "2026-01-01T00:00:00.000Z").plan_text);
}

TEST(SqliteResultsStore, ARecordSentTwiceIsStoredOnce) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    const auto store = SqliteResultsStore::open(path);
    const RunRecord run = sample_run("run-1", "2026-03-01T08:00:00.000Z");
    store->begin_run(run);
    store->begin_run(run);
    store->add_meters("run-1", {meter(1, "A-100", 1)});
    store->add_meters("run-1", {meter(1, "A-100", 1)});
    PointRecord point{0, 1, {passed(1, 1200, 0.8, 0.12)}, {{1, "start", 1.0, run.started_at}}};
    store->store_point("run-1", point);
    point.results[0].error_percent = 9.9;
    store->store_point("run-1", point);
    store->finish_run("run-1", at("2026-03-01T09:00:00.000Z"), {{1, Verdict::Pass, "", "2.14"}});
    store->finish_run("run-1", at("2026-03-01T09:30:00.000Z"), {{1, Verdict::Pass, "", "2.14"}});

    const auto history = store->history("A-100");
    ASSERT_EQ(history.size(), 1u);
    ASSERT_EQ(history[0].points.size(), 1u);
    EXPECT_EQ(history[0].points[0].result.error_percent, 0.8);
    EXPECT_EQ(history[0].run.ended_at, at("2026-03-01T09:00:00.000Z"));
    testing::RawDatabase raw(path);
    EXPECT_EQ(raw.value("SELECT count(*) FROM reading"), "1");
}

TEST(SqliteResultsStore, RefusesWhatWouldMakeAStoredRecordUntrue) {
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
        TempFolder folder;
        const auto store = SqliteResultsStore::open(folder.file("results.sqlite"));
        store->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
        store->add_meters("run-1", {meter(1, "A-100", 1)});
        try {
            c.write(*store);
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

TEST(SqliteResultsStore, OneProgramWritesAFileAndOthersReadItsHistory) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    const auto writer = SqliteResultsStore::open(path);
    writer->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
    writer->add_meters("run-1", {meter(1, "A-100", 1)});

    try {
        SqliteResultsStore::open(path);
        ADD_FAILURE() << "a second writer was let in";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("in use by another program"), std::string::npos)
            << e.what();
    }

    // A reader beside the writer sees the open run as open, and leaves it so.
    const auto reader = SqliteResultsStore::open(path, StoreAccess::History);
    EXPECT_TRUE(reader->runs_aborted_at_open().empty());
    ASSERT_EQ(reader->history("A-100").size(), 1u);
    EXPECT_EQ(reader->history("A-100")[0].run.status, RunStatus::Open);
    EXPECT_THROW(reader->abort_run("run-1", at("2026-03-01T09:00:00.000Z"), "no"), StoreError);
    writer->store_point("run-1", {0, 1, {passed(1, 1200, 0.5, 0.1)}, {}});
    EXPECT_EQ(reader->history("A-100")[0].points.size(), 1u);
}

TEST(SqliteResultsStore, ARunLeftOpenIsFoundAbortedAtTheNextOpening) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    {
        const auto store = SqliteResultsStore::open(path);
        store->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
        store->add_meters("run-1", {meter(1, "A-100", 1)});
        store->store_point("run-1", {0,
                                     1,
                                     {passed(1, 1200, 0.5, 0.1)},
                                     {{1, "start", 1.0, at("2026-03-01T08:01:00.000Z")},
                                      {1, "end", 21.0, at("2026-03-01T08:03:00.000Z")}}});
        store->begin_run(sample_run("run-2", "2026-03-01T10:00:00.000Z"));
        store->add_meters("run-2", {meter(1, "A-100", 1)});
        // Closed without finishing either, as a kill leaves them.
    }
    const auto store = SqliteResultsStore::open(path);
    EXPECT_EQ(store->runs_aborted_at_open(), (std::vector<std::string>{"run-1", "run-2"}));
    const auto history = store->history("A-100");
    ASSERT_EQ(history.size(), 2u);
    for (const HistoryEntry& entry : history) {
        EXPECT_EQ(entry.run.status, RunStatus::Aborted);
        EXPECT_EQ(entry.run.end_reason, SqliteResultsStore::kLeftOpenReason);
    }
    // Its end is when it was last heard of: its last reading, or else its start.
    EXPECT_EQ(history[0].run.ended_at, at("2026-03-01T08:03:00.000Z"));
    EXPECT_EQ(history[1].run.ended_at, at("2026-03-01T10:00:00.000Z"));
    EXPECT_EQ(history[0].points.size(), 1u);
    EXPECT_TRUE(
        SqliteResultsStore::open(path, StoreAccess::History)->runs_aborted_at_open().empty());
}

}  // namespace
}  // namespace qvt::results

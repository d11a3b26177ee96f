// The stand's outbox: with forwarding on, every write is noted in its own transaction and read
// back whole from the tables, in the order of writing, until the server has it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "results_store/sqlite_results_store.h"
#include "store_fixture.h"

namespace qvt::results {
namespace {

using testing::at;
using testing::passed;
using testing::sample_run;
using testing::TempFolder;

// Runs a SQLite results store in a temporary folder through its writes and then plays the sending
// side by hand: next_unsent hands out the record with the lowest seq, and mark_sent with that seq
// lets the next one come up. Writes holds the expected values and also issues the calls, so what
// comes back is compared with the same object through same and the fields overloads. The tests
// cover a full round trip, repeated writes, openings with and without forwarding, a run left open,
// and two threads sharing one store.
MeterRecord meter(int no, const std::string& serial) {
    MeterRecord m;
    m.meter_no = no;
    m.serial = serial;
    m.port = "/dev/ttyUSB" + std::to_string(no);
    m.sku = 1;
    m.adr = static_cast<std::uint8_t>(no);
    m.software_version_start = "2.14";
    return m;
}

// std::tie holds references into the record, so the tuple is for use within one comparison while
// the record lives. A member missing from this list is not compared, and its loss in the store
// would go unnoticed.
auto fields(const RunRecord& r) {
    return std::tie(r.run_id, r.station, r.operator_name, r.plan_name, r.plan_text, r.method,
                    r.decision_rule, r.register_name, r.reference, r.program_version, r.started_at);
}
auto fields(const MeterRecord& m) {
    return std::tie(m.meter_no, m.serial, m.port, m.sku, m.adr, m.software_version_start);
}
// The figures are compared exactly, with no tolerance, so a double that loses its last digits on
// the way through the tables makes the records differ.
auto fields(const PointResult& r) {
    return std::tie(r.meter_no, r.nominal_flow_l_h, r.mpe_percent, r.mean_flow_l_h, r.v_ref_l,
                    r.v_meter_l, r.error_percent, r.uncertainty_percent, r.verdict, r.reason);
}
auto fields(const RegisterReading& r) {
    return std::tie(r.meter_no, r.which, r.value_l, r.read_at);
}
auto fields(const MeterOutcome& o) {
    return std::tie(o.meter_no, o.verdict, o.reason, o.software_version_end);
}
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    // The loop indexes b by a's positions, so unequal lengths must be turned away first. Order
    // counts too: the same records in another order are not the same.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fields(a[i]) != fields(b[i])) return false;
    return true;
}

// The writes of one finished run and one aborted run, each of every kind.
struct Writes {
    RunRecord run = sample_run("run-1", "2026-03-01T08:00:00.000Z");
    std::vector<MeterRecord> meters{meter(1, "A-100"), meter(2, "B-200")};
    // Index 2 and repeat 1 differ, so swapping the two would show. Both lists are filled in the
    // constructor.
    PointRecord point{2, 1, {}, {}};
    // Meter 1 began with 2.14 and ends with 2.15, so a start version returned as the end version
    // would be noticed.
    std::vector<MeterOutcome> outcomes{{1, Verdict::Pass, "", "2.15"},
                                       {2, Verdict::NoResult, "point 3: no result", {}}};
    TimePoint finished = at("2026-03-01T08:30:00.000Z");
    RunRecord second = sample_run("run-2", "2026-03-01T09:00:00.000Z");
    TimePoint aborted = at("2026-03-01T09:10:00.000Z");

    Writes() {
        PointResult lost;
        lost.meter_no = 2;
        lost.nominal_flow_l_h = 30.5;
        lost.mpe_percent = 5;
        lost.mean_flow_l_h = 0.1 + 0.2;  // a figure kept of a point without result
        lost.verdict = Verdict::NoResult;
        lost.reason = "the meter stopped answering";
        // Neither 1.0 / 3.0 nor 0.1 + 0.2 has a short exact decimal form; the latter is
        // 0.30000000000000004 and needs 17 significant digits to come back equal.
        point.results = {passed(1, 1200, 1.0 / 3.0, 0.12), lost};
        // In the order they are read back: by meter, then by name.
        for (int no : {0, 1, 2}) {
            // Meter 0 gets readings although only meters 1 and 2 are added to the run, and they
            // must come back as well.
            point.readings.push_back({no, "end", 120.25 + no, at("2026-03-01T08:02:00.250Z")});
            // Gives 0, 1e-7 and 2e-7: written with six fixed decimals, all three would become
            // zero.
            point.readings.push_back({no, "start", 1e-7 * no, at("2026-03-01T08:01:00.000Z")});
        }
        // A single quote would end an SQL literal early if the text were pasted into a statement,
        // and the line breaks must survive too.
        run.plan_text = "name = \"x\"\n# ' quotes \" and ; semicolons\n";
    }

    // Each write made `times` times in a row, as a write whose acknowledgement was lost.
    void write(ResultsStore& store, int times = 1) const {
        // The repeats of one write come before the next write starts: with times at 2, begin_run
        // is called twice and only then add_meters.
        const auto repeat = [&](const auto& one) {
            for (int i = 0; i < times; ++i) one();
        };
        repeat([&] { store.begin_run(run); });
        repeat([&] { store.add_meters(run.run_id, meters); });
        repeat([&] { store.store_point(run.run_id, point); });
        repeat([&] { store.finish_run(run.run_id, finished, outcomes); });
        repeat([&] { store.begin_run(second); });
        repeat([&] { store.add_meters(second.run_id, {meter(1, "A-100")}); });
        repeat([&] { store.abort_run(second.run_id, aborted, "interrupted by the operator"); });
    }
};

TEST(Outbox, EveryWriteIsNotedAndReadBackAsItWasWritten) {
    TempFolder folder;
    const auto store =
        SqliteResultsStore::open(folder.file("results.sqlite"), StoreAccess::Write, Forwarding::On);
    const Writes writes;
    writes.write(*store);
    // Four notes for run-1 (begin, meters, point, finish) and three for run-2 (begin, meters,
    // abort).
    EXPECT_EQ(store->unsent_count(), 7u);
    EXPECT_EQ(store->unsent_results(), 2u);

    std::vector<PendingRecord> sent;
    // Marking is what moves this loop on, since a record stays unsent until its seq is marked.
    while (const auto pending = store->next_unsent()) {
        if (!sent.empty()) {
            EXPECT_GT(pending->seq, sent.back().seq);
        }
        store->mark_sent(pending->seq);
        sent.push_back(*pending);
        // Ends the test instead of looping forever if marking has no effect; the limit lies above
        // the seven records expected.
        ASSERT_LT(sent.size(), 10u) << "a write marked sent came back";
    }
    EXPECT_EQ(store->unsent_count(), 0u);
    EXPECT_EQ(store->unsent_results(), 0u);
    // The checks below index sent up to 6, so a shorter list must stop the test here.
    ASSERT_EQ(sent.size(), 7u);

    // get_if gives null when the variant holds another kind of record, hence an assertion before
    // each pointer is followed.
    const auto* begun = std::get_if<RunBegun>(&sent[0].record);
    ASSERT_NE(begun, nullptr);
    EXPECT_EQ(sent[0].run_id, "run-1");
    EXPECT_EQ(fields(begun->run), fields(writes.run));

    const auto* added = std::get_if<MetersAdded>(&sent[1].record);
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(same(added->meters, writes.meters));

    const auto* stored = std::get_if<PointStored>(&sent[2].record);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->point.point_index, 2);
    EXPECT_EQ(stored->point.repeat, 1);
    EXPECT_TRUE(same(stored->point.results, writes.point.results));
    EXPECT_TRUE(same(stored->point.readings, writes.point.readings));

    const auto* finished = std::get_if<RunFinished>(&sent[3].record);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->ended_at, writes.finished);
    EXPECT_TRUE(same(finished->outcomes, writes.outcomes)) << "software end kept or read";

    EXPECT_NE(std::get_if<RunBegun>(&sent[4].record), nullptr);
    EXPECT_EQ(sent[4].run_id, "run-2");
    EXPECT_NE(std::get_if<MetersAdded>(&sent[5].record), nullptr);
    const auto* aborted = std::get_if<RunAborted>(&sent[6].record);
    ASSERT_NE(aborted, nullptr);
    EXPECT_EQ(sent[6].run_id, "run-2");
    EXPECT_EQ(aborted->ended_at, writes.aborted);
    EXPECT_EQ(aborted->reason, "interrupted by the operator");
}

TEST(Outbox, AWriteSentTwiceIsNotedOnce) {
    TempFolder folder;
    const auto store =
        SqliteResultsStore::open(folder.file("results.sqlite"), StoreAccess::Write, Forwarding::On);
    const Writes writes;
    writes.write(*store, 2);
    EXPECT_EQ(store->unsent_count(), 7u);
    EXPECT_EQ(store->unsent_results(), 2u);
}

TEST(Outbox, NothingIsNotedWithForwardingOffAndWhatIsNotedStays) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    {
        // The inner scope closes this store before the same file is opened again below.
        const auto store = SqliteResultsStore::open(path);
        Writes().write(*store);
        EXPECT_EQ(store->unsent_count(), 0u);
        EXPECT_FALSE(store->next_unsent().has_value());
    }
    {
        const auto store = SqliteResultsStore::open(path, StoreAccess::Write, Forwarding::On);
        // Turning forwarding on does not note earlier writes: the seven made above stay out.
        EXPECT_EQ(store->unsent_count(), 0u);
        store->begin_run(sample_run("run-3", "2026-03-02T08:00:00.000Z"));
        store->abort_run("run-3", at("2026-03-02T08:05:00.000Z"), "stopped");
    }
    // Noted with forwarding on, and kept for a later opening through an opening without it.
    {
        const auto store = SqliteResultsStore::open(path);
        store->begin_run(sample_run("run-4", "2026-03-03T08:00:00.000Z"));
        store->abort_run("run-4", at("2026-03-03T08:05:00.000Z"), "stopped");
    }
    const auto store = SqliteResultsStore::open(path, StoreAccess::Write, Forwarding::On);
    // The begin and abort of run-3; run-4 was written without forwarding and adds nothing.
    EXPECT_EQ(store->unsent_count(), 2u);
    const auto first = store->next_unsent();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->run_id, "run-3");
}

TEST(Outbox, ARunLeftOpenIsNotedAsAbortedAtTheNextOpening) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    {
        // The scope ends with run-1 neither finished nor aborted, which is the state the next
        // opening has to deal with.
        const auto store = SqliteResultsStore::open(path, StoreAccess::Write, Forwarding::On);
        store->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
        store->add_meters("run-1", {meter(1, "A-100")});
    }
    const auto store = SqliteResultsStore::open(path, StoreAccess::Write, Forwarding::On);
    ASSERT_EQ(store->runs_aborted_at_open(), std::vector<std::string>{"run-1"});
    // Two notes from the first opening and the abort added by the second. This count also makes it
    // sound to dereference next_unsent twice below.
    ASSERT_EQ(store->unsent_count(), 3u);
    store->mark_sent(store->next_unsent()->seq);
    store->mark_sent(store->next_unsent()->seq);
    const auto last = store->next_unsent();
    ASSERT_TRUE(last.has_value());
    const auto* aborted = std::get_if<RunAborted>(&last->record);
    ASSERT_NE(aborted, nullptr);
    EXPECT_EQ(aborted->reason, SqliteResultsStore::kLeftOpenReason);
    // The abort bears the time the run was given at its beginning, not the time of the second
    // opening.
    EXPECT_EQ(aborted->ended_at, at("2026-03-01T08:00:00.000Z"));
}

// The run's thread writes while the sending thread reads and marks: nothing is lost or
// sent twice, and the store is not corrupted by the two at once.
TEST(Outbox, OneThreadWritesWhileAnotherSends) {
    TempFolder folder;
    const auto store =
        SqliteResultsStore::open(folder.file("results.sqlite"), StoreAccess::Write, Forwarding::On);
    store->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
    store->add_meters("run-1", {meter(1, "A-100")});
    constexpr int kPoints = 200;
    std::thread writer([&] {
        for (int i = 0; i < kPoints; ++i)
            store->store_point("run-1", {i, 1, {passed(1, 100 + i, 0.1, 0.1)}, {}});
    });
    std::vector<int> sent_points;
    // A lost record would otherwise keep the loop waiting forever; with the deadline it ends in a
    // failed count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sent_points.size() < kPoints && std::chrono::steady_clock::now() < deadline) {
        const auto pending = store->next_unsent();
        // Empty here means only that the sender has caught up with the writer, not that the writer
        // is done.
        if (!pending) {
            std::this_thread::yield();
            continue;
        }
        // The begin and meters notes are marked sent as well but not counted, so 202 records pass
        // through for 200 points.
        if (const auto* point = std::get_if<PointStored>(&pending->record))
            sent_points.push_back(point->point.point_index);
        store->mark_sent(pending->seq);
    }
    // Joined before any assertion that can leave the test, because destroying a thread still
    // joinable terminates the program.
    writer.join();
    ASSERT_EQ(sent_points.size(), static_cast<std::size_t>(kPoints));
    // Position i must hold point i, so a swap shows here, as does a repeat that hides a loss in
    // the total.
    for (int i = 0; i < kPoints; ++i) EXPECT_EQ(sent_points[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(store->unsent_count(), 0u);
}

}  // namespace
}  // namespace qvt::results

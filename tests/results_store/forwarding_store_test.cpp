// Store and forward over a stand's store in memory and a fake server: no write waits for the
// server, every record arrives once and in order when it is back, a failed or refused record
// stays noted and is said, sync() and the destructor, and where a history comes from. The
// sending crosses threads (the label threads runs these under ThreadSanitizer); the waits are
// for conditions, with long limits only so that a fault fails rather than hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "memory_stores.h"
#include "results_store/forwarding_store.h"
#include "results_store/sqlite_results_store.h"
#include "store_fixture.h"

namespace qvt::results {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::FakeServer;
using testing::KeyedRecords;
using testing::MemoryLocalStore;
using testing::passed;
using testing::sample_run;
using testing::TempFolder;

constexpr auto kNoRetrySoon = std::chrono::hours(1);  // only sync() or a stop wakes the sender

MeterRecord meter(int no, const std::string& serial) {
    MeterRecord m;
    m.meter_no = no;
    m.serial = serial;
    m.port = "/dev/ttyUSB0";
    m.sku = 1;
    m.adr = static_cast<std::uint8_t>(no);
    m.software_version_start = "2.14";
    return m;
}

PointRecord point(int index) {
    const double flow = 1200.0 / (index + 1);
    PointRecord p{index, 1, {passed(1, flow, 0.5, 0.1), passed(2, flow, -0.2, 0.1)}, {}};
    p.readings.push_back({0, "start", 10.0 * index, at("2026-03-01T08:01:00.000Z")});
    p.readings.push_back({0, "end", 10.0 * index + 5, at("2026-03-01T08:02:00.000Z")});
    return p;
}

// A finished run of meters A-100 and B-200 with `points` points: 3 + points noted writes,
// 2 results a point.
void write_run(ResultsStore& store, const std::string& id, const char* started, int points) {
    store.begin_run(sample_run(id, started));
    store.add_meters(id, {meter(1, "A-100"), meter(2, "B-200")});
    for (int i = 0; i < points; ++i) store.store_point(id, point(i));
    store.finish_run(id, at("2026-03-01T09:00:00.000Z"),
                     {{1, Verdict::Pass, "", "2.14"}, {2, Verdict::Pass, "", "2.14"}});
}

// What the server keeps of it, in the order of writing.
std::vector<std::string> keys_of_run(const std::string& id, int points) {
    std::vector<std::string> keys{"run " + id, "meter " + id + "/1", "meter " + id + "/2"};
    for (int i = 0; i < points; ++i) keys.push_back("point " + id + "/" + std::to_string(i) + "/1");
    keys.push_back("finished " + id);
    return keys;
}

std::vector<std::string> first(const std::vector<std::string>& keys, std::size_t n) {
    return {keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Waits for a condition the sender brings about; false if it never comes.
template <class Condition>
bool eventually(Condition condition) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct Stand {
    std::shared_ptr<MemoryLocalStore> local = std::make_shared<MemoryLocalStore>();
    std::shared_ptr<FakeServer> server = FakeServer::make();
    std::unique_ptr<ForwardingResultsStore> store;

    void start(std::chrono::milliseconds retry_after) {
        store = std::make_unique<ForwardingResultsStore>(local, local, server->connector(),
                                                         ForwardingOptions{retry_after});
    }
    ForwardingStatus status() { return store->status(); }
};

TEST(ForwardingResultsStore, WritesWhileTheServerIsDownAreSentOnceInOrderWhenItIsBack) {
    Stand s;
    s.server->set_down(true);
    s.start(20ms);
    // Each returns without the server.
    write_run(*s.store, "run-1", "2026-03-01T08:00:00.000Z", 3);
    s.store->begin_run(sample_run("run-2", "2026-03-01T10:00:00.000Z"));
    s.store->add_meters("run-2", {meter(1, "C-300")});
    s.store->store_point("run-2", PointRecord{0, 1, {passed(1, 1200, 0.1, 0.1)}, {}});
    s.store->abort_run("run-2", at("2026-03-01T10:05:00.000Z"), "interrupted by the operator");

    ASSERT_TRUE(eventually([&] { return s.status().last_error == FakeServer::kRefused; }));
    ForwardingStatus status = s.status();
    EXPECT_EQ(status.unsent_records, 10u);
    EXPECT_EQ(status.unsent_results, 7u);
    EXPECT_FALSE(status.server_reachable);
    EXPECT_TRUE(s.server->stored().empty());
    EXPECT_EQ(s.local->history("B-200").size(), 1u);  // the stand's store has the run

    s.server->set_down(false);
    ASSERT_TRUE(eventually([&] { return s.status().unsent_records == 0; }));
    std::vector<std::string> keys = keys_of_run("run-1", 3);
    keys.insert(keys.end(), {"run run-2", "meter run-2/1", "point run-2/0/1", "aborted run-2"});
    EXPECT_EQ(s.server->stored(), keys);
    EXPECT_EQ(s.server->write_calls(), 10);  // none sent twice
    status = s.status();
    EXPECT_EQ(status.unsent_results, 0u);
    EXPECT_TRUE(status.server_reachable);
    EXPECT_EQ(status.last_error, "");
}

// A write that fails is sent again after retry_after (here: when sync() asks); when its
// acknowledgement was lost, the server has it already and keeps it once.
TEST(ForwardingResultsStore, AFailedWriteIsSentAgainAndStoredOnce) {
    for (const bool after_storing : {false, true}) {
        SCOPED_TRACE(after_storing ? "the acknowledgement lost" : "failed before storing");
        Stand s;
        s.server->fail_write(3, after_storing);  // the third record: point 0
        s.start(kNoRetrySoon);
        write_run(*s.store, "run-1", "2026-03-01T08:00:00.000Z", 3);

        ASSERT_TRUE(eventually([&] { return !s.status().last_error.empty(); }));
        ForwardingStatus status = s.status();
        EXPECT_EQ(status.last_error,
                  "the server refused record 3 (point 0, measurement 1 of run run-1): " +
                      FakeServer::kLost);
        EXPECT_FALSE(status.server_reachable);
        EXPECT_EQ(status.unsent_records, 4u);  // the failed one and those after it
        EXPECT_EQ(s.server->stored(), first(keys_of_run("run-1", 3), after_storing ? 4 : 3));

        s.store->sync(60s);
        EXPECT_EQ(s.server->stored(), keys_of_run("run-1", 3));
        EXPECT_EQ(s.server->write_calls(), 7);
        EXPECT_EQ(s.server->connections_made(), 2);  // the failure dropped the first
        status = s.status();
        EXPECT_EQ(status.unsent_records, 0u);
        EXPECT_TRUE(status.server_reachable);
        EXPECT_EQ(status.last_error, "");
    }
}

TEST(ForwardingResultsStore, ARefusedRecordStaysNotedAndIsSaidAndNothingAfterItIsLost) {
    Stand s;
    s.server->refuse("point run-1/1/", "value out of range for type double precision");
    s.start(20ms);
    write_run(*s.store, "run-1", "2026-03-01T08:00:00.000Z", 3);

    const std::string refused =
        "the server refused record 4 (point 1, measurement 1 of run run-1): value out of range "
        "for type double precision";
    ASSERT_TRUE(eventually([&] { return s.status().last_error == refused; }));
    // Tried again and again, and kept: it and everything written after it.
    const int calls = s.server->write_calls();
    ASSERT_TRUE(eventually([&] { return s.server->write_calls() >= calls + 3; }));
    const ForwardingStatus status = s.status();
    EXPECT_EQ(status.last_error, refused);
    EXPECT_EQ(status.unsent_records, 3u);
    EXPECT_EQ(status.unsent_results, 4u);
    EXPECT_EQ(s.server->stored(), first(keys_of_run("run-1", 3), 4));

    // Once the server takes it (a column widened, say), the rest follows it in order.
    s.server->refuse("", "");
    s.store->sync(60s);
    EXPECT_EQ(s.server->stored(), keys_of_run("run-1", 3));
    EXPECT_EQ(s.status().last_error, "");
}

TEST(ForwardingResultsStore, SyncSendsNowOrSaysWhyItCouldNot) {
    Stand s;
    s.server->set_down(true);
    s.start(kNoRetrySoon);
    write_run(*s.store, "run-1", "2026-03-01T08:00:00.000Z", 1);
    ASSERT_TRUE(eventually([&] { return s.status().last_error == FakeServer::kRefused; }));

    try {
        s.store->sync(10ms);
        ADD_FAILURE() << "sync returned with the server down";
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "not everything was sent to the server within 10 ms (4 records, 2 results not "
                  "yet sent): " +
                      FakeServer::kRefused);
    }
    EXPECT_TRUE(s.server->stored().empty());

    // Back: sync() wakes the sender, which would otherwise wait an hour to try again.
    s.server->set_down(false);
    s.store->sync(60s);
    EXPECT_EQ(s.server->stored(), keys_of_run("run-1", 1));
    EXPECT_EQ(s.status().unsent_records, 0u);
    s.store->sync(0ms);  // nothing left: returns at once
}

// The server holds a connection attempt, or a statement, until it is given up: every write
// still returns, and the destructor gives the server up and returns; what was being sent
// stays noted.
TEST(ForwardingResultsStore, TheDestructorReturnsWhileTheServerHoldsTheSender) {
    for (const bool hold_connect : {true, false}) {
        SCOPED_TRACE(hold_connect ? "a connection attempt held" : "a statement held");
        Stand s;
        if (hold_connect) {
            s.server->hold_connects(true);
        } else {
            s.server->hold_writes(true);
        }
        s.start(20ms);
        write_run(*s.store, "run-1", "2026-03-01T08:00:00.000Z", 1);
        ASSERT_TRUE(eventually([&] { return s.server->held() == 1; }));
        EXPECT_EQ(s.status().unsent_records, 4u);

        std::promise<void> destroyed;
        std::future<void> done = destroyed.get_future();
        std::thread destroy([&] {
            s.store.reset();
            destroyed.set_value();
        });
        if (done.wait_for(60s) != std::future_status::ready) {
            std::fputs("the destructor did not return: the sender ignored its stop\n", stderr);
            std::abort();
        }
        destroy.join();
        EXPECT_EQ(s.server->held(), 0);
        EXPECT_EQ(s.local->unsent_count(), 4u);
        EXPECT_TRUE(s.server->stored().empty());
    }
}

std::vector<std::string> run_ids(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> ids;
    for (const HistoryEntry& e : entries) ids.push_back(e.run.run_id);
    return ids;
}

// The server's history has every stand's runs; this stand's show as its own store has them
// (what is not yet sent included) and once. Without the server: the stand's, and why.
TEST(ForwardingResultsStore, TheHistoryComesFromTheServerOrFromTheStandWithTheReason) {
    Stand s;
    s.server->seed([](KeyedRecords& r) {
        RunRecord other = sample_run("other-stand-run", "2026-02-01T08:00:00.000Z");
        other.station = "Стенд 5";
        r.begin_run(other);
        r.add_meters(other.run_id, {meter(1, "A-100")});
        r.store_point(other.run_id, PointRecord{0, 1, {passed(1, 1200, 0.4, 0.1)}, {}});
    });
    s.start(20ms);
    write_run(*s.store, "run-1", "2026-03-01T08:00:00.000Z", 2);
    s.store->sync(60s);
    s.server->refuse("run run-2", "permission denied for table run");
    write_run(*s.store, "run-2", "2026-03-02T08:00:00.000Z", 1);  // stays at the stand

    HistoryAnswer answer = s.store->history_with_source("A-100");
    EXPECT_TRUE(answer.from_server);
    EXPECT_EQ(answer.why_local, "");
    ASSERT_EQ(run_ids(answer.entries),
              (std::vector<std::string>{"other-stand-run", "run-1", "run-2"}));
    EXPECT_EQ(answer.entries[0].run.station, "Стенд 5");
    EXPECT_EQ(answer.entries[1].points.size(), 2u);
    EXPECT_EQ(answer.entries[2].run.status, RunStatus::Finished);

    s.server->set_down(true);
    answer = s.store->history_with_source("A-100");
    EXPECT_FALSE(answer.from_server);
    EXPECT_EQ(answer.why_local, FakeServer::kRefused);
    EXPECT_EQ(run_ids(answer.entries), (std::vector<std::string>{"run-1", "run-2"}));
    EXPECT_EQ(run_ids(s.store->history("A-100")), run_ids(answer.entries));
}

// A window asks for the status every second beside a run's writes: it comes from the
// forwarding's own count, not from counting the stand's store.
TEST(ForwardingResultsStore, TheStatusCountsWithoutAskingTheStore) {
    Stand s;
    s.server->set_down(true);
    s.start(20ms);
    const int counted_at_start = s.local->count_queries;
    s.store->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
    s.store->add_meters("run-1", {meter(1, "A-100"), meter(2, "B-200")});
    s.store->store_point("run-1", point(0));
    ForwardingStatus status;
    for (int i = 0; i < 100; ++i) status = s.status();
    EXPECT_EQ(status.unsent_records, 3u);
    EXPECT_EQ(status.unsent_results, 2u);
    EXPECT_EQ(s.local->count_queries, counted_at_start);
    s.server->set_down(false);
    ASSERT_TRUE(eventually([&] { return s.status().unsent_records == 0; }));
    EXPECT_EQ(s.status().unsent_results, 0u);
}

TEST(ForwardingResultsStore, AWriteTheStandRefusesThrowsAndIsNotNoted) {
    Stand s;
    s.start(20ms);
    EXPECT_THROW(s.store->store_point("no-such-run", point(0)), StoreError);
    EXPECT_THROW(s.store->abort_run("no-such-run", at("2026-03-01T09:00:00.000Z"), "stopped"),
                 StoreError);
    EXPECT_EQ(s.status().unsent_records, 0u);
}

// The whole path over the stand's SQLite store with forwarding on: what one program could not
// send stays in the file, and the next program that opens it sends it, once; the server then
// shows what the stand shows.
TEST(ForwardingResultsStore, OverTheStandsSqliteStoreWhatOneProgramCouldNotSendTheNextSends) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    const auto server = FakeServer::make();
    server->set_down(true);
    {
        std::shared_ptr<SqliteResultsStore> local =
            SqliteResultsStore::open(path, StoreAccess::Write, Forwarding::On);
        ForwardingResultsStore store(local, local, server->connector(), ForwardingOptions{20ms});
        write_run(store, "run-1", "2026-03-01T08:00:00.000Z", 3);
        ASSERT_TRUE(eventually([&] { return store.status().last_error == FakeServer::kRefused; }));
        EXPECT_EQ(store.status().unsent_records, 6u);
        EXPECT_EQ(store.status().unsent_results, 6u);
    }
    EXPECT_TRUE(server->stored().empty());

    server->set_down(false);
    std::shared_ptr<SqliteResultsStore> local =
        SqliteResultsStore::open(path, StoreAccess::Write, Forwarding::On);
    ForwardingResultsStore store(local, local, server->connector(), ForwardingOptions{20ms});
    store.sync(60s);
    EXPECT_EQ(server->stored(), keys_of_run("run-1", 3));
    EXPECT_EQ(server->write_calls(), 6);
    EXPECT_EQ(store.status().unsent_records, 0u);

    // Asked of the server itself (the forwarding store's history would show the stand's own).
    const std::vector<HistoryEntry> here = local->history("B-200");
    const std::vector<HistoryEntry> there = server->connector()({})->history("B-200");
    ASSERT_EQ(here.size(), 1u);
    ASSERT_EQ(there.size(), 1u);
    const HistoryEntry& a = here[0];
    const HistoryEntry& b = there[0];
    EXPECT_EQ(b.run.run_id, a.run.run_id);
    EXPECT_EQ(b.run.station, a.run.station);
    EXPECT_EQ(b.run.started_at, a.run.started_at);
    EXPECT_EQ(b.run.status, RunStatus::Finished);
    EXPECT_EQ(b.meter.verdict, a.meter.verdict);
    ASSERT_EQ(b.points.size(), 3u);
    ASSERT_EQ(a.points.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(b.points[i].point_index, a.points[i].point_index);
        EXPECT_EQ(b.points[i].result.error_percent, a.points[i].result.error_percent);
        EXPECT_EQ(b.points[i].result.mean_flow_l_h, a.points[i].result.mean_flow_l_h);
        EXPECT_EQ(b.points[i].result.verdict, a.points[i].result.verdict);
    }
}

}  // namespace
}  // namespace qvt::results

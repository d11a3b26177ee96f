// Results on a PostgreSQL server: many stands writing at once, a backlog drained after an
// outage, and what a run's writes cost while the server is away. Against a server given by
// its URI (bench/scripts/results_server.sh starts a temporary one with pg-scratch).
//   bench_results_server stands URI STANDS RESULTS
//   bench_results_server backlog URI RESULTS
//   bench_results_server latency URI RESULTS
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "results_store/forwarding_store.h"
#include "results_store/server_store.h"
#include "results_store/sqlite_results_store.h"

namespace {

using namespace qvt::results;
using Clock = std::chrono::steady_clock;

// Three timing modes, chosen in main, push invented runs through a ResultsStore and print figures.
// Each works in its own scratch folder of SQLite files; a ForwardingResultsStore over such a file
// sends the records on to the server that connector() opens. write_run and point_latency drive a
// store in the same order: begin the run, add the meter, store the points, finish. The stands and
// backlog modes then block in wait_sent and compare row counts taken by separate SQL before and
// after, which decides their exit code; the latency mode only reports.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One number from the server, by plain SQL (the bench's own check, not the store's).
long long server_count(const std::string& uri, const char* sql) {
    PGconn* c = PQconnectdb(uri.c_str());
    // A failed connection still yields an object that has to be finished. The message belongs to
    // that object, so it is copied into a string before PQfinish frees it.
    if (PQstatus(c) != CONNECTION_OK) {
        const std::string why = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("cannot connect for the count: " + why);
    }
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        const std::string why = PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
        throw std::runtime_error(std::string("count failed: ") + sql + ": " + why);
    }
    // PQgetvalue points into the result's memory, so the number is parsed before PQclear.
    const long long n = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    PQfinish(c);
    return n;
}

// Wall-clock time for the records, cut to whole milliseconds: 12.3456 s becomes 12.345 s.
// Durations are measured with the steady Clock instead, which a change of the system time does not
// move.
TimePoint now_ms() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now());
}

RunRecord a_run(const std::string& station) {
    RunRecord run;
    // A new id on each call keeps the rows of one run apart from those of another, even for the
    // same station name.
    run.run_id = new_run_id();
    run.station = station;
    run.operator_name = "bench";
    run.plan_name = "bench plan";
    run.plan_text = "name = \"bench plan\"";
    run.method = "standing";
    run.decision_rule = "simple";
    run.register_name = "total";
    run.reference = "typed";
    run.program_version = "bench";
    run.started_at = now_ms();
    return run;
}

// One measurement of a point for one meter: one result and its two readings.
PointRecord a_point(int index) {
    PointRecord point;
    point.point_index = index;
    PointResult r;
    r.meter_no = 1;
    r.nominal_flow_l_h = 1200;
    r.mpe_percent = 1;
    r.mean_flow_l_h = 1201.5;
    r.v_ref_l = 20.0;
    r.v_meter_l = 20.16;
    r.error_percent = 0.8;
    r.uncertainty_percent = 0.1;
    r.verdict = Verdict::Pass;
    point.results.push_back(r);
    point.readings.push_back({1, "start", 100.0, now_ms()});
    point.readings.push_back({1, "end", 120.16, now_ms()});
    return point;
}

// A stand's run: begun, one meter, `results` points.
void write_run(ResultsStore& store, const std::string& station, int results) {
    const RunRecord run = a_run(station);
    store.begin_run(run);
    MeterRecord meter;
    meter.meter_no = 1;
    meter.serial = station + "-meter";
    meter.port = "/dev/ttyBENCH";
    meter.sku = 1;
    meter.adr = 1;
    meter.software_version_start = "1.0";
    store.add_meters(run.run_id, {meter});
    for (int i = 0; i < results; ++i) store.store_point(run.run_id, a_point(i));
    store.finish_run(run.run_id, now_ms(), {{1, Verdict::Pass, "", std::string("1.0")}});
}

ServerConnector connector(const std::string& uri) {
    // The URI is captured by value, so the connector stays valid after the caller's string is
    // gone. The stop token is handed on to the opening of the server store.
    return [uri](std::stop_token stop) { return open_server_store(uri, stop); };
}

std::filesystem::path scratch_folder() {
    // The clock's tick count in the name gives each invocation a folder of its own, so no database
    // file from an earlier run is picked up.
    auto dir = std::filesystem::temp_directory_path() /
               ("qvt-bench-" +
                std::to_string(std::chrono::system_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Returns once a sync succeeds. A sync that throws StoreError is repeated for as long as the
// status says the server is reachable, so a long backlog may take several rounds of 60 s; with the
// server unreachable the error goes to the caller.
void wait_sent(ForwardingResultsStore& store) {
    for (;;) {
        try {
            store.sync(std::chrono::seconds(60));
            return;
        } catch (const StoreError& e) {
            if (store.status().server_reachable) continue;  // still sending
            throw;
        }
    }
}

int stands(const std::string& uri, int count, int results) {
    const auto dir = scratch_folder();
    open_server_store(uri);  // the tables made once, before the clock starts
    const char* const count_sql = "SELECT count(*) FROM point_result";
    const char* const distinct_sql =
        "SELECT count(DISTINCT (run_id, meter_no, point_index, repeat_no)) FROM point_result";
    // The table may already hold rows from earlier runs, so both counts are taken beforehand and
    // only the growth is judged.
    const long long before = server_count(uri, count_sql);
    const long long distinct_before = server_count(uri, distinct_sql);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    // Sized before any thread starts: each thread writes only its own slot, so no lock is needed
    // and no element moves.
    std::vector<std::string> failures(static_cast<std::size_t>(count));
    for (int s = 0; s < count; ++s) {
        // `s` is copied because the loop changes it while threads run. The rest is taken by
        // reference, which holds because every thread is joined before this function returns.
        threads.emplace_back([&, s] {
            try {
                const std::string station = "stand-" + std::to_string(s + 1);
                std::shared_ptr<SqliteResultsStore> local = SqliteResultsStore::open(
                    (dir / (station + ".sqlite")).string(), StoreAccess::Write, Forwarding::On);
                ForwardingResultsStore store(local, local, connector(uri));
                write_run(store, station, results);
                wait_sent(store);
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would end the whole process, so its
                // text is kept here and printed after the join.
                failures[static_cast<std::size_t>(s)] = e.what();
            }
        });
    }
    // The time is read after the last join, so it is that of the slowest stand, including its wait
    // for the server.
    for (auto& t : threads) t.join();
    const double took = seconds_since(start);
    const long long stored = server_count(uri, count_sql) - before;
    const long long distinct = server_count(uri, distinct_sql) - distinct_before;
    for (const auto& f : failures)
        if (!f.empty()) std::printf("stand failed: %s\n", f.c_str());
    std::printf(
        "stands %d x %d results: %lld stored (expected %d), %lld distinct keys, "
        "%.2f s from the first write to the last acknowledgement\n",
        count, results, stored, count * results, distinct, took);
    std::filesystem::remove_all(dir);
    // Widened before multiplying, so the product is computed in long long.
    const long long expected = static_cast<long long>(count) * results;
    // Both counts must match: with 8 stands of 500 results, 4000 new rows and 4000 new keys. A row
    // stored twice under one key would raise the first count but not the second.
    return stored == expected && distinct == expected ? 0 : 1;
}

int backlog(const std::string& uri, int results) {
    const auto dir = scratch_folder();
    const std::string file = (dir / "stand.sqlite").string();
    open_server_store(uri);
    const long long before = server_count(uri, "SELECT count(*) FROM point_result");
    {
        // The outage: written at the stand with nothing sending.
        auto local = SqliteResultsStore::open(file, StoreAccess::Write, Forwarding::On);
        // Writes straight into the local store, with no forwarding store around it, so the records
        // stay in the file as unsent. The block's end releases this store before the file is
        // opened again.
        write_run(*local, "stand-backlog", results);
        std::printf("backlog: %zu records, %zu point results waiting\n", local->unsent_count(),
                    local->unsent_results());
    }
    std::shared_ptr<SqliteResultsStore> local =
        SqliteResultsStore::open(file, StoreAccess::Write, Forwarding::On);
    // Started before the forwarding store is built, so the figure includes connecting as well as
    // sending.
    const auto start = Clock::now();
    ForwardingResultsStore store(local, local, connector(uri));
    wait_sent(store);
    const double took = seconds_since(start);
    const long long stored = server_count(uri, "SELECT count(*) FROM point_result") - before;
    // For example, 5000 results in 2.5 s print as 2000 a second.
    std::printf("backlog of %d results drained in %.2f s (%.0f results a second); %lld stored\n",
                results, took, results / took, stored);
    std::filesystem::remove_all(dir);
    return stored == results ? 0 : 1;
}

// A listening socket that never answers: the system completes the connection, and the
// server's greeting never comes (as a server that hangs, or a firewall that lets the
// handshake through and drops the rest, looks to a stand).
class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so the port is 0 and bind lets the system pick a free one; getsockname
        // then reads back which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The checks run left to right and stop at the first failure, so a failed socket call
        // never reaches bind. Nothing ever calls accept: connections are completed into the listen
        // queue and stay there.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot open the silent socket");
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

struct Latency {
    double median_ms, p99_ms, max_ms;
};

// store_point's time, one meter's result a call, as a run makes it.
Latency point_latency(ResultsStore& store, int results) {
    const RunRecord run = a_run("stand-latency");
    store.begin_run(run);
    MeterRecord meter;
    meter.meter_no = 1;
    meter.serial = "latency-meter";
    meter.port = "/dev/ttyBENCH";
    meter.software_version_start = "1.0";
    store.add_meters(run.run_id, {meter});
    std::vector<double> ms;
    for (int i = 0; i < results; ++i) {
        // Built before the clock starts, so that only the store_point call is timed.
        const PointRecord point = a_point(i);
        const auto start = Clock::now();
        store.store_point(run.run_id, point);
        ms.push_back(seconds_since(start) * 1000);
    }
    store.finish_run(run.run_id, now_ms(), {{1, Verdict::Pass, "", std::string("1.0")}});
    std::sort(ms.begin(), ms.end());
    // Picked by index from the sorted times: with 200 results the median is element 100, the p99
    // is element 198 (the second largest) and the maximum is element 199.
    return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

int latency(const std::string& uri, int results) {
    const auto dir = scratch_folder();
    const auto show = [](const char* what, Latency l) {
        std::printf("%-44s median %.2f ms, p99 %.2f ms, max %.2f ms\n", what, l.median_ms, l.p99_ms,
                    l.max_ms);
    };
    {
        auto local = SqliteResultsStore::open((dir / "alone.sqlite").string());
        show("the stand's store alone:", point_latency(*local, results));
    }
    // Has to stay alive through the loop below; once closed, its port would refuse connections
    // instead of staying silent.
    const SilentServer silent;
    const std::pair<const char*, std::string> servers[] = {
        {"forwarding, server up:", uri},
        // Refused at once: a port nobody listens on.
        {"forwarding, server refusing (closed port):",
         "postgresql://bench@127.0.0.1:1/qvt?connect_timeout=10"},
        // Connected, and then no answer: each attempt waits out connect_timeout.
        {"forwarding, server silent (socket, no reply):",
         "postgresql://bench@127.0.0.1:" + std::to_string(silent.port()) +
             "/qvt?connect_timeout=10"},
        // What this machine's network does with an address nobody answers (some drop the
        // packets, some refuse at once): see the message printed after it.
        {"forwarding, unrouted address 10.255.255.1:",
         "postgresql://bench@10.255.255.1/qvt?connect_timeout=10"}};
    int n = 0;
    for (const auto& [what, server] : servers) {
        // A separate file for each server, so records left unsent in one case are not counted or
        // sent in the next.
        const std::string file = (dir / ("forwarding-" + std::to_string(++n) + ".sqlite")).string();
        std::shared_ptr<SqliteResultsStore> local =
            SqliteResultsStore::open(file, StoreAccess::Write, Forwarding::On);
        ForwardingResultsStore store(local, local, connector(server));
        const auto start = Clock::now();
        show(what, point_latency(store, results));
        // Covers the whole run, including its beginning, its meter and its finish, not just the
        // timed points.
        const double run_s = seconds_since(start);
        // Read straight after the run without waiting for the sending, so the count shows what was
        // still queued at that moment, even with the server up.
        const auto status = store.status();
        std::printf("  the run took %.2f s; then %zu records not yet sent%s%s\n", run_s,
                    status.unsent_records, status.last_error.empty() ? "" : "; ",
                    status.last_error.c_str());
    }
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // The size includes the mode's name. An argument that is not a number makes std::stoi
        // throw, which ends in exit code 1 like any other failure; an unknown mode or a wrong
        // count of arguments falls through to the usage text and 2.
        if (args.size() == 4 && args[0] == "stands")
            return stands(args[1], std::stoi(args[2]), std::stoi(args[3]));
        if (args.size() == 3 && args[0] == "backlog") return backlog(args[1], std::stoi(args[2]));
        if (args.size() == 3 && args[0] == "latency") return latency(args[1], std::stoi(args[2]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_results_server: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: bench_results_server stands URI STANDS RESULTS | backlog URI RESULTS | "
                 "latency URI RESULTS\n");
    return 2;
}

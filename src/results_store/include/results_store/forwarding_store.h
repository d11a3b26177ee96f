// Store and forward: a stand's results are committed to its own store first and sent to the
// site's server in the background; a server that cannot be reached never holds up a run, and
// what it missed is sent when it is back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "results_store/outbox.h"
#include "results_store/results_store.h"

namespace qvt::results {

// Makes a new connection to the server's store (open_server_store in the program; a fake in
// tests). Throws StoreError when the server cannot be reached; honours the stop token.
using ServerConnector = std::function<std::unique_ptr<ResultsStore>(std::stop_token)>;

struct ForwardingOptions {
    // After a failed connection or send: the wait before the next attempt.
    std::chrono::milliseconds retry_after{5000};
};

// Where a history came from.
struct HistoryAnswer {
    std::vector<HistoryEntry> entries;
    bool from_server = false;
    std::string why_local;  // when not from the server: why (the server's failure)
};

// The state of the sending, for a front end to show.
struct ForwardingStatus {
    std::size_t unsent_records = 0;  // noted writes not yet acknowledged
    std::size_t unsent_results = 0;  // point results among them
    bool server_reachable = false;   // the last attempt reached the server
    std::string last_error;          // why the last attempt failed; empty after a success
};

class ForwardingResultsStore final : public ResultsStore {
  public:
    // `local` is the stand's store (written first), `outbox` its noted writes (the same
    // object for the SQLite store). Starts the sending thread.
    ForwardingResultsStore(std::shared_ptr<ResultsStore> local, std::shared_ptr<Outbox> outbox,
                           ServerConnector connect, ForwardingOptions options = {});
    // Stops the sending thread (a connection or statement under way is given up; what it was
    // sending stays noted) and returns.
    ~ForwardingResultsStore() override;
    ForwardingResultsStore(const ForwardingResultsStore&) = delete;
    ForwardingResultsStore& operator=(const ForwardingResultsStore&) = delete;

    // Each write is committed to the local store (its failure throws as the local store's)
    // and the sending thread is woken; none waits for the server.
    void begin_run(const RunRecord& run) override;
    void add_meters(std::string_view run_id, const std::vector<MeterRecord>& meters) override;
    void store_point(std::string_view run_id, const PointRecord& point) override;
    void finish_run(std::string_view run_id, TimePoint ended_at,
                    const std::vector<MeterOutcome>& outcomes) override;
    void abort_run(std::string_view run_id, TimePoint ended_at, std::string_view reason) override;
    // Kept in the local store only: it is not sent.
    void note_certificate(std::string_view run_id, int meter_no, std::string_view path) override;

    // The server's history (every station) when it can be reached, else the local one. This
    // stand's own runs show as its store has them, what is not yet sent included, each once.
    std::vector<HistoryEntry> history(std::string_view serial) override;
    HistoryAnswer history_with_source(std::string_view serial);

    // What waits to be sent and how the sending goes, from the forwarding's own state: no
    // query of the store (a window asks it every second, beside a run's writes).
    ForwardingStatus status();

    // Sends every noted write now and returns when none is left; throws StoreError with the
    // server's reason when it cannot within `timeout` (what was sent stays sent).
    void sync(std::chrono::milliseconds timeout);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvt::results

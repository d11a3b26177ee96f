// What a stand's store still has to send to the site's server: every record written while
// forwarding is on is noted in the same transaction, and stays noted until the server has
// acknowledged it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "results_store/records.h"

namespace qvt::results {

class ResultsStore;

// One write as it was made at the stand, to be made again on the server.
struct RunBegun {
    RunRecord run;
};
struct MetersAdded {
    std::vector<MeterRecord> meters;
};
struct PointStored {
    PointRecord point;
};
struct RunFinished {
    TimePoint ended_at{};
    std::vector<MeterOutcome> outcomes;
};
struct RunAborted {
    TimePoint ended_at{};
    std::string reason;
};

// A noted write: its place in the order of writing (`seq`, rising), its run, and the record
// read back whole from the stand's store.
struct PendingRecord {
    long long seq = 0;
    std::string run_id;
    std::variant<RunBegun, MetersAdded, PointStored, RunFinished, RunAborted> record;
};

// Makes the write again on `store` (the server's), through its interface: every write there
// keeps a record it already has, so a record sent twice is stored once. Throws StoreError.
void replay(const PendingRecord& pending, ResultsStore& store);

// What the noted write is, for a message: "the start of run ID", "the meters of run ID",
// "point 2, measurement 1 of run ID", "the end of run ID", "the abort of run ID".
std::string describe(const PendingRecord& pending);

// The stand's side of forwarding. Safe to call from a thread other than the one writing.
class Outbox {
  public:
    virtual ~Outbox() = default;
    // How many noted writes are not yet acknowledged.
    virtual std::size_t unsent_count() = 0;
    // How many point results (one meter at one measurement of a point) they hold: what the
    // operator is told is not yet on the server.
    virtual std::size_t unsent_results() = 0;
    // The oldest noted write not yet acknowledged, or nullopt when every one is.
    virtual std::optional<PendingRecord> next_unsent() = 0;
    // The server has stored it (or had it already): it is not sent again.
    virtual void mark_sent(long long seq) = 0;
};

}  // namespace qvt::results

// The store's rules, written once over a connection (the stand's SQLite file or the site's
// PostgreSQL server): what is refused, every write whole in one transaction, records named by
// the keys made at the stand and kept when sent twice, the history of a serial, the schema
// made or migrated, and the outbox of writes still to be sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "results_store/outbox.h"
#include "results_store/results_store.h"
#include "sql_connection.h"

namespace qvt::results {

class StoreCore {
  public:
    struct Options {
        // Each write notes itself in the outbox, in its own transaction.
        bool note_writes = false;
        // Status checks lock the run's row until the write ends (SELECT ... FOR UPDATE), so
        // that two connections writing the same run at once take turns.
        bool lock_rows = false;
    };
    StoreCore(sql::Connection& connection, Options options);

    // Reads the schema's version without writing anything; refuses a database that is not a
    // results store or is of a newer schema. nullopt: it holds no tables yet.
    std::optional<int> read_version();
    // Inside a write transaction: makes the schema on an empty database, or migrates an older
    // one to schema::kVersion (nothing when it is current); refuses as read_version does.
    void make_current();

    // Marks every open run aborted (its program ended without finishing it), noting each
    // abort; returns their ids. Its own transaction.
    std::vector<std::string> abort_left_open_runs(std::string_view reason);

    void begin_run(const RunRecord& run);
    void add_meters(std::string_view run_id, const std::vector<MeterRecord>& meters);
    void store_point(std::string_view run_id, const PointRecord& point);
    void finish_run(std::string_view run_id, TimePoint ended_at,
                    const std::vector<MeterOutcome>& outcomes);
    void abort_run(std::string_view run_id, TimePoint ended_at, std::string_view reason);
    std::vector<HistoryEntry> history(std::string_view serial);

    std::size_t unsent_count();
    std::size_t unsent_results();
    std::optional<PendingRecord> next_unsent();
    void mark_sent(long long seq);

  private:
    RunStatus status_of(std::string_view run_id);
    void require_open(std::string_view run_id);
    std::vector<int> meters_of(std::string_view run_id);
    void note(std::string_view kind, std::string_view run_id,
              std::optional<int> point_index = std::nullopt,
              std::optional<int> repeat = std::nullopt);
    RunRecord read_run(std::string_view run_id);
    TimePoint time_of(const sql::Rows& rows, std::size_t row, int column) const;
    bool has_outbox() const { return version_ >= 2; }

    sql::Connection& db_;
    Options options_;
    int version_ = 0;  // of the database, once read
};

}  // namespace qvt::results

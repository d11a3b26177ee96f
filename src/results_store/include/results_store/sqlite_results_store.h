// The stand's own results store: one SQLite file (schema in docs/results-store.md).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "results_store/outbox.h"
#include "results_store/results_store.h"

namespace qvt::results {

// The schema version this program writes and reads.
inline constexpr int kSchemaVersion = 2;

// What an opening is for. Write: the one program that writes the file; it holds the file's
// lock (beside it, FILE.lock) as long as it is open, so a second writer is refused, and it
// marks every run left open (its program was killed, the power went) as aborted. History: a
// reader beside a writer (the history while a run goes on); it writes nothing, and shows a
// run left open as aborted when no writer holds the lock (see history()).
enum class StoreAccess { Write, History };

// Whether a writer notes each write for the site's server (the outbox). On: every write, and
// every run this opening aborts because it was left open, is noted in its own transaction.
// Off: nothing new is noted; what is noted stays for a later opening with forwarding on.
enum class Forwarding { Off, On };

// Whether a writer's opening makes the file's folders when they are missing. Only the user's
// default store (default_results_path(), is_default_results_path) has them made: a folder
// that someone named and that is missing is most likely mistyped, or on a disk not mounted,
// and results kept there would not be found where they are looked for.
enum class Folders { MustExist, MakeMissing };

// Safe to use from several threads of one process (each call is one at a time).
class SqliteResultsStore final : public ResultsStore, public Outbox {
  public:
    // Opens the store at `path` (UTF-8), creating it when the file is missing or empty (Write
    // only), and its folders with Folders::MakeMissing; with MustExist a missing folder is
    // refused ("the folder ... does not exist"). Refuses, with the reason, a server's name
    // (names_server) or another scheme's URI (refuse_unknown_scheme) without repeating it, a
    // file that is not a results store, one of a newer schema than kSchemaVersion, and a
    // store another program writes. A file of an older schema is migrated to this one in one
    // transaction (Write only; a History opening reads an older file as it is).
    static std::unique_ptr<SqliteResultsStore> open(const std::string& path,
                                                    StoreAccess access = StoreAccess::Write,
                                                    Forwarding forwarding = Forwarding::Off,
                                                    Folders folders = Folders::MustExist);
    ~SqliteResultsStore() override;
    SqliteResultsStore(const SqliteResultsStore&) = delete;
    SqliteResultsStore& operator=(const SqliteResultsStore&) = delete;

    // The runs that this opening found open and marked aborted.
    const std::vector<std::string>& runs_aborted_at_open() const;

    void begin_run(const RunRecord& run) override;
    void add_meters(std::string_view run_id, const std::vector<MeterRecord>& meters) override;
    void store_point(std::string_view run_id, const PointRecord& point) override;
    void finish_run(std::string_view run_id, TimePoint ended_at,
                    const std::vector<MeterOutcome>& outcomes) override;
    void abort_run(std::string_view run_id, TimePoint ended_at, std::string_view reason) override;
    // In a History opening, a run stored as open is shown aborted, with kLeftOpenReason and no
    // end (ended_at empty: the reader does not know it; the next writer stores the last
    // moment it was heard of), when no writer holds the store's lock: its program is gone.
    // While a writer holds the lock its open run is shown open, and so is every open run when
    // the lock file cannot be looked at. Nothing is written: the file keeps the run open until
    // the next writer's opening marks it aborted.
    std::vector<HistoryEntry> history(std::string_view serial) override;
    void note_certificate(std::string_view run_id, int meter_no, std::string_view path) override;
    // The certificate files noted of a meter of a run (empty when none, or in a file of an
    // older program).
    std::vector<std::string> certificates_of(std::string_view run_id, int meter_no);

    std::size_t unsent_count() override;
    std::size_t unsent_results() override;
    std::optional<PendingRecord> next_unsent() override;
    void mark_sent(long long seq) override;

    // The reason written for a run found open at the next opening: the verification's reason
    // "left_open" as it stores its reasons (the program ended without finishing the run:
    // killed, or the power went), worded for each reader when shown.
    static constexpr std::string_view kLeftOpenReason = R"({"code":"left_open"})";

    struct Impl;

  private:
    explicit SqliteResultsStore(std::unique_ptr<Impl> impl);
    std::vector<HistoryEntry> history_without_files(std::string_view serial);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvt::results

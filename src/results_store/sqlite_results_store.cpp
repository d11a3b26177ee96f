#include "results_store/sqlite_results_store.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_path.h"
#include "platform/os_error.h"
#include "results_store/server_store.h"
#include "schema.h"
#include "sqlite_connection.h"
#include "store_core.h"
#include "store_lock.h"

namespace qvt::results {

static_assert(kSchemaVersion == schema::kVersion);

namespace {

constexpr std::string_view kCertificateTable = R"sql(CREATE TABLE IF NOT EXISTS certificate_file (
  run_id TEXT NOT NULL REFERENCES run (run_id),
  meter_no INTEGER NOT NULL CHECK (meter_no >= 1),
  path TEXT NOT NULL,
  PRIMARY KEY (run_id, meter_no, path)
))sql";

// How many times a history is read again because a writer made the lock file while it was
// read; past that its open runs are shown as stored.
constexpr int kHistoryReadings = 3;

bool file_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path_from_utf8(path), error);
}

// The folder of a file that is to be written: made when allowed, otherwise refused when it is
// missing.
void require_folder(const std::string& path, Folders folders) {
    const auto folder = path_from_utf8(path).parent_path();
    if (folder.empty()) return;  // the working folder
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return;
    const std::u8string utf8 = folder.u8string();
    const std::string name(utf8.begin(), utf8.end());
    if (folders == Folders::MakeMissing) {
        std::filesystem::create_directories(folder, error);
        if (error)
            throw StoreError("results store " + path +
                             ": its folder cannot be made: " + error_code_text(error));
        return;
    }
    if (std::filesystem::exists(folder, error))
        throw StoreError("results store " + path + ": " + name + " is not a folder");
    throw StoreError("results store " + path + ": the folder " + name + " does not exist");
}

}  // namespace

struct SqliteResultsStore::Impl {
    std::optional<StoreLock> lock;  // before the connection: released after it is closed
    std::optional<sql::SqliteConnection> connection;
    std::optional<StoreCore> core;
    std::string path;
    StoreAccess access = StoreAccess::Write;
    std::vector<std::string> aborted_at_open;
    // Each public call is one at a time: the sending thread reads the outbox beside the run.
    std::mutex mutex;

    sql::SqliteConnection& db() { return *connection; }

    // Noted certificate files; none in a file no writer of this program has opened.
    std::vector<std::string> certificates_of(std::string_view run_id, int meter_no) {
        std::vector<std::string> paths;
        if (!db().table_names().contains("certificate_file")) return paths;
        const sql::Rows rows = db().query(
            "SELECT path FROM certificate_file WHERE run_id = $1 AND meter_no = $2 ORDER BY path",
            {sql::Value(std::string(run_id)), sql::Value(static_cast<long long>(meter_no))},
            "reading the certificate files failed");
        for (std::size_t i = 0; i < rows.size(); ++i) paths.push_back(rows.text(i, 0));
        return paths;
    }

    void require_writer() {
        if (access != StoreAccess::Write)
            db().refuse("opened to read the history: it writes nothing");
    }
};

std::unique_ptr<SqliteResultsStore> SqliteResultsStore::open(const std::string& path,
                                                             StoreAccess access,
                                                             Forwarding forwarding,
                                                             Folders folders) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->access = access;
    if (path.empty()) throw StoreError("results store: no file named");
    // Neither is made into a file's name (a password in it would be on the disk), nor repeated.
    if (names_server(path))
        throw StoreError("results store: the name is a server's; the stand's own store is a file");
    refuse_unknown_scheme(path);
    if (access == StoreAccess::Write) {
        require_folder(path, folders);
        impl->lock.emplace(path + ".lock");
    }

    const int flags = access == StoreAccess::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                   : SQLITE_OPEN_READWRITE;
    sqlite3* handle = nullptr;
    const int status = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    impl->connection.emplace(path, handle);
    sql::SqliteConnection& db = impl->db();
    if (status != SQLITE_OK) db.fail("it cannot be opened");
    sqlite3_extended_result_codes(handle, 1);
    // A reader beside the writer waits for its short transactions instead of failing.
    sqlite3_busy_timeout(handle, 5000);

    // SQLite reads a file only when asked: a file that is not a database shows here.
    db.execute("SELECT count(*) FROM sqlite_master", "it cannot be read");
    db.execute("PRAGMA foreign_keys = ON", "switching on foreign keys failed");
    db.execute("PRAGMA synchronous = FULL", "setting synchronous writes failed");
    impl->core.emplace(db, StoreCore::Options{forwarding == Forwarding::On, false});
    // Checked before anything is written: a file that is refused is left as it was.
    const std::optional<int> version = impl->core->read_version();
    if (access == StoreAccess::History) {
        if (!version) db.refuse("it holds no results yet");
    } else {
        // WAL: a commit is one append, and a reader never blocks the writer. FULL (above):
        // each commit reaches the disk before the call returns, so a power cut keeps every
        // stored result.
        const sql::Rows journal = db.query("PRAGMA journal_mode = WAL", {}, "setting WAL failed");
        if (journal.empty() || journal.text(0, 0) != "wal")
            db.refuse("it cannot keep a write-ahead log");
        if (version != kSchemaVersion) {
            sql::WriteTransaction transaction(db);
            impl->core->make_current();
            transaction.commit();
        }
        impl->aborted_at_open = impl->core->abort_left_open_runs(kLeftOpenReason);
        // The stand's own record of where its certificates are: beside the results, outside
        // the schema that the site's server shares (a path means something on this stand
        // alone), so no server or older program has anything to migrate.
        db.execute(kCertificateTable, "making the table of certificate files failed");
    }
    return std::unique_ptr<SqliteResultsStore>(new SqliteResultsStore(std::move(impl)));
}

SqliteResultsStore::SqliteResultsStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteResultsStore::~SqliteResultsStore() = default;

const std::vector<std::string>& SqliteResultsStore::runs_aborted_at_open() const {
    return impl_->aborted_at_open;
}

void SqliteResultsStore::begin_run(const RunRecord& run) {
    const std::lock_guard guard(impl_->mutex);
    impl_->require_writer();
    impl_->core->begin_run(run);
}

void SqliteResultsStore::add_meters(std::string_view run_id,
                                    const std::vector<MeterRecord>& meters) {
    const std::lock_guard guard(impl_->mutex);
    impl_->require_writer();
    impl_->core->add_meters(run_id, meters);
}

void SqliteResultsStore::store_point(std::string_view run_id, const PointRecord& point) {
    const std::lock_guard guard(impl_->mutex);
    impl_->require_writer();
    impl_->core->store_point(run_id, point);
}

void SqliteResultsStore::finish_run(std::string_view run_id, TimePoint ended_at,
                                    const std::vector<MeterOutcome>& outcomes) {
    const std::lock_guard guard(impl_->mutex);
    impl_->require_writer();
    impl_->core->finish_run(run_id, ended_at, outcomes);
}

void SqliteResultsStore::abort_run(std::string_view run_id, TimePoint ended_at,
                                   std::string_view reason) {
    const std::lock_guard guard(impl_->mutex);
    impl_->require_writer();
    impl_->core->abort_run(run_id, ended_at, reason);
}

void SqliteResultsStore::note_certificate(std::string_view run_id, int meter_no,
                                          std::string_view path) {
    const std::lock_guard guard(impl_->mutex);
    impl_->require_writer();
    sql::WriteTransaction transaction(impl_->db());
    impl_->db().query(
        "INSERT INTO certificate_file (run_id, meter_no, path) VALUES ($1, $2, $3) "
        "ON CONFLICT DO NOTHING",
        {sql::Value(std::string(run_id)), sql::Value(static_cast<long long>(meter_no)),
         sql::Value(std::string(path))},
        "noting the certificate file failed");
    transaction.commit();
}

std::vector<std::string> SqliteResultsStore::certificates_of(std::string_view run_id,
                                                             int meter_no) {
    const std::lock_guard guard(impl_->mutex);
    return impl_->certificates_of(run_id, meter_no);
}

std::vector<HistoryEntry> SqliteResultsStore::history(std::string_view serial) {
    std::vector<HistoryEntry> entries = history_without_files(serial);
    const std::lock_guard guard(impl_->mutex);
    for (HistoryEntry& entry : entries) {
        entry.certificates = impl_->certificates_of(entry.run.run_id, entry.meter.meter_no);
    }
    return entries;
}

std::vector<HistoryEntry> SqliteResultsStore::history_without_files(std::string_view serial) {
    const std::lock_guard guard(impl_->mutex);
    // A writer's own open runs are under way; it aborted those left before it at its opening.
    if (impl_->access == StoreAccess::Write) return impl_->core->history(serial);
    const std::string lock_path = impl_->path + ".lock";
    for (int reading = 1;; ++reading) {
        // Looked at before the read and, when free, held through it: no writer begins a run
        // in between that would be taken for one left open.
        const WriterProbe probe(lock_path);
        std::vector<HistoryEntry> entries = impl_->core->history(serial);
        WriterProbe::Found found = probe.found();
        // Without a lock file there is nothing to hold: a writer that made it during the
        // read may have begun a run that the read saw.
        if (found == WriterProbe::Found::NoLockFile && file_exists(lock_path)) {
            if (reading < kHistoryReadings) continue;
            found = WriterProbe::Found::Unknown;
        }
        if (found == WriterProbe::Found::NoLockFile || found == WriterProbe::Found::NoWriter) {
            for (HistoryEntry& entry : entries) {
                if (entry.run.status != RunStatus::Open) continue;
                entry.run.status = RunStatus::Aborted;
                entry.run.end_reason = std::string(kLeftOpenReason);
                entry.run.ended_at.reset();
            }
        }
        return entries;
    }
}

std::size_t SqliteResultsStore::unsent_count() {
    const std::lock_guard guard(impl_->mutex);
    return impl_->core->unsent_count();
}

std::size_t SqliteResultsStore::unsent_results() {
    const std::lock_guard guard(impl_->mutex);
    return impl_->core->unsent_results();
}

std::optional<PendingRecord> SqliteResultsStore::next_unsent() {
    const std::lock_guard guard(impl_->mutex);
    return impl_->core->next_unsent();
}

void SqliteResultsStore::mark_sent(long long seq) {
    const std::lock_guard guard(impl_->mutex);
    impl_->require_writer();
    impl_->core->mark_sent(seq);
}

}  // namespace qvt::results

#include "results_store/sqlite_results_store.h"

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "schema.h"
#include "store_lock.h"

namespace qvt::results {

namespace {

// The SQLite connection of one opening, closed with it.
class Connection {
  public:
    Connection(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }

    [[noreturn]] void fail(std::string_view what) const {
        throw StoreError("results store " + path_ + ": " + std::string(what) + ": " +
                         sqlite3_errmsg(db_));
    }
    [[noreturn]] void refuse(std::string_view why) const {
        throw StoreError("results store " + path_ + ": " + std::string(why));
    }

    // A statement without parameters or rows (pragmas, the schema, transactions).
    void execute(std::string_view sql, std::string_view what) {
        if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(what);
    }

  private:
    std::string path_;
    sqlite3* db_;
};

// A prepared statement; every value from outside is a bound parameter.
class Statement {
  public:
    Statement(Connection& connection, std::string_view sql) : connection_(connection) {
        if (sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                               &statement_, nullptr) != SQLITE_OK)
            connection.fail("preparing a statement failed");
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& text(int index, std::string_view value) {
        return check(sqlite3_bind_text64(statement_, index, value.data(), value.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    Statement& optional_text(int index, const std::optional<std::string>& value) {
        return value ? text(index, *value) : null(index);
    }
    Statement& integer(int index, long long value) {
        return check(sqlite3_bind_int64(statement_, index, value));
    }
    Statement& real(int index, double value) {
        return check(sqlite3_bind_double(statement_, index, value));
    }
    Statement& optional_real(int index, const std::optional<double>& value) {
        return value ? real(index, *value) : null(index);
    }
    Statement& null(int index) { return check(sqlite3_bind_null(statement_, index)); }

    // The next row: true when there is one.
    bool step() {
        const int status = sqlite3_step(statement_);
        if (status == SQLITE_ROW) return true;
        if (status == SQLITE_DONE) return false;
        connection_.fail("a statement failed");
    }
    void run() {
        while (step()) {
        }
    }
    // Made ready to run again with other values.
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

    std::string column_text(int column) const {
        const auto* bytes = sqlite3_column_text(statement_, column);
        return bytes
                   ? std::string(reinterpret_cast<const char*>(bytes),
                                 static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                   : std::string();
    }
    std::optional<std::string> column_optional_text(int column) const {
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
        return column_text(column);
    }
    long long column_integer(int column) const { return sqlite3_column_int64(statement_, column); }
    double column_real(int column) const { return sqlite3_column_double(statement_, column); }
    std::optional<double> column_optional_real(int column) const {
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
        return column_real(column);
    }

  private:
    Statement& check(int status) {
        if (status != SQLITE_OK) connection_.fail("binding a value failed");
        return *this;
    }

    Connection& connection_;
    sqlite3_stmt* statement_ = nullptr;
};

// A write transaction, rolled back unless committed. IMMEDIATE: the write lock is taken at
// the start, so that a reader beside it never makes it fail half-way.
class Transaction {
  public:
    explicit Transaction(Connection& connection) : connection_(connection) {
        connection_.execute("BEGIN IMMEDIATE", "starting a transaction failed");
    }
    ~Transaction() {
        if (!committed_) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        connection_.execute("COMMIT", "committing failed");
        committed_ = true;
    }

  private:
    Connection& connection_;
    bool committed_ = false;
};

TimePoint time_column(const Connection& connection, const Statement& statement, int column) {
    const std::string text = statement.column_text(column);
    const auto time = utc_from_text(text);
    if (!time) connection.refuse("a stored time is not one: \"" + text + "\"");
    return *time;
}

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::filesystem::path path_of(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

struct SqliteResultsStore::Impl {
    std::optional<StoreLock> lock;  // before the connection: released after it is closed
    std::optional<Connection> connection;
    StoreAccess access = StoreAccess::Write;
    std::vector<std::string> aborted_at_open;

    Connection& db() { return *connection; }

    void require_writer() {
        if (access != StoreAccess::Write)
            db().refuse("opened to read the history: it writes nothing");
    }

    // The run's status; refuses a run the store does not have.
    RunStatus status_of(std::string_view run_id) {
        Statement query(db(), "SELECT status FROM run WHERE run_id = ?1");
        query.text(1, run_id);
        if (!query.step()) db().refuse("no run " + in_quotes(run_id) + " is stored");
        const std::string text = query.column_text(0);
        const auto status = run_status_from_text(text);
        if (!status)
            db().refuse("run " + in_quotes(run_id) + " has an unknown status " + in_quotes(text));
        return *status;
    }

    void require_open(std::string_view run_id) {
        const RunStatus status = status_of(run_id);
        if (status != RunStatus::Open)
            db().refuse("run " + in_quotes(run_id) + " is " + std::string(to_text(status)) +
                        ": nothing more is stored in it");
    }

    std::set<int> meters_of(std::string_view run_id) {
        Statement query(db(), "SELECT meter_no FROM meter WHERE run_id = ?1");
        query.text(1, run_id);
        std::set<int> meters;
        while (query.step()) meters.insert(static_cast<int>(query.column_integer(0)));
        return meters;
    }

    std::set<std::string> table_names();
    // Refuses a file that is not a results store or is of a newer schema; true when it is
    // empty (no tables yet).
    bool check_schema();
    void create_schema();
    void abort_left_open_runs();
};

std::unique_ptr<SqliteResultsStore> SqliteResultsStore::open(const std::string& path,
                                                             StoreAccess access) {
    auto impl = std::make_unique<Impl>();
    impl->access = access;
    if (path.empty()) throw StoreError("results store: no file named");
    if (access == StoreAccess::Write) {
        const auto folder = path_of(path).parent_path();
        std::error_code error;
        if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
            std::filesystem::create_directories(folder, error);
            if (error)
                throw StoreError("results store " + path +
                                 ": its folder cannot be made: " + error_code_text(error));
        }
        impl->lock.emplace(path + ".lock");
    }

    const int flags = access == StoreAccess::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                   : SQLITE_OPEN_READWRITE;
    sqlite3* handle = nullptr;
    const int status = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    impl->connection.emplace(path, handle);
    if (status != SQLITE_OK) impl->db().fail("it cannot be opened");
    sqlite3_extended_result_codes(handle, 1);
    // A reader beside the writer waits for its short transactions instead of failing.
    sqlite3_busy_timeout(handle, 5000);

    Connection& db = impl->db();
    // SQLite reads a file only when asked: a file that is not a database shows here.
    db.execute("SELECT count(*) FROM sqlite_master", "it cannot be read");
    db.execute("PRAGMA foreign_keys = ON", "switching on foreign keys failed");
    db.execute("PRAGMA synchronous = FULL", "setting synchronous writes failed");
    // Checked before anything is written: a file that is refused is left as it was.
    const bool empty = impl->check_schema();
    if (access == StoreAccess::History) {
        if (empty) db.refuse("it holds no results yet");
    } else {
        // WAL: a commit is one append, and a reader never blocks the writer. FULL (above):
        // each commit reaches the disk before the call returns, so a power cut keeps every
        // stored result.
        {
            Statement journal(db, "PRAGMA journal_mode = WAL");
            if (!journal.step() || journal.column_text(0) != "wal")
                db.refuse("it cannot keep a write-ahead log");
        }
        if (empty) impl->create_schema();
        impl->abort_left_open_runs();
    }
    return std::unique_ptr<SqliteResultsStore>(new SqliteResultsStore(std::move(impl)));
}

std::set<std::string> SqliteResultsStore::Impl::table_names() {
    Statement tables(db(), "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    std::set<std::string> names;
    while (tables.step()) names.insert(tables.column_text(0));
    return names;
}

bool SqliteResultsStore::Impl::check_schema() {
    const std::set<std::string> names = table_names();
    if (names.empty()) return true;
    if (!names.count("schema_version"))
        db().refuse("it is not a results store (it holds other tables)");
    Statement query(db(), "SELECT version FROM schema_version");
    std::optional<long long> version;
    if (query.step()) version = query.column_integer(0);
    if (!version || query.step()) db().refuse("its schema version is not one number");
    if (*version > kSchemaVersion)
        db().refuse("its schema version is " + std::to_string(*version) +
                    ", newer than this program knows (" + std::to_string(kSchemaVersion) +
                    "): use a newer program");
    if (*version < 1) db().refuse("its schema version " + std::to_string(*version) + " is unknown");
    return false;
}

void SqliteResultsStore::Impl::create_schema() {
    Transaction transaction(db());
    if (!table_names().empty())
        db().refuse("another program made tables in it while it was opened");
    for (const auto statement : schema::kCreateStatements)
        db().execute(statement, "creating the tables failed");
    Statement version(db(), "INSERT INTO schema_version (version) VALUES (?1)");
    version.integer(1, kSchemaVersion).run();
    transaction.commit();
}

void SqliteResultsStore::Impl::abort_left_open_runs() {
    Transaction transaction(db());
    Statement open_runs(db(), "SELECT run_id FROM run WHERE status = 'open' ORDER BY started_utc");
    while (open_runs.step()) aborted_at_open.push_back(open_runs.column_text(0));
    // It ended when it was last heard of: its last reading, or its start.
    Statement abort(
        db(),
        "UPDATE run SET status = 'aborted', end_reason = ?1, ended_utc = "
        "COALESCE((SELECT max(read_utc) FROM reading WHERE reading.run_id = run.run_id),"
        " started_utc) WHERE status = 'open'");
    abort.text(1, kLeftOpenReason).run();
    transaction.commit();
}

SqliteResultsStore::SqliteResultsStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteResultsStore::~SqliteResultsStore() = default;

const std::vector<std::string>& SqliteResultsStore::runs_aborted_at_open() const {
    return impl_->aborted_at_open;
}

void SqliteResultsStore::begin_run(const RunRecord& run) {
    impl_->require_writer();
    if (run.run_id.empty()) impl_->db().refuse("a run needs its id");
    Transaction transaction(impl_->db());
    Statement insert(impl_->db(),
                     "INSERT INTO run (run_id, station, operator_name, plan_name, plan_text, "
                     "method, decision_rule, register_name, reference_desc, program_version, "
                     "started_utc, ended_utc, status, end_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                     "?7, ?8, ?9, ?10, ?11, NULL, 'open', '') ON CONFLICT (run_id) DO NOTHING");
    insert.text(1, run.run_id)
        .text(2, run.station)
        .text(3, run.operator_name)
        .text(4, run.plan_name)
        .text(5, run.plan_text)
        .text(6, run.method)
        .text(7, run.decision_rule)
        .text(8, run.register_name)
        .text(9, run.reference)
        .text(10, run.program_version)
        .text(11, utc_text(run.started_at))
        .run();
    transaction.commit();
}

void SqliteResultsStore::add_meters(std::string_view run_id,
                                    const std::vector<MeterRecord>& meters) {
    impl_->require_writer();
    Connection& db = impl_->db();
    Transaction transaction(db);
    impl_->require_open(run_id);
    Statement insert(db,
                     "INSERT INTO meter (run_id, meter_no, serial, port, sku, adr, software_start, "
                     "software_end, verdict, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, "
                     "NULL, '') ON CONFLICT (run_id, meter_no) DO NOTHING");
    for (const MeterRecord& meter : meters) {
        if (meter.meter_no < 1)
            db.refuse("meter number " + std::to_string(meter.meter_no) + " is not 1 or more");
        insert.reset();
        insert.text(1, run_id)
            .integer(2, meter.meter_no)
            .text(3, meter.serial)
            .text(4, meter.port)
            .integer(5, meter.sku)
            .integer(6, meter.adr)
            .text(7, meter.software_version_start)
            .run();
    }
    transaction.commit();
}

void SqliteResultsStore::store_point(std::string_view run_id, const PointRecord& point) {
    impl_->require_writer();
    Connection& db = impl_->db();
    const std::string where = "point " + std::to_string(point.point_index) + " (measurement " +
                              std::to_string(point.repeat) + ")";
    if (point.point_index < 0 || point.repeat < 1)
        db.refuse(where + ": a point index is 0 or more and a measurement 1 or more");
    Transaction transaction(db);
    impl_->require_open(run_id);
    const std::set<int> meters = impl_->meters_of(run_id);

    Statement result(db,
                     "INSERT INTO point_result (run_id, meter_no, point_index, repeat_no, "
                     "nominal_flow_l_h, mpe_percent, mean_flow_l_h, v_ref_l, v_meter_l, "
                     "error_percent, uncertainty_percent, verdict, reason) VALUES (?1, ?2, ?3, ?4, "
                     "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
                     "ON CONFLICT (run_id, meter_no, point_index, repeat_no) DO NOTHING");
    for (const PointResult& r : point.results) {
        const std::string whose = where + ", meter " + std::to_string(r.meter_no);
        if (!meters.count(r.meter_no)) db.refuse(whose + ": no such meter in the run");
        if (has_figures(r.verdict) && (!r.mean_flow_l_h || !r.v_ref_l || !r.v_meter_l ||
                                       !r.error_percent || !r.uncertainty_percent))
            db.refuse(whose + ": a " + std::string(to_text(r.verdict)) +
                      " needs the mean flow, V_ref, V_meter, E and U");
        if (!has_figures(r.verdict) && r.reason.empty())
            db.refuse(whose + ": a " + std::string(to_text(r.verdict)) + " needs its reason");
        result.reset();
        result.text(1, run_id)
            .integer(2, r.meter_no)
            .integer(3, point.point_index)
            .integer(4, point.repeat)
            .real(5, r.nominal_flow_l_h)
            .real(6, r.mpe_percent)
            .optional_real(7, r.mean_flow_l_h)
            .optional_real(8, r.v_ref_l)
            .optional_real(9, r.v_meter_l)
            .optional_real(10, r.error_percent)
            .optional_real(11, r.uncertainty_percent)
            .text(12, to_text(r.verdict))
            .text(13, r.reason)
            .run();
    }

    Statement reading(db,
                      "INSERT INTO reading (run_id, meter_no, point_index, repeat_no, "
                      "which_reading, value_l, read_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                      "ON CONFLICT (run_id, meter_no, point_index, repeat_no, which_reading) "
                      "DO NOTHING");
    for (const RegisterReading& r : point.readings) {
        if (r.meter_no != 0 && !meters.count(r.meter_no))
            db.refuse(where + ": a reading of meter " + std::to_string(r.meter_no) +
                      ", which is not in the run");
        if (r.which.empty()) db.refuse(where + ": a reading needs its name");
        reading.reset();
        reading.text(1, run_id)
            .integer(2, r.meter_no)
            .integer(3, point.point_index)
            .integer(4, point.repeat)
            .text(5, r.which)
            .real(6, r.value_l)
            .text(7, utc_text(r.read_at))
            .run();
    }
    transaction.commit();
}

void SqliteResultsStore::finish_run(std::string_view run_id, TimePoint ended_at,
                                    const std::vector<MeterOutcome>& outcomes) {
    impl_->require_writer();
    Connection& db = impl_->db();
    Transaction transaction(db);
    const RunStatus status = impl_->status_of(run_id);
    if (status == RunStatus::Finished) return;  // sent again: kept as it was
    impl_->require_open(run_id);
    std::set<int> without_verdict = impl_->meters_of(run_id);
    Statement verdict(db,
                      "UPDATE meter SET verdict = ?3, reason = ?4, "
                      "software_end = COALESCE(?5, software_end) "
                      "WHERE run_id = ?1 AND meter_no = ?2");
    for (const MeterOutcome& outcome : outcomes) {
        if (!without_verdict.erase(outcome.meter_no))
            db.refuse("meter " + std::to_string(outcome.meter_no) +
                      " is not in the run, or has two verdicts");
        verdict.reset();
        verdict.text(1, run_id)
            .integer(2, outcome.meter_no)
            .text(3, to_text(outcome.verdict))
            .text(4, outcome.reason)
            .optional_text(5, outcome.software_version_end)
            .run();
    }
    if (!without_verdict.empty())
        db.refuse("meter " + std::to_string(*without_verdict.begin()) +
                  " has no verdict: a finished run gives one to every meter");
    Statement finish(db, "UPDATE run SET status = 'finished', ended_utc = ?2 WHERE run_id = ?1");
    finish.text(1, run_id).text(2, utc_text(ended_at)).run();
    transaction.commit();
}

void SqliteResultsStore::abort_run(std::string_view run_id, TimePoint ended_at,
                                   std::string_view reason) {
    impl_->require_writer();
    Connection& db = impl_->db();
    Transaction transaction(db);
    const RunStatus status = impl_->status_of(run_id);
    if (status == RunStatus::Aborted) return;  // sent again: kept as it was
    if (status == RunStatus::Finished)
        db.refuse("run " + in_quotes(run_id) + " is finished: it cannot be aborted");
    Statement abort(db,
                    "UPDATE run SET status = 'aborted', ended_utc = ?2, end_reason = ?3 "
                    "WHERE run_id = ?1");
    abort.text(1, run_id).text(2, utc_text(ended_at)).text(3, reason).run();
    transaction.commit();
}

std::vector<HistoryEntry> SqliteResultsStore::history(std::string_view serial) {
    Connection& db = impl_->db();
    // One read transaction: the entries and their points are of one moment.
    db.execute("BEGIN", "starting a read failed");
    struct EndRead {
        Connection& db;
        ~EndRead() { sqlite3_exec(db.handle(), "COMMIT", nullptr, nullptr, nullptr); }
    } end_read{db};

    Statement runs(db,
                   "SELECT r.run_id, r.station, r.operator_name, r.plan_name, r.method, "
                   "r.decision_rule, r.register_name, r.reference_desc, r.program_version, "
                   "r.started_utc, r.ended_utc, r.status, r.end_reason, m.meter_no, m.serial, "
                   "m.port, m.sku, m.adr, m.software_start, m.software_end, m.verdict, m.reason "
                   "FROM meter m JOIN run r ON r.run_id = m.run_id WHERE m.serial = ?1 "
                   "ORDER BY r.started_utc, r.run_id, m.meter_no");
    runs.text(1, serial);
    std::vector<HistoryEntry> entries;
    while (runs.step()) {
        HistoryEntry entry;
        RunRecord& run = entry.run;
        run.run_id = runs.column_text(0);
        run.station = runs.column_text(1);
        run.operator_name = runs.column_text(2);
        run.plan_name = runs.column_text(3);
        run.method = runs.column_text(4);
        run.decision_rule = runs.column_text(5);
        run.register_name = runs.column_text(6);
        run.reference = runs.column_text(7);
        run.program_version = runs.column_text(8);
        run.started_at = time_column(db, runs, 9);
        if (runs.column_optional_text(10)) run.ended_at = time_column(db, runs, 10);
        const std::string status = runs.column_text(11);
        const auto run_status = run_status_from_text(status);
        if (!run_status) db.refuse("a run has an unknown status " + in_quotes(status));
        run.status = *run_status;
        run.end_reason = runs.column_text(12);

        MeterRecord& meter = entry.meter;
        meter.meter_no = static_cast<int>(runs.column_integer(13));
        meter.serial = runs.column_text(14);
        meter.port = runs.column_text(15);
        meter.sku = static_cast<std::uint8_t>(runs.column_integer(16));
        meter.adr = static_cast<std::uint8_t>(runs.column_integer(17));
        meter.software_version_start = runs.column_text(18);
        meter.software_version_end = runs.column_optional_text(19);
        if (const auto text = runs.column_optional_text(20)) {
            meter.verdict = verdict_from_text(*text);
            if (!meter.verdict) db.refuse("a meter has an unknown verdict " + in_quotes(*text));
        }
        meter.reason = runs.column_text(21);
        entries.push_back(std::move(entry));
    }

    Statement points(db,
                     "SELECT point_index, repeat_no, nominal_flow_l_h, mpe_percent, mean_flow_l_h, "
                     "v_ref_l, v_meter_l, error_percent, uncertainty_percent, verdict, reason "
                     "FROM point_result WHERE run_id = ?1 AND meter_no = ?2 "
                     "ORDER BY point_index, repeat_no");
    for (HistoryEntry& entry : entries) {
        points.reset();
        points.text(1, entry.run.run_id).integer(2, entry.meter.meter_no);
        while (points.step()) {
            HistoryEntry::Point point;
            point.point_index = static_cast<int>(points.column_integer(0));
            point.repeat = static_cast<int>(points.column_integer(1));
            PointResult& r = point.result;
            r.meter_no = entry.meter.meter_no;
            r.nominal_flow_l_h = points.column_real(2);
            r.mpe_percent = points.column_real(3);
            r.mean_flow_l_h = points.column_optional_real(4);
            r.v_ref_l = points.column_optional_real(5);
            r.v_meter_l = points.column_optional_real(6);
            r.error_percent = points.column_optional_real(7);
            r.uncertainty_percent = points.column_optional_real(8);
            const std::string verdict = points.column_text(9);
            const auto value = verdict_from_text(verdict);
            if (!value) db.refuse("a point has an unknown verdict " + in_quotes(verdict));
            r.verdict = *value;
            r.reason = points.column_text(10);
            entry.points.push_back(std::move(point));
        }
    }
    return entries;
}

}  // namespace qvt::results

/*
 * Stores runs, their meters, point results and readings through a Connection, and reads them back
 * as records. A run goes through begin_run, add_meters and store_point to finish_run or abort_run;
 * each works in one write transaction and, when note_writes is on, adds a row to the outbox in
 * that same transaction. Such a row holds only a kind and keys: next_unsent rebuilds the record
 * from the tables, and mark_sent deletes the row once it is sent. A write that comes a second time
 * keeps what was stored first.
 */
#include "store_core.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "schema.h"

namespace qvt::results {

namespace {

using sql::Rows;
using sql::Value;
using sql::WriteTransaction;

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

Value text(std::string_view value) {
    return Value(std::string(value));
}

// The run's columns, in the order read_run_row takes them.
constexpr std::string_view kRunColumns =
    "r.run_id, r.station, r.operator_name, r.plan_name, r.method, r.decision_rule, "
    "r.register_name, r.reference_desc, r.program_version, r.started_utc, r.ended_utc, "
    "r.status, r.end_reason, r.plan_text";
// Also the index of the first meter column in the history query, which selects the run's columns 0
// to 13 and then the meter's from 14. It has to change together with kRunColumns.
constexpr int kRunColumnCount = 14;

// A meter's columns, in the order read_meter_row takes them.
constexpr std::string_view kMeterColumns =
    "m.meter_no, m.serial, m.port, m.sku, m.adr, m.software_start, m.software_end, m.verdict, "
    "m.reason";

// A point result's columns (after the meter's number), in the order read_result_row takes them.
constexpr std::string_view kResultColumns =
    "nominal_flow_l_h, mpe_percent, mean_flow_l_h, v_ref_l, v_meter_l, error_percent, "
    "uncertainty_percent, verdict, reason";

}  // namespace

StoreCore::StoreCore(sql::Connection& connection, Options options)
    : db_(connection), options_(options) {}

// A text that does not parse is refused with the text in the message, so a damaged time never
// passes as a real one.
TimePoint StoreCore::time_of(const Rows& rows, std::size_t row, int column) const {
    const std::string value = rows.text(row, column);
    const auto time = utc_from_text(value);
    if (!time) db_.refuse("a stored time is not one: " + in_quotes(value));
    return *time;
}

// ---- the schema ----

std::optional<int> StoreCore::read_version() {
    // No tables at all means a new store and gives nullopt; tables without schema_version mean a
    // file of something else, which is refused before anything is written to it.
    const std::set<std::string> names = db_.table_names();
    if (names.empty()) return std::nullopt;
    if (!names.count("schema_version"))
        db_.refuse("it is not a results store (it holds other tables)");
    const Rows rows =
        db_.query("SELECT version FROM schema_version", {}, "reading its schema version failed");
    if (rows.size() != 1 || rows.is_null(0, 0)) db_.refuse("its schema version is not one number");
    const long long version = rows.integer(0, 0);
    // Versions from 1 to kVersion are accepted, and an older one is returned as it is, since only
    // make_current migrates. The range is checked on the long long, before the narrowing to int
    // could change the number.
    if (version > schema::kVersion)
        db_.refuse("its schema version is " + std::to_string(version) +
                   ", newer than this program knows (" + std::to_string(schema::kVersion) +
                   "): use a newer program");
    if (version < 1) db_.refuse("its schema version " + std::to_string(version) + " is unknown");
    version_ = static_cast<int>(version);
    return version_;
}

// Opens no transaction of its own. The caller wraps it in one, so that a statement failing
// half-way does not leave some tables changed under the old version number.
void StoreCore::make_current() {
    const schema::DialectWords& words =
        db_.dialect() == sql::Dialect::SQLite ? schema::kSQLiteWords : schema::kPostgreSQLWords;
    const std::optional<int> found = read_version();
    // 0 stands for a store without tables; it cannot be a stored version, because read_version
    // refuses anything below 1.
    int version = found.value_or(0);
    if (version == 0) {
        // A new store is made at version 1 and then goes through the same migrations as an old
        // one, so both reach the current schema by one path.
        for (const std::string_view statement : schema::kVersion1Statements)
            db_.execute(schema::in_dialect(statement, words), "creating the tables failed");
        db_.query("INSERT INTO schema_version (version) VALUES (1)", {},
                  "creating the tables failed");
        version = 1;
    }
    if (version == schema::kVersion) {
        version_ = version;
        return;
    }
    // Entry version - 1 leads from version to version + 1. If kVersion were 3, a store at 1 would
    // run entries 0 and 1, and the loop would end with version at 3, the number written below.
    for (; version < schema::kVersion; ++version)
        for (const std::string_view statement :
             schema::kMigrations[static_cast<std::size_t>(version - 1)])
            db_.execute(schema::in_dialect(statement, words),
                        "migrating its schema from version " + std::to_string(version) + " failed");
    db_.query("UPDATE schema_version SET version = $1", {Value(static_cast<long long>(version))},
              "setting its schema version failed");
    version_ = version;
}

// ---- the checks ----

RunStatus StoreCore::status_of(std::string_view run_id) {
    // With lock_rows the run's row stays locked until the transaction ends, so two connections
    // cannot both find the run open and then write to it. SQLite has no FOR UPDATE; there BEGIN
    // IMMEDIATE already keeps other writers out.
    const Rows rows =
        db_.query(options_.lock_rows ? "SELECT status FROM run WHERE run_id = $1 FOR UPDATE"
                                     : "SELECT status FROM run WHERE run_id = $1",
                  {text(run_id)}, "reading a run's status failed");
    if (rows.empty()) db_.refuse("no run " + in_quotes(run_id) + " is stored");
    const std::string value = rows.text(0, 0);
    const auto status = run_status_from_text(value);
    if (!status)
        db_.refuse("run " + in_quotes(run_id) + " has an unknown status " + in_quotes(value));
    return *status;
}

// Called inside the caller's write transaction, so that the run cannot be ended by another writer
// between this check and the writes that follow it.
void StoreCore::require_open(std::string_view run_id) {
    const RunStatus status = status_of(run_id);
    if (status != RunStatus::Open)
        db_.refuse("run " + in_quotes(run_id) + " is " + std::string(to_text(status)) +
                   ": nothing more is stored in it");
}

std::vector<int> StoreCore::meters_of(std::string_view run_id) {
    const Rows rows = db_.query("SELECT meter_no FROM meter WHERE run_id = $1 ORDER BY meter_no",
                                {text(run_id)}, "reading a run's meters failed");
    std::vector<int> meters;
    for (std::size_t i = 0; i < rows.size(); ++i)
        meters.push_back(static_cast<int>(rows.integer(i, 0)));
    return meters;
}

// Has to be called before the caller commits: the write and its note are then kept together or not
// at all. The point index and repeat are given for the kind "point" and are NULL for the others.
void StoreCore::note(std::string_view kind, std::string_view run_id, std::optional<int> point_index,
                     std::optional<int> repeat) {
    if (!options_.note_writes) return;
    db_.query("INSERT INTO outbox (kind, run_id, point_index, repeat_no) VALUES ($1, $2, $3, $4)",
              {text(kind), text(run_id),
               point_index ? Value(static_cast<long long>(*point_index)) : Value(),
               repeat ? Value(static_cast<long long>(*repeat)) : Value()},
              "noting the write for the server failed");
}

// ---- the writes ----

std::vector<std::string> StoreCore::abort_left_open_runs(std::string_view reason) {
    WriteTransaction transaction(db_);
    // The ids are read before the update, because afterwards these runs can no longer be told from
    // those aborted earlier. The shared transaction makes both statements see the same open runs.
    const Rows open_runs =
        db_.query("SELECT run_id FROM run WHERE status = 'open' ORDER BY started_utc, run_id", {},
                  "reading the open runs failed");
    std::vector<std::string> aborted;
    for (std::size_t i = 0; i < open_runs.size(); ++i) aborted.push_back(open_runs.text(i, 0));
    // It ended when it was last heard of: its last reading, or its start.
    db_.query(
        "UPDATE run SET status = 'aborted', end_reason = $1, ended_utc = "
        "COALESCE((SELECT max(read_utc) FROM reading WHERE reading.run_id = run.run_id),"
        " started_utc) WHERE status = 'open'",
        {text(reason)}, "aborting the runs left open failed");
    // One note for each run, in the order the runs started, as each has to be reported as ended
    // separately.
    for (const std::string& run_id : aborted) note("abort", run_id);
    transaction.commit();
    return aborted;
}

void StoreCore::begin_run(const RunRecord& run) {
    if (run.run_id.empty()) db_.refuse("a run needs its id");
    WriteTransaction transaction(db_);
    const Rows inserted = db_.query(
        "INSERT INTO run (run_id, station, operator_name, plan_name, plan_text, method, "
        "decision_rule, register_name, reference_desc, program_version, started_utc, ended_utc, "
        "status, end_reason) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, NULL, 'open', "
        "'') ON CONFLICT (run_id) DO NOTHING",
        {text(run.run_id), text(run.station), text(run.operator_name), text(run.plan_name),
         text(run.plan_text), text(run.method), text(run.decision_rule), text(run.register_name),
         text(run.reference), text(run.program_version), text(utc_text(run.started_at))},
        "storing the run failed");
    // A run id that is already stored keeps its first row, even if the new record differs.
    // changed() is then 0 and no second note is made.
    if (inserted.changed() > 0) note("run", run.run_id);
    transaction.commit();
}

void StoreCore::add_meters(std::string_view run_id, const std::vector<MeterRecord>& meters) {
    WriteTransaction transaction(db_);
    require_open(run_id);
    std::size_t added = 0;
    for (const MeterRecord& meter : meters) {
        // A refusal in the loop leaves before the commit, so the meters inserted ahead of the bad
        // one are not kept either.
        if (meter.meter_no < 1)
            db_.refuse("meter number " + std::to_string(meter.meter_no) + " is not 1 or more");
        added +=
            db_.query(
                   "INSERT INTO meter (run_id, meter_no, serial, port, sku, adr, "
                   "software_start, software_end, verdict, reason) VALUES ($1, $2, $3, "
                   "$4, $5, $6, $7, NULL, NULL, '') ON CONFLICT (run_id, meter_no) DO "
                   "NOTHING",
                   {text(run_id), Value(static_cast<long long>(meter.meter_no)), text(meter.serial),
                    text(meter.port), Value(static_cast<long long>(meter.sku)),
                    Value(static_cast<long long>(meter.adr)), text(meter.software_version_start)},
                   "storing a meter failed")
                .changed();
    }
    // One note covers the whole call, since next_unsent reads the run's meters from the table.
    // Giving meters 1, 2 and 3 when 1 and 2 are stored makes added 1 and one note; giving them
    // once more makes none.
    if (added > 0) note("meters", run_id);
    transaction.commit();
}

void StoreCore::store_point(std::string_view run_id, const PointRecord& point) {
    const std::string where = "point " + std::to_string(point.point_index) + " (measurement " +
                              std::to_string(point.repeat) + ")";
    // Needs nothing from the database, so it comes before the transaction and takes no write lock
    // for a point that is refused anyway.
    if (point.point_index < 0 || point.repeat < 1)
        db_.refuse(where + ": a point index is 0 or more and a measurement 1 or more");
    WriteTransaction transaction(db_);
    require_open(run_id);
    // Read once for the whole point, so that checking each result and reading below needs no
    // further query.
    const std::vector<int> meters = meters_of(run_id);
    const auto in_run = [&](int meter_no) {
        return std::find(meters.begin(), meters.end(), meter_no) != meters.end();
    };

    std::size_t added = 0;
    for (const PointResult& r : point.results) {
        const std::string whose = where + ", meter " + std::to_string(r.meter_no);
        if (!in_run(r.meter_no)) db_.refuse(whose + ": no such meter in the run");
        // A verdict with figures needs all five of them, and one without needs a reason instead. A
        // stored result therefore either shows its numbers or says why there are none.
        if (has_figures(r.verdict) && (!r.mean_flow_l_h || !r.v_ref_l || !r.v_meter_l ||
                                       !r.error_percent || !r.uncertainty_percent))
            db_.refuse(whose + ": a " + std::string(to_text(r.verdict)) +
                       " needs the mean flow, V_ref, V_meter, E and U");
        if (!has_figures(r.verdict) && r.reason.empty())
            db_.refuse(whose + ": a " + std::string(to_text(r.verdict)) + " needs its reason");
        // The key is run, meter, point index and repeat. A result sent again under the same key
        // counts 0 and leaves the stored figures untouched; a new measurement needs another repeat
        // number.
        added +=
            db_.query(
                   "INSERT INTO point_result (run_id, meter_no, point_index, repeat_no, "
                   "nominal_flow_l_h, mpe_percent, mean_flow_l_h, v_ref_l, v_meter_l, "
                   "error_percent, uncertainty_percent, verdict, reason) VALUES ($1, $2, "
                   "$3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON CONFLICT (run_id, "
                   "meter_no, point_index, repeat_no) DO NOTHING",
                   {text(run_id), Value(static_cast<long long>(r.meter_no)),
                    Value(static_cast<long long>(point.point_index)),
                    Value(static_cast<long long>(point.repeat)), Value(r.nominal_flow_l_h),
                    Value(r.mpe_percent), sql::optional_real(r.mean_flow_l_h),
                    sql::optional_real(r.v_ref_l), sql::optional_real(r.v_meter_l),
                    sql::optional_real(r.error_percent), sql::optional_real(r.uncertainty_percent),
                    text(to_text(r.verdict)), text(r.reason)},
                   "storing a point's result failed")
                .changed();
    }
    for (const RegisterReading& r : point.readings) {
        // Meter number 0 is let through without being a meter of the run. It cannot be mistaken
        // for one, because add_meters refuses numbers below 1.
        if (r.meter_no != 0 && !in_run(r.meter_no))
            db_.refuse(where + ": a reading of meter " + std::to_string(r.meter_no) +
                       ", which is not in the run");
        if (r.which.empty()) db_.refuse(where + ": a reading needs its name");
        added += db_.query(
                        "INSERT INTO reading (run_id, meter_no, point_index, repeat_no, "
                        "which_reading, value_l, read_utc) VALUES ($1, $2, $3, $4, $5, $6, "
                        "$7) ON CONFLICT (run_id, meter_no, point_index, repeat_no, "
                        "which_reading) DO NOTHING",
                        {text(run_id), Value(static_cast<long long>(r.meter_no)),
                         Value(static_cast<long long>(point.point_index)),
                         Value(static_cast<long long>(point.repeat)), text(r.which),
                         Value(r.value_l), text(utc_text(r.read_at))},
                        "storing a reading failed")
                     .changed();
    }
    // Results and readings count together. Two new results and four new readings make 6 and one
    // note; the same point again makes 0 and none; a later call that adds just one missing reading
    // notes the point again.
    if (added > 0) note("point", run_id, point.point_index, point.repeat);
    transaction.commit();
}

void StoreCore::finish_run(std::string_view run_id, TimePoint ended_at,
                           const std::vector<MeterOutcome>& outcomes) {
    WriteTransaction transaction(db_);
    const RunStatus status = status_of(run_id);
    // Returns without a commit, as nothing was written. The end time and outcomes of the repeated
    // call are ignored, even where they differ from the stored ones.
    if (status == RunStatus::Finished) return;  // sent again: kept as it was
    // Lets only an open run go on: an aborted one is refused here and cannot become finished.
    require_open(run_id);
    const std::vector<int> meters = meters_of(run_id);
    // Each outcome strikes its meter off this set. For meters 1 and 2, outcomes for 1 and 1 are
    // refused at the second, because erase finds nothing; an outcome for 1 alone leaves 2 in the
    // set, which is refused after the loop.
    std::set<int> without_verdict(meters.begin(), meters.end());
    for (const MeterOutcome& outcome : outcomes) {
        if (!without_verdict.erase(outcome.meter_no))
            db_.refuse("meter " + std::to_string(outcome.meter_no) +
                       " is not in the run, or has two verdicts");
        // Without a software version at the end, COALESCE keeps what the column holds instead of
        // overwriting it with NULL.
        db_.query(
            "UPDATE meter SET verdict = $3, reason = $4, "
            "software_end = COALESCE($5, software_end) "
            "WHERE run_id = $1 AND meter_no = $2",
            {text(run_id), Value(static_cast<long long>(outcome.meter_no)),
             text(to_text(outcome.verdict)), text(outcome.reason),
             sql::optional_text(outcome.software_version_end)},
            "storing a meter's verdict failed");
    }
    // Found only after verdicts have been written, but the throw comes before the commit, so a run
    // is never left finished for some of its meters.
    if (!without_verdict.empty())
        db_.refuse("meter " + std::to_string(*without_verdict.begin()) +
                   " has no verdict: a finished run gives one to every meter");
    db_.query("UPDATE run SET status = 'finished', ended_utc = $2 WHERE run_id = $1",
              {text(run_id), text(utc_text(ended_at))}, "finishing the run failed");
    note("finish", run_id);
    transaction.commit();
}

void StoreCore::abort_run(std::string_view run_id, TimePoint ended_at, std::string_view reason) {
    WriteTransaction transaction(db_);
    const RunStatus status = status_of(run_id);
    // The first end time and reason stay, also when they came from abort_left_open_runs.
    if (status == RunStatus::Aborted) return;  // sent again: kept as it was
    if (status == RunStatus::Finished)
        db_.refuse("run " + in_quotes(run_id) + " is finished: it cannot be aborted");
    // Only an open run gets here. Its meters, results and readings stay as they are; just the
    // run's own row changes.
    db_.query(
        "UPDATE run SET status = 'aborted', ended_utc = $2, end_reason = $3 WHERE run_id = $1",
        {text(run_id), text(utc_text(ended_at)), text(reason)}, "aborting the run failed");
    note("abort", run_id);
    transaction.commit();
}

// ---- reading ----

namespace {

// The numbers are positions in kRunColumns, not in the table or in begin_run's INSERT: plan_text
// is last here, at 13, but fifth there. time_at lends this free function the member time_of,
// already tied to the row.
RunRecord read_run_row(const Rows& rows, std::size_t i,
                       const std::function<TimePoint(int)>& time_at, const sql::Connection& db) {
    RunRecord run;
    run.run_id = rows.text(i, 0);
    run.station = rows.text(i, 1);
    run.operator_name = rows.text(i, 2);
    run.plan_name = rows.text(i, 3);
    run.method = rows.text(i, 4);
    run.decision_rule = rows.text(i, 5);
    run.register_name = rows.text(i, 6);
    run.reference = rows.text(i, 7);
    run.program_version = rows.text(i, 8);
    run.started_at = time_at(9);
    // NULL is how a run that has not ended is stored, so ended_at stays empty for it.
    if (!rows.is_null(i, 10)) run.ended_at = time_at(10);
    const std::string status = rows.text(i, 11);
    const auto run_status = run_status_from_text(status);
    if (!run_status) db.refuse("a run has an unknown status " + in_quotes(status));
    run.status = *run_status;
    run.end_reason = rows.text(i, 12);
    run.plan_text = rows.text(i, 13);
    return run;
}

// NULL means that no verdict has been given yet. A text that is not a known verdict is refused, so
// it is not confused with that case.
std::optional<Verdict> optional_verdict(const Rows& rows, std::size_t i, int column,
                                        const sql::Connection& db) {
    const auto value = rows.optional_text(i, column);
    if (!value) return std::nullopt;
    const auto verdict = verdict_from_text(*value);
    if (!verdict) db.refuse("a stored verdict is unknown: " + in_quotes(*value));
    return verdict;
}

// first is the column where the meter's part begins: 14 in the history query, after the run's
// columns, and 0 where next_unsent selects meters alone.
MeterRecord read_meter_row(const Rows& rows, std::size_t i, int first, const sql::Connection& db) {
    MeterRecord meter;
    meter.meter_no = static_cast<int>(rows.integer(i, first));
    meter.serial = rows.text(i, first + 1);
    meter.port = rows.text(i, first + 2);
    meter.sku = static_cast<std::uint8_t>(rows.integer(i, first + 3));
    meter.adr = static_cast<std::uint8_t>(rows.integer(i, first + 4));
    meter.software_version_start = rows.text(i, first + 5);
    meter.software_version_end = rows.optional_text(i, first + 6);
    meter.verdict = optional_verdict(rows, i, first + 7, db);
    meter.reason = rows.text(i, first + 8);
    return meter;
}

// Leaves meter_no unset, as it is not among kResultColumns. The caller fills it in: history from
// its entry, next_unsent from column 0 of its own query.
PointResult read_result_row(const Rows& rows, std::size_t i, int first, const sql::Connection& db) {
    PointResult r;
    r.nominal_flow_l_h = rows.real(i, first);
    r.mpe_percent = rows.real(i, first + 1);
    r.mean_flow_l_h = rows.optional_real(i, first + 2);
    r.v_ref_l = rows.optional_real(i, first + 3);
    r.v_meter_l = rows.optional_real(i, first + 4);
    r.error_percent = rows.optional_real(i, first + 5);
    r.uncertainty_percent = rows.optional_real(i, first + 6);
    const auto verdict = optional_verdict(rows, i, first + 7, db);
    // Unlike a meter, a point result is stored with its verdict from the start, so a NULL here is
    // refused.
    if (!verdict) db.refuse("a point has no verdict");
    r.verdict = *verdict;
    r.reason = rows.text(i, first + 8);
    return r;
}

}  // namespace

RunRecord StoreCore::read_run(std::string_view run_id) {
    const Rows rows =
        db_.query("SELECT " + std::string(kRunColumns) + " FROM run r WHERE r.run_id = $1",
                  {text(run_id)}, "reading a run failed");
    if (rows.empty()) db_.refuse("no run " + in_quotes(run_id) + " is stored");
    return read_run_row(
        rows, 0, [&](int column) { return time_of(rows, 0, column); }, db_);
}

std::vector<HistoryEntry> StoreCore::history(std::string_view serial) {
    // One read transaction: the entries and their points are of one moment.
    sql::ReadTransaction read(db_);
    // Gives one row for each meter with this serial, so a run that holds the serial twice gives
    // two entries. They come oldest first, with run id and meter number settling equal start times
    // so that the order is stable.
    const Rows runs =
        db_.query("SELECT " + std::string(kRunColumns) + ", " + std::string(kMeterColumns) +
                      " FROM meter m JOIN run r ON r.run_id = m.run_id WHERE "
                      "m.serial = $1 ORDER BY r.started_utc, r.run_id, m.meter_no",
                  {text(serial)}, "reading the history failed");
    std::vector<HistoryEntry> entries;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        HistoryEntry entry;
        entry.run = read_run_row(
            runs, i, [&](int column) { return time_of(runs, i, column); }, db_);
        entry.run.plan_text.clear();  // the history does not repeat the plan
        entry.meter = read_meter_row(runs, i, kRunColumnCount, db_);
        entries.push_back(std::move(entry));
    }
    // The points are fetched by run and meter number, not by serial, because that pair is what
    // point_result is keyed on.
    for (HistoryEntry& entry : entries) {
        const Rows points =
            db_.query("SELECT point_index, repeat_no, " + std::string(kResultColumns) +
                          " FROM point_result WHERE run_id = $1 AND meter_no = $2 "
                          "ORDER BY point_index, repeat_no",
                      {text(entry.run.run_id), Value(static_cast<long long>(entry.meter.meter_no))},
                      "reading the history failed");
        for (std::size_t i = 0; i < points.size(); ++i) {
            HistoryEntry::Point point;
            point.point_index = static_cast<int>(points.integer(i, 0));
            point.repeat = static_cast<int>(points.integer(i, 1));
            // The result's columns start at 2, after point_index and repeat_no.
            point.result = read_result_row(points, i, 2, db_);
            point.result.meter_no = entry.meter.meter_no;
            entry.points.push_back(std::move(point));
        }
    }
    return entries;
}

// ---- the outbox ----

std::size_t StoreCore::unsent_count() {
    // Without an outbox there is nothing to send, so the answer is 0 and not an error; next_unsent
    // and mark_sent leave early in the same way.
    if (!has_outbox()) return 0;
    const Rows rows =
        db_.query("SELECT count(*) FROM outbox", {}, "counting the writes not yet sent failed");
    return static_cast<std::size_t>(rows.integer(0, 0));
}

std::size_t StoreCore::unsent_results() {
    if (!has_outbox()) return 0;
    // Counts stored results, not notes: a noted point with results for three meters adds 3 here
    // and 1 to unsent_count. A point that has only readings adds 0.
    const Rows rows = db_.query(
        "SELECT count(*) FROM outbox o JOIN point_result p ON p.run_id = o.run_id AND "
        "p.point_index = o.point_index AND p.repeat_no = o.repeat_no WHERE o.kind = 'point'",
        {}, "counting the results not yet sent failed");
    return static_cast<std::size_t>(rows.integer(0, 0));
}

// Returns the oldest note without removing it, so the same record comes back until mark_sent is
// called with its seq. The read transaction keeps the note and the rows it points to at one
// moment.
std::optional<PendingRecord> StoreCore::next_unsent() {
    if (!has_outbox()) return std::nullopt;
    sql::ReadTransaction read(db_);
    const Rows next = db_.query(
        "SELECT seq, kind, run_id, point_index, repeat_no FROM outbox ORDER BY seq LIMIT 1", {},
        "reading the next write to send failed");
    if (next.empty()) return std::nullopt;
    PendingRecord pending;
    pending.seq = next.integer(0, 0);
    const std::string kind = next.text(0, 1);
    pending.run_id = next.text(0, 2);
    const std::string what = "reading the write to send failed";
    const Value run_id = text(pending.run_id);

    if (kind == "run") {
        pending.record = RunBegun{read_run(pending.run_id)};
    } else if (kind == "meters") {
        // Reads the meters the run has now, which may be more than it had when the note was made.
        // A later note then repeats some of them, which add_meters skips on a conflict.
        const Rows rows = db_.query("SELECT " + std::string(kMeterColumns) +
                                        " FROM meter m WHERE m.run_id = $1 ORDER BY m.meter_no",
                                    {run_id}, what);
        MetersAdded added;
        for (std::size_t i = 0; i < rows.size(); ++i)
            added.meters.push_back(read_meter_row(rows, i, 0, db_));
        pending.record = std::move(added);
    } else if (kind == "point") {
        PointRecord point;
        point.point_index = static_cast<int>(next.integer(0, 3));
        point.repeat = static_cast<int>(next.integer(0, 4));
        const Value index(static_cast<long long>(point.point_index));
        const Value repeat(static_cast<long long>(point.repeat));
        const Rows results = db_.query(
            "SELECT meter_no, " + std::string(kResultColumns) +
                " FROM point_result WHERE run_id = $1 AND point_index = $2 AND repeat_no = $3 "
                "ORDER BY meter_no",
            {run_id, index, repeat}, what);
        for (std::size_t i = 0; i < results.size(); ++i) {
            // Column 0 is the meter number, so the result's columns start at 1.
            PointResult r = read_result_row(results, i, 1, db_);
            r.meter_no = static_cast<int>(results.integer(i, 0));
            point.results.push_back(std::move(r));
        }
        const Rows readings = db_.query(
            "SELECT meter_no, which_reading, value_l, read_utc FROM reading WHERE run_id = $1 AND "
            "point_index = $2 AND repeat_no = $3 ORDER BY meter_no, which_reading",
            {run_id, index, repeat}, what);
        for (std::size_t i = 0; i < readings.size(); ++i)
            point.readings.push_back({static_cast<int>(readings.integer(i, 0)), readings.text(i, 1),
                                      readings.real(i, 2), time_of(readings, i, 3)});
        pending.record = PointStored{std::move(point)};
    } else if (kind == "finish" || kind == "abort") {
        const RunRecord run = read_run(pending.run_id);
        // Finishing and aborting both set the end time in the transaction that makes the note, so
        // a note without one contradicts the run's row.
        if (!run.ended_at)
            db_.refuse("run " + in_quotes(pending.run_id) + " is noted as ended but is open");
        if (kind == "abort") {
            pending.record = RunAborted{*run.ended_at, run.end_reason};
        } else {
            const Rows rows = db_.query(
                "SELECT meter_no, verdict, reason, software_end FROM meter WHERE "
                "run_id = $1 ORDER BY meter_no",
                {run_id}, what);
            // Takes in every meter of the run, since finish_run refuses a list that leaves one
            // out.
            RunFinished finished{*run.ended_at, {}};
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto verdict = optional_verdict(rows, i, 1, db_);
                if (!verdict) db_.refuse("a meter of a finished run has no verdict");
                finished.outcomes.push_back({static_cast<int>(rows.integer(i, 0)), *verdict,
                                             rows.text(i, 2), rows.optional_text(i, 3)});
            }
            pending.record = std::move(finished);
        }
    } else {
        // Refused instead of skipped: passing over the note would send later writes ahead of it.
        db_.refuse("a noted write is of an unknown kind " + in_quotes(kind));
    }
    return pending;
}

// Called after the record has been delivered. If the program stops in between, the record is sent
// once more, which the write methods above accept without storing it twice. A seq that is no
// longer there deletes nothing and is no error.
void StoreCore::mark_sent(long long seq) {
    if (!has_outbox()) return;
    WriteTransaction transaction(db_);
    db_.query("DELETE FROM outbox WHERE seq = $1", {Value(seq)}, "marking a write as sent failed");
    transaction.commit();
}

}  // namespace qvt::results

// A folder of its own for each test's store file, a run to store, and plain SQL on the file
// for what the store's interface does not show (its schema, its rows).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "results_store/records.h"

namespace qvt::results::testing {

// Owns a directory from construction to destruction. Copying is deleted because two owners would
// remove the same directory, the first while the other still used it.
class TempFolder {
  public:
    TempFolder() : path_(std::filesystem::temp_directory_path() / ("qvt-results-" + new_run_id())) {
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // With an error code, a removal that fails is ignored and not thrown, since an exception
        // leaving a destructor ends the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Only builds the path; creating the file is left to whoever opens it.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Throws on text that does not parse, so a mistyped time stops the test at once.
inline TimePoint at(const char* utc) {
    const auto time = utc_from_text(utc);
    if (!time) throw std::invalid_argument(std::string("not a time: ") + utc);
    return *time;
}

// Only the id and the start time vary. The Cyrillic names and the quotes and line breaks in the
// plan text also test that text is stored unchanged.
inline RunRecord sample_run(const std::string& id, const char* started) {
    RunRecord run;
    run.run_id = id;
    run.station = "Стенд 2";
    run.operator_name = "Иванова";
    run.plan_name = "DN15, class 1";
    run.plan_text = "name = \"DN15, class 1\"\nmethod = \"standing\"\n";
    run.method = "standing";
    run.decision_rule = "guarded";
    run.register_name = "total";
    run.reference = "/dev/ttyUSB9@1:1";
    run.program_version = "0.1.0";
    run.started_at = at(started);
    return run;
}

// The volumes agree with the error: for a flow of 1200 and an error of 0.8, the mean flow is 1188
// and the meter shows 20.16 against 20. The verdict is a pass whatever the error, so a caller
// wanting another must set it.
inline PointResult passed(int meter_no, double flow, double error, double uncertainty) {
    PointResult r;
    r.meter_no = meter_no;
    r.nominal_flow_l_h = flow;
    r.mpe_percent = 1.0;
    r.mean_flow_l_h = flow * 0.99;
    r.v_ref_l = 20.0;
    r.v_meter_l = 20.0 * (1 + error / 100);
    r.error_percent = error;
    r.uncertainty_percent = uncertainty;
    r.verdict = Verdict::Pass;
    return r;
}

// Plain SQL on a store file, to look at what the interface does not show.
class RawDatabase {
  public:
    explicit RawDatabase(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
    }
    ~RawDatabase() { sqlite3_close_v2(db_); }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    void execute(const std::string& sql) {
        char* message = nullptr;
        // SQLite allocates the message, so it is copied and then freed before the throw.
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(sql + ": " + text);
        }
    }
    // The first column of the first row, as text ("" for none).
    std::string value(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        std::string result;
        // A NULL column gives a null pointer and so reads as "", the same as no row.
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // Finalizing frees the column text, so the result has to be copied before this.
        sqlite3_finalize(statement);
        return result;
    }

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace qvt::results::testing

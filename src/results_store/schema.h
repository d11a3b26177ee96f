// The results store's tables, defined once, in the SQL that SQLite and PostgreSQL both take
// (TEXT, INTEGER, DOUBLE PRECISION, CHECK, keys): docs/results-store.md describes them. The
// schema of a version is that of version 1 and the migrations up to it; the few words in
// which the two dialects differ are in a small table of their own.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace qvt::results::schema {

// The version this program makes, migrates to, and reads.
inline constexpr int kVersion = 2;

// What SQLite and PostgreSQL say differently, named in the statements as {word}.
struct DialectWords {
    // A number key made by the database, rising with each row and never used again.
    std::string_view rising_key;
};
inline constexpr DialectWords kSQLiteWords{"INTEGER PRIMARY KEY AUTOINCREMENT"};
inline constexpr DialectWords kPostgreSQLWords{"BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"};

// A statement with the dialect's words put in.
inline std::string in_dialect(std::string_view statement, const DialectWords& words) {
    std::string text(statement);
    const std::string_view name = "{rising_key}";
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at))
        text.replace(at, name.size(), words.rising_key);
    return text;
}

// Version 1, as it was made: run in this order on an empty database, in one transaction; the
// version row (1) follows.
inline constexpr std::array<std::string_view, 6> kVersion1Statements{{
    R"sql(CREATE TABLE schema_version (
  version INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE run (
  run_id TEXT PRIMARY KEY,
  station TEXT NOT NULL,
  operator_name TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  plan_text TEXT NOT NULL,
  method TEXT NOT NULL,
  decision_rule TEXT NOT NULL,
  register_name TEXT NOT NULL,
  reference_desc TEXT NOT NULL,
  program_version TEXT NOT NULL,
  started_utc TEXT NOT NULL,
  ended_utc TEXT,
  status TEXT NOT NULL CHECK (status IN ('open', 'finished', 'aborted')),
  end_reason TEXT NOT NULL DEFAULT '',
  CHECK ((status = 'open') = (ended_utc IS NULL))
))sql",
    R"sql(CREATE TABLE meter (
  run_id TEXT NOT NULL REFERENCES run (run_id),
  meter_no INTEGER NOT NULL CHECK (meter_no >= 1),
  serial TEXT NOT NULL,
  port TEXT NOT NULL,
  sku INTEGER NOT NULL CHECK (sku BETWEEN 0 AND 255),
  adr INTEGER NOT NULL CHECK (adr BETWEEN 0 AND 255),
  software_start TEXT NOT NULL,
  software_end TEXT,
  verdict TEXT CHECK (verdict IN ('pass', 'fail', 'inconclusive', 'void', 'no_result')),
  reason TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (run_id, meter_no)
))sql",
    R"sql(CREATE INDEX meter_by_serial ON meter (serial))sql",
    R"sql(CREATE TABLE point_result (
  run_id TEXT NOT NULL,
  meter_no INTEGER NOT NULL,
  point_index INTEGER NOT NULL CHECK (point_index >= 0),
  repeat_no INTEGER NOT NULL CHECK (repeat_no >= 1),
  nominal_flow_l_h DOUBLE PRECISION NOT NULL,
  mpe_percent DOUBLE PRECISION NOT NULL,
  mean_flow_l_h DOUBLE PRECISION,
  v_ref_l DOUBLE PRECISION,
  v_meter_l DOUBLE PRECISION,
  error_percent DOUBLE PRECISION,
  uncertainty_percent DOUBLE PRECISION,
  verdict TEXT NOT NULL CHECK (verdict IN ('pass', 'fail', 'inconclusive', 'void', 'no_result')),
  reason TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (run_id, meter_no, point_index, repeat_no),
  FOREIGN KEY (run_id, meter_no) REFERENCES meter (run_id, meter_no),
  CHECK (verdict NOT IN ('pass', 'fail', 'inconclusive') OR
         (mean_flow_l_h IS NOT NULL AND v_ref_l IS NOT NULL AND v_meter_l IS NOT NULL AND
          error_percent IS NOT NULL AND uncertainty_percent IS NOT NULL)),
  CHECK (verdict IN ('pass', 'fail', 'inconclusive') OR reason <> '')
))sql",
    R"sql(CREATE TABLE reading (
  run_id TEXT NOT NULL REFERENCES run (run_id),
  meter_no INTEGER NOT NULL CHECK (meter_no >= 0),
  point_index INTEGER NOT NULL CHECK (point_index >= 0),
  repeat_no INTEGER NOT NULL CHECK (repeat_no >= 1),
  which_reading TEXT NOT NULL,
  value_l DOUBLE PRECISION NOT NULL,
  read_utc TEXT NOT NULL,
  PRIMARY KEY (run_id, meter_no, point_index, repeat_no, which_reading)
))sql",
}};

// From version 1 to 2: the outbox, the writes a stand has still to send to the site's server,
// in the order they were made (seq). Each names its record by its keys: a run begun ('run'),
// its meters added ('meters'), one measurement of a point ('point', with its point and
// repeat), the run finished ('finish') or aborted ('abort').
inline constexpr std::array<std::string_view, 1> kMigration1To2{{
    R"sql(CREATE TABLE outbox (
  seq {rising_key},
  kind TEXT NOT NULL CHECK (kind IN ('run', 'meters', 'point', 'finish', 'abort')),
  run_id TEXT NOT NULL REFERENCES run (run_id),
  point_index INTEGER,
  repeat_no INTEGER,
  CHECK ((kind = 'point') = (point_index IS NOT NULL AND repeat_no IS NOT NULL))
))sql",
}};

// The migration from each version to the next, in order: kMigrations[0] goes from 1 to 2.
inline constexpr std::array<std::span<const std::string_view>, kVersion - 1> kMigrations{{
    kMigration1To2,
}};

}  // namespace qvt::results::schema

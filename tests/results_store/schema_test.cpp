// The store file's schema: made on an empty file, with its version, and refused with the
// reason when the file is of a newer program or not a results store at all.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "results_store/sqlite_results_store.h"
#include "schema.h"
#include "store_fixture.h"

namespace qvt::results {
namespace {

using testing::RawDatabase;
using testing::TempFolder;

TEST(ResultsSchema, IsMadeOnAnEmptyFileWithItsVersionAndAWriteAheadLog) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    std::ofstream(path).close();  // an empty file is an empty database
    SqliteResultsStore::open(path);
    RawDatabase raw(path);
    EXPECT_EQ(raw.value("SELECT version FROM schema_version"), std::to_string(kSchemaVersion));
    EXPECT_EQ(raw.value("SELECT count(*) FROM schema_version"), "1");
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                        "('run', 'meter', 'point_result', 'reading')"),
              "4");
    SqliteResultsStore::open(path);  // and is taken as it is the next time
    EXPECT_EQ(raw.value("SELECT count(*) FROM schema_version"), "1");
}

TEST(ResultsSchema, RefusesAFileItCannotKeepResultsIn) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        StoreAccess access;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a newer schema",
         [](const std::string& path) {
             SqliteResultsStore::open(path);
             RawDatabase(path).execute("UPDATE schema_version SET version = " +
                                       std::to_string(kSchemaVersion + 1));
         },
         StoreAccess::Write,
         "its schema version is " + std::to_string(kSchemaVersion + 1) +
             ", newer than this program knows (" + std::to_string(kSchemaVersion) +
             "): use a newer program"},
        {"a newer schema, for its history",
         [](const std::string& path) {
             SqliteResultsStore::open(path);
             RawDatabase(path).execute("UPDATE schema_version SET version = 99");
         },
         StoreAccess::History, "its schema version is 99, newer"},
        {"a database of something else",
         [](const std::string& path) { RawDatabase(path).execute("CREATE TABLE photos (x)"); },
         StoreAccess::Write, "it is not a results store (it holds other tables)"},
        {"a file that is no database",
         [](const std::string& path) { std::ofstream(path) << std::string(4096, 'x'); },
         StoreAccess::Write, "it cannot be read: file is not a database"},
        {"no file, for its history", [](const std::string&) {}, StoreAccess::History,
         "it cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder.file("results.sqlite");
        c.make(path);
        try {
            SqliteResultsStore::open(path, c.access);
            ADD_FAILURE() << "opened";
        } catch (const StoreError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("results store " + path + ": "), std::string::npos) << text;
            EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        }
    }

    // A database of another program's is left as it was: not even its journal is changed.
    TempFolder folder;
    const std::string path = folder.file("photos.sqlite");
    RawDatabase(path).execute("CREATE TABLE photos (x)");
    EXPECT_THROW(SqliteResultsStore::open(path), StoreError);
    EXPECT_EQ(RawDatabase(path).value("PRAGMA journal_mode"), "delete");
}

// A file of version 1, made with version 1's own statements, holding a finished run.
void make_version_1_file(const std::string& path) {
    RawDatabase raw(path);
    raw.execute("BEGIN");
    for (const auto statement : schema::kVersion1Statements) raw.execute(std::string(statement));
    raw.execute("INSERT INTO schema_version (version) VALUES (1)");
    raw.execute(
        "INSERT INTO run VALUES ('run-1', 'Stand 1', 'Ivanova', 'DN15', 'name = \"DN15\"', "
        "'standing', 'simple', 'total', 'typed', '0.1.0', '2026-01-05T10:00:00.000Z', "
        "'2026-01-05T10:30:00.000Z', 'finished', '')");
    raw.execute(
        "INSERT INTO meter VALUES ('run-1', 1, 'A-100', '/dev/ttyUSB0', 1, 1, '2.14', "
        "'2.14', 'pass', '')");
    raw.execute(
        "INSERT INTO point_result VALUES ('run-1', 1, 0, 1, 1200, 1, 1190, 20, 20.1, 0.5, "
        "0.12, 'pass', '')");
    raw.execute(
        "INSERT INTO reading VALUES ('run-1', 0, 0, 1, 'start', 10.5, "
        "'2026-01-05T10:01:00.000Z')");
    raw.execute("COMMIT");
}

TEST(ResultsSchema, AVersion1FileIsMigratedWithItsDataKept) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    make_version_1_file(path);

    // Its history is read as it is, and the file is left at version 1.
    {
        const auto reader = SqliteResultsStore::open(path, StoreAccess::History);
        ASSERT_EQ(reader->history("A-100").size(), 1u);
        EXPECT_EQ(reader->unsent_count(), 0u);
        EXPECT_FALSE(reader->next_unsent().has_value());
    }
    EXPECT_EQ(RawDatabase(path).value("SELECT version FROM schema_version"), "1");

    const auto store = SqliteResultsStore::open(path, StoreAccess::Write, Forwarding::On);
    RawDatabase raw(path);
    EXPECT_EQ(raw.value("SELECT version FROM schema_version"), "2");
    EXPECT_EQ(raw.value("SELECT count(*) FROM schema_version"), "1");
    EXPECT_EQ(raw.value("SELECT count(*) FROM outbox"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM reading"), "1");
    const auto history = store->history("A-100");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].run.status, RunStatus::Finished);
    EXPECT_EQ(history[0].meter.verdict, Verdict::Pass);
    ASSERT_EQ(history[0].points.size(), 1u);
    EXPECT_EQ(history[0].points[0].result.error_percent, 0.5);
    // What was stored before stays unnoted; what is written now is noted.
    store->begin_run(testing::sample_run("run-2", "2026-02-01T08:00:00.000Z"));
    EXPECT_EQ(store->unsent_count(), 1u);
}

// A version-1 file migrated by a writer that is killed half-way is either of version 1 or
// of version 2, whole: the migration is one transaction.
TEST(ResultsSchema, AMigrationThatFailsLeavesVersion1AsItWas) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    make_version_1_file(path);
    // A table in the way of the migration: it fails after its first statements would run.
    RawDatabase(path).execute("CREATE VIEW outbox AS SELECT 1 AS seq");
    EXPECT_THROW(SqliteResultsStore::open(path), StoreError);
    RawDatabase raw(path);
    EXPECT_EQ(raw.value("SELECT version FROM schema_version"), "1");
    EXPECT_EQ(raw.value("SELECT count(*) FROM run"), "1");
}

}  // namespace
}  // namespace qvt::results

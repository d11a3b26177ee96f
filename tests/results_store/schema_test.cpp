// The store file's schema: made on an empty file, with its version, and refused with the
// reason when the file is of a newer program or not a results store at all.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "results_store/sqlite_results_store.h"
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

}  // namespace
}  // namespace qvt::results

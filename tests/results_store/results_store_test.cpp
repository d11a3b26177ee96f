// The SQLite results store: what every store promises (store_behaviour_test.cpp) on a file of
// its own per test, and what is the file's own: one writer per file, runs left open aborted
// (and shown so by a reader once no writer holds the file), folders made only when asked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "results_store/sqlite_results_store.h"
#include "store_behaviour.h"
#include "store_fixture.h"
#include "store_lock.h"

namespace qvt::results {

namespace testing {

namespace {

// A file in a folder of its own, in a folder that does not exist yet (made when missing, as
// the default store's is).
class SqlitePlace final : public StorePlace {
  public:
    std::unique_ptr<ResultsStore> open() override {
        return SqliteResultsStore::open(path_, StoreAccess::Write, Forwarding::Off,
                                        Folders::MakeMissing);
    }
    std::unique_ptr<ResultsStore> open_again() override {
        return SqliteResultsStore::open(path_, StoreAccess::History);
    }
    std::string value(const std::string& sql) override { return RawDatabase(path_).value(sql); }

  private:
    TempFolder folder_;
    std::string path_ = folder_.file("sub/folder/results.sqlite");
};

StoreKind sqlite_kind() {
    return {"Sqlite", [] { return std::optional<std::string>(); },
            [] { return std::make_unique<SqlitePlace>(); }};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreBehaviour, ::testing::Values(sqlite_kind()),
                         [](const auto& info) { return info.param.name; });

}  // namespace testing

namespace {

using testing::at;
using testing::meter;
using testing::passed;
using testing::RawDatabase;
using testing::sample_run;
using testing::TempFolder;

// Where the stand wrote a meter's certificate: noted beside its results, given back with the
// meter's history (to a reader too), and no table added to the schema a server shares.
TEST(SqliteResultsStore, TheHistoryGivesTheCertificateFilesTheStandNoted) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    {
        const auto writer = SqliteResultsStore::open(path);
        writer->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
        writer->add_meters("run-1", {meter(1, "A-100", 1), meter(2, "B-200", 2)});
        writer->note_certificate("run-1", 2, "/home/op/Сертификаты/B-200_2026.html");
        writer->note_certificate("run-1", 2, "/home/op/Сертификаты/B-200_2026.html");  // again
        EXPECT_THROW(writer->note_certificate("no-such-run", 1, "/x.html"), StoreError);
        const auto own = writer->history("B-200");
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own[0].certificates,
                  std::vector<std::string>{"/home/op/Сертификаты/B-200_2026.html"});
        EXPECT_TRUE(writer->history("A-100").at(0).certificates.empty());
    }
    const auto reader = SqliteResultsStore::open(path, StoreAccess::History);
    EXPECT_EQ(reader->history("B-200").at(0).certificates.size(), 1u);
    EXPECT_EQ(RawDatabase(path).value("SELECT max(version) FROM schema_version"),
              std::to_string(kSchemaVersion));
}

TEST(SqliteResultsStore, OneProgramWritesAFileAndOthersReadItsHistory) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    const auto writer = SqliteResultsStore::open(path);
    writer->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
    writer->add_meters("run-1", {meter(1, "A-100", 1)});

    try {
        SqliteResultsStore::open(path);
        ADD_FAILURE() << "a second writer was let in";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("in use by another program"), std::string::npos)
            << e.what();
    }

    // A reader beside the writer sees the open run as open, and leaves it so.
    const auto reader = SqliteResultsStore::open(path, StoreAccess::History);
    EXPECT_TRUE(reader->runs_aborted_at_open().empty());
    ASSERT_EQ(reader->history("A-100").size(), 1u);
    EXPECT_EQ(reader->history("A-100")[0].run.status, RunStatus::Open);
    EXPECT_THROW(reader->abort_run("run-1", at("2026-03-01T09:00:00.000Z"), "no"), StoreError);
    writer->store_point("run-1", {0, 1, {passed(1, 1200, 0.5, 0.1)}, {}});
    EXPECT_EQ(reader->history("A-100")[0].points.size(), 1u);
}

TEST(SqliteResultsStore, ARunLeftOpenIsFoundAbortedAtTheNextOpening) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    {
        const auto store = SqliteResultsStore::open(path);
        store->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
        store->add_meters("run-1", {meter(1, "A-100", 1)});
        store->store_point("run-1", {0,
                                     1,
                                     {passed(1, 1200, 0.5, 0.1)},
                                     {{1, "start", 1.0, at("2026-03-01T08:01:00.000Z")},
                                      {1, "end", 21.0, at("2026-03-01T08:03:00.000Z")}}});
        store->begin_run(sample_run("run-2", "2026-03-01T10:00:00.000Z"));
        store->add_meters("run-2", {meter(1, "A-100", 1)});
        // Closed without finishing either, as a kill leaves them.
    }
    const auto store = SqliteResultsStore::open(path);
    EXPECT_EQ(store->runs_aborted_at_open(), (std::vector<std::string>{"run-1", "run-2"}));
    const auto history = store->history("A-100");
    ASSERT_EQ(history.size(), 2u);
    for (const HistoryEntry& entry : history) {
        EXPECT_EQ(entry.run.status, RunStatus::Aborted);
        EXPECT_EQ(entry.run.end_reason, SqliteResultsStore::kLeftOpenReason);
    }
    // Its end is when it was last heard of: its last reading, or else its start.
    EXPECT_EQ(history[0].run.ended_at, at("2026-03-01T08:03:00.000Z"));
    EXPECT_EQ(history[1].run.ended_at, at("2026-03-01T10:00:00.000Z"));
    EXPECT_EQ(history[0].points.size(), 1u);
    EXPECT_TRUE(
        SqliteResultsStore::open(path, StoreAccess::History)->runs_aborted_at_open().empty());
}

TEST(SqliteResultsStore, MakesAMissingFolderOnlyWhenAsked) {
    struct Case {
        const char* what;
        const char* file;  // in the test's folder
        Folders folders;
        const char* refused;  // the reason's text, or nullptr when it is opened
    };
    const std::vector<Case> cases{
        {"a folder that is there", "results.sqlite", Folders::MustExist, nullptr},
        {"a missing folder, made", "a/b/results.sqlite", Folders::MakeMissing, nullptr},
        {"a missing folder", "a/b/results.sqlite", Folders::MustExist, "the folder "},
        {"a file where the folder would be", "plain/results.sqlite", Folders::MustExist,
         " is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        std::ofstream(folder.file("plain")).close();
        const std::string path = folder.file(c.file);
        const auto parent = std::filesystem::path(path).parent_path();
        if (!c.refused) {
            EXPECT_NO_THROW(
                SqliteResultsStore::open(path, StoreAccess::Write, Forwarding::Off, c.folders));
            EXPECT_TRUE(std::filesystem::exists(path));
            continue;
        }
        try {
            SqliteResultsStore::open(path, StoreAccess::Write, Forwarding::Off, c.folders);
            ADD_FAILURE() << "opened";
        } catch (const StoreError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(c.refused), std::string::npos) << text;
            EXPECT_NE(text.find(parent.string()), std::string::npos) << text;
        }
        EXPECT_FALSE(std::filesystem::is_directory(parent));
        EXPECT_FALSE(std::filesystem::exists(folder.file("a")));
    }
}

// A reader looks at the writer's lock without waiting and without making it; readers share it.
TEST(StoreLock, AReaderFindsWhetherAWriterHoldsIt) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite.lock");
    EXPECT_EQ(WriterProbe(path).found(), WriterProbe::Found::NoLockFile);
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        const StoreLock writer(path);
        EXPECT_EQ(WriterProbe(path).found(), WriterProbe::Found::Writer);
    }
    const WriterProbe reader(path);
    EXPECT_EQ(reader.found(), WriterProbe::Found::NoWriter);
    EXPECT_EQ(WriterProbe(path).found(), WriterProbe::Found::NoWriter);
}

// A writer that starts while a reader holds the lock for a moment waits for it, rather than
// calling the store in use.
TEST(StoreLock, AWriterWaitsForAReadersMoment) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    SqliteResultsStore::open(path);  // the lock file is there
    std::optional<WriterProbe> reader(std::in_place, path + ".lock");
    ASSERT_EQ(reader->found(), WriterProbe::Found::NoWriter);
    std::thread done_reading([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reader.reset();
    });
    EXPECT_NO_THROW(SqliteResultsStore::open(path));
    done_reading.join();
}

// A run whose program is gone is shown aborted by a reader at once, though the file keeps it
// open until the next writer; a writer's open run is shown open. (kill_test.cpp: a writer
// killed in another process.)
TEST(SqliteResultsStore, AHistoryShowsARunLeftOpenAbortedOnceNoWriterHoldsTheStore) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    auto writer = SqliteResultsStore::open(path);
    writer->begin_run(sample_run("run-1", "2026-03-01T08:00:00.000Z"));
    writer->add_meters("run-1", {meter(1, "A-100", 1)});
    writer->store_point(
        "run-1",
        {0, 1, {passed(1, 1200, 0.5, 0.1)}, {{1, "end", 21.0, at("2026-03-01T08:03:00.000Z")}}});
    const auto reader = SqliteResultsStore::open(path, StoreAccess::History);
    ASSERT_EQ(reader->history("A-100").size(), 1u);
    EXPECT_EQ(reader->history("A-100")[0].run.status, RunStatus::Open);

    writer.reset();  // its lock let go, as when its program ends
    const auto seen_aborted = [&] {
        const auto history = reader->history("A-100");
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].run.status, RunStatus::Aborted);
        EXPECT_EQ(history[0].run.end_reason, SqliteResultsStore::kLeftOpenReason);
        EXPECT_FALSE(history[0].run.ended_at) << "a reader does not know when it ended";
        EXPECT_FALSE(history[0].meter.verdict);
        EXPECT_EQ(history[0].points.size(), 1u);
    };
    seen_aborted();
    // Nothing written: the file keeps the run open.
    RawDatabase raw(path);
    EXPECT_EQ(raw.value("SELECT status || '|' || coalesce(ended_utc, '') FROM run"), "open|");

    // A copy without its lock file (a backup): no writer either, and the reader makes no lock.
    std::filesystem::remove(path + ".lock");
    seen_aborted();
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));

    // The next writer marks it aborted in the file, ending it when it was last heard of.
    const auto next = SqliteResultsStore::open(path);
    EXPECT_EQ(next->runs_aborted_at_open(), std::vector<std::string>{"run-1"});
    EXPECT_EQ(reader->history("A-100")[0].run.ended_at, at("2026-03-01T08:03:00.000Z"));
}

}  // namespace
}  // namespace qvt::results

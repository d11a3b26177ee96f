// A writer killed at any moment leaves whole point results only, and its run is found
// aborted at the next opening: a child process stores points in a loop and is killed. A reader
// shows a killed writer's run aborted at once, and a live one's open.
#include <gtest/gtest.h>

#include <string>

#include "results_store/sqlite_results_store.h"
#include "store_fixture.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace qvt::results {
namespace {

using testing::at;
using testing::passed;
using testing::RawDatabase;
using testing::TempFolder;

// Shared by the child that writes and the parent that checks: each stored point must carry this
// many results.
constexpr int kMeters = 3;
// With 3 meters that is 2 * (3 + 1) = 8 readings a point, matching the child's loop from number 0
// to kMeters.
constexpr int kReadingsPerPoint = 2 * (kMeters + 1);  // start and end of each and the reference

#ifdef _WIN32

TEST(KilledWriter, LeavesWholeResultsOnly) {
    // Reported as skipped under the same test name, so the missing check shows in the results on
    // Windows.
    GTEST_SKIP() << "killing a writer half-way needs fork() and SIGKILL, which Windows does not "
                    "have; the test runs on Linux (the store's transactions are SQLite's on both)";
}

TEST(KilledWriter, ItsRunIsShownAbortedAtOnce) {
    GTEST_SKIP() << "needs fork() and SIGKILL; on Windows the reader's look at the lock is tested "
                    "in one process (results_store_test.cpp)";
}

#else

// The child: begins a run and stores points until it is killed.
[[noreturn]] void write_until_killed(const std::string& path) {
    // Nothing may be thrown out of here: the child is a fork of the test process and would carry
    // on running the tests in it.
    try {
        const auto store = SqliteResultsStore::open(path);
        store->begin_run(testing::sample_run("killed-run", "2026-03-01T08:00:00.000Z"));
        std::vector<MeterRecord> meters;
        for (int no = 1; no <= kMeters; ++no) {
            MeterRecord m;
            m.meter_no = no;
            m.serial = "K-" + std::to_string(no);
            m.port = "/dev/ttyUSB0";
            m.adr = static_cast<std::uint8_t>(no);
            m.software_version_start = "2.14";
            meters.push_back(m);
        }
        store->add_meters("killed-run", meters);
        // No end condition: indexes run 0, 1, 2 and so on until the kill, which is why the parent
        // can expect the highest index to be the number of points less one.
        for (int point = 0;; ++point) {
            PointRecord record{point, 1, {}, {}};
            const TimePoint time = at("2026-03-01T08:00:00.000Z") + std::chrono::seconds(point);
            // Number 0 is the reference: it gets a start and an end reading but no result.
            for (int no = 0; no <= kMeters; ++no) {
                if (no > 0) record.results.push_back(passed(no, 1200, 0.1 * no, 0.1));
                record.readings.push_back({no, "start", 10.0 * point, time});
                record.readings.push_back({no, "end", 10.0 * point + 9.5, time});
            }
            store->store_point("killed-run", record);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the writer failed: %s\n", e.what());
    }
    // Reached only after an exception. _Exit skips the exit handlers and static destructors the
    // child inherited from the test process.
    std::_Exit(2);
}

TEST(KilledWriter, LeavesWholeResultsOnly) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    // fork() copies unflushed stdio buffers, so text still in them could come out twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_until_killed(path);

    // Killed once it has stored some points, while it is storing more.
    int stored = 0;
    // At least 30 s of waiting (3000 times 10 ms), cut short as soon as a reader sees 20 points.
    for (int wait = 0; wait < 3000 && stored < 20; ++wait) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs and its pid once it has ended, so a
        // failed writer is noticed at once, not after the whole wait.
        if (waitpid(child, &status, WNOHANG) == child) FAIL() << "the writer ended by itself";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        try {
            const auto reader = SqliteResultsStore::open(path, StoreAccess::History);
            const auto history = reader->history("K-1");
            // Each point holds one result for K-1, so the entries in its history count the stored
            // points.
            stored = history.empty() ? 0 : static_cast<int>(history[0].points.size());
        } catch (const StoreError&) {
            // Not made yet.
        }
    }
    // Lets the writer go on past the last count, so that the kill is not tied to the moment of a
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells the kill from a writer that failed and left with exit code 2.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // Checked only after the child is killed and reaped, so a failure here leaves no writer
    // running.
    ASSERT_GE(stored, 20) << "the writer stored too little in 30 s";

    // This opening is what marks the left-over run aborted; the History openings above do not
    // change it.
    const auto store = SqliteResultsStore::open(path);
    EXPECT_EQ(store->runs_aborted_at_open(), std::vector<std::string>{"killed-run"});

    // Every point that is there is there whole: all its meters' results and all its readings,
    // and the points are those from the first on, without a gap.
    RawDatabase raw(path);
    // The base for the counts below: 25 points, say, must come with 75 results, 200 readings and a
    // highest index of 24.
    const int points = std::stoi(raw.value("SELECT count(DISTINCT point_index) FROM point_result"));
    // May exceed the last count, since the writer kept storing until the kill.
    EXPECT_GE(points, stored);
    EXPECT_EQ(raw.value("SELECT count(*) FROM point_result"), std::to_string(points * kMeters));
    EXPECT_EQ(raw.value("SELECT count(*) FROM reading"),
              std::to_string(points * kReadingsPerPoint));
    EXPECT_EQ(raw.value("SELECT max(point_index) FROM point_result"), std::to_string(points - 1));
    // Readings of a point that has no results would make this count the larger one.
    EXPECT_EQ(raw.value("SELECT count(DISTINCT point_index) FROM reading"), std::to_string(points));
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");

    for (int no = 1; no <= kMeters; ++no) {
        const auto history = store->history("K-" + std::to_string(no));
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].run.status, RunStatus::Aborted);
        EXPECT_EQ(history[0].run.end_reason, SqliteResultsStore::kLeftOpenReason);
        EXPECT_EQ(static_cast<int>(history[0].points.size()), points);
    }
}

// The child: begins a run, stores a point, says so on `ready`, and waits to be killed.
[[noreturn]] void write_and_wait(const std::string& path, int ready) {
    try {
        const auto store = SqliteResultsStore::open(path);
        store->begin_run(testing::sample_run("waiting-run", "2026-03-01T08:00:00.000Z"));
        MeterRecord m;
        m.meter_no = 1;
        m.serial = "W-1";
        m.software_version_start = "2.14";
        store->add_meters("waiting-run", {m});
        store->store_point("waiting-run", {0, 1, {passed(1, 1200, 0.2, 0.1)}, {}});
        // Sent only after store_point() has returned, so the byte means that the point is stored.
        // The store stays open during the pause; a failed write falls through to the exit.
        if (::write(ready, "+", 1) == 1)
            for (;;) pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the writer failed: %s\n", e.what());
    }
    std::_Exit(2);
}

TEST(KilledWriter, ItsRunIsShownAbortedAtOnce) {
    TempFolder folder;
    const std::string path = folder.file("results.sqlite");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        write_and_wait(path, ready[1]);
    }
    // With the parent's copy of the write end closed, a child that dies early ends the pipe:
    // poll() returns, read() gives 0, and the test fails without waiting 30 s.
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    const bool started = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the writer did not store its point within 30 s";
    }

    // Opened before the kill and used again after it: the run's status must be worked out at each
    // history() call, not once at opening.
    const auto reader = SqliteResultsStore::open(path, StoreAccess::History);
    ASSERT_EQ(reader->history("W-1").size(), 1u);
    EXPECT_EQ(reader->history("W-1")[0].run.status, RunStatus::Open) << "its writer is running";

    kill(child, SIGKILL);
    int status = 0;
    // Reaping the child makes sure that it is gone before the reader looks again.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const auto history = reader->history("W-1");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].run.status, RunStatus::Aborted);
    EXPECT_EQ(history[0].run.end_reason, SqliteResultsStore::kLeftOpenReason);
    // The reader knows that the writer is gone but not when it ended, so no end time is shown.
    EXPECT_FALSE(history[0].run.ended_at);
    EXPECT_EQ(history[0].points.size(), 1u);
    // The raw row still says open: a reader shows the run as aborted without storing that.
    EXPECT_EQ(RawDatabase(path).value("SELECT status FROM run"), "open") << "a reader wrote";
}

#endif

}  // namespace
}  // namespace qvt::results

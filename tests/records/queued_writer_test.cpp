// Records handed to a writer thread: in order to a file, never waited for by the one who
// hands them over, and given up on a second after a stop when nobody reads the pipe.
#include "records/queued_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qvt::poll;
using Clock = std::chrono::steady_clock;

class QueuedWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/qvt-queued-writer.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        for (const char* f : {"/records", "/fifo"}) unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }
    std::string read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Opens the FIFO as a reader that never reads and fills it; the descriptor, or -1.
    static int full_pipe(const std::string& fifo) {
        const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        const std::string filler(4096, '.');
        while (held >= 0 && write(held, filler.data(), filler.size()) > 0) {
        }
        return held;
    }

    std::string dir_;
};

TEST_F(QueuedWriterTest, EveryRecordInOrderFromSeveralThreads) {
    const std::string path = dir_ + "/records";
    QueuedWriter writer(std::make_unique<RecordWriter>(path),
                        [](const std::string& failure) { ADD_FAILURE() << failure; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < 200; ++i) {
                EXPECT_TRUE(writer.write(std::to_string(t) + ":" + std::to_string(i) + "\n"));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(writer.finish(), "");
    EXPECT_FALSE(writer.write("late\n"));  // after the finish nothing more is taken

    // Each thread's records in the order it handed them over, none torn.
    std::istringstream lines(read(path));
    std::vector<int> next(3, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        const int t = std::stoi(line.substr(0, 1));
        EXPECT_EQ(line.substr(2), std::to_string(next[t]++));
        ++count;
    }
    EXPECT_EQ(count, 600);
}

TEST_F(QueuedWriterTest, APipeNobodyReadsIsGivenUpOnAfterTheStop) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that never reads, the pipe full from the start.
    const int held = full_pipe(fifo);
    ASSERT_GE(held, 0);
    std::string reported;
    QueuedWriter writer(std::make_unique<RecordWriter>(fifo),
                        [&reported](const std::string& failure) { reported = failure; });
    // Handing records over never waits for the pipe.
    const auto handed = Clock::now();
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(writer.write("a record\n"));
    EXPECT_LT(Clock::now() - handed, std::chrono::milliseconds(500));

    std::stop_source stop;
    stop.request_stop();
    const auto stopped = Clock::now();
    EXPECT_EQ(writer.finish(stop.get_token(), std::chrono::milliseconds(200)),
              "cannot write " + fifo + ": the write was blocked when the run was stopped");
    EXPECT_LT(Clock::now() - stopped, std::chrono::milliseconds(1000));
    // The owner said it; the thread given up on says nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reported, "");
    close(held);
}

TEST_F(QueuedWriterTest, AnOutputThatDoesNotKeepUpIsAFailure) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int held = full_pipe(fifo);
    ASSERT_GE(held, 0);
    std::string reported;
    QueuedWriter writer(
        std::make_unique<RecordWriter>(fifo),
        [&reported](const std::string& failure) { reported = failure; }, 1000);
    // The first record is under way (blocked in the full pipe) before the rest pile up.
    EXPECT_TRUE(writer.write("a record\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool taken = true;
    for (int i = 0; i < 200 && taken; ++i) taken = writer.write("a record\n");
    EXPECT_FALSE(taken);
    EXPECT_EQ(reported, "cannot write " + fifo + ": the output does not keep up with the records");
    // The blocked write is given up on: the finish does not wait for the pipe.
    EXPECT_EQ(writer.finish(), reported);
    close(held);
}

}  // namespace

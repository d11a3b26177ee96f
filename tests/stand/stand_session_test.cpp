// A stand's session as a window or another tool runs it: through the library, with its own
// stop and an operator of its own, twice in one process; the second run knows nothing of how
// the first one ended.
#include "stand/stand_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/answering_link.h"

namespace {

using namespace qvt;
using namespace qvt::poll;
using std::chrono::milliseconds;

// Keeps what the operator is told.
class Told : public StandOperator {
  public:
    void message(const std::string& text) override { messages.push_back(text); }
    void port_failed(const std::string& port, bool last) override {
        failed_ports.push_back(port + (last ? " (last)" : ""));
    }
    void summary(const std::string& table) override { summaries.push_back(table); }
    void scan_progress(std::size_t, std::size_t, std::size_t, milliseconds) override {}

    std::vector<std::string> messages;
    std::vector<std::string> failed_ports;
    std::vector<std::string> summaries;
};

// A meter on every port that counts the requests written to it.
class CountedLink : public AnsweringLink {
  public:
    CountedLink(std::atomic<int>& writes, std::optional<int> fail_after)
        : AnsweringLink(fail_after), writes_(writes) {}
    void write_all(std::span<const std::uint8_t> request) override {
        ++writes_;
        AnsweringLink::write_all(request);
    }

  private:
    std::atomic<int>& writes_;
};

std::string file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class StandSession : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("stand-session-test-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Ports A and B answer (B fails after two requests); C cannot be opened.
    PortOpener opener() {
        return [this](const std::string& port) -> std::unique_ptr<PollLink> {
            if (port == "C") {
                throw PortError(std::make_error_code(std::errc::permission_denied),
                                "Permission denied", PortStep::open);
            }
            return std::make_unique<CountedLink>(
                writes_, port == "B" ? std::optional<int>(2) : std::nullopt);
        };
    }

    StandConfig config(std::vector<DeviceSpec> devices) const {
        StandConfig c;
        c.program = "stand-test 1";
        c.plan.port = devices.front().port;
        c.plan.devices = std::move(devices);
        c.plan.services = {100};
        c.plan.interval = milliseconds(0);
        c.line.reply_window = milliseconds(20);
        c.records.format = Format::csv;
        return c;
    }

    std::filesystem::path dir_;
    std::atomic<int> writes_{0};
};

TEST_F(StandSession, TwoRunsInOneProcessEachWithItsOwnStopFilesAndVerdict) {
    // The first: a judged stand of three ports until its stop, with a summary and a report.
    StandConfig first = config({{"A", 1, 1}, {"A", 1, 2}, {"B", 2, 1}, {"C", 3, 1}});
    first.plan.count = 1'000'000;
    first.records.path = (dir_ / "first.csv").string();
    first.summary = (dir_ / "first.json").string();
    first.summary_format = SummaryFormat::json;
    first.report = (dir_ / "first.html").string();
    first.judged = true;
    std::stop_source first_stop;
    std::thread stopper([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (writes_ < 12 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        first_stop.request_stop();
    });
    Told told;
    const StandSessionResult stopped =
        run_stand_session(first, first_stop.get_token(), told, opener());
    stopper.join();

    EXPECT_TRUE(stopped.started);
    EXPECT_TRUE(stopped.cut_short());
    EXPECT_FALSE(stopped.good());
    EXPECT_FALSE(stopped.output_failed || stopped.files_failed);
    EXPECT_EQ(stopped.verdict.word, "FAIL");  // C could not be opened, B failed
    ASSERT_FALSE(told.messages.empty());
    EXPECT_EQ(told.messages.front(), "cannot open C: Permission denied");
    EXPECT_EQ(told.failed_ports, std::vector<std::string>{"B"});
    ASSERT_EQ(told.summaries.size(), 1u);
    EXPECT_NE(told.summaries[0].find("C 3:1: FAIL: cannot open C: Permission denied"),
              std::string::npos)
        << told.summaries[0];
    const auto records = lines_of(file(dir_ / "first.csv"));
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records.size() - 1, stopped.polled.total.cycles);
    EXPECT_NE(file(dir_ / "first.json").find("\"interrupted\":true"), std::string::npos);
    EXPECT_NE(file(dir_ / "first.html").find("cannot open C: Permission denied"),
              std::string::npos);

    // The second, in the same process: its own stop, never asked, so it runs to its count;
    // one device, not judged: no table, and good when every cycle decoded.
    StandConfig second = config({{"A", 1, 1}});
    second.plan.count = 3;
    second.records.path = (dir_ / "second.csv").string();
    Told told_again;
    const StandSessionResult whole =
        run_stand_session(second, std::stop_source().get_token(), told_again, opener());
    EXPECT_TRUE(whole.started);
    EXPECT_FALSE(whole.cut_short());
    EXPECT_TRUE(whole.all_decoded());
    EXPECT_TRUE(whole.good());
    EXPECT_EQ(whole.polled.total.cycles, 3u);
    EXPECT_TRUE(told_again.messages.empty());
    EXPECT_TRUE(told_again.summaries.empty());
    EXPECT_EQ(lines_of(file(dir_ / "second.csv")).size(), 4u);  // the header and three rows
}

// What cannot be used at the start is said, and nothing is polled.
TEST_F(StandSession, RefusesToStartWhenNoPortOrNoOutputCanBeUsed) {
    Told told;
    const StandSessionResult no_port = run_stand_session(config({{"C", 1, 1}}), {}, told, opener());
    EXPECT_FALSE(no_port.started);
    EXPECT_EQ(told.messages.at(0), "cannot open C: Permission denied");

    StandConfig unwritable = config({{"A", 1, 1}});
    unwritable.records.path = (dir_ / "missing" / "run.csv").string();
    Told told_again;
    const int before = writes_;
    EXPECT_FALSE(run_stand_session(unwritable, {}, told_again, opener()).started);
    ASSERT_EQ(told_again.messages.size(), 1u);
    EXPECT_EQ(told_again.messages[0].rfind("cannot write ", 0), 0u) << told_again.messages[0];
    EXPECT_EQ(writes_, before);
}

}  // namespace

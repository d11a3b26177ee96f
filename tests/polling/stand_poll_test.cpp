// A run over several ports on the real clock, each port on a thread of its own: ports that
// answer, one that fails half way, one that could not be opened, and a stop from another
// thread. Built under ThreadSanitizer by scripts/test.sh.
#include "polling/stand_poll.h"

#include "support/answering_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qvt;
using namespace qvt::poll;
using std::chrono::milliseconds;

// Takes the records as the run hands them over; a second call while one is under way would
// be a fault of the run.
class CountingSink : public RecordSink {
  public:
    void record(const CycleRecord& record) override {
        EXPECT_EQ(inside_.fetch_add(1), 0) << "two records at once";
        per_device[record.port + " " + record.device].push_back(record.outcome);
        if (record.outcome == Outcome::port_error) errors[record.port] = record.send_error;
        ++records;
        inside_.fetch_sub(1);
    }
    void message(const std::string&) override {}
    void warning(const std::string& text) override { warnings.push_back(text); }

    std::map<std::string, std::vector<Outcome>> per_device;
    std::map<std::string, std::string> errors;
    std::vector<std::string> warnings;
    std::atomic<int> records{0};

  private:
    std::atomic<int> inside_{0};
};

TEST(StandPoll, PortsRunTogetherAFailingPortEndsAloneAndAStopEndsTheRest) {
    PollPlan plan;
    plan.devices = {{"A", 1, 1}, {"A", 1, 2}, {"B", 2, 1}, {"C", 3, 1}, {"D", 4, 1}};
    plan.services = {100};
    plan.interval = milliseconds(0);
    plan.count = 1'000'000;  // a stop ends the run short of its plan

    std::vector<PortStart> ports(4);
    ports[0] = {"A", std::make_unique<AnsweringLink>(), {}};
    ports[1] = {"B", std::make_unique<AnsweringLink>(), {}};
    ports[2] = {"C", std::make_unique<AnsweringLink>(2), {}};
    OpenFailure absent;
    absent.code = std::make_error_code(std::errc::no_such_file_or_directory);
    absent.system_text = "No such file or directory";
    ports[3] = {"D", nullptr, absent};

    std::stop_source stop;
    PollerEnvironment env;
    env.clock = real_clock(stop.get_token());
    env.timing.reply_window = milliseconds(10);
    env.timing.read_every = milliseconds(2);
    env.timing.settle = milliseconds(0);
    env.timing.settle_limit = milliseconds(0);
    env.open_port = [](const std::string&) -> std::unique_ptr<PollLink> {
        throw PortError(std::make_error_code(std::errc::no_such_file_or_directory),
                        "No such file or directory");
    };

    CountingSink sink;
    std::thread stopper([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (sink.records < 30 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        stop.request_stop();
    });
    const StandOutcome outcome = run_stand(plan, std::move(ports), sink, env);
    stopper.join();

    ASSERT_EQ(outcome.ports.size(), 4u);
    // The answering ports went on until the stop, their devices one after another.
    for (std::size_t i : {0u, 1u}) {
        SCOPED_TRACE(outcome.ports[i].port);
        EXPECT_TRUE(outcome.ports[i].result.cut_short);
        EXPECT_FALSE(outcome.ports[i].result.port_failed);
        EXPECT_EQ(outcome.ports[i].result.ok, outcome.ports[i].result.cycles);
        EXPECT_GE(outcome.ports[i].result.rounds, 2u);
    }
    const auto& a1 = sink.per_device["A 1:1"];
    const auto& a2 = sink.per_device["A 1:2"];
    EXPECT_TRUE(a1.size() == a2.size() || a1.size() == a2.size() + 1);
    // The failing port ended on its own failure, two cycles in, and the others went on.
    EXPECT_TRUE(outcome.ports[2].result.port_failed);
    EXPECT_FALSE(outcome.ports[2].result.cut_short);
    EXPECT_EQ(sink.per_device["C 3:1"],
              (std::vector<Outcome>{Outcome::ok, Outcome::ok, Outcome::port_error}));
    // The port that could not be opened has one record saying why.
    EXPECT_EQ(sink.per_device["D 4:1"], std::vector<Outcome>{Outcome::port_error});
    EXPECT_EQ(sink.errors["D"], "cannot open D: No such file or directory");
    EXPECT_TRUE(outcome.ports[3].result.port_failed);

    EXPECT_TRUE(outcome.total.cut_short);
    EXPECT_TRUE(outcome.total.port_failed);
    EXPECT_EQ(outcome.total.cycles, static_cast<std::uint64_t>(sink.records.load()));
    EXPECT_TRUE(sink.warnings.empty());
}

// Two runs in one process, each with its own stop: stopping one leaves the other going.
TEST(StandPoll, EachRunHasItsOwnStop) {
    PollPlan plan;
    plan.devices = {{"A", 1, 1}};
    plan.services = {100};
    plan.interval = milliseconds(0);
    std::stop_source first_stop;
    std::stop_source second_stop;
    first_stop.request_stop();  // asked to stop before it began

    auto environment = [](std::stop_token stop) {
        PollerEnvironment env;
        env.clock = real_clock(stop);
        env.timing.reply_window = milliseconds(5);
        env.timing.settle_limit = milliseconds(0);
        return env;
    };
    CountingSink first_sink;
    CountingSink second_sink;
    std::vector<PortStart> first(1);
    first[0] = {"A", std::make_unique<AnsweringLink>(), {}};
    const StandOutcome stopped =
        run_stand(plan, std::move(first), first_sink, environment(first_stop.get_token()));
    EXPECT_EQ(stopped.total.cycles, 0u);

    plan.count = 3;
    std::vector<PortStart> second(1);
    second[0] = {"A", std::make_unique<AnsweringLink>(), {}};
    const StandOutcome whole =
        run_stand(plan, std::move(second), second_sink, environment(second_stop.get_token()));
    EXPECT_EQ(whole.total.cycles, 3u);
    EXPECT_EQ(whole.total.ok, 3u);
    EXPECT_FALSE(whole.total.cut_short);
}

}  // namespace

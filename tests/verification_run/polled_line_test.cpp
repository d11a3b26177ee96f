// The stand's line as the procedure sees it: the polling engine's request cycle against a
// meter model behind a scripted link, on virtual time. Each answer carries the meter's own
// value (the total is positive less negative, the flow signed by its direction) and the window
// from the request to its reply; a silent pair answers with why.
#include <gtest/gtest.h>

#include <deque>

#include "fake_bench.h"
#include "meter_model.h"
#include "verification_run/bench_line.h"

namespace qvt::verify {
namespace {

using namespace testing;
using sim::MeterConfig;
using sim::MeterModel;
using sim::SimTime;

// The meter answers 10 ms after the request was written.
class ModelLink final : public poll::PollLink {
  public:
    ModelLink(VirtualTime& time, std::vector<MeterModel>& meters) : time_(time), meters_(meters) {}
    void discard_input() override { pending_.clear(); }
    void write_all(std::span<const std::uint8_t> data) override {
        const auto now = SimTime(static_cast<std::int64_t>((time_.now_s - 1000) * 1000));
        for (MeterModel& m : meters_) {
            if (auto reply = m.handle(data, now)) {
                pending_.push_back({time_.now_s + 0.01, *reply});
            }
        }
    }
    std::vector<std::uint8_t> read_waiting() override {
        std::vector<std::uint8_t> out;
        while (!pending_.empty() && pending_.front().at <= time_.now_s) {
            out.insert(out.end(), pending_.front().bytes.begin(), pending_.front().bytes.end());
            pending_.pop_front();
        }
        return out;
    }
    void close() override {}

  private:
    struct Pending {
        double at;
        Frame bytes;
    };
    VirtualTime& time_;
    std::vector<MeterModel>& meters_;
    std::deque<Pending> pending_;
};

TEST(PolledBenchLine, GivesEachMetersOwnValuesWithTheWindowOfItsReply) {
    VirtualTime time;
    const poll::PollClock clock = time.clock();
    MeterConfig config;
    config.sku = 1;
    config.adr = 2;
    config.initial_flow_lph = -250.0;  // a reverse flow
    config.flow_noise_lph = 0;
    config.reversals_per_hour = 0;
    config.initial_pos_volume = 123456789;
    config.initial_neg_volume = 1000;
    std::vector<MeterModel> meters{MeterModel(config, SimTime(0))};
    std::vector<PortLink> ports;
    ports.push_back({"P", std::make_unique<ModelLink>(time, meters)});
    auto line = polled_bench_line(std::move(ports), clock, poll::CycleTiming{});

    const MeterAddress meter{"P", 1, 2};
    const Answer<std::string> version = line->version(meter);
    ASSERT_TRUE(version) << text(version.failure);
    EXPECT_EQ(*version.value, "217.00.3.14");

    const Answer<double> flow = line->flow(meter);
    ASSERT_TRUE(flow) << text(flow.failure);
    EXPECT_DOUBLE_EQ(*flow.value, -250.0);

    const Answer<Registers> registers = line->registers(meter);
    ASSERT_TRUE(registers) << text(registers.failure);
    // A reverse flow counts into the negative register only: the total is the positive less
    // the negative, 10.00 L at the start and a little more since.
    EXPECT_NEAR(registers.value->positive_l, 1234567.89, 1e-6);
    EXPECT_NEAR(registers.value->total_l, registers.value->positive_l - 10.0, 0.05);
    EXPECT_LE(registers.value->total_l, registers.value->positive_l - 10.0 + 1e-9);
    // The reply was seen within one read (5 ms) of its arrival, 10 ms after the request.
    EXPECT_GE(registers.answered_s - registers.sent_s, 0.01 - 1e-9);
    EXPECT_LE(registers.answered_s - registers.sent_s, 0.015 + 1e-9);

    const Answer<double> silent = line->flow({"P", 1, 3});
    EXPECT_FALSE(silent);
    EXPECT_EQ(silent.failure.word_of("outcome"), "no_reply") << text(silent.failure);
    const Answer<double> elsewhere = line->flow({"Q", 1, 2});
    EXPECT_EQ(text(elsewhere.failure), "port not open: Q");
}

}  // namespace
}  // namespace qvt::verify

// Several meters on one line: the list on the command line, who answers what, and the
// collision of replies that several meters send at once.
#include "meter_bank.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/request.h"
#include "sim_options.h"

namespace qvt::sim {
namespace {

Frame request_to(std::uint8_t sku, std::uint8_t adr, std::uint8_t service) {
    Frame f{sku, adr, 1, 1, service};
    f.push_back(calculate_checksum(f));
    return f;
}

TEST(MeterList, ParsesPairsAndRefusesWhatIsNotAList) {
    EXPECT_EQ(parse_meter_list("1:1"), (std::vector<MeterAddress>{{1, 1}}));
    EXPECT_EQ(parse_meter_list("1:1,1:2,255:0"),
              (std::vector<MeterAddress>{{1, 1}, {1, 2}, {255, 0}}));
    for (const char* bad :
         {"", "1", "1:", ":1", "1:1,", "1:256", "1:1;1:2", "1:-1", " 1:1", "1:1,1:1", "a:b"}) {
        EXPECT_THROW(parse_meter_list(bad), std::invalid_argument) << bad;
    }
    const std::vector<std::string_view> both = {"--meters", "1:1,1:2", "--adr", "3"};
    EXPECT_THROW(parse_options(both), UsageError);
    const std::vector<std::string_view> ok = {"--meters=2:7,2:8"};
    EXPECT_EQ(parse_options(ok).meters, (std::vector<MeterAddress>{{2, 7}, {2, 8}}));
}

TEST(MeterBank, EachMeterAnswersOnlyItsOwnPairWithValuesOfItsOwn) {
    MeterBank bank({{1, 1}, {1, 2}, {5, 7}}, 1, SimTime{0});
    std::vector<Frame> flows;
    for (auto [sku, adr] : {std::pair{1, 1}, {1, 2}, {5, 7}}) {
        const auto reply = bank.handle(request_to(sku, adr, 100), SimTime{0});
        ASSERT_TRUE(reply);
        EXPECT_EQ(bank.last_answers(), 1u);
        EXPECT_EQ((*reply)[2], sku);
        EXPECT_EQ((*reply)[3], adr);
        EXPECT_EQ(reply->back(), calculate_checksum(std::span(*reply).first(reply->size() - 1)));
        flows.push_back(*reply);
    }
    EXPECT_NE(flows[0], flows[1]);
    EXPECT_NE(flows[1], flows[2]);
    EXPECT_FALSE(bank.handle(request_to(1, 3, 100), SimTime{0}));
    EXPECT_EQ(bank.last_answers(), 0u);
}

TEST(MeterBank, OneMeterIsTheSingleDevice) {
    MeterConfig config;
    config.sku = 4;
    config.adr = 9;
    config.seed = 3;
    MeterModel alone(config, SimTime{0});
    MeterBank bank({{4, 9}}, 3, SimTime{0});
    for (std::uint8_t service : {0, 1, 11, 99, 100, 101}) {
        const auto at = SimTime{1000 * service};
        EXPECT_EQ(bank.handle(request_to(4, 9, service), at),
                  alone.handle(request_to(4, 9, service), at));
    }
}

TEST(MeterBank, ServiceZeroMakesEveryMeterAnswerAndTheRepliesCollide) {
    MeterBank bank({{1, 1}, {1, 2}, {6, 4}}, 1, SimTime{0});
    const auto line = bank.handle(request_to(0, 0, 0), SimTime{0});
    ASSERT_TRUE(line);
    EXPECT_EQ(bank.last_answers(), 3u);
    // Each meter alone would say its own pair; together the line carries neither.
    EXPECT_EQ((*line)[2], 1 & 1 & 6);
    EXPECT_EQ((*line)[3], 1 & 2 & 4);

    const std::vector<Frame> replies = {{0xF0, 0x0F, 0xFF}, {0x3C, 0xFF}, {0x81}};
    EXPECT_EQ(collide_replies(replies), (Frame{0x00, 0x0F, 0xFF}));
    EXPECT_TRUE(collide_replies({}).empty());
}

// Two meters at one pair (--collide): both answer every request to it, each with values of
// its own, and the line carries the AND of their replies: for the flow and the volumes a
// value neither meter read, under a checksum that no longer holds.
TEST(MeterBank, TwinsAtOnePairCollideOnEveryService) {
    const std::vector<std::string_view> args = {"--meters", "1:1,1:2", "--collide", "1:2"};
    MeterBank line(meters_on_line(parse_options(args)), 1, SimTime{0});
    MeterBank meter({{1, 2}}, 1, SimTime{0}, 1);  // 1:2 as the second meter of the line
    MeterBank twin({{1, 2}}, 1, SimTime{0}, 2);   // its twin, after the line's own meters
    for (std::uint8_t service : {1, 2, 11, 99, 100, 101}) {
        SCOPED_TRACE("service " + std::to_string(service));
        const auto at = SimTime{500 * service};
        const auto request = request_to(1, 2, service);
        const auto both = line.handle(request, at);
        ASSERT_TRUE(both);
        EXPECT_EQ(line.last_answers(), 2u);
        const Frame replies[] = {*meter.handle(request, at), *twin.handle(request, at)};
        EXPECT_EQ(*both, collide_replies(replies));
        if (service == 100 || service == 101) {
            EXPECT_NE(replies[0], replies[1]);
            EXPECT_NE(*both, replies[0]);
            EXPECT_NE(*both, replies[1]);
            EXPECT_NE(both->back(), calculate_checksum(std::span(*both).first(both->size() - 1)));
        }
    }
    EXPECT_TRUE(line.handle(request_to(1, 1, 100), SimTime{0}));
    EXPECT_EQ(line.last_answers(), 1u);  // the meter beside it answers alone
}

// In series every meter sees the line's one flow, wandering as it does, and shows it through
// its own error; its registers count what it shows, from starting values of their own.
TEST(MeterBank, SeriesMetersSeeOneFlowEachThroughItsOwnError) {
    LineSettings line;
    line.seed = 5;
    line.series = true;
    line.errors = {parse_meter_error("1:2=0:0.8"), parse_meter_error("1:3=0:-1.7")};
    MeterBank bank({{1, 1}, {1, 2}, {1, 3}}, line, SimTime{0});
    const auto& m = bank.meters();
    std::vector<double> start;
    for (const MeterModel& meter : m) start.push_back(meter.exact_pos_volume());
    EXPECT_NE(start[0], start[1]);

    const double factor[] = {1.0, 1.008, 0.983};
    std::set<long> flows;
    for (int s = 1; s <= 600; ++s) {
        for (std::uint8_t adr : {1, 2, 3}) {
            ASSERT_TRUE(bank.handle(request_to(1, adr, 100), std::chrono::seconds{s}));
        }
        flows.insert(std::lround(m[0].true_flow_lph()));
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(m[i].true_flow_lph(), m[0].true_flow_lph()) << "meter " << i << ", " << s;
            ASSERT_NEAR(m[i].flow_lph(), m[0].true_flow_lph() * factor[i], 1e-9);
            ASSERT_EQ(m[i].temperature(), m[0].temperature());
        }
    }
    EXPECT_GT(flows.size(), 10u);  // the line's flow wanders
    // Over the same time each register counted the truth times its factor; a reversal would
    // fill the negative registers the same way.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("meter " + std::to_string(i));
        const double truth = m[i].true_volume();
        const double counted = (m[i].exact_pos_volume() - start[i]) -
                               (m[i].exact_neg_volume() - m[0].config().initial_neg_volume);
        EXPECT_NEAR(counted, truth * factor[i], 1e-6);
        EXPECT_NEAR(truth, m[0].true_volume(), 1e-9);
    }
}

// The line's flow from outside (the valve), through every meter from the moment it is set;
// a curve belongs to the first meter at its pair, and a twin beside it reads true.
TEST(MeterBank, TheLinesFlowGoesThroughEveryMeter) {
    LineSettings line;
    line.line_flow = true;
    line.errors = {parse_meter_error("1:2=300:2,1200:-1.7")};
    MeterBank bank({{1, 1}, {1, 2}, {1, 2}}, line, SimTime{0});
    const auto& m = bank.meters();
    for (const MeterModel& meter : m) EXPECT_EQ(meter.flow_count(), 0u);
    bank.set_line_flow(1200.0, std::chrono::seconds{1});
    bank.set_line_flow(750.0, std::chrono::seconds{4});
    for (const MeterModel& meter : m) EXPECT_EQ(meter.now(), std::chrono::seconds{4});
    EXPECT_EQ(m[0].flow_count(), 7500u);
    EXPECT_EQ(m[1].flow_count(), 7511u);  // +0.15 %: 751.125 l/h
    EXPECT_EQ(m[2].flow_count(), 7500u);
    // 3 s at 1200 l/h: 100 counts through the first and the twin, 98.3 through 1:2.
    EXPECT_NEAR(m[0].exact_pos_volume() - m[0].config().initial_pos_volume, 100.0, 1e-6);
    EXPECT_NEAR(m[1].exact_pos_volume() - m[1].config().initial_pos_volume, 98.3, 1e-6);
    EXPECT_NEAR(m[2].exact_pos_volume() - m[2].config().initial_pos_volume, 100.0, 1e-6);
}

}  // namespace
}  // namespace qvt::sim

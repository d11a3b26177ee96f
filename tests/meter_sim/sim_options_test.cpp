// meter-sim's command line and the timing plan of a reply on the line.
#include "sim_options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qvt::sim {
namespace {

using std::chrono::milliseconds;

SimOptions parse(std::initializer_list<std::string_view> args) {
    return parse_options(std::vector<std::string_view>(args));
}

TEST(SimOptions, DefaultsWithoutArguments) {
    const SimOptions o = parse({});
    EXPECT_EQ(o.sku, 1);
    EXPECT_EQ(o.adr, 1);
    EXPECT_EQ(o.delay, milliseconds{10});
    EXPECT_FALSE(o.split.has_value());
    EXPECT_FALSE(o.pace || o.no_reply || o.bad_checksum || o.late || o.verbose || o.help);
    EXPECT_EQ(o.faults, 0.0);
    EXPECT_TRUE(o.link.empty());
}

TEST(SimOptions, ReadsEveryOptionInBothForms) {
    const SimOptions o =
        parse({"--sku", "255", "--adr=0", "--delay", "40", "--split=15", "--faults", "0.25",
               "--seed", "18446744073709551615", "--link", "/tmp/meter", "--pace", "--no-reply",
               "--bad-checksum", "--late", "--verbose", "--help"});
    EXPECT_EQ(o.sku, 255);
    EXPECT_EQ(o.adr, 0);
    EXPECT_EQ(o.delay, milliseconds{40});
    EXPECT_EQ(o.split, milliseconds{15});
    EXPECT_EQ(o.faults, 0.25);
    EXPECT_EQ(o.seed, 18446744073709551615ULL);
    EXPECT_EQ(o.link, "/tmp/meter");
    EXPECT_TRUE(o.pace && o.no_reply && o.bad_checksum && o.late && o.verbose && o.help);
}

TEST(SimOptions, RejectsWhatItCannotUse) {
    const std::vector<std::vector<std::string_view>> bad = {
        {"--sku", "256"},
        {"--sku", "-1"},
        {"--adr", "x"},
        {"--adr", ""},
        {"--sku"},
        {"--delay", "1.5"},
        {"--delay", "60001"},
        {"--faults", "1.5"},
        {"--faults", "-0.1"},
        {"--faults", "nan"},
        {"--pace=1"},
        {"--bogus"},
        {"extra"},
        {"--link", ""},
    };
    for (const auto& args : bad) {
        std::string joined;
        for (auto a : args) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        EXPECT_THROW(parse_options(args), UsageError);
    }
}

const Frame kReply = {0x01, 0x01, 0x01, 0x01, 0x64, 0x39, 0x30, 0x00, 0x00, 0x2B, 0xFC};

TEST(PlanTransmissions, PlainReplyGoesOutWholeAfterTheDelay) {
    SimOptions o;
    o.delay = milliseconds{7};
    const auto plan = plan_transmissions(kReply, o, Fault::none);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].at, milliseconds{7});
    EXPECT_EQ(plan[0].bytes, kReply);
}

TEST(PlanTransmissions, SilentWhenToldOrByFault) {
    SimOptions o;
    EXPECT_TRUE(plan_transmissions(kReply, o, Fault::no_reply).empty());
    o.no_reply = true;
    EXPECT_TRUE(plan_transmissions(kReply, o, Fault::none).empty());
}

TEST(PlanTransmissions, BadChecksumSpoilsOnlyTheLastByte) {
    SimOptions o;
    o.bad_checksum = true;
    const auto plan = plan_transmissions(kReply, o, Fault::none);
    ASSERT_EQ(plan.size(), 1u);
    Frame expected = kReply;
    expected.back() = 0xFD;
    EXPECT_EQ(plan[0].bytes, expected);

    const Frame wraps = {1, 1, 1, 1, 2, 0xFF};
    EXPECT_EQ(plan_transmissions(wraps, o, Fault::none).at(0).bytes.back(), 0x00);
}

TEST(PlanTransmissions, SplitSendsTwoHalvesWithTheGap) {
    SimOptions o;
    o.delay = milliseconds{5};
    o.split = milliseconds{30};
    const auto plan = plan_transmissions(kReply, o, Fault::none);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].at, milliseconds{5});
    EXPECT_EQ(plan[1].at, milliseconds{35});
    EXPECT_EQ(plan[0].bytes, Frame(kReply.begin(), kReply.begin() + 5));
    EXPECT_EQ(plan[1].bytes, Frame(kReply.begin() + 5, kReply.end()));

    const auto by_fault = plan_transmissions(kReply, SimOptions{}, Fault::split);
    ASSERT_EQ(by_fault.size(), 2u);
    EXPECT_EQ(by_fault[1].at - by_fault[0].at, kFaultSplitGap);
}

TEST(PlanTransmissions, LateComesAfterTheReplyWindow) {
    SimOptions o;
    o.late = true;
    EXPECT_EQ(plan_transmissions(kReply, o, Fault::none).at(0).at, kLateDelay);
    EXPECT_GT(kLateDelay, milliseconds{100});
    o.delay = milliseconds{400};  // a longer delay stands
    EXPECT_EQ(plan_transmissions(kReply, o, Fault::none).at(0).at, milliseconds{400});
    EXPECT_EQ(plan_transmissions(kReply, SimOptions{}, Fault::late).at(0).at, kLateDelay);
}

TEST(PlanTransmissions, GarbageGoesJustBeforeTheReply) {
    const std::vector<std::uint8_t> garbage = {0xDE, 0xAD};
    const auto plan = plan_transmissions(kReply, SimOptions{}, Fault::garbage, garbage);
    ASSERT_EQ(plan.size(), 1u);
    Frame expected = garbage;
    expected.insert(expected.end(), kReply.begin(), kReply.end());
    EXPECT_EQ(plan[0].bytes, expected);
}

TEST(PlanTransmissions, PaceWritesEachByteWhenItsStopBitEnds) {
    SimOptions o;
    o.delay = milliseconds{10};
    o.pace = true;
    const auto plan = plan_transmissions(kReply, o, Fault::none);
    ASSERT_EQ(plan.size(), kReply.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(plan[i].bytes, Frame{kReply[i]});
        EXPECT_EQ(plan[i].at, milliseconds{10} + line_time(i + 1));
    }
    EXPECT_EQ(line_time(1), Micros{2083});
    EXPECT_EQ(line_time(48), milliseconds{100});

    o.split = milliseconds{50};  // the gap begins when the first half has left
    const auto split = plan_transmissions(kReply, o, Fault::none);
    ASSERT_EQ(split.size(), kReply.size());
    EXPECT_EQ(split[5].at, milliseconds{10} + line_time(5) + milliseconds{50} + line_time(1));
}

TEST(SimOptions, LatencyTimer) {
    EXPECT_EQ(parse({}).latency, milliseconds{0});
    EXPECT_EQ(parse({"--latency", "16"}).latency, milliseconds{16});
    EXPECT_EQ(parse({"--latency=1"}).latency, milliseconds{1});
    for (const auto& bad : std::vector<std::vector<std::string_view>>{
             {"--latency"}, {"--latency", "-1"}, {"--latency", "4.5"}, {"--latency", "60001"}}) {
        SCOPED_TRACE(std::string(bad.back()));
        EXPECT_THROW(parse_options(bad), UsageError);
    }
}

// On a real line (--pace) the request crosses the line before the device hears it; the
// delay counts from then, at whatever speed the line runs. Without it the line is instant.
TEST(PlanTransmissions, TheRequestsOwnLineTimeComesFirst) {
    SimOptions o;
    o.delay = milliseconds{10};
    EXPECT_EQ(plan_transmissions(kReply, o, Fault::none, {}, 6).at(0).at, milliseconds{10});
    o.pace = true;
    EXPECT_EQ(plan_transmissions(kReply, o, Fault::none, {}, 6).at(0).at,
              milliseconds{10} + line_time(6) + line_time(1));
    EXPECT_EQ(line_time(6), Micros{12500});
    EXPECT_EQ(plan_transmissions(kReply, o, Fault::none, {}, 8).at(0).at,
              milliseconds{10} + line_time(8) + line_time(1));

    o.baud = 1200;
    const auto plan = plan_transmissions(kReply, o, Fault::none, {}, 6);
    ASSERT_EQ(plan.size(), kReply.size());
    EXPECT_EQ(line_time(6, 1200), milliseconds{50});
    EXPECT_EQ(plan.front().at, milliseconds{50} + milliseconds{10} + line_time(1, 1200));
    EXPECT_EQ(plan.back().at, milliseconds{50} + milliseconds{10} + line_time(11, 1200));
    EXPECT_EQ(line_time(1, 9600), Micros{1041});
}

TEST(LatencyTimer, BytesLeaveInBatchesAtTheTicksTheLastOneAWholePeriodLate) {
    std::vector<Transmission> plan;
    for (int i = 1; i <= 5; ++i) {
        plan.push_back({milliseconds{2 * i}, {static_cast<std::uint8_t>(i)}});
    }
    // Ticks every 5 ms, one just before the last byte (at 10 ms) ends: 0, 5, 10, 15.
    const auto batches = through_latency_timer(plan, milliseconds{5});
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].at, milliseconds{5});
    EXPECT_EQ(batches[0].bytes, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(batches[1].at, milliseconds{10});
    EXPECT_EQ(batches[1].bytes, (std::vector<std::uint8_t>{3, 4}));
    EXPECT_EQ(batches[2].at, milliseconds{15});
    EXPECT_EQ(batches[2].bytes, (std::vector<std::uint8_t>{5}));

    EXPECT_EQ(through_latency_timer(plan, milliseconds{0}).size(), plan.size());

    // A reply written whole arrives a whole period late; a paced one's last byte too.
    SimOptions o;
    o.latency = milliseconds{16};
    const auto whole = plan_transmissions(kReply, o, Fault::none, {}, 6);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].at, milliseconds{10} + milliseconds{16});
    o.pace = true;
    const auto paced = plan_transmissions(kReply, o, Fault::none, {}, 6);
    ASSERT_GE(paced.size(), 2u);
    EXPECT_EQ(paced.back().at,
              milliseconds{10} + line_time(6) + line_time(kReply.size()) + milliseconds{16});
    std::vector<std::uint8_t> joined;
    for (const auto& t : paced) joined.insert(joined.end(), t.bytes.begin(), t.bytes.end());
    EXPECT_EQ(joined, kReply);
}

TEST(FaultDice, FaultsFollowTheProbability) {
    FaultDice dice(1);
    std::set<Fault> seen;
    for (int i = 0; i < 400; ++i) {
        EXPECT_EQ(dice.roll(0.0), Fault::none);
        const Fault f = dice.roll(1.0);
        EXPECT_NE(f, Fault::none);
        seen.insert(f);
        const auto garbage = dice.garbage();
        EXPECT_GE(garbage.size(), 1u);
        EXPECT_LE(garbage.size(), 3u);
    }
    EXPECT_EQ(seen, (std::set<Fault>{Fault::no_reply, Fault::late, Fault::split, Fault::garbage}));
}

}  // namespace
}  // namespace qvt::sim

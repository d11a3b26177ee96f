// meter-sim's command line and the timing plan of a reply on the line.
#include "sim_options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qvt::sim {
namespace {

using std::chrono::milliseconds;

// Turns a braced list into the vector that parse_options takes. The views refer to string
// literals, which live as long as the program, so nothing dangles. A UsageError is not caught
// here: in a test that expects success it escapes and fails that test.
SimOptions parse(std::initializer_list<std::string_view> args) {
    return parse_options(std::vector<std::string_view>(args));
}

// Later tests build on these values without setting them: a default SimOptions answers after 10
// ms, which is where the 10 + 16 ms in the latency test comes from.
TEST(SimOptions, DefaultsWithoutArguments) {
    const SimOptions o = parse({});
    EXPECT_EQ(o.sku, 1);
    EXPECT_EQ(o.adr, 1);
    EXPECT_EQ(o.delay, milliseconds{10});
    // The split is an optional, so "not split" is a state of its own and not a gap of some special
    // length.
    EXPECT_FALSE(o.split.has_value());
    EXPECT_FALSE(o.pace || o.no_reply || o.bad_checksum || o.late || o.verbose || o.help);
    EXPECT_EQ(o.faults, 0.0);
    EXPECT_TRUE(o.link.empty());
}

TEST(SimOptions, ReadsEveryOptionInBothForms) {
    // The values sit on the edges: 255 and 0 are the ends of the byte range, and the seed is 2^64
    // - 1, which any signed or narrower type on the way would lose. 0.25 is exact in binary, so
    // plain equality is enough for it.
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
    // Each inner list is one whole command line. 256, -1 and 60001 lie one step outside their
    // ranges. "nan" needs care because every ordered comparison with it is false, so a check
    // written as "below 0 or above 1" would let it through. "1e-1", ".5" and "+1" are numbers to
    // the C library but not in this grammar. "--collide 1:2" fails on its own because the default
    // line holds only 1:1.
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
        {"--noise", "256"},
        {"--repeat", "-5"},
        {"--short-reply=1"},
        {"--bad-checksum", "--no-checksum"},
        {"--collide", "1:2"},
        {"--meters", "1:1,1:2", "--collide", "1:3"},
        {"--collide", "1:1,1:1"},
        {"--sku", "1", "--sku", "2"},
        {"--pace", "--pace"},
        {"--meters", "1:1", "--meters=1:2"},
        {"--faults", "1e-1"},
        {"--faults", ".5"},
        {"--seed", "+1"},
        {"--pace=true"},
        {"--pace="},
        {"-hx"},
    };
    for (const auto& args : bad) {
        std::string joined;
        // The view becomes a string first, since a string_view cannot be joined to a literal with
        // +.
        for (auto a : args) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        EXPECT_THROW(parse_options(args), UsageError);
    }
}

// Every refusal names what it refuses, in the tool's own words.
TEST(SimOptions, SaysWhichOptionAndWhy) {
    // The texts are compared whole, so a change of wording must be made here too. An unknown
    // option is quoted with its value, while a known flag given a value is named alone. "--link="
    // counts as a missing value, but a separate empty argument is an empty path. A repeat is found
    // across both forms and with another option in between.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
        {{"--sku", "256"}, "--sku: expected an integer from 0 to 255, got '256'"},
        {{"--delay=-1"}, "--delay: expected an integer from 0 to 60000, got '-1'"},
        {{"--faults", "1e-1"}, "--faults: expected a probability from 0 to 1, got '1e-1'"},
        {{"--adr"}, "--adr: missing value"},
        {{"--link="}, "--link: missing value"},
        {{"--link", ""}, "--link: empty path"},
        {{"--adr", "1", "--seed", "2", "--adr=3"}, "--adr: given more than once"},
        {{"--late", "--late"}, "--late: given more than once"},
        {{"--verbose=1"}, "--verbose: takes no value"},
        {{"--bogus=3"}, "unknown option '--bogus=3'"},
        {{"--sku", "2", "extra"}, "unknown option 'extra'"},
        {{"-h=1"}, "unknown option '-h=1'"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        try {
            parse_options(args);
            // Reached only when nothing was thrown. It records a failure without leaving the test,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            // The message is a std::string, so this compares the text; two char pointers would be
            // compared by address.
            EXPECT_EQ(e.what(), message);
        }
    }
    // A value option takes the next argument as its value, whatever it looks like.
    EXPECT_EQ(parse({"--link", "--pace"}).link, "--pace");
    // The word was used up as the path, so it must not switch pacing on as well.
    EXPECT_FALSE(parse({"--link", "--pace"}).pace);
    EXPECT_TRUE(parse({"-h"}).help);
    EXPECT_EQ(parse({"--faults", "1"}).faults, 1.0);
    EXPECT_EQ(parse({"--faults=0.125"}).faults, 0.125);
}

// The sample reply of the plan tests: five header bytes, a four-byte count with the low byte
// first, a sign and the checksum. 39 30 00 00 is 0x3039 = 12345 tenths, or 1234.5 l/h, and 0x2B is
// '+'. The checksum is the sum of the ten bytes before it: four times 01 plus 64 is 68, plus 39
// and 30 is D1, plus 2B is FC.
const Frame kReply = {0x01, 0x01, 0x01, 0x01, 0x64, 0x39, 0x30, 0x00, 0x00, 0x2B, 0xFC};

// Without pacing the bytes take no time on the line, so all eleven form one transmission at
// exactly the delay.
TEST(PlanTransmissions, PlainReplyGoesOutWholeAfterTheDelay) {
    SimOptions o;
    o.delay = milliseconds{7};
    const auto plan = plan_transmissions(kReply, o, Fault::none);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].at, milliseconds{7});
    EXPECT_EQ(plan[0].bytes, kReply);
}

// Silence is an empty plan, not an entry without bytes. The fault is tried before the option is
// set, so each is shown to be enough by itself.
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

    // The last byte is not the real sum, which would be 06; it is FF to force the wrap. Spoiling
    // adds one to whatever stands last, and FF + 1 kept in a byte is 00.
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
    // Eleven bytes do not halve evenly: 11 / 2 is 5, so the first part gets five bytes and the
    // second six. The second part starts at 5 + 30 = 35 ms.
    EXPECT_EQ(plan[0].bytes, Frame(kReply.begin(), kReply.begin() + 5));
    EXPECT_EQ(plan[1].bytes, Frame(kReply.begin() + 5, kReply.end()));

    const auto by_fault = plan_transmissions(kReply, SimOptions{}, Fault::split);
    ASSERT_EQ(by_fault.size(), 2u);
    // Only the difference is checked, so the default delay cancels out and the fault's own gap is
    // left.
    EXPECT_EQ(by_fault[1].at - by_fault[0].at, kFaultSplitGap);
}

TEST(PlanTransmissions, LateComesAfterTheReplyWindow) {
    SimOptions o;
    o.late = true;
    // The later of the two times wins: the default 10 ms is raised to kLateDelay, while the 400 ms
    // below is kept. The constant must therefore stay above 100 ms and no higher than 400 ms for
    // this test to hold.
    EXPECT_EQ(plan_transmissions(kReply, o, Fault::none).at(0).at, kLateDelay);
    EXPECT_GT(kLateDelay, milliseconds{100});
    o.delay = milliseconds{400};  // a longer delay stands
    EXPECT_EQ(plan_transmissions(kReply, o, Fault::none).at(0).at, milliseconds{400});
    EXPECT_EQ(plan_transmissions(kReply, SimOptions{}, Fault::late).at(0).at, kLateDelay);
}

TEST(PlanTransmissions, GarbageGoesJustBeforeTheReply) {
    const std::vector<std::uint8_t> garbage = {0xDE, 0xAD};
    const auto plan = plan_transmissions(kReply, SimOptions{}, Fault::garbage, garbage);
    // The garbage shares one transmission with the reply, so no pause separates them. The caller
    // hands the bytes in; the plan does not draw them.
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
        // Byte i is complete after i + 1 byte times, so the first one goes out at 10 ms + 2083 us
        // and not at 10 ms. No request length is passed, so no request time is added.
        EXPECT_EQ(plan[i].at, milliseconds{10} + line_time(i + 1));
    }
    // A byte is ten bits on the line: 10 / 4800 s is 2083.3 us, cut to 2083. The time is worked
    // out for the whole count and cut once, so 48 bytes give exactly 100 ms, where 48 times 2083
    // would give 99984 us.
    EXPECT_EQ(line_time(1), Micros{2083});
    EXPECT_EQ(line_time(48), milliseconds{100});

    o.split = milliseconds{50};  // the gap begins when the first half has left
    const auto split = plan_transmissions(kReply, o, Fault::none);
    ASSERT_EQ(split.size(), kReply.size());
    // Index 5 is the first byte of the second half: 10000 + 10416 + 50000 + 2083 = 72499 us. The
    // halves are timed separately; line_time(6) in place of line_time(5) + line_time(1) would be 1
    // us more because of the rounding.
    EXPECT_EQ(split[5].at, milliseconds{10} + line_time(5) + milliseconds{50} + line_time(1));
}

TEST(SimOptions, LatencyTimer) {
    EXPECT_EQ(parse({}).latency, milliseconds{0});
    EXPECT_EQ(parse({"--latency", "16"}).latency, milliseconds{16});
    EXPECT_EQ(parse({"--latency=1"}).latency, milliseconds{1});
    for (const auto& bad : std::vector<std::vector<std::string_view>>{
             {"--latency"}, {"--latency", "-1"}, {"--latency", "4.5"}, {"--latency", "60001"}}) {
        // Only the last word is shown, which is the bad value, or the option itself where the
        // value is missing.
        SCOPED_TRACE(std::string(bad.back()));
        EXPECT_THROW(parse_options(bad), UsageError);
    }
}

// On a real line (--pace) the request crosses the line before the device hears it; the
// delay counts from then, at whatever speed the line runs. Without it the line is instant.
TEST(PlanTransmissions, TheRequestsOwnLineTimeComesFirst) {
    // The last argument of the calls below is the request's length in bytes. Unpaced it changes
    // nothing. Paced, six bytes add 12500 us, so the first reply byte is complete at 12500 + 10000
    // + 2083 = 24583 us.
    SimOptions o;
    o.delay = milliseconds{10};
    EXPECT_EQ(plan_transmissions(kReply, o, Fault::none, {}, 6).at(0).at, milliseconds{10});
    o.pace = true;
    EXPECT_EQ(plan_transmissions(kReply, o, Fault::none, {}, 6).at(0).at,
              milliseconds{10} + line_time(6) + line_time(1));
    EXPECT_EQ(line_time(6), Micros{12500});
    EXPECT_EQ(plan_transmissions(kReply, o, Fault::none, {}, 8).at(0).at,
              milliseconds{10} + line_time(8) + line_time(1));

    // At 1200 baud the same six bytes take 60 / 1200 s = 50 ms, while the delay stays 10 ms: only
    // line time scales with the speed. The last reply byte ends at 50000 + 10000 + 91666 = 151666
    // us.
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
    // The tick at 0 finds nothing and makes no batch, hence three. Bytes ending at 2 and 4 ms
    // leave at 5, those ending at 6 and 8 leave at 10. The fifth ends at 10, just after that tick,
    // and waits until 15.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].at, milliseconds{5});
    EXPECT_EQ(batches[0].bytes, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(batches[1].at, milliseconds{10});
    EXPECT_EQ(batches[1].bytes, (std::vector<std::uint8_t>{3, 4}));
    EXPECT_EQ(batches[2].at, milliseconds{15});
    EXPECT_EQ(batches[2].bytes, (std::vector<std::uint8_t>{5}));

    // A period of 0 means no timer: the transmissions stay apart as they were.
    EXPECT_EQ(through_latency_timer(plan, milliseconds{0}).size(), plan.size());

    // A reply written whole arrives a whole period late; a paced one's last byte too.
    SimOptions o;
    o.latency = milliseconds{16};
    const auto whole = plan_transmissions(kReply, o, Fault::none, {}, 6);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].at, milliseconds{10} + milliseconds{16});
    o.pace = true;
    const auto paced = plan_transmissions(kReply, o, Fault::none, {}, 6);
    // The reply takes 22916 us on the line, longer than one 16 ms period, so it cannot leave in a
    // single batch. The exact number of batches is left open.
    ASSERT_GE(paced.size(), 2u);
    // In numbers: 10000 + 12500 + 22916 + 16000 = 61416 us.
    EXPECT_EQ(paced.back().at,
              milliseconds{10} + line_time(6) + line_time(kReply.size()) + milliseconds{16});
    // Batching may only regroup the bytes; joined again they must be the reply, with none lost,
    // doubled or out of order.
    std::vector<std::uint8_t> joined;
    for (const auto& t : paced) joined.insert(joined.end(), t.bytes.begin(), t.bytes.end());
    EXPECT_EQ(joined, kReply);
}

TEST(FaultDice, FaultsFollowTheProbability) {
    // The seed is fixed, so the 400 rolls come out the same in each run and the test cannot fail
    // by chance. Rolling with 0.0 in between shows that a zero probability gives no fault whatever
    // state the dice are in.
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
    // The sets must be equal, so each of these faults has to turn up and nothing else may. A fault
    // newly added to the dice has to be added here.
    EXPECT_EQ(seen, (std::set<Fault>{Fault::no_reply, Fault::late, Fault::split, Fault::garbage,
                                     Fault::short_reply, Fault::no_checksum, Fault::bad_checksum,
                                     Fault::repeat, Fault::collision}));
}

// --noise draws from a stream of its own: the faults of a seed stay what they were.
TEST(FaultDice, NoiseLeavesTheFaultsAlone) {
    // Two dice with one seed make the same draws in the same order, except that one also draws
    // noise each round. If noise used the same stream, the sequences would part early on. The
    // checks between the two are ASSERTs because after a first difference the later rounds would
    // only repeat the failure.
    FaultDice plain(7);
    FaultDice noisy(7);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(noisy.noise(3).size(), 3u);
        ASSERT_EQ(plain.roll(0.5), noisy.roll(0.5));
        ASSERT_EQ(plain.garbage(), noisy.garbage());
        const Millis gap = plain.repeat_gap();
        ASSERT_EQ(gap, noisy.repeat_gap());
        EXPECT_LE(gap, kFaultRepeatGapMax);
    }
    // Noise still depends on the seed; a stream of its own must not mean one fixed stream for all
    // seeds.
    EXPECT_NE(FaultDice(7).noise(8), FaultDice(8).noise(8));
}

TEST(SimOptions, ReadsTheLineFaults) {
    const SimOptions o = parse({"--noise", "3", "--short-reply", "--no-checksum", "--repeat=93"});
    EXPECT_EQ(o.noise, 3u);
    EXPECT_TRUE(o.short_reply && o.no_checksum);
    EXPECT_EQ(o.repeat, milliseconds{93});
    EXPECT_FALSE(parse({}).repeat.has_value());

    // A twin answers at a pair already on the line; it comes after the line's own meters.
    EXPECT_EQ(meters_on_line(parse({"--sku", "2", "--adr", "5", "--collide", "2:5"})),
              (std::vector<MeterAddress>{{2, 5}, {2, 5}}));
    // Twins follow in the order given to --collide, not in line order, and equal addresses are
    // kept. An address alone therefore does not identify one entry of this list.
    EXPECT_EQ(meters_on_line(parse({"--meters", "1:1,1:2,1:3", "--collide", "1:3,1:1"})),
              (std::vector<MeterAddress>{{1, 1}, {1, 2}, {1, 3}, {1, 3}, {1, 1}}));
    EXPECT_EQ(meters_on_line(parse({})), (std::vector<MeterAddress>{{1, 1}}));
}

// Every byte each fault puts on the line for one reply of service 100 (flow 1234.5 l/h),
// the reply and its copy one after the other.
TEST(PlanTransmissions, WhatEachFaultPutsOnTheLine) {
    // Builds default options with just the given change, so that each set below can stay const.
    auto with = [](auto change) {
        SimOptions o;
        change(o);
        return o;
    };
    const SimOptions plain;
    const SimOptions noisy = with([](SimOptions& o) { o.noise = 2; });
    const SimOptions short_reply = with([](SimOptions& o) { o.short_reply = true; });
    const SimOptions no_checksum = with([](SimOptions& o) { o.no_checksum = true; });
    const SimOptions both = with([](SimOptions& o) { o.short_reply = o.no_checksum = true; });
    const SimOptions repeat = with([](SimOptions& o) { o.repeat = milliseconds{20}; });
    const SimOptions noisy_repeat = with([](SimOptions& o) {
        o.noise = 1;
        o.repeat = milliseconds{20};
    });
    using B = std::vector<std::uint8_t>;
    auto join = [](std::initializer_list<B> parts) {
        B out;
        for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const B two = {0x5A, 0xA3};
    const B one = {0x5A};
    const B whole = kReply;
    // 01+01+01+01+64+39+30+00+00 = D1: the short reply's own checksum holds.
    const B shortened = {0x01, 0x01, 0x01, 0x01, 0x64, 0x39, 0x30, 0x00, 0x00, 0xD1};
    // The checksum is cut off and nothing replaces it, so the sign byte comes last.
    const B payload_only = {0x01, 0x01, 0x01, 0x01, 0x64, 0x39, 0x30, 0x00, 0x00, 0x2B};
    const B spoilt = {0x01, 0x01, 0x01, 0x01, 0x64, 0x39, 0x30, 0x00, 0x00, 0x2B, 0xFD};
    // The order of steps shows here: the checksum is removed first and the spoiling then hits the
    // sign, 2B + 1 = 2C. The other way round the spoilt byte would be cut off and the fault would
    // leave no trace.
    const B payload_spoilt = {0x01, 0x01, 0x01, 0x01, 0x64, 0x39, 0x30, 0x00, 0x00, 0x2C};
    // The last byte is the sum 1 + 1 + 1 + 1 + 2 = 6. With no payload byte to drop, a short reply
    // leaves this frame unchanged.
    const B header_only = {0x01, 0x01, 0x01, 0x01, 0x02, 0x06};  // service 2 has no payload

    // Options, noise and reply are references, so they must name locals that outlive the table,
    // never temporaries. The expected line is held by value because some rows build it on the spot
    // with join.
    struct Case {
        const char* what;
        const SimOptions& options;
        Fault fault;
        const B& noise;
        const B& reply;
        B line;               // every byte, in order
        std::size_t copy_at;  // index in `line` where the copy starts; 0 for none
    };
    const B none;
    const B twice = join({whole, whole});
    const B noisy_twice = join({one, twice});
    // Both options together: the sign is dropped, then the checksum, which leaves nine bytes.
    const B short_bare(shortened.begin(), shortened.end() - 1);
    const std::size_t n = whole.size();
    // clang-format off
    using F = Fault;
    // An option and the fault of the same kind are expected to give the same bytes, so most come
    // in pairs. With one noise byte before an eleven-byte reply, the copy starts at index 12:
    // noise is not sent again with it.
    const Case cases[] = {
        {"--noise",            noisy,        F::none,         two,  whole, join({two, whole}), 0},
        {"garbage fault",      plain,        F::garbage,      one,  whole, join({one, whole}), 0},
        {"--short-reply",      short_reply,  F::none,         none, whole, shortened, 0},
        {"short reply fault",  plain,        F::short_reply,  none, whole, shortened, 0},
        {"short, no payload",  short_reply,  F::none,         none, header_only, header_only, 0},
        {"--no-checksum",      no_checksum,  F::none,         none, whole, payload_only, 0},
        {"no checksum fault",  plain,        F::no_checksum,  none, whole, payload_only, 0},
        {"short, no checksum", both,         F::none,         none, whole, short_bare, 0},
        {"bad checksum fault", plain,        F::bad_checksum, none, whole, spoilt, 0},
        {"spoilt, no checksum: the last byte sent",
                               no_checksum,  F::bad_checksum, none, whole, payload_spoilt, 0},
        {"--repeat",           repeat,       F::none,         none, whole, twice, n},
        {"repeat fault",       plain,        F::repeat,       none, whole, twice, n},
        {"no noise in a copy", noisy_repeat, F::none,         one,  whole, noisy_twice, 1 + n},
        {"a collision is the device's, the plan sends it as it is",
                               plain,        F::collision,    none, whole, whole, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto plan = plan_transmissions(c.reply, c.options, c.fault, c.noise, 6);
        B line;
        std::size_t copy_at = 0;
        for (const auto& t : plan) {
            // Taken before the bytes are appended, so it is the offset of the copy's first byte.
            // This relies on the copy being a single transmission, which holds because no case
            // here sets pace; paced, each byte of the copy would overwrite the offset.
            if (t.copy) copy_at = line.size();
            line.insert(line.end(), t.bytes.begin(), t.bytes.end());
        }
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(copy_at, c.copy_at);
        // What the device logs as sent is the line without the noise and the copy.
        const Frame shaped = shape_reply(c.reply, c.options, c.fault);
        // The slice below would run past the end of a shorter line, so a failure has to stop the
        // test here.
        ASSERT_GE(line.size(), c.noise.size() + shaped.size());
        EXPECT_EQ(B(line.begin() + static_cast<std::ptrdiff_t>(c.noise.size()),
                    line.begin() + static_cast<std::ptrdiff_t>(c.noise.size() + shaped.size())),
                  shaped);
    }
}

// The copy of a repeated reply starts its gap after the reply's last byte has left, and at
// the line's speed holds the line as long as the reply did.
TEST(PlanTransmissions, RepeatComesTheGapAfterTheReplyEnded) {
    SimOptions o;
    o.delay = milliseconds{10};
    o.repeat = milliseconds{93};
    const auto instant = plan_transmissions(kReply, o, Fault::none, {}, 6);
    ASSERT_EQ(instant.size(), 2u);
    // Unpaced, the reply ends the moment it starts, so the gap counts from the delay itself.
    EXPECT_EQ(instant[1].at, milliseconds{10 + 93});
    EXPECT_TRUE(instant[1].copy && !instant[0].copy);

    o.pace = true;
    const auto paced = plan_transmissions(kReply, o, Fault::none, {}, 6);
    ASSERT_EQ(paced.size(), 2 * kReply.size());
    // In numbers: 12500 + 10000 + 22916 = 45416 us. The copy's first byte is then complete at
    // 45416 + 93000 + 2083 = 140499 us and its last at 161332 us.
    const Micros reply_ends = line_time(6) + milliseconds{10} + line_time(kReply.size());
    EXPECT_EQ(paced[kReply.size() - 1].at, reply_ends);
    // The reply fills indexes 0 to 10, so index 11 is the first byte of the copy.
    EXPECT_TRUE(paced[kReply.size()].copy);
    EXPECT_EQ(paced[kReply.size()].at, reply_ends + milliseconds{93} + line_time(1));
    EXPECT_EQ(paced.back().at, reply_ends + milliseconds{93} + line_time(kReply.size()));

    // The dice's repeat takes --repeat when given; alone, the longest of its gaps.
    EXPECT_EQ(plan_transmissions(kReply, o, Fault::repeat, {}, 6).back().at, paced.back().at);
    const auto by_fault = plan_transmissions(kReply, SimOptions{}, Fault::repeat);
    ASSERT_EQ(by_fault.size(), 2u);
    // The difference of the start times is the gap only because nothing is paced; otherwise it
    // would include line time as well.
    EXPECT_EQ(by_fault[1].at - by_fault[0].at, kFaultRepeatGapMax);
}

}  // namespace
}  // namespace qvt::sim

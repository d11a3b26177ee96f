// The virtual device in-process: request framing, addressing, each reply, and values in time.
#include "meter_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "protocol/decode.h"
#include "protocol/request.h"

namespace qvt::sim {
namespace {

using std::chrono::seconds;

// The bytes with their checksum appended.
Frame with_checksum(Frame bytes) {
    // The checksum is worked out before the vector grows, so it covers the bytes given and not
    // itself.
    bytes.push_back(calculate_checksum(bytes));
    return bytes;
}

// Reads width bytes from position pos as one unsigned number. The range must lie inside the frame,
// as subspan does not check it.
std::uint64_t le(const Frame& frame, std::size_t pos, std::size_t width) {
    return bytes_to_int(std::span(frame).subspan(pos, width));
}

// Runs a reply through the tool's own decoder and collects the lines it would show, so the tests
// can compare readable text. The first lines describe the header; the payload starts at index 4 in
// the tests below.
std::vector<std::string> decoded(const Frame& reply) {
    std::vector<std::string> lines;
    parse_response(reply, [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

// A device whose values stand still unless the test moves them.
MeterConfig steady_config() {
    MeterConfig config;
    // With these three at zero the flow stays at its initial value and the temperature does not
    // move, so expected volumes can be worked out by hand.
    config.flow_noise_lph = 0.0;
    config.reversals_per_hour = 0.0;
    config.temperature_noise_c = 0.0;
    return config;
}

// The last byte fits the sum of those before it: 1 + 1 + 1 + 1 + 0x64 = 0x68.
const Frame kService100 = {0x01, 0x01, 0x01, 0x01, 0x64, 0x68};
// Two bytes longer than the other request. The sum is 4 + 0xFC + 0x11 + 0 = 0x111, and its low
// byte 0x11 comes last.
const Frame kService252 = {0x01, 0x01, 0x01, 0x01, 0xFC, 0x11, 0x00, 0x11};

// --- Request splitter --------------------------------------------------------------------

TEST(RequestSplitter, SkipsGarbageBeforeARequest) {
    RequestSplitter splitter;
    // The garbage contains 0x64, which is also the service byte of the request behind it, so
    // looking for that byte alone would start in the wrong place.
    Frame stream = {0xAA, 0x00, 0x64, 0xFF};
    stream.insert(stream.end(), kService100.begin(), kService100.end());

    EXPECT_EQ(splitter.feed(stream), std::vector<Frame>{kService100});
    // Skipped bytes are kept in the order they arrived until they are taken, so the caller can
    // report them.
    EXPECT_EQ(splitter.take_discarded(), (std::vector<std::uint8_t>{0xAA, 0x00, 0x64, 0xFF}));
    EXPECT_EQ(splitter.pending(), 0u);
}

TEST(RequestSplitter, JoinsARequestSplitAtEveryPosition) {
    for (const Frame& request : {kService100, kService252}) {
        // The cut runs from 1 to one short of the length, so neither part is empty.
        for (std::size_t cut = 1; cut < request.size(); ++cut) {
            SCOPED_TRACE("length " + std::to_string(request.size()) + ", cut " +
                         std::to_string(cut));
            // A fresh splitter for each cut keeps bytes of one round from helping the next.
            RequestSplitter splitter;
            EXPECT_TRUE(splitter.feed(std::span(request).first(cut)).empty());
            // The first part is held back in full. Discarding a byte of it too early would lose
            // the request when the rest arrives.
            EXPECT_EQ(splitter.pending(), cut);
            EXPECT_EQ(splitter.feed(std::span(request).subspan(cut)), std::vector<Frame>{request});
            EXPECT_TRUE(splitter.take_discarded().empty());
        }
    }
}

// The lengths differ, 8, 6 and 6 bytes, so the splitter has to find each end from the request
// itself. A wrong length for the first would shift the start of the second from position 8.
TEST(RequestSplitter, FindsSeveralRequestsInOneChunk) {
    const Frame service0 = {0x00, 0x00, 0x01, 0x01, 0x00, 0x02};
    Frame stream;
    for (const Frame& f : {kService252, kService100, service0}) {
        stream.insert(stream.end(), f.begin(), f.end());
    }
    RequestSplitter splitter;
    EXPECT_EQ(splitter.feed(stream), (std::vector<Frame>{kService252, kService100, service0}));
    EXPECT_EQ(splitter.pending(), 0u);
}

TEST(RequestSplitter, DropsAFrameWithAWrongChecksumAndResynchronises) {
    // The same request as kService100 with its checksum one too high, 0x69 in place of 0x68.
    const Frame spoilt = {0x01, 0x01, 0x01, 0x01, 0x64, 0x69};
    Frame stream = spoilt;
    stream.insert(stream.end(), kService100.begin(), kService100.end());

    RequestSplitter splitter;
    EXPECT_EQ(splitter.feed(stream), std::vector<Frame>{kService100});
    // Exactly the six spoilt bytes are given up. Dropping more would take the start of the good
    // request with them.
    EXPECT_EQ(splitter.take_discarded(), spoilt);
}

TEST(RequestSplitter, WaitsOnShortGarbageUntilARequestFollows) {
    RequestSplitter splitter;
    // Two bytes are too few to decide on, so they stay pending and are not reported as garbage
    // yet. They must not keep the request that follows from being found.
    EXPECT_TRUE(splitter.feed(std::vector<std::uint8_t>{0x13, 0x37}).empty());
    EXPECT_EQ(splitter.pending(), 2u);
    EXPECT_EQ(splitter.feed(kService100), std::vector<Frame>{kService100});
    EXPECT_EQ(splitter.pending(), 0u);
}

// --- Addressing ---------------------------------------------------------------------------

TEST(MeterModel, AnswersOnlyRequestsMeantForIt) {
    MeterConfig config;
    config.sku = 5;
    config.adr = 7;
    struct Case {
        const char* what;
        Frame request;
        bool answered;
    };
    // Silence is the answer to anything not meant for this meter, because on a shared line a reply
    // would collide with another meter's. Service 0 is the one accepted at the pair 0, 0. A right
    // checksum is not enough either: the length has to fit the service, 8 bytes for 252 and 6 for
    // the others here.
    const Case cases[] = {
        {"own address", with_checksum({5, 7, 1, 1, 100}), true},
        {"service 0 to 0, 0", with_checksum({0, 0, 1, 1, 0}), true},
        {"service 0 to own address", with_checksum({5, 7, 1, 1, 0}), true},
        {"own address, service 252", with_checksum({5, 7, 1, 1, 252, 17, 0}), true},
        {"other Adr", with_checksum({5, 8, 1, 1, 100}), false},
        {"other Sku", with_checksum({6, 7, 1, 1, 100}), false},
        {"default address of another device", with_checksum({1, 1, 1, 1, 100}), false},
        {"0, 0 with a service other than 0", with_checksum({0, 0, 1, 1, 100}), false},
        {"wrong checksum", {5, 7, 1, 1, 100, 0}, false},
        {"service 252 cut to 6 bytes", with_checksum({5, 7, 1, 1, 252}), false},
        {"service 100 stretched to 8 bytes", with_checksum({5, 7, 1, 1, 100, 0, 0}), false},
        {"too short", {5, 7, 1, 1}, false},
    };
    MeterModel model(config, SimTime{0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(model.handle(c.request, SimTime{0}).has_value(), c.answered);
    }
}

// --- Reply layouts ------------------------------------------------------------------------

// Header: the PC pair from the request (SPC 9, APC 4), then the device pair and the service;
// last byte the checksum of all before it.
void expect_frame(const Frame& reply, std::uint8_t service, std::size_t length) {
    // ASSERT leaves just this helper, not the calling test. It has to come first, since the lines
    // below take five bytes and the last one from the reply.
    ASSERT_EQ(reply.size(), length);
    EXPECT_EQ(Frame(reply.begin(), reply.begin() + 5), (Frame{9, 4, 3, 6, service}));
    EXPECT_EQ(reply.back(), calculate_checksum(std::span(reply).first(reply.size() - 1)));
}

class Replies : public ::testing::Test {
  protected:
    // config is static, so it can be called here before the model exists, and a test can start
    // from the same settings.
    Replies() : model_(config(), SimTime{0}) {}

    static MeterConfig config() {
        MeterConfig c = steady_config();
        c.sku = 3;
        c.adr = 6;
        return c;
    }

    // Builds the request with 9, 4 as the sender's pair. Service 0 goes to 0, 0, as when the
    // device's address is not known yet; the rest go to the device's own pair 3, 6.
    Frame ask(std::uint8_t service, SimTime at = SimTime{0}) {
        Frame request = service == 0 ? Frame{0, 0, 9, 4, 0} : Frame{3, 6, 9, 4, service};
        const auto reply = model_.handle(with_checksum(request), at);
        // ASSERT needs a function returning void, so a missing reply is recorded here and an empty
        // frame returned. The callers' size checks then fail instead of a missing value being
        // read.
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(Frame{});
    }

    // Service 252 carries two more bytes than the other requests, so it has a helper of its own.
    Frame ask252(std::uint8_t c, std::uint8_t w) {
        const auto reply = model_.handle(with_checksum({3, 6, 9, 4, 252, c, w}), SimTime{0});
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(Frame{});
    }

    MeterModel model_;
};

TEST_F(Replies, EachServiceHasItsLayoutAndChecksum) {
    const struct {
        std::uint8_t service;
        // Full length with the five header bytes and the checksum, so 6 means that there is no
        // payload.
        std::size_t length;
    } layouts[] = {{0, 7}, {1, 13}, {2, 6}, {11, 22}, {99, 11}, {100, 11}, {101, 18}, {252, 8}};
    for (const auto& l : layouts) {
        SCOPED_TRACE("service " + std::to_string(l.service));
        expect_frame(l.service == 252 ? ask252(17, 1) : ask(l.service), l.service, l.length);
    }
}

TEST_F(Replies, AnUnknownServiceGetsTheHeaderAlone) {
    const Frame reply = ask(3);
    // Five header bytes and a checksum. The device does not stay silent on a service it lacks; the
    // decoder then names the number.
    expect_frame(reply, 3, 6);
    EXPECT_EQ(decoded(reply).back(), "  Неизвестный сервис: 3");
}

TEST_F(Replies, PayloadsReadAsTheToolShowsThem) {
    // Service 0: the device's own pair at positions 2 and 3, whatever the request said.
    EXPECT_EQ(decoded(ask(0)).back(), "  Идентифицировано устройство: Sku=3, Adr=6");

    const Frame version = ask(1);
    // Six bytes from position 6 up to the checksum at 12. Byte 5 is not compared here.
    EXPECT_EQ(Frame(version.begin() + 6, version.begin() + 12), (Frame{2, 1, 7, 3, 14, 0}));
    EXPECT_EQ(decoded(version).back(), "  Версия ПО: 217.00.3.14");

    // at is used for the lines because it throws on a short list, where plain indexing would read
    // past the end.
    const auto flow = decoded(ask(100));
    EXPECT_EQ(flow.at(4), "    Расход: 1234.5 л/час");
    EXPECT_EQ(flow.at(5), "    Направление: положительное");

    // Time stands at 0, so these are the configured starting volumes: 1234567.89 l is 123456789
    // counts of 0.01 l.
    const auto volume = decoded(ask(101));
    EXPECT_EQ(volume.at(4), "    Положительный: 1234567.89 л");
    EXPECT_EQ(volume.at(5), "    Отрицательный: 10.00 л");

    const auto climate = decoded(ask(99));
    EXPECT_EQ(climate.at(4), "    Температура: 20 °C");
    EXPECT_EQ(climate.at(5), "    Плотность: 998 кг/м³");

    // The operating time is sent in seconds: 3 days, 4:05:06 is 259200 + 14400 + 306 = 273906. The
    // interval is zero because no time has passed since the start.
    const auto times = decoded(ask(11));
    EXPECT_EQ(times.at(4), "    Длительность интервала: 0:00:00");
    EXPECT_EQ(times.at(5), "    Время работы: 3 days, 4:05:06");
    EXPECT_EQ(times.at(6), "    Сбой питания: 1:30:00");
    EXPECT_EQ(times.at(7), "    Ошибки: 0:02:00");
}

TEST_F(Replies, Service252SetsAndClearsOnlyBit5OnCommand17) {
    MeterConfig c = config();
    c.cw2 = 0x21;  // bit 0 stands for any other state bit, which no command may touch
    // Replaces the fixture's model, as the state word can be given only through the configuration.
    model_ = MeterModel(c, SimTime{0});
    // The rows build on each other: each starts from the state the row before left. 0x21 is bit 5
    // and bit 0 together, so clearing bit 5 leaves 0x01.
    const struct {
        std::uint8_t c, w, cw2;
    } steps[] = {
        {17, 0, 0x01},  // clear
        {17, 0, 0x01},  // clearing again changes nothing
        {5, 1, 0x01},   // another C only reads
        {17, 2, 0x01},  // another W leaves the bit
        {17, 1, 0x21},  // set
        {0, 0, 0x21},   // reading does not clear
        {17, 0, 0x01},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE("C " + std::to_string(s.c) + ", W " + std::to_string(s.w));
        const Frame reply = ask252(s.c, s.w);
        ASSERT_EQ(reply.size(), 8u);
        // The reply carries the state after the command, not before it, and the model must agree
        // with what it sent.
        EXPECT_EQ(reply[5], s.cw2);
        EXPECT_EQ(reply[6], s.c);
        EXPECT_EQ(model_.cw2(), s.cw2);
    }
}

// --- Values in time -----------------------------------------------------------------------

TEST(MeterModelTime, VolumesIntegrateTheFlowAndService2ResetsThem) {
    MeterConfig config = steady_config();
    config.initial_flow_lph = 360.0;  // 0.1 l, 10 counts, a second
    MeterModel model(config, SimTime{0});
    // Asking at a time also moves the model to that time, so the calls have to come in rising
    // order. The two volumes are six bytes each, at positions 5 and 11.
    auto volumes = [&](SimTime at) {
        const auto reply = model.handle(with_checksum({1, 1, 1, 1, 101}), at).value();
        return std::pair(le(reply, 5, 6), le(reply, 11, 6));
    };

    EXPECT_EQ(volumes(seconds{60}),
              std::pair(config.initial_pos_volume + 600, config.initial_neg_volume));

    // The reset comes at the moment of the last reading. Read again at the same moment, both
    // registers must be zero.
    const auto reset = model.handle(with_checksum({1, 1, 1, 1, 2}), seconds{60});
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(volumes(seconds{60}), std::pair(std::uint64_t{0}, std::uint64_t{0}));
    // 10 s at 10 counts a second, counted from the reset and not from the start.
    EXPECT_EQ(volumes(seconds{70}), std::pair(std::uint64_t{100}, std::uint64_t{0}));
}

TEST(MeterModelTime, ReverseFlowFillsTheNegativeVolume) {
    MeterConfig config = steady_config();
    // 720 l/h is 0.2 l, or 20 counts, a second.
    config.initial_flow_lph = -720.0;
    MeterModel model(config, SimTime{0});

    const auto flow = model.handle(with_checksum({1, 1, 1, 1, 100}), seconds{1}).value();
    // The flow is sent as a size in tenths of l/h, with its direction in a separate byte: 45 is
    // the character '-'.
    EXPECT_EQ(le(flow, 5, 4), 7200u);
    EXPECT_EQ(flow[9], 45);

    // Moves the clock without a request. 30 s at 20 counts add 600 to the negative register and
    // take nothing from the positive one.
    model.advance_to(seconds{30});
    EXPECT_EQ(model.pos_volume(), config.initial_pos_volume);
    EXPECT_EQ(model.neg_volume(), config.initial_neg_volume + 600);
}

TEST(MeterModelTime, CountersRunInWholeSecondsOfTheInjectedClock) {
    const SimTime origin{5'000};  // any origin; the counts run from power-up
    MeterConfig config = steady_config();
    MeterModel model(config, origin);
    // Four numbers of four bytes each, in the order interval, operating time, power failure,
    // errors.
    auto counts = [&](SimTime at) {
        const auto reply = model.handle(with_checksum({1, 1, 1, 1, 11}), at).value();
        return std::vector<std::uint64_t>{le(reply, 5, 4), le(reply, 9, 4), le(reply, 13, 4),
                                          le(reply, 17, 4)};
    };
    const std::uint64_t op = config.initial_operating_s;
    const std::uint64_t pf = config.power_failure_s;
    const std::uint64_t err = config.error_s;

    // 999 ms are not yet a second: the counters cut off the fraction and do not round.
    EXPECT_EQ(counts(origin + SimTime{999}), (std::vector<std::uint64_t>{0, op, pf, err}));
    EXPECT_EQ(counts(origin + seconds{90061} + SimTime{999}),
              (std::vector<std::uint64_t>{90061, op + 90061, pf, err}));
    // A clock that steps back changes nothing.
    EXPECT_EQ(counts(origin), (std::vector<std::uint64_t>{90061, op + 90061, pf, err}));

    // The volume reset starts a new interval; the operating time runs on.
    ASSERT_TRUE(model.handle(with_checksum({1, 1, 1, 1, 2}), origin + seconds{90062}));
    // The interval counts 10 s from the reset at 90062, while the operating time still counts from
    // power-up.
    EXPECT_EQ(counts(origin + seconds{90072}),
              (std::vector<std::uint64_t>{10, op + 90072, pf, err}));
}

TEST(MeterModelTime, FlowWandersAndSometimesReverses) {
    MeterConfig config;
    // A fixed seed makes the hour repeatable. Whether a reversal falls within it depends on the
    // seed, and the check on both directions below needs one.
    config.seed = 7;
    MeterModel model(config, SimTime{0});
    std::set<std::uint8_t> directions;
    std::set<std::uint32_t> counts;
    std::uint64_t last_pos = model.pos_volume();
    std::uint64_t last_neg = model.neg_volume();
    for (int s = 1; s <= 3600; ++s) {
        const auto reply = model.handle(with_checksum({1, 1, 1, 1, 100}), seconds{s}).value();
        directions.insert(reply[9]);
        counts.insert(static_cast<std::uint32_t>(le(reply, 5, 4)));
        // The checks inside the loop are ASSERTs, so a failure stops at the first bad second
        // instead of repeating up to 3600 times.
        ASSERT_LT(std::abs(model.flow_lph()), 5000.0) << "at " << s << " s";
        ASSERT_GE(model.temperature(), 15);
        ASSERT_LE(model.temperature(), 25);
        // A reversal fills the other register and never takes back what was counted, so neither of
        // them may fall.
        ASSERT_GE(model.pos_volume(), last_pos);
        ASSERT_GE(model.neg_volume(), last_neg);
        last_pos = model.pos_volume();
        last_neg = model.neg_volume();
    }
    // Both signs were seen: 43 is '+', 45 is '-'.
    EXPECT_EQ(directions, (std::set<std::uint8_t>{43, 45}));
    EXPECT_GT(counts.size(), 100u);
    EXPECT_GT(last_pos, config.initial_pos_volume);
    EXPECT_GT(last_neg, config.initial_neg_volume);
}

TEST(MeterModelTime, SameSeedAndTimesGiveTheSameValuesHoweverTheTimeIsCut) {
    MeterConfig config;
    config.seed = 42;
    MeterModel coarse(config, SimTime{0});
    MeterModel fine(config, SimTime{0});
    coarse.advance_to(seconds{600});
    // Steps of 37 ms do not fit evenly into a second, so the cuts fall at odd places. The last one
    // ends at 599992 ms, and the call after the loop covers the remaining 8 ms.
    for (SimTime t{37}; t < seconds{600}; t += SimTime{37}) fine.advance_to(t);
    fine.advance_to(seconds{600});

    for (std::uint8_t service : {99, 100, 101}) {
        const Frame request = with_checksum({1, 1, 1, 1, service});
        EXPECT_EQ(coarse.handle(request, seconds{600}), fine.handle(request, seconds{600}));
    }

    // Guards the comparison above: were the seed ignored, equal values would prove nothing about
    // it.
    config.seed = 43;
    MeterModel other(config, SimTime{0});
    other.advance_to(seconds{600});
    EXPECT_NE(other.flow_lph(), coarse.flow_lph());
}

// --- A bench line: the flow from outside, an error curve, exact volumes -----------------

// A meter of a bench line: its flow set from outside, registers from zero.
MeterConfig bench_config(ErrorCurve error) {
    MeterConfig config = steady_config();
    // The flow now comes from set_line_flow. Registers starting at zero hold just what the test
    // has let through.
    config.line_flow = true;
    config.initial_flow_lph = 0.0;
    config.initial_pos_volume = 0;
    config.initial_neg_volume = 0;
    config.error = std::move(error);
    return config;
}

// The registers integrate the indicated flow over the clock exactly, through a change of the
// flow, however finely the clock is cut; service 100 shows the indicated flow. The expected
// counts are worked by hand: l/h × s / 36 counts of 0.01 l.
TEST(BenchMeter, RegistersIntegrateTheIndicatedFlowOverAFlowChange) {
    // +0.8 % at 1200 l/h and above, +2 % at 300 l/h and below.
    MeterModel meter(bench_config(ErrorCurve({{300, 2.0}, {1200, 0.8}})), SimTime{0});
    auto ask = [&](std::uint8_t service, SimTime at) {
        return meter.handle(with_checksum({1, 1, 1, 1, service}), at).value();
    };
    EXPECT_EQ(le(ask(100, SimTime{500}), 5, 4), 0u);  // closed until told
    EXPECT_EQ(meter.pos_volume(), 0u);

    // The flow holds from the time given with it, not from the next request. 1200 * 1.008 = 1209.6
    // l/h, and divided by 36 that is 33.6 counts a second.
    meter.set_line_flow(1200.0, seconds{1});  // 1209.6 l/h shown: 33.6 counts a second
    EXPECT_EQ(le(ask(100, seconds{2}), 5, 4), 12096u);
    meter.set_line_flow(300.0, seconds{4});  // 306 l/h shown: 8.5 counts a second
    EXPECT_EQ(le(ask(100, seconds{5}), 5, 4), 3060u);
    meter.set_line_flow(0.0, seconds{10});  // the valve closes

    // Exact counts at time t (ms), as the hand works them.
    auto exact = [](double t) {
        // clamp gives the milliseconds spent at each flow, at most 3000 at the first and 6000 at
        // the second, so the sum also holds before, between and after the changes.
        const double open = std::clamp(t - 1000, 0.0, 3000.0) * 33.6 / 1000;
        const double low = std::clamp(t - 4000, 0.0, 6000.0) * 8.5 / 1000;
        return open + low;
    };
    MeterModel fine(bench_config(ErrorCurve({{300, 2.0}, {1200, 0.8}})), SimTime{0});
    for (SimTime t{7}; t <= seconds{12}; t += SimTime{7}) {
        // True in the one step that reaches or passes the change, here from 994 to 1001 ms. The
        // flow is set at its exact time before the clock moves on to t; set afterwards, the ms in
        // between would be counted at the old flow.
        if (t >= seconds{1} && t - SimTime{7} < seconds{1}) fine.set_line_flow(1200.0, seconds{1});
        if (t >= seconds{4} && t - SimTime{7} < seconds{4}) fine.set_line_flow(300.0, seconds{4});
        if (t >= seconds{10} && t - SimTime{7} < seconds{10}) fine.set_line_flow(0.0, seconds{10});
        fine.advance_to(t);
        const double want = exact(static_cast<double>(t.count()));
        ASSERT_NEAR(fine.exact_pos_volume(), want, 1e-9) << "at " << t.count() << " ms";
        // The small addition keeps a whole number that came out a hair too low in the hand
        // calculation from being cut to the one below.
        ASSERT_EQ(fine.pos_volume(), static_cast<std::uint64_t>(std::floor(want + 1e-9)))
            << "at " << t.count() << " ms";
    }
    // 100.8 + 51 counts: 151.8, shown as 151 (1.51 l); the line passed 1 l + 0.5 l.
    const Frame volumes = ask(101, seconds{12});
    EXPECT_EQ(le(volumes, 5, 6), 151u);
    EXPECT_EQ(le(volumes, 11, 6), 0u);
    EXPECT_NEAR(meter.exact_pos_volume(), 151.8, 1e-9);
    // The true volume leaves out the error: 3 s at 1200 l/h are 100 counts and 6 s at 300 l/h are
    // 50.
    EXPECT_NEAR(meter.true_volume(), 150.0, 1e-9);
    // fine stops at 11998 ms, the last multiple of 7, yet must agree, as nothing has flowed since
    // 10 s.
    EXPECT_EQ(fine.pos_volume(), 151u);
    EXPECT_EQ(le(ask(100, seconds{12}), 5, 4), 0u);
}

// A volume that is whole shows whole at its moment, never a count early or late, however
// many times it was read on the way.
TEST(BenchMeter, AWholeVolumeShowsAtItsMillisecond) {
    MeterModel meter(bench_config({}), SimTime{0});
    meter.set_line_flow(1200.0, SimTime{0});  // 1/30 count a millisecond
    for (SimTime t{1}; t < SimTime{3000}; ++t) {
        meter.advance_to(t);
        // Integer division gives the whole counts due: 0 at 29 ms, 1 at 30 ms. Adding up a rounded
        // 1/30 at each reading would drift and could show a count a millisecond late.
        ASSERT_EQ(meter.pos_volume(), static_cast<std::uint64_t>(t.count() / 30))
            << "at " << t.count() << " ms";
    }
    meter.advance_to(SimTime{3000});
    EXPECT_EQ(meter.pos_volume(), 100u);
    // Setting the flow must not lose or repeat volume already passed, even when the value stays
    // the same.
    meter.set_line_flow(1200.0, SimTime{3000});  // the same flow again: nothing moves
    meter.advance_to(seconds{3600});
    EXPECT_EQ(meter.pos_volume(), 120'000u);  // 1200 l in an hour
    // Compared without a tolerance: after 3000 single steps and one long one, no rounding may be
    // left over.
    EXPECT_EQ(meter.true_volume(), 120'000.0);
}

TEST(BenchMeter, ReverseFlowFillsTheNegativeRegisterThroughTheError) {
    // One point gives -1.7 % at any flow, so -1000 l/h is shown as -983. Over 36 s a flow of 1 l/h
    // makes one count, which turns the l/h directly into counts.
    MeterModel meter(bench_config(ErrorCurve({{0, -1.7}})), SimTime{0});
    meter.set_line_flow(-1000.0, SimTime{0});  // shows -983 l/h
    const auto flow = meter.handle(with_checksum({1, 1, 1, 1, 100}), seconds{36}).value();
    EXPECT_EQ(le(flow, 5, 4), 9830u);
    EXPECT_EQ(flow[9], 45);
    EXPECT_EQ(meter.pos_volume(), 0u);
    EXPECT_EQ(meter.neg_volume(), 983u);
    // The true volume is one signed number, while the meter splits the directions into two
    // registers that are both counted upwards.
    EXPECT_EQ(meter.true_volume(), -1000.0);
    // The description gives litres where the model holds counts, so -1000 counts read as
    // -10.000000 l and 983 as 9.830000 l.
    EXPECT_EQ(describe_truth(meter),
              "truth 1:1 at 36.000 s: line flow -1000.000 l/h, meter flow -983.000 l/h "
              "(-1.7000 %); line volume -10.000000 l, positive register 0.000000 l, "
              "negative register 9.830000 l");
}

}  // namespace
}  // namespace qvt::sim

// The test stand's pieces without a line: its options, the scan over a scripted line, and the
// report page.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "judgement/summary.h"
#include "platform/local_time.h"
#include "poll_options.h"
#include "polling/scan.h"
#include "presentation/report.h"
#include "records/record_format.h"

namespace qvt::poll {
namespace {

// The views passed in point at string literals, which live as long as the program, so the returned
// options can be used after the vector is gone. A UsageError is not caught here: a command line
// meant to be accepted fails its test if it is refused.
PollOptions parse(std::vector<std::string_view> args) {
    return parse_options(args);
}

// Turns a refusal into its message, so that a test can compare texts. An accepted command line
// gives "(accepted)", which equals no expected message and so shows up in the failure output.
// Exceptions of other types pass through and fail the test.
std::string usage_error_of(std::vector<std::string_view> args) {
    try {
        parse_options(args);
    } catch (const UsageError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(StandOptions, DevicesTakeTheirPairOrTheFieldsAndAPortHoldsSeveral) {
    // The first two devices share a port and carry their own pair after the '@'. COM7 has none, so
    // it takes --sku 9 and --adr 4 and becomes 9:4. The --adr=4 form checks that a value may also
    // follow an equals sign.
    const PollOptions o = parse({"--device", "/dev/ttyUSB0@1:2", "--device", "/dev/ttyUSB0@1:3",
                                 "--device", "COM7", "--sku", "9", "--adr=4", "--service", "100"});
    // ASSERT rather than EXPECT, because the lines below index into the vector and would read past
    // its end if a device were lost.
    ASSERT_EQ(o.stand.devices.size(), 3u);
    EXPECT_EQ(o.stand.devices[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(o.stand.devices[1].pair(), "1:3");
    EXPECT_EQ(o.stand.devices[2].port, "COM7");
    EXPECT_EQ(o.stand.devices[2].pair(), "9:4");
    // A port shared by several devices is listed once, at the place where it was first named.
    EXPECT_EQ(ports_of(o.stand.devices), (std::vector<std::string>{"/dev/ttyUSB0", "COM7"}));
    // A name with '@' in it is given with its pair.
    EXPECT_EQ(parse({"--device", "/tmp/a@b@2:3", "--service", "1"}).stand.devices[0].port,
              "/tmp/a@b");
    // --port alone is one device.
    const PollOptions one = parse({"--port", "COM3", "--sku", "5", "--service", "100"});
    ASSERT_EQ(one.stand.devices.size(), 1u);
    // With --sku 5 and no --adr, the address falls back to 1.
    EXPECT_EQ(one.stand.devices[0].pair(), "5:1");

    const PollOptions scan = parse({"--scan", "--port", "COM3", "--adr", "1-20"});
    EXPECT_TRUE(scan.stand.scan);
    EXPECT_EQ(scan.stand.sku_range->first, 0);  // not given: every Sku
    EXPECT_EQ(scan.stand.sku_range->last, 255);
    // Both ends of a range count: 1-20 is 20 - 1 + 1 = 20 addresses.
    EXPECT_EQ(scan.stand.adr_range->size(), 20u);
    // A single number is accepted where a scan takes a range, and means a range of one.
    EXPECT_EQ(parse({"--scan", "--port", "COM3", "--sku", "7"}).stand.sku_range->size(), 1u);

    // The flow_l_h limit is accepted only because 100 is among the polled services; the same limit
    // with service 1 alone is refused in the next test.
    const PollOptions judged = parse({"--port", "P", "--service", "1,100", "--expect",
                                      "flow_l_h=1..2", "--expect", "software_version=x", "--min-ok",
                                      "90.5", "--summary", "s.JSON", "--report", "r.html"});
    EXPECT_EQ(judged.stand.expectations.size(), 2u);
    EXPECT_EQ(judged.stand.min_ok_percent, 90.5);
    // The format follows the file name's ending, and upper case is accepted: s.JSON is still JSON.
    EXPECT_EQ(judged.stand.summary_format, SummaryFormat::json);
}

TEST(StandOptions, RefusedWithTheOptionNamed) {
    // Keyed by the full expected message, so two cases cannot share one: a map would silently drop
    // the second. The cases run in the order of their messages, not in the order written here.
    const std::map<std::string, std::vector<std::string_view>> cases = {
        {"--port and --device: give one or the other",
         {"--port", "A", "--device", "B", "--service", "1"}},
        {"--device: /dev/x@1:2 given twice",
         {"--device", "/dev/x@1:2", "--device", "/dev/x@1:2", "--service", "1"}},
        {"--device: expected PORT or PORT@SKU:ADR (each 0-255), got '/dev/x@1:256'",
         {"--device", "/dev/x@1:256", "--service", "1"}},
        {"--expect: flow_l_h comes from service 100, which is not polled",
         {"--port", "A", "--service", "1", "--expect", "flow_l_h=1..2"}},
        {"--expect: limits for flow_l_h given twice",
         {"--port", "A", "--service", "100", "--expect", "flow_l_h=1..2", "--expect",
          "flow_l_h=3..4"}},
        {"--min-ok: expected a percentage from 0 to 100, got '101'",
         {"--port", "A", "--service", "1", "--min-ok", "101"}},
        {"--min-ok: given more than once",
         {"--port", "A", "--service", "1", "--min-ok", "1", "--min-ok", "2"}},
        {"--summary: expected a file name ending in .csv or .json, got 's.txt'",
         {"--port", "A", "--service", "1", "--summary", "s.txt"}},
        {"--report: the same file as --output",
         {"--port", "A", "--service", "1", "--output", "x", "--report", "x"}},
        {"--plot: one device only; --report charts each device",
         {"--device", "A@1:1", "--device", "A@1:2", "--service", "100", "--plot", "p.svg"}},
        {"--service: cannot be combined with --scan", {"--scan", "--port", "A", "--service", "1"}},
        {"--count: cannot be combined with --scan", {"--scan", "--port", "A", "--count", "1"}},
        {"--port: missing (the serial port to scan)", {"--scan", "--adr", "1-3"}},
        {"--adr: a range is for --scan", {"--port", "A", "--service", "1", "--adr", "1-3"}},
        {"--sku: expected a range A-B with 0 <= A <= B <= 255, got '5-3'",
         {"--scan", "--port", "A", "--sku", "5-3"}},
    };
    // The whole message is compared, so any change of wording in the parser has to be made here
    // too. EXPECT lets the remaining cases run after one has failed.
    for (const auto& [expected, args] : cases) EXPECT_EQ(usage_error_of(args), expected);
}

// A line of meters at some pairs; a pair may answer late, so its reply lands in the window of
// the address after it.
struct ScriptedLine {
    // A pair with an entry here has a meter; a request to any other pair gets no reply of its own.
    std::map<std::pair<int, int>, std::string> versions;
    // The default cannot match a scanned pair, as addresses are never negative, so a fresh line
    // has no late meter.
    std::pair<int, int> late{-1, -1};
    // Every request in call order, which is how the test sees the order the scan walks in.
    std::vector<std::pair<int, int>> asked;
    std::optional<CycleRecord> pending;  // a late reply, read in the next window

    // Plays one request and its reply window. The address arrives as text and std::stoi throws on
    // text that is not a number, so the scan must fill in both sku and adr before each call; the
    // test hands it an empty FieldTexts.
    CycleRecord cycle(std::uint8_t service, const FieldTexts& f) {
        const std::pair<int, int> pair{std::stoi(f.sku), std::stoi(f.adr)};
        asked.push_back(pair);
        // Start from silence: the request went out and nothing came back. The branches below
        // replace this when there is something to read.
        CycleRecord r;
        r.service = service;
        r.written = true;
        r.outcome = Outcome::no_reply;
        auto reply_of = [&](std::pair<int, int> p) {
            CycleRecord hit;
            hit.service = 1;
            hit.outcome = Outcome::ok;  // what the cycle makes of the bytes it read
            // The header names the pair that answered, not the one asked, so a late reply still
            // shows where it came from.
            hit.reply.header = ReplyHeader{1, 1, static_cast<std::uint8_t>(p.first),
                                           static_cast<std::uint8_t>(p.second), 1};
            // These values are what the test below expects to read as software version
            // 217.00.3.14.
            hit.reply.values = Service1Values{{2, 1, 7, 3, 14, 0}};
            return hit;
        };
        // std::exchange empties pending as it takes the reply, so a late reply is delivered once.
        // This must come before the lookup below, which may set pending again for the current
        // pair.
        if (pending) {
            // What the cycle makes of a whole reply from the pair before: not the answer.
            r = std::exchange(pending, std::nullopt).value();
            r.outcome = Outcome::other_device;
        }
        // With 1:4 late, asking 1:4 stores its reply and returns no_reply; asking 1:5 then returns
        // that reply as other_device. If the next pair has a punctual meter, its own reply
        // replaces the late one.
        if (versions.count(pair)) {
            if (pair == late) {
                pending = reply_of(pair);
            } else {
                r = reply_of(pair);
            }
        }
        return r;
    }
};

TEST(Scan, FindsEachMeterAtItsOwnPairAndStopsWhenAsked) {
    ScriptedLine line;
    line.versions = {{{1, 2}, "x"}, {{1, 4}, "x"}, {{2, 1}, "x"}};
    line.late = {1, 4};  // its reply comes in 1:5's window, which is not 1:4's finding
    std::vector<std::string> found;
    std::vector<std::size_t> progress;
    ScanEnvironment env;
    // The callbacks hold line, found and stop by reference, so the second half of the test can
    // give them a new script and reuse the same environment.
    env.cycle = [&](std::uint8_t s, const FieldTexts& f) { return line.cycle(s, f); };
    env.found = [&](const ScanHit& h) {
        found.push_back(h.record.device + " " + h.software_version);
    };
    env.progress = [&](std::size_t done, std::size_t) { progress.push_back(done); };
    bool stop = false;
    env.stop_requested = [&] { return stop; };
    // The scripted line never returns port_error, so neither scan here ends because of a failed
    // port.
    env.port_failed = [](const CycleRecord& r) { return r.outcome == Outcome::port_error; };

    // Two Skus by five Adrs make the ten addresses expected below.
    ScanResult result = run_scan({1, 2}, {1, 5}, FieldTexts{}, env);
    // 1:4 is absent although its reply was read: it came while 1:5 was being asked, and a finding
    // under either address would be wrong.
    EXPECT_EQ(found, (std::vector<std::string>{"1:2 217.00.3.14", "2:1 217.00.3.14"}));
    EXPECT_EQ(result.scanned, 10u);
    EXPECT_EQ(line.asked.front(), (std::pair{1, 1}));
    // Sku 1 fills indexes 0 to 4 with Adr 1 to 5, so index 5 is the first address of Sku 2.
    EXPECT_EQ(line.asked[5], (std::pair{2, 1}));  // Sku-major
    EXPECT_EQ(progress.back(), 10u);
    EXPECT_FALSE(result.stopped);

    // Stopped half way: what was found so far is the result.
    line = ScriptedLine{};
    // The fresh ScriptedLine has also dropped the earlier requests, the late pair and any pending
    // reply.
    line.versions = {{{1, 1}, "x"}};
    found.clear();
    // Raises the flag when the third address is done. The scan must look at it before asking a
    // fourth, which gives scanned == 3; the meter at 1:1 was found before that and is kept.
    env.progress = [&](std::size_t done, std::size_t) { stop = done == 3; };
    result = run_scan({1, 1}, {1, 100}, FieldTexts{}, env);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.scanned, 3u);
    EXPECT_EQ(found.size(), 1u);

    // A meter's row has the time its request went out, as a record has.
    ScanHit hit{1, 2, "217.00.3.14", {}};
    // The two times differ by 100 ms, so the row can be tied to the moment of sending.
    hit.record.sent_at = SystemTime(std::chrono::seconds(1'800'000'000));
    hit.record.read_at = hit.record.sent_at + std::chrono::milliseconds(100);
    const std::string sent = iso_time(hit.record.sent_at);
    // The 5 is the length of ",COM3", so only the first two columns are compared.
    EXPECT_EQ(format_scan_hit(hit, "COM3", Format::csv, "\n").substr(0, sent.size() + 5),
              sent + ",COM3");
    EXPECT_EQ(format_scan_hit(hit, "COM3", Format::text, "\n"),
              "[" + sent + "] COM3 1:2: software version 217.00.3.14\n");

    // The estimate is more than addresses times the given 100 ms: that product is 10000 ms, and
    // 200 ms are added over the 100 addresses.
    EXPECT_EQ(expected_scan_time(100, std::chrono::milliseconds(100)),
              std::chrono::milliseconds(10200));
    EXPECT_EQ(scan_plan_text("COM3", {1, 1}, {1, 100}, std::chrono::milliseconds(10200)),
              "scanning 100 addresses (Sku 1, Adr 1-100) on COM3: about 10.2 s");
    // 6543 s is 109 × 60 + 3, so minutes run past 59 without turning into hours, and seconds keep
    // two digits.
    EXPECT_EQ(scan_progress_text(37, 65536, 2, std::chrono::milliseconds(6'543'000)),
              "scan: 37 of 65536 addresses, 2 meters found, about 109 min 03 s left");
}

TEST(Report, OnePageWithEveryDeviceItsVerdictItsChartAndItsFailures) {
    const std::vector<Expectation> limits = {parse_expectation("flow_l_h=1200..1250")};
    std::vector<DeviceTally> devices;
    devices.emplace_back("/dev/ttyUSB0", "1:1", std::vector<std::uint8_t>{100}, limits);
    // The port name holds angle brackets to prove that text from the options is escaped before it
    // enters the page.
    devices.emplace_back("/dev/ttyUSB<1>", "1:2", std::vector<std::uint8_t>{100}, limits);
    auto flow = [](std::string v) {
        return std::vector<RecordField>{{"flow_l_h", std::move(v), true, true}};
    };
    // 1234.5 lies inside 1200..1250, so the first device passes. The second has 1284.5, above the
    // limit, and a failed exchange, hence "1 of 2 devices".
    devices[0].add(100, true, flow("1234.5"));
    devices[1].add(100, true, flow("1284.5"));
    devices[1].add(100, false,
                   {{"time", "2026-12-16T14:05:30.125+03:00", true, false},
                    {"outcome", "no_reply", true, false}});
    StandRun run;
    run.program = "qvt-poll 0.1.0";
    run.start = "2026-12-16T14:05:30.000+03:00";
    run.ports = {"/dev/ttyUSB0", "/dev/ttyUSB<1>"};
    run.services = {"100"};
    run.limits = {"flow_l_h=1200..1250"};
    // The é puts bytes above 127 into the chart, so the encoder is tried on more than ASCII.
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>é</text></svg>";
    const std::string page = render_report(run, devices, {svg, ""});

    for (const char* part :
         {"<!DOCTYPE html>", "FAIL: 1 of 2 devices", "qvt-poll 0.1.0", "flow_l_h=1200..1250",
          "/dev/ttyUSB&lt;1&gt; 1:2: <span class=\"FAIL\">FAIL</span>",
          "flow_l_h: 1 of 1 sample outside 1200..1250, worst 1284.5",
          "<td>2026-12-16T14:05:30.125+03:00</td><td class=\"n\">100</td><td>no_reply</td>",
          "@page { size: A4", "thead { display: table-header-group; }"}) {
        // Streaming the part names the missing fragment, as the failure text alone would not.
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    // The chart is inside the page; the page asks nothing of the network, and allows no script.
    EXPECT_NE(page.find("src=\"data:image/svg+xml;base64," + base64(svg) + "\""),
              std::string::npos);
    // The chart's own xmlns holds "http:", but inside the page it is base64, whose alphabet has no
    // colon, so any match would come from the page itself.
    EXPECT_EQ(page.find("http:"), std::string::npos);
    EXPECT_EQ(page.find("https:"), std::string::npos);
    // Both searches give the first match, so equal positions mean that the first src is embedded
    // data. The check above has already shown that one exists.
    EXPECT_EQ(page.find("src=\""), page.find("src=\"data:"));
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("/dev/ttyUSB<1>"), std::string::npos);
    // Equal counts catch a bracket escaped on one side only or a tag left open. A '>' in the
    // page's style rules would upset the balance as well.
    EXPECT_EQ(std::count(page.begin(), page.end(), '<'), std::count(page.begin(), page.end(), '>'));

    // A run a stop cut short passes no device: a good one so far is INCOMPLETE, and says how
    // far it got.
    std::vector<DeviceTally> cut;
    cut.emplace_back("/dev/ttyUSB0", "1:1", std::vector<std::uint8_t>{100}, limits);
    // The only reading is within limits, so nothing but the interruption keeps this device from
    // passing.
    cut[0].add(100, true, flow("1234.5"));
    cut[0].set_rounds(7, "after 7 of 50 rounds");
    run.planned_rounds = 50;
    run.rounds = 7;
    run.interrupted = true;
    const std::string stopped = render_report(run, cut, {});
    for (const char* part :
         {"<p class=\"verdict INCOMPLETE\">INCOMPLETE: 1 of 1 devices not polled to the end (the "
          "run was stopped before its planned end)</p>",
          "<span class=\"INCOMPLETE\">INCOMPLETE</span> after 7 of 50 rounds</h2>",
          "<tr><th>Rounds</th><td>7 of 50 planned</td></tr>"}) {
        EXPECT_NE(stopped.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(stopped.find("1:1: <span class=\"PASS\">"), std::string::npos);

    // The lengths 0 to 3 cover each padding: one byte over gives "==", two give "=", a full group
    // none.
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    // Bytes above 127 must be taken as unsigned. ff fe 80 splits into the six-bit values 63, 63,
    // 58 and 0, which are '/', '/', '6' and 'A'; sign extension would spoil them.
    EXPECT_EQ(base64("\xff\xfe\x80"), "//6A");
}

}  // namespace
}  // namespace qvt::poll

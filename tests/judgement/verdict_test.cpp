// The stand's judgement: limits as given on the command line, each device's statistics, and
// PASS or FAIL with its reasons.
#include "judgement/verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "judgement/summary.h"

namespace qvt::poll {
namespace {

// One cycle's columns, as record_fields gives them.
std::vector<RecordField> fields(std::vector<std::pair<std::string_view, std::string>> values) {
    // Both flags are set for every column, so the tests differ only in names and values.
    std::vector<RecordField> out;
    for (auto& [name, value] : values) out.push_back({name, value, true, true});
    return out;
}

// Covers both forms of an expectation: a range for a numeric quantity and an exact text for
// software_version. Anything else must throw rather than become a limit that checks nothing.
TEST(Expectation, ParsesLimitsAndTextAndRefusesTheRest) {
    const Expectation flow = parse_expectation("flow_l_h=1180..1220");
    EXPECT_EQ(flow.name, "flow_l_h");
    EXPECT_EQ(flow.min, 1180);
    EXPECT_EQ(flow.max, 1220);
    EXPECT_FALSE(flow.text);
    // The dot inside a number must not be taken for the ".." between the limits.
    EXPECT_EQ(parse_expectation("temperature_c=-5.5..30").min, -5.5);
    // Equal limits are allowed and admit just that one value.
    EXPECT_EQ(parse_expectation("direction=1..1").limits_text(), "1..1");
    // Single dots do not make a range, so the whole value is kept as the text to match;
    // limits_text puts it in quotes.
    const Expectation version = parse_expectation("software_version=217.00.3.14");
    EXPECT_EQ(version.text, "217.00.3.14");
    EXPECT_EQ(version.limits_text(), "'217.00.3.14'");

    // In turn: no "=", no name, an unknown quantity, a missing limit on either side, limits in
    // reverse, letters, a decimal comma, NaN and an empty text. NaN needs its own refusal, because
    // comparisons with it are false and a check for reversed limits would let it through.
    for (const char* bad : {"flow_l_h", "=1..2", "flow=1..2", "flow_l_h=1180", "flow_l_h=..1220",
                            "flow_l_h=1180..", "flow_l_h=1220..1180", "flow_l_h=a..b",
                            "flow_l_h=1,5..2", "flow_l_h=nan..1", "software_version="}) {
        EXPECT_THROW(parse_expectation(bad), std::invalid_argument) << bad;
    }
}

// One cycle of a case. With ok false the value and direction are not passed on at all.
struct Sample {
    bool ok;
    std::string value;            // of the quantity
    std::string direction = "1";  // of a flow: -1 reads backwards
};

// One row of the table: what is asked of the device, what it answered, and the exact reasons due.
// Without expectations only the share of ok cycles decides.
struct VerdictCase {
    const char* name;
    std::vector<std::string> expectations;
    std::vector<Sample> samples;
    double min_ok;
    bool pass;
    std::vector<std::string> reasons;
};

// Feeds each row through a fresh DeviceTally and compares the verdict and its reasons. The worst
// sample is the one farthest beyond its nearer limit: for 1180..1220 the values 1230, 1250.5, 1221
// and 1150 are out by 10, 30.5, 1 and 30, so 1250.5 is named. A flow with direction -1 is judged
// with a minus sign, so 1280 becomes -1280 and misses 1000..1400.
TEST(Verdict, TableOfCases) {
    // Two rows pin the empty cases: limits that never met a value fail even at a minimum of 0%,
    // and so does a device without a single cycle.
    const std::vector<VerdictCase> cases = {
        {"inside, limits inclusive",
         {"flow_l_h=1180..1220"},
         {{true, "1180"}, {true, "1200.5"}, {true, "1220"}},
         100,
         true,
         {}},
        {"below",
         {"flow_l_h=1180..1220"},
         {{true, "1200"}, {true, "1179.9"}, {true, "1100"}},
         100,
         false,
         {"flow_l_h: 2 of 3 samples outside 1180..1220, worst 1100"}},
        {"above, the worst is the farthest out",
         {"flow_l_h=1180..1220"},
         {{true, "1230"}, {true, "1250.5"}, {true, "1221"}, {true, "1150"}},
         100,
         false,
         {"flow_l_h: 4 of 4 samples outside 1180..1220, worst 1250.5"}},
        {"text mismatch",
         {"software_version=217.00.3.14"},
         {{true, "217.00.3.14"}, {true, "217.00.3.15"}},
         100,
         false,
         {"software_version: 1 of 2 samples not '217.00.3.14', e.g. '217.00.3.15'"}},
        {"text matches", {"software_version=217.00.3.14"}, {{true, "217.00.3.14"}}, 100, true, {}},
        {"too few ok",
         {},
         {{true, "1200"}, {false, ""}, {true, "1200"}, {false, ""}},
         75,
         false,
         {"ok 2 of 4 cycles (50.0%), below the minimum 75%"}},
        {"enough ok with a lower minimum", {}, {{true, "1200"}, {false, ""}}, 50, true, {}},
        {"failed cycles are not judged against limits",
         {"flow_l_h=1180..1220"},
         {{true, "1200"}, {false, ""}},
         50,
         true,
         {}},
        {"limits but no value",
         {"flow_l_h=1180..1220"},
         {{false, ""}},
         0,
         false,
         {"flow_l_h: no value to check against 1180..1220"}},
        {"no cycle at all", {}, {}, 0, false, {"ok 0 of 0 cycles (0.0%), below the minimum 0%"}},
        {"a meter reading backwards is judged negative, as the chart draws it",
         {"flow_l_h=1000..1400"},
         {{true, "1200"}, {true, "1280", "-1"}},
         100,
         false,
         {"flow_l_h: 1 of 2 samples outside 1000..1400, worst -1280"}},
        {"a backwards range admits a backwards flow",
         {"flow_l_h=-1300..-1200"},
         {{true, "1280", "-1"}, {true, "1200", "-1"}},
         100,
         true,
         {}},
        {"the direction itself is judged as it is recorded",
         {"direction=1..1"},
         {{true, "1280", "-1"}},
         100,
         false,
         {"direction: 1 of 1 sample outside 1..1, worst -1"}},
        {"every reason",
         {"flow_l_h=0..10"},
         {{true, "20"}, {false, ""}},
         100,
         false,
         {"flow_l_h: 1 of 1 sample outside 0..10, worst 20",
          "ok 1 of 2 cycles (50.0%), below the minimum 100%"}},
    };
    for (const VerdictCase& c : cases) {
        std::vector<Expectation> expectations;
        for (const auto& e : c.expectations) expectations.push_back(parse_expectation(e));
        // The first expectation picks the service: 1 for the software version, otherwise 100 for
        // the flow. Rows without expectations therefore run as flow.
        const bool text = !c.expectations.empty() && c.expectations[0].starts_with("software");
        DeviceTally tally("/dev/ttyUSB0", "1:1", {static_cast<std::uint8_t>(text ? 1 : 100)},
                          expectations);
        for (const Sample& sample : c.samples) {
            const auto values =
                text ? fields({{"software_version", sample.value}})
                     : fields({{"flow_l_h", sample.value}, {"direction", sample.direction}});
            // A failed cycle is added without columns, so it lowers the ok share but brings no
            // value to hold against the limits.
            tally.add(text ? 1 : 100, sample.ok, sample.ok ? values : fields({}));
        }
        const Verdict v = tally.verdict(c.min_ok);
        EXPECT_EQ(v.pass, c.pass) << c.name;
        // The order counts too: reasons from the limits come before the one about the ok share.
        EXPECT_EQ(v.reasons, c.reasons) << c.name;
    }
}

// One device polled on two services, followed from its statistics into the table, the CSV, the
// spreadsheet CSV and the JSON.
TEST(Summary, StatisticsOfEachQuantityOfItsServiceOnly) {
    // Service 100 is listed twice on purpose; its quantities must still appear once.
    DeviceTally tally("/dev/pts/3", "1:2", {100, 99, 100},
                      {parse_expectation("temperature_c=15..30")});
    tally.add(100, true, fields({{"flow_l_h", "2"}, {"direction", "1"}}));
    tally.add(99, true, fields({{"temperature_c", "20"}, {"density_kg_m3", "998"}}));
    tally.add(100, true, fields({{"flow_l_h", "4"}, {"direction", "1"}}));
    // The failed cycle counts as a sample for the quantities of service 100 and is kept in
    // failures(), but it adds nothing to min, max or mean.
    tally.add(100, false, fields({{"outcome", "no_reply"}, {"time", "T"}}));
    tally.add(100, true, fields({{"flow_l_h", "9"}, {"direction", "1"}}));

    ASSERT_EQ(tally.stats().size(), 4u);  // flow, direction, temperature, density: each once
    const QuantityStats& flow = tally.stats()[0];
    EXPECT_EQ(flow.quantity->name, "flow_l_h");
    // Service 100 was asked four times and answered three, hence 75%; the cycle of service 99 does
    // not count here.
    EXPECT_EQ(flow.samples, 4u);
    EXPECT_EQ(flow.ok, 3u);
    EXPECT_DOUBLE_EQ(flow.ok_percent(), 75.0);
    EXPECT_DOUBLE_EQ(flow.min, 2);
    EXPECT_DOUBLE_EQ(flow.max, 9);
    // (2 + 4 + 9) / 3 = 5. The deviations are -3, -1 and 4, and their squares are divided by n - 1
    // = 2.
    EXPECT_DOUBLE_EQ(flow.mean, 5);
    EXPECT_DOUBLE_EQ(*flow.stddev(), std::sqrt(13.0));  // (9 + 1 + 16) / 2
    EXPECT_EQ(tally.stats()[2].quantity->name, "temperature_c");
    EXPECT_EQ(tally.stats()[2].samples, 1u);
    // A single value has no sample deviation, as n - 1 would be 0.
    EXPECT_FALSE(tally.stats()[2].stddev());
    ASSERT_EQ(tally.failures().size(), 1u);
    EXPECT_EQ(tally.failures()[0].outcome, "no_reply");

    const std::vector<DeviceTally> devices = {tally};
    // The device is judged on all its cycles, 4 of 5 or 80%, so it passes a minimum of 75. The
    // 75.0 in the flow row is the share of that quantity alone.
    const std::string table = summary_table(devices, 75);
    EXPECT_NE(
        table.find("/dev/pts/3  1:2     flow_l_h       4        75.0   2    5     9    3.606\n"),
        std::string::npos)
        << table;
    EXPECT_NE(table.find("/dev/pts/3 1:2: PASS\n"), std::string::npos) << table;

    StandRun run;
    // Raising the minimum above 80% turns the same tally into a FAIL for the files below.
    run.min_ok_percent = 100;
    const std::string csv = summary_csv(run, devices, "\n");
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "port,device,cycles,ok,quantity,samples,ok_percent,min,mean,max,stddev,expected,"
              "outside,worst,verdict,device_verdict,reasons,rounds,planned_rounds,"
              "planned_duration_s,interrupted,program,start,end,min_ok_percent,limits");
    // The quantity's own verdict stays PASS while the device fails on its ok share. The empty
    // field after the maximum is the missing deviation, and the reason is quoted because it
    // contains a comma.
    EXPECT_NE(csv.find("\n/dev/pts/3,1:2,5,4,temperature_c,1,100.0,20,20,20,,15..30,0,,PASS,FAIL,"
                       "\"ok 4 of 5 cycles (80.0%), below the minimum 100%\","),
              std::string::npos)
        << csv;
    // For a decimal-comma spreadsheet: numbers with a comma, the reasons' text as it is.
    const std::string sheet = summary_csv(run, devices, "\n", kSpreadsheetCsv);
    // The three bytes of the UTF-8 mark and the 22 characters up to "ok;" make 25.
    EXPECT_EQ(sheet.substr(0, 25), "\xEF\xBB\xBFport;device;cycles;ok;");
    // With ";" as the separator the comma in the reason needs no quotes. Columns without limits
    // stay empty.
    EXPECT_NE(sheet.find("\n/dev/pts/3;1:2;5;4;flow_l_h;4;75,0;2;5;9;3,606;;;;;FAIL;"
                         "ok 4 of 5 cycles (80.0%), below the minimum 100%;0;;;0;;;;100;\n"),
              std::string::npos)
        << sheet;

    const std::string json = summary_json(run, devices, "\n");
    EXPECT_NE(json.find("\"verdict\":\"FAIL\",\"reasons\":[\"ok 4 of 5 cycles (80.0%), below the "
                        "minimum 100%\"]"),
              std::string::npos)
        << json;
    // What the CSV leaves empty, the deviation and the worst value, is null here, while numbers
    // keep their decimal point.
    EXPECT_NE(
        json.find("{\"quantity\":\"temperature_c\",\"samples\":1,\"ok_percent\":100.0,\"min\":20,"
                  "\"mean\":20,\"max\":20,\"stddev\":null,\"expected\":\"15..30\",\"outside\":0,"
                  "\"worst\":null,\"verdict\":\"PASS\"}"),
        std::string::npos)
        << json;
}

// A run that a stop cut short, and a port that could not be opened: neither passes, and the
// summary files say how far the run got and what it was asked.
TEST(Summary, ARunShortOfItsPlanNeverPassesAndTheFilesCarryTheRun) {
    StandRun run;
    run.program = "qvt-poll 0.1.0";
    run.start = "2026-12-16T14:05:30.000+03:00";
    run.end = "2026-12-16T14:05:33.200+03:00";
    run.limits = {"flow_l_h=1000..1400"};
    run.min_ok_percent = 90;
    // Seven of fifty rounds with a stop: the gap between plan and progress is what turns an
    // otherwise good device into INCOMPLETE.
    run.planned_rounds = 50;
    run.rounds = 7;
    run.interrupted = true;
    const std::vector<Expectation> limits = {parse_expectation("flow_l_h=1000..1400")};
    const std::vector<std::uint8_t> services = {100};
    std::vector<DeviceTally> devices;
    devices.emplace_back("/dev/ttyUSB0", "1:1", services, limits);  // good so far
    devices.emplace_back("/dev/ttyUSB0", "1:2", services, limits);  // reads backwards
    devices.emplace_back("/dev/ttyUSB7", "1:1", services, limits);  // no adapter
    // One cycle per device is enough, since the progress shown comes from set_rounds and not from
    // the number of cycles added.
    devices[0].add(100, true, fields({{"flow_l_h", "1200"}, {"direction", "1"}}));
    devices[1].add(100, true, fields({{"flow_l_h", "1280"}, {"direction", "-1"}}));
    // The run is planned by rounds, so the 3.2 seconds do not show in the text. The third device
    // gets no progress, and its line in the table has no "after".
    for (int i : {0, 1}) devices[i].set_rounds(7, progress_text(7, run, 3.2));
    devices[2].add(100, false, fields({{"outcome", "port_error"}}));
    // A reason given through fail() comes ahead of those worked out from the limits and the ok
    // share.
    devices[2].fail("cannot open /dev/ttyUSB7: No such file or directory");

    // Nothing counts against this device so far, yet it must not pass on part of a plan.
    EXPECT_EQ(devices[0].verdict(90).word(), "INCOMPLETE");
    EXPECT_FALSE(devices[0].verdict(90).pass);
    // A failure outranks the unfinished plan: the second device reads FAIL, with the progress
    // still named.
    const std::string table = summary_table(devices, 90);
    for (const char* line :
         {"/dev/ttyUSB0 1:1: INCOMPLETE after 7 of 50 rounds\n",
          "/dev/ttyUSB0 1:2: FAIL after 7 of 50 rounds: flow_l_h: 1 of 1 sample outside "
          "1000..1400, worst -1280\n",
          "/dev/ttyUSB7 1:1: FAIL: cannot open /dev/ttyUSB7: No such file or directory; flow_l_h: "
          "no value to check against 1000..1400; ok 0 of 1 cycles (0.0%), below the minimum "
          "90%\n"}) {
        EXPECT_NE(table.find(line), std::string::npos) << line << "\n" << table;
    }
    // The worst value has its column.
    EXPECT_NE(table.find("limits      outside  worst  verdict\n"), std::string::npos) << table;
    EXPECT_NE(table.find("1000..1400  1        -1280  FAIL\n"), std::string::npos) << table;

    // Each row repeats the data of the run. In "7,50,,1" these are the rounds done, the rounds
    // planned, no planned duration, and the interruption.
    const std::string csv = summary_csv(run, devices, "\n");
    EXPECT_NE(csv.find("\n/dev/ttyUSB0,1:1,1,1,flow_l_h,1,100.0,1200,1200,1200,,1000..1400,0,,PASS,"
                       "INCOMPLETE,,7,50,,1,qvt-poll 0.1.0,2026-12-16T14:05:30.000+03:00,"
                       "2026-12-16T14:05:33.200+03:00,90,flow_l_h=1000..1400\n"),
              std::string::npos)
        << csv;
    const std::string json = summary_json(run, devices, "\n");
    // Everything before the devices describes the run. Ports and services were not set, so they
    // appear as empty lists, and the absent duration is null.
    EXPECT_EQ(json.substr(0, json.find("\"devices\"")),
              "{\"program\":\"qvt-poll 0.1.0\",\"start\":\"2026-12-16T14:05:30.000+03:00\","
              "\"end\":\"2026-12-16T14:05:33.200+03:00\",\"ports\":[],\"services\":[],"
              "\"limits\":[\"flow_l_h=1000..1400\"],\"min_ok_percent\":90,\"planned_rounds\":50,"
              "\"planned_duration_s\":null,\"rounds\":7,\"interrupted\":true,");
    EXPECT_NE(json.find("\"rounds\":7,\"verdict\":\"INCOMPLETE\",\"reasons\":[]"),
              std::string::npos)
        << json;

    // A run by duration says how far it got in seconds, when it knows.
    StandRun timed;
    timed.planned_seconds = 60;
    // Seconds are cut, not rounded: 12.7 shows as 12.
    EXPECT_EQ(progress_text(7, timed, 12.7), "after 7 rounds, 12 of 60 s");
    // Without an elapsed time the planned seconds are left out as well, and one round is written
    // in the singular.
    EXPECT_EQ(progress_text(1, timed), "after 1 round");
}

}  // namespace
}  // namespace qvt::poll

// A bench line's parts: the error curve, its command-line text, the flow file followed, and
// the options that make one.
#include "bench_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim_options.h"

namespace qvt::sim {
namespace {

// percent_at looks up the size of the flow without its sign, goes along a straight line between
// two points and holds the nearest end value outside them. Halfway from 300 to 1200, at 750, that
// gives 2.0 - 3.7 / 2 = 0.15; halfway from 1200 to 3000, at 2100, it gives -1.7 + 2.2 / 2 = -0.6.
TEST(ErrorCurve, LinearBetweenThePointsConstantOutside) {
    const ErrorCurve curve({{300, 2.0}, {1200, -1.7}, {3000, 0.5}});
    const struct {
        double flow;
        double percent;
    } cases[] = {
        {0, 2.0},     {100, 2.0},  {300, 2.0},    {750, 0.15},  {1200, -1.7},
        {2100, -0.6}, {3000, 0.5}, {100000, 0.5}, {-750, 0.15},  // reverse flow: the same curve
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("flow " + std::to_string(c.flow));
        // Interpolated values carry rounding in the last digits of a double, hence the tolerance.
        EXPECT_NEAR(curve.percent_at(c.flow), c.percent, 1e-12);
    }
    // The percent scales the flow, 1200 * (1 - 0.017) = 1179.6. A reverse flow keeps its sign, so
    // -750 with +0.15 % shows as -751.125.
    EXPECT_NEAR(curve.indicated(1200), 1179.6, 1e-9);
    EXPECT_NEAR(curve.indicated(-750), -750 * 1.0015, 1e-9);

    // A curve without points means no error, and the flow must come through unchanged to the last
    // bit, so these two compare exactly.
    EXPECT_EQ(ErrorCurve().percent_at(1200), 0.0);
    EXPECT_EQ(ErrorCurve().indicated(1200), 1200.0);
    // A single point has no neighbour to interpolate towards; its percent holds at any flow, below
    // it and above it.
    const ErrorCurve flat({{1200, 0.8}});
    EXPECT_EQ(flat.percent_at(5), 0.8);
    EXPECT_EQ(flat.percent_at(5000), 0.8);
}

TEST(ErrorCurve, ReadFromTheCommandLineText) {
    // The percent may carry a plus sign and the flow a fraction. The parsed points must compare
    // equal to the literals, without a tolerance.
    const MeterError e = parse_meter_error("2:17=30:+2.5,1200.5:-1.7,3000:0");
    EXPECT_EQ(e.sku, 2);
    EXPECT_EQ(e.adr, 17);
    EXPECT_EQ(e.curve.points(), (std::vector<ErrorPoint>{{30, 2.5}, {1200.5, -1.7}, {3000, 0.0}}));
    // Limits that are still accepted: address 255, flow 0 and 100 %. The lower percent limit is
    // open, since -100 would scale a flow to zero.
    EXPECT_EQ(parse_meter_error("0:255=0:100").curve.points(),
              (std::vector<ErrorPoint>{{0, 100.0}}));

    // The message quotes the part at fault: the whole text when its shape or the order of flows is
    // wrong, otherwise just the pair, the flow or the percent. Equal flows are refused along with
    // falling ones, because two percents at one flow leave no width to interpolate over.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"1:1", "expected SKU:ADR=FLOW:PERCENT[,FLOW:PERCENT...], got '1:1'"},
        {"1:1=", "expected SKU:ADR=FLOW:PERCENT[,FLOW:PERCENT...], got '1:1='"},
        {"1=1200:1", "expected SKU:ADR=FLOW:PERCENT[,FLOW:PERCENT...], got '1=1200:1'"},
        {"1:1=1200:1,", "expected SKU:ADR=FLOW:PERCENT[,FLOW:PERCENT...], got '1:1=1200:1,'"},
        {"1:256=1200:1", "expected SKU:ADR of 0-255 before '=', got '1:256'"},
        {"1:1=-5:1", "expected a flow in l/h from 0 to 1000000, got '-5'"},
        {"1:1=1e3:1", "expected a flow in l/h from 0 to 1000000, got '1e3'"},
        {"1:1=1000001:1", "expected a flow in l/h from 0 to 1000000, got '1000001'"},
        {"1:1=.5:1", "expected a flow in l/h from 0 to 1000000, got '.5'"},
        {"1:1=1200:-100", "expected an error in % above -100 and at most 100, got '-100'"},
        {"1:1=1200:100.5", "expected an error in % above -100 and at most 100, got '100.5'"},
        {"1:1=1200:1%", "expected an error in % above -100 and at most 100, got '1%'"},
        {"1:1=1200:nan", "expected an error in % above -100 and at most 100, got 'nan'"},
        {"1:1=1200: 1", "expected an error in % above -100 and at most 100, got ' 1'"},
        {"1:1=1200:1,300:2", "expected the flows in increasing order, got '1:1=1200:1,300:2'"},
        {"1:1=300:1,300:2", "expected the flows in increasing order, got '1:1=300:1,300:2'"},
    };
    for (const auto& [text, why] : bad) {
        SCOPED_TRACE(text);
        // EXPECT_THROW would check the type alone; catching by hand lets the message be compared
        // too. ADD_FAILURE is reached when nothing was thrown.
        try {
            parse_meter_error(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), why);
        }
    }
}

TEST(LineFlow, TheFlowFileHoldsOneDecimalNumber) {
    // Blanks and line ends around the number are ignored, so a file written with a trailing
    // newline works. The limit of 1000000 is itself allowed in both directions.
    const std::vector<std::pair<std::string, double>> good = {
        {"1200", 1200.0}, {"1200\n", 1200.0},   {" 0.5\r\n", 0.5},   {"0", 0.0},
        {"-0", 0.0},      {"-300.25", -300.25}, {"\t1000000 ", 1e6}, {"-1000000", -1e6},
    };
    for (const auto& [text, flow] : good) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_line_flow(text), flow);
    }
    // 0.0 and -0.0 compare equal, so the loop above cannot tell them apart; the sign bit can. Zero
    // has to come back without a minus.
    EXPECT_FALSE(std::signbit(parse_line_flow("-0.0")));
    // A plus sign is refused here although the percent of an error curve may have one. 1000000.5
    // is just past the limit, and "12 34" shows that blanks are tolerated around the number but
    // not inside it.
    for (const char* bad : {"", " \n", "abc", "+5", "1e3", "1,5", "12 34", "1200 l/h", "0x10", ".5",
                            "5.", "1000000.5", "inf", "nan", "--1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_line_flow(bad), std::invalid_argument);
    }
}

// What the device makes of one look at the file after another: it takes each new flow, keeps
// the last good one through anything else, and says what is wrong once, not at every look.
TEST(FlowFollower, KeepsTheLastGoodFlowAndComplainsOncePerStory) {
    // The test hands over what each look found through read or unreadable; the path given here
    // turns up as the start of each complaint.
    FlowFollower follower("/run/valve");
    struct Look {
        const char* what;
        bool readable;
        std::string text;  // or the reason it could not be read
        // Empty when the look brought no new flow, which is different from a change to 0.
        std::optional<double> changed;
        std::string complaint;
        double flow;
    };
    // One byte over the limit. The text is all digits, so its length is what must be complained
    // about.
    const std::string long_text(kFlowFileMax + 1, '1');
    // The rows run in order on one follower, and each expectation depends on the rows before it. A
    // repeated problem stays silent, a different problem is reported at once, and a good read in
    // between makes the same problem news again, as with the two "Permission denied" rows.
    const Look looks[] = {
        {"missing at start",
         false,
         "No such file or directory",
         {},
         "/run/valve: No such file or directory; the line's flow stays 0 l/h",
         0},
        {"still missing: said already", false, "No such file or directory", {}, "", 0},
        {"the valve opens", true, "1200\n", 1200.0, "", 1200},
        {"same flow again", true, "1200", {}, "", 1200},
        {"not a number",
         true,
         "12\x1b[0m",
         {},
         "/run/valve: expected a flow in l/h such as 1200 or 0, at most 1000000 either way, "
         "got '12\\x1B[0m'; the line's flow stays 1200 l/h",
         1200},
        {"same again: said already", true, "12\x1b[0m", {}, "", 1200},
        {"half written",
         true,
         "",
         {},
         "/run/valve: empty, expected a flow in l/h; the line's flow stays 1200 l/h",
         1200},
        {"too long",
         true,
         long_text,
         {},
         "/run/valve: more than 64 bytes, expected a flow in l/h; the line's flow stays 1200 l/h",
         1200},
        {"a flow with a fraction", true, "297.5", 297.5, "", 297.5},
        {"gone",
         false,
         "Permission denied",
         {},
         "/run/valve: Permission denied; the line's flow stays 297.5 l/h",
         297.5},
        {"closed valve", true, "0", 0.0, "", 0},
        {"gone again: news after a good read",
         false,
         "Permission denied",
         {},
         "/run/valve: Permission denied; the line's flow stays 0 l/h",
         0},
    };
    for (const Look& l : looks) {
        SCOPED_TRACE(l.what);
        const auto look = l.readable ? follower.read(l.text) : follower.unreadable(l.text);
        // Comparing the optionals keeps "no change" apart from "changed to 0", which the closed
        // valve row relies on.
        EXPECT_EQ(look.changed, l.changed);
        EXPECT_EQ(look.complaint, l.complaint);
        EXPECT_EQ(follower.flow(), l.flow);
    }
}

// Lets a test write its arguments as a braced list. The views point at string literals, which
// outlive the call.
SimOptions parse(std::initializer_list<std::string_view> args) {
    return parse_options(std::vector<std::string_view>(args));
}

// A bench line: --series, --flow-file (which makes the line one flow), and --error once for
// each meter with a curve.
TEST(SimOptions, ReadsTheBenchLine) {
    const SimOptions plain = parse({});
    EXPECT_FALSE(plain.series);
    EXPECT_TRUE(plain.flow_file.empty());
    EXPECT_TRUE(plain.errors.empty());
    // Without options the meters neither share a wandering flow nor take one from outside.
    const LineSettings own = line_settings(plain);
    EXPECT_FALSE(own.series || own.line_flow);

    // Both ways of giving a value are mixed here. In --error=1:1=300:2 the option name ends at the
    // first '=', and the second one belongs to the value.
    const SimOptions o = parse({"--meters", "1:1,1:2,1:3", "--error", "1:3=1200:-1.7",
                                "--flow-file=/run/valve", "--error=1:1=300:2,1200:0.8"});
    EXPECT_EQ(o.flow_file, "/run/valve");
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(o.errors.size(), 2u);  // in the order given
    EXPECT_EQ(o.errors[0].adr, 3);
    EXPECT_EQ(o.errors[0].curve.points(), (std::vector<ErrorPoint>{{1200, -1.7}}));
    EXPECT_EQ(o.errors[1].adr, 1);
    EXPECT_EQ(o.errors[1].curve.points(), (std::vector<ErrorPoint>{{300, 2.0}, {1200, 0.8}}));
    const LineSettings line = line_settings(o);
    // The options have no switch for this; a flow file that is set turns it on.
    EXPECT_TRUE(line.line_flow);
    EXPECT_EQ(line.errors.size(), 2u);

    EXPECT_TRUE(parse({"--series", "--meters", "1:1,1:2"}).series);
    EXPECT_TRUE(line_settings(parse({"--series", "--seed", "9"})).series);
    EXPECT_EQ(line_settings(parse({"--series", "--seed", "9"})).seed, 9u);
    // The single meter of --sku and --adr takes a curve too.
    EXPECT_EQ(parse({"--sku", "4", "--adr", "2", "--error", "4:2=0:1"}).errors.size(), 1u);

    // Messages of the curve parser come back with the option's name in front. Without --meters the
    // line holds one meter, so 1:2 is not on it. In the last row --error takes a single value, and
    // the next word is then read as an option of its own.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> refused = {
        {{"--series=1"}, "--series: takes no value"},
        {{"--series", "--series"}, "--series: given more than once"},
        {{"--flow-file"}, "--flow-file: missing value"},
        {{"--flow-file", ""}, "--flow-file: empty path"},
        {{"--flow-file", "a", "--flow-file", "b"}, "--flow-file: given more than once"},
        {{"--error"}, "--error: missing value"},
        {{"--error", "1:1"}, "--error: expected SKU:ADR=FLOW:PERCENT[,FLOW:PERCENT...], got '1:1'"},
        {{"--error", "1:1=1200:-100"},
         "--error: expected an error in % above -100 and at most 100, got '-100'"},
        {{"--error", "1:2=1200:1"}, "--error: 1:2 is not a meter of this line"},
        {{"--meters", "1:1,1:2", "--error", "1:1=0:1", "--error", "1:1=0:2"},
         "--error: meter 1:1 given twice"},
        {{"--error", "1:1=0:1", "1:1=0:2"}, "unknown option '1:1=0:2'"},
    };
    for (const auto& [args, message] : refused) {
        SCOPED_TRACE(message);
        // An exception of a type other than UsageError is not caught here and fails the test.
        try {
            parse_options(args);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

}  // namespace
}  // namespace qvt::sim

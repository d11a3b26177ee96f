// Plans read from TOML: what a good plan gives, defaults included, and the message of each
// kind of mistake, which names the file, the line and what was expected.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>

#include "verification/arithmetic.h"
#include "verification/plan.h"

namespace qvt::verify {
namespace {

// The plan of docs/verification.md.
constexpr const char* kDocumentedPlan = R"(name = "DN15, class 1"
method = "standing"                   # or "flying"
register = "total"                    # or "positive"
mpe_percent = 1.0                     # default of every point
decision = "simple"                   # or "guarded"
reference_uncertainty_percent = 0.1
zero_flow_l_h = 1.0                   # standing: at or below this the line counts as stopped

[[point]]
flow_l_h = 1200
volume_l = 20
flow_tolerance_percent = 10
repeats = 1

[[point]]
flow_l_h = 300
volume_l = 5
mpe_percent = 2.0
)";

TEST(Plan, ReadsEveryKeyAndGivesEachPointItsMpe) {
    const Plan plan = parse_plan(kDocumentedPlan, "plan.toml");
    EXPECT_EQ(plan.name, "DN15, class 1");
    EXPECT_EQ(plan.method, Method::standing);
    EXPECT_EQ(plan.reg, Register::total);
    EXPECT_EQ(plan.decision, Decision::simple);
    EXPECT_DOUBLE_EQ(plan.reference_uncertainty_percent, 0.1);
    EXPECT_DOUBLE_EQ(plan.zero_flow_l_h, 1.0);
    // The text does not set this key, so 60 is the default.
    EXPECT_DOUBLE_EQ(plan.valve_timeout_s, 60);
    // ASSERT rather than EXPECT, since the indexing below would run past the end of a shorter
    // vector.
    ASSERT_EQ(plan.points.size(), 2u);
    EXPECT_DOUBLE_EQ(plan.points[0].flow_l_h, 1200);
    EXPECT_DOUBLE_EQ(plan.points[0].volume_l, 20);
    // The first point has no mpe_percent of its own and takes the plan's 1.0.
    EXPECT_DOUBLE_EQ(plan.points[0].mpe_percent, 1.0);
    EXPECT_EQ(plan.points[0].repeats, 1);
    // A point's line is that of its [[point]] header, not of its first key.
    EXPECT_EQ(plan.points[0].line, 9);
    EXPECT_DOUBLE_EQ(plan.points[1].flow_l_h, 300);
    EXPECT_DOUBLE_EQ(plan.points[1].mpe_percent, 2.0);  // its own, over the plan's
    EXPECT_EQ(plan.points[1].line, 15);
}

// Takes the other word of method, register and decision, so a parser that returned its defaults
// whatever the text said would fail here. The name's Cyrillic letters must come through byte for
// byte, and a reference uncertainty of exactly 0 is accepted, the lower end of its range.
TEST(Plan, TheOtherWordsAndTheDefaults) {
    const Plan plan = parse_plan(R"(
name = "Поверка DN20"
method = "flying"
register = "positive"
decision = "guarded"
reference_uncertainty_percent = 0
valve_timeout_s = 2.5
[[point]]
flow_l_h = 2500.5
volume_l = 50
mpe_percent = 1.5
repeats = 3
retries = 0
)",
                                 "p.toml");
    EXPECT_EQ(plan.name, "Поверка DN20");
    EXPECT_EQ(plan.method, Method::flying);
    EXPECT_EQ(plan.reg, Register::positive);
    EXPECT_EQ(plan.decision, Decision::guarded);
    // Left out of the text above, as is flow_tolerance_percent, so both checks see defaults. The
    // default 10 % puts the low end of 2500.5 L/h at about 2250, far above this 1.0.
    EXPECT_DOUBLE_EQ(plan.zero_flow_l_h, 1.0);
    EXPECT_DOUBLE_EQ(plan.valve_timeout_s, 2.5);
    ASSERT_EQ(plan.points.size(), 1u);
    const PlanPoint& p = plan.points[0];
    EXPECT_DOUBLE_EQ(p.flow_l_h, 2500.5);
    EXPECT_DOUBLE_EQ(p.flow_tolerance_percent, 10);
    EXPECT_EQ(p.repeats, 3);
    EXPECT_EQ(p.retries, 0);

    // Close to the least a plan can hold: a name, the reference uncertainty and one point with
    // flow, volume and an MPE. The MPE stands only in the point, which shows that the plan's own
    // may be left out when the point brings one.
    const Plan minimal = parse_plan(R"(name = "n"
reference_uncertainty_percent = 0.2
[[point]]
flow_l_h = 600
volume_l = 10
mpe_percent = 2)",
                                    "p.toml");
    EXPECT_EQ(minimal.method, Method::standing);
    EXPECT_EQ(minimal.reg, Register::total);
    EXPECT_EQ(minimal.decision, Decision::simple);
    EXPECT_EQ(minimal.points[0].repeats, 1);
    // One retry by default, unlike the 0 set in the plan above, which must not be taken for a
    // missing key.
    EXPECT_EQ(minimal.points[0].retries, 1);
    EXPECT_DOUBLE_EQ(minimal.valve_timeout_s, 60);
}

// The least volume: the two registers' resolution alone may take a third of the MPE.
TEST(Plan, TheLeastVolumeLetsTheResolutionTakeAThirdOfTheMpe) {
    // The expected figures follow 1.1547 / volume: 1.1547 / 20 = 0.0577 %. Setting that equal to a
    // third of the MPE gives a least volume of 3.4641 / MPE, so 3.4641 L at 1 % and half of it,
    // 1.7321 L, at 2 %.
    EXPECT_NEAR(resolution_uncertainty_percent(20), 0.0577350, 1e-6);
    EXPECT_NEAR(minimum_volume_l(1.0), 3.4641016, 1e-6);
    EXPECT_NEAR(minimum_volume_l(2.0), 1.7320508, 1e-6);
    // Takes the volume as text, so the digits reach the parser just as the test writes them.
    const auto plan_with_volume = [](const char* volume) {
        return std::string(
                   "name = \"n\"\nreference_uncertainty_percent = 0.1\nmpe_percent = "
                   "1\n[[point]]\nflow_l_h = 600\nvolume_l = ") +
               volume + "\n";
    };
    // The two volumes lie on either side of 3.4641 L, 0.01 L apart, and show that parse_plan
    // itself applies the limit.
    EXPECT_NO_THROW(parse_plan(plan_with_volume("3.47"), "p.toml"));
    EXPECT_THROW(parse_plan(plan_with_volume("3.46"), "p.toml"), PlanError);
}

// One row of the table of refused plans: the text is parsed and the error must equal the message
// in full, so rewording an error in the parser means changing its rows here.
struct BadPlan {
    // Also becomes the test's name once its other characters are replaced, so it must stay unique
    // even then: "a-b" and "a b" would collide.
    const char* what;
    std::string text;
    const char* message;
};

const std::string kHead = "name = \"n\"\nreference_uncertainty_percent = 0.1\nmpe_percent = 1\n";
const std::string kPoint = "[[point]]\nflow_l_h = 1200\nvolume_l = 20\n";

// GoogleTest finds this by argument-dependent lookup, so it must stay in BadPlan's namespace.
// Without it a failing row would be printed as raw bytes instead of its short description.
void PrintTo(const BadPlan& plan, std::ostream* out) {
    *out << plan.what;
}

class BadPlans : public ::testing::TestWithParam<BadPlan> {};

TEST_P(BadPlans, AreRefusedNamingFileLineAndWhatIsExpected) {
    try {
        // The file name given here is the prefix of every expected message; parse_plan takes it
        // only as a label and reads the text beside it.
        parse_plan(GetParam().text, "plan.toml");
        // Reached only when nothing was thrown. An exception of another type is not caught below
        // and fails the test too.
        FAIL() << "accepted: " << GetParam().text;
    } catch (const PlanError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadPlans,
    ::testing::Values(
        BadPlan{"negative flow", kHead + "[[point]]\nflow_l_h = -3\nvolume_l = 20\n",
                "plan.toml:5: flow_l_h: expected a number above 0, got -3"},
        BadPlan{"zero volume", kHead + "[[point]]\nflow_l_h = 1200\nvolume_l = 0.0\n",
                "plan.toml:6: volume_l: expected a number above 0, got 0.0"},
        BadPlan{"a text for a number", kHead + "[[point]]\nflow_l_h = \"1200\"\nvolume_l = 20\n",
                "plan.toml:5: flow_l_h: expected a number above 0, got \"1200\""},
        BadPlan{"infinite flow", kHead + "[[point]]\nflow_l_h = inf\nvolume_l = 20\n",
                "plan.toml:5: flow_l_h: expected a number above 0, got inf"},
        BadPlan{"not a number", kHead + "[[point]]\nflow_l_h = nan\nvolume_l = 20\n",
                "plan.toml:5: flow_l_h: expected a number above 0, got nan"},
        BadPlan{"unknown key at the top", "nmae = \"x\"\n" + kHead + kPoint,
                "plan.toml:1: nmae: unknown key; a plan takes name, method, register, "
                "mpe_percent, decision, reference_uncertainty_percent, zero_flow_l_h, "
                "valve_timeout_s or point"},
        BadPlan{"unknown key in a point", kHead + kPoint + "flow = 3\n",
                "plan.toml:7: flow: unknown key; a [[point]] takes flow_l_h, volume_l, "
                "flow_tolerance_percent, repeats, retries or mpe_percent"},
        BadPlan{"unknown method", "method = \"fly\"\n" + kHead + kPoint,
                "plan.toml:1: method: expected \"standing\" or \"flying\", got \"fly\""},
        BadPlan{"register as a number", "register = 1\n" + kHead + kPoint,
                "plan.toml:1: register: expected \"total\" or \"positive\", got 1"},
        BadPlan{"decision", "decision = \"strict\"\n" + kHead + kPoint,
                "plan.toml:1: decision: expected \"simple\" or \"guarded\", got \"strict\""},
        BadPlan{"MPE above its range", kHead + kPoint + "mpe_percent = 60\n",
                "plan.toml:7: mpe_percent: expected a number above 0 and at most 50, got 60"},
        BadPlan{"MPE of zero for all",
                "name = \"n\"\nreference_uncertainty_percent = 0.1\n"
                "mpe_percent = 0\n" +
                    kPoint,
                "plan.toml:3: mpe_percent: expected a number above 0 and at most 50, got 0"},
        BadPlan{"no MPE at all", "name = \"n\"\nreference_uncertainty_percent = 0.1\n" + kPoint,
                "plan.toml:3: mpe_percent: missing; give it in the [[point]] or once for all "
                "points"},
        BadPlan{"no reference uncertainty", "name = \"n\"\nmpe_percent = 1\n" + kPoint,
                "plan.toml: reference_uncertainty_percent: missing; the reference's own expanded "
                "uncertainty in %, as its calibration states it"},
        BadPlan{"reference uncertainty below 0",
                "name = \"n\"\nmpe_percent = 1\nreference_uncertainty_percent = -0.1\n" + kPoint,
                "plan.toml:3: reference_uncertainty_percent: expected a number from 0 to 10, got "
                "-0.1"},
        BadPlan{"no name", "reference_uncertainty_percent = 0.1\nmpe_percent = 1\n" + kPoint,
                "plan.toml: name: missing; a plan needs its name, as a text"},
        BadPlan{"empty name",
                "name = \"\"\nreference_uncertainty_percent = 0.1\nmpe_percent = 1\n" + kPoint,
                "plan.toml:1: name: expected a text of 1 to 200 bytes without control "
                "characters, got \"\""},
        BadPlan{
            "control character in the name",
            "name = \"a\\u001bb\"\nreference_uncertainty_percent = 0.1\nmpe_percent = 1\n" + kPoint,
            "plan.toml:1: name: expected a text of 1 to 200 bytes without control "
            "characters, got \"a\x1b"
            "b\""},
        BadPlan{"no points", kHead, "plan.toml: no [[point]]; a plan needs at least one"},
        BadPlan{"a table, not tables", kHead + "[point]\nflow_l_h = 1200\nvolume_l = 20\n",
                "plan.toml:4: point: expected [[point]] tables, got a table"},
        BadPlan{"an empty array", kHead + "point = []\n",
                "plan.toml:4: point: expected [[point]] tables, got an array"},
        BadPlan{"point without flow", kHead + "[[point]]\nvolume_l = 20\n",
                "plan.toml:4: flow_l_h: missing; every [[point]] needs it"},
        BadPlan{"point without volume", kHead + "[[point]]\nflow_l_h = 20\n",
                "plan.toml:4: volume_l: missing; every [[point]] needs it"},
        BadPlan{"repeats of 0", kHead + kPoint + "repeats = 0\n",
                "plan.toml:7: repeats: expected a whole number from 1 to 100, got 0"},
        BadPlan{"repeats not whole", kHead + kPoint + "repeats = 2.0\n",
                "plan.toml:7: repeats: expected a whole number from 1 to 100, got 2.0"},
        BadPlan{"retries above 10", kHead + kPoint + "retries = 11\n",
                "plan.toml:7: retries: expected a whole number from 0 to 10, got 11"},
        BadPlan{"tolerance of 100 %", kHead + kPoint + "flow_tolerance_percent = 100\n",
                "plan.toml:7: flow_tolerance_percent: expected a number above 0 and below 100, "
                "got 100"},
        BadPlan{"zero flow below 0", "zero_flow_l_h = -1\n" + kHead + kPoint,
                "plan.toml:1: zero_flow_l_h: expected a number of 0 or more, got -1"},
        BadPlan{"valve time-out of 0", "valve_timeout_s = 0\n" + kHead + kPoint,
                "plan.toml:1: valve_timeout_s: expected a number above 0 and at most 3600, got 0"},
        BadPlan{"valve time-out above an hour", "valve_timeout_s = 3600.5\n" + kHead + kPoint,
                "plan.toml:1: valve_timeout_s: expected a number above 0 and at most 3600, got "
                "3600.5"},
        BadPlan{"valve time-out as a text", "valve_timeout_s = \"60\"\n" + kHead + kPoint,
                "plan.toml:1: valve_timeout_s: expected a number above 0 and at most 3600, got "
                "\"60\""},
        BadPlan{"valve time-out in a point", kHead + kPoint + "valve_timeout_s = 60\n",
                "plan.toml:7: valve_timeout_s: unknown key; a [[point]] takes flow_l_h, volume_l, "
                "flow_tolerance_percent, repeats, retries or mpe_percent"},
        BadPlan{"a flow the line calls stopped",
                "zero_flow_l_h = 5\n" + kHead + "[[point]]\nflow_l_h = 5.5\nvolume_l = 20\n",
                "plan.toml:6: flow_l_h: expected a flow whose low end of tolerance (10 %) is "
                "above zero_flow_l_h = 5, got 5.5"},
        BadPlan{"a volume the registers cannot decide",
                kHead + kPoint + "[[point]]\nflow_l_h = 300\nvolume_l = 1.5\nmpe_percent = 2\n",
                "plan.toml:9: volume_l: expected at least 1.74 L, for the registers' 0.01 L to "
                "decide at mpe_percent = 2, got 1.5"},
        BadPlan{"a date", kHead + "[[point]]\nflow_l_h = 2024-01-01\nvolume_l = 20\n",
                "plan.toml:5: flow_l_h: expected a number above 0, got a date or time"}),
    [](const ::testing::TestParamInfo<BadPlan>& info) {
        // GoogleTest takes only letters, digits and underscores in these names, so "valve time-out
        // of 0" becomes "valve_time_out_of_0".
        std::string name;
        for (char c : std::string(info.param.what)) {
            // The cast is needed because std::isalnum is undefined for negative values, which a
            // plain char may hold.
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// Zero is outside the range and 3600 inside it; the table above refuses 0 and 3600.5, and this
// test accepts the values next to them.
TEST(Plan, TheValveTimeOutTakesTheEndsOfItsRange) {
    // The first pair spells out its type, from which the bare braces after it take theirs.
    for (const auto& [text, seconds] : {std::pair{"0.001", 0.001}, {"3600", 3600.0}}) {
        const Plan plan =
            parse_plan("valve_timeout_s = " + std::string(text) + "\n" + kHead + kPoint, "p.toml");
        EXPECT_DOUBLE_EQ(plan.valve_timeout_s, seconds);
    }
}

TEST(Plan, ATomlMistakeIsNamedWithItsLine) {
    // An unclosed header, a key given twice, and a number with the letter O in place of zeros.
    // These break TOML itself, before any rule of a plan applies.
    for (const std::string& text : {kHead + "[[point]\n", kHead + "name = \"again\"\n" + kPoint,
                                    kHead + "[[point]]\nflow_l_h = 12OO\n"}) {
        try {
            parse_plan(text, "plan.toml");
            FAIL() << "accepted: " << text;
        } catch (const PlanError& error) {
            const std::string message = error.what();
            EXPECT_TRUE(message.starts_with("plan.toml:4: not a TOML file: ") ||
                        message.starts_with("plan.toml:5: not a TOML file: "))
                << message;
        }
    }
}

TEST(Plan, AFileThatCannotBeReadIsNamedWithTheSystemsWords) {
    try {
        // The folder must not exist under the working directory. The expected ending is the
        // system's own text for a missing file, so it depends on the platform.
        read_plan("no-such-dir/plan.toml");
        FAIL() << "read a file that is not there";
    } catch (const PlanError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "no-such-dir/plan.toml: cannot be read: No such file or directory");
    }

    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / "qvt-verification-plan-test.toml";
    {
        // The inner block closes the stream, and so writes out its buffer, before read_plan opens
        // the file. Binary mode keeps the newlines as they are in the string.
        std::ofstream out(file, std::ios::binary);
        out << kDocumentedPlan;
    }
    // EXPECT lets the test go on after a wrong count, so the file is still removed.
    EXPECT_EQ(read_plan(file).points.size(), 2u);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace qvt::verify

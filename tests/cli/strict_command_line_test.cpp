// The rules every tool's command line follows: one grammar for numbers, and what CLI11 would
// read more loosely refused, each refusal naming the option.
#include "cli/strict_command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvt::cli {
namespace {

using Args = std::vector<std::string_view>;

// Leading zeros are accepted ("007" is 7), whereas signs, spaces, points, exponents and prefixes
// are refused, not skipped. 256 has a valid form but exceeds the maximum given below.
TEST(NumberGrammar, DigitsAloneAndAFractionOnlyWhereTaken) {
    const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> integers = {
        {"0", 0},
        {"007", 7},
        {"255", 255},
        {"256", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-0", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e2", std::nullopt},
        {"0x1", std::nullopt},
        {"١", std::nullopt},  // a digit of another script
    };
    for (const auto& [text, expected] : integers) {
        // Both sides are optionals, so a refusal never equals a parsed 0.
        EXPECT_EQ(read_integer(text, 0, 255), expected) << "'" << text << "'";
    }
    EXPECT_EQ(read_integer("4", 5, 9), std::nullopt);  // below its minimum
    EXPECT_EQ(read_integer("18446744073709551615", 0, UINT64_MAX), UINT64_MAX);
    // One more than 64 bits hold: it must be refused, not wrap round to 0.
    EXPECT_EQ(read_integer("18446744073709551616", 0, UINT64_MAX), std::nullopt);

    // A point needs digits on both sides, so ".5" and "1." are refused while "01.50" is 1.5.
    const std::vector<std::pair<std::string_view, std::optional<double>>> decimals = {
        {"1", 1.0},
        {"0.25", 0.25},
        {"01.50", 1.5},
        {".5", std::nullopt},
        {"1.", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1e-1", std::nullopt},
        {"-1", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const auto& [text, expected] : decimals) {
        // Exact comparison works because 1, 0.25 and 1.5 have exact binary forms.
        EXPECT_EQ(read_decimal(text), expected) << "'" << text << "'";
    }

    try {
        take_integer("--count", "+1", 1, 10);
        // Reached only when nothing was thrown; without it, wrongly accepted text would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(), "--count: expected an integer from 1 to 10, got '+1'");
    }
    EXPECT_EQ(take_integer("--count", "10", 1, 10), 10u);
}

// A tool of one value option, one list option and two flags.
struct Tool {
    CLI::App app;
    // Grows with each call of read(), so each case needs a Tool of its own.
    std::vector<std::pair<std::string, std::string>> given;

    Tool() {
        // Comes before the options: a CLI11 app starts out with its own -h,--help, and adding the
        // same names again below would otherwise throw.
        make_strict(app);
        // Defaults apply only to options added afterwards. Keeping all values lets a repeat get
        // through parsing, so that the later check can name it.
        app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        app.add_option("--port")->expected(1);
        app.add_option("--device")->expected(1);
        app.add_flag("--log");
        app.add_flag("-h,--help");
    }

    // The options as read, or the refusal.
    std::string read(Args args, EmptyAfterEquals empty = EmptyAfterEquals::empty_value) {
        try {
            parse_strictly(app, args, empty);
            // Only the names listed here may be given more than once.
            const std::vector<std::string_view> lists = {"--device"};
            for_each_given(app, lists, [&](const std::string& name, const std::string& value) {
                given.emplace_back(name, value);
            });
        } catch (const UsageError& e) {
            return e.what();
        }
        std::string out;
        for (const auto& [name, value] : given) out += name + "=" + value + ";";
        return out;
    }
};

TEST(StrictCommandLine, ReadsBothFormsAndRefusesWhatCli11WouldReadLoosely) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--port", "COM3", "--log", "--device=a", "--device", "b"},
         "--port=COM3;--log=;--device=a;--device=b;"},
        // A value is the next argument whatever it looks like.
        {{"--port", "--log"}, "--port=--log;"},
        {{"--port=", "--log"}, "--port=;--log=;"},
        {{"-h"}, "--help=;"},
        {{"--port"}, "--port: missing value"},
        {{"--log=1"}, "--log: takes no value"},
        {{"--log="}, "--log: takes no value"},
        {{"-hx"}, "unknown option '-hx'"},
        {{"-h=1"}, "unknown option '-h=1'"},
        {{"-p"}, "unknown option '-p'"},
        {{"--Port", "x"}, "unknown option '--Port'"},
        {{"--bogus=3"}, "unknown option '--bogus=3'"},
        {{"--log", "extra"}, "unknown option 'extra'"},
        {{"--", "--log"}, "unknown option '--'"},
        // Each option once but for the lists; the first repeat in the order given is named.
        {{"--log", "--port", "a", "--port", "b", "--log"}, "--port: given more than once"},
        {{"-h", "--help"}, "--help: given more than once"},
        {{"--port", "a", "--port=a"}, "--port: given more than once"},
    };
    for (const auto& [args, expected] : cases) {
        std::string joined;
        for (auto a : args) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        // A new Tool for each case, as neither the parsed state nor the collected pairs are reset.
        EXPECT_EQ(Tool().read(args), expected);
    }
    // A tool may read "--name=" as no value at all.
    EXPECT_EQ(Tool().read({"--port="}, EmptyAfterEquals::missing_value), "--port: missing value");
    // The next argument is not taken as the missing value, even though "--port --log" would take
    // it.
    EXPECT_EQ(Tool().read({"--port=", "--log"}, EmptyAfterEquals::missing_value),
              "--port: missing value");
    // An empty argument of its own is a value in this mode too; only the form with the equals sign
    // counts as missing.
    EXPECT_EQ(Tool().read({"--port", ""}, EmptyAfterEquals::missing_value), "--port=;");
}

// What a caller refuses of an earlier option is said before a later repeat.
TEST(StrictCommandLine, EachOptionIsSeenBeforeALaterRepeatIsRefused) {
    Tool tool;
    // Parsing alone accepts the second --port; the repeat is refused only while the options are
    // gone through.
    parse_strictly(tool.app, Args{"--port", "x", "--log", "--port", "y"});
    std::vector<std::string> seen;
    try {
        // The empty list allows no repeats at all. The callback gets --port x, then --log, and its
        // own error ends the walk before the second --port is reached.
        for_each_given(tool.app, {}, [&](const std::string& name, const std::string& value) {
            seen.push_back(name + " " + value);
            if (name == "--log") throw UsageError("--log: not here");
        });
        ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(), "--log: not here");
    }
    // The flag's value is empty, hence the trailing space.
    EXPECT_EQ(seen, (std::vector<std::string>{"--port x", "--log "}));

    // The same arguments without a callback: nothing speaks up at --log, so here the repeat is
    // what gets named.
    Tool again;
    parse_strictly(again.app, Args{"--port", "x", "--log", "--port", "y"});
    try {
        refuse_repeats(again.app);
        ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(), "--port: given more than once");
    }
}

}  // namespace
}  // namespace qvt::cli

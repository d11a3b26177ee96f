// qvt-poll's command line: what it accepts, its defaults, and one clear line for each misuse.
#include "poll_options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qvt::poll;
using Args = std::vector<std::string_view>;

// Hands argument lists, without the program name, to parse_options and checks either the
// PollOptions that come back or the text of the UsageError thrown. `parse` takes a vector so that
// a test can write the command line as a braced list. No port or file named here has to exist,
// because only the text of the arguments is judged. The tests go from the defaults through the
// accepted forms to the refused ones and end with the help text.
PollOptions parse(Args args) {
    return parse_options(args);
}

TEST(PollOptions, DefaultsAreTheWindowsFields) {
    // Port and service have no default, so this is the shortest command line that polls anything.
    const PollOptions o = parse({"--port", "/dev/ttyUSB0", "--service", "100"});
    EXPECT_EQ(o.port, "/dev/ttyUSB0");
    // The braces make a list holding the one service 100; round brackets would make 100 zeros.
    EXPECT_EQ(o.services, std::vector<std::uint8_t>{100});
    // Four fields are compared with a default FieldTexts, so they follow it if it changes, while C
    // and W are also pinned to their values, 17 and 0.
    const qvt::FieldTexts defaults;
    EXPECT_EQ(o.fields.sku, defaults.sku);
    EXPECT_EQ(o.fields.adr, defaults.adr);
    EXPECT_EQ(o.fields.spc, defaults.spc);
    EXPECT_EQ(o.fields.apc, defaults.apc);
    EXPECT_EQ(o.fields.c, "17");
    EXPECT_EQ(o.fields.w, "0");
    EXPECT_EQ(o.interval, std::chrono::milliseconds(1000));
    // With neither a count nor a duration the run has no planned end and goes on until a signal
    // stops it.
    EXPECT_FALSE(o.count);
    EXPECT_FALSE(o.duration);
    EXPECT_EQ(o.format, Format::text);
    // An empty path stands for not asked: the records then go to standard output, and no chart is
    // written.
    EXPECT_TRUE(o.output.empty());
    EXPECT_TRUE(o.plot.empty());
    EXPECT_FALSE(o.reconnect);
    EXPECT_FALSE(o.log);
}

TEST(PollOptions, EveryOptionInBothForms) {
    // Mixes "--name value" with "--name=value" in one command line. --count is left out because it
    // is refused together with --duration, so it gets a parse of its own below.
    const PollOptions o = parse({"--port=COM3",
                                 "--service",
                                 "0,1,2,11,99,100,101,252",
                                 "--sku",
                                 "7",
                                 "--adr=007",
                                 "--spc",
                                 "200",
                                 "--apc",
                                 "100",
                                 "--c",
                                 "255",
                                 "--w=1",
                                 "--interval",
                                 "0",
                                 "--duration",
                                 "1.5",
                                 "--format",
                                 "jsonl",
                                 "--output",
                                 "out.jsonl",
                                 "--plot=run.svg",
                                 "--reconnect",
                                 "--log"});
    EXPECT_EQ(o.port, "COM3");
    EXPECT_EQ(o.services, (std::vector<std::uint8_t>{0, 1, 2, 11, 99, 100, 101, 252}));
    EXPECT_EQ(o.fields.sku, "7");
    // The field is kept as text but in plain form: 007 was given and 7 is stored.
    EXPECT_EQ(o.fields.adr, "7");
    EXPECT_EQ(o.fields.w, "1");
    // Zero is the lowest interval allowed, unlike --count and --duration, which must be above 0.
    EXPECT_EQ(o.interval, std::chrono::milliseconds(0));
    // Seconds may have a fraction and are stored in milliseconds: 1.5 becomes 1500.
    EXPECT_EQ(o.duration, std::chrono::milliseconds(1500));
    EXPECT_EQ(o.format, Format::jsonl);
    EXPECT_EQ(o.output, "out.jsonl");
    EXPECT_EQ(o.plot, "run.svg");
    EXPECT_TRUE(o.reconnect);
    EXPECT_TRUE(o.log);

    const PollOptions c =
        parse({"--port", "p", "--service", "100", "--count", "3", "--format", "csv"});
    EXPECT_EQ(c.count, 3u);
    EXPECT_EQ(c.format, Format::csv);
    // Help is accepted alone, without the port and service that any other command line must name.
    EXPECT_TRUE(parse({"--help"}).help);
    EXPECT_TRUE(parse({"-h"}).help);

    // A value is the next argument whatever it looks like, as it always was.
    EXPECT_EQ(parse({"--port", "--log", "--service", "100"}).port, "--log");

    // The csv style: standard unless asked, for the records or the csv summary.
    EXPECT_EQ(c.csv_style.separator, ',');
    EXPECT_FALSE(c.csv_style.byte_order_mark);
    // The style needs some csv to apply to. The first list has csv records; the second keeps the
    // text format but names a summary ending in .csv, which is enough. With s.json instead, the
    // style is refused, as UsageErrorsNameTheOption shows.
    for (const Args& args :
         {Args{"--port", "p", "--service", "100", "--format=csv", "--csv-style=spreadsheet"},
          Args{"--port", "p", "--service", "100", "--summary", "s.csv", "--csv-style",
               "spreadsheet"}}) {
        const PollOptions sheet = parse(args);
        // The separator has to change along with the decimal mark: with a decimal comma, a value
        // such as 100,0 would otherwise split into two columns.
        EXPECT_EQ(sheet.csv_style.separator, ';');
        EXPECT_EQ(sheet.csv_style.decimal_mark, ',');
        EXPECT_TRUE(sheet.csv_style.byte_order_mark);
    }
}

// Messages are compared whole, so rewording one means changing its row here. Except for unknown
// arguments, which are quoted, each starts with the option at fault, and most repeat the refused
// value so that stray blanks and signs can be seen.
TEST(PollOptions, UsageErrorsNameTheOption) {
    struct Row {
        Args args;
        std::string message;
    };
    // Where a row breaks one rule, the rest of its command line is valid, so the message can only
    // come from that rule. The list "100," ends in an empty item, which is refused as '' and not
    // skipped. 1000000001 is one above the highest count. "-h" and "--help" are one option, so
    // giving both is a repeat, reported under the long name.
    const std::vector<Row> rows = {
        {{"--port", "p", "--service", "100", "--bogus"}, "unknown option '--bogus'"},
        {{"--port", "p", "--service"}, "--service: missing value"},
        {{"--service", "100"}, "--port: missing (the serial port to poll)"},
        {{"--port", "p"}, "--service: missing (which services to poll)"},
        {{"--port", "p", "--service", "100,5"},
         "--service: '5' is not one of the meter's services (0, 1, 2, 11, 99, 100, 101, 252)"},
        {{"--port", "p", "--service", "100,"},
         "--service: '' is not one of the meter's services (0, 1, 2, 11, 99, 100, 101, 252)"},
        // One grammar for every number: digits only, no sign, no blanks.
        {{"--port", "p", "--service", "100", "--sku", "abc"},
         "--sku: expected an integer from 0 to 255, got 'abc'"},
        {{"--port", "p", "--service", "100", "--adr", "256"},
         "--adr: expected an integer from 0 to 255, got '256'"},
        {{"--port", "p", "--service", "100", "--apc", "1.0"},
         "--apc: expected an integer from 0 to 255, got '1.0'"},
        {{"--port", "p", "--service", "100", "--spc", " 1"},
         "--spc: expected an integer from 0 to 255, got ' 1'"},
        // C and W are checked even when no service 252 is polled.
        {{"--port", "p", "--service", "100", "--w", "-1"},
         "--w: expected an integer from 0 to 255, got '-1'"},
        {{"--port", "p", "--service", "+100"},
         "--service: '+100' is not one of the meter's services (0, 1, 2, 11, 99, 100, 101, 252)"},
        {{"--port", "p", "--service", "100", "--count", " 1"},
         "--count: expected an integer from 1 to 1000000000, got ' 1'"},
        {{"--port", "p", "--service", "100", "--count", "+1"},
         "--count: expected an integer from 1 to 1000000000, got '+1'"},
        {{"--port", "p", "--service", "100", "--duration", "1e3"},
         "--duration: expected a number of seconds above 0 (at most a year), got '1e3'"},
        {{"--port", "p", "--service", "100", "--duration", "-1"},
         "--duration: expected a number of seconds above 0 (at most a year), got '-1'"},
        {{"--port", "p", "--service", "100", "--duration", ".5"},
         "--duration: expected a number of seconds above 0 (at most a year), got '.5'"},
        // Each option at most once: the second value would silently win.
        {{"--port", "a", "--port", "b", "--service", "100"}, "--port: given more than once"},
        {{"--port", "p", "--service", "100", "--count", "1", "--count=2"},
         "--count: given more than once"},
        {{"--port", "p", "--service", "100", "--format", "csv", "--format", "jsonl"},
         "--format: given more than once"},
        {{"--port", "p", "--service", "100", "--log", "--log"}, "--log: given more than once"},
        {{"--port", "p", "--service", "100", "--interval", "-5"},
         "--interval: expected an integer from 0 to 86400000, got '-5'"},
        {{"--port", "p", "--service", "100", "--count", "0"},
         "--count: expected an integer from 1 to 1000000000, got '0'"},
        {{"--port", "p", "--service", "100", "--count", "1000000001"},
         "--count: expected an integer from 1 to 1000000000, got '1000000001'"},
        {{"--port", "p", "--service", "100", "--duration", "0"},
         "--duration: expected a number of seconds above 0 (at most a year), got '0'"},
        {{"--port", "p", "--service", "100", "--count", "2", "--duration", "5"},
         "--count and --duration: give one of them, not both"},
        {{"--port", "p", "--service", "100", "--format", "xml"},
         "--format: expected text, csv or jsonl, got 'xml'"},
        {{"--port", "p", "--service", "100", "--lang", "de"},
         "--lang: expected en or ru, got 'de'"},
        {{"--port", "p", "--service", "100", "--lang", "ru", "--lang", "en"},
         "--lang: given more than once"},
        {{"--port", "p", "--service", "100", "--reconnect=yes"}, "--reconnect: takes no value"},
        {{"--port", "", "--service", "100"}, "--port: empty port name"},
        {{"--port", "p", "--service", "100", "--output", "a", "--plot", "a"},
         "--plot: the same file as --output"},
        // What a general-purpose reader would take more loosely.
        {{"--port=", "--service", "100"}, "--port: empty port name"},
        {{"--port", "p", "--service", "100", "--log="}, "--log: takes no value"},
        {{"--port", "p", "--service", "100", "-hx"}, "unknown option '-hx'"},
        {{"--port", "p", "--service", "100", "-p"}, "unknown option '-p'"},
        {{"--port", "p", "--service", "100", "extra"}, "unknown option 'extra'"},
        {{"--port", "p", "--service", "100", "--", "--log"}, "unknown option '--'"},
        {{"--port", "p", "--service", "100", "--Port", "q"}, "unknown option '--Port'"},
        {{"-h", "--help"}, "--help: given more than once"},
        {{"--port", "p", "--service", "100", "--csv-style", "excel"},
         "--csv-style: expected standard or spreadsheet, got 'excel'"},
        {{"--port", "p", "--service", "100", "--csv-style", "spreadsheet"},
         "--csv-style: no csv to write (--format csv or --summary FILE.csv)"},
        {{"--port", "p", "--service", "100", "--csv-style", "spreadsheet", "--summary", "s.json"},
         "--csv-style: no csv to write (--format csv or --summary FILE.csv)"},
    };
    for (const Row& row : rows) {
        // Joins the arguments into one line for the trace; an empty argument shows up only as a
        // doubled blank.
        std::string joined;
        for (auto a : row.args) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        try {
            // The result is dropped, since the call is expected to throw. If it returns, the row
            // is marked as failed and the loop goes on to the next one.
            parse(row.args);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
            // The program prints the message after its own name on a single line and adds a hint
            // on the next, so a line break inside the message would spoil that layout.
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
}

TEST(PollOptions, HelpShowsEveryOptionAndAnExamplePerUse) {
    // Copied into a string to have find() for the searches below.
    const std::string help(usage_text());
    for (const char* option :
         {"--port", "--service", "--sku", "--adr", "--spc", "--apc", "--c", "--w", "--interval",
          "--count", "--duration", "--format", "--csv-style", "--lang", "--output", "--plot", "--reconnect",
          "--log", "--help"}) {
        // Looks for the option's text anywhere in the help, and names the option in the failure,
        // as the loop has no trace of its own.
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // These three phrases come from the examples, one for each use: a short look, a long
    // unattended run and a check of finished meters.
    EXPECT_NE(help.find("a quick look"), std::string::npos);
    EXPECT_NE(help.find("overnight"), std::string::npos);
    EXPECT_NE(help.find("end-of-line check"), std::string::npos);
}

}  // namespace

/*
 * Turns the command line into a PollOptions or refuses it with a message, and holds the help text.
 * CLI11 only splits the arguments; each value is then checked and stored one option at a time, in
 * a callback. Rules that involve several options wait until all have been read, since they may
 * come in any order. The options of the test stand are handed on to helpers that fill the same
 * structure.
 */
#include "poll_options.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "cli/strict_command_line.h"
#include "protocol/service_table.h"

namespace qvt::poll {
namespace {

// Printed as it stands, so the limits and defaults quoted here are plain text that does not follow
// the code. A changed range, default, column or outcome has to be changed here too.
constexpr std::string_view kUsage =
    R"(Usage: qvt-poll --port PORT --service N[,N...] [OPTION]...
       qvt-poll --device PORT[@SKU:ADR] [--device ...] --service N[,N...] [OPTION]...
       qvt-poll --scan --port PORT [--sku A-B] [--adr C-D] [--format F] [--output FILE]
Sends the meter's service requests on a schedule, headless, and writes one record per
request cycle: the request, the reply window (100 ms, the meter's own), the reply decoded as
the window shows it.

  --port PORT        serial port: /dev/ttyUSB0, COM3, or a link such as /tmp/ttyMETER
  --service N[,N...] services of one round, in order: 0, 1, 2, 11, 99, 100, 101, 252
                     (2 resets the meter's volumes: every round!; 0 is for a single
                     meter on the line: sent to 0, 0 it makes every meter answer at
                     once, and their replies collide)
  --sku N --adr N    the device's identifier bytes (default 1, 1)
  --spc N --apc N    the PC's identifier bytes (default 1, 1)
  --c N --w N        the C and W bytes of service 252 (default 17, 0)
                     (each a whole number from 0 to 255)
  --interval MS      round k starts at k x MS after the start (default 1000); a round that
                     overruns is followed at once, skipping the slots it missed; 0: back
                     to back
  --window MS        the reply window, 20 to 2000 ms (default 100, the meter's own): more
                     for a meter that answers late behind a slow line or adapter
  --checksum RULE    required (default): a reply counts only with its checksum byte;
                     optional: a meter that sends the payload alone counts too (each row's
                     'checksum' says which it was)
  --count N          stop after N rounds (1 to 1000000000)
  --duration S       start no round after S seconds (decimals allowed)
                     (neither: run until Ctrl+C, which ends cleanly after the current cycle)
  --format F         text (default): the window's lines, each with a timestamp;
                     csv: a header row, then one row per cycle;
                     jsonl: one JSON object per cycle, same keys as the csv columns
  --csv-style S      standard (default): ',' between fields, a decimal point;
                     spreadsheet: what a spreadsheet set to a Russian (or another
                     decimal-comma) locale opens as columns of numbers: ';' between
                     fields, a decimal comma in the numeric columns (times, texts and
                     hex as they are), UTF-8 with a byte-order mark first; for the csv
                     records and a --summary FILE.csv
  --output FILE      records to FILE (made anew) instead of standard output; every
                     record is complete in the file as soon as it is written
  --plot FILE.svg    at the end, a chart of the polled quantities over time (written
                     beside FILE.svg first and renamed into place); one device only
                     (--report charts each device of a stand)
  --lang en|ru       the language of the chart and the report, every word of them (the
                     records' column names and outcomes stay as they are); default from
                     the locale: Russian when LC_ALL, LC_MESSAGES or LANG (the first one
                     set) is ru_*, else English
  --reconnect        when the port fails (adapter pulled out), record 'disconnected'
                     cycles, try to open it again every second, and go on when it is back;
                     without it a port failure ends the run
  --log              also write the window's log file, logs/tarvemo_qvt_*.log
  --help             print this text and exit
  --version          print the version and exit

Test stand:
  --device PORT[@SKU:ADR]  a device to poll, repeatable, instead of --port (without a pair
                     it takes --sku and --adr). Ports are polled in parallel; the devices
                     of one port one after another, each with its own reply window.
                     Every record names its port and device; the text format puts
                     [PORT SKU:ADR] after the time. A failing port stops only its devices
                     (with --reconnect it is reopened on its own); a port that cannot be
                     opened at start fails its devices, one port_error record each, and
                     the other ports run to the end (status 1)
  --expect NAME=MIN..MAX   limits of a numeric column (e.g. flow_l_h=1180..1220,
                     temperature_c=15..30), inclusive; repeatable. A flow limit judges
                     the flow with its direction, as the chart draws it: a meter reading
                     backwards at 1280 l/h gives -1280 (flow_l_h=-1300..-1200 expects it)
  --expect software_version=TEXT   the version every reply must give
  --min-ok PERCENT   the share of ok cycles each device needs (default 100)
  --summary FILE     the summary per device and quantity as FILE.csv or FILE.json
  --report FILE      one self-contained HTML page: the run, each device's identity,
                     summary, verdict, chart and failed cycles (prints on A4)
                     With several devices, --expect, --min-ok, --summary or --report the
                     summary table and each device's PASS or FAIL, with every reason, go
                     to the error output at the end; with --expect or --min-ok the exit
                     status is 0 only when every device passes. A device of a run that a
                     signal stopped before its --count or --duration never passes: it is
                     INCOMPLETE (e.g. after 7 of 50 rounds) unless it already failed.
  --scan             send service 1 to every address of --sku A-B and --adr C-D (a
                     range, one number, or when not given 0-255), one reply window each,
                     and list the meters that answered with their pair and software
                     version. The expected time is said first; progress once a second
                     when the error output is a terminal; Ctrl+C ends it with what was
                     found. Exit status 0 when a meter answered, 1 when none did (or the
                     port failed), 130 or 143 when a signal stopped it.

Every record is one request and what answered it. Input waiting before a request is
dropped; after a cycle without its reply the line must be quiet for 300 ms before the next
request, so a late reply is never taken for a later one. A reply is ok only as one whole
frame that answers the request: its service, its PC pair (SPC, APC) and its device pair
(Sku, Adr), the service's payload, and the checksum byte (the sum of every byte before it,
modulo 256). Bytes before or after that frame (noise, the tail of another reply) are
counted in 'stray_bytes' and never read. Two whole frames that both answer one request, or
one that was whole before the request could have crossed the line and been answered, are
a copy, not an answer. A copy of the request in front of the reply (an RS-485 echo) is
taken off and marked in 'echo'.

Columns (csv) and keys (jsonl): time (local, with its UTC offset,
2026-12-16T14:05:30.125+03:00), service, outcome, request_hex, reply_hex (the reply, less
an echo), echo (1 when one was taken off), flow_l_h, direction (1 positive, -1 negative),
volume_pos_l, volume_neg_l, volume_total_l, temperature_c, density_kg_m3, interval_s,
operating_time_s, power_failure_s, errors_s, software_version, sku, adr, cw2 (decimal),
universal_address (1 active, 0 blocked), port, device (SKU:ADR), error (why the cycle is
not ok), stray_bytes (bytes read beside the frame), checksum (ok, absent with --checksum
optional, bad). Values only in ok rows; empty (null) where the service does not give one.
Outcomes: ok, no_reply, short_reply (the expected header, then too few bytes),
bad_checksum, garbled (no whole frame: noise, colliding meters), repeated_reply (two whole
frames answer one request), early_reply (a frame whole too soon to answer the request),
other_service, other_device, other_pc (a whole frame answering another request),
port_error, read_error, send_error, port_not_open, disconnected.

Exit status: 0 every planned cycle gave its decoded reply; 1 at least one did not, or a
record or the chart could not be written (the file keeps its whole records); 2 usage
error, or the port (of several --device ports: every one), --output, --log or --plot
cannot be used at start; 130 (Ctrl+C,
SIGINT) or 143 (SIGTERM, SIGHUP) when a signal ends a run before its --count or
--duration, after its records and chart are written. Without --count and --duration a
signal is the normal end (0 or 1). A second signal ends the run at once.

Examples:
  a quick look at the flow, five readings:
    qvt-poll --port /dev/ttyUSB0 --service 100 --count 5
  overnight, flow and volume every 10 s into a CSV file, with a chart at the end:
    qvt-poll --port /dev/ttyUSB0 --service 100,101 --interval 10000 --duration 43200 \
             --format csv --output night.csv --plot night.svg --reconnect
  temperature and density every 200 ms until Ctrl+C, as JSON lines:
    qvt-poll --port COM3 --service 99 --interval 200 --format jsonl
  end-of-line check of a meter at Sku 7, Adr 2, in a script:
    qvt-poll --port /dev/ttyUSB0 --sku 7 --adr 2 --service 0,1,100 --count 3 \
             --format csv --output meter.csv && echo PASS || echo FAIL
  which meters answer on a line (Sku 1, Adr 1 to 32):
    qvt-poll --scan --port /dev/ttyUSB0 --sku 1 --adr 1-32
  a stand of two adapters, three meters, judged, with a report:
    qvt-poll --device /dev/ttyUSB0@1:1 --device /dev/ttyUSB0@1:2 \
             --device /dev/ttyUSB1@1:1 --service 1,100 --count 20 \
             --expect flow_l_h=1180..1220 --expect software_version=217.00.3.14 \
             --report stand.html
)";

// One day, 86,400,000 ms. The ull suffix makes the product 64 bits wide, the type the integer
// check works with.
constexpr std::uint64_t kMaxIntervalMs = 24ull * 3600 * 1000;
// 366 days, or 31,622,400 s, so a leap year still fits. In milliseconds that is over 31 billion,
// too much for 32 bits, hence the 64-bit conversion in parse_duration.
constexpr double kMaxDurationS = 366.0 * 24 * 3600;
// More rounds than a year of back-to-back cycles would hold.
constexpr std::uint64_t kMaxCount = 1'000'000'000;

using cli::refuse;
using cli::take_integer;

// --duration alone takes a fraction after one '.'.
std::chrono::milliseconds parse_duration(std::string_view option, std::string_view text) {
    const auto seconds = cli::read_decimal(text);
    // Written as "not above 0" so that a value that compares false with everything is refused too.
    // The empty result is tested first, because the other two tests read the number.
    if (!seconds || !(*seconds > 0) || *seconds > kMaxDurationS) {
        refuse(option, "expected a number of seconds above 0 (at most a year), got '" +
                           std::string(text) + "'");
    }
    // Rounded to whole milliseconds, not cut off: 2.5 becomes 2500, and a product that lands just
    // under a whole number still gives that number.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(*seconds * 1000)));
}

// Built from the service table, so the error message lists the same numbers that parse_services
// accepts.
std::string service_list_text() {
    std::string list;
    for (const auto& s : services) {
        if (!list.empty()) list += ", ";
        list += std::to_string(s.number);
    }
    return list;
}

// Keeps the services in the order given, and a number given twice stays in the list twice. The
// first item that is not in the service table ends the parse with a message naming it.
std::vector<std::uint8_t> parse_services(std::string_view option, std::string_view text) {
    std::vector<std::uint8_t> result;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // For "0,100" the first pass finds the comma at 1 and takes "0", then starts again at 2.
        // The second finds no comma and takes the rest, "100".
        const std::string_view item = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // The range up to 255 is what lets the number be narrowed to one byte below without losing
        // anything.
        const auto number = cli::read_integer(item, 0, 255);
        // The number is tested before the search, because the comparison dereferences it.
        const bool listed =
            number && std::any_of(services.begin(), services.end(),
                                  [&](const ServiceInfo& s) { return s.number == *number; });
        // The lines after this use the number without another test, so they rely on refuse not
        // returning.
        if (!listed) {
            refuse(option, "'" + std::string(item) + "' is not one of the meter's services (" +
                               service_list_text() + ")");
        }
        result.push_back(static_cast<std::uint8_t>(*number));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return result;
}

// The options that take a value; every other option is a flag.
constexpr std::array kValueOptions = {
    "--port",     "--service", "--sku",       "--adr",    "--spc",      "--apc",
    "--c",        "--w",       "--interval",  "--window", "--checksum", "--count",
    "--duration", "--format",  "--csv-style", "--output", "--plot",     "--device",
    "--expect",   "--min-ok",  "--summary",   "--report",   "--lang",
};
// A new option has to be named in this list or the one above and also get a branch in
// parse_options; the lists only make CLI11 accept it. --help is added separately because it has a
// short name as well.
constexpr std::array kFlags = {"--scan", "--reconnect", "--log", "--version"};

// The list options, given once per item; every other option at most once, as a second value
// would silently replace the first: a script's mistake.
constexpr std::array<std::string_view, 2> kListOptions = {"--device", "--expect"};

}  // namespace

// Works in three steps: let CLI11 split the arguments, store each value, then check the
// combination. Bad input leaves by an exception, so a returned PollOptions has passed the checks
// that apply to its mode; with --help or --version the last step is skipped.
PollOptions parse_options(std::span<const std::string_view> args) {
    // CLI11 reads the arguments: the options' names, a value after the name or after '=',
    // flags, unknown arguments, and which option came in what order with which value. What
    // each value may be, and every message, are qvt-poll's own, below.
    CLI::App app;
    cli::make_strict(app);  // --help prints the usage text, which the manual page follows
    // Keeps each value of a repeated option, which --device and --expect need. CLI11 copies these
    // defaults into an option when it is added, so this line must stay above the loops that add
    // them.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Each takes exactly one value per occurrence, so a following argument is not swallowed as a
    // second one.
    for (const char* name : kValueOptions) app.add_option(name)->expected(1);
    for (const char* name : kFlags) app.add_flag(name);
    // CLI11 does not accept a second option of the same name, so its built-in help flag has to be
    // gone before this line. make_strict must therefore run first.
    app.add_flag("-h,--help");
    cli::parse_strictly(app, args);

    PollOptions options;
    // Remembers that the option was given at all, which check_stand_options is told separately
    // from the port's name.
    bool have_port = false;
    // Runs once for each option given, with its name and value. Flags come through here too, and
    // their branches ignore the text.
    cli::for_each_given(app, kListOptions, [&](const std::string& name, const std::string& text) {
        // The view points into the argument of this call, so anything kept beyond it has to be
        // stored as a copy.
        auto value = [&]() -> std::string_view { return text; };
        // Checks that the value is a byte, then stores it as decimal text, the form in which the
        // request fields are held. Six options share it, so all have the same limits.
        auto field = [&](std::string& target) {
            target = std::to_string(take_integer(name, value(), 0, 255));
        };

        if (name == "--port") {
            options.port = value();
            have_port = true;
            if (options.port.empty()) refuse(name, "empty port name");
        } else if (name == "--service") {
            options.services = parse_services(name, value());
        } else if (name == "--sku" || name == "--adr") {
            // A range ("1-20") is what a scan goes over; a number is a field, as in the window.
            const bool sku = name == "--sku";
            const std::string_view v = value();
            // "1-32" is stored as a range for the scan, "7" as the field of a single device. Both
            // count as given, so the later checks can tell a typed value from the default.
            if (looks_like_range(v)) {
                try {
                    (sku ? options.stand.sku_range : options.stand.adr_range) = parse_byte_range(v);
                } catch (const std::invalid_argument& e) {
                    // parse_byte_range does not know which option it serves. Its message is passed
                    // on here together with the option's name.
                    refuse(name, e.what());
                }
            } else {
                field(sku ? options.fields.sku : options.fields.adr);
            }
            (sku ? options.stand.sku_given : options.stand.adr_given) = true;
        } else if (name == "--scan") {
            // Only noted for now: the ranges and the port may still follow on the command line.
            options.stand.scan = true;
        } else if (is_stand_option(name)) {
            // These options are recognised and stored by their own helpers, which report bad
            // values themselves.
            take_stand_option(name, value(), options.stand);
        } else if (name == "--spc") {
            field(options.fields.spc);
        } else if (name == "--apc") {
            field(options.fields.apc);
        } else if (name == "--c") {
            field(options.fields.c);
        } else if (name == "--w") {
            field(options.fields.w);
        } else if (name == "--interval") {
            // 0 is allowed and means back to back. The largest accepted value is one day, so the
            // conversion to a signed number cannot overflow.
            options.interval = std::chrono::milliseconds(
                static_cast<std::int64_t>(take_integer(name, value(), 0, kMaxIntervalMs)));
        } else if (name == "--window") {
            // Values outside 20 to 2000 ms are refused, not moved to the nearest limit.
            options.window = std::chrono::milliseconds(
                static_cast<std::int64_t>(take_integer(name, value(), 20, 2000)));
        } else if (name == "--checksum") {
            const std::string_view rule = value();
            if (rule == "required") {
                options.checksum = ChecksumRule::required;
            } else if (rule == "optional") {
                options.checksum = ChecksumRule::optional;
            } else {
                refuse(name, "expected required or optional, got '" + std::string(rule) + "'");
            }
        } else if (name == "--count") {
            // 0 is refused. A run without a limit is asked for by leaving the option out, which
            // keeps the count unset.
            options.count = take_integer(name, value(), 1, kMaxCount);
        } else if (name == "--duration") {
            options.duration = parse_duration(name, value());
        } else if (name == "--format") {
            const std::string_view f = value();
            if (f == "text") {
                options.format = Format::text;
            } else if (f == "csv") {
                options.format = Format::csv;
            } else if (f == "jsonl") {
                options.format = Format::jsonl;
            } else {
                refuse(name, "expected text, csv or jsonl, got '" + std::string(f) + "'");
            }
        } else if (name == "--csv-style") {
            const std::string_view style = value();
            if (style == "standard") {
                options.csv_style = kStandardCsv;
            } else if (style == "spreadsheet") {
                options.csv_style = kSpreadsheetCsv;
            } else {
                refuse(name, "expected standard or spreadsheet, got '" + std::string(style) + "'");
            }
            // Tells a typed "standard" from the default of the same value. The check after the
            // loop needs this, since either style is refused when no CSV is written.
            options.csv_style_given = true;
        } else if (name == "--output") {
            options.output = value();
            // An empty name inside the options stands for standard output, so an empty argument
            // must not get through as if the option had never been given.
            if (options.output.empty()) refuse(name, "empty file name");
        } else if (name == "--plot") {
            options.plot = value();
            // Refused for the same reason: an empty name means that no chart is wanted.
            if (options.plot.empty()) refuse(name, "empty file name");
        } else if (name == "--lang") {
            options.lang = value();
            // Stays empty when the option is not given; the language is then chosen from the
            // locale.
            if (options.lang != "en" && options.lang != "ru") {
                refuse(name, "expected en or ru, got '" + options.lang + "'");
            }
        } else if (name == "--reconnect") {
            options.reconnect = true;
        } else if (name == "--log") {
            options.log = true;
        } else if (name == "--help") {
            options.help = true;
        } else if (name == "--version") {
            options.version = true;
        }
    });
    // Leaves before the combination checks, so --help works without a port or a service. Unknown
    // options and bad values have already been refused by now, even next to --help.
    if (options.help || options.version) return options;
    // Both are optional values, so a test for presence is enough. With neither of them the run
    // goes on until it is stopped.
    if (options.count && options.duration) {
        throw UsageError("--count and --duration: give one of them, not both");
    }
    // The format says something only when a summary file is named, so the name is tested first.
    const bool summary_csv =
        !options.stand.summary.empty() && options.stand.summary_format == SummaryFormat::csv;
    // The style is accepted when either output is CSV: --format jsonl with --summary s.csv may use
    // it, --format text without a summary may not.
    if (options.csv_style_given && options.format != Format::csv && !summary_csv) {
        refuse("--csv-style", "no csv to write (--format csv or --summary FILE.csv)");
    }
    // Stands before the scan's early return so that its rules cover both modes.
    check_stand_options(options, have_port);
    // A scan sends service 1 by itself and needs no --service, so the checks below would refuse it
    // wrongly. The caller dereferences both address ranges of a scan, so they have to be set by
    // this point.
    if (options.stand.scan) return options;
    if (options.services.empty()) throw UsageError("--service: missing (which services to poll)");
    // Two empty names are equal as well, which is the normal case of neither option given, so the
    // output must be named before the comparison counts. Sharing one file would let the chart
    // replace the records at the end of the run.
    if (!options.output.empty() && options.output == options.plot) {
        throw UsageError("--plot: the same file as --output");
    }
    return options;
}

// The view refers to a constant that lives as long as the program, so callers may keep it.
std::string_view usage_text() {
    return kUsage;
}

}  // namespace qvt::poll

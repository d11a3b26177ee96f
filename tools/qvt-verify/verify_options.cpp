/*
 * Turns the command line into a VerifyOptions or refuses it with a message that names the option.
 * The arguments are first parsed strictly by CLI11, then a callback checks and stores each given
 * value by itself, and last come the checks that need several options together. Those branch by
 * mode: help and version return first, then sync, then history, and what remains is an ordinary
 * run with its required options. Nothing is opened here, so a bad command line is refused before a
 * database or meter is touched.
 */
#include "verify_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "cli/strict_command_line.h"
#include "results_store/server_store.h"
#include "verification/model.h"

namespace qvt::verify {

namespace {

// Written by hand, not generated from the registered options. A new option therefore has to be
// added here, in one of the arrays below and in the callback of parse_options. The exit statuses
// listed at the end have to agree with the constants in terminal.h.
constexpr std::string_view kUsage =
    R"(Usage: qvt-verify --plan FILE --device PORT@SKU:ADR[=SERIAL]... --reference REF [OPTIONS]
       qvt-verify --history SERIAL [--db FILE|SERVER]
       qvt-verify --sync --db SERVER [--local-db FILE]

Verifies flow meters against a reference, point by point as the plan says, and keeps
each meter's results in a database.

  --plan FILE              the verification plan (TOML)
  --device PORT@SKU:ADR[=SERIAL]
                           a meter to verify, once for each; without =SERIAL its serial
                           number is asked on the terminal (typed or scanned, then Enter)
  --reference PORT@SKU:ADR[=SERIAL]
                           a reference meter on the line, read like the meters; its
                           serial number goes on the records and certificates
  --reference typed        the operator types the reference volume after each run
  --valve COMMAND          run 'COMMAND open FLOW_L_H' and 'COMMAND close' (no shell)
                           and wait for exit status 0, at most the plan's
                           valve_timeout_s (60 s); without it the operator works the
                           valve and presses Enter
  --station NAME           the stand's name, for the records
  --operator NAME          the operator's name, for the records
  --db FILE                the results database (default: the user's own, its folder
                           made when missing); FILE's folder must exist
  --db SERVER              the site's PostgreSQL server ('postgresql://HOST/DB...',
                           'host=HOST dbname=DB' or 'service=NAME'); results are kept
                           first in the stand's own database and sent to the server in
                           the background; a password goes in ~/.pgpass, PGPASSWORD or
                           the service file, never here
  --local-db FILE          with --db SERVER: the stand's own database (default: the
                           user's own); its folder must exist
  --sync                   with --db SERVER: send what the server has not yet got, and end
  --certificates DIR       write a certificate for each meter into DIR
  --lang en|ru             the certificates' language (default: from the locale)
  --history SERIAL         print every run of that meter from the database (from a
                           server: of every station) and end
  -h, --help               print this text and end
  --version                print the program's version and end

Prompts and typed values are read from standard input, so a script can answer them.

Serial numbers are kept without the spaces around them; letter case counts.

Exit status: 0 every meter passed; 1 a meter failed; 3 no meter failed, but one has no
verdict (inconclusive, no result, or the run was cut short by the bench: the reference
lost, the valve failed or timed out); 4 the verdicts are stored but a certificate could
not be written; 2 usage or start-up; 130/143 interrupted (SIGINT/SIGTERM), the run
aborted.
)";

// Each of these takes exactly one value per use. A name missing from both arrays is not registered
// with the parser and is refused as unknown.
constexpr std::array kValueOptions = {"--plan",    "--device",   "--reference", "--valve",
                                      "--station", "--operator", "--db",        "--certificates",
                                      "--lang",    "--history",  "--local-db"};
// Help is absent here because it has two spellings and is registered separately.
constexpr std::array kFlags = {"--version", "--sync"};
// --device is given once for each meter; every other option at most once.
constexpr std::array<std::string_view, 1> kListOptions = {"--device"};

using cli::refuse;

// A URI of a scheme that is neither a server this program reaches nor a file (mysql://...,
// a misspelt postgresql://...): refused before anything is opened, the name not repeated.
void refuse_unknown_scheme(std::string_view option, std::string_view name) {
    // The store reports a bad scheme with its own exception. It is turned into a usage error here
    // so that the message carries the option's name like the others.
    try {
        results::refuse_unknown_scheme(name);
    } catch (const results::StoreError& e) {
        refuse(option, e.what());
    }
}

// Refuses bytes below 0x20 and 0x7f, which would upset records and terminal lines. Bytes from 0x80
// up pass, so names in UTF-8 are accepted; without the cast they would be negative where char is
// signed and would count as control characters.
bool printable(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// Splits from the right: "/dev/ttyS0@12:34" gives port "/dev/ttyS0", SKU 12 and ADR 34. Using the
// last '@' lets the port contain one itself, and a colon in the port does no harm because the pair
// is searched only after that '@'.
std::optional<MeterAddress> parse_address(std::string_view text) {
    const auto at = text.rfind('@');
    // An '@' in first place means an empty port, which is not an address.
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const std::string_view pair = text.substr(at + 1);
    const auto colon = pair.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto sku = cli::read_integer(pair.substr(0, colon), 0, 255);
    const auto adr = cli::read_integer(pair.substr(colon + 1), 0, 255);
    if (!sku || !adr) return std::nullopt;
    // The limits of 0 to 255 above make both casts to a byte lossless.
    return MeterAddress{std::string(text.substr(0, at)), static_cast<std::uint8_t>(*sku),
                        static_cast<std::uint8_t>(*adr)};
}

VerifyOptions parse_options(std::span<const std::string_view> args) {
    CLI::App app;
    cli::make_strict(app);  // --help prints the usage text, which the manual page follows
    // Has to come before the options are added, since CLI11 gives these defaults only to options
    // created afterwards. Taking all values keeps each --device instead of just one.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    for (const char* name : kValueOptions) app.add_option(name)->expected(1);
    for (const char* name : kFlags) app.add_flag(name);
    app.add_flag("-h,--help");
    cli::parse_strictly(app, args);

    VerifyOptions o;
    // Remembers which options were given, for the checks on modes further down. The transparent
    // comparison lets it be searched with a string_view without building a string.
    std::set<std::string, std::less<>> seen;
    cli::for_each_given(app, kListOptions, [&](const std::string& name, const std::string& text) {
        seen.insert(name);
        // The flags return before the value checks below, which are meant for options that carry a
        // value.
        if (name == "-h" || name == "--help") {
            o.help = true;
            return;
        }
        if (name == "--version") {
            o.version = true;
            return;
        }
        if (name == "--sync") {
            o.sync = true;
            return;
        }
        // Because empty values are refused, an empty field in the result reliably means that the
        // option was not given; "--db=" cannot pass for a request for the default store.
        if (text.empty()) refuse(name, "empty value");
        if (!printable(text)) refuse(name, "holds a control character");
        if (name == "--plan") {
            o.plan = text;
        } else if (name == "--device") {
            // The first '=' ends the address, so a serial may contain further ones:
            // "/dev/ttyS0@12:34=A=7" gives the serial "A=7". A port cannot contain '='. Without
            // one, substr takes the whole text.
            const auto eq = text.find('=');
            const auto address = parse_address(std::string_view(text).substr(0, eq));
            if (!address) refuse(name, "expected PORT@SKU:ADR[=SERIAL], got '" + text + "'");
            DeviceOption d{*address,
                           eq == std::string::npos ? "" : clean_serial(text.substr(eq + 1))};
            // Leaving out "=SERIAL" is allowed and means the serial is asked later; writing '='
            // with nothing usable after it is refused and does not fall back to asking.
            if (eq != std::string::npos && d.serial.empty()) refuse(name, "empty serial");
            o.devices.push_back(std::move(d));
        } else if (name == "--reference") {
            const auto eq = text.find('=');
            // Only the exact word selects typed volumes. Something like "typed=5" goes on to
            // parse_address and is refused there for lack of an '@'.
            if (text == "typed") {
                o.reference_typed = true;
            } else if (auto address = parse_address(std::string_view(text).substr(0, eq))) {
                o.reference = *address;
                if (eq != std::string::npos) {
                    o.reference_serial = clean_serial(text.substr(eq + 1));
                    if (o.reference_serial.empty()) refuse(name, "empty serial");
                }
            } else {
                refuse(name, "expected PORT@SKU:ADR[=SERIAL] or 'typed', got '" + text + "'");
            }
        } else if (name == "--valve") {
            o.valve = text;
        } else if (name == "--station") {
            o.station = text;
        } else if (name == "--operator") {
            o.operator_name = text;
        } else if (name == "--db") {
            o.db = text;
        } else if (name == "--local-db") {
            o.local_db = text;
        } else if (name == "--certificates") {
            o.certificates = text;
        } else if (name == "--lang") {
            if (text != "en" && text != "ru") refuse(name, "expected en or ru, got '" + text + "'");
            o.lang = text;
        } else if (name == "--history") {
            // Cleaned in the same way as the serials given with --device, so that the search uses
            // the form in which they are kept.
            o.history = clean_serial(text);
            if (o.history.empty()) refuse(name, "empty serial");
        }
    });
    // Returns before the combined checks, so "--help" works without a plan or a meter. Values
    // given beside it have already been checked one by one.
    if (o.help || o.version) return o;
    const bool server = results::names_server(o.db);
    // Comes before the --local-db check, so a misspelt server address is reported as such and not
    // as a --local-db without a server.
    refuse_unknown_scheme("--db", o.db);
    if (!o.local_db.empty() && !server) refuse("--local-db", "used only with --db naming a server");
    if (results::names_server(o.local_db))
        refuse("--local-db", "names a server; the stand's own database is a file");
    refuse_unknown_scheme("--local-db", o.local_db);
    // Sending needs only the two stores, so everything that describes a run, a certificate or a
    // history is refused rather than ignored. Returning here also skips the required options of a
    // run.
    if (o.sync) {
        if (!server) refuse("--sync", "needs --db naming a server");
        for (std::string_view only : {"--plan", "--device", "--reference", "--valve", "--station",
                                      "--operator", "--certificates", "--lang", "--history"}) {
            if (seen.count(only)) refuse(only, "not used with --sync");
        }
        return o;
    }
    if (!o.history.empty()) {
        // --sync is not in this list because that mode has already returned. --db stays allowed,
        // and with a server --local-db does too.
        for (std::string_view only : {"--plan", "--device", "--reference", "--valve", "--station",
                                      "--operator", "--certificates", "--lang"}) {
            if (seen.count(only) || (only == "--device" && !o.devices.empty())) {
                refuse(only, "not used with --history");
            }
        }
        return o;
    }
    // From here on it is an ordinary run. The first missing option is reported and the rest are
    // not looked at.
    if (o.plan.empty()) refuse("--plan", "required");
    if (o.devices.empty()) refuse("--device", "at least one meter is required");
    // Either form of --reference is enough: a meter's address or typed volumes.
    if (!o.reference && !o.reference_typed) refuse("--reference", "required");
    std::set<std::string> meters;
    std::set<std::string> serials;
    for (const DeviceOption& d : o.devices) {
        // insert reports false when the address is already in the set. Two meters on one port are
        // fine as long as SKU or ADR differs: P@1:2 and P@1:3 pass, P@1:2 twice does not.
        if (!meters.insert(address_text(d.address)).second) {
            refuse("--device", address_text(d.address) + " given twice");
        }
        // Meters without a serial are skipped, since several may be left for the operator to
        // answer. Only serials given on the command line are compared here, so those typed later
        // are not covered by this check.
        if (!d.serial.empty() && !serials.insert(d.serial).second) {
            refuse("--device", "serial number " + d.serial + " given to two meters");
        }
        // The reference cannot also be a meter under test, because it would then be compared with
        // its own readings. With typed volumes there is no address to compare.
        if (o.reference && address_text(*o.reference) == address_text(d.address)) {
            refuse("--device", address_text(d.address) + " is the reference");
        }
    }
    return o;
}

std::string_view usage_text() {
    return kUsage;
}

}  // namespace qvt::verify

#include "verify_options.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace qvt::verify {

namespace {

constexpr std::string_view kUsage =
    R"(Usage: qvt-verify --plan FILE --device PORT@SKU:ADR[=SERIAL]... --reference REF [OPTIONS]
       qvt-verify --history SERIAL [--db FILE]

Verifies flow meters against a reference, point by point as the plan says, and keeps
each meter's results in a database.

  --plan FILE              the verification plan (TOML)
  --device PORT@SKU:ADR[=SERIAL]
                           a meter to verify, once for each; without =SERIAL its serial
                           number is asked on the terminal (typed or scanned, then Enter)
  --reference PORT@SKU:ADR a reference meter on the line, read like the meters
  --reference typed        the operator types the reference volume after each run
  --valve COMMAND          run 'COMMAND open FLOW_L_H' and 'COMMAND close' (no shell)
                           and wait for exit status 0; without it the operator works
                           the valve and presses Enter
  --station NAME           the stand's name, for the records
  --operator NAME          the operator's name, for the records
  --db FILE                the results database (default: the user's own)
  --certificates DIR       write a certificate for each meter into DIR
  --lang en|ru             the certificates' language (default: from the locale)
  --history SERIAL         print every run of that meter from the database and end
  -h, --help               print this text and end
  --version                print the program's version and end

Prompts and typed values are read from standard input, so a script can answer them.

Exit status: 0 every meter passed, 1 one did not (or a point had no result, or the run
was aborted), 2 usage or start-up, 130/143 interrupted (SIGINT/SIGTERM).
)";

constexpr std::string_view kValueOptions[] = {
    "--plan",     "--device", "--reference",    "--valve", "--station",
    "--operator", "--db",     "--certificates", "--lang",  "--history"};

[[noreturn]] void usage_error(std::string_view option, const std::string& what) {
    throw UsageError(std::string(option) + ": " + what);
}

std::optional<int> byte_of(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 0 || value > 255) {
        return std::nullopt;
    }
    return value;
}

bool printable(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::optional<MeterAddress> parse_address(std::string_view text) {
    const auto at = text.rfind('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const std::string_view pair = text.substr(at + 1);
    const auto colon = pair.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto sku = byte_of(pair.substr(0, colon));
    const auto adr = byte_of(pair.substr(colon + 1));
    if (!sku || !adr) return std::nullopt;
    return MeterAddress{std::string(text.substr(0, at)), static_cast<std::uint8_t>(*sku),
                        static_cast<std::uint8_t>(*adr)};
}

VerifyOptions parse_options(std::span<const std::string_view> args) {
    VerifyOptions o;
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "--version") {
            o.version = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const auto known = std::find(std::begin(kValueOptions), std::end(kValueOptions), name);
        if (known == std::end(kValueOptions)) {
            if (arg.starts_with("-")) usage_error(name, "unknown option");
            throw UsageError("unexpected argument '" + std::string(arg) + "'");
        }
        name = *known;
        if (!value) {
            if (i + 1 >= args.size()) usage_error(name, "missing value");
            value = args[++i];
        }
        if (name != "--device" && !seen.insert(name).second) usage_error(name, "given twice");
        const std::string text(*value);
        if (text.empty()) usage_error(name, "empty value");
        if (!printable(text)) usage_error(name, "holds a control character");
        if (name == "--plan") {
            o.plan = text;
        } else if (name == "--device") {
            const auto eq = text.find('=');
            const auto address = parse_address(std::string_view(text).substr(0, eq));
            if (!address) usage_error(name, "expected PORT@SKU:ADR[=SERIAL], got '" + text + "'");
            DeviceOption d{*address, eq == std::string::npos ? "" : text.substr(eq + 1)};
            if (eq != std::string::npos && d.serial.empty()) usage_error(name, "empty serial");
            o.devices.push_back(std::move(d));
        } else if (name == "--reference") {
            if (text == "typed") {
                o.reference_typed = true;
            } else if (auto address = parse_address(text)) {
                o.reference = *address;
            } else {
                usage_error(name, "expected PORT@SKU:ADR or 'typed', got '" + text + "'");
            }
        } else if (name == "--valve") {
            o.valve = text;
        } else if (name == "--station") {
            o.station = text;
        } else if (name == "--operator") {
            o.operator_name = text;
        } else if (name == "--db") {
            o.db = text;
        } else if (name == "--certificates") {
            o.certificates = text;
        } else if (name == "--lang") {
            if (text != "en" && text != "ru")
                usage_error(name, "expected en or ru, got '" + text + "'");
            o.lang = text;
        } else if (name == "--history") {
            o.history = text;
        }
    }
    if (o.help || o.version) return o;
    if (!o.history.empty()) {
        for (std::string_view only : {"--plan", "--device", "--reference", "--valve", "--station",
                                      "--operator", "--certificates", "--lang"}) {
            if (seen.count(only) || (only == "--device" && !o.devices.empty())) {
                usage_error(only, "not used with --history");
            }
        }
        return o;
    }
    if (o.plan.empty()) usage_error("--plan", "required");
    if (o.devices.empty()) usage_error("--device", "at least one meter is required");
    if (!o.reference && !o.reference_typed) usage_error("--reference", "required");
    std::set<std::string> meters;
    for (const DeviceOption& d : o.devices) {
        if (!meters.insert(address_text(d.address)).second) {
            usage_error("--device", address_text(d.address) + " given twice");
        }
        if (o.reference && address_text(*o.reference) == address_text(d.address)) {
            usage_error("--device", address_text(d.address) + " is the reference");
        }
    }
    return o;
}

std::string_view usage_text() {
    return kUsage;
}

}  // namespace qvt::verify

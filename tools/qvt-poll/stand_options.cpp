/*
 * Turns the command-line text of the stand's options into checked settings in StandOptions.
 * take_stand_option handles one option at a time and refuses what is wrong with that value alone;
 * check_stand_options runs once after all of them, because its rules compare options with each
 * other and need the final --sku and --adr values. The text parsers report bad input as
 * std::invalid_argument, which both functions turn into a refusal naming the option.
 */
#include "stand_options.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "poll_options.h"

namespace qvt::poll {

namespace {

using cli::refuse;

std::optional<std::uint8_t> parse_byte(std::string_view text) {
    // The limits make the narrowing cast below lossless: "255" gives 255, while "256" gives no
    // value instead of wrapping to 0.
    const auto value = cli::read_integer(text, 0, 255);
    if (!value) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

std::uint8_t field_byte(const std::string& text) {
    // Already checked as the window checks its fields.
    const auto number = parse_field_number(text);
    // Text that is no number or does not fit a byte becomes 0 without an error, so the fields must
    // be checked before this is called.
    return number && number->is_byte ? number->byte : 0;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which the bytes of a non-ASCII file name can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Only the part before the first dash decides, so "3-x" counts as a range here and it is
// parse_byte_range that rejects it.
bool looks_like_range(std::string_view text) {
    // "-1" stays a field text, refused as the window refuses it.
    const std::size_t dash = text.find('-');
    return dash != std::string_view::npos && cli::all_digits(text.substr(0, dash));
}

ByteRange parse_byte_range(std::string_view text) {
    const std::size_t dash = text.find('-');
    // A missing dash leaves both ends without a value, so it ends in the same error as a bad
    // number. "5-5" is a valid range of one; "7-3" is refused.
    const auto first =
        dash == std::string_view::npos ? std::nullopt : parse_byte(text.substr(0, dash));
    const auto last =
        dash == std::string_view::npos ? std::nullopt : parse_byte(text.substr(dash + 1));
    if (!first || !last || *first > *last) {
        throw std::invalid_argument("expected a range A-B with 0 <= A <= B <= 255, got '" +
                                    std::string(text) + "'");
    }
    return {*first, *last};
}

DeviceSpec parse_device(std::string_view text, std::uint8_t default_sku, std::uint8_t default_adr) {
    DeviceSpec device{std::string(text), default_sku, default_adr};
    // With defaults 1 and 2, "COM3" gives COM3 with 1:2, and "COM3@4:5" gives COM3 with 4:5. Once
    // there is an '@', both numbers are required: "COM3@4" is an error and does not fall back to
    // the default address.
    if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view pair = text.substr(at + 1);
        const std::size_t colon = pair.find(':');
        const auto sku =
            colon == std::string_view::npos ? std::nullopt : parse_byte(pair.substr(0, colon));
        const auto adr =
            colon == std::string_view::npos ? std::nullopt : parse_byte(pair.substr(colon + 1));
        if (!sku || !adr) {
            throw std::invalid_argument("expected PORT or PORT@SKU:ADR (each 0-255), got '" +
                                        std::string(text) + "'");
        }
        device = {std::string(text.substr(0, at)), *sku, *adr};
    }
    // Catches both an empty argument and one that is only a pair, such as "@4:5".
    if (device.port.empty())
        throw std::invalid_argument("empty port name in '" + std::string(text) + "'");
    return device;
}

// Keep these names in step with the branches of take_stand_option, which ignores a name it has no
// branch for.
bool is_stand_option(std::string_view name) {
    return name == "--device" || name == "--expect" || name == "--min-ok" || name == "--summary" ||
           name == "--report";
}

void take_stand_option(std::string_view name, std::string_view value, StandOptions& stand) {
    auto once = [&](bool given) {
        if (given) refuse(name, "given more than once");
    };
    if (name == "--device") {
        stand.device_args.emplace_back(value);
    } else if (name == "--expect") {
        try {
            Expectation e = parse_expectation(value);
            // One quantity can have only one set of limits. The check comes before either list
            // grows, so expectations and expect_args stay in the same order, entry for entry.
            for (const Expectation& other : stand.expectations) {
                if (other.name == e.name) refuse(name, "limits for " + e.name + " given twice");
            }
            stand.expectations.push_back(std::move(e));
            stand.expect_args.emplace_back(value);
        } catch (const std::invalid_argument& e) {
            refuse(name, e.what());
        }
    } else if (name == "--min-ok") {
        once(stand.min_ok_given);
        // A flag is needed because the percentage starts at 100, so --min-ok 100 could not be told
        // from the option being absent.
        stand.min_ok_given = true;
        const auto percent = parse_record_number(value);
        if (!percent || *percent < 0 || *percent > 100) {
            refuse(name, "expected a percentage from 0 to 100, got '" + std::string(value) + "'");
        }
        stand.min_ok_percent = *percent;
    } else if (name == "--summary") {
        // A non-empty name can stand for "given" because an empty value has no accepted ending and
        // is refused below.
        once(!stand.summary.empty());
        // Without a dot rfind returns npos, and substr would throw; std::min turns that into the
        // text's length, giving an empty ending that is refused below. "run.CSV" gives ".csv".
        const std::string ext = lower(value.substr(std::min(value.size(), value.rfind('.'))));
        if (ext == ".csv") {
            stand.summary_format = SummaryFormat::csv;
        } else if (ext == ".json") {
            stand.summary_format = SummaryFormat::json;
        } else {
            refuse(name, "expected a file name ending in .csv or .json, got '" +
                             std::string(value) + "'");
        }
        stand.summary = value;
    } else if (name == "--report") {
        once(!stand.report.empty());
        if (value.empty()) refuse(name, "empty file name");
        stand.report = value;
    }
}

void check_stand_options(PollOptions& options, bool have_port) {
    StandOptions& stand = options.stand;
    if (stand.scan) {
        auto not_with_scan = [](bool given, std::string_view option) {
            if (given) refuse(option, "cannot be combined with --scan");
        };
        not_with_scan(!stand.device_args.empty(), "--device");
        not_with_scan(!options.services.empty(), "--service");
        not_with_scan(!stand.expectations.empty(), "--expect");
        not_with_scan(stand.min_ok_given, "--min-ok");
        not_with_scan(!stand.summary.empty(), "--summary");
        not_with_scan(!stand.report.empty(), "--report");
        not_with_scan(!options.plot.empty(), "--plot");
        // Tests presence, not value, so even a count of zero conflicts with a scan.
        not_with_scan(options.count.has_value(), "--count");
        not_with_scan(options.duration.has_value(), "--duration");
        not_with_scan(options.reconnect, "--reconnect");
        if (!have_port) throw UsageError("--port: missing (the serial port to scan)");
        if (!stand.sku_range) {
            const std::uint8_t sku = field_byte(options.fields.sku);
            // A single value narrows the scan to itself: --sku 5 becomes the range 5-5. Without
            // --sku the default ByteRange applies.
            stand.sku_range = stand.sku_given ? ByteRange{sku, sku} : ByteRange{};
        }
        if (!stand.adr_range) {
            const std::uint8_t adr = field_byte(options.fields.adr);
            stand.adr_range = stand.adr_given ? ByteRange{adr, adr} : ByteRange{};
        }
        return;
    }
    if (stand.sku_range) refuse("--sku", "a range is for --scan");
    if (stand.adr_range) refuse("--adr", "a range is for --scan");

    if (!stand.device_args.empty() && have_port) {
        throw UsageError("--port and --device: give one or the other");
    }
    if (stand.device_args.empty()) {
        if (!have_port) throw UsageError("--port: missing (the serial port to poll)");
        stand.devices = {DeviceSpec{options.port, field_byte(options.fields.sku),
                                    field_byte(options.fields.adr)}};
    } else {
        stand.devices.clear();
        for (const std::string& arg : stand.device_args) {
            DeviceSpec device;
            try {
                device = parse_device(arg, field_byte(options.fields.sku),
                                      field_byte(options.fields.adr));
            } catch (const std::invalid_argument& e) {
                refuse("--device", e.what());
            }
            // Compared after the defaults are filled in, so with defaults 1 and 2 "COM3" and
            // "COM3@1:2" are the same device. One port with different pairs is allowed.
            for (const DeviceSpec& other : stand.devices) {
                if (other.port == device.port && other.sku == device.sku &&
                    other.adr == device.adr) {
                    refuse("--device", device.port + "@" + device.pair() + " given twice");
                }
            }
            stand.devices.push_back(std::move(device));
        }
        options.port = stand.devices.front().port;
    }
    for (const Expectation& e : stand.expectations) {
        const Quantity* q = find_quantity(e.name);
        // The services list must be final by now: with an empty list every expectation would be
        // refused.
        if (std::find(options.services.begin(), options.services.end(), q->service) ==
            options.services.end()) {
            refuse("--expect", e.name + " comes from service " + std::to_string(q->service) +
                                   ", which is not polled");
        }
    }
    if (!options.plot.empty() && stand.devices.size() > 1) {
        refuse("--plot", "one device only; --report charts each device");
    }
    const std::vector<std::pair<std::string_view, const std::string*>> files = {
        {"--output", &options.output},
        {"--plot", &options.plot},
        {"--summary", &stand.summary},
        {"--report", &stand.report}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            // Empty names are options not given and never clash. Each pair is compared once, and
            // the message refuses the option later in the list, naming the earlier one.
            if (!files[i].second->empty() && *files[i].second == *files[j].second) {
                refuse(files[j].first, "the same file as " + std::string(files[i].first));
            }
        }
    }
}

}  // namespace qvt::poll

/*
 * Turns one polling record, or one meter found by a scan, into text lines, a csv row or a JSON
 * object. For csv and JSON, record_fields lays a record out as one list: the columns of kHead, the
 * quantities, then the columns of kTail. record_columns walks the same tables in the same order,
 * which is what keeps the header and the rows aligned. The two formatters differ only in how they
 * write a field, and the quoting rules sit in csv_field, csv_number and json_text. The text format
 * prints the window's messages instead and does not use the list.
 */
#include "records/record_format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/local_time.h"
#include "records/quantities.h"
#include "session/raw_line.h"

namespace qvt::poll {

namespace {

// The raw line without its prefix: the same upper-case pairs the window shows.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    return format_hex_bytes(bytes);
}

}  // namespace

std::string_view csv_file_start(const CsvStyle& style) {
    // Belongs only at the very start of a file, so the two header functions add it and the row
    // functions do not.
    return style.byte_order_mark ? "\xEF\xBB\xBF" : "";
}

std::string csv_field(std::string_view value, const CsvStyle& style) {
    // The array has no closing zero, so its length must be passed along with it. A comma is
    // special only when it is the style's separator.
    const char special[] = {style.separator, '"', '\r', '\n'};
    if (value.find_first_of(std::string_view(special, sizeof special)) == std::string_view::npos) {
        return std::string(value);
    }
    std::string out = "\"";
    for (char c : value) {
        // With this doubling, say "hi" comes out as "say ""hi""".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_number(std::string_view value, const CsvStyle& style) {
    std::string out(value);
    // Replaces every dot, so it is fit for numbers only. The result still goes through csv_field,
    // because a style with the same character as separator and decimal mark would otherwise split
    // the number into two cells.
    std::replace(out.begin(), out.end(), '.', style.decimal_mark);
    return csv_field(out, style);
}

// The dump is compact and escapes line breaks, so a text can't split a jsonl record over two
// lines. Characters outside ASCII stay as UTF-8.
std::string json_text(std::string_view value) {
    // Bytes that are not UTF-8 become U+FFFD: the line stays valid JSON whatever a port or a
    // meter put into a text.
    return nlohmann::json(std::string(value))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The record's own columns, before and after the quantities': each with how its value is
// taken from the record (nullopt: nothing to show).
struct OwnColumn {
    std::string_view name;
    bool numeric;
    std::optional<std::string> (*value)(const CycleRecord& r);
};

// Makes an empty text count as absent, so jsonl writes null for it and not "".
std::optional<std::string> unless_empty(std::string text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
}

// `echo` is 1 or absent, never 0.
const std::array kHead = {
    OwnColumn{"time", false,
              [](const CycleRecord& r) { return unless_empty(iso_time(r.sent_at)); }},
    OwnColumn{"service", true,
              [](const CycleRecord& r) { return unless_empty(std::to_string(r.service)); }},
    OwnColumn{
        "outcome", false,
        [](const CycleRecord& r) { return unless_empty(std::string(outcome_word(r.outcome))); }},
    OwnColumn{"request_hex", false,
              [](const CycleRecord& r) { return unless_empty(hex_bytes(r.request)); }},
    OwnColumn{"reply_hex", false,
              [](const CycleRecord& r) { return unless_empty(hex_bytes(r.reply_bytes)); }},
    OwnColumn{"echo", true,
              [](const CycleRecord& r) { return r.echo ? unless_empty("1") : std::nullopt; }},
};

const std::array kTail = {
    OwnColumn{"port", false, [](const CycleRecord& r) { return unless_empty(r.port); }},
    OwnColumn{"device", false, [](const CycleRecord& r) { return unless_empty(r.device); }},
    OwnColumn{"error", false, [](const CycleRecord& r) { return unless_empty(record_error(r)); }},
    OwnColumn{"stray_bytes", true,
              [](const CycleRecord& r) {
                  // The count means something only after a request that went out and a read that
                  // received. In that case zero is written as "0", which differs from no value.
                  return r.read.kind == ReadOutcome::Kind::received && r.written
                             ? unless_empty(std::to_string(r.stray_bytes))
                             : std::nullopt;
              }},
    OwnColumn{"checksum", false,
              [](const CycleRecord& r) -> std::optional<std::string> {
                  // Tested before the frame, so a bad checksum is reported as "bad" even if the
                  // record also holds a frame.
                  if (r.outcome == Outcome::bad_checksum) return "bad";
                  if (r.frame) return r.frame->checksum ? "ok" : "absent";
                  return std::nullopt;
              }},
};

}  // namespace

std::string record_error(const CycleRecord& r) {
    if (!r.detail.empty()) return r.detail;
    // A read error counts only when the request was written; otherwise the failure to send is the
    // one to report.
    if (r.written && !r.read.error.empty()) return r.read.error;
    return r.send_error;
}

const std::vector<std::string_view>& record_columns() {
    // Built once, on the first call. The views point at the string literals of the tables, so they
    // never dangle. Any change to the order here must be made in record_fields too.
    static const std::vector<std::string_view> columns = [] {
        std::vector<std::string_view> names;
        for (const OwnColumn& c : kHead) names.push_back(c.name);
        for (const Quantity& q : quantities()) names.push_back(q.name);
        for (const OwnColumn& c : kTail) names.push_back(c.name);
        return names;
    }();
    return columns;
}

std::vector<RecordField> record_fields(const CycleRecord& r) {
    std::vector<RecordField> f;
    f.reserve(record_columns().size());
    // `numeric` is cleared when there is no value, so an absent number is handled as an empty
    // text.
    auto add = [&](std::string_view name, bool numeric, std::optional<std::string> value) {
        f.push_back(
            {name, value.value_or(std::string()), value.has_value(), value.has_value() && numeric});
    };
    for (const OwnColumn& c : kHead) add(c.name, c.numeric, c.value(r));
    // A reply that does not answer the request says nothing about the meter asked.
    for (const Quantity& q : quantities()) {
        // The service needs no check here, as text() gives nullopt for the values of another one.
        // A reply holding Service101Values fills the three volume columns and leaves the other
        // quantities empty.
        add(q.name, q.numeric, r.outcome == Outcome::ok ? q.text(r.reply) : std::nullopt);
    }
    for (const OwnColumn& c : kTail) add(c.name, c.numeric, c.value(r));
    return f;
}

std::string format_text_record(const CycleRecord& record, std::string_view eol, bool with_device) {
    std::string out;
    const std::string device =
        with_device ? "[" + record.port + " " + record.device + "] " : std::string();
    for (const TimedMessage& m : window_messages(record)) {
        const std::string stamp = "[" + iso_time(m.time) + "] " + device;
        std::size_t start = 0;
        // Splits a message at its line breaks so that every line gets the stamp: "a\nb" gives two
        // stamped lines. An empty message still gives one line.
        for (;;) {
            const std::size_t nl = m.text.find('\n', start);
            out += stamp;
            out.append(m.text, start, nl == std::string::npos ? std::string::npos : nl - start);
            out += eol;
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    const std::string ours = "[" + iso_time(record.read_at) + "] " + device + "qvt-poll: ";
    // A reply window with nothing in it is said by the window's own line.
    const bool said = record.outcome == Outcome::no_reply && !record.echo;
    // One closing line at most: stray bytes are mentioned only when the "not counted" line is not
    // written. An empty reply window after an echo still gets its detail here.
    if (!record.detail.empty() && !said) {
        out += ours + "not counted, " + std::string(outcome_word(record.outcome)) + ": " +
               record.detail;
        out += eol;
    } else if (record.stray_bytes > 0) {
        out += ours + bytes_text(record.stray_bytes) + " beside the reply, not part of it";
        out += eol;
    }
    return out;
}

std::string csv_header(std::string_view eol, const CsvStyle& style) {
    std::string out(csv_file_start(style));
    bool first = true;
    for (std::string_view name : record_columns()) {
        if (!first) out += style.separator;
        first = false;
        // Names go out unquoted, which holds as long as they consist of letters, digits and
        // underscores.
        out += name;
    }
    out += eol;
    return out;
}

std::string format_csv_record(const CycleRecord& record, std::string_view eol,
                              const CsvStyle& style) {
    std::string out;
    bool first = true;
    for (const RecordField& f : record_fields(record)) {
        if (!first) out += style.separator;
        first = false;
        // An absent value still takes its empty cell, so each row has as many cells as the header.
        // In the spreadsheet style a numeric 12.5 becomes 12,5, while a dot in a port name stays.
        out += f.numeric ? csv_number(f.value, style) : csv_field(f.value, style);
    }
    out += eol;
    return out;
}

std::string format_jsonl_record(const CycleRecord& record, std::string_view eol) {
    std::string out = "{";
    bool first = true;
    for (const RecordField& f : record_fields(record)) {
        if (!first) out += ',';
        first = false;
        out += json_text(f.name);
        out += ':';
        if (!f.present) {
            // The key is kept with null, so every object has the same keys.
            out += "null";
        } else if (f.numeric) {
            // Written without quotes, so the text of a numeric column must itself be a valid JSON
            // number, with a decimal point.
            out += f.value;
        } else {
            out += json_text(f.value);
        }
    }
    out += '}';
    out += eol;
    return out;
}

std::string format_record(const CycleRecord& record, Format format, std::string_view eol,
                          bool with_device, const CsvStyle& style) {
    // `style` matters only to csv and `with_device` only to text; the other formats ignore them.
    switch (format) {
        case Format::csv:
            return format_csv_record(record, eol, style);
        case Format::jsonl:
            return format_jsonl_record(record, eol);
        case Format::text:
            break;
    }
    return format_text_record(record, eol, with_device);
}

std::string scan_csv_header(std::string_view eol, const CsvStyle& style) {
    std::string out(csv_file_start(style));
    // format_scan_hit writes its csv row by hand in this order, so the two must be changed
    // together.
    for (std::string_view name :
         {"time", "port", "device", "sku", "adr", "software_version", "reply_hex"}) {
        if (name != "time") out += style.separator;
        out += name;
    }
    return out + std::string(eol);
}

std::string format_scan_hit(const ScanHit& hit, const std::string& port, Format format,
                            std::string_view eol, const CsvStyle& style) {
    const std::string time = iso_time(hit.record.sent_at);
    std::string reply;
    for (const RecordField& f : record_fields(hit.record)) {
        // Found by column name, so the bytes are spelled as in the polling records. If the column
        // were renamed only in kHead, `reply` would stay empty.
        if (f.name == "reply_hex") reply = f.value;
    }
    const std::string pair = std::to_string(hit.sku) + ":" + std::to_string(hit.adr);
    switch (format) {
        case Format::csv: {
            const char sep = style.separator;
            // The version goes through csv_field and not csv_number, so its dots survive the
            // spreadsheet style.
            return time + sep + csv_field(port, style) + sep + pair + sep +
                   std::to_string(hit.sku) + sep + std::to_string(hit.adr) + sep +
                   csv_field(hit.software_version, style) + sep + reply + std::string(eol);
        }
        case Format::jsonl:
            // sku and adr are written as bare numbers, while the pair, such as "1:2", has to be a
            // string.
            return "{\"time\":" + json_text(time) + ",\"port\":" + json_text(port) +
                   ",\"device\":" + json_text(pair) + ",\"sku\":" + std::to_string(hit.sku) +
                   ",\"adr\":" + std::to_string(hit.adr) +
                   ",\"software_version\":" + json_text(hit.software_version) +
                   ",\"reply_hex\":" + json_text(reply) + "}" + std::string(eol);
        case Format::text:
            break;
    }
    return "[" + time + "] " + port + " " + pair + ": software version " + hit.software_version +
           std::string(eol);
}

}  // namespace qvt::poll

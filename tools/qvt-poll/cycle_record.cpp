/*
 * Judges what came back for one request and turns the finished cycle into log lines, CSV rows or
 * JSON lines. For a cycle that was read, check_reply has to run before the formatters, because it
 * fills in the outcome, the detail, the frame and the decoded values they print. CSV and JSON both
 * walk record_fields, which lays the values out in the order of record_columns, so the header, the
 * rows and the keys share one layout. The text format goes through window_messages instead, which
 * replays the cycle as the timed lines of the window.
 */
#include "cycle_record.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "output/log_file.h"
#include "platform/local_time.h"
#include "session/raw_line.h"
#include "session/request_cycle.h"

namespace qvt::poll {

namespace {

// The raw line without its prefix: the same upper-case pairs the window shows.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    return format_hex_bytes(bytes);
}

// Null when the reply holds another service's values or none, so a chain of these tests takes at
// most one branch.
template <typename T>
const T* values_of(const CycleRecord& r) {
    return std::get_if<T>(&r.reply.values);
}

// Quotes only a value that holds a comma, a quote or a line break, and doubles each quote inside
// it: a"b becomes "a""b". Other values, the empty one included, go out unchanged.
std::string csv_escape(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Escapes quotes, backslashes and control characters. Bytes from 0x20 up pass through as they are,
// so multi-byte UTF-8 text stays intact.
std::string json_string(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        // Where plain char is signed, a byte such as 0xD0 is negative and would pass the test
        // below 0x20 as a control character. The unsigned copy keeps it out of that branch.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", u);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// These words are written to the outcome column of every record and listed in the usage text, so a
// changed word changes what scripts reading the records have to match.
std::string_view outcome_word(Outcome outcome) {
    switch (outcome) {
        case Outcome::ok:
            return "ok";
        case Outcome::no_reply:
            return "no_reply";
        case Outcome::short_reply:
            return "short_reply";
        case Outcome::bad_checksum:
            return "bad_checksum";
        case Outcome::garbled:
            return "garbled";
        case Outcome::repeated_reply:
            return "repeated_reply";
        case Outcome::early_reply:
            return "early_reply";
        case Outcome::other_service:
            return "other_service";
        case Outcome::other_device:
            return "other_device";
        case Outcome::other_pc:
            return "other_pc";
        case Outcome::port_not_open:
            return "port_not_open";
        case Outcome::port_error:
            return "port_error";
        case Outcome::read_error:
            return "read_error";
        case Outcome::send_error:
            return "send_error";
        case Outcome::disconnected:
            return "disconnected";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new outcome lacks its word.
    return "?";
}

// The bytes are widened to numbers, not taken as characters: 7 and 2 give "7:2".
std::string pair_text(std::uint8_t first, std::uint8_t second) {
    return std::to_string(first) + ":" + std::to_string(second);
}

namespace {

std::string bytes_text(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::string hex_byte(std::uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

}  // namespace

// Works from the request, the service, the window and the read result, and rewrites the rest.
// Everything derived is cleared first, so a record judged a second time keeps nothing from the
// first. The outcome itself is not cleared: each path below sets it before returning.
void check_reply(CycleRecord& r, ChecksumRule rule) {
    r.echo = false;
    r.reply_bytes.clear();
    r.frame.reset();
    r.stray_bytes = 0;
    r.reply = {};
    r.detail.clear();
    switch (r.read.kind) {
        case ReadOutcome::Kind::received:
            break;
        case ReadOutcome::Kind::nothing_received:
            r.outcome = Outcome::no_reply;
            r.detail = "nothing arrived within the " + std::to_string(r.window.count()) +
                       " ms reply window";
            return;
        case ReadOutcome::Kind::port_not_open:
            // The port and read failures leave the detail empty. record_fields then falls back on
            // the error text of the read, which a detail would have replaced.
            r.outcome = Outcome::port_not_open;
            return;
        case ReadOutcome::Kind::port_error:
            r.outcome = Outcome::port_error;
            return;
        case ReadOutcome::Kind::other_failure:
            r.outcome = Outcome::read_error;
            return;
    }
    const Frame& q = r.request;
    const ReplyMatch m = match_reply(q, r.read.bytes, rule);
    r.echo = m.echo > 0;
    // Drops the echo from the front. With 15 bytes read and an echo of 7, reply_bytes keeps the
    // last 8.
    const auto bytes = std::span<const std::uint8_t>(r.read.bytes).subspan(m.echo);
    r.reply_bytes.assign(bytes.begin(), bytes.end());
    r.stray_bytes = m.stray;
    const auto frame_bytes = [&](const FrameSpan& f) {
        return std::span<const std::uint8_t>(r.read.bytes).subspan(f.offset, f.length);
    };
    // Decoding comes before the shift because the span counts from the start of everything read,
    // echo included. Afterwards it is rebased to reply_bytes: offset 9 behind an echo of 7 becomes
    // 2. Shifting first would decode the wrong bytes. It dereferences m.frame, so it may be called
    // only for a match that carries a frame.
    const auto take_frame = [&] {
        FrameSpan f = *m.frame;
        r.reply = decode_frame(r.read.bytes, f);
        f.offset -= m.echo;
        r.frame = f;
    };
    const std::string service = std::to_string(r.service);
    switch (m.kind) {
        case ReplyMatch::Kind::none:
            r.outcome = Outcome::no_reply;
            r.detail = "only the echo of the request came back";
            return;
        case ReplyMatch::Kind::answer:
            take_frame();
            r.outcome = Outcome::ok;
            return;
        // No frame is taken here, so the record carries no decoded values: with several candidates
        // none can be preferred.
        case ReplyMatch::Kind::repeated:
            r.outcome = Outcome::repeated_reply;
            r.detail = std::to_string(m.answers.size()) +
                       " whole replies answer this one request: a copy among them, and no "
                       "telling which is the answer";
            return;
        // The frame is quoted in the detail but not stored in the record. Window lines are
        // therefore not decoded from damaged bytes, and record_fields has to derive the checksum
        // column from the outcome.
        case ReplyMatch::Kind::bad_checksum: {
            const auto f = frame_bytes(*m.frame);
            r.outcome = Outcome::bad_checksum;
            r.detail = "a reply of service " + service + " whose checksum does not hold (" +
                       hex_byte(f.back()) + ", the sum of the bytes before it " +
                       hex_byte(calculate_checksum(f.first(f.size() - 1))) +
                       "): a damaged reply, or several meters answering at once";
            return;
        }
        case ReplyMatch::Kind::short_frame: {
            const auto lengths = reply_payload_lengths(r.service);
            // Five bytes stand before the payload and one checksum byte after it. For a first
            // listed payload length of 4 that makes 10, which the message gives as the least a
            // whole reply takes.
            const std::size_t whole = 5 + lengths.front() + 1;
            r.outcome = Outcome::short_reply;
            const auto got = frame_bytes(*m.frame);
            r.detail = bytes_text(got.size()) + " of a reply of service " + service +
                       ", which takes " + std::to_string(whole) + " or more";
            // With a payload of 4, nine bytes can mean two things. If the ninth is the sum of the
            // first eight, the checksum is there and a payload byte is missing; otherwise the
            // payload may be whole and the checksum missing. The sum is therefore tried first. For
            // fewer than 5 bytes the subtraction in the second test wraps to a huge number that
            // matches no payload length.
            if (got.size() > 5 && calculate_checksum(got.first(got.size() - 1)) == got.back()) {
                r.detail += ": a frame whose checksum holds, a payload byte short";
            } else if (rule == ChecksumRule::required &&
                       std::find(lengths.begin(), lengths.end(), got.size() - 5) != lengths.end()) {
                r.detail += ": the payload came without a checksum byte (a meter that sends none "
                            "is polled with --checksum optional)";
            }
            return;
        }
        case ReplyMatch::Kind::other_service:
        case ReplyMatch::Kind::other_pc:
        case ReplyMatch::Kind::other_device:
            // Whole frames that answer something else leave the switch and share the code below,
            // which decodes them to name the mismatch.
            break;
        case ReplyMatch::Kind::garbled:
            r.outcome = Outcome::garbled;
            r.detail = bytes_text(bytes.size()) +
                       " that hold no whole reply frame: noise on the line, several meters "
                       "answering at once, or a reply cut off by the window's end";
            return;
    }
    take_frame();
    // Relies on decode_frame giving a header for each of these frames; the messages below read
    // their numbers from it.
    const ReplyHeader& h = *r.reply.header;
    if (m.kind == ReplyMatch::Kind::other_service) {
        r.outcome = Outcome::other_service;
        r.detail = "a reply of service " + std::to_string(h.service_num) +
                   " to a request of service " + service;
    } else if (m.kind == ReplyMatch::Kind::other_pc) {
        r.outcome = Outcome::other_pc;
        r.detail = "a reply to the PC " + pair_text(h.spc, h.apc) +
                   " (SPC:APC); the request came from " + pair_text(q[2], q[3]);
    } else {
        r.outcome = Outcome::other_device;
        r.detail = "a reply from the device " + pair_text(h.sku, h.adr) +
                   " (Sku:Adr); the request went to " + pair_text(q[0], q[1]);
    }
}

// Lines about the request carry the time it was sent, lines about the reply the time it was read.
// The order of the entries is the order in which they are shown.
std::vector<TimedMessage> window_messages(const CycleRecord& r) {
    std::vector<TimedMessage> out;
    // No request was exchanged in such a cycle, so a made-up read result borrows the wording of a
    // port that is not open. The record's own read and request are left aside.
    if (r.outcome == Outcome::disconnected) {
        ReadOutcome closed;
        closed.kind = ReadOutcome::Kind::port_not_open;
        out.push_back({r.sent_at, request_header_message(r.service)});
        out.push_back({r.sent_at, outcome_message(closed)});
        return out;
    }
    // A request never built (its port could not be opened) has no raw line.
    if (r.request.empty()) {
        out.push_back({r.sent_at, request_header_message(r.service)});
    } else {
        // The first callback receives raw bytes with their prefix, the second lines that are ready
        // to show. Both append to the same list, which keeps their order.
        show_request(
            r.service, r.request,
            [&](std::string_view prefix, std::span<const std::uint8_t> bytes) {
                out.push_back({r.sent_at, format_raw_line(prefix, bytes)});
            },
            [&](const std::string& line) { out.push_back({r.sent_at, line}); });
    }
    // After a failed send there was no reply window, so nothing about a read may follow.
    if (!r.written) {
        out.push_back({r.sent_at, send_failure_message(r.send_error)});
        return out;
    }
    const RawSink raw = [&](std::string_view prefix, std::span<const std::uint8_t> bytes) {
        out.push_back({r.read_at, format_raw_line(prefix, bytes)});
    };
    const LineSink line = [&](const std::string& text) { out.push_back({r.read_at, text}); };
    if (r.read.kind != ReadOutcome::Kind::received) {
        show_read_outcome(r.read, DecodedReply{}, raw, line);
    } else {
        // Everything that came is shown raw; decoded lines come only from a whole frame.
        raw(received_prefix, r.read.bytes);
        // A reply of another service, PC or device also has its frame stored, so it is shown
        // decoded here, although record_fields leaves its values out.
        if (r.frame) issue_reply_lines(r.reply, line);
    }
    return out;
}

std::tm local_time(SystemTime time) {
    return to_local_time(std::chrono::system_clock::to_time_t(time));
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // The year is counted from March, which puts the leap day at its very end. January and
    // February therefore belong to the year before: 1970-01-01 is handled as year 1969, month 10.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are moved down first: -1 gives era -1 and
    // year 399 within it, not era 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days before the month, counted from March: April is 1 and gives 155 / 5 = 31, May is 2 and
    // gives 308 / 5 = 61.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the count for 1970-01-01. That date gives
    // 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Reads the fields as plain calendar numbers, without a time zone or the daylight saving flag.
// tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
long long seconds_of(const std::tm& tm) {
    return days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                           static_cast<unsigned>(tm.tm_mday)) *
               86400 +
           tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

}  // namespace

long utc_offset_seconds(SystemTime time) {
    // The local calendar time read as if it were UTC, less the moment itself: works alike
    // with every C run-time, where tm_gmtoff and strftime's %z do not.
    const auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
    // Both sides use the same whole second, so a fraction cannot shift the result. A local 15:00
    // at 12:00 UTC gives 10800; the result follows daylight saving because it is worked out for
    // the given moment.
    return static_cast<long>(seconds_of(local_time(SystemTime(secs))) - secs.count());
}

std::string iso_time(SystemTime time) {
    // The whole seconds are taken by flooring, so the milliseconds always belong to the
    // second that is shown.
    const auto since = time.time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    const long offset = utc_offset_seconds(time);
    // The sign is printed on its own, so hours and minutes are taken from the absolute value:
    // -12600 s gives 210 minutes and prints as -03:30. Dividing the negative number would put a
    // minus into both parts.
    const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (24 * 60));
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%03d%c%02d:%02d", static_cast<int>(ms % 1000),
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return format_time(local_time(SystemTime(secs)), "%Y-%m-%dT%H:%M:%S") + buf;
}

// The one place that sets the order of the columns. Names passed to set in record_fields must
// match these exactly. The list is built once, and its views point at literals, so they stay valid
// for the whole run.
const std::vector<std::string_view>& record_columns() {
    static const std::vector<std::string_view> columns = {
        "time",          "service",          "outcome",         "request_hex",
        "reply_hex",     "echo",          "flow_l_h",         "direction",       "volume_pos_l",
        "volume_neg_l",  "volume_total_l",   "temperature_c",   "density_kg_m3",
        "interval_s",    "operating_time_s", "power_failure_s", "errors_s",
        "software_version", "sku",           "adr",             "cw2",
        "universal_address", "port",      "device",          "error",
        "stray_bytes",       "checksum",
    };
    return columns;
}

// Returns every column each time, in order. One that is never set stays not present, which CSV
// writes as an empty field and JSON as null.
std::vector<RecordField> record_fields(const CycleRecord& r) {
    std::vector<RecordField> f;
    f.reserve(record_columns().size());
    for (std::string_view name : record_columns()) f.push_back({name, {}, false, false});
    // A second call for the same column replaces the first value, which the error and checksum
    // columns below depend on. A name that is not a column changes nothing.
    auto set = [&](std::string_view name, std::string value, bool numeric) {
        for (RecordField& field : f) {
            if (field.name == name) {
                field.value = std::move(value);
                field.present = true;
                field.numeric = numeric;
                return;
            }
        }
    };
    auto number = [&](std::string_view name, std::uint64_t v) { set(name, std::to_string(v), true); };

    set("time", iso_time(r.sent_at), false);
    number("service", r.service);
    set("outcome", std::string(outcome_word(r.outcome)), false);
    if (!r.request.empty()) set("request_hex", hex_bytes(r.request), false);
    if (!r.reply_bytes.empty()) set("reply_hex", hex_bytes(r.reply_bytes), false);
    if (r.echo) number("echo", 1);
    if (!r.port.empty()) set("port", r.port, false);
    if (!r.device.empty()) set("device", r.device, false);
    // The last text set wins: the detail from check_reply is more specific than the read error,
    // and the read error counts only when the request went out.
    if (!r.send_error.empty()) set("error", r.send_error, false);
    if (r.written && !r.read.error.empty()) set("error", r.read.error, false);
    if (!r.detail.empty()) set("error", r.detail, false);
    // Set even when it is 0, so a read with no extra bytes can be told from a cycle in which
    // nothing was received.
    if (r.read.kind == ReadOutcome::Kind::received && r.written) number("stray_bytes", r.stray_bytes);
    if (r.frame) set("checksum", r.frame->checksum ? "ok" : "absent", false);
    // A frame with a bad checksum is not stored in the record, so the line above leaves the column
    // unset and this one fills it.
    if (r.outcome == Outcome::bad_checksum) set("checksum", "bad", false);
    // A reply that does not answer the request says nothing about the meter asked.
    if (r.outcome != Outcome::ok) return f;

    if (const auto* v = values_of<Service0Values>(r)) {
        number("sku", v->sku);
        number("adr", v->adr);
    } else if (const auto* v1 = values_of<Service1Values>(r)) {
        set("software_version", software_version_text(*v1), false);
    } else if (const auto* v11 = values_of<Service11Values>(r)) {
        number("interval_s", v11->din);
        number("operating_time_s", v11->dpr);
        number("power_failure_s", v11->dvn);
        number("errors_s", v11->dpo);
    } else if (const auto* v99 = values_of<Service99Values>(r)) {
        number("temperature_c", v99->temperature);
        number("density_kg_m3", v99->density);
    } else if (const auto* v100 = values_of<Service100Values>(r)) {
        set("flow_l_h", flow_rate_text(*v100), true);
        set("direction", flow_is_positive(*v100) ? "1" : "-1", true);
    } else if (const auto* v101 = values_of<Service101Values>(r)) {
        set("volume_pos_l", pos_volume_text(*v101), true);
        set("volume_neg_l", neg_volume_text(*v101), true);
        set("volume_total_l", total_volume_text(*v101), true);
    } else if (const auto* v252 = values_of<Service252Values>(r)) {
        number("cw2", v252->cw2);
        number("universal_address", universal_address_active(*v252) ? 1 : 0);
    }
    return f;
}

// Splits each message at its line breaks and puts the time, and the device if asked for, before
// every piece, so each output line can be read alone.
std::string format_text_record(const CycleRecord& record, std::string_view eol, bool with_device) {
    std::string out;
    const std::string device =
        with_device ? "[" + record.port + " " + record.device + "] " : std::string();
    for (const TimedMessage& m : window_messages(record)) {
        const std::string stamp = "[" + iso_time(m.time) + "] " + device;
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = m.text.find('\n', start);
            out += stamp;
            // "a\nb" gives two stamped lines, and an empty message still gives one.
            out.append(m.text, start, nl == std::string::npos ? std::string::npos : nl - start);
            out += eol;
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    const std::string ours = "[" + iso_time(record.read_at) + "] " + device + "qvt-poll: ";
    // A reply window with nothing in it is said by the window's own line.
    const bool said = record.outcome == Outcome::no_reply && !record.echo;
    // A no_reply cycle with an echo still gets this line, because the window shows bytes that came
    // and only the detail says they were the request itself. Stray bytes are mentioned only when
    // no such line is written.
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

std::string csv_header(std::string_view eol) {
    std::string out;
    for (std::string_view name : record_columns()) {
        if (!out.empty()) out += ',';
        out += name;
    }
    out += eol;
    return out;
}

std::string format_csv_record(const CycleRecord& record, std::string_view eol) {
    std::string out;
    bool first = true;
    for (const RecordField& f : record_fields(record)) {
        if (!first) out += ',';
        first = false;
        out += csv_escape(f.value);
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
        out += json_string(std::string(f.name));
        out += ':';
        if (!f.present) {
            out += "null";
        } else if (f.numeric) {
            // Goes out without quotes, so whatever is set as numeric must already be a valid JSON
            // number, with a decimal point and no unit.
            out += f.value;
        } else {
            out += json_string(f.value);
        }
    }
    out += '}';
    out += eol;
    return out;
}

}  // namespace qvt::poll

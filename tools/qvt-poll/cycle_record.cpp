#include "cycle_record.h"

#include <cstdio>
#include <type_traits>
#include <variant>

#include "output/log_file.h"
#include "output/raw_line.h"
#include "serial_link/request_cycle.h"

namespace qvt::poll {

namespace {

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    // The raw line without its prefix: the same upper-case pairs the window shows.
    std::string line = format_raw_line("", bytes);
    return line.substr(1);
}

template <typename T>
const T* values_of(const CycleRecord& r) {
    return std::get_if<T>(&r.reply.values);
}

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

std::string json_string(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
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

std::string_view outcome_word(Outcome outcome) {
    switch (outcome) {
        case Outcome::ok:
            return "ok";
        case Outcome::no_reply:
            return "no_reply";
        case Outcome::short_reply:
            return "short_reply";
        case Outcome::unknown_service:
            return "unknown_service";
        case Outcome::other_service:
            return "other_service";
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
    return "?";
}

Outcome classify(std::uint8_t service, const ReadOutcome& read, const DecodedReply& reply) {
    switch (read.kind) {
        case ReadOutcome::Kind::received:
            break;
        case ReadOutcome::Kind::nothing_received:
            return Outcome::no_reply;
        case ReadOutcome::Kind::port_not_open:
            return Outcome::port_not_open;
        case ReadOutcome::Kind::port_error:
            return Outcome::port_error;
        case ReadOutcome::Kind::other_failure:
            return Outcome::read_error;
    }
    if (!reply.header || std::holds_alternative<std::monostate>(reply.values)) {
        return Outcome::short_reply;
    }
    if (std::holds_alternative<UnknownService>(reply.values)) return Outcome::unknown_service;
    if (reply.header->service_num != service) return Outcome::other_service;
    return Outcome::ok;
}

std::vector<TimedMessage> window_messages(const CycleRecord& r) {
    std::vector<TimedMessage> out;
    out.push_back({r.sent_at, request_header_message(r.service)});
    if (r.outcome == Outcome::disconnected) {
        ReadOutcome closed;
        closed.kind = ReadOutcome::Kind::port_not_open;
        out.push_back({r.sent_at, outcome_message(closed)});
        return out;
    }
    out.push_back({r.sent_at, format_raw_line(sent_prefix, r.request)});
    if (!r.written) {
        out.push_back({r.sent_at, send_failure_message(r.send_error)});
        return out;
    }
    show_read_outcome(
        r.read, r.reply,
        [&](std::string_view prefix, std::span<const std::uint8_t> bytes) {
            out.push_back({r.read_at, format_raw_line(prefix, bytes)});
        },
        [&](const std::string& line) { out.push_back({r.read_at, line}); });
    return out;
}

std::tm local_time(SystemTime time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return local;
}

namespace {
std::string with_millis(SystemTime time, const char* pattern) {
    // to_time_t may round; the whole seconds are taken by flooring, so the milliseconds
    // always belong to the second that is shown.
    const auto since = time.time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
    return format_time(local_time(SystemTime(secs)), pattern) + buf;
}
}  // namespace

std::string iso_time(SystemTime time) {
    return with_millis(time, "%Y-%m-%dT%H:%M:%S");
}

std::string text_time(SystemTime time) {
    return with_millis(time, "%Y-%m-%d %H:%M:%S");
}

const std::vector<std::string_view>& record_columns() {
    static const std::vector<std::string_view> columns = {
        "time",          "service",          "outcome",         "request_hex",
        "reply_hex",     "flow_l_h",         "direction",       "volume_pos_l",
        "volume_neg_l",  "volume_total_l",   "temperature_c",   "density_kg_m3",
        "interval_s",    "operating_time_s", "power_failure_s", "errors_s",
        "software_version", "sku",           "adr",             "cw2",
        "universal_address", "port",      "device",          "error",
    };
    return columns;
}

std::vector<RecordField> record_fields(const CycleRecord& r) {
    std::vector<RecordField> f;
    f.reserve(record_columns().size());
    for (std::string_view name : record_columns()) f.push_back({name, {}, false, false});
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
    if (r.written && r.read.kind == ReadOutcome::Kind::received) {
        set("reply_hex", hex_bytes(r.read.bytes), false);
    }
    if (!r.port.empty()) set("port", r.port, false);
    if (!r.device.empty()) set("device", r.device, false);
    if (!r.send_error.empty()) set("error", r.send_error, false);
    if (r.written && !r.read.error.empty()) set("error", r.read.error, false);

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

std::string format_text_record(const CycleRecord& record, std::string_view eol, bool with_device) {
    std::string out;
    const std::string device =
        with_device ? "[" + record.port + " " + record.device + "] " : std::string();
    for (const TimedMessage& m : window_messages(record)) {
        const std::string stamp = "[" + text_time(m.time) + "] " + device;
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = m.text.find('\n', start);
            out += stamp;
            out.append(m.text, start, nl == std::string::npos ? std::string::npos : nl - start);
            out += eol;
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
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

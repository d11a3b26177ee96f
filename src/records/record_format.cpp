#include "records/record_format.h"

#include <cstdio>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/local_time.h"
#include "session/raw_line.h"

namespace qvt::poll {

namespace {

// The raw line without its prefix: the same upper-case pairs the window shows.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    return format_hex_bytes(bytes);
}

template <typename T>
const T* values_of(const CycleRecord& r) {
    return std::get_if<T>(&r.reply.values);
}

}  // namespace

std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string json_text(std::string_view value) {
    // Bytes that are not UTF-8 become U+FFFD: the line stays valid JSON whatever a port or a
    // meter put into a text.
    return nlohmann::json(std::string(value))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const std::vector<std::string_view>& record_columns() {
    static const std::vector<std::string_view> columns = {
        "time",
        "service",
        "outcome",
        "request_hex",
        "reply_hex",
        "echo",
        "flow_l_h",
        "direction",
        "volume_pos_l",
        "volume_neg_l",
        "volume_total_l",
        "temperature_c",
        "density_kg_m3",
        "interval_s",
        "operating_time_s",
        "power_failure_s",
        "errors_s",
        "software_version",
        "sku",
        "adr",
        "cw2",
        "universal_address",
        "port",
        "device",
        "error",
        "stray_bytes",
        "checksum",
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
    auto number = [&](std::string_view name, std::uint64_t v) {
        set(name, std::to_string(v), true);
    };

    set("time", iso_time(r.sent_at), false);
    number("service", r.service);
    set("outcome", std::string(outcome_word(r.outcome)), false);
    if (!r.request.empty()) set("request_hex", hex_bytes(r.request), false);
    if (!r.reply_bytes.empty()) set("reply_hex", hex_bytes(r.reply_bytes), false);
    if (r.echo) number("echo", 1);
    if (!r.port.empty()) set("port", r.port, false);
    if (!r.device.empty()) set("device", r.device, false);
    if (!r.send_error.empty()) set("error", r.send_error, false);
    if (r.written && !r.read.error.empty()) set("error", r.read.error, false);
    if (!r.detail.empty()) set("error", r.detail, false);
    if (r.read.kind == ReadOutcome::Kind::received && r.written)
        number("stray_bytes", r.stray_bytes);
    if (r.frame) set("checksum", r.frame->checksum ? "ok" : "absent", false);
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
            out.append(m.text, start, nl == std::string::npos ? std::string::npos : nl - start);
            out += eol;
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    const std::string ours = "[" + iso_time(record.read_at) + "] " + device + "qvt-poll: ";
    // A reply window with nothing in it is said by the window's own line.
    const bool said = record.outcome == Outcome::no_reply && !record.echo;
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
        out += csv_field(f.value);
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
            out += "null";
        } else if (f.numeric) {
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
                          bool with_device) {
    switch (format) {
        case Format::csv:
            return format_csv_record(record, eol);
        case Format::jsonl:
            return format_jsonl_record(record, eol);
        case Format::text:
            break;
    }
    return format_text_record(record, eol, with_device);
}

std::string scan_csv_header(std::string_view eol) {
    return "time,port,device,sku,adr,software_version,reply_hex" + std::string(eol);
}

std::string format_scan_hit(const ScanHit& hit, const std::string& port, Format format,
                            std::string_view eol) {
    const std::string time = iso_time(hit.record.sent_at);
    std::string reply;
    for (const RecordField& f : record_fields(hit.record)) {
        if (f.name == "reply_hex") reply = f.value;
    }
    const std::string pair = std::to_string(hit.sku) + ":" + std::to_string(hit.adr);
    switch (format) {
        case Format::csv: {
            return time + "," + csv_field(port) + "," + pair + "," + std::to_string(hit.sku) + "," +
                   std::to_string(hit.adr) + "," + hit.software_version + "," + reply +
                   std::string(eol);
        }
        case Format::jsonl:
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

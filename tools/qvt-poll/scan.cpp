/*
 * Searches a grid of Sku and Adr pairs for meters and words the results. run_scan() sends service
 * 1 to one pair after another through env.cycle, keeps the records that answers_scan() accepts,
 * and reports hits and progress through the other callbacks. The remaining functions only build
 * text: the plan and progress lines, and a hit as CSV, JSON or plain text.
 */
#include "scan.h"

#include <cstdio>
#include <variant>

namespace qvt::poll {

namespace {

std::string range_text(ByteRange r) {
    return r.first == r.last ? std::to_string(r.first)
                             : std::to_string(r.first) + "-" + std::to_string(r.last);
}

// Below a minute the text has tenths, above it whole seconds with the rest cut off: 45500 ms gives
// "45.5 s" and 125900 ms gives "2 min 05 s".
std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    if (ms.count() < 60'000) {
        std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
    } else {
        const auto s = ms.count() / 1000;
        std::snprintf(buf, sizeof buf, "%lld min %02lld s", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    }
    return buf;
}

std::string json_text(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        // Control characters are dropped, not escaped. The cast matters where char is signed:
        // without it, bytes from 0x80 up, such as those of UTF-8 text, would be negative and
        // dropped too.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    return out + '"';
}

}  // namespace

std::chrono::milliseconds expected_scan_time(std::size_t addresses,
                                             std::chrono::milliseconds window) {
    // Counts a full window for each address, plus 2 ms: 250 addresses with a 100 ms window give
    // 250 * 102 = 25500 ms.
    return static_cast<std::chrono::milliseconds::rep>(addresses) *
           (window + std::chrono::milliseconds(2));
}

std::string scan_plan_text(const std::string& port, ByteRange sku, ByteRange adr,
                           std::chrono::milliseconds expected) {
    const std::size_t n = sku.size() * adr.size();
    return "scanning " + std::to_string(n) + (n == 1 ? " address" : " addresses") + " (Sku " +
           range_text(sku) + ", Adr " + range_text(adr) + ") on " + port + ": about " +
           seconds_text(expected);
}

std::string scan_progress_text(std::size_t done, std::size_t total, std::size_t found,
                               std::chrono::milliseconds left) {
    return "scan: " + std::to_string(done) + " of " + std::to_string(total) + " addresses, " +
           std::to_string(found) + (found == 1 ? " meter" : " meters") + " found, about " +
           seconds_text(left) + " left";
}

// The reply has to carry the same pair that was asked, so an answer from a meter at another
// address is no hit. The header is tested before it is read, and run_scan() relies on the last
// test when it takes Service1Values out of the variant.
bool answers_scan(const CycleRecord& record, std::uint8_t sku, std::uint8_t adr) {
    return record.outcome == Outcome::ok && record.reply.header &&
           record.reply.header->service_num == 1 && record.reply.header->sku == sku &&
           record.reply.header->adr == adr &&
           std::holds_alternative<Service1Values>(record.reply.values);
}

ScanResult run_scan(ByteRange sku, ByteRange adr, const FieldTexts& fields,
                    const ScanEnvironment& env) {
    ScanResult result;
    FieldTexts asked = fields;
    // The counters are wider than a byte on purpose: a byte would wrap from 255 to 0 and the loop
    // would not end for a range that reaches 255.
    for (unsigned s = sku.first; s <= sku.last; ++s) {
        for (unsigned a = adr.first; a <= adr.last; ++a) {
            if (env.stop_requested()) {
                result.stopped = true;
                return result;
            }
            asked.sku = std::to_string(s);
            asked.adr = std::to_string(a);
            CycleRecord record = env.cycle(1, asked);
            ++result.scanned;
            const auto sku_byte = static_cast<std::uint8_t>(s);
            const auto adr_byte = static_cast<std::uint8_t>(a);
            record.device = std::to_string(s) + ":" + std::to_string(a);
            if (answers_scan(record, sku_byte, adr_byte)) {
                // Braced initializers are evaluated left to right, so the version is read from the
                // record before the record is moved into the hit. Keep the move last.
                ScanHit hit{sku_byte, adr_byte,
                            software_version_text(std::get<Service1Values>(record.reply.values)),
                            std::move(record)};
                env.found(hit);
                result.hits.push_back(std::move(hit));
            } else if (env.port_failed(record)) {
                result.port_failed = true;
                return result;
            }
            env.progress(result.scanned, result.hits.size());
        }
    }
    return result;
}

// The column order must match the csv case of format_scan_hit().
std::string scan_csv_header(std::string_view eol) {
    return "time,port,device,sku,adr,software_version,reply_hex" + std::string(eol);
}

std::string format_scan_hit(const ScanHit& hit, const std::string& port, Format format,
                            std::string_view eol) {
    const std::string time = iso_time(hit.record.sent_at);
    // Stays empty if the record has no reply_hex field; the csv and jsonl forms then show an empty
    // value.
    std::string reply;
    for (const RecordField& f : record_fields(hit.record)) {
        if (f.name == "reply_hex") reply = f.value;
    }
    const std::string pair = std::to_string(hit.sku) + ":" + std::to_string(hit.adr);
    switch (format) {
        case Format::csv: {
            // Quoted only when the name holds a comma, a quote or a line break, with inner quotes
            // doubled: a"b becomes "a""b".
            const bool quote = port.find_first_of(",\"\r\n") != std::string::npos;
            std::string p = port;
            if (quote) {
                p.clear();
                for (char c : port) p += c == '"' ? std::string("\"\"") : std::string(1, c);
                p = "\"" + p + "\"";
            }
            return time + "," + p + "," + pair + "," + std::to_string(hit.sku) + "," +
                   std::to_string(hit.adr) + "," + hit.software_version + "," + reply +
                   std::string(eol);
        }
        case Format::jsonl:
            return "{\"time\":" + json_text(time) + ",\"port\":" + json_text(port) +
                   ",\"device\":" + json_text(pair) + ",\"sku\":" + std::to_string(hit.sku) +
                   ",\"adr\":" + std::to_string(hit.adr) +
                   ",\"software_version\":" + json_text(hit.software_version) +
                   ",\"reply_hex\":" + json_text(reply) + "}" + std::string(eol);
        // The plain line is built after the switch, so the function also returns a value for a
        // format not listed here.
        case Format::text:
            break;
    }
    return "[" + time + "] " + port + " " + pair + ": software version " + hit.software_version +
           std::string(eol);
}

}  // namespace qvt::poll

/*
 * Walks a grid of Sku and Adr pairs on one port, asks service 1 of one pair at a time and collects
 * the pairs that answer. run_scan reaches the outside through the callbacks of ScanEnvironment,
 * which run the cycle, judge a port failure and take the hits and the progress. answers_scan
 * decides what counts as a hit. The text functions put plans, counts and times into lines for a
 * user.
 */
#include "polling/scan.h"

#include <cstdio>
#include <variant>

namespace qvt::poll {

namespace {

std::string range_text(ByteRange r) {
    return r.first == r.last ? std::to_string(r.first)
                             : std::to_string(r.first) + "-" + std::to_string(r.last);
}

std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    // From one minute on, whole seconds are shown and the rest is cut off: 90'500 ms gives s = 90
    // and "1 min 30 s".
    if (ms.count() < 60'000) {
        std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
    } else {
        const auto s = ms.count() / 1000;
        std::snprintf(buf, sizeof buf, "%lld min %02lld s", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    }
    return buf;
}

}  // namespace

std::chrono::milliseconds expected_scan_time(std::size_t addresses,
                                             std::chrono::milliseconds window) {
    // An address is charged its full window plus 2 ms, whether it answers or not: 10 addresses at
    // 100 ms give 1020 ms.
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

bool answers_scan(const CycleRecord& record) {
    // ok is a whole frame answering this very request (its service and pair): a late reply
    // of the address before is another device's and not ok.
    return record.outcome == Outcome::ok &&
           std::holds_alternative<Service1Values>(record.reply.values);
}

ScanResult run_scan(ByteRange sku, ByteRange adr, const FieldTexts& fields,
                    const ScanEnvironment& env) {
    ScanResult result;
    FieldTexts asked = fields;
    // Both ends are included. The counters are wider than a byte so that a range ending at 255 can
    // finish; a byte would wrap to 0 and go round again.
    for (unsigned s = sku.first; s <= sku.last; ++s) {
        for (unsigned a = adr.first; a <= adr.last; ++a) {
            // Asked before the cycle, so a stop takes effect between addresses and the hits so far
            // are still returned.
            if (env.stop_requested()) {
                result.stopped = true;
                return result;
            }
            asked.sku = std::to_string(s);
            asked.adr = std::to_string(a);
            CycleRecord record = env.cycle(1, asked);
            // Counted before the reply is judged, so an address at which the port fails is
            // included.
            ++result.scanned;
            const auto sku_byte = static_cast<std::uint8_t>(s);
            const auto adr_byte = static_cast<std::uint8_t>(a);
            record.device = std::to_string(s) + ":" + std::to_string(a);
            if (answers_scan(record)) {
                // Braces evaluate their items from left to right, so the version text is read from
                // the record before the record is moved.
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

}  // namespace qvt::poll

/*
 * Runs one scan from opening the port to the closing message. The port and then the output are
 * opened, and a failure of either returns with started still false. run_scan then drives the work
 * through the callbacks in ScanEnvironment, which send a request, recognise a port failure, write
 * a hit and report progress. Those callbacks capture this function's locals by reference, so env
 * is used only while they live. Finishing the output comes before the closing message.
 */
#include <chrono>
#include <utility>

#include "output/log_file.h"
#include "polling/scan.h"
#include "records/record_format.h"
#include "session_parts.h"
#include "stand/stand_session.h"

namespace qvt::poll {

ScanSessionResult run_scan_session(const ScanConfig& config, std::stop_token caller_stop,
                                   StandOperator& to, const PortOpener& open) {
    // This and the stop are declared before the output, which keeps references to both; locals are
    // destroyed in reverse order, so they outlive it.
    detail::OperatorLine to_operator(to);
    detail::SessionStop stop(std::move(caller_stop));
    const OsKind kind = os_kind(current_os().system);
    const std::string eol(native_file_conventions().line_ending);
    ScanSessionResult result;
    // One address is one pair: 3 sku values and 10 adr values make 30.
    result.addresses = config.sku.size() * config.adr.size();
    const std::size_t total = result.addresses;

    auto link =
        detail::open_at_start(config.port, detail::port_opener(open, kind), kind, to_operator);
    if (!link) return result;
    auto output = detail::SessionOutput::open(
        config.records, scan_csv_header(eol, config.records.csv_style), stop, to_operator);
    if (!output) return result;
    result.started = true;

    // Each address gets its reply window and no more: a reply that comes late is another
    // pair's and is not counted for the next address (its header says whose it is), so the
    // line is not let settle after the silence of an address where no meter is.
    const PollClock clock = real_clock(stop.token());
    CycleTiming timing = detail::cycle_timing(config.line, kind, config.port);
    timing.settle = std::chrono::milliseconds(0);
    timing.settle_limit = std::chrono::milliseconds(0);
    MeterLine line(std::move(link), clock, timing);
    to_operator.message(scan_plan_text(config.port, config.sku, config.adr,
                                       expected_scan_time(total, timing.reply_window)));
    const auto started = std::chrono::steady_clock::now();
    auto last_progress = started;

    ScanEnvironment env;
    const std::stop_token stopping = stop.token();
    env.stop_requested = [&] { return stopping.stop_requested(); };
    env.cycle = [&](std::uint8_t service, const FieldTexts& fields) {
        // The record is given the port's name here, before run_scan gets it.
        CycleRecord r = line.cycle(service, fields);
        r.port = config.port;
        return r;
    };
    env.port_failed = [&](const CycleRecord& r) {
        // Only port_error counts as a failed port; any other outcome, silence included, answers
        // false.
        if (r.outcome != Outcome::port_error) return false;
        to_operator.message(config.port + ": " +
                            (r.send_error.empty() ? r.read.error : r.send_error));
        return true;
    };
    env.found = [&](const ScanHit& hit) {
        output->write(format_scan_hit(hit, config.port, config.records.format, eol,
                                      config.records.csv_style));
    };
    env.progress = [&](std::size_t done, std::size_t found) {
        if (done == total) return;
        const auto now = std::chrono::steady_clock::now();
        // last_progress begins at the start time, so a scan shorter than a second reports nothing.
        if (now - last_progress < std::chrono::seconds(1)) return;
        last_progress = now;
        // The mean time per address so far, applied to the rest: 20 of 100 addresses in 4 s is 200
        // ms each, which leaves 16 s.
        const auto per = (now - started) / done;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(per * (total - done));
        to_operator.call([&](StandOperator& o) { o.scan_progress(done, total, found, left); });
    };

    result.scan = run_scan(config.sku, config.adr, config.fields, env);
    // Waits for queued records, so a write failure that shows up only now is still told before the
    // closing message.
    result.output_failed = !output->finish();
    std::string found;
    for (const ScanHit& hit : result.scan.hits) {
        // Builds " (1:5, 1:7" as sku:adr pairs; the bracket is closed after the loop, and with no
        // hits the text stays empty.
        found +=
            (found.empty() ? " (" : ", ") + std::to_string(hit.sku) + ":" + std::to_string(hit.adr);
    }
    if (!found.empty()) found += ")";
    // "stopped after" covers both a requested stop and a failed port.
    const bool whole = result.whole();
    to_operator.message("scan " + std::string(whole ? "done: " : "stopped after ") +
                        std::to_string(result.scan.scanned) + " of " + std::to_string(total) +
                        " addresses, " + std::to_string(result.scan.hits.size()) +
                        (result.scan.hits.size() == 1 ? " meter" : " meters") + " found" + found);
    return result;
}

}  // namespace qvt::poll

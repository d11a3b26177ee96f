/*
 * Scans serial ports for meters and runs jobs on a background thread that can be stopped. The scan
 * takes the ports one after another, tries the given pairs on each, and gathers meters and
 * failures in one result while reporting through the job's callbacks; a failed port does not keep
 * the next from being tried. The stop token is checked between ports and also reaches the clock
 * and the scan. The worker joins its former thread before it starts another, unless that one was
 * abandoned.
 */
#include "stand_app/bench_jobs.h"

#include <exception>
#include <memory>
#include <utility>

#include "platform/os_identity.h"
#include "polling/open_failure.h"
#include "polling/poller.h"
#include "polling/scan.h"
#include "serial_link/serial_port.h"
#include "session/line_settings.h"

namespace qvt::stand_app {

namespace {

// The speed is stored before the port is opened, so the caller has it even if opening throws.
std::unique_ptr<poll::PollLink> open_link(const std::string& port, int* baud = nullptr) {
    const auto settings = meter_line_settings(os_kind(current_os().system), port);
    if (baud) *baud = settings.baud_rate;
    return poll::serial_poll_link(SerialPort::open(settings));
}

}  // namespace

ScanEnd scan_ports(const ScanJob& job, std::stop_token stop) {
    ScanEnd end;
    // Progress counts pairs over all ports: 3 by 20 pairs on 2 ports make a total of 120, and the
    // second port starts at 60.
    const std::size_t per_port = job.sku.size() * job.adr.size();
    const std::size_t total = per_port * job.ports.size();
    std::size_t before = 0;
    for (const std::string& port : job.ports) {
        if (stop.stop_requested()) break;
        std::unique_ptr<poll::PollLink> link;
        int baud = 4800;
        try {
            link = open_link(port, &baud);
        } catch (const std::exception& e) {
            end.failures.push_back(verify::Reason(verify::ReasonCode::cannot_open_port)
                                       .word("port", port)
                                       .word("detail", poll::open_failure_reason(e)));
            // A port that did not open counts as done, otherwise progress would not reach the
            // total.
            before += per_port;
            if (job.progress) job.progress(before, total);
            continue;
        }
        const poll::PollClock clock = poll::real_clock(stop);
        poll::CycleTiming timing;
        timing.baud_rate = baud;
        // One reply window per address: a late reply names its own pair and is not counted.
        timing.settle = std::chrono::milliseconds(0);
        timing.settle_limit = std::chrono::milliseconds(0);
        poll::MeterLine line(std::move(link), clock, timing);
        poll::ScanEnvironment env;
        // The callbacks hold references to this pass's line and port, so they must not be kept
        // beyond the scan call below.
        env.cycle = [&](std::uint8_t service, const FieldTexts& fields) {
            return line.cycle(service, fields);
        };
        env.found = [&](const poll::ScanHit& hit) {
            FoundMeter m{port, hit.sku, hit.adr, hit.software_version};
            end.meters.push_back(m);
            if (job.found) job.found(m);
        };
        // The scan's own total covers one port and is ignored in favour of the total over all of
        // them.
        env.progress = [&](std::size_t done, std::size_t) {
            if (job.progress) job.progress(before + done, total);
        };
        env.stop_requested = [&] { return stop.stop_requested(); };
        env.port_failed = [&](const poll::CycleRecord& r) {
            // Silence or a bad reply is a normal result in a scan; only a port error is recorded
            // and answered with true.
            if (r.outcome != poll::Outcome::port_error) return false;
            end.failures.push_back(verify::Reason(verify::ReasonCode::port_failed)
                                       .word("port", port)
                                       .word("detail", r.send_error.empty() ? r.read.error
                                                                            : r.send_error));
            return true;
        };
        const poll::ScanResult r = poll::run_scan(job.sku, job.adr, FieldTexts{}, env);
        line.drop([&](const std::string& text) {
            end.failures.push_back(
                verify::Reason(verify::ReasonCode::port_failed).word("port", port).word("detail", text));
        });
        before += per_port;
        if (r.stopped) break;
    }
    end.stopped = stop.stop_requested();
    return end;
}

void Worker::start(std::function<void(std::stop_token)> body) {
    // Waits for the former job first. Without this the new thread would already be running when
    // the assignment joined the old one. It blocks, so a job must not call it on its own worker.
    stop();
    thread_ = std::jthread([body = std::move(body)](std::stop_token stop) { body(stop); });
}

// Asks for a stop but does not wait. The detached job may run on for a while, so whatever it uses
// must outlive it.
void Worker::abandon() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.detach();
}

void Worker::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

}  // namespace qvt::stand_app

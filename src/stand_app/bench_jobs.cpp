#include "stand_app/bench_jobs.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/file_path.h"
#include "platform/os_error.h"
#include "platform/os_identity.h"
#include "polling/open_failure.h"
#include "polling/poller.h"
#include "polling/scan.h"
#include "presentation/certificate.h"
#include "presentation/language.h"
#include "results_store/default_location.h"
#include "results_store/server_store.h"
#include "results_store/sqlite_results_store.h"
#include "serial_link/serial_port.h"
#include "session/line_settings.h"
#include "verification_run/bench_line.h"
#include "verification_run/valve.h"

namespace qvt::stand_app {

namespace {

// Only the user's default store has its folders made; a file named in the window whose folder
// is missing is refused with the reason.
results::Folders folders_for(const std::string& path) {
    return results::is_default_results_path(path) ? results::Folders::MakeMissing
                                                  : results::Folders::MustExist;
}

std::unique_ptr<poll::PollLink> open_link(const std::string& port, int* baud = nullptr) {
    const auto settings = meter_line_settings(os_kind(current_os().system), port);
    if (baud) *baud = settings.baud_rate;
    return poll::serial_poll_link(SerialPort::open(settings));
}

}  // namespace

std::unique_ptr<ServerResults> open_server_results(const std::string& server,
                                                   const std::string& local_path) {
    results::refuse_password_in(server);
    auto r = std::make_unique<ServerResults>();
    r->server = server;
    r->local_path = local_path;
    r->local = results::SqliteResultsStore::open(local_path, results::StoreAccess::Write,
                                                 results::Forwarding::On, folders_for(local_path));
    r->forwarding = std::make_shared<results::ForwardingResultsStore>(
        r->local, r->local,
        [server](std::stop_token stop) { return results::open_server_store(server, stop); });
    return r;
}

results::HistoryAnswer read_history(const std::string& database, const std::string& local_path,
                                    const std::string& serial, std::stop_token stop) {
    results::HistoryAnswer answer;
    std::string file = database;
    if (results::names_server(database)) {
        file = local_path;
        try {
            results::refuse_password_in(database);
            answer.entries = results::open_server_store(database, stop)->history(serial);
            answer.from_server = true;
            return answer;
        } catch (const std::exception& e) {
            answer.why_local = e.what();
        }
    }
    answer.entries =
        results::SqliteResultsStore::open(file, results::StoreAccess::History)->history(serial);
    return answer;
}

ScanEnd scan_ports(const ScanJob& job, std::stop_token stop) {
    ScanEnd end;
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
            end.failures.push_back("cannot open " + port + ": " + poll::open_failure_reason(e));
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
        env.cycle = [&](std::uint8_t service, const FieldTexts& fields) {
            return line.cycle(service, fields);
        };
        env.found = [&](const poll::ScanHit& hit) {
            FoundMeter m{port, hit.sku, hit.adr, hit.software_version};
            end.meters.push_back(m);
            if (job.found) job.found(m);
        };
        env.progress = [&](std::size_t done, std::size_t) {
            if (job.progress) job.progress(before + done, total);
        };
        env.stop_requested = [&] { return stop.stop_requested(); };
        env.port_failed = [&](const poll::CycleRecord& r) {
            if (r.outcome != poll::Outcome::port_error) return false;
            end.failures.push_back(port + ": " +
                                   (r.send_error.empty() ? r.read.error : r.send_error));
            return true;
        };
        const poll::ScanResult r = poll::run_scan(job.sku, job.adr, FieldTexts{}, env);
        line.drop([&](const std::string& text) { end.failures.push_back(port + ": " + text); });
        before += per_port;
        if (r.stopped) break;
    }
    end.stopped = stop.stop_requested();
    return end;
}

VerificationEnd run_verification_job(const VerificationJob& job, verify::Operator& person,
                                     std::stop_token stop) {
    VerificationEnd end;
    if (!job.certificates.empty()) {
        std::error_code error;
        std::filesystem::create_directories(path_from_utf8(job.certificates), error);
        if (error || !std::filesystem::is_directory(path_from_utf8(job.certificates))) {
            end.start_failure = verify::Reason(verify::ReasonCode::cannot_make_folder)
                                    .word("folder", job.certificates)
                                    .word("detail", error ? error_code_text(error) : "");
            return end;
        }
    }
    std::shared_ptr<results::ResultsStore> store = job.store;
    if (!store) {
        try {
            auto file = results::SqliteResultsStore::open(job.database, results::StoreAccess::Write,
                                                          results::Forwarding::Off,
                                                          folders_for(job.database));
            end.aborted_at_open = file->runs_aborted_at_open();
            store = std::move(file);
        } catch (const std::exception& e) {
            end.start_failure = verify::Reason(verify::ReasonCode::store).word("detail", e.what());
            return end;
        }
    }

    std::set<std::string> names;
    if (job.setup.reference) names.insert(job.setup.reference->port);
    for (const verify::MeterAddress& m : job.setup.meters) names.insert(m.port);
    std::vector<verify::PortLink> ports;
    int baud = 4800;
    for (const std::string& name : names) {
        try {
            ports.push_back({name, open_link(name, &baud)});
        } catch (const std::exception& e) {
            end.start_failure = verify::Reason(verify::ReasonCode::cannot_open_port)
                                    .word("port", name)
                                    .word("detail", poll::open_failure_reason(e));
            return end;
        }
    }
    const poll::PollClock clock = poll::real_clock(stop);
    poll::CycleTiming timing;
    timing.baud_rate = baud;
    auto line = verify::polled_bench_line(std::move(ports), clock, timing);
    std::unique_ptr<verify::Valve> valve;
    if (job.valve.empty()) {
        valve = std::make_unique<verify::OperatorValve>(person, stop);
    } else {
        valve = std::make_unique<verify::CommandValve>(std::vector<std::string>{job.valve},
                                                       job.setup.plan.valve_timeout_s, stop);
    }
    end.outcome = verify::run_verification(job.setup, {*line, *valve, person, *store, clock, stop});
    // A certificate of every meter of a finished run, whatever its verdict; none of a run
    // that was stopped or cut short by the bench.
    if (end.outcome.end != verify::RunEnd::finished || job.certificates.empty()) return end;
    for (const verify::MeterResult& meter : end.outcome.run.meters) {
        Certificate c;
        c.serial = meter.identity.serial;
        try {
            c.path = poll::write_certificate(job.certificates, end.outcome.run, meter,
                                             poll::Language::russian, {end.outcome.run_id});
        } catch (const std::exception& e) {
            c.error = e.what();
        }
        end.certificates.push_back(std::move(c));
    }
    return end;
}

void Worker::start(std::function<void(std::stop_token)> body) {
    stop();
    thread_ = std::jthread([body = std::move(body)](std::stop_token stop) { body(stop); });
}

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

/*
 * Turns what a person chose (a database, ports, a folder, a valve program) into open stores and
 * links and hands them to the run. A server is told from a file by results::names_server. It is
 * used in two ways: through a forwarding store over the stand's own SQLite file, or directly when
 * a history is read, with that file as the fallback. The job goes through folder, store, ports,
 * run and certificates in this order, so a failure to prepare is reported as start_failure before
 * any measuring, and the certificates can use the finished run's identifier.
 */
#include "verification_session/session.h"

#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "platform/file_path.h"
#include "platform/os_error.h"
#include "platform/os_identity.h"
#include "polling/open_failure.h"
#include "polling/poller.h"
#include "presentation/certificate.h"
#include "results_store/default_location.h"
#include "results_store/server_store.h"
#include "serial_link/serial_port.h"
#include "session/line_settings.h"
#include "verification_run/bench_line.h"
#include "verification_run/valve.h"

namespace qvt::verify {

namespace {

// Only the user's default store has its folders made; a file a person named whose folder is
// missing is refused with the reason.
results::Folders folders_for(const std::string& path) {
    return results::is_default_results_path(path) ? results::Folders::MakeMissing
                                                  : results::Folders::MustExist;
}

}  // namespace

// Without a server `forwarding` is null and the file's store is returned. The result shares
// ownership, so it may outlive this struct.
std::shared_ptr<results::ResultsStore> StandStores::store() const {
    if (forwarding) return forwarding;
    return local;
}

std::unique_ptr<StandStores> open_stand_stores(const std::string& database,
                                               const std::string& local_path) {
    auto s = std::make_unique<StandStores>();
    const bool server = results::names_server(database);
    if (server) {
        // Comes before the name is kept or a file is opened, so a refused name gets neither into
        // `server` nor into the opener below.
        results::refuse_password_in(database);
        // The opener below is only stored here, not called, so a build without server support has
        // to be turned down now.
        if (!results::server_support_built()) {
            throw results::StoreError(
                "this build cannot reach a PostgreSQL server (it has no libpq): give a file");
        }
        s->server = database;
    }
    // With a server `database` is no path, so the file is `local_path`; without one `local_path`
    // is ignored.
    s->local_path = server ? local_path : database;
    s->local = results::SqliteResultsStore::open(
        s->local_path, results::StoreAccess::Write,
        server ? results::Forwarding::On : results::Forwarding::Off, folders_for(s->local_path));
    if (server) {
        // The opener captures its own copy of the name: it is kept by the forwarding store and may
        // be called after this function has returned, when the `database` reference may no longer
        // be valid.
        const std::string name = database;
        s->forwarding = std::make_shared<results::ForwardingResultsStore>(
            s->local, s->local,
            [name](std::stop_token stop) { return results::open_server_store(name, stop); });
    }
    return s;
}

namespace {

// The server knows no stand's files: this stand's own runs get the places its store noted.
void add_own_certificates(results::HistoryAnswer& answer, const std::string& local_path) {
    // With an error code exists() returns false instead of throwing, so a path that cannot be
    // examined counts as a missing file and the entries stay as they came.
    std::error_code ec;
    if (!std::filesystem::exists(path_from_utf8(local_path), ec)) return;
    try {
        const auto own = results::SqliteResultsStore::open(local_path, results::StoreAccess::History);
        for (results::HistoryEntry& entry : answer.entries) {
            // Replaces the entry's list, not adds to it. The run is part of the key because meter
            // numbers start again at 1 in each run. If a lookup throws StoreError, the entries
            // already handled keep their places.
            entry.certificates = own->certificates_of(entry.run.run_id, entry.meter.meter_no);
        }
    } catch (const results::StoreError&) {
        // The stand's own file unreadable: the server's history stands without the files.
    }
}

}  // namespace

results::HistoryAnswer read_history(const std::string& database, const std::string& local_path,
                                    const std::string& serial, std::stop_token stop) {
    results::HistoryAnswer answer;
    std::string file = database;
    if (results::names_server(database)) {
        file = local_path;
        try {
            results::refuse_password_in(database);
            answer.entries = results::open_server_store(database, stop)->history(serial);
            // Reached only after history() has returned, so a failure to open or read the server
            // leaves `entries` and this flag untouched for the fallback.
            answer.from_server = true;
            add_own_certificates(answer, local_path);
            return answer;
        } catch (const std::exception& e) {
            // Used twice: it goes back with the local history as the reason, or stands first in
            // the error when there is no local file either.
            answer.why_local = e.what();
        }
        std::error_code ec;
        // Checked only after a server failure, so that one message can give both reasons. A plain
        // file name goes straight to open(), which reports its own trouble.
        if (!std::filesystem::exists(path_from_utf8(file), ec)) {
            throw results::StoreError(answer.why_local +
                                      "; and this stand has no results database of its own yet (" +
                                      file + ")");
        }
    }
    answer.entries =
        results::SqliteResultsStore::open(file, results::StoreAccess::History)->history(serial);
    return answer;
}



// Failures to prepare come back in start_failure with `outcome` left at its default; they are not
// thrown. Exceptions from run_verification itself are not caught here.
VerificationEnd run_verification_job(const VerificationJob& job, Operator& person,
                                     std::stop_token stop) {
    VerificationEnd end;
    if (!job.certificates.empty()) {
        std::error_code error;
        std::filesystem::create_directories(path_from_utf8(job.certificates), error);
        // A folder that already exists gives no error from create_directories. The second test
        // covers a path that gave no error yet is no directory; `detail` is then empty.
        if (error || !std::filesystem::is_directory(path_from_utf8(job.certificates))) {
            end.start_failure = Reason(ReasonCode::cannot_make_folder)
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
            // Copied before the move below, which leaves `file` null. When the job brings its own
            // store this branch is skipped and the list stays empty.
            end.aborted_at_open = file->runs_aborted_at_open();
            store = std::move(file);
        } catch (const std::exception& e) {
            end.start_failure = Reason(ReasonCode::store).word("detail", e.what());
            return end;
        }
    }

    // Every port of the meters and the reference, once.
    std::set<std::string> names;
    // A set, because meters may share a port: a reference on ttyS0 with meters on ttyS0, ttyS0 and
    // ttyS1 gives two names, opened in sorted order.
    if (job.setup.reference) names.insert(job.setup.reference->port);
    for (const MeterAddress& m : job.setup.meters) names.insert(m.port);
    const OsKind kind = os_kind(current_os().system);
    std::vector<PortLink> ports;
    // The starting value stands only when there is no port at all; otherwise the rate of the last
    // port opened goes into the timing, one rate for the whole line.
    int baud = 4800;
    for (const std::string& name : names) {
        try {
            const auto settings = meter_line_settings(kind, name);
            baud = settings.baud_rate;
            ports.push_back({name, poll::serial_poll_link(SerialPort::open(settings))});
        } catch (const std::exception& e) {
            // The links opened so far are in the local `ports` and go with it on this return.
            end.start_failure = Reason(ReasonCode::cannot_open_port)
                                    .word("port", name)
                                    .word("detail", poll::open_failure_reason(e));
            return end;
        }
    }
    const poll::PollClock clock = poll::real_clock(stop);
    poll::CycleTiming timing;
    timing.baud_rate = baud;
    auto line = polled_bench_line(std::move(ports), clock, timing);
    std::unique_ptr<Valve> valve;
    if (job.valve.empty()) {
        valve = std::make_unique<OperatorValve>(person, stop);
    } else {
        // The program is a single element of the argument list, so a path with spaces is not split
        // here and no arguments are added.
        valve = std::make_unique<CommandValve>(std::vector<std::string>{job.valve},
                                               job.setup.plan.valve_timeout_s, stop);
    }
    end.outcome = run_verification(job.setup, {*line, *valve, person, *store, clock, stop});
    if (end.outcome.end != RunEnd::finished || job.certificates.empty()) return end;
    // Counts from 1 in the order of the run's meters and must advance for each meter, also one
    // whose certificate fails: if the second cannot be written, the third is still noted as 3.
    int meter_no = 0;
    for (const MeterResult& meter : end.outcome.run.meters) {
        ++meter_no;
        Certificate c;
        c.serial = meter.identity.serial;
        try {
            c.path = poll::write_certificate(job.certificates, end.outcome.run, meter,
                                             job.certificate_language, {end.outcome.run_id});
        } catch (const std::exception& e) {
            // Caught for each meter, so one failure does not cost the others their certificates.
            // The path stays empty, and the note below is then skipped.
            c.error = e.what();
        }
        if (!c.path.empty()) {
            // Where it is, for the history: a note that fails leaves the file as it is.
            try {
                store->note_certificate(end.outcome.run_id, meter_no, c.path);
            } catch (const std::exception& e) {
                c.note_error = e.what();
            }
        }
        end.certificates.push_back(std::move(c));
    }
    return end;
}

}  // namespace qvt::verify

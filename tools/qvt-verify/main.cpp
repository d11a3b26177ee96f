// qvt-verify: meters verified against a reference, point by point as a plan says, through the
// stand's libraries; the results kept in the results store. A thin front end: the procedure
// is verification_run's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "platform/file_path.h"
#include "platform/os_error.h"
#include "platform/os_identity.h"
#include "polling/poller.h"
#include "presentation/certificate.h"
#include "presentation/language.h"
#include "presentation/verification_words.h"
#include "results_store/default_location.h"
#include "results_store/forwarding_store.h"
#include "results_store/server_store.h"
#include "results_store/sqlite_results_store.h"
#include "serial_link/serial_port.h"
#include "session/line_settings.h"
#include "stop_signal/stop_signal.h"
#include "terminal.h"
#include "verification/plan.h"
#include "verification_run/procedure.h"
#include "verification_session/session.h"
#include "verify_options.h"

#ifndef QVT_VERSION
#define QVT_VERSION "unknown"
#endif

namespace {

using namespace qvt;
using namespace qvt::verify;

// The exit statuses (terminal.h): a stop by signal is 130 or 143.
constexpr int kAllPassed = kExitAllPassed;
constexpr int kCannotStart = kExitCannotStart;
constexpr int kUndecided = kExitUndecided;
// --history that could not write, and --sync that could not send everything.
constexpr int kNotAllPassed = kExitSomeFailed;
constexpr poll::Language kEnglish = poll::Language::english;

std::stop_source run_stop;

void say(const std::string& text) {
    std::cerr << "qvt-verify: " << text << std::endl;
}

int start_failed(const std::string& text) {
    say(text);
    return stop_signal_status() ? stop_signal_status() : kCannotStart;
}

// Whether standard input has ended before anything was read (a script gave nothing, or
// /dev/null): prompts could never be answered. A terminal, or a pipe whose writer has not
// written yet, has not ended.
bool input_at_end() {
#ifdef _WIN32
    if (_isatty(_fileno(stdin))) return false;
#else
    if (isatty(STDIN_FILENO)) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLIN | POLLHUP)) == 0) return (p.revents & POLLNVAL) != 0;
#endif
    return std::cin.peek() == std::char_traits<char>::eof();
}

std::optional<std::string> file_text(const std::string& path) {
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opens the stand's store (and the forwarding to the server); says which runs it found left
// open. Throws StoreError.
std::unique_ptr<StandStores> open_stores(const std::string& database, const std::string& local) {
    auto stores = open_stand_stores(database, local);
    if (const auto& aborted = stores->aborted_at_open(); !aborted.empty()) {
        say(std::to_string(aborted.size()) + (aborted.size() == 1 ? " run" : " runs") +
            " left open in " + stores->local_path + " marked aborted");
    }
    return stores;
}

std::string count_text(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string unsent_text(const results::ForwardingStatus& status) {
    return count_text(status.unsent_results, "point result", "point results") + " (" +
           count_text(status.unsent_records, "record", "records") + ")";
}

// Waits until the server has every noted write, as long as the sending gets on (no write
// acknowledged for `patience` ends the wait), a signal ending it too. Returns the reason when
// something is left.
std::optional<std::string> send_all(results::ForwardingResultsStore& forwarding,
                                    std::chrono::seconds patience) {
    auto last_progress = std::chrono::steady_clock::now();
    std::size_t left = forwarding.status().unsent_records;
    for (;;) {
        try {
            forwarding.sync(std::chrono::milliseconds(500));
            return std::nullopt;
        } catch (const results::StoreError& e) {
            if (run_stop.stop_requested()) return std::string("interrupted");
            const std::size_t now_left = forwarding.status().unsent_records;
            const auto now = std::chrono::steady_clock::now();
            if (now_left < left) {
                left = now_left;
                last_progress = now;
            } else if (now - last_progress >= patience) {
                return std::string(e.what());
            }
        }
    }
}

int show_history(const VerifyOptions& options, const std::string& database,
                 const std::string& local) {
    results::HistoryAnswer answer;
    try {
        answer = read_history(database, local, options.history, run_stop.get_token());
    } catch (const std::exception& e) {
        return start_failed(e.what());
    }
    if (results::names_server(database) && !answer.from_server) {
        say(answer.why_local + "; the history below is only this stand's own, from " + local);
    }
    std::cout << history_text(options.history, answer.entries) << std::flush;
    return std::cout ? kAllPassed : kNotAllPassed;
}

int sync_now(const std::string& database, const std::string& local) {
    std::unique_ptr<StandStores> stores;
    try {
        stores = open_stores(database, local);
    } catch (const std::exception& e) {
        return start_failed(e.what());
    }
    const results::ForwardingStatus before = stores->forwarding->status();
    if (before.unsent_records == 0) {
        say("nothing to send: the server has every result of " + stores->local_path);
        return kAllPassed;
    }
    say("sending " + unsent_text(before) + " to the server");
    if (const auto failure = send_all(*stores->forwarding, std::chrono::seconds(15))) {
        say("not everything was sent (" + *failure + "); " +
            unsent_text(stores->forwarding->status()) + " left, sent at the next run or --sync");
        return stop_signal_status() ? stop_signal_status() : kNotAllPassed;
    }
    say("sent: the server has every result of " + stores->local_path);
    return kAllPassed;
}

// After a run: the server given a few seconds to take what it has not got; the operator told
// what is left (it stays in the stand's store and is sent later).
void report_forwarding(results::ForwardingResultsStore& forwarding) {
    if (const auto failure = send_all(forwarding, std::chrono::seconds(10))) {
        say(unsent_text(forwarding.status()) + " not yet sent to the server (" + *failure +
            "): kept in this stand's database, sent at the next run or with --sync");
    } else {
        say("every result is on the server");
    }
}

int run(const VerifyOptions& options) {
    const bool server = results::names_server(options.db);
    std::string local = server ? options.local_db : options.db;
    if (local.empty()) {
        const auto place = results::default_results_path();
        if (!place) {
            return start_failed(
                "no place for the results database (HOME or LOCALAPPDATA is not "
                "set): give --db FILE");
        }
        local = *place;
    }
    // A server's name, or the stand's own file.
    const std::string database = server ? options.db : local;
    if (server) {
        try {
            results::refuse_password_in(options.db);
        } catch (const std::exception& e) {
            return start_failed(e.what());
        }
    }
    if (options.sync) return sync_now(database, local);
    if (!options.history.empty()) return show_history(options, database, local);

    VerificationJob job;
    RunSetup& setup = job.setup;
    try {
        setup.plan = read_plan(path_from_utf8(options.plan));
    } catch (const PlanError& e) {
        return start_failed(e.what());
    }
    setup.plan_file = options.plan;
    setup.plan_text = file_text(options.plan).value_or("");
    setup.reference = options.reference;
    setup.reference_serial = options.reference_serial;
    setup.station = options.station;
    setup.operator_name = options.operator_name;
    setup.program_version = QVT_VERSION;
    bool serial_missing = false;
    for (const DeviceOption& d : options.devices) {
        setup.meters.push_back(d.address);
        setup.serials.push_back(d.serial);
        serial_missing = serial_missing || d.serial.empty();
    }
    if ((options.valve.empty() || options.reference_typed || serial_missing) && input_at_end()) {
        std::string needs;
        if (options.valve.empty()) needs = "the valve (no --valve)";
        if (options.reference_typed)
            needs += std::string(needs.empty() ? "" : ", ") + "the reference volumes";
        if (serial_missing) needs += std::string(needs.empty() ? "" : ", ") + "serial numbers";
        return start_failed("standard input has ended, so nobody can answer for " + needs);
    }

    std::unique_ptr<StandStores> stores;
    try {
        stores = open_stores(database, local);
    } catch (const std::exception& e) {
        return start_failed(e.what());
    }
    if (stores->forwarding) {
        if (const auto backlog = stores->forwarding->status(); backlog.unsent_records > 0)
            say(unsent_text(backlog) + " of earlier runs not yet sent to the server: sent now in "
                "the background");
    }
    job.store = stores->store();
    job.valve = options.valve;
    job.certificates = options.certificates;
    job.certificate_language =
        poll::parse_language(options.lang)
            .value_or(poll::language_of_locale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                               std::getenv("LANG")));

    ProgressStyle style;
#ifdef _WIN32
    style.terminal = _isatty(_fileno(stderr)) != 0;
#else
    style.terminal = isatty(STDERR_FILENO) != 0;
#endif
    TerminalOperator person(std::cin, std::cerr, style);
    const VerificationEnd end = run_verification_job(job, person, run_stop.get_token());
    person.end_line();
    if (end.start_failure) return start_failed(poll::reason_text(*end.start_failure, kEnglish));
    const RunOutcome& outcome = end.outcome;
    if (!outcome.run.meters.empty() && outcome.end != RunEnd::not_started) {
        std::cout << results_text(outcome.run) << std::flush;
    }
    if (stores->forwarding && !stop_signal_status()) report_forwarding(*stores->forwarding);
    if (!outcome.run_id.empty()) say("run " + outcome.run_id + " stored in " + stores->local_path);
    bool certificates_written = true;
    for (const Certificate& c : end.certificates) {
        if (c.path.empty()) {
            say("no certificate of " + c.serial + ": " + c.error);
            certificates_written = false;
        } else {
            say("certificate of " + c.serial + ": " + c.path);
        }
    }
    return run_exit_status(outcome, certificates_written, stop_signal_status());
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    signal(SIGPIPE, SIG_IGN);
#endif
    std::vector<std::string_view> args(argv + 1, argv + argc);
    VerifyOptions options;
    try {
        options = parse_options(args);
    } catch (const UsageError& e) {
        std::cerr << "qvt-verify: " << e.what() << "\nTry 'qvt-verify --help'." << std::endl;
        return kCannotStart;
    }
    if (options.help) {
        std::cout << usage_text() << std::flush;
        return kAllPassed;
    }
    if (options.version) {
        std::cout << "qvt-verify " QVT_VERSION "\n" << std::flush;
        return kAllPassed;
    }
    // A second Ctrl+C ends the program at once: the valve's program (in a process group of
    // its own, which the terminal's Ctrl+C does not reach) is ended with it, and the person
    // told what is left to do.
    set_second_signal_hook([] {
        end_valve_programs_now();
        std::fputs("\nqvt-verify: stopped at once: the valve may still be open: close it by hand; "
                   "the run shows as aborted\n",
                   stderr);
    });
    install_stop_signal(run_stop);
    int status = kUndecided;  // an unexpected failure: nothing was decided
    try {
        status = run(options);
    } catch (const std::exception& e) {
        say(e.what());
    }
    mark_run_finished();
    return status;
}

// qvt-poll: the meter's request cycle on a schedule, headless, for long runs, scripts and plots.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "cycle_record.h"
#include "output/log_file.h"
#include "platform/os_identity.h"
#include "plot_series.h"
#include "poll_options.h"
#include "poller.h"
#include "record_writer.h"
#include "report.h"
#include "scan.h"
#include "summary.h"
#include "session/connection_texts.h"
#include "session/line_settings.h"
#include "serial_link/serial_port.h"
#include "stop_signal.h"
#include "svg_plot.h"

#ifndef QVT_VERSION
#define QVT_VERSION "unknown"
#endif

namespace {

using namespace qvt;
using namespace qvt::poll;

constexpr int kAllDecoded = 0;
constexpr int kSomeFailed = 1;
constexpr int kCannotStart = 2;

// A start-up that a signal interrupted ends with the signal's status.
int start_failed() {
    return stop_signal_status() ? stop_signal_status() : kCannotStart;
}

// "cannot open PORT: REASON", with the way to the permission on Linux.
std::string open_failure_text(const std::string& port, bool is_linux, const std::string& reason) {
    std::string text = "cannot open " + port + ": " + reason;
    if (is_linux && reason.find("Permission denied") != std::string::npos) {
        text += "\nqvt-poll: serial ports belong to the group 'dialout': join it with"
                " 'sudo usermod -aG dialout \"$USER\"', then log out and in again";
    }
    return text;
}

void say(const std::string& text) {
    std::cerr << "qvt-poll: " << text << std::endl;
}

bool error_output_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

// The port opened with the meter's line settings, or nothing when it cannot be: then why
// is said, and left in `why` ("cannot open PORT: REASON") when asked for.
std::unique_ptr<SerialPort> open_at_start(const std::string& name, OsKind kind,
                                          std::string* why = nullptr) {
    const bool is_linux = kind == OsKind::Linux;
    std::string reason;
    try {
        return SerialPort::open(meter_line_settings(kind, name));
    } catch (const PortError& e) {
        reason = e.what();
    } catch (const SerialFailure&) {
        // The facility's own failure at open: the line settings were not taken.
        reason = "the port did not take the line settings (4800 baud, 8N1)";
    }
    say(open_failure_text(name, is_linux, reason));
    if (why) *why = open_failure_text(name, false, reason);
    return nullptr;
}

// The reply window and checksum rule the command line asked for, at the meter's line speed.
CycleTiming cycle_timing(const PollOptions& options, OsKind kind) {
    CycleTiming timing;
    timing.reply_window = options.window;
    timing.checksum = options.checksum;
    timing.baud_rate = meter_line_settings(kind, options.port).baud_rate;
    return timing;
}

int run_scan_mode(const PollOptions& options, OsKind kind, const std::string& eol) {
    const ByteRange sku = *options.stand.sku_range;
    const ByteRange adr = *options.stand.adr_range;
    const std::size_t total = sku.size() * adr.size();

    auto port = open_at_start(options.port, kind);
    if (!port) return start_failed();
    std::optional<RecordWriter> writer;
    try {
        writer.emplace(options.output);
        if (options.format == Format::csv) writer->write(scan_csv_header(eol));
    } catch (const OutputError& e) {
        say(e.what());
        return start_failed();
    }

    // Each address gets its reply window and no more: a reply that comes late is another
    // pair's and is not counted for the next address (its header says whose it is), so the
    // line is not let settle after the silence of an address where no meter is.
    const PollClock clock = real_clock();
    CycleTiming timing = cycle_timing(options, kind);
    timing.settle = std::chrono::milliseconds(0);
    timing.settle_limit = std::chrono::milliseconds(0);
    MeterLine line(serial_poll_link(std::move(port)), clock, timing);
    const auto window = timing.reply_window;
    say(scan_plan_text(options.port, sku, adr, expected_scan_time(total, window)));
    const bool show_progress = error_output_is_terminal();
    const auto started = std::chrono::steady_clock::now();
    auto last_progress = started;

    bool output_failed = false;
    ScanEnvironment env;
    env.stop_requested = [] { return stop_requested(); };
    env.cycle = [&](std::uint8_t service, const FieldTexts& fields) {
        CycleRecord r = line.cycle(service, fields);
        r.port = options.port;
        return r;
    };
    env.port_failed = [&](const CycleRecord& r) {
        if (r.outcome != Outcome::port_error) return false;
        say(options.port + ": " + (r.send_error.empty() ? r.read.error : r.send_error));
        return true;
    };
    env.found = [&](const ScanHit& hit) {
        try {
            writer->write(format_scan_hit(hit, options.port, options.format, eol));
        } catch (const OutputError& e) {
            say(e.what());
            output_failed = true;
            request_stop();
        }
    };
    env.progress = [&](std::size_t done, std::size_t found) {
        if (!show_progress || done == total) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_progress < std::chrono::seconds(1)) return;
        last_progress = now;
        const auto per = (now - started) / done;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(per * (total - done));
        std::cerr << scan_progress_text(done, total, found, left) << std::endl;
    };

    const ScanResult result = run_scan(sku, adr, options.fields, env);
    std::string found;
    for (const ScanHit& hit : result.hits) {
        found += (found.empty() ? " (" : ", ") + std::to_string(hit.sku) + ":" + std::to_string(hit.adr);
    }
    if (!found.empty()) found += ")";
    say("scan " + std::string(result.stopped || result.port_failed ? "stopped after " : "done: ") +
        std::to_string(result.scanned) + " of " + std::to_string(total) + " addresses, " +
        std::to_string(result.hits.size()) + (result.hits.size() == 1 ? " meter" : " meters") +
        " found" + found);
    // A scan that did not reach its end found only part of the line: it never passes.
    if (result.stopped && stop_signal_status()) return stop_signal_status();
    const bool whole = !result.stopped && !result.port_failed;
    return !result.hits.empty() && whole && !output_failed ? kAllDecoded : kSomeFailed;
}

int run(const PollOptions& options) {
    const OsIdentity os = current_os();
    const OsKind kind = os_kind(os.system);
    const FileConventions files = native_file_conventions();
    const std::string eol(files.line_ending);

    if (options.stand.scan) return run_scan_mode(options, kind, eol);

    const StandOptions& stand = options.stand;
    const std::vector<std::string> ports = ports_of(stand.devices);
    const bool several = stand.devices.size() > 1;
    // The stand's table, verdict and files: asked for, or a run of several devices.
    const bool judged = !stand.expectations.empty() || stand.min_ok_given;
    const bool summarised = judged || several || !stand.summary.empty() || !stand.report.empty();

    // Everything that can refuse to start is tried before the first request goes out. Of
    // several ports, one that cannot be opened fails only its own devices; the run refuses to
    // start only when no port can be opened.
    std::vector<std::unique_ptr<SerialPort>> handles;
    std::vector<std::string> unopened(ports.size());  // why a port could not be opened
    for (std::size_t i = 0; i < ports.size(); ++i) {
        handles.push_back(open_at_start(ports[i], kind, &unopened[i]));
    }
    if (std::none_of(handles.begin(), handles.end(), [](const auto& h) { return h != nullptr; })) {
        return start_failed();
    }

    std::optional<RecordWriter> writer;
    try {
        writer.emplace(options.output);
        if (!options.plot.empty()) check_whole_file(options.plot);
        if (!stand.summary.empty()) check_whole_file(stand.summary);
        if (!stand.report.empty()) check_whole_file(stand.report);
    } catch (const OutputError& e) {
        say(e.what());
        return start_failed();
    }

    std::optional<LogFile> log;
    if (options.log) {
        try {
            log.emplace(local_now, files);
            log->create(os.system, os.release);
            log->write_entry("Лог-файл создан: " + log->path());
            log->write_entry(std::string(connected_message));
        } catch (const LogError& e) {
            say(std::string("cannot write the log file: ") + e.what());
            return start_failed();
        }
    }
    // A log that fails later is reported once; the records go on.
    bool log_failed = false;
    auto to_log = [&](const std::string& message) {
        if (!log || log_failed) return;
        try {
            log->write_entry(message);
        } catch (const LogError& e) {
            log_failed = true;
            say(std::string("cannot write the log file: ") + e.what());
        }
    };

    std::optional<PlotCollector> plot;
    if (!options.plot.empty()) plot.emplace(options.services);

    // One tally per device, and one chart per device for the report.
    std::vector<DeviceTally> tallies;
    std::vector<PlotCollector> charts;
    for (const DeviceSpec& d : stand.devices) {
        tallies.emplace_back(d.port, d.pair(), options.services, stand.expectations);
        if (!stand.report.empty()) charts.emplace_back(options.services);
    }
    auto device_index = [&](const CycleRecord& r) {
        for (std::size_t i = 0; i < stand.devices.size(); ++i) {
            if (stand.devices[i].port == r.port && stand.devices[i].pair() == r.device) return i;
        }
        return std::size_t{0};
    };

    bool output_failed = false;
    try {
        if (options.format == Format::csv) writer->write(csv_header(eol));
    } catch (const OutputError& e) {
        say(e.what());
        return start_failed();
    }

    // The ports' runs hand their records over from threads of their own: one at a time.
    std::mutex record_mutex;
    PollerEnvironment env;
    env.timing = cycle_timing(options, kind);
    env.open_port = [kind](const std::string& name) {
        return serial_poll_link(SerialPort::open(meter_line_settings(kind, name)));
    };
    env.message = [&](const std::string& message) {
        std::lock_guard lock(record_mutex);
        to_log(message);
    };
    env.record = [&](const CycleRecord& record) {
        std::lock_guard lock(record_mutex);
        if (log) {
            for (const TimedMessage& m : window_messages(record)) to_log(m.text);
        }
        if (plot) plot->add(record);
        const std::size_t device = device_index(record);
        tallies[device].add(record);
        if (!charts.empty()) charts[device].add(record);
        try {
            switch (options.format) {
                case Format::text:
                    writer->write(format_text_record(record, eol, several));
                    break;
                case Format::csv:
                    writer->write(format_csv_record(record, eol));
                    break;
                case Format::jsonl:
                    writer->write(format_jsonl_record(record, eol));
                    break;
            }
        } catch (const OutputError& e) {
            // Nobody is left to read the records: end the run as Ctrl+C would.
            if (!output_failed) say(e.what());
            output_failed = true;
            request_stop();
        }
    };

    const auto started = std::chrono::system_clock::now();
    std::vector<PollResult> results(ports.size());
    // A port that could not be opened: one record per device of it, saying why.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (handles[i]) continue;
        results[i].port_failed = true;
        for (std::size_t d = 0; d < stand.devices.size(); ++d) {
            if (stand.devices[d].port != ports[i]) continue;
            CycleRecord r;
            r.service = options.services.front();
            r.sent_at = std::chrono::system_clock::now();
            r.read_at = r.sent_at;
            r.outcome = Outcome::port_error;
            r.send_error = unopened[i];
            r.port = ports[i];
            r.device = stand.devices[d].pair();
            ++results[i].cycles;
            env.record(r);
            tallies[d].fail(unopened[i]);
        }
    }
    // Ports in parallel, each port's devices one after another within its rounds.
    std::vector<PollOptions> per_port(ports.size(), options);
    for (std::size_t i = 0; i < ports.size(); ++i) per_port[i].port = ports[i];
    if (ports.size() == 1) {
        results[0] = run_poll(per_port[0], serial_poll_link(std::move(handles[0])), env);
    } else {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (!handles[i]) continue;
            threads.emplace_back([&, i] {
                try {
                    results[i] = run_poll(per_port[i], serial_poll_link(std::move(handles[i])), env);
                } catch (const std::exception& e) {
                    say(ports[i] + ": " + e.what());
                    results[i].port_failed = true;
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    const auto ended = std::chrono::system_clock::now();

    PollResult result;
    for (std::size_t i = 0; i < results.size(); ++i) {
        result.cycles += results[i].cycles;
        result.ok += results[i].ok;
        result.cut_short = result.cut_short || results[i].cut_short;
        result.port_failed = result.port_failed || results[i].port_failed;
        if (results[i].port_failed && unopened[i].empty()) {
            say("the port " + ports[i] + " failed; without --reconnect " +
                (ports.size() == 1 ? std::string("the run ends here") : "its devices are polled no more"));
        }
    }

    bool plot_failed = false;
    if (plot) {
        try {
            write_whole_file(options.plot,
                             render_svg_plot(plot->panels(), plot_title(options.port, options.services),
                                             plot_note(options.services)));
        } catch (const std::exception& e) {
            say(e.what());
            plot_failed = true;
        }
    }

    StandRun run;
    run.program = std::string("qvt-poll ") + QVT_VERSION;
    run.start = iso_time(started);
    run.end = iso_time(ended);
    run.ports = ports;
    for (std::uint8_t s : options.services) run.services.push_back(std::to_string(s));
    run.limits = stand.expect_args;
    run.min_ok_percent = stand.min_ok_percent;
    run.planned_rounds = options.count;
    if (options.duration)
        run.planned_seconds = static_cast<double>(options.duration->count()) / 1000;
    for (const PollResult& r : results) run.rounds = std::max(run.rounds, r.rounds);
    run.interrupted = result.cut_short;
    // Each device as far as its port got: short of the plan it cannot pass.
    const double elapsed = std::chrono::duration<double>(ended - started).count();
    for (std::size_t d = 0; d < stand.devices.size(); ++d) {
        const std::size_t p = static_cast<std::size_t>(
            std::find(ports.begin(), ports.end(), stand.devices[d].port) - ports.begin());
        const PollResult& r = results[p];
        tallies[d].set_rounds(r.rounds, r.cut_short ? progress_text(r.rounds, run, elapsed) : "");
        if (r.port_failed && unopened[p].empty()) {
            tallies[d].fail("its port failed " + progress_text(r.rounds, run));
        }
    }

    bool all_pass = true;
    for (const DeviceTally& t : tallies) all_pass = all_pass && t.verdict(stand.min_ok_percent).pass;
    if (summarised) std::cerr << summary_table(tallies, stand.min_ok_percent) << std::flush;
    if (!stand.summary.empty()) {
        try {
            write_whole_file(stand.summary, stand.summary_format == SummaryFormat::json
                                                ? summary_json(run, tallies, eol)
                                                : summary_csv(run, tallies, eol));
        } catch (const std::exception& e) {
            say(e.what());
            plot_failed = true;
        }
    }
    if (!stand.report.empty()) {
        std::vector<std::string> svgs;
        for (std::size_t i = 0; i < charts.size(); ++i) {
            svgs.push_back(render_svg_plot(
                charts[i].panels(),
                plot_title(stand.devices[i].port + " " + stand.devices[i].pair(), options.services)));
        }
        try {
            write_whole_file(stand.report, render_report(run, tallies, svgs));
        } catch (const std::exception& e) {
            say(e.what());
            plot_failed = true;
        }
    }
    // A run stopped by a signal before its planned end did not do what was asked of it.
    if (result.cut_short && stop_signal_status()) return stop_signal_status();
    const bool all_decoded = result.ok == result.cycles && !result.port_failed;
    const bool good = judged ? all_pass : all_decoded;
    return good && !output_failed && !plot_failed ? kAllDecoded : kSomeFailed;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#else
    // A reader that goes away (| head) is a failed write, reported, not a silent death.
    signal(SIGPIPE, SIG_IGN);
    // A file size limit (ulimit -f) is a failed write too, cut back and reported.
    signal(SIGXFSZ, SIG_IGN);
#endif
    std::vector<std::string_view> args(argv + 1, argv + argc);
    PollOptions options;
    try {
        options = parse_options(args);
    } catch (const UsageError& e) {
        std::cerr << "qvt-poll: " << e.what() << "\nTry 'qvt-poll --help'." << std::endl;
        return kCannotStart;
    }
    if (options.help) {
        std::cout << usage_text() << std::flush;
        return kAllDecoded;
    }
    if (options.version) {
        std::cout << "qvt-poll " QVT_VERSION "\n" << std::flush;
        return kAllDecoded;
    }
    install_stop_signal();
    int status = kSomeFailed;
    try {
        status = run(options);
    } catch (const std::exception& e) {
        say(e.what());
    }
    mark_run_finished();
    return status;
}

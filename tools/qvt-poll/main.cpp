// qvt-poll: the meter's request cycle on a schedule, headless, for long runs, scripts and plots.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "judgement/summary.h"
#include "output/log_file.h"
#include "platform/local_time.h"
#include "platform/os_identity.h"
#include "poll_options.h"
#include "polling/poller.h"
#include "polling/scan.h"
#include "polling/stand_poll.h"
#include "presentation/plot_series.h"
#include "presentation/report.h"
#include "presentation/svg_plot.h"
#include "records/queued_writer.h"
#include "records/record_format.h"
#include "records/record_writer.h"
#include "serial_link/serial_port.h"
#include "session/connection_texts.h"
#include "session/line_settings.h"
#include "stop_signal/stop_signal.h"

#ifndef QVT_VERSION
#define QVT_VERSION "unknown"
#endif

namespace {

using namespace qvt;
using namespace qvt::poll;

constexpr int kAllDecoded = 0;
constexpr int kSomeFailed = 1;
constexpr int kCannotStart = 2;

// The run's stop: a signal, or an output that nobody reads any more.
std::stop_source run_stop;

// A start-up that a signal interrupted ends with the signal's status.
int start_failed() {
    return stop_signal_status() ? stop_signal_status() : kCannotStart;
}

// "cannot open PORT: REASON", with the way to the permission on Linux when the system
// refused access.
std::string open_failure_text(const std::string& port, bool is_linux, const std::exception& e) {
    std::string text = "cannot open " + port + ": " + open_failure_reason(e);
    const auto* refused = dynamic_cast<const PortError*>(&e);
    if (is_linux && refused && access_denied(*refused)) {
        text +=
            "\nqvt-poll: serial ports belong to the group 'dialout': join it with"
            " 'sudo usermod -aG dialout \"$USER\"', then log out and in again";
    }
    return text;
}

void say(const std::string& text) {
    std::cerr << "qvt-poll: " << text << std::endl;
}

// Whether a failure of the output was said already (by the writer's thread).
std::atomic<bool> output_failure_said{false};

// The records' output with its csv header written (a header that cannot be written refuses
// the start); from then on a thread of its own writes the records, so a reader that stops
// reading holds up neither the polling nor the stop.
std::unique_ptr<QueuedWriter> open_output(const PollOptions& options, const std::string& header) {
    try {
        auto writer = std::make_unique<RecordWriter>(options.output, run_stop.get_token());
        if (options.format == Format::csv) writer->write(header, run_stop.get_token());
        return std::make_unique<QueuedWriter>(std::move(writer), [](const std::string& failure) {
            // Nobody is left to read the records: end the run as Ctrl+C would.
            output_failure_said = true;
            say(failure);
            run_stop.request_stop();
        });
    } catch (const OutputError& e) {
        say(e.what());
        return nullptr;
    }
}

// Waits for the records still queued, a second at most once the run is stopping; false when
// the output failed.
bool finish_output(QueuedWriter& writer) {
    const std::string failure = writer.finish(run_stop.get_token(), std::chrono::seconds(1));
    if (!failure.empty() && !output_failure_said) say(failure);
    return failure.empty();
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
    try {
        return SerialPort::open(meter_line_settings(kind, name));
    } catch (const std::exception& e) {
        say(open_failure_text(name, kind == OsKind::Linux, e));
        if (why) *why = open_failure_text(name, false, e);
    }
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
    auto writer = open_output(options, scan_csv_header(eol, options.csv_style));
    if (!writer) return start_failed();

    // Each address gets its reply window and no more: a reply that comes late is another
    // pair's and is not counted for the next address (its header says whose it is), so the
    // line is not let settle after the silence of an address where no meter is.
    const PollClock clock = real_clock(run_stop.get_token());
    CycleTiming timing = cycle_timing(options, kind);
    timing.settle = std::chrono::milliseconds(0);
    timing.settle_limit = std::chrono::milliseconds(0);
    MeterLine line(serial_poll_link(std::move(port)), clock, timing);
    const auto window = timing.reply_window;
    say(scan_plan_text(options.port, sku, adr, expected_scan_time(total, window)));
    const bool show_progress = error_output_is_terminal();
    const auto started = std::chrono::steady_clock::now();
    auto last_progress = started;

    ScanEnvironment env;
    env.stop_requested = [] { return run_stop.stop_requested(); };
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
        writer->write(format_scan_hit(hit, options.port, options.format, eol, options.csv_style));
    };
    env.progress = [&](std::size_t done, std::size_t found) {
        if (!show_progress || done == total) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_progress < std::chrono::seconds(1)) return;
        last_progress = now;
        const auto per = (now - started) / done;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(per * (total - done));
        std::cerr << scan_progress_text(done, total, found, left) << std::endl;
    };

    const ScanResult result = run_scan(sku, adr, options.fields, env);
    const bool output_failed = !finish_output(*writer);
    std::string found;
    for (const ScanHit& hit : result.hits) {
        found +=
            (found.empty() ? " (" : ", ") + std::to_string(hit.sku) + ":" + std::to_string(hit.adr);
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

// The language of the chart and the report: --lang, else the user's locale.
Language document_language(const PollOptions& options) {
    if (const auto given = parse_language(options.lang)) return *given;
    return language_of_locale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                              std::getenv("LANG"));
}

// Everything a record goes to: the log file, the chart, each device's tally and chart, and
// the output. The run hands records over one at a time.
class StandSink : public RecordSink {
  public:
    StandSink(const PollOptions& options, std::string eol, QueuedWriter& writer,
              std::optional<LogFile>& log)
        : options_(options), eol_(std::move(eol)), writer_(writer), log_(log) {
        const StandOptions& stand = options.stand;
        const Language language = document_language(options);
        if (!options.plot.empty())
            plot.emplace(options.services, options.stand.expectations, language);
        for (const DeviceSpec& d : stand.devices) {
            tallies.emplace_back(d.port, d.pair(), options.services, stand.expectations);
            if (!stand.report.empty())
                charts.emplace_back(options.services, stand.expectations, language);
        }
    }

    void record(const CycleRecord& record) override {
        if (log_) {
            for (const TimedMessage& m : window_messages(record)) to_log(m.text);
        }
        if (plot) plot->add(record);
        const std::size_t device = device_index(record);
        tallies[device].add(record);
        if (!charts.empty()) charts[device].add(record);
        writer_.write(format_record(record, options_.format, eol_,
                                    options_.stand.devices.size() > 1, options_.csv_style));
    }

    void message(const std::string& text) override { to_log(text); }

    void warning(const std::string& text) override { say(text); }

    // A log that fails later is reported once; the records go on.
    void to_log(const std::string& message) {
        if (!log_ || log_failed_) return;
        try {
            log_->write_entry(message);
        } catch (const LogError& e) {
            log_failed_ = true;
            say(std::string("cannot write the log file: ") + e.what());
        }
    }

    std::optional<PlotCollector> plot;
    // One tally per device, and one chart per device for the report.
    std::vector<DeviceTally> tallies;
    std::vector<PlotCollector> charts;

  private:
    std::size_t device_index(const CycleRecord& r) const {
        const auto& devices = options_.stand.devices;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].port == r.port && devices[i].pair() == r.device) return i;
        }
        return 0;
    }

    const PollOptions& options_;
    std::string eol_;
    QueuedWriter& writer_;
    std::optional<LogFile>& log_;
    bool log_failed_ = false;
};

int run(const PollOptions& options) {
    const OsIdentity os = current_os();
    const OsKind kind = os_kind(os.system);
    const FileConventions files = native_file_conventions();
    const std::string eol(files.line_ending);

    if (options.stand.scan) return run_scan_mode(options, kind, eol);

    const StandOptions& stand = options.stand;
    const std::vector<std::string> ports = ports_of(stand.devices);
    // The stand's table, verdict and files: asked for, or a run of several devices.
    const bool judged = !stand.expectations.empty() || stand.min_ok_given;
    const bool summarised =
        judged || stand.devices.size() > 1 || !stand.summary.empty() || !stand.report.empty();

    // Everything that can refuse to start is tried before the first request goes out. Of
    // several ports, one that cannot be opened fails only its own devices; the run refuses to
    // start only when no port can be opened.
    std::vector<PortStart> starts;
    for (const std::string& port : ports) {
        PortStart start;
        start.port = port;
        if (auto handle = open_at_start(port, kind, &start.unopened)) {
            start.link = serial_poll_link(std::move(handle));
        }
        starts.push_back(std::move(start));
    }
    if (std::none_of(starts.begin(), starts.end(),
                     [](const auto& s) { return s.link != nullptr; })) {
        return start_failed();
    }

    try {
        if (!options.plot.empty()) check_whole_file(options.plot);
        if (!stand.summary.empty()) check_whole_file(stand.summary);
        if (!stand.report.empty()) check_whole_file(stand.report);
    } catch (const OutputError& e) {
        say(e.what());
        return start_failed();
    }
    auto writer = open_output(options, csv_header(eol, options.csv_style));
    if (!writer) return start_failed();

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

    StandSink sink(options, eol, *writer, log);
    PollPlan plan;
    plan.port = options.port;
    plan.devices = stand.devices;
    plan.services = options.services;
    plan.fields = options.fields;
    plan.interval = options.interval;
    plan.count = options.count;
    plan.duration = options.duration;
    plan.reconnect = options.reconnect;
    PollerEnvironment env;
    env.clock = real_clock(run_stop.get_token());
    env.timing = cycle_timing(options, kind);
    env.open_port = [kind](const std::string& name) {
        return serial_poll_link(SerialPort::open(meter_line_settings(kind, name)));
    };
    const StandOutcome outcome = run_stand(plan, std::move(starts), sink, env);
    const bool output_failed = !finish_output(*writer);

    const PollResult& result = outcome.total;
    for (const PortOutcome& p : outcome.ports) {
        if (p.result.port_failed && p.unopened.empty()) {
            say("the port " + p.port + " failed; without --reconnect " +
                (ports.size() == 1 ? std::string("the run ends here")
                                   : "its devices are polled no more"));
        }
    }

    const Language language = document_language(options);
    bool plot_failed = false;
    if (sink.plot) {
        try {
            write_whole_file(options.plot,
                             render_svg_plot(sink.plot->panels(),
                                             plot_title(options.port, options.services, language),
                                             plot_note(options.services, language), language));
        } catch (const std::exception& e) {
            say(e.what());
            plot_failed = true;
        }
    }

    StandRun run;
    run.program = std::string("qvt-poll ") + QVT_VERSION;
    run.start = iso_time(outcome.started);
    run.end = iso_time(outcome.ended);
    run.ports = ports;
    for (std::uint8_t s : options.services) run.services.push_back(std::to_string(s));
    run.limits = stand.expect_args;
    run.min_ok_percent = stand.min_ok_percent;
    run.planned_rounds = options.count;
    if (options.duration)
        run.planned_seconds = static_cast<double>(options.duration->count()) / 1000;
    run.rounds = outcome.rounds;
    run.interrupted = result.cut_short;
    // Each device as far as its port got: short of the plan it cannot pass.
    std::vector<DeviceTally>& tallies = sink.tallies;
    settle_tallies(tallies, outcome, run);

    const RunVerdict verdict = judge_run(tallies, stand.min_ok_percent);
    if (summarised) std::cerr << summary_table(tallies, stand.min_ok_percent) << std::flush;
    if (!stand.summary.empty()) {
        try {
            write_whole_file(stand.summary,
                             stand.summary_format == SummaryFormat::json
                                 ? summary_json(run, tallies, eol)
                                 : summary_csv(run, tallies, eol, options.csv_style));
        } catch (const std::exception& e) {
            say(e.what());
            plot_failed = true;
        }
    }
    if (!stand.report.empty()) {
        std::vector<std::string> svgs;
        for (std::size_t i = 0; i < sink.charts.size(); ++i) {
            svgs.push_back(
                render_svg_plot(sink.charts[i].panels(),
                                plot_title(stand.devices[i].port + " " + stand.devices[i].pair(),
                                           options.services, language),
                                {}, language));
        }
        try {
            write_whole_file(stand.report, render_report(run, tallies, svgs, language));
        } catch (const std::exception& e) {
            say(e.what());
            plot_failed = true;
        }
    }
    // A run stopped by a signal before its planned end did not do what was asked of it.
    if (result.cut_short && stop_signal_status()) return stop_signal_status();
    const bool all_decoded = result.ok == result.cycles && !result.port_failed;
    const bool good = judged ? verdict.pass() : all_decoded;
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
    install_stop_signal(run_stop);
    int status = kSomeFailed;
    try {
        status = run(options);
    } catch (const std::exception& e) {
        say(e.what());
    }
    mark_run_finished();
    return status;
}

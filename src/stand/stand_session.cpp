/*
 * Runs one polling session over a plan of devices: opens the ports, checks the files asked for,
 * polls, then draws the chart, judges the devices and writes the summary and report. During the
 * run a record goes through one sink, which fills the log, the charts, the tallies and the record
 * output. The same tallies, once settled against the poll's result, give the verdict, the table,
 * the summary and the report. A refusal to start returns before `started` is set; a file that
 * fails after the run sets a flag in the result and the work goes on.
 */
#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "judgement/summary.h"
#include "output/log_file.h"
#include "platform/local_time.h"
#include "presentation/plot_series.h"
#include "presentation/report.h"
#include "presentation/svg_plot.h"
#include "records/record_writer.h"
#include "session/connection_texts.h"
#include "session_parts.h"
#include "stand/stand_session.h"

namespace qvt::poll {

namespace {

using detail::OperatorLine;
using detail::SessionOutput;
using detail::SessionStop;

// Everything a record goes to: the log file, the chart, each device's tally and chart, and
// the output. The run hands records over one at a time.
class StandSink : public RecordSink {
  public:
    // The configuration, output, log and operator line are held by reference and must outlive the
    // sink. Tallies and charts are filled in the order of the plan's devices, so one index serves
    // the plan, the tallies and, when a report was asked for, the charts.
    StandSink(const StandConfig& config, std::string eol, SessionOutput& output,
              std::optional<LogFile>& log, OperatorLine& to_operator)
        : config_(config),
          eol_(std::move(eol)),
          output_(output),
          log_(log),
          to_operator_(to_operator) {
        const std::vector<std::uint8_t>& services = config.plan.services;
        // Left empty when no chart file was asked for; the session tests this optional, not the
        // path, before it draws.
        if (!config.plot.empty()) plot.emplace(services, config.expectations, config.language);
        for (const DeviceSpec& d : config.plan.devices) {
            tallies.emplace_back(d.port, d.pair(), services, config.expectations);
            if (!config.report.empty())
                charts.emplace_back(services, config.expectations, config.language);
        }
    }

    void record(const CycleRecord& record) override {
        // One record can give several log messages, one for each window, or none at all without a
        // log.
        if (log_) {
            for (const TimedMessage& m : window_messages(record)) to_log(m.text);
        }
        if (plot) plot->add(record);
        const std::size_t device = device_index(record);
        tallies[device].add(record);
        if (!charts.empty()) charts[device].add(record);
        output_.write(format_record(record, config_.records.format, eol_,
                                    config_.plan.devices.size() > 1, config_.records.csv_style));
    }

    void message(const std::string& text) override { to_log(text); }

    void warning(const std::string& text) override { to_operator_.message(text); }

    // A log that fails later is reported once; the records go on.
    void to_log(const std::string& message) {
        // Shared by records and by the run's own messages. The flag is not cleared again, so after
        // the first failure no further write is tried in this session.
        if (!log_ || log_failed_) return;
        try {
            log_->write_entry(message);
        } catch (const LogError& e) {
            log_failed_ = true;
            to_operator_.message(std::string("cannot write the log file: ") + e.what());
        }
    }

    std::optional<PlotCollector> plot;
    // One tally per device, and one chart per device for the report.
    std::vector<DeviceTally> tallies;
    std::vector<PlotCollector> charts;

  private:
    // Both the port and the pair must match, because the same pair may answer on two ports. If a
    // device is listed twice, the first entry gets the records.
    std::size_t device_index(const CycleRecord& r) const {
        const auto& devices = config_.plan.devices;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].port == r.port && devices[i].pair() == r.device) return i;
        }
        return 0;
    }

    const StandConfig& config_;
    std::string eol_;
    SessionOutput& output_;
    std::optional<LogFile>& log_;
    OperatorLine& to_operator_;
    bool log_failed_ = false;
};

// A file written whole at the end, of what `text` makes; false, with the operator told why,
// when it cannot be.
template <typename Text>
bool write_file(const std::string& path, Text text, OperatorLine& to_operator) {
    // The text is made inside the try, which is why a callable is passed and not a ready string: a
    // failure to render is then reported the same way as a failure to write.
    try {
        write_whole_file(path, text());
        return true;
    } catch (const std::exception& e) {
        to_operator.message(e.what());
        return false;
    }
}

}  // namespace

// Each early return leaves `started` unset, so the caller can tell a refusal from a run that went
// badly. The reasons are no open port, an output file that fails its check, a record output that
// does not open, or a log that cannot be created.
StandSessionResult run_stand_session(const StandConfig& config, std::stop_token caller_stop,
                                     StandOperator& to, const PortOpener& open) {
    OperatorLine to_operator(to);
    SessionStop stop(std::move(caller_stop));
    const OsIdentity os = current_os();
    const OsKind kind = os_kind(os.system);
    const FileConventions files = native_file_conventions();
    const std::string eol(files.line_ending);
    const PortOpener open_port = detail::port_opener(open, kind);
    const std::vector<std::string> ports = ports_of(config.plan.devices);
    StandSessionResult result;
    result.judged = config.judged;

    // Everything that can refuse to start is tried before the first request goes out. Of
    // several ports, one that cannot be opened fails only its own devices; the run refuses to
    // start only when no port can be opened.
    std::vector<PortStart> starts;
    // A port that did not open still gets its entry, with a null link and the reason put in
    // `unopened`. It is handed to the run with the others, so its devices stay in the results.
    for (const std::string& port : ports) {
        PortStart start;
        start.port = port;
        start.link = detail::open_at_start(port, open_port, kind, to_operator, &start.unopened);
        starts.push_back(std::move(start));
    }
    // With no ports at all this test is also true, so an empty plan ends here and the front of the
    // list is not needed later.
    if (std::none_of(starts.begin(), starts.end(),
                     [](const auto& s) { return s.link != nullptr; })) {
        return result;
    }

    try {
        // These files are written only after polling, so a bad path found then would cost the
        // whole run. An empty path means the file was not asked for.
        for (const std::string* file : {&config.plot, &config.summary, &config.report}) {
            if (!file->empty()) check_whole_file(*file);
        }
    } catch (const OutputError& e) {
        to_operator.message(e.what());
        return result;
    }
    auto output = SessionOutput::open(config.records, csv_header(eol, config.records.csv_style),
                                      stop, to_operator);
    if (!output) return result;

    std::optional<LogFile> log;
    if (config.log) {
        try {
            // Creating the log and writing two entries now shows that it can be written before any
            // request is sent. From here on a log failure goes through the sink and no longer ends
            // the session.
            log.emplace(local_now, files);
            log->create(os.system, os.release);
            log->write_entry("Лог-файл создан: " + log->path());
            log->write_entry(std::string(connected_message));
        } catch (const LogError& e) {
            to_operator.message(std::string("cannot write the log file: ") + e.what());
            return result;
        }
    }
    result.started = true;

    StandSink sink(config, eol, *output, log, to_operator);
    PollerEnvironment env;
    // The clock follows the session's own stop token; the caller's token was moved into `stop`
    // above and must not be used again.
    env.clock = real_clock(stop.token());
    env.timing = detail::cycle_timing(config.line, kind, config.plan.port);
    env.open_port = open_port;
    // The open links move into the run, so `starts` must not be read afterwards. The port names
    // needed later are kept in `ports`.
    result.polled = run_stand(config.plan, std::move(starts), sink, env);
    // Finished before the results are worked out. A failure here is only noted, and the chart,
    // verdict and files are still made from what the sink collected.
    result.output_failed = !output->finish();

    for (const PortOutcome& p : result.polled.ports) {
        // Only a port lost while polling is reported here; one that never opened carries
        // `unopened` and belongs to the start. The flag in the call tells the operator line
        // whether it was the sole port.
        if (p.result.port_failed && !p.unopened) {
            to_operator.call([&](StandOperator& o) { o.port_failed(p.port, ports.size() == 1); });
        }
    }

    const Language language = config.language;
    if (sink.plot) {
        const auto chart = [&] {
            return render_svg_plot(sink.plot->panels(),
                                   plot_title(config.plan.port, config.plan.services, language),
                                   plot_note(config.plan.services, language), language);
        };
        if (!write_file(config.plot, chart, to_operator)) result.files_failed = true;
    }

    StandRun run;
    run.program = config.program;
    run.start = iso_time(result.polled.started);
    run.end = iso_time(result.polled.ended);
    run.ports = ports;
    // `to_string` takes the byte as an int, so service 3 becomes the text "3" and not a control
    // character.
    for (std::uint8_t s : config.plan.services) run.services.push_back(std::to_string(s));
    run.limits = config.limits;
    run.min_ok_percent = config.min_ok_percent;
    run.planned_rounds = config.plan.count;
    // The cast comes before the division to keep fractions: a count of 1500 gives 1.5, where
    // whole-number division would give 1.
    if (config.plan.duration)
        run.planned_seconds = static_cast<double>(config.plan.duration->count()) / 1000;
    run.rounds = result.polled.rounds;
    run.interrupted = result.polled.total.cut_short;
    // Each device as far as its port got: short of the plan it cannot pass.
    std::vector<DeviceTally>& tallies = sink.tallies;
    // Must come before judging: the verdict, the table, the summary and the report all read these
    // tallies afterwards.
    settle_tallies(tallies, result.polled, run);

    // Worked out for any run that started, even when no table is shown, so the caller can use it.
    result.verdict = judge_run(tallies, config.min_ok_percent);
    // The stand's table, verdict and files: asked for, or a run of several devices.
    const bool summarised = config.judged || config.plan.devices.size() > 1 ||
                            !config.summary.empty() || !config.report.empty();
    if (summarised) {
        const std::string table = summary_table(tallies, config.min_ok_percent);
        to_operator.call([&](StandOperator& o) { o.summary(table); });
    }
    if (!config.summary.empty()) {
        const auto text = [&] {
            return config.summary_format == SummaryFormat::json
                       ? summary_json(run, tallies, eol)
                       : summary_csv(run, tallies, eol, config.records.csv_style);
        };
        if (!write_file(config.summary, text, to_operator)) result.files_failed = true;
    }
    if (!config.report.empty()) {
        std::vector<std::string> svgs;
        // Chart i belongs to device i because the sink added them in plan order. These charts get
        // an empty note, unlike the chart of the whole run.
        for (std::size_t i = 0; i < sink.charts.size(); ++i) {
            const DeviceSpec& device = config.plan.devices[i];
            svgs.push_back(render_svg_plot(
                sink.charts[i].panels(),
                plot_title(device.port + " " + device.pair(), config.plan.services, language), {},
                language));
        }
        const auto page = [&] { return render_report(run, tallies, svgs, language); };
        if (!write_file(config.report, page, to_operator)) result.files_failed = true;
    }
    return result;
}

}  // namespace qvt::poll

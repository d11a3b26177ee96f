// qvt-poll: the meter's request cycle on a schedule, headless, for long runs, scripts and plots.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include "cycle_record.h"
#include "output/log_file.h"
#include "platform/os_identity.h"
#include "plot_series.h"
#include "poll_options.h"
#include "poller.h"
#include "record_writer.h"
#include "session/connection_texts.h"
#include "session/line_settings.h"
#include "serial_link/serial_port.h"
#include "stop_signal.h"
#include "svg_plot.h"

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

int run(const PollOptions& options) {
    const OsIdentity os = current_os();
    const OsKind kind = os_kind(os.system);
    const bool is_linux = kind == OsKind::Linux;
    const FileConventions files = native_file_conventions();
    const std::string eol(files.line_ending);

    // Everything that can refuse to start is tried before the first request goes out.
    std::unique_ptr<SerialPort> port;
    try {
        port = SerialPort::open(meter_line_settings(kind, options.port));
    } catch (const PortError& e) {
        say(open_failure_text(options.port, is_linux, e.what()));
        return start_failed();
    } catch (const SerialFailure&) {
        // The facility's own failure at open: the line settings were not taken.
        say(open_failure_text(options.port, is_linux,
                              "the port did not take the line settings (4800 baud, 8N1)"));
        return start_failed();
    }

    std::optional<RecordWriter> writer;
    try {
        writer.emplace(options.output);
        if (!options.plot.empty()) check_whole_file(options.plot);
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

    bool output_failed = false;
    try {
        if (options.format == Format::csv) writer->write(csv_header(eol));
    } catch (const OutputError& e) {
        say(e.what());
        return start_failed();
    }

    PollerEnvironment env;
    env.open_port = [kind](const std::string& name) {
        return serial_poll_link(SerialPort::open(meter_line_settings(kind, name)));
    };
    env.message = to_log;
    env.record = [&](const CycleRecord& record) {
        if (log) {
            for (const TimedMessage& m : window_messages(record)) to_log(m.text);
        }
        if (plot) plot->add(record);
        try {
            switch (options.format) {
                case Format::text:
                    writer->write(format_text_record(record, eol));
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
            say(e.what());
            output_failed = true;
            request_stop();
        }
    };

    const PollResult result = run_poll(options, serial_poll_link(std::move(port)), env);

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
    if (result.port_failed) {
        say("the port " + options.port + " failed; without --reconnect the run ends here");
    }
    // A run stopped by a signal before its planned end did not do what was asked of it.
    if (result.cut_short && stop_signal_status()) return stop_signal_status();
    const bool all_decoded = result.ok == result.cycles && !result.port_failed;
    return all_decoded && !output_failed && !plot_failed ? kAllDecoded : kSomeFailed;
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

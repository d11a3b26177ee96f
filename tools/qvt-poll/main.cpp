// qvt-poll: the meter's request cycle on a schedule, headless, for long runs, scripts and plots.
// The run and the scan are the stand's sessions (stand/stand_session.h); what is here is the
// command line, the signals, the console and the exit status.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "poll_options.h"
#include "polling/scan.h"
#include "presentation/language.h"
#include "stand/stand_session.h"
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

// The run's stop: a signal.
std::stop_source run_stop;

// A start-up that a signal interrupted ends with the signal's status.
int start_failed() {
    return stop_signal_status() ? stop_signal_status() : kCannotStart;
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

// The error output: each message after the program's name, the summary table as it is, and
// a scan's progress where someone watches it (a terminal).
class Console : public StandOperator {
  public:
    void message(const std::string& text) override { say(text); }

    void port_failed(const std::string& port, bool last) override {
        say("the port " + port + " failed; without --reconnect " +
            (last ? std::string("the run ends here") : "its devices are polled no more"));
    }

    void summary(const std::string& table) override { std::cerr << table << std::flush; }

    void scan_progress(std::size_t done, std::size_t total, std::size_t found,
                       std::chrono::milliseconds left) override {
        if (show_progress_) std::cerr << scan_progress_text(done, total, found, left) << std::endl;
    }

  private:
    bool show_progress_ = error_output_is_terminal();
};

// The language of the chart and the report: --lang, else the user's locale.
Language document_language(const PollOptions& options) {
    if (const auto given = parse_language(options.lang)) return *given;
    return language_of_locale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                              std::getenv("LANG"));
}

LineUse line_use(const PollOptions& options) {
    return {options.window, options.checksum};
}

RecordOutput record_output(const PollOptions& options) {
    return {options.output, options.format, options.csv_style};
}

StandConfig stand_config(const PollOptions& options) {
    const StandOptions& stand = options.stand;
    StandConfig config;
    config.program = std::string("qvt-poll ") + QVT_VERSION;
    config.plan.port = options.port;
    config.plan.devices = stand.devices;
    config.plan.services = options.services;
    config.plan.fields = options.fields;
    config.plan.interval = options.interval;
    config.plan.count = options.count;
    config.plan.duration = options.duration;
    config.plan.reconnect = options.reconnect;
    config.line = line_use(options);
    config.records = record_output(options);
    config.plot = options.plot;
    config.summary = stand.summary;
    config.summary_format = stand.summary_format;
    config.report = stand.report;
    config.language = document_language(options);
    config.log = options.log;
    config.limits = stand.expect_args;
    config.expectations = stand.expectations;
    config.min_ok_percent = stand.min_ok_percent;
    config.judged = !stand.expectations.empty() || stand.min_ok_given;
    return config;
}

ScanConfig scan_config(const PollOptions& options) {
    ScanConfig config;
    config.port = options.port;
    config.sku = *options.stand.sku_range;
    config.adr = *options.stand.adr_range;
    config.fields = options.fields;
    config.line = line_use(options);
    config.records = record_output(options);
    return config;
}

int run(const PollOptions& options) {
    Console console;
    if (options.stand.scan) {
        const ScanSessionResult scan =
            run_scan_session(scan_config(options), run_stop.get_token(), console);
        if (!scan.started) return start_failed();
        // A scan that did not reach its end found only part of the line: it never passes.
        if (scan.scan.stopped && stop_signal_status()) return stop_signal_status();
        return scan.good() ? kAllDecoded : kSomeFailed;
    }
    const StandSessionResult stand =
        run_stand_session(stand_config(options), run_stop.get_token(), console);
    if (!stand.started) return start_failed();
    // A run stopped by a signal before its planned end did not do what was asked of it.
    if (stand.cut_short() && stop_signal_status()) return stop_signal_status();
    return stand.good() ? kAllDecoded : kSomeFailed;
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

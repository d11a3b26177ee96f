// A test stand's session as one call: a run over the stand's devices, or a scan of a line,
// from its ports and files at the start to its records, chart, summary, report and verdict at
// the end. What to do is a plain description; a stop token ends it early; what the operator is
// to be told goes to an interface. No console, signal or other state of the process is used,
// so a command line, a window's worker thread or a test can run one, and two runs can share a
// process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "judgement/summary.h"
#include "judgement/verdict.h"
#include "polling/poll_plan.h"
#include "polling/poller.h"
#include "polling/scan.h"
#include "polling/stand_poll.h"
#include "presentation/language.h"
#include "records/record_format.h"

namespace qvt::poll {

// What the person at the stand is told. The session calls it from its own threads (the ports',
// the output's), never two calls at once, so an implementation needs no lock of its own.
class StandOperator {
  public:
    virtual ~StandOperator() = default;
    // A line to show: what could not be used or written and why, what a scan is about to do
    // and what it found ("cannot open COM3: Access is denied.", "scan done: ...").
    virtual void message(const std::string& text) = 0;
    // A port failed before the run's end and was not reopened: its devices are polled no more
    // (`last`: it was the run's only port, and the run ends here).
    virtual void port_failed(const std::string& port, bool last) = 0;
    // At the end of a judged run or one of several devices: the summary table, a row per
    // device and quantity, then each device's verdict (summary_table's text).
    virtual void summary(const std::string& table) = 0;
    // A scan's progress, at most once a second, never for its last address.
    virtual void scan_progress(std::size_t done, std::size_t total, std::size_t found,
                               std::chrono::milliseconds left) = 0;
};

// How the cycles use the line, beyond the meter's line settings.
struct LineUse {
    std::chrono::milliseconds reply_window = qvt::reply_window;
    ChecksumRule checksum = ChecksumRule::required;
};

// Where the records go, in what form.
struct RecordOutput {
    std::string path;  // empty: standard output
    Format format = Format::text;
    CsvStyle csv_style;  // of csv records and of a csv summary
};

// How a session opens a port by its name, at the start and again after a failure: throws as
// SerialPort::open does. Empty: the serial port, with the meter's line settings.
using PortOpener = std::function<std::unique_ptr<PollLink>(const std::string& port)>;

struct StandConfig {
    std::string program;  // names the run in its summary and report: "qvt-poll 0.1.0"
    // The devices, the services of a round, the schedule and its end, and reopening. `port`
    // names the run in the chart's title (its first device's port).
    PollPlan plan;
    LineUse line;
    RecordOutput records;
    std::string plot;  // the chart's file (one device only); empty: none
    std::string summary;
    SummaryFormat summary_format = SummaryFormat::csv;
    std::string report;                     // the HTML report's file; empty: none
    Language language = Language::english;  // of the chart and the report
    bool log = false;                       // the window's log file as well
    // The verdict: limits as given ("flow_l_h=1180..1220") and read, and the share of ok
    // cycles each device needs. `judged`: the verdict decides whether the run did what was
    // asked (with limits, or with a minimum share given), not every cycle's being ok.
    std::vector<std::string> limits;
    std::vector<Expectation> expectations;
    double min_ok_percent = 100;
    bool judged = false;
};

struct StandSessionResult {
    // False when the run could not start (no port could be opened, or the output, the log or
    // a file's folder could not be used; the operator was told why): nothing was polled.
    bool started = false;
    StandOutcome polled;  // the ports' runs and their totals
    bool judged = false;
    RunVerdict verdict;          // each device's and the run's
    bool output_failed = false;  // a record could not be written (the output keeps whole ones)
    bool files_failed = false;   // the chart, the summary or the report could not be written

    // Ended by the stop token before its count or duration was through.
    bool cut_short() const { return polled.total.cut_short; }
    // Every cycle gave its decoded reply and no port failed.
    bool all_decoded() const {
        return polled.total.ok == polled.total.cycles && !polled.total.port_failed;
    }
    // What was asked was done: the verdict passed (judged) or every cycle decoded, and
    // everything was written.
    bool good() const {
        return (judged ? verdict.pass() : all_decoded()) && !output_failed && !files_failed;
    }
};

// Opens every port of the plan's devices and the files, polls until the plan's end, `stop`,
// or (without reconnect) the failure of every port, and writes the chart, summary and report.
// Of several ports, one that cannot be opened fails only its devices; the run starts when one
// can. Throws what a failure nobody expects throws (std::exception).
StandSessionResult run_stand_session(const StandConfig& config, std::stop_token stop,
                                     StandOperator& to_operator, const PortOpener& open = {});

struct ScanConfig {
    std::string port;
    ByteRange sku;
    ByteRange adr;
    FieldTexts fields;  // the request's other fields
    LineUse line;
    RecordOutput records;  // one record per meter found
};

struct ScanSessionResult {
    bool started = false;  // as StandSessionResult's
    ScanResult scan;       // the meters found, how far it got, and why it ended
    std::size_t addresses = 0;
    bool output_failed = false;

    // Reached the end of its ranges: a scan cut short found only part of the line.
    bool whole() const { return !scan.stopped && !scan.port_failed; }
    // A meter answered, the whole line was scanned and everything was written.
    bool good() const { return !scan.hits.empty() && whole() && !output_failed; }
};

// Sends service 1 to each address of the ranges on the port, one reply window each, and
// writes a record for each meter that answers; `stop` ends it with what was found so far.
ScanSessionResult run_scan_session(const ScanConfig& config, std::stop_token stop,
                                   StandOperator& to_operator, const PortOpener& open = {});

}  // namespace qvt::poll

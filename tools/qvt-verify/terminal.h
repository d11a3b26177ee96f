// qvt-verify's operator: prompts on standard error, answers read from standard input (a
// keyboard, a barcode scanner, or a script), progress and faults on standard error; and the
// texts it prints: a run's results and a meter's history.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "results_store/records.h"
#include "verification/model.h"
#include "verification_run/operator.h"
#include "verification_run/procedure.h"

namespace qvt::verify {

// How progress is shown. On a terminal, the step in progress is one line written over in
// place at most every `terminal_refresh`; in a pipe or a file, a step's line again at most
// every `log_refresh` (each step's first line at once).
struct ProgressStyle {
    bool terminal = false;
    std::chrono::milliseconds terminal_refresh{250};
    std::chrono::milliseconds log_refresh{10000};
};

class TerminalOperator final : public Operator {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    TerminalOperator(std::istream& in, std::ostream& out, ProgressStyle style = {},
                     Clock clock = [] { return std::chrono::steady_clock::now(); })
        : in_(in), out_(out), style_(style), clock_(std::move(clock)) {}

    bool ask_open(double flow_l_h, std::stop_token stop) override;
    bool ask_close(std::stop_token stop) override;
    std::optional<double> ask_reference_volume(int point_index, double target_l,
                                               std::stop_token stop) override;
    std::optional<std::string> ask_serial(int meter, const std::string& address,
                                          std::stop_token stop) override;
    void progress(const Progress& progress) override;
    void fault(const Reason& reason) override;

    // Ends a line being written over, so that what follows starts on a line of its own.
    void end_line();

  private:
    // The next line of input, without its line end; nullopt at its end or on a stop.
    std::optional<std::string> line(const std::string& prompt, std::stop_token stop);
    void say(const std::string& text);

    std::istream& in_;
    std::ostream& out_;
    ProgressStyle style_;
    Clock clock_;
    // The step last shown, and when; on a terminal, the length of the line in place.
    Phase last_phase_ = Phase::starting;
    int last_point_ = -2;
    int last_attempt_ = -1;
    std::chrono::steady_clock::time_point shown_at_{};
    std::size_t open_line_ = 0;
    bool line_open_ = false;
};

// qvt-verify's exit statuses (README, --help, the manual page).
inline constexpr int kExitAllPassed = 0;
inline constexpr int kExitSomeFailed = 1;
inline constexpr int kExitCannotStart = 2;
inline constexpr int kExitUndecided = 3;      // no meter failed, but one has no verdict
inline constexpr int kExitNoCertificate = 4;  // the verdicts are stored, a certificate is not

// The exit status of a run: `signal_status` (130, 143) when a signal stopped it; 2 when it did
// not start; 3 when the bench cut it short; else from the meters' verdicts: 1 when one failed,
// 0 when all passed, 3 otherwise; 4 instead of 0 or 3 when a certificate was not written.
int run_exit_status(const RunOutcome& outcome, bool certificates_written, int signal_status);

// One line for a person of what the run is doing (English).
std::string progress_text(const Progress& progress);

// The run's results: the decision rule, then a block for each meter: its points (E, U, MPE,
// verdict, as stated) and its verdict with the reasons.
std::string results_text(const Run& run);

// Every run of a meter as the store keeps it, oldest first; a line saying there is none.
std::string history_text(const std::string& serial,
                         const std::vector<results::HistoryEntry>& entries);

}  // namespace qvt::verify

// qvt-verify's operator: prompts on standard error, answers read from standard input (a
// keyboard, a barcode scanner, or a script), progress and faults on standard error; and the
// texts it prints: a run's results and a meter's history.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "results_store/records.h"
#include "verification/model.h"
#include "verification_run/operator.h"

namespace qvt::verify {

class TerminalOperator final : public Operator {
  public:
    TerminalOperator(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

    bool ask_open(double flow_l_h, std::stop_token stop) override;
    bool ask_close(std::stop_token stop) override;
    std::optional<double> ask_reference_volume(int point_index, double target_l,
                                               std::stop_token stop) override;
    std::optional<std::string> ask_serial(int meter, const std::string& address,
                                          std::stop_token stop) override;
    void progress(const Progress& progress) override;
    void fault(const std::string& text) override;

  private:
    // The next line of input, without its line end; nullopt at its end or on a stop.
    std::optional<std::string> line(const std::string& prompt, std::stop_token stop);

    std::istream& in_;
    std::ostream& out_;
    Phase last_phase_ = Phase::starting;
    int last_point_ = -2;
};

// The run's results, a block for each meter: its points (E, U, MPE, verdict) and its verdict.
std::string results_text(const Run& run);

// Every run of a meter as the store keeps it, oldest first; a line saying there is none.
std::string history_text(const std::string& serial,
                         const std::vector<results::HistoryEntry>& entries);

}  // namespace qvt::verify

// The line's valve as the procedure works it: open at a point's flow, close. A bench with a
// relay or a PLC runs a command for it; a bench without asks the operator.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace qvt::verify {

// Why a valve command did not do its work, as data.
struct ValveFailure {
    enum class Kind { cannot_start, exit_status, signal, timed_out, stopped, no_answer };
    Kind kind = Kind::cannot_start;
    std::string action;       // "open" or "close"
    std::string command;      // the command line as run, for people
    int number = 0;           // the exit status, or the signal's number
    double limit_s = 0;       // timed_out: the limit that ran out
    std::string system_text;  // cannot_start: the system's own words
};

// A valve that could not be worked: the run stops, with this as the reason.
class ValveError : public std::runtime_error {
  public:
    explicit ValveError(const std::string& text) : std::runtime_error(text) {
        failure_.kind = ValveFailure::Kind::no_answer;
    }
    ValveError(const std::string& text, ValveFailure failure)
        : std::runtime_error(text), failure_(std::move(failure)) {}
    const ValveFailure& failure() const { return failure_; }

  private:
    ValveFailure failure_;
};

class Valve {
  public:
    virtual ~Valve() = default;
    // Returns when the valve is open at about `flow_l_h` (or, for an operator, when they say
    // so). Throws ValveError.
    virtual void open(double flow_l_h) = 0;
    // Returns when the valve is closed. Throws ValveError.
    virtual void close() = 0;
    // Closes the valve once more after a stop, a time-out or a failure, whatever the stop token
    // says, within `limit_s`; true when the valve reported closed. Never throws.
    virtual bool close_after_fault(double limit_s) = 0;
};

// A valve worked by a program: `command open FLOW` and `command close`, each run as an argv
// (no shell) and waited for; a status other than 0, a signal or a program that cannot be
// started is a ValveError naming the command and what happened. FLOW is written as a plain
// decimal number ("1200", "312.5").
class CommandValve final : public Valve {
  public:
    explicit CommandValve(std::vector<std::string> command);
    void open(double flow_l_h) override;
    void close() override;
    bool close_after_fault(double limit_s) override;

  private:
    void run(std::vector<std::string> args);
    std::vector<std::string> command_;
};

// Runs `argv` (argv[0] found on PATH when it has no directory) with the standard streams of
// this process and waits for it; returns its exit status, or throws ValveError when it could
// not be started or was ended by a signal.
int run_program(const std::vector<std::string>& argv);

// The Windows command line that hands `argv` to a program unchanged (the quoting that the C
// runtime's parsing undoes): exposed for the tests on every system.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace qvt::verify

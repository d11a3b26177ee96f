// The line's valve as the procedure works it: open at a point's flow, close. A bench with a
// relay or a PLC runs a command for it; a bench without asks the operator.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace qvt::verify {

// A valve that could not be worked: the run stops, with this text as the reason.
class ValveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Valve {
  public:
    virtual ~Valve() = default;
    // Returns when the valve is open at about `flow_l_h` (or, for an operator, when they say
    // so). Throws ValveError.
    virtual void open(double flow_l_h) = 0;
    // Returns when the valve is closed. Also called after a stop or a failure, so that the
    // line is never left running. Throws ValveError.
    virtual void close() = 0;
};

// A valve worked by a program: `command open FLOW` and `command close`, each run as an argv
// (no shell) and waited for; a status other than 0, a signal or a program that cannot be
// started is a ValveError naming the command and what happened. FLOW is written as a plain
// decimal number ("1200", "312.5") whatever the locale.
class CommandValve final : public Valve {
  public:
    explicit CommandValve(std::vector<std::string> command);
    void open(double flow_l_h) override;
    void close() override;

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

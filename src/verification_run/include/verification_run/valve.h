// The line's valve as the procedure works it: open at a point's flow, close. A bench with a
// relay or a PLC runs a command for it; a bench without asks the operator.
#pragma once

#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace qvt::verify {

// Why a valve could not be worked, for a program to act on or to put in its own words.
struct ValveFailure {
    enum class Kind {
        cannot_start,  // the program could not be started: system_text says why
        exit_status,   // it ended with a status other than 0: number
        signal,        // it was ended by a signal this side did not send: number
        timed_out,     // it had not finished within limit_s, and was ended
        stopped,       // a stop was requested while it ran, and it was ended
        no_answer,     // the operator did not answer
    };
    Kind kind = Kind::cannot_start;
    std::string action;       // "open" or "close"
    std::string command;      // the command line as run, for people ("/usr/bin/valve open 1800.5")
    int number = 0;           // the exit status, or the signal's number
    double limit_s = 0;       // timed_out: the limit that ran out
    std::string system_text;  // cannot_start: the system's own words
};

// A valve that could not be worked: the run stops, with what() (one line in English) as the
// reason.
class ValveError : public std::runtime_error {
  public:
    explicit ValveError(ValveFailure failure);
    // Known only by its text: Kind::no_answer without an action.
    explicit ValveError(const std::string& text);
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
// (no shell) and waited for at most `timeout_s`, or until `stop` is requested; then the
// program is ended with everything it started. A status other than 0, a signal, a time-out,
// a stop or a program that cannot be started is a ValveError naming the command and what
// happened. FLOW is written as a plain decimal number ("1200", "312.5") whatever the locale.
class CommandValve final : public Valve {
  public:
    explicit CommandValve(std::vector<std::string> command, double timeout_s = 60,
                          std::stop_token stop = {});
    void open(double flow_l_h) override;
    void close() override;
    bool close_after_fault(double limit_s) override;

  private:
    void run(std::vector<std::string> args, double limit_s, std::stop_token stop);
    std::vector<std::string> command_;
    double timeout_s_;
    std::stop_token stop_;
};

// Runs `argv` (argv[0] found on PATH when it has no directory) with the standard streams of
// this process, in a process group (on Windows a job) of its own, and waits for it at most
// `limit_s` or until `stop` is requested; then it is ended with every process of its group
// (SIGTERM, SIGKILL after half a second) or its job. Returns its exit status; throws
// ValveError with `action` when it could not be started, was ended by a signal, ran out of
// time or was stopped.
int run_program(const std::vector<std::string>& argv, const std::string& action, double limit_s,
                std::stop_token stop);

// Ends at once every valve program running now, and all it started (on a second Ctrl+C, as
// the program ends without waiting). Safe from any thread; does nothing on Windows, where the
// programs' job ends them with this process.
void end_valve_programs_now();

// The Windows command line that hands `argv` to a program unchanged (the quoting that the C
// runtime's parsing undoes): exposed for the tests on every system.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace qvt::verify

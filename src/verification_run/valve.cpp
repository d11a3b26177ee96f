#include "verification_run/valve.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <atomic>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include "platform/text_conversion.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;
#endif

#include "platform/os_error.h"

namespace qvt::verify {

namespace {

using Clock = std::chrono::steady_clock;

// How often a running valve command is looked at for its end, a stop and its deadline.
constexpr std::chrono::milliseconds kPoll{20};

// A number as the valve program reads it: the shortest plain decimal form, with a point
// whatever the C locale says (a Russian desktop's would give "1800,5", which a valve program
// refuses).
std::string plain_number(double value) {
    char buf[400];  // the fixed form of the largest double has 309 digits
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (r.ec != std::errc{}) return "nan";
    return std::string(buf, r.ptr);
}

// To the thousandth of a litre per hour, more than any meter shows; whole flows as such.
std::string flow_text(double flow_l_h) {
    const double rounded = std::round(flow_l_h * 1000) / 1000;
    return plain_number(rounded == 0 ? 0.0 : rounded);  // no "-0"
}

std::string command_text(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

std::string failure_text(const ValveFailure& f) {
    const std::string command = "the valve command '" + f.command + "'";
    switch (f.kind) {
        case ValveFailure::Kind::cannot_start:
            if (f.command.empty()) return "cannot run the valve command: " + f.system_text;
            return "cannot run " + command + ": " + f.system_text;
        case ValveFailure::Kind::exit_status:
            return command + " failed: exit status " + std::to_string(f.number);
        case ValveFailure::Kind::signal:
            return command + " was ended by signal " + std::to_string(f.number);
        case ValveFailure::Kind::timed_out:
            return command + " did not finish within " + plain_number(f.limit_s) + " s";
        case ValveFailure::Kind::stopped:
            return command + " was stopped";
        case ValveFailure::Kind::no_answer:
            break;
    }
    if (f.action == "open") return "the valve was not opened: no answer";
    if (f.action == "close") return "the valve was not closed: no answer";
    return "the valve was not worked: no answer";
}

ValveFailure failure(ValveFailure::Kind kind, const std::string& action,
                     const std::vector<std::string>& argv) {
    ValveFailure f;
    f.kind = kind;
    f.action = action;
    f.command = command_text(argv);
    return f;
}

[[noreturn]] void cannot_start(const std::string& action, const std::vector<std::string>& argv,
                               std::string why) {
    ValveFailure f = failure(ValveFailure::Kind::cannot_start, action, argv);
    f.system_text = std::move(why);
    throw ValveError(std::move(f));
}

// The program ran out of time or was stopped, and has been ended.
[[noreturn]] void cut_short(bool stopped, const std::string& action,
                            const std::vector<std::string>& argv, double limit_s) {
    ValveFailure f = failure(stopped ? ValveFailure::Kind::stopped : ValveFailure::Kind::timed_out,
                             action, argv);
    if (!stopped) f.limit_s = limit_s;
    throw ValveError(std::move(f));
}

Clock::time_point deadline_after(double limit_s) {
    // Anything beyond a few years is as good as no limit, and stays within the clock's range.
    const double bounded = limit_s > 0 ? std::min(limit_s, 1e8) : 0.0;
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

#ifdef _WIN32
class Handle {
  public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_ != nullptr) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }

  private:
    HANDLE h_;
};
#else
// The program's own end, when it has come: waitpid without waiting.
bool reaped(pid_t pid, int& status) {
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        // ECHILD: nothing left to reap (SIGCHLD ignored reaps by itself).
        if (errno != EINTR) return true;
    }
}

// Ends every process of the group the program leads and reaps the program. SIGTERM first,
// so that a valve program may still put its relay in a safe state; SIGKILL to whatever is
// left after the grace.
void end_group(pid_t pid) {
    constexpr std::chrono::milliseconds kGrace{500};
    kill(-pid, SIGTERM);
    // One stopped (it read from the terminal outside the foreground group) acts on SIGTERM
    // only once it runs.
    kill(-pid, SIGCONT);
    int status = 0;
    bool leader_gone = false;
    const auto grace_end = Clock::now() + kGrace;
    for (;;) {
        leader_gone = leader_gone || reaped(pid, status);
        if (leader_gone && kill(-pid, 0) != 0 && errno == ESRCH) return;
        if (Clock::now() >= grace_end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid, SIGKILL);
    const auto reap_end = Clock::now() + std::chrono::seconds(2);
    while (!leader_gone && Clock::now() < reap_end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        leader_gone = reaped(pid, status);
    }
    if (!leader_gone) {
        // Held in the kernel (a device that does not let go): a thread of its own waits
        // for it, so that the run does not.
        std::thread([pid] {
            int s = 0;
            while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}
#endif

}  // namespace

ValveError::ValveError(ValveFailure failure)
    : std::runtime_error(failure_text(failure)), failure_(std::move(failure)) {}

ValveError::ValveError(const std::string& text) : std::runtime_error(text) {
    failure_.kind = ValveFailure::Kind::no_answer;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (const char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // The backslashes before a quote are doubled, and the quote escaped.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        // Before the closing quote they are doubled, so that it stays a quote.
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

#ifndef _WIN32
namespace {
// The process group of the valve program running now (0: none), for end_valve_programs_now.
std::atomic<pid_t> running_group{0};
}  // namespace
#endif

void end_valve_programs_now() {
#ifndef _WIN32
    if (const pid_t group = running_group.load(); group > 0) kill(-group, SIGKILL);
#endif
}

int run_program(const std::vector<std::string>& argv, const std::string& action, double limit_s,
                std::stop_token stop) {
    if (argv.empty()) cannot_start(action, argv, "no valve command");
    // Nothing is started only to be ended at once.
    if (stop.stop_requested()) cut_short(true, action, argv, limit_s);
    const Clock::time_point deadline = deadline_after(limit_s);
#ifdef _WIN32
    const auto wide = to_wide(windows_command_line(argv));
    if (!wide) cannot_start(action, argv, "the command is not valid UTF-8");
    std::wstring line = *wide;
    // A job of its own: whatever the program starts is ended with it, on a time-out, a
    // stop, and when this process ends (the job's last handle closes).
    const Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) cannot_start(action, argv, win32_error_text(GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        cannot_start(action, argv, win32_error_text(GetLastError()));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so that nothing it starts escapes it.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &info)) {
        cannot_start(action, argv, win32_error_text(GetLastError()));
    }
    const Handle process(info.hProcess);
    const Handle thread(info.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        const DWORD code = GetLastError();
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), 5000);
        cannot_start(action, argv, win32_error_text(code));
    }
    ResumeThread(thread.get());
    for (;;) {
        const DWORD waited = WaitForSingleObject(process.get(), static_cast<DWORD>(kPoll.count()));
        if (waited == WAIT_OBJECT_0) break;
        const bool stopped = stop.stop_requested();
        if (waited == WAIT_FAILED || stopped || Clock::now() >= deadline) {
            const DWORD code = GetLastError();
            TerminateJobObject(job.get(), 1);
            WaitForSingleObject(process.get(), 5000);
            if (waited == WAIT_FAILED) {
                cannot_start(action, argv, "cannot wait for it: " + win32_error_text(code));
            }
            cut_short(stopped, action, argv, limit_s);
        }
    }
    DWORD status = 1;
    GetExitCodeProcess(process.get(), &status);
    return static_cast<int>(status);
#else
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    // The program starts as from a shell: no signal blocked (a tool blocks its stop signals
    // for a thread of their own) and SIGPIPE at its default (a tool ignores it). It leads a
    // process group of its own, so that whatever it starts can be ended with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args.front(), nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) cannot_start(action, argv, errno_text(rc));
    running_group.store(pid);
    struct Forget {
        ~Forget() { running_group.store(0); }
    } forget;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            const int error = errno;
            end_group(pid);
            cannot_start(action, argv, "cannot wait for it: " + errno_text(error));
        }
        const bool stopped = stop.stop_requested();
        const Clock::time_point now = Clock::now();
        if (stopped || now >= deadline) {
            end_group(pid);
            cut_short(stopped, action, argv, limit_s);
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
    }
    if (WIFSIGNALED(status)) {
        ValveFailure f = failure(ValveFailure::Kind::signal, action, argv);
        f.number = WTERMSIG(status);
        throw ValveError(std::move(f));
    }
    return WEXITSTATUS(status);
#endif
}

CommandValve::CommandValve(std::vector<std::string> command, double timeout_s, std::stop_token stop)
    : command_(std::move(command)), timeout_s_(timeout_s), stop_(std::move(stop)) {}

void CommandValve::run(std::vector<std::string> args, double limit_s, std::stop_token stop) {
    const std::string action = args.front();
    if (command_.empty()) cannot_start(action, {}, "no valve command");
    std::vector<std::string> argv = command_;
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = run_program(argv, action, limit_s, std::move(stop));
    if (status != 0) {
        ValveFailure f = failure(ValveFailure::Kind::exit_status, action, argv);
        f.number = status;
        throw ValveError(std::move(f));
    }
}

void CommandValve::open(double flow_l_h) {
    run({"open", flow_text(flow_l_h)}, timeout_s_, stop_);
}

void CommandValve::close() {
    run({"close"}, timeout_s_, stop_);
}

bool CommandValve::close_after_fault(double limit_s) {
    try {
        // A stop of its own that never comes: after a stop, the valve is closed all the same.
        run({"close"}, limit_s, {});
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qvt::verify

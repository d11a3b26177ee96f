#include "verification_run/valve.h"

#include <charconv>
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
#include <cstring>

extern char** environ;
#endif

#include "platform/os_error.h"

namespace qvt::verify {

namespace {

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

}  // namespace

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

int run_program(const std::vector<std::string>& argv) {
    if (argv.empty()) throw ValveError("no valve command");
#ifdef _WIN32
    const auto wide = to_wide(windows_command_line(argv));
    if (!wide) throw ValveError("the valve command is not valid UTF-8");
    std::wstring line = *wide;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        const DWORD code = GetLastError();
        throw ValveError("cannot run " + argv.front() + ": " + win32_error_text(code));
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(info.hProcess, &status);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<int>(status);
#else
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    // The program starts as from a shell: no signal blocked (a tool blocks its stop signals
    // for a thread of their own) and SIGPIPE at its default (a tool ignores it).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args.front(), nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        throw ValveError("cannot run " + argv.front() + ": " + errno_text(rc));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw ValveError("cannot wait for " + argv.front() + ": " + errno_text(errno));
        }
    }
    if (WIFSIGNALED(status)) {
        throw ValveError("'" + command_text(argv) + "' was ended by signal " +
                         std::to_string(WTERMSIG(status)));
    }
    return WEXITSTATUS(status);
#endif
}

CommandValve::CommandValve(std::vector<std::string> command) : command_(std::move(command)) {}

void CommandValve::run(std::vector<std::string> args) {
    std::vector<std::string> argv = command_;
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = run_program(argv);
    if (status != 0) {
        throw ValveError("the valve command '" + command_text(argv) + "' failed: exit status " +
                         std::to_string(status));
    }
}

void CommandValve::open(double flow_l_h) {
    run({"open", flow_text(flow_l_h)});
}

void CommandValve::close() {
    run({"close"});
}

}  // namespace qvt::verify

#include "verification_run/valve.h"

#include <cmath>
#include <cstdio>
#include <string>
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

std::string flow_text(double flow_l_h) {
    char buf[64];
    // Whole litres per hour as such, else to the 0.1 l/h the meters show.
    if (std::abs(flow_l_h - std::round(flow_l_h)) < 1e-9) {
        std::snprintf(buf, sizeof buf, "%.0f", flow_l_h);
    } else {
        std::snprintf(buf, sizeof buf, "%.3f", flow_l_h);
        std::string s = buf;
        while (!s.empty() && s.back() == '0') s.pop_back();
        return s;
    }
    return buf;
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

bool CommandValve::close_after_fault(double) {
    try {
        run({"close"});
        return true;
    } catch (const ValveError&) {
        return false;
    }
}

}  // namespace qvt::verify

// The valve command: its argv reaches the program unchanged (on Windows through the quoting
// of its command line) whatever the locale, a failure says which command and what happened,
// and a command that hangs is ended with everything it started, on its time limit or a stop,
// against real programs (shell scripts; on Windows valve_test_program.exe).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "verification_run/operator.h"
#include "verification_run/valve.h"

namespace qvt::verify {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kind = ValveFailure::Kind;

// Under wine a process takes a while to start: the limits leave room for the program to
// have started its child before they run out.
#ifdef _WIN32
constexpr double kHangLimitS = 3;
constexpr const char* kHangLimitText = "3";
#else
constexpr double kHangLimitS = 1;
constexpr const char* kHangLimitText = "1";
#endif

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for `done` to hold, at most `limit_s`; whether it did.
template <typename Done>
bool within(double limit_s, Done done) {
    const auto start = Clock::now();
    while (!done()) {
        if (seconds_since(start) > limit_s) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

#ifdef _WIN32
bool running(unsigned long pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return false;
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

void end_if_running(unsigned long pid) {
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
}

fs::path test_program() {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(std::wstring(self, length)).parent_path() / "valve_test_program.exe";
}
#else
// A zombie counts as ended: whoever reaps the orphans may take their time.
bool running(unsigned long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
    const char state = text[name_end + 2];
    return state != 'Z' && state != 'X';
}

// With its group: a program that leads one takes what it started with it.
void end_if_running(unsigned long pid) {
    if (!running(pid)) return;
    kill(-static_cast<pid_t>(pid), SIGKILL);
    kill(static_cast<pid_t>(pid), SIGKILL);
}

void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}
#endif

// A valve program that hangs, with a child of its own; once both run, `pids` holds the
// program's process id and the child's.
struct Hanging {
    std::vector<std::string> command;
    fs::path pids;
};

// Each test gets a folder of its own; one that failed ends what its programs left running.
class ValveCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qvt-valve-test-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        for (const fs::path& file : HasFailure() ? pid_files_ : std::vector<fs::path>{}) {
            std::istringstream in(file_text(file));
            unsigned long pid = 0;
            while (in >> pid) end_if_running(pid);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A valve program that appends its arguments to `log` and exits with `status`; its
    // command has an argument of its own with a space in it.
    std::vector<std::string> logging(const fs::path& log, int status) {
#ifdef _WIN32
        return {test_program().string(), "log", log.string(), std::to_string(status), "a b"};
#else
        const fs::path script = dir_ / (log.filename().string() + ".sh");
        write_script(
            script, "echo \"$@\" >> '" + log.string() + "'\nexit " + std::to_string(status) + "\n");
        return {script.string(), "a b"};
#endif
    }

    // POSIX: with `ignores_sigterm`, the program and its child ignore SIGTERM.
    Hanging hanging(const std::string& name, bool ignores_sigterm = false) {
        Hanging h;
        h.pids = dir_ / (name + ".pids");
        pid_files_.push_back(h.pids);
#ifdef _WIN32
        (void)ignores_sigterm;
        h.command = {test_program().string(), "hang", h.pids.string()};
#else
        const fs::path script = dir_ / (name + ".sh");
        write_script(script, std::string(ignores_sigterm ? "trap '' TERM\n" : "") +
                                 "sleep 1000 &\necho $$ $! > '" + h.pids.string() + ".part'\nmv '" +
                                 h.pids.string() + ".part' '" + h.pids.string() +
                                 "'\nexec sleep 1000\n");
        h.command = {script.string()};
#endif
        return h;
    }

    fs::path dir_;
    std::vector<fs::path> pid_files_;
};

// The program and its child, as the program wrote them; the program's own end checked too.
void expect_ended(const Hanging& h) {
    std::istringstream in(file_text(h.pids));
    unsigned long program = 0;
    unsigned long child = 0;
    ASSERT_TRUE(in >> program >> child) << "the program had not started its child";
    EXPECT_TRUE(within(2, [&] { return !running(child); })) << "its child " << child << " runs on";
    EXPECT_FALSE(running(program));
#ifndef _WIN32
    int status = 0;
    errno = 0;
    EXPECT_EQ(waitpid(static_cast<pid_t>(program), &status, WNOHANG), -1) << "not reaped";
    EXPECT_EQ(errno, ECHILD);
#endif
}

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

struct Thrown {
    ValveFailure failure;
    std::string text;  // what()
};

Thrown thrown_by(const std::function<void()>& work) {
    try {
        work();
    } catch (const ValveError& e) {
        return {e.failure(), e.what()};
    }
    ADD_FAILURE() << "no ValveError";
    return {};
}

TEST(Valve, WindowsCommandLinesQuoteWhatTheRuntimeWouldSplitOrUnescape) {
    struct Case {
        std::vector<std::string> argv;
        const char* line;
    };
    const Case cases[] = {
        {{"valve.exe", "open", "1200"}, "valve.exe open 1200"},
        {{"C:\\Program Files\\relay.exe", "close"}, "\"C:\\Program Files\\relay.exe\" close"},
        {{"a", ""}, "a \"\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"dir with\\ends\\"}, "\"dir with\\ends\\\\\""},
        {{"x\\\\\"y"}, "\"x\\\\\\\\\\\"y\""},
        {{"plain\\path\\"}, "plain\\path\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_command_line(c.argv), c.line);
    }
}

TEST_F(ValveCommand, GetsOpenWithTheFlowInPlainDecimalsAndClose) {
    const fs::path log = dir_ / "log";
    CommandValve valve(logging(log, 0), 30);
    const std::pair<double, const char*> flows[] = {
        {1200, "1200"},     {312.5, "312.5"},
        {1800.5, "1800.5"}, {0.1, "0.1"},
        {2.0 / 3, "0.667"}, {2.0004, "2"},
        {1e6, "1000000"},   {12.3456, "12.346"},
        {0.0004, "0"},      {99999.999, "99999.999"},
    };
    std::string expected;
    for (const auto& [flow, text] : flows) {
        valve.open(flow);
        expected += std::string("a b open ") + text + "\n";
    }
    valve.close();
    EXPECT_EQ(file_text(log), expected + "a b close\n");
}

#ifndef _WIN32
// Qt sets the C locale from the desktop's; a Russian one writes "1800,5" with printf.
TEST_F(ValveCommand, TheFlowKeepsItsPointUnderADecimalCommaLocale) {
    const std::string saved_locale = std::setlocale(LC_ALL, nullptr);
    const char* saved_path = std::getenv("LOCPATH");
    const std::optional<std::string> saved_locpath =
        saved_path ? std::optional<std::string>(saved_path) : std::nullopt;
    const auto restore = [&] {
        std::setlocale(LC_ALL, saved_locale.c_str());
        if (saved_locpath) {
            setenv("LOCPATH", saved_locpath->c_str(), 1);
        } else {
            unsetenv("LOCPATH");
        }
    };
    const std::string locale_dir = QVT_TEST_LOCALE_DIR;
    const std::string unavailable = file_text(locale_dir + "/unavailable.txt");
    if (!unavailable.empty()) {
        GTEST_SKIP() << "no ru_RU.UTF-8 to test under: " << unavailable;
    }
    setenv("LOCPATH", locale_dir.c_str(), 1);
    if (std::setlocale(LC_ALL, "ru_RU.UTF-8") == nullptr) {
        restore();
        GTEST_SKIP() << "no ru_RU.UTF-8 in " << locale_dir
                     << ": run the tests with ctest, whose make_translated_locale step makes it "
                        "(tests/make-test-locale.sh; needs the Debian package locales)";
    }
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.1f", 1800.5);
    const std::string printed_text = printed;

    const fs::path log = dir_ / "log";
    CommandValve valve(logging(log, 0), 30);
    std::string failure;
    try {
        valve.open(1800.5);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    restore();
    ASSERT_EQ(printed_text, "1800,5") << "the locale gives no decimal comma";
    EXPECT_EQ(failure, "");
    EXPECT_EQ(file_text(log), "a b open 1800.5\n");
}
#endif

TEST_F(ValveCommand, FailuresSayWhatHappenedAsDataAndInOneLine) {
    const std::vector<std::string> failing = logging(dir_ / "log", 3);
    Thrown t = thrown_by([&] { CommandValve(failing).open(5.5); });
    EXPECT_EQ(t.failure.kind, Kind::exit_status);
    EXPECT_EQ(t.failure.action, "open");
    EXPECT_EQ(t.failure.command, joined(failing) + " open 5.5");
    EXPECT_EQ(t.failure.number, 3);
    EXPECT_EQ(t.text, "the valve command '" + joined(failing) + " open 5.5' failed: exit status 3");
    EXPECT_EQ(thrown_by([&] { CommandValve(failing).close(); }).failure.action, "close");

    const std::string missing = (dir_ / "no-such-valve").string();
    t = thrown_by([&] { CommandValve({missing}).open(1); });
    EXPECT_EQ(t.failure.kind, Kind::cannot_start);
    EXPECT_EQ(t.failure.action, "open");
    EXPECT_EQ(t.failure.command, missing + " open 1");
    EXPECT_NE(t.failure.system_text, "");
    EXPECT_EQ(t.text,
              "cannot run the valve command '" + missing + " open 1': " + t.failure.system_text);
#ifndef _WIN32
    EXPECT_EQ(t.failure.system_text, "No such file or directory");

    const fs::path plain_file = dir_ / "not-a-program";
    std::ofstream(plain_file) << "open\n";
    t = thrown_by([&] { CommandValve({plain_file.string()}).close(); });
    EXPECT_EQ(t.failure.kind, Kind::cannot_start);
    EXPECT_EQ(t.failure.system_text, "Permission denied");

    const fs::path killed = dir_ / "killed.sh";
    write_script(killed, "kill -USR1 $$\nsleep 10\n");
    t = thrown_by([&] { CommandValve({killed.string()}).close(); });
    EXPECT_EQ(t.failure.kind, Kind::signal);
    EXPECT_EQ(t.failure.number, SIGUSR1);
    EXPECT_EQ(t.text, "the valve command '" + killed.string() + " close' was ended by signal " +
                          std::to_string(SIGUSR1));
#endif
}

// The time limit and a stop end the program and its child; nothing else ends a run that
// waits for them.
TEST_F(ValveCommand, AHangingCommandIsEndedWithWhatItStartedOnItsLimitOrAStop) {
    struct Case {
        const char* what;
        bool stop;
        bool ignores_sigterm;
    };
    std::vector<Case> cases = {{"limit", false, false}, {"stop", true, false}};
#ifndef _WIN32
    // Still ended: SIGKILL after the grace.
    cases.push_back({"limit_sigterm_ignored", false, true});
    cases.push_back({"stop_sigterm_ignored", true, true});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Hanging h = hanging(c.what, c.ignores_sigterm);
        std::stop_source stop;
        // With a stop, the limit is out of reach: only the stop can end it.
        const double limit_s = c.stop ? 120 : kHangLimitS;
        CommandValve valve(h.command, limit_s, stop.get_token());
        std::optional<Clock::time_point> stopped_at;
        std::jthread stopper;
        if (c.stop) {
            stopper = std::jthread([&] {
                within(60, [&] { return fs::exists(h.pids); });
                stopped_at = Clock::now();
                stop.request_stop();
            });
        }
        const auto start = Clock::now();
        const Thrown t = thrown_by([&] { valve.open(1200); });
        const ValveFailure& f = t.failure;
        const double took_s = seconds_since(start);
        if (stopper.joinable()) stopper.join();

        EXPECT_EQ(f.kind, c.stop ? Kind::stopped : Kind::timed_out);
        EXPECT_EQ(f.action, "open");
        EXPECT_EQ(f.command, joined(h.command) + " open 1200");
        if (c.stop) {
            ASSERT_TRUE(stopped_at);
            EXPECT_LT(seconds_since(*stopped_at), 1.5);
            EXPECT_EQ(t.text, "the valve command '" + f.command + "' was stopped");
        } else {
            EXPECT_DOUBLE_EQ(f.limit_s, limit_s);
            EXPECT_GE(took_s, limit_s);
            EXPECT_LT(took_s, limit_s + 2);
            EXPECT_EQ(t.text, "the valve command '" + f.command + "' did not finish within " +
                                  kHangLimitText + " s");
        }
        expect_ended(h);
    }
}

TEST_F(ValveCommand, AfterAFaultItClosesWhateverTheStopSaysWithinItsOwnLimit) {
    const fs::path log = dir_ / "log";
    std::stop_source stop;
    stop.request_stop();
    CommandValve stopped(logging(log, 0), 30, stop.get_token());
    // Nothing is started only to be ended.
    EXPECT_EQ(thrown_by([&] { stopped.open(1200); }).failure.kind, Kind::stopped);
    EXPECT_EQ(file_text(log), "");
    EXPECT_TRUE(stopped.close_after_fault(30));
    EXPECT_EQ(file_text(log), "a b close\n");

    EXPECT_FALSE(CommandValve(logging(dir_ / "failing-log", 3)).close_after_fault(30));
    EXPECT_FALSE(CommandValve({(dir_ / "no-such-valve").string()}).close_after_fault(30));

    const Hanging h = hanging("close");
    const auto start = Clock::now();
    EXPECT_FALSE(CommandValve(h.command, 600).close_after_fault(kHangLimitS));
    EXPECT_LT(seconds_since(start), kHangLimitS + 2);
    expect_ended(h);
}

// An operator who does not answer is Kind::no_answer; after a fault they are told to close
// the valve, and nobody waits for them.
TEST(Valve, TheOperatorsSilenceIsNoAnswerAndAfterAFaultTheyAreOnlyTold) {
    struct Silent final : Operator {
        std::vector<bool> close_asked_with_stop;
        bool ask_open(double, std::stop_token) override { return false; }
        bool ask_close(std::stop_token stop) override {
            close_asked_with_stop.push_back(stop.stop_requested());
            return false;
        }
        std::optional<double> ask_reference_volume(int, double, std::stop_token) override {
            return std::nullopt;
        }
        std::optional<std::string> ask_serial(int, const std::string&, std::stop_token) override {
            return std::nullopt;
        }
        void progress(const Progress&) override {}
        void fault(const Reason&) override {}
    } person;
    std::stop_source run;
    OperatorValve valve(person, run.get_token());
    for (const auto& [action, text] : {std::pair{"open", "the valve was not opened: no answer"},
                                       std::pair{"close", "the valve was not closed: no answer"}}) {
        const Thrown t = thrown_by([&] {
            if (std::string(action) == "open") {
                valve.open(1200);
            } else {
                valve.close();
            }
        });
        EXPECT_EQ(t.failure.kind, Kind::no_answer);
        EXPECT_EQ(t.failure.action, action);
        EXPECT_EQ(t.text, text);
    }
    EXPECT_FALSE(valve.close_after_fault(5));
    EXPECT_EQ(person.close_asked_with_stop, (std::vector<bool>{false, true}));

    // A reason known only as a sentence.
    const ValveError typed("no reference volume was typed");
    EXPECT_EQ(std::string(typed.what()), "no reference volume was typed");
    EXPECT_EQ(typed.failure().kind, Kind::no_answer);
    EXPECT_EQ(typed.failure().action, "");
}

}  // namespace
}  // namespace qvt::verify

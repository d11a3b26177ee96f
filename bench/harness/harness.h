// What the in-process benchmark modes share: a working directory of their own, the real
// application object on a QApplication, meter-sim as a child process, presses of the real
// buttons, clocks, and figures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "app/mirtavex_protocol_app.h"

class QPushButton;

namespace qvt::bench {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t);
double ms_between(Clock::time_point from, Clock::time_point to);

// The moment the last write() of the port returned on the GUI thread (see write_hook.cpp).
Clock::time_point last_port_write_return();
std::uint64_t port_writes();
// The moment the last reader task, awake after its reply window, asked what is waiting.
Clock::time_point last_reader_wake();

// Command-line options of a mode: --name value pairs and flags.
struct Options {
    std::vector<std::string> args;
    std::string get(const std::string& name, const std::string& fallback) const;
    long number(const std::string& name, long fallback) const;
    double real(const std::string& name, double fallback) const;
    bool flag(const std::string& name) const;
};

// Sorted samples; percentiles by nearest rank.
struct Stats {
    std::vector<double> sorted;
    explicit Stats(std::vector<double> samples);
    double pct(double p) const;
    double median() const { return pct(50); }
    double max() const { return sorted.empty() ? 0 : sorted.back(); }
    std::string summary(const char* unit = "ms") const;  // n, median, p90, p99, max
};

// A figure line that scripts and the README pick up: "FIGURE name value unit".
void figure(const std::string& name, double value, const std::string& unit);
// A check: prints "CHECK ok|FAIL text" and remembers a failure.
bool check(bool ok, const std::string& text);
int failures();

// meter-sim as a child process; its first line of standard output is the terminal's path.
class MeterSim {
  public:
    explicit MeterSim(std::vector<std::string> args);
    ~MeterSim();
    MeterSim(const MeterSim&) = delete;
    MeterSim& operator=(const MeterSim&) = delete;
    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }
    void kill_hard();            // SIGKILL, as a crash or a pulled cable would
    static std::string program;  // set from --meter-sim or found next to this program

  private:
    pid_t pid_ = -1;
    std::string path_;
};

// A temporary working directory (the log file goes to its "logs"), left on exit.
class WorkDir {
  public:
    WorkDir();
    ~WorkDir();
    const std::filesystem::path& path() const { return dir_; }

  private:
    std::filesystem::path previous_;
    std::filesystem::path dir_;
};

// The application object with its window, as main() makes it, in the working directory.
class Session {
  public:
    Session();
    ~Session();
    MIRTAVEXProtocolApp& app() { return *app_; }
    QWidget* root() { return root_.get(); }
    // Types the port's path and presses the connect button; false (and the dialog's text
    // on stderr) when the connection was refused.
    bool connect_to(const std::string& port);
    // Presses the connect button (either way); the text of any dialog it opened.
    std::vector<std::string> press_connect();
    QPushButton* service_button(std::uint8_t service) const;
    void press(std::uint8_t service);
    std::string log_text() const;
    // Ends the application object and its window (the order of main's end).
    void close();

  private:
    std::unique_ptr<QWidget> root_;
    std::unique_ptr<MIRTAVEXProtocolApp> app_;
};

// Runs the event loop until `done` holds or `limit` passes; true when it holds.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
void run_for(std::chrono::milliseconds time);

// The process: threads, open descriptors, resident memory, heap in use, CPU time.
int thread_count();
int fd_count();
long rss_kb();
long heap_in_use_bytes();
double cpu_ms();

// Counts of a log file's entries by kind (see robustness.cpp for what each means).
struct LogCounts {
    long requests = 0;       // "PC -> ZV:" raw lines
    long send_failures = 0;  // "Ошибка отправки: ..."
    long received = 0;       // "ZV -> PC:" raw lines
    long timeouts = 0;       // "Ответ не получен (таймаут)"
    long not_open = 0;       // "Порт не открыт"
    long read_errors = 0;  // "Ошибка чтения из порта: ..." and "Ошибка чтения: ..."
    long malformed = 0;  // lines that are neither an entry nor a continuation line
    long outcomes() const { return received + timeouts + not_open + read_errors; }
};
// `header_lines`: 3 for a file the program created, 0 for one created anew by an entry.
LogCounts count_log(const std::string& text, int header_lines = 3);

void print_machine();

}  // namespace qvt::bench

/*
 * Gives the measuring modes their common ground: time stamps taken inside system calls, a
 * simulated meter in a child process, the application driven through its own widgets, and readings
 * of the process itself. A mode usually creates a WorkDir, then a MeterSim, then a Session, and
 * connects the session to the simulator's path. Presses are real button clicks, and run_until and
 * run_for keep the event loop turning while replies arrive. The wrapped write and ioctl leave
 * their times in atomics, which the modes read back as time points. Results leave through figure
 * and check, and the failure count behind check decides a mode's exit code.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "protocol/service_table.h"

extern char** environ;

// Every write() of this program's own object files and static libraries comes here; of
// these only the port's write_all runs while a mode measures, on the GUI thread.
namespace {
// The time and the count belong together: the count tells whether a press wrote at all, the time
// tells when the last write returned.
std::atomic<std::int64_t> g_last_write_ns{0};
std::atomic<std::uint64_t> g_writes{0};
}  // namespace

// These names follow the linker's --wrap option: calls to write in the objects linked with it land
// in __wrap_write, and __real_write reaches the C library. Calls made inside shared libraries such
// as Qt do not pass here.
extern "C" ssize_t __real_write(int fd, const void* buf, size_t count);
extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count) {
    // The stamp is taken after the call, so it marks the return of the write. When the write fails
    // nothing else runs before the return, and errno reaches the caller unchanged.
    const ssize_t n = __real_write(fd, buf, count);
    if (n > 0) {
        g_last_write_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  qvt::bench::Clock::now().time_since_epoch())
                                  .count());
        // Raised after the time is stored, so whoever sees the new count also finds a time at
        // least as new.
        g_writes.fetch_add(1);
    }
    return n;
}

// The reader task asks the driver how much is waiting (FIONREAD) right before it reads:
// the moment it woke from the reply window.
namespace {
// Atomic because the reader task stores it while the GUI thread reads it.
std::atomic<std::int64_t> g_last_ioctl_ns{0};
}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" int __wrap_ioctl(int fd, unsigned long request, void* arg) {
    // Stamped before the call, so the time spent in the driver is not included. Every ioctl
    // request sets it, not just FIONREAD.
    g_last_ioctl_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              qvt::bench::Clock::now().time_since_epoch())
                              .count());
    return __real_ioctl(fd, request, arg);
}

namespace qvt::bench {

namespace {
// A plain int, so check() must be called from one thread.
int g_failures = 0;
}

// Rebuilds a time point from the nanoseconds since the clock's epoch. Before the first ioctl this
// is the epoch itself, the same value the modes use for "not seen yet".
Clock::time_point last_reader_wake() {
    return Clock::time_point(std::chrono::nanoseconds(g_last_ioctl_ns.load()));
}

double ms_since(Clock::time_point t) {
    return ms_between(t, Clock::now());
}
// Keeps the fraction: 1,500 microseconds give 1.5. The result is negative when to lies before
// from.
double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

Clock::time_point last_port_write_return() {
    return Clock::time_point(std::chrono::nanoseconds(g_last_write_ns.load()));
}
std::uint64_t port_writes() {
    return g_writes.load();
}

std::string Options::get(const std::string& name, const std::string& fallback) const {
    // The first match wins. The bound i + 1 leaves out a name in last place, which has no value
    // after it, so the fallback is returned for it.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--" + name) return args[i + 1];
    return fallback;
}
long Options::number(const std::string& name, long fallback) const {
    const std::string v = get(name, "");
    // An absent or empty value gives the fallback. Text that does not begin with a number makes
    // std::stol throw.
    return v.empty() ? fallback : std::stol(v);
}
double Options::real(const std::string& name, double fallback) const {
    const std::string v = get(name, "");
    return v.empty() ? fallback : std::stod(v);
}
bool Options::flag(const std::string& name) const {
    return std::find(args.begin(), args.end(), "--" + name) != args.end();
}

// pct() picks by position, so the samples have to be sorted here, once for all later calls.
Stats::Stats(std::vector<double> samples) : sorted(std::move(samples)) {
    std::sort(sorted.begin(), sorted.end());
}
double Stats::pct(double p) const {
    if (sorted.empty()) return 0;
    // The nearest rank, so the result is a value that was really measured. With 10 samples p90 has
    // rank 9 and index 8; p99 gives 9.9, rounded up to rank 10, which is the largest sample.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * sorted.size()));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}
std::string Stats::summary(const char* unit) const {
    char text[200];
    std::snprintf(text, sizeof text, "n=%zu median=%.3f p90=%.3f p99=%.3f max=%.3f %s",
                  sorted.size(), median(), pct(90), pct(99), max(), unit);
    return text;
}

void figure(const std::string& name, double value, const std::string& unit) {
    // The fixed first word lets these lines be picked out of the other output, and the flush gets
    // each one out even if the program dies later.
    std::printf("FIGURE %s %.3f %s\n", name.c_str(), value, unit.c_str());
    std::fflush(stdout);
}

// A failure is counted and does not stop the run; the result is returned so that a caller can
// leave when going on makes no sense.
bool check(bool ok, const std::string& text) {
    std::printf("CHECK %s %s\n", ok ? "ok  " : "FAIL", text.c_str());
    std::fflush(stdout);
    if (!ok) ++g_failures;
    return ok;
}
int failures() {
    return g_failures;
}

// Must be set before a MeterSim is constructed: it is the path that execv starts.
std::string MeterSim::program;

MeterSim::MeterSim(std::vector<std::string> args) {
    int out[2];
    // Close-on-exec shuts both pipe ends in the started program. The copy that dup2 puts on
    // standard output does not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, so all must be complete before this loop and stay
    // unchanged until execv. Building the list before the fork also spares the child any memory
    // allocation.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool verbose = std::getenv("QVT_BENCH_SIM_STDERR") != nullptr;
    pid_ = ::fork();
    if (pid_ == 0) {
        // Ends with this program, even when it crashes; speaks only its terminal's path.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], STDOUT_FILENO);
        if (!verbose) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + program);
    }
    // Reads byte by byte up to the first line break and blocks until then. The parent has closed
    // its writing end, so a child that cannot start ends the pipe, the path stays empty and the
    // test below throws.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') path_ += c;
    ::close(out[0]);  // meter-sim writes nothing more to standard output
    if (path_.empty()) throw std::runtime_error("meter-sim printed no terminal path");
}

MeterSim::~MeterSim() {
    // The id is -1 after kill_hard(), and kill() with -1 would signal every process this user may
    // signal. waitpid collects the child, so no zombie is left behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// SIGKILL cannot be caught, so the simulator gets no chance to tidy up, as when a device vanishes.
// Clearing pid_ leaves the destructor nothing to do.
void MeterSim::kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

WorkDir::WorkDir() {
    previous_ = std::filesystem::current_path();
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/qvt-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::current_path(dir_);
}

WorkDir::~WorkDir() {
    // Leaves the directory before it is removed. The current directory belongs to the whole
    // process, so nested WorkDirs must end in reverse order.
    std::filesystem::current_path(previous_);
    if (std::getenv("QVT_BENCH_KEEP") == nullptr) {
        // The overload with an error code does not throw on a file system error, which matters in
        // a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    } else {
        std::printf("kept working directory %s\n", dir_.c_str());
    }
}

Session::Session() {
    // The application gets a plain pointer to root_, so the window is made first, and close()
    // destroys the application before the window.
    root_ = std::make_unique<QWidget>();
    app_ = std::make_unique<MIRTAVEXProtocolApp>(root_.get());
}

Session::~Session() {
    close();
}

// Resetting an empty pointer does nothing, so a mode may close early and the destructor may call
// this again.
void Session::close() {
    app_.reset();
    root_.reset();
}

// A message box shown by the click runs its own event loop and would hold click() until somebody
// answers. The timer fires inside that loop, notes the text and accepts the box. An empty result
// means that no box was closed.
std::vector<std::string> Session::press_connect() {
    std::vector<std::string> texts;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&texts] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            texts.push_back(box->text().toStdString());
            box->accept();
        }
    });
    closer.start(5);
    app_->connect_button()->click();
    return texts;
}

bool Session::connect_to(const std::string& port) {
    // The path is typed into the selector as text, so the simulator's terminal need not be among
    // the listed ports.
    app_->port_selector()->setEditText(QString::fromStdString(port));
    for (const std::string& text : press_connect())
        std::fprintf(stderr, "dialog: %s\n", text.c_str());
    return app_->connected();
}

QPushButton* Session::service_button(std::uint8_t service) const {
    for (const ServiceInfo& s : services) {
        if (s.number != service) continue;
        // The length is passed along, so the label does not have to end with a zero byte.
        const QString label = QString::fromUtf8(s.label.data(), static_cast<int>(s.label.size()));
        for (auto* button : root_->findChildren<QPushButton*>())
            if (button->text() == label) return button;
    }
    // A missing button is an error in the bench or its table, not a measured result, so it throws
    // instead of going through check().
    throw std::logic_error("no button for service " + std::to_string(service));
}

void Session::press(std::uint8_t service) {
    service_button(service)->click();
}

// Reads the file anew at each call. A file that cannot be opened gives an empty string.
std::string Session::log_text() const {
    std::ifstream in(app_->log_file_path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    // Remembers that a poll saw the condition hold, so the result stays true even if the condition
    // has changed again by the time the loop ends.
    bool held = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) {
            held = true;
            loop.quit();
        }
    });
    // With the loop as context object, a timeout still pending when the condition holds early is
    // dropped together with the loop and cannot reach a dead object.
    QTimer::singleShot(limit, &loop, [&loop] { loop.quit(); });
    poll.start(10);
    loop.exec();
    // The second test catches a condition that came true between the last poll and the limit.
    return held || done();
}

// Unlike a sleep, this lets timers, paints and replies go on during the wait.
void run_for(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, [&loop] { loop.quit(); });
    loop.exec();
}

namespace {
int entries_in(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}
}  // namespace

int thread_count() {
    return entries_in("/proc/self/task");
}
int fd_count() {
    return entries_in("/proc/self/fd") - 1;
}  // less the one opendir holds

long rss_kb() {
    std::ifstream status("/proc/self/status");
    // The prefix is 6 characters long; strtol skips the blanks after it and stops before the unit.
    // Without such a line the result is -1.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long heap_in_use_bytes() {
    const struct mallinfo2 info = ::mallinfo2();
    // uordblks leaves out the large blocks that malloc takes straight from mmap; hblkhd adds them.
    return static_cast<long>(info.uordblks + info.hblkhd);
}

double cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Both parts become milliseconds: 2 s and 500,000 microseconds give 2500. User and system time
    // of all threads are summed.
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

LogCounts count_log(const std::string& text, int header_lines) {
    LogCounts counts;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool after_empty_entry = false;
    auto is_stamp = [](const std::string& l) {
        // "[YYYY-MM-DD HH:MM:SS] "
        if (l.size() < 22 || l[0] != '[' || l[20] != ']' || l[21] != ' ') return false;
        for (int i : {1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19})
            if (l[i] < '0' || l[i] > '9') return false;
        // The stamp takes up positions 0 to 21, so the message begins at position 22, where substr
        // cuts it below.
        return l[5] == '-' && l[8] == '-' && l[11] == ' ' && l[14] == ':' && l[17] == ':';
    };
    const bool ends_with_break = text.empty() || text.back() == '\n';
    while (std::getline(in, line)) {
        ++number;
        if (number <= header_lines) continue;
        if (!is_stamp(line)) {
            // A message that begins with a line break continues on the next line.
            if (!(after_empty_entry && line.rfind("--- Отправка запроса сервиса ", 0) == 0))
                ++counts.malformed;
            after_empty_entry = false;
            continue;
        }
        const std::string message = line.substr(22);
        // An entry with nothing after its stamp may be a message that starts with a line break;
        // only right after such an entry is an unstamped request heading accepted.
        after_empty_entry = message.empty();
        if (message.rfind("PC -> ZV:", 0) == 0)
            ++counts.requests;
        else if (message.rfind("Ошибка отправки: ", 0) == 0)
            ++counts.send_failures;
        else if (message.rfind("ZV -> PC:", 0) == 0)
            ++counts.received;
        else if (message == "Ответ не получен (таймаут)")
            ++counts.timeouts;
        else if (message == "Порт не открыт")
            ++counts.not_open;
        else if (message.rfind("Ошибка чтения", 0) == 0)
            ++counts.read_errors;
    }
    // getline also returns a last line without a break, so such an entry may be counted by its
    // kind above and as malformed here.
    if (!ends_with_break) ++counts.malformed;  // a torn last entry
    return counts;
}

void print_machine() {
    utsname u{};
    ::uname(&u);
    std::string model = "?";
    std::ifstream cpu("/proc/cpuinfo");
    for (std::string line; std::getline(cpu, line);)
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the blank after it. The first processor's entry is enough, so
            // the loop ends here.
            model = line.substr(line.find(':') + 2);
            break;
        }
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("machine: nproc=%u cpu=\"%s\" kernel=%s qt=%s platform=%s build=%s\n",
                std::thread::hardware_concurrency(), model.c_str(), u.release, qVersion(),
                qPrintable(QGuiApplication::platformName()), QVT_BENCH_BUILD);
    std::printf("load average: %s\n", load.c_str());
    std::fflush(stdout);
}

}  // namespace qvt::bench

// meter-sim: the virtual metering device on a pseudo-terminal, for trying the tool and for
// end-to-end tests without hardware. One thread, one poll loop: requests are read as they
// come, replies go out when their time is due, the flow file (a bench line's valve) is looked
// at on a timer, and a signal ends the loop through a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_line.h"
#include "meter_bank.h"
#include "meter_model.h"
#include "platform/local_time.h"
#include "platform/os_error.h"
#include "session/raw_line.h"
#include "sim_options.h"

namespace {

using namespace qvt::sim;
using SteadyClock = std::chrono::steady_clock;

int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto n = write(signal_pipe[1], &byte, 1);
    errno = saved;
}

std::string os_error(std::string_view what) {
    return std::string(what) + ": " + qvt::errno_text(errno);
}

[[noreturn]] void fail(std::string_view what) {
    std::fprintf(stderr, "meter-sim: %s\n", os_error(what).c_str());
    std::exit(1);
}

void set_nonblocking_cloexec(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail("fcntl");
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) fail("fcntl");
}

void install_signal_handlers() {
    if (pipe(signal_pipe) != 0) fail("pipe");
    set_nonblocking_cloexec(signal_pipe[0]);
    set_nonblocking_cloexec(signal_pipe[1]);

    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        fail("sigaction");
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

class Log {
  public:
    explicit Log(bool on) : on_(on) {}

    void line(const std::string& text) const {
        if (!on_) return;
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        const std::tm local = qvt::to_local_time(ts.tv_sec);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
        std::fprintf(stderr, "%s.%03ld %s\n", stamp, ts.tv_nsec / 1'000'000, text.c_str());
        std::fflush(stderr);
    }

  private:
    bool on_;
};

// The pseudo-terminal. The device keeps a descriptor of the slave side open itself: the slave
// then never counts as hung up, so the master neither fails with EIO nor reports POLLHUP while
// the tool has the port closed, and the tool may open and close it as often as it likes.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
};

Pty open_pty() {
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty.master < 0) fail("posix_openpt");
    if (grantpt(pty.master) != 0) fail("grantpt");
    if (unlockpt(pty.master) != 0) fail("unlockpt");
    const char* name = ptsname(pty.master);
    if (name == nullptr) fail("ptsname");
    pty.path = name;
    set_nonblocking_cloexec(pty.master);

    pty.slave = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0) fail("open " + pty.path);
    // Raw on the slave side, where the line discipline lives, before anyone else opens it:
    // no echo, no line editing, no translation of CR and LF, every byte value passed through.
    termios tio{};
    if (tcgetattr(pty.slave, &tio) != 0) fail("tcgetattr");
    cfmakeraw(&tio);
    cfsetispeed(&tio, B4800);
    cfsetospeed(&tio, B4800);
    if (tcsetattr(pty.slave, TCSANOW, &tio) != 0) fail("tcsetattr");
    termios master_tio{};
    if (tcgetattr(pty.master, &master_tio) == 0) {
        cfmakeraw(&master_tio);
        tcsetattr(pty.master, TCSANOW, &master_tio);
    }
    return pty;
}

// A symlink to the terminal; a stale symlink left by an earlier run is replaced.
void make_link(const std::string& link, const std::string& target) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "meter-sim: %s exists and is not a symlink\n", link.c_str());
            std::exit(1);
        }
        if (unlink(link.c_str()) != 0) fail("unlink " + link);
    }
    if (symlink(target.c_str(), link.c_str()) != 0) fail("symlink " + link);
}

void remove_link(const std::string& link, const std::string& target) {
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == target) {
        unlink(link.c_str());
    }
}

// The flow file's text, or why it could not be read. Opened without blocking, so that a FIFO
// at the path cannot stop the device; a file longer than the follower takes is cut there.
std::optional<std::string> read_flow_file(const std::string& path, std::string& why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        why = qvt::errno_text(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[kFlowFileMax + 1];
    while (text.size() <= kFlowFileMax) {
        const ssize_t n = read(fd, buf, kFlowFileMax + 1 - text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = qvt::errno_text(errno);
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// Without the collisions' strangers: the meters' error curves belong to the line's own meters.
LineSettings plain_line(const SimOptions& options) {
    LineSettings line = line_settings(options);
    line.errors.clear();
    return line;
}

struct Pending {
    SteadyClock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> notes;  // logged when the write goes out: a reply, or its copy
};

class Device {
  public:
    Device(const SimOptions& options, int master, int slave, Log log)
        : options_(options),
          master_(master),
          slave_(slave),
          log_(log),
          origin_(SteadyClock::now()),
          bank_(meters_on_line(options), line_settings(options), SimTime{0}),
          // The second meter of a random collision: at each pair, with values of its own.
          strangers_(meters_on_line(options), plain_line(options), SimTime{0},
                     meters_on_line(options).size()),
          dice_(options.seed) {
        if (!options.flow_file.empty()) follower_.emplace(options.flow_file);
    }

    // The flow file, when it is time for another look: a new flow goes to every meter of the
    // line from now on; a file that does not give one is reported, once, on standard error.
    void follow_flow_file() {
        if (!follower_) return;
        const auto now = SteadyClock::now();
        if (now < next_look_) return;
        next_look_ = now + kFlowFileLook;
        std::string why;
        const auto text = read_flow_file(follower_->path(), why);
        const auto look = text ? follower_->read(*text) : follower_->unreadable(why);
        if (!look.complaint.empty()) {
            std::fprintf(stderr, "meter-sim: %s\n", look.complaint.c_str());
            std::fflush(stderr);
        }
        if (!look.changed) return;
        const SimTime at = model_now();
        bank_.set_line_flow(*look.changed, at);
        strangers_.set_line_flow(*look.changed, at);
        char flow[32];
        std::snprintf(flow, sizeof flow, "%.3f", *look.changed);
        log_.line("line flow " + std::string(flow) + " l/h from " + follower_->path());
        for (const MeterModel& meter : bank_.meters()) log_.line(describe_truth(meter));
    }

    // How long poll may sleep: until the next write is due, or for ever. A write held up by
    // a full terminal buffer (the tool not reading) is retried on a timer: a pty may report
    // POLLOUT before it has room, and waiting on that could spin.
    int poll_timeout() const {
        int timeout = write_timeout();
        if (follower_) {
            const auto wait = next_look_ - SteadyClock::now();
            const int look = wait <= SteadyClock::duration::zero()
                                 ? 0
                                 : static_cast<int>(std::chrono::ceil<Millis>(wait).count());
            if (timeout < 0 || look < timeout) timeout = look;
        }
        return timeout;
    }

    enum class ReadResult { ok, hung_up, failed };

    // Reads everything the tool has written.
    ReadResult read_requests() {
        std::uint8_t buf[512];
        for (;;) {
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                take(std::span(buf, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::ok;
            // EIO (or end of file) means no slave is open: not while we hold one, but if it
            // ever happens the caller rests instead of spinning on POLLHUP.
            if (n == 0 || errno == EIO) return ReadResult::hung_up;
            log_.line(os_error("read"));
            return ReadResult::failed;
        }
    }

    // Writes what is due. A full buffer leaves the rest for a later try.
    void write_due() {
        blocked_ = false;
        const auto now = SteadyClock::now();
        while (!queue_.empty() && queue_.front().due <= now) {
            Pending& head = queue_.front();
            for (const auto& note : head.notes) log_.line(note);
            head.notes.clear();
            const ssize_t n = write(master_, head.bytes.data(), head.bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    blocked_ = true;
                    return;
                }
                log_.line(os_error("write") + "; reply dropped");
                queue_.pop_front();
                continue;
            }
            head.bytes.erase(head.bytes.begin(), head.bytes.begin() + n);
            if (head.bytes.empty()) queue_.pop_front();
        }
    }

  private:
    int write_timeout() const {
        if (queue_.empty()) return -1;
        if (blocked_) return kRetryMs;
        const auto wait = queue_.front().due - SteadyClock::now();
        if (wait <= SteadyClock::duration::zero()) return 0;
        // Rounded up, so the loop never wakes a little early and spins on a zero time-out.
        return static_cast<int>(std::chrono::ceil<Millis>(wait).count());
    }

    // With --verbose on a bench line, after a request for the flow or the volumes: the truth
    // behind each meter that answers it, at the moment it answered.
    void log_truth(const qvt::Frame& request) {
        const bool bench =
            options_.series || !options_.flow_file.empty() || !options_.errors.empty();
        if (!bench || request.size() < 5 || (request[4] != 100 && request[4] != 101)) return;
        for (const MeterModel& meter : bank_.meters()) {
            if (meter.is_addressed(request)) log_.line(describe_truth(meter));
        }
    }

    // The speed the tool has set the line to; the terminal's own when it is none we know.
    int line_baud() const {
        struct Rate {
            speed_t code;
            int baud;
        };
        static constexpr Rate kRates[] = {
            {B300, 300},     {B600, 600},       {B1200, 1200},     {B2400, 2400},
            {B4800, 4800},   {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
            {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
        };
        termios tio{};
        if (tcgetattr(slave_, &tio) == 0) {
            const speed_t code = cfgetospeed(&tio);
            for (const auto& rate : kRates) {
                if (rate.code == code) return rate.baud;
            }
        }
        return 4800;
    }

    SimTime model_now() const {
        return std::chrono::duration_cast<SimTime>(SteadyClock::now() - origin_);
    }

    // Byte by byte, so that the log keeps discarded bytes and requests in the order of the line.
    void take(std::span<const std::uint8_t> bytes) {
        std::vector<std::uint8_t> dropped;
        auto report_dropped = [&] {
            if (dropped.empty()) return;
            log_.line(qvt::format_raw_line(qvt::sent_prefix, dropped) +
                      "  (discarded, no request)");
            dropped.clear();
        };
        for (const std::uint8_t& byte : bytes) {
            const auto frames = splitter_.feed(std::span(&byte, 1));
            const auto discarded = splitter_.take_discarded();
            dropped.insert(dropped.end(), discarded.begin(), discarded.end());
            if (frames.empty()) continue;
            report_dropped();
            for (const auto& frame : frames) answer(frame);
        }
        report_dropped();
    }

    // Each request heard gets a number, and the log names it on the reply and any copy, so a
    // late reply or a copy is not taken for the answer to the request logged just before it.
    void answer(const qvt::Frame& request) {
        const std::string number = std::to_string(++requests_);
        auto reply = bank_.handle(request, model_now());
        if (!reply) {
            log_.line(qvt::format_raw_line(qvt::sent_prefix, request) + "  (request " + number +
                      ", not for this device)");
            return;
        }
        log_.line(qvt::format_raw_line(qvt::sent_prefix, request) + "  (request " + number + ")");
        log_truth(request);
        if (bank_.last_answers() > 1) {
            log_.line("ZV -> PC: " + std::to_string(bank_.last_answers()) +
                      " meters answer at once; their replies collide");
        }

        const Fault fault = dice_.roll(options_.faults);
        SimOptions line = options_;
        line.baud = line_baud();
        std::vector<std::uint8_t> noise = dice_.noise(options_.noise);
        if (fault == Fault::garbage) {
            const auto garbage = dice_.garbage();
            noise.insert(noise.end(), garbage.begin(), garbage.end());
        }
        if (fault == Fault::repeat && !line.repeat) line.repeat = dice_.repeat_gap();
        if (fault == Fault::collision) {
            if (auto other = strangers_.handle(request, model_now())) {
                const qvt::Frame both[] = {*reply, *other};
                reply = collide_replies(both);
            }
        }
        auto plan = plan_transmissions(*reply, line, fault, noise, request.size());

        // What was done to the reply, in the order it was done.
        std::vector<std::string> what;
        if (fault != Fault::none) what.push_back("fault: " + std::string(fault_name(fault)));
        if (options_.no_reply) what.push_back("--no-reply");
        if (!plan.empty()) {
            const std::size_t payload = reply->size() - std::min<std::size_t>(reply->size(), 6);
            if (!noise.empty()) {
                what.push_back(std::to_string(noise.size()) + " bytes of noise before it");
            }
            // The options' own faults; one the dice dealt is named above already.
            if (options_.short_reply || fault == Fault::short_reply) {
                if (payload == 0) {
                    what.push_back("no payload to shorten");
                } else if (fault != Fault::short_reply) {
                    what.push_back("one payload byte short");
                }
            }
            if (options_.no_checksum && fault != Fault::no_checksum) {
                what.push_back("no checksum");
            }
            if (options_.bad_checksum && fault != Fault::bad_checksum) {
                what.push_back("checksum spoilt");
            }
            if (options_.split && fault != Fault::split) what.push_back("split");
            if (line.repeat) {
                what.push_back("sent again " + std::to_string(line.repeat->count()) +
                               " ms after it");
            }
        }
        std::string why;
        for (const auto& w : what) why += "; " + w;

        if (plan.empty()) {
            log_.line(std::string(qvt::received_prefix) + " nothing; the reply to request " +
                      number + " would be " + qvt::format_hex_bytes(*reply) +
                      (why.empty() ? "" : "  (" + why.substr(2) + ")"));
            return;
        }
        // The bytes as they go on the line: noise and spoilt bytes included, the copy apart.
        const qvt::Frame copy = shape_reply(*reply, line, fault);
        std::vector<std::uint8_t> sent = noise;
        sent.insert(sent.end(), copy.begin(), copy.end());
        std::vector<std::string> notes = {qvt::format_raw_line(qvt::received_prefix, sent) +
                                          "  (reply to request " + number + why + ")"};

        // One transmission after another: a reply never overtakes what is on the line before
        // it, a copy included, and with --pace its first byte takes its own time after that.
        const auto base = SteadyClock::now();
        auto shift = SteadyClock::duration::zero();
        if (!queue_.empty()) {
            auto first_due = base + plan.front().at;
            if (options_.pace && options_.latency.count() == 0) {
                first_due -= line_time(1, line.baud);
            }
            if (first_due < queue_.back().due) shift = queue_.back().due - first_due;
        }
        for (auto& t : plan) {
            if (t.copy) {
                notes.push_back(qvt::format_raw_line(qvt::received_prefix, copy) +
                                "  (copy of the reply to request " + number + ")");
            }
            queue_.push_back({base + t.at + shift, std::move(t.bytes), std::move(notes)});
            notes.clear();
        }
    }

    const SimOptions& options_;
    int master_;
    int slave_;
    Log log_;
    SteadyClock::time_point origin_;
    MeterBank bank_;
    MeterBank strangers_;
    std::uint64_t requests_ = 0;
    RequestSplitter splitter_;
    FaultDice dice_;
    std::deque<Pending> queue_;
    bool blocked_ = false;
    static constexpr int kRetryMs = 20;
    std::optional<FlowFollower> follower_;
    SteadyClock::time_point next_look_{};
    static constexpr Millis kFlowFileLook{10};
};

int run(const SimOptions& options) {
    install_signal_handlers();
    Pty pty = open_pty();

    if (!options.link.empty()) make_link(options.link, pty.path);
    std::printf("%s\n", pty.path.c_str());
    std::fflush(stdout);

    Log log(options.verbose);
    if (options.meters.empty()) {
        log.line("device Sku " + std::to_string(options.sku) + ", Adr " +
                 std::to_string(options.adr) + " on " + pty.path);
    } else {
        std::string list;
        for (const MeterAddress& m : options.meters) {
            list +=
                (list.empty() ? "" : ", ") + std::to_string(m.sku) + ":" + std::to_string(m.adr);
        }
        const bool series = options.series || !options.flow_file.empty();
        log.line("meters " + list + (series ? " in series" : "") + " on " + pty.path);
    }
    Device device(options, pty.master, pty.slave, log);
    device.follow_flow_file();  // the line's flow before the first request

    constexpr int kHangupRestMs = 100;
    int status = 0;
    bool resting = false;  // after a hang-up: leave the master out of one poll
    for (;;) {
        pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {resting ? -1 : pty.master, POLLIN, 0}};
        int timeout = device.poll_timeout();
        if (resting && (timeout < 0 || timeout > kHangupRestMs)) timeout = kHangupRestMs;
        resting = false;
        const int ready = poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log.line(os_error("poll"));
            status = 1;
            break;
        }
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const auto result = device.read_requests();
            if (result == Device::ReadResult::failed) {
                status = 1;
                break;
            }
            resting = result == Device::ReadResult::hung_up;
        }
        device.write_due();
        device.follow_flow_file();
    }

    log.line("stopping");
    if (!options.link.empty()) remove_link(options.link, pty.path);
    close(pty.slave);
    close(pty.master);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    SimOptions options;
    try {
        options = parse_options(args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "meter-sim: %s\nTry 'meter-sim --help'.\n", e.what());
        return 2;
    }
    if (options.help) {
        std::fwrite(usage_text().data(), 1, usage_text().size(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs("meter-sim " QVT_VERSION "\n", stdout);
        return 0;
    }
    return run(options);
}

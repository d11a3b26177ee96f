// The real meter-sim program on its pseudo-terminal: started, asked, and stopped by SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "protocol/request.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Generous: these bound a hang, they measure nothing.
constexpr auto kPatience = std::chrono::seconds(10);

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads until `count` bytes have come or the patience runs out.
std::vector<std::uint8_t> read_bytes(int fd, std::size_t count) {
    std::vector<std::uint8_t> out;
    const auto deadline = Clock::now() + kPatience;
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        std::uint8_t buf[64];
        const ssize_t n = read(fd, buf, std::min(sizeof buf, count - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::string read_line(int fd) {
    std::string line;
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return line;
        char c = 0;
        if (read(fd, &c, 1) != 1 || c == '\n') return line;
        line += c;
    }
}

int open_raw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return fd;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

// Waits for the child's exit for a while; -1 if it has not ended.
int wait_exit(pid_t pid) {
    const auto deadline = Clock::now() + kPatience;
    int status = 0;
    while (Clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

class MeterSimProcess : public ::testing::Test {
  protected:
    // With `with_stderr`, standard error comes to stderr_ (read it: a full pipe stops the device).
    void start(std::vector<std::string> args, bool with_stderr = false) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        int err[2] = {-1, -1};
        if (with_stderr) {
            ASSERT_EQ(pipe(err), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        if (with_stderr) {
            posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
            posix_spawn_file_actions_addclose(&actions, err[0]);
            posix_spawn_file_actions_addclose(&actions, err[1]);
        }

        args.insert(args.begin(), METER_SIM_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, METER_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        stdout_ = out[0];
        if (with_stderr) {
            close(err[1]);
            stderr_ = err[0];
        }
        ASSERT_EQ(rc, 0) << "cannot start " << METER_SIM_PATH;
    }

    void TearDown() override {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
        if (stderr_ >= 0) close(stderr_);
    }

    // Reads standard error until a line holds `text`; returns that line, or "" on patience's end.
    std::string stderr_line_with(const std::string& text) {
        for (;;) {
            const std::string line = read_line(stderr_);
            if (line.empty()) return line;
            if (line.find(text) != std::string::npos) return line;
        }
    }

    // Sends the request on a freshly opened port and returns `count` bytes of reply.
    std::vector<std::uint8_t> exchange(const std::string& path, const qvt::Frame& request,
                                       std::size_t count) {
        const int fd = open_raw(path);
        EXPECT_GE(fd, 0) << "cannot open " << path;
        if (fd < 0) return {};
        EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        auto reply = read_bytes(fd, count);
        close(fd);
        return reply;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
};

TEST_F(MeterSimProcess, AnswersOnItsTerminalAndStopsCleanlyOnSigterm) {
    const std::string link = testing::TempDir() + "meter-sim-link-" + std::to_string(getpid());
    start({"--link", link, "--seed", "3"});
    const std::string path = read_line(stdout_);
    ASSERT_FALSE(path.empty());

    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), path);

    // Twice, closing the port in between: the device must outlive the tool's disconnects.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto reply = exchange(path, {0x01, 0x01, 0x01, 0x01, 0x64, 0x68}, 11);
        ASSERT_EQ(reply.size(), 11u);
        EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 5),
                  (std::vector<std::uint8_t>{0x01, 0x01, 0x01, 0x01, 0x64}));
        EXPECT_TRUE(reply[9] == 43 || reply[9] == 45);
        EXPECT_EQ(reply.back(), qvt::calculate_checksum(std::span(reply).first(10)));
    }

    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    const int status = wait_exit(pid_);
    ASSERT_NE(status, -1) << "meter-sim did not stop on SIGTERM";
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the device";
}

// The line's time, measured on the real program: from the request written to the whole
// reply read, the request's and the reply's bytes at the speed the port was set to, plus
// the adapter's latency timer, must have passed. Only lower bounds are checked: a loaded
// machine can make the reply later, never earlier.
TEST_F(MeterSimProcess, RequestAndReplyTakeTheirLineTime) {
    using std::chrono::microseconds;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        speed_t speed;
        microseconds at_least;  // 6 bytes of request, --delay 0, 11 bytes of reply
    };
    const Case cases[] = {
        {"4800 baud", {"--pace", "--delay", "0"}, B4800, microseconds{(6 + 11) * 10'000'000 / 4800}},
        {"1200 baud", {"--pace", "--delay", "0"}, B1200, microseconds{(6 + 11) * 10'000'000 / 1200}},
        {"4800 baud, latency 16 ms",
         {"--pace", "--delay", "0", "--latency", "16"},
         B4800,
         microseconds{(6 + 11) * 10'000'000 / 4800 + 16'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        pid_ = -1;
        stdout_ = -1;
        start(c.args);
        const std::string path = read_line(stdout_);
        ASSERT_FALSE(path.empty());
        const int fd = open_raw(path);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        cfsetispeed(&tio, c.speed);
        cfsetospeed(&tio, c.speed);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);

        const std::vector<std::uint8_t> request{0x01, 0x01, 0x01, 0x01, 0x64, 0x68};
        const auto wrote = Clock::now();
        ASSERT_EQ(write(fd, request.data(), request.size()), 6);
        const auto reply = read_bytes(fd, 11);
        const auto whole = Clock::now();
        close(fd);
        ASSERT_EQ(reply.size(), 11u);
        EXPECT_GE(std::chrono::duration_cast<microseconds>(whole - wrote), c.at_least);
    }
}

// A reply sent twice, on a real line shared by two meters: the copy crosses the line like a
// reply, its gap after the reply's end, and the meter beside it, asked before the copy went
// out, answers only once the copy has left the line. Lower bounds only, as above.
TEST_F(MeterSimProcess, ARepeatedReplyHoldsTheLineAndTheMeterBesideAnswersAfterIt) {
    using std::chrono::microseconds;
    start({"--meters", "1:1,1:2", "--pace", "--delay", "0", "--repeat", "93"});
    const std::string path = read_line(stdout_);
    ASSERT_FALSE(path.empty());
    const int fd = open_raw(path);
    ASSERT_GE(fd, 0);
    const auto since = [](Clock::time_point from) {
        return std::chrono::duration_cast<microseconds>(Clock::now() - from);
    };
    constexpr auto byte = microseconds{10'000'000 / 4800};

    const std::vector<std::uint8_t> ask_first{0x01, 0x01, 0x01, 0x01, 0x64, 0x68};
    const std::vector<std::uint8_t> ask_second{0x01, 0x02, 0x01, 0x01, 0x64, 0x69};
    const auto wrote = Clock::now();
    ASSERT_EQ(write(fd, ask_first.data(), 6), 6);
    const auto reply = read_bytes(fd, 11);
    ASSERT_EQ(reply.size(), 11u);
    ASSERT_EQ(write(fd, ask_second.data(), 6), 6);  // long before the copy is due
    const auto copy_head = read_bytes(fd, 1);
    const auto copy_began = since(wrote);
    auto rest = read_bytes(fd, 21);
    const auto all_ended = since(wrote);
    close(fd);
    ASSERT_EQ(copy_head.size(), 1u);
    ASSERT_EQ(rest.size(), 21u);
    rest.insert(rest.begin(), copy_head.front());

    EXPECT_EQ(std::vector<std::uint8_t>(rest.begin(), rest.begin() + 11), reply);
    const std::vector<std::uint8_t> beside(rest.begin() + 11, rest.end());
    EXPECT_EQ(std::vector<std::uint8_t>(beside.begin(), beside.begin() + 5),
              (std::vector<std::uint8_t>{0x01, 0x01, 0x01, 0x02, 0x64}));
    EXPECT_EQ(beside.back(), qvt::calculate_checksum(std::span(beside).first(10)));

    const auto reply_ended = (6 + 11) * byte;
    EXPECT_GE(copy_began, reply_ended + std::chrono::milliseconds{93} + byte);
    EXPECT_GE(all_ended, reply_ended + std::chrono::milliseconds{93} + 22 * byte);
}

// A new flow file in place at once, as a valve's controller should write it.
void write_flow_file(const std::string& path, const std::string& text) {
    const std::string part = path + ".part";
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << part;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    ASSERT_EQ(rename(part.c_str(), path.c_str()), 0) << path;
}

// A bench line of two meters in series: the line's flow from the file, followed as it changes,
// 0 while it is missing; a file without a number is reported and keeps the last flow; each
// meter shows the flow through its own error, and the log gives the truth.
TEST_F(MeterSimProcess, ABenchLineFollowsItsFlowFile) {
    const std::string valve = testing::TempDir() + "meter-sim-valve-" + std::to_string(getpid());
    unlink(valve.c_str());
    start({"--meters", "1:1,1:2", "--flow-file", valve, "--error", "1:2=300:2,1200:-1.7",
           "--verbose"},
          true);
    const std::string path = read_line(stdout_);
    ASSERT_FALSE(path.empty());
    // Flow counts (0.1 l/h) of both meters, asked until they are `want` or patience runs out.
    auto flows_become = [&](std::uint32_t first, std::uint32_t second) {
        const auto deadline = Clock::now() + kPatience;
        std::pair<std::uint32_t, std::uint32_t> got;
        do {
            std::uint32_t counts[2] = {};
            for (std::uint8_t adr : {1, 2}) {
                qvt::Frame request{1, adr, 1, 1, 100};
                request.push_back(qvt::calculate_checksum(request));
                const auto reply = exchange(path, request, 11);
                if (reply.size() != 11) return std::pair<std::uint32_t, std::uint32_t>{};
                counts[adr - 1] = static_cast<std::uint32_t>(
                    reply[5] | reply[6] << 8 | reply[7] << 16 | std::uint32_t{reply[8]} << 24);
            }
            got = {counts[0], counts[1]};
            if (got == std::pair(first, second)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Clock::now() < deadline);
        return got;
    };

    EXPECT_EQ(flows_become(0, 0), std::pair(0u, 0u));
    EXPECT_NE(stderr_line_with(valve + ": No such file or directory; the line's flow stays 0 l/h"),
              "");

    write_flow_file(valve, "1200\n");
    EXPECT_EQ(flows_become(12000, 11796), std::pair(12000u, 11796u));
    const std::string truth = stderr_line_with("meter flow 1179.600 l/h (-1.7000 %)");
    EXPECT_NE(truth.find(" truth 1:2 at "), std::string::npos) << truth;
    EXPECT_NE(truth.find("line flow 1200.000 l/h"), std::string::npos) << truth;

    write_flow_file(valve, "half");
    EXPECT_NE(stderr_line_with(valve + ": expected a flow in l/h such as 1200 or 0, at most "
                                       "1000000 either way, got 'half'; the line's flow stays "
                                       "1200 l/h"),
              "");
    EXPECT_EQ(flows_become(12000, 11796), std::pair(12000u, 11796u));

    write_flow_file(valve, "750");  // +0.15 % on 1:2
    EXPECT_EQ(flows_become(7500, 7511), std::pair(7500u, 7511u));
    write_flow_file(valve, "0");
    EXPECT_EQ(flows_become(0, 0), std::pair(0u, 0u));
    unlink(valve.c_str());
}

TEST_F(MeterSimProcess, RejectsAnUnknownOptionWithStatus2) {
    start({"--no-such-option"});
    const int status = wait_exit(pid_);
    ASSERT_NE(status, -1);
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace

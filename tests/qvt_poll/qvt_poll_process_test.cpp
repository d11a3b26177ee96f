// The real qvt-poll against the real meter-sim on a pseudo-terminal: exit statuses, records
// complete in the file, Ctrl+C, a port that fails, and a device that comes back.
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Generous: these bound a hang, they measure nothing.
constexpr auto kPatience = std::chrono::seconds(15);

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

// The fields of a line; a field in double quotes (a csv text with the separator in it) is
// one field, its doubled quotes one quote.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"' && out.back().empty()) {
            quoted = true;
        } else if (c == sep) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    if (line.empty()) out.clear();
    return out;
}

struct Child {
    pid_t pid = -1;

    // Starts a program with its standard output and error in files, in `dir` when given.
    void start(const char* program, std::vector<std::string> args, const std::string& out,
               const std::string& err, const std::string& dir = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << "cannot start " << program;
    }

    // The exit status, or -1 when it has not ended within the patience.
    int wait_exit() {
        const auto deadline = Clock::now() + kPatience;
        int status = 0;
        while (Clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

class QvtPollProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvt-poll-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        link_ = dir_ + "/ttyMETER";
    }

    void TearDown() override {
        poll_.stop();
        sim_.stop();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void start_sim(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--link", link_};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_.start(METER_SIM_PATH, args, dir_ + "/sim.out", dir_ + "/sim.err");
        ASSERT_TRUE(wait_for([&] { return access(link_.c_str(), F_OK) == 0; }))
            << "meter-sim made no link";
    }

    void stop_sim() {
        ASSERT_EQ(kill(sim_.pid, SIGTERM), 0);
        ASSERT_EQ(sim_.wait_exit(), 0);
    }

    // Runs qvt-poll to its end; its exit status.
    int poll(std::vector<std::string> args) {
        start_poll(std::move(args));
        return poll_.wait_exit();
    }

    void start_poll(std::vector<std::string> args) {
        poll_.start(QVT_POLL_PATH, std::move(args), dir_ + "/poll.out", dir_ + "/poll.err", dir_);
    }

    template <typename Condition>
    static bool wait_for(Condition condition) {
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Whether one of the program's threads waits for a full pipe to take its write: in the
    // write itself, or in the wait for room that comes before it.
    bool waits_on_the_output() const {
        glob_t g{};
        const std::string tasks = "/proc/" + std::to_string(poll_.pid) + "/task/*/wchan";
        bool waits = false;
        if (glob(tasks.c_str(), 0, nullptr, &g) == 0) {
            for (std::size_t i = 0; i < g.gl_pathc; ++i) {
                const std::string where = read_file(g.gl_pathv[i]);
                waits = waits || where.find("pipe_write") != std::string::npos ||
                        where.find("poll_schedule_timeout") != std::string::npos;
            }
        }
        globfree(&g);
        return waits;
    }

    std::string out() const { return read_file(dir_ + "/poll.out"); }
    std::string err() const { return read_file(dir_ + "/poll.err"); }
    std::string file(const std::string& name) const { return read_file(dir_ + "/" + name); }

    // The outcome column of each csv row.
    static std::vector<std::string> outcomes(const std::string& csv) {
        std::vector<std::string> result;
        const auto rows = lines_of(csv);
        for (std::size_t i = 1; i < rows.size(); ++i) result.push_back(split(rows[i], ',').at(2));
        return result;
    }

    std::string dir_;
    std::string link_;
    Child sim_;
    Child poll_;
};

TEST_F(QvtPollProcess, EveryCycleDecodedGivesZeroAndCompleteRecords) {
    start_sim();
    ASSERT_EQ(poll({"--port", link_, "--service", "100,101", "--count", "2", "--interval", "0",
                    "--format", "csv", "--output", "run.csv", "--log"}),
              0)
        << err();
    EXPECT_EQ(out(), "");  // the records went to the file
    const std::string csv = file("run.csv");
    const auto rows = lines_of(csv);
    ASSERT_EQ(rows.size(), 5u) << csv;
    EXPECT_EQ(rows[0].substr(0, 28), "time,service,outcome,request");
    EXPECT_EQ(outcomes(csv), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
    const auto flow = split(rows[1], ',');
    EXPECT_EQ(flow.at(1), "100");
    EXPECT_EQ(flow.at(3), "01 01 01 01 64 68");
    EXPECT_NE(flow.at(6).find('.'), std::string::npos);  // flow_l_h, one decimal
    EXPECT_EQ(split(rows[2], ',').at(1), "101");

    // The window's log file, in the window's format.
    glob_t g{};
    ASSERT_EQ(glob((dir_ + "/logs/tarvemo_qvt_*.log").c_str(), 0, nullptr, &g), 0);
    const std::string log = read_file(g.gl_pathv[0]);
    globfree(&g);
    EXPECT_EQ(log.rfind("Tarvemo QVT Stream Log - ", 0), 0u);
    EXPECT_NE(log.find("] Лог-файл создан: logs/tarvemo_qvt_"), std::string::npos);
    EXPECT_NE(log.find("] \n--- Отправка запроса сервиса 101 ---\n"), std::string::npos);
    EXPECT_NE(log.find("] PC -> ZV: 01 01 01 01 64 68\n"), std::string::npos);
    EXPECT_NE(log.find("]     Направление: "), std::string::npos);
}

// For a spreadsheet in a decimal-comma locale: the records and the summary start with the
// byte-order mark, and read back as ';'-separated columns with a decimal comma in numbers.
TEST_F(QvtPollProcess, SpreadsheetCsvStartsWithTheMarkAndReadsBack) {
    start_sim();
    ASSERT_EQ(poll({"--port", link_, "--service", "100,1", "--count", "1", "--interval", "0",
                    "--format", "csv", "--output", "run.csv", "--summary", "summary.csv",
                    "--csv-style", "spreadsheet"}),
              0)
        << err();
    const std::string bom = "\xEF\xBB\xBF";
    const std::string csv = file("run.csv");
    ASSERT_EQ(csv.substr(0, 3), bom) << csv;
    const auto rows = lines_of(csv.substr(3));
    ASSERT_EQ(rows.size(), 3u) << csv;
    const auto header = split(rows[0], ';');
    const auto flow = split(rows[1], ';');
    const auto version = split(rows[2], ';');
    ASSERT_EQ(flow.size(), header.size()) << rows[1];
    auto column = [&](const std::vector<std::string>& row, std::string_view name) {
        const auto at = std::find(header.begin(), header.end(), name);
        return at == header.end() ? std::string("?") : row.at(at - header.begin());
    };
    EXPECT_EQ(column(flow, "outcome"), "ok");
    EXPECT_EQ(column(flow, "request_hex"), "01 01 01 01 64 68");
    EXPECT_NE(column(flow, "time").find('.'), std::string::npos);  // a time stays as it is
    const std::string litres = column(flow, "flow_l_h");
    EXPECT_NE(litres.find(','), std::string::npos) << litres;
    EXPECT_EQ(litres.find('.'), std::string::npos) << litres;
    EXPECT_NE(column(version, "software_version").find('.'), std::string::npos);  // a text

    const std::string summary = file("summary.csv");
    ASSERT_EQ(summary.substr(0, 3), bom) << summary;
    const auto lines = lines_of(summary.substr(3));
    ASSERT_GE(lines.size(), 2u) << summary;
    EXPECT_EQ(split(lines[0], ';').at(4), "quantity");
    EXPECT_EQ(split(lines[1], ';').at(4), "flow_l_h") << summary;
    EXPECT_EQ(split(lines[1], ';').at(6), "100,0") << summary;  // ok_percent
}

TEST_F(QvtPollProcess, TextByDefaultOnStandardOutput) {
    start_sim();
    ASSERT_EQ(poll({"--port", link_, "--service", "252", "--count", "1"}), 0) << err();
    const auto lines = lines_of(out());
    ASSERT_EQ(lines.size(), 9u) << out();
    for (const auto& line : lines) EXPECT_EQ(line.substr(0, 3), "[20") << line;
    EXPECT_EQ(lines[1].substr(32), "--- Отправка запроса сервиса 252 ---");
    EXPECT_EQ(lines[2].substr(32), "PC -> ZV: 01 01 01 01 FC 11 00 11");
    EXPECT_EQ(lines[4].substr(32), "Ответ сервиса 252:");
}

TEST_F(QvtPollProcess, ACycleWithoutADecodedReplyGivesOne) {
    start_sim({"--no-reply"});
    ASSERT_EQ(poll({"--port", link_, "--service", "100", "--count", "2", "--interval", "0",
                    "--format", "jsonl"}),
              1);
    const auto lines = lines_of(out());
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_NE(line.find("\"outcome\":\"no_reply\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"reply_hex\":null"), std::string::npos) << line;
    }
}

TEST_F(QvtPollProcess, UsageErrorsAndAPortThatWillNotOpenGiveTwo) {
    EXPECT_EQ(poll({"--service", "100"}), 2);
    EXPECT_EQ(err(),
              "qvt-poll: --port: missing (the serial port to poll)\nTry 'qvt-poll --help'.\n");
    EXPECT_EQ(poll({"--port", link_, "--service", "100", "--spc", "x"}), 2);
    EXPECT_EQ(lines_of(err()).at(0), "qvt-poll: --spc: expected an integer from 0 to 255, got 'x'");
    EXPECT_EQ(poll({"--port", link_, "--service", "100", "--count", "1", "--count", "1"}), 2);
    EXPECT_EQ(lines_of(err()).at(0), "qvt-poll: --count: given more than once");
    // The port is named, in English.
    EXPECT_EQ(poll({"--port", dir_ + "/none", "--service", "100"}), 2);
    EXPECT_EQ(err(), "qvt-poll: cannot open " + dir_ + "/none: No such file or directory\n");
    EXPECT_EQ(out(), "");
    EXPECT_EQ(poll({"--help"}), 0);
    EXPECT_NE(out().find("Usage: qvt-poll"), std::string::npos);
}

// SIGINT and SIGTERM end an endless run after a whole cycle: the file ends with a complete
// record, the chart is written, and the status tells how the cycles went.
TEST_F(QvtPollProcess, CtrlCEndsCleanly) {
    start_sim();
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        std::remove((dir_ + "/run.jsonl").c_str());
        std::remove((dir_ + "/run.svg").c_str());
        start_poll({"--port", link_, "--service", "100,99", "--interval", "50", "--format", "jsonl",
                    "--output", "run.jsonl", "--plot", "run.svg", "--lang", "ru"});
        ASSERT_TRUE(wait_for([&] { return lines_of(file("run.jsonl")).size() >= 5; }));
        ASSERT_EQ(kill(poll_.pid, sig), 0);
        EXPECT_EQ(poll_.wait_exit(), 0) << err();
        const std::string records = file("run.jsonl");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), '\n');
        for (const auto& line : lines_of(records)) {
            EXPECT_EQ(line.front(), '{');
            EXPECT_EQ(line.back(), '}');
            EXPECT_NE(line.find("\"outcome\":\"ok\""), std::string::npos) << line;
        }
        const std::string svg = file("run.svg");
        EXPECT_NE(svg.find("<svg"), std::string::npos);
        EXPECT_NE(svg.find("</svg>"), std::string::npos);
        EXPECT_NE(svg.find("Расход"), std::string::npos);
        EXPECT_NE(svg.find("Плотность"), std::string::npos);
    }
}

TEST_F(QvtPollProcess, APortFailureEndsTheRunWithoutReconnect) {
    start_sim();
    start_poll({"--port", link_, "--service", "100", "--interval", "50", "--format", "csv"});
    ASSERT_TRUE(wait_for([&] { return lines_of(out()).size() >= 3; }));
    stop_sim();
    EXPECT_EQ(poll_.wait_exit(), 1);
    const auto seen = outcomes(out());
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.back(), "port_error");
    EXPECT_EQ(seen.front(), "ok");
    EXPECT_NE(err().find("without --reconnect"), std::string::npos);
}

// The device goes away and comes back at the same link path: the run goes on, and the gap
// is a run of 'disconnected' records.
TEST_F(QvtPollProcess, ReconnectGoesOnAfterTheDeviceComesBack) {
    start_sim();
    start_poll({"--port", link_, "--service", "100", "--interval", "100", "--reconnect", "--format",
                "csv", "--output", "run.csv"});
    ASSERT_TRUE(wait_for([&] { return outcomes(file("run.csv")).size() >= 2; }));
    stop_sim();
    ASSERT_TRUE(wait_for([&] {
        const auto seen = outcomes(file("run.csv"));
        return std::count(seen.begin(), seen.end(), "disconnected") >= 2;
    }));
    start_sim({"--seed", "2"});
    ASSERT_TRUE(wait_for([&] {
        const auto seen = outcomes(file("run.csv"));
        return !seen.empty() && seen.back() == "ok" &&
               std::find(seen.begin(), seen.end(), "disconnected") != seen.end();
    }));
    ASSERT_EQ(kill(poll_.pid, SIGINT), 0);
    EXPECT_EQ(poll_.wait_exit(), 1);

    // ok..., port_error, disconnected..., ok... (on a loaded machine a reply may miss its
    // window once the device is back, so only the runs up to the first ok after the gap count)
    std::vector<std::string> runs;
    for (const auto& o : outcomes(file("run.csv"))) {
        if (runs.empty() || runs.back() != o) runs.push_back(o);
    }
    ASSERT_GE(runs.size(), 4u);
    runs.resize(4);
    EXPECT_EQ(runs, (std::vector<std::string>{"ok", "port_error", "disconnected", "ok"}));
}

// Ends of a run: a signal before the planned end says so in the status, after the records
// and the chart are written; SIGHUP counts as SIGTERM.
TEST_F(QvtPollProcess, ASignalBeforeThePlannedEndIsTheSignalsStatus) {
    start_sim();
    for (const auto& [sig, status] :
         std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 143}}) {
        SCOPED_TRACE(sig);
        std::remove((dir_ + "/run.csv").c_str());
        std::remove((dir_ + "/run.svg").c_str());
        start_poll({"--port", link_, "--service", "100", "--count", "1000", "--interval", "50",
                    "--format", "csv", "--output", "run.csv", "--plot", "run.svg"});
        ASSERT_TRUE(wait_for([&] { return outcomes(file("run.csv")).size() >= 3; }));
        ASSERT_EQ(kill(poll_.pid, sig), 0);
        EXPECT_EQ(poll_.wait_exit(), status) << err();
        const std::string csv = file("run.csv");
        EXPECT_EQ(csv.back(), '\n');
        for (const auto& o : outcomes(csv)) EXPECT_EQ(o, "ok");
        EXPECT_NE(file("run.svg").find("</svg>"), std::string::npos);
    }
}

// A reader that never reads (a FIFO held open, its buffer full), or none at all (a FIFO
// nobody opened): a signal still ends the run within about a second.
TEST_F(QvtPollProcess, ABlockedWriteDoesNotHoldASignalUp) {
    start_sim();
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // No reader: the opening itself waits.
    start_poll({"--port", link_, "--service", "100", "--count", "5", "--output", fifo});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto sent = Clock::now();
    ASSERT_EQ(kill(poll_.pid, SIGTERM), 0);
    EXPECT_EQ(poll_.wait_exit(), 143) << err();
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(3));

    // A reader that never reads: the records fill the FIFO, then the write blocks.
    const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    const std::string filler(4096, '.');
    while (write(held, filler.data(), filler.size()) > 0) {
    }
    start_poll({"--port", link_, "--service", "100,101,99", "--interval", "0", "--output", fifo});
    // Where the kernel has the program wait: for the full pipe to take a write.
    ASSERT_TRUE(wait_for([&] { return waits_on_the_output(); }));
    sent = Clock::now();
    ASSERT_EQ(kill(poll_.pid, SIGINT), 0);
    const int status = poll_.wait_exit();
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(3));
    EXPECT_EQ(status, 1) << err();  // an endless run, ended by its signal, with a write that failed
    EXPECT_EQ(err(), "qvt-poll: cannot write " + fifo +
                         ": the write was blocked when the run was stopped\n");

    // A second signal does not wait for the blocked write to give up: the run ends at once,
    // before its chart.
    start_poll({"--port", link_, "--service", "100", "--interval", "0", "--output", fifo, "--plot",
                "run.svg"});
    ASSERT_TRUE(wait_for([&] { return waits_on_the_output(); }));
    ASSERT_EQ(kill(poll_.pid, SIGINT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(poll_.pid, SIGTERM), 0);
    EXPECT_EQ(poll_.wait_exit(), 130);
    EXPECT_FALSE(std::ifstream(dir_ + "/run.svg").good());
    close(held);
}

// A write that fails half way (here a file size limit) is cut back to the last whole record.
TEST_F(QvtPollProcess, AFailedWriteLeavesNoTornRecord) {
    start_sim();
    const std::string script = "ulimit -f 2; exec '" + std::string(QVT_POLL_PATH) + "' --port '" +
                               link_ +
                               "' --service 100,101 --count 50 --interval 0 --format jsonl "
                               "--output run.jsonl";
    poll_.start("/bin/sh", {"-c", script}, dir_ + "/poll.out", dir_ + "/poll.err", dir_);
    EXPECT_EQ(poll_.wait_exit(), 1) << err();
    const std::string records = file("run.jsonl");
    ASSERT_FALSE(records.empty());
    EXPECT_LE(records.size(), 1024u);
    EXPECT_EQ(records.back(), '\n');
    for (const auto& line : lines_of(records)) {
        EXPECT_EQ(line.front(), '{');
        EXPECT_EQ(line.back(), '}');
    }
    EXPECT_EQ(err(), "qvt-poll: cannot write run.jsonl: File too large\n");
}

// Everything that can be checked is checked before the first request; a chart that cannot be
// written at the end leaves the earlier one whole.
TEST_F(QvtPollProcess, TheChartIsCheckedAtStartAndNeverLeftBroken) {
    start_sim();
    EXPECT_EQ(poll({"--port", link_, "--service", "100", "--count", "3", "--format", "csv",
                    "--plot", dir_ + "/missing/run.svg"}),
              2);
    EXPECT_EQ(err(),
              "qvt-poll: cannot write " + dir_ + "/missing/run.svg: No such file or directory\n");
    EXPECT_EQ(out(), "");  // not a single cycle
    EXPECT_EQ(poll({"--port", link_, "--service", "100", "--count", "1", "--plot", dir_}), 2);
    EXPECT_EQ(err(), "qvt-poll: cannot write " + dir_ + ": Is a directory\n");

    const std::string earlier(4000, 'x');
    { std::ofstream(dir_ + "/run.svg") << earlier; }
    const std::string script = "ulimit -f 1; exec '" + std::string(QVT_POLL_PATH) + "' --port '" +
                               link_ +
                               "' --service 100,101,99 --count 3 --interval 0 --output /dev/null "
                               "--plot run.svg";
    poll_.start("/bin/sh", {"-c", script}, "/dev/null", dir_ + "/poll.err", dir_);
    EXPECT_EQ(poll_.wait_exit(), 1) << err();
    EXPECT_EQ(err(), "qvt-poll: cannot write run.svg: File too large\n");
    EXPECT_EQ(file("run.svg"), earlier);
    EXPECT_FALSE(std::ifstream(dir_ + "/run.svg.tmp").good());
}

// A device on a pseudo-terminal of the test's own that answers service 100 requests wrongly
// in one way each: a record is ok only with the reply to its own request.
class FakeDevice : public QvtPollProcess {
  protected:
    enum class Mode {
        late,
        stale,
        other_service,
        other_device,
        split,
        echo,
        // What a faulty meter or line brings: a wrong checksum, a payload byte missing, no
        // checksum, noise in front, two meters at one address answering together (their
        // bytes ANDed), and each reply sent twice at line speed, the copy 93 ms later.
        bad_checksum,
        short_payload,
        no_checksum,
        noise,
        collision,
        repeat,
        // The meter 1:1 sends each reply twice as above; the meter 1:2 beside it on the same
        // line answers once, at line speed, when the line is free.
        repeat_beside_good,
    };

    void SetUp() override {
        QvtPollProcess::SetUp();
        char name[256] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        termios tio{};
        tcgetattr(slave_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
        ASSERT_EQ(symlink(name, link_.c_str()), 0);
    }
    void TearDown() override {
        stop_device();
        QvtPollProcess::TearDown();
        close(master_);
        close(slave_);
    }

    // Service 100's reply from `sku`/`adr`, flow = n / 10 l/h, to the PC 1/1.
    static std::vector<std::uint8_t> reply(std::uint8_t service, std::uint8_t n,
                                           std::uint8_t sku = 1, std::uint8_t adr = 1) {
        std::vector<std::uint8_t> r = {1, 1, sku, adr, service, n, 0, 0, 0, 0x2B};
        if (service == 101) r = {1, 1, sku, adr, 101, n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        std::uint8_t sum = 0;
        for (auto b : r) sum = static_cast<std::uint8_t>(sum + b);
        r.push_back(sum);
        return r;
    }

    void send(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    void stop_device() {
        running_ = false;
        if (device_.joinable()) device_.join();
    }

    // At 4800 baud, a byte every 2.08 ms from `from` on; returns when the last byte is
    // through. Timed from `from`, so a late wake-up does not add up over the bytes.
    static std::chrono::steady_clock::time_point send_paced(
        int fd, const std::vector<std::uint8_t>& bytes,
        std::chrono::steady_clock::time_point from) {
        auto at = from;
        for (std::uint8_t b : bytes) {
            std::this_thread::sleep_until(at);
            if (write(fd, &b, 1) != 1) break;
            at += std::chrono::microseconds(2083);
        }
        return at;
    }

    // When the meter has heard the request just read: 13 ms after it began to arrive (its
    // line time), or at once when it arrived while the meter was still sending (the device
    // reads it only then).
    std::chrono::steady_clock::time_point heard_at() const {
        const auto now = std::chrono::steady_clock::now();
        if (now < free_at_ + std::chrono::milliseconds(5)) return std::max(now, free_at_);
        return now + std::chrono::milliseconds(13);
    }

    void start_device(Mode mode) {
        running_ = true;
        device_ = std::thread([this, mode] {
            std::vector<std::uint8_t> in;
            std::uint8_t n = 0;
            while (running_) {
                pollfd pfd{master_, POLLIN, 0};
                if (::poll(&pfd, 1, 20) <= 0) continue;
                std::uint8_t buf[64];
                const ssize_t got = read(master_, buf, sizeof buf);
                if (got <= 0) continue;
                in.insert(in.end(), buf, buf + got);
                while (in.size() >= 6) {
                    const std::vector<std::uint8_t> request(in.begin(), in.begin() + 6);
                    in.erase(in.begin(), in.begin() + 6);
                    ++n;
                    answer(mode, request, n);
                }
            }
        });
    }

    void answer(Mode mode, const std::vector<std::uint8_t>& request, std::uint8_t n) {
        using std::chrono::milliseconds;
        switch (mode) {
            case Mode::late:
                std::this_thread::sleep_for(milliseconds(250));
                send(reply(100, n));
                break;
            case Mode::stale:
                send(reply(100, n));
                break;
            case Mode::other_service:
                send(reply(101, n));
                break;
            case Mode::other_device:
                send(reply(100, n, 5, 7));
                break;
            case Mode::split: {
                const auto whole = reply(100, n);
                send({whole.begin(), whole.begin() + 5});
                std::this_thread::sleep_for(milliseconds(150));
                send({whole.begin() + 5, whole.end()});
                break;
            }
            case Mode::echo: {
                auto bytes = request;
                const auto r = reply(100, n);
                bytes.insert(bytes.end(), r.begin(), r.end());
                send(bytes);
                break;
            }
            case Mode::bad_checksum: {
                auto r = reply(100, n);
                r.back() = static_cast<std::uint8_t>(r.back() + 1);
                send(r);
                break;
            }
            case Mode::short_payload: {
                auto r = reply(100, n);
                r.erase(r.begin() + 6);  // the flow's second byte
                r.back() = 0;
                for (std::size_t i = 0; i + 1 < r.size(); ++i)
                    r.back() = static_cast<std::uint8_t>(r.back() + r[i]);
                send(r);
                break;
            }
            case Mode::no_checksum: {
                auto r = reply(100, n);
                r.pop_back();
                send(r);
                break;
            }
            case Mode::noise: {
                auto bytes = std::vector<std::uint8_t>{0x5A, 0xA5, 0x13};
                const auto r = reply(100, n);
                bytes.insert(bytes.end(), r.begin(), r.end());
                send(bytes);
                break;
            }
            case Mode::collision: {
                // The meters read 0x50 + n and 0x28 + n tenths of a litre an hour.
                auto a = reply(100, static_cast<std::uint8_t>(0x50 + n));
                const auto b = reply(100, static_cast<std::uint8_t>(0x28 + n));
                for (std::size_t i = 0; i < a.size(); ++i) a[i] &= b[i];
                send(a);
                break;
            }
            case Mode::repeat_beside_good:
                if (request[0] == 1 && request[1] == 2) {
                    free_at_ = send_paced(master_, reply(100, n, 1, 2), heard_at());
                    break;
                }
                [[fallthrough]];
            case Mode::repeat: {
                // The meter hears the request once it has crossed the line, answers at once,
                // and sends the same reply again 93 ms after the first one ended.
                const auto r = reply(100, n);
                const auto ended = send_paced(master_, r, heard_at());
                free_at_ = send_paced(master_, r, ended + milliseconds(93));
                break;
            }
        }
    }

    // The csv rows of a run of three cycles of service 100, split into columns.
    std::vector<std::vector<std::string>> rows(int expected_status,
                                               const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"--port", link_,        "--service", "100",      "--count",
                                         "3",      "--interval", "0",         "--format", "csv"};
        args.insert(args.end(), more.begin(), more.end());
        EXPECT_EQ(poll(args), expected_status) << err();
        std::vector<std::vector<std::string>> out_rows;
        const auto lines = lines_of(out());
        for (std::size_t i = 1; i < lines.size(); ++i) out_rows.push_back(split(lines[i], ','));
        EXPECT_EQ(out_rows.size(), 3u) << out();
        return out_rows;
    }

    int master_ = -1;
    int slave_ = -1;
    std::chrono::steady_clock::time_point free_at_{};  // the line is the device's until then
    std::atomic<bool> running_{false};
    std::thread device_;
};

constexpr int kOutcome = 2, kReply = 4, kEcho = 5, kFlow = 6, kError = 24, kStray = 25,
              kChecksum = 26;

// Each row: what the line brings, and the outcome and flow of the three cycles. Nothing but a
// whole frame with its checksum, answering its own request, is ever ok or gives a value.
TEST_F(FakeDevice, OnlyAWholeFrameAnsweringItsRequestCounts) {
    struct Row {
        Mode mode;
        std::vector<std::string> options;
        int status;
        std::vector<std::string> outcomes;
        std::vector<std::string> flows;
        std::vector<std::string> strays;
        std::string checksum;  // of every row
    };
    const std::vector<Row> table = {
        {Mode::bad_checksum,
         {},
         1,
         {"bad_checksum", "bad_checksum", "bad_checksum"},
         {"", "", ""},
         {"0", "0", "0"},
         "bad"},
        {Mode::short_payload,
         {},
         1,
         {"short_reply", "short_reply", "short_reply"},
         {"", "", ""},
         {"0", "0", "0"},
         ""},
        {Mode::no_checksum,
         {},
         1,
         {"short_reply", "short_reply", "short_reply"},
         {"", "", ""},
         {"0", "0", "0"},
         ""},
        // A meter that sends no checksum is polled so, and each row says so.
        {Mode::no_checksum,
         {"--checksum", "optional"},
         0,
         {"ok", "ok", "ok"},
         {"0.1", "0.2", "0.3"},
         {"0", "0", "0"},
         "absent"},
        // Noise in front of a whole reply: the reply counts, the noise is counted.
        {Mode::noise, {}, 0, {"ok", "ok", "ok"}, {"0.1", "0.2", "0.3"}, {"3", "3", "3"}, "ok"},
        // The AND of 8.1 and 4.1 l/h would read 0.1 l/h: a value neither meter read.
        {Mode::collision,
         {},
         1,
         {"bad_checksum", "bad_checksum", "bad_checksum"},
         {"", "", ""},
         {"0", "0", "0"},
         "bad"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        start_device(row.mode);
        const auto r = rows(row.status, row.options);
        stop_device();
        ASSERT_EQ(r.size(), 3u);
        for (std::size_t i = 0; i < r.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r[i].at(kOutcome), row.outcomes[i]) << r[i].at(kError);
            EXPECT_EQ(r[i].at(kFlow), row.flows[i]);
            EXPECT_EQ(r[i].at(kStray), row.strays[i]);
            EXPECT_EQ(r[i].at(kChecksum), row.checksum);
            EXPECT_EQ(r[i].at(kError).empty(), row.outcomes[i] == "ok");
        }
    }
}

// A stand of two meters on one line, 1:1 sending every reply twice: its copy comes in the
// window of the meter beside it, where it is another device's frame, counted as stray and
// never read. No row carries a value but its own request's, and neither meter is blamed.
// A meter that sends each reply twice at line speed, the copy 93 ms after the reply: the
// second cycle's window holds the copy of the first reply and its own answer, which is not
// counted; the line then settles, the second copy is dropped, and the third reply is the
// third request's own. Whatever the timing on a busy machine, no row carries the value of
// another request.
TEST_F(FakeDevice, ARepeatedReplyNeverGivesTheCycleBeforeItsValue) {
    start_device(Mode::repeat);
    const auto r = rows(1);
    ASSERT_EQ(r.size(), 3u);
    // A copy taken for the answer would give the second row 0.1, the first request's value.
    for (std::size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        if (r[i].at(kOutcome) == "ok") {
            EXPECT_EQ(r[i].at(kFlow), "0." + std::to_string(i + 1));
        } else {
            EXPECT_EQ(r[i].at(kOutcome), "repeated_reply") << r[i].at(kError);
            EXPECT_EQ(r[i].at(kFlow), "");
        }
    }
    EXPECT_EQ(r[0].at(kOutcome), "ok");
}

TEST_F(FakeDevice, AMeterThatRepeatsItsRepliesDoesNotBlameTheOneBesideIt) {
    start_device(Mode::repeat_beside_good);
    EXPECT_EQ(
        poll({"--device", link_ + "@1:1", "--device", link_ + "@1:2", "--service", "100", "--count",
              "3", "--interval", "0", "--format", "csv", "--output", "run.csv", "--min-ok", "100"}),
        0)
        << err();
    const auto lines = lines_of(file("run.csv"));
    ASSERT_EQ(lines.size(), 7u) << file("run.csv");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto row = split(lines[i], ',');
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(row.at(kOutcome), "ok");
        // Request i (from 1) is answered with a flow of i / 10 l/h.
        EXPECT_EQ(row.at(kFlow), "0." + std::to_string(i));
        EXPECT_EQ(row.at(kStray), row.at(23) == "1:2" ? "11" : "0");
    }
    const std::string e = err();
    EXPECT_NE(e.find(link_ + " 1:1: PASS"), std::string::npos) << e;
    EXPECT_NE(e.find(link_ + " 1:2: PASS"), std::string::npos) << e;
}

TEST_F(FakeDevice, LateRepliesAreNeverCreditedToLaterRequests) {
    start_device(Mode::late);
    for (const auto& row : rows(1)) {
        EXPECT_EQ(row.at(kOutcome), "no_reply");
        EXPECT_EQ(row.at(kFlow), "");
    }
}

TEST_F(FakeDevice, InputWaitingBeforeTheFirstRequestIsDropped) {
    send(reply(100, 99));  // left from an earlier run: flow 9.9
    start_device(Mode::stale);
    const auto r = rows(0);
    ASSERT_EQ(r.size(), 3u);
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].at(kOutcome), "ok");
        EXPECT_EQ(r[i].at(kFlow), "0." + std::to_string(i + 1));  // the reply to request i + 1
    }
}

TEST_F(FakeDevice, AnotherServicesReplyIsNotCounted) {
    start_device(Mode::other_service);
    for (const auto& row : rows(1)) {
        EXPECT_EQ(row.at(kOutcome), "other_service");
        EXPECT_NE(row.at(kReply), "");
        EXPECT_EQ(row.at(kFlow), "");
        EXPECT_EQ(row.at(kError), "a reply of service 101 to a request of service 100");
    }
}

TEST_F(FakeDevice, AnotherDevicesReplyIsNotCounted) {
    start_device(Mode::other_device);
    for (const auto& row : rows(1)) {
        EXPECT_EQ(row.at(kOutcome), "other_device");
        EXPECT_EQ(row.at(kFlow), "");
        EXPECT_EQ(row.at(kError), "a reply from the device 5:7 (Sku:Adr); the request went to 1:1");
    }
}

TEST_F(FakeDevice, ASplitReplyIsShortAndItsRestGoesNowhere) {
    start_device(Mode::split);
    for (const auto& row : rows(1)) {
        EXPECT_EQ(row.at(kOutcome), "short_reply");
        EXPECT_EQ(row.at(kReply), "01 01 01 01 64");  // the first half only, never the rest
        EXPECT_EQ(row.at(kFlow), "");
    }
}

TEST_F(FakeDevice, AnEchoOfTheRequestIsTakenOffAndMarked) {
    start_device(Mode::echo);
    const auto r = rows(0);
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].at(kOutcome), "ok");
        EXPECT_EQ(r[i].at(kEcho), "1");
        EXPECT_EQ(r[i].at(kReply).substr(0, 15), "01 01 01 01 64 ");
        EXPECT_EQ(r[i].at(kFlow), "0." + std::to_string(i + 1));
    }
}

}  // namespace

namespace {

// The test stand against meter-sim: several meters on one terminal and one on another.
class StandProcess : public QvtPollProcess {
  protected:
    void TearDown() override {
        second_.stop();
        QvtPollProcess::TearDown();
    }

    void start_second(std::vector<std::string> extra) {
        second_link_ = dir_ + "/ttySECOND";
        extra.insert(extra.begin(), {"--link", second_link_});
        second_.start(METER_SIM_PATH, extra, dir_ + "/sim2.out", dir_ + "/sim2.err");
        ASSERT_TRUE(wait_for([&] { return access(second_link_.c_str(), F_OK) == 0; }));
    }

    // The csv rows of one device (port and device are the columns before error).
    static std::vector<std::vector<std::string>> rows_of(const std::string& csv,
                                                         const std::string& port,
                                                         const std::string& device) {
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : lines_of(csv)) {
            const auto cells = split(line, ',');
            if (cells.size() > 23 && cells[22] == port && cells[23] == device)
                rows.push_back(cells);
        }
        return rows;
    }

    Child second_;
    std::string second_link_;
};

TEST_F(StandProcess, SeveralDevicesInOneRunJudgedSummarisedAndReported) {
    start_sim({"--meters", "1:1,1:2"});  // 1:2 flows 50 l/h more than 1:1
    start_second({"--sku", "2", "--adr", "1"});
    const std::vector<std::string> run = {"--device",   link_ + "@1:1",
                                          "--device",   link_ + "@1:2",
                                          "--device",   second_link_ + "@2:1",
                                          "--service",  "1,100",
                                          "--count",    "2",
                                          "--interval", "0",
                                          "--format",   "csv",
                                          "--output",   "run.csv",
                                          "--expect",   "flow_l_h=1200..1250",
                                          "--expect",   "software_version=217.00.3.14"};
    std::vector<std::string> judged = run;
    judged.insert(judged.end(), {"--summary", "summary.csv", "--report", "report.html"});
    EXPECT_EQ(poll(judged), 1) << err();

    const std::string csv = file("run.csv");
    for (const auto& [port, device, sku_adr] : {std::tuple{link_, "1:1", "01 01"},
                                                {link_, "1:2", "01 02"},
                                                {second_link_, "2:1", "02 01"}}) {
        const auto rows = rows_of(csv, port, device);
        ASSERT_EQ(rows.size(), 4u) << device << "\n" << csv;
        for (const auto& row : rows) {
            EXPECT_EQ(row.at(2), "ok") << device;
            EXPECT_EQ(row.at(3).substr(0, 5), sku_adr) << device;  // asked its own pair
        }
    }
    const std::string e = err();
    EXPECT_NE(e.find(link_ + " 1:1: PASS\n"), std::string::npos) << e;
    EXPECT_NE(e.find(link_ + " 1:2: FAIL: flow_l_h: 2 of 2 samples outside 1200..1250, worst "),
              std::string::npos)
        << e;
    EXPECT_NE(e.find(second_link_ + " 2:1: PASS\n"), std::string::npos) << e;

    const auto summary = lines_of(file("summary.csv"));
    ASSERT_EQ(summary.size(), 1u + 3 * 3) << file("summary.csv");  // three quantities each
    EXPECT_NE(summary[4].find(",1:2,4,4,software_version,2,100.0,217.00.3.14,,217.00.3.14,,"
                              "'217.00.3.14',0,,PASS,FAIL,"),
              std::string::npos)
        << summary[4];

    const std::string report = file("report.html");
    EXPECT_NE(report.find("FAIL: 1 of 3 devices"), std::string::npos);
    EXPECT_EQ(report.find("http:"), std::string::npos);

    // Within their limits every device passes, and the status says so.
    std::vector<std::string> wide = run;
    wide[wide.size() - 3] = "flow_l_h=1200..1300";
    EXPECT_EQ(poll(wide), 0) << err();

    // The text records name the device on every line.
    ASSERT_EQ(poll({"--device", link_ + "@1:2", "--device", second_link_ + "@2:1", "--service",
                    "100", "--count", "1"}),
              0)
        << err();
    for (const std::string& line : lines_of(out())) {
        const bool named = line.find("] [" + link_ + " 1:2] ") != std::string::npos ||
                           line.find("] [" + second_link_ + " 2:1] ") != std::string::npos;
        EXPECT_TRUE(named) << line;
    }
}

TEST_F(StandProcess, APortThatFailsStopsOnlyItsOwnDevices) {
    start_sim({"--meters", "1:1,1:2"});
    start_second({});
    start_poll({"--device", link_ + "@1:1", "--device", link_ + "@1:2", "--device", second_link_,
                "--service", "100", "--count", "12", "--interval", "100", "--format", "csv",
                "--output", "run.csv"});
    ASSERT_TRUE(
        wait_for([&] { return rows_of(file("run.csv"), second_link_, "1:1").size() >= 2; }));
    ASSERT_EQ(kill(second_.pid, SIGKILL), 0);
    EXPECT_EQ(poll_.wait_exit(), 1);
    const std::string csv = file("run.csv");
    EXPECT_EQ(rows_of(csv, link_, "1:1").size(), 12u) << csv;
    EXPECT_EQ(rows_of(csv, link_, "1:2").size(), 12u) << csv;
    const auto gone = rows_of(csv, second_link_, "1:1");
    ASSERT_FALSE(gone.empty());
    EXPECT_LT(gone.size(), 12u);
    EXPECT_EQ(gone.back().at(2), "port_error") << csv;
    EXPECT_NE(err().find("the port " + second_link_ + " failed"), std::string::npos) << err();
}

// One adapter missing at start: its meter fails, saying why, and the others run to the end.
TEST_F(StandProcess, APortThatCannotBeOpenedFailsOnlyItsOwnDevices) {
    start_sim({"--meters", "1:1,1:2"});
    const std::string missing = dir_ + "/ttyMISSING";
    const std::string why = "cannot open " + missing + ": No such file or directory";
    ASSERT_EQ(poll({"--device", link_ + "@1:1", "--device", missing + "@1:2", "--device",
                    link_ + "@1:2", "--service", "100", "--count", "3", "--interval", "0",
                    "--format", "csv", "--output", "run.csv", "--summary", "summary.json"}),
              1)
        << err();
    const std::string csv = file("run.csv");
    for (const char* device : {"1:1", "1:2"}) {
        const auto rows = rows_of(csv, link_, device);
        ASSERT_EQ(rows.size(), 3u) << csv;
        for (const auto& row : rows) EXPECT_EQ(row.at(2), "ok") << csv;
    }
    const auto gone = rows_of(csv, missing, "1:2");
    ASSERT_EQ(gone.size(), 1u) << csv;
    EXPECT_EQ(gone[0].at(2), "port_error");
    EXPECT_EQ(gone[0].at(24), why);  // error

    const std::string e = err();
    EXPECT_NE(e.find(link_ + " 1:1: PASS\n"), std::string::npos) << e;
    EXPECT_NE(e.find(link_ + " 1:2: PASS\n"), std::string::npos) << e;
    EXPECT_NE(e.find(missing + " 1:2: FAIL: " + why + ";"), std::string::npos) << e;
    EXPECT_NE(file("summary.json").find("\"rounds\":0,\"verdict\":\"FAIL\",\"reasons\":[\"" + why),
              std::string::npos)
        << file("summary.json");

    // With no port to poll at all, the run does not start.
    EXPECT_EQ(poll({"--device", missing + "@1:1", "--device", dir_ + "/ttyNONE@1:1", "--service",
                    "100", "--count", "1"}),
              2);
    EXPECT_EQ(out(), "");
}

// Ctrl+C before the planned end: no device passes, the status is the signal's, and the
// summary says how far the run got.
TEST_F(StandProcess, ARunCutShortPassesNoDevice) {
    start_sim({"--meters", "1:1,1:2"});
    start_poll({"--device", link_ + "@1:1", "--device", link_ + "@1:2", "--service", "100",
                "--count", "50", "--interval", "100", "--format", "csv", "--output", "run.csv",
                "--expect", "flow_l_h=0..100000", "--summary", "summary.json"});
    ASSERT_TRUE(wait_for([&] { return rows_of(file("run.csv"), link_, "1:2").size() >= 3; }));
    ASSERT_EQ(kill(poll_.pid, SIGINT), 0);
    EXPECT_EQ(poll_.wait_exit(), 130) << err();
    const std::size_t rounds = rows_of(file("run.csv"), link_, "1:2").size();
    const std::string e = err();
    EXPECT_NE(
        e.find(link_ + " 1:1: INCOMPLETE after " + std::to_string(rounds) + " of 50 rounds\n"),
        std::string::npos)
        << e;
    EXPECT_EQ(e.find(" 1:2: PASS"), std::string::npos) << e;
    const std::string summary = file("summary.json");
    EXPECT_NE(summary.find("\"limits\":[\"flow_l_h=0..100000\"],\"min_ok_percent\":100,"
                           "\"planned_rounds\":50,\"planned_duration_s\":null,\"rounds\":" +
                           std::to_string(rounds) + ",\"interrupted\":true,"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("\"device\":\"1:2\",\"cycles\":" + std::to_string(rounds)),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("\"verdict\":\"PASS\",\"reasons\""), std::string::npos) << summary;
}

// An output that nobody reads holds up neither the ports nor the stop: one signal ends a run
// over two ports within about a second, with its summary and report.
TEST_F(StandProcess, AStalledOutputDoesNotHoldUpTheStop) {
    start_sim();
    start_second({"--sku", "2", "--adr", "1"});
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    const std::string filler(4096, '.');
    while (write(held, filler.data(), filler.size()) > 0) {
    }
    start_poll({"--device", link_ + "@1:1", "--device", second_link_ + "@2:1", "--service",
                "100,101", "--count", "100000", "--interval", "0", "--output", fifo, "--summary",
                "summary.csv", "--report", "report.html"});
    ASSERT_TRUE(wait_for([&] { return waits_on_the_output(); }));
    // The ports go on polling meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto sent = Clock::now();
    ASSERT_EQ(kill(poll_.pid, SIGINT), 0);
    EXPECT_EQ(poll_.wait_exit(), 130) << err();
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(2500));
    const std::string e = err();
    EXPECT_NE(e.find("qvt-poll: cannot write " + fifo +
                     ": the write was blocked when the run was stopped\n"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find(link_ + " 1:1: INCOMPLETE after "), std::string::npos) << e;
    EXPECT_NE(e.find(second_link_ + " 2:1: INCOMPLETE after "), std::string::npos) << e;
    const auto summary = lines_of(file("summary.csv"));
    ASSERT_EQ(summary.size(), 1u + 2 * 5) << file("summary.csv");  // five quantities each
    EXPECT_NE(file("report.html").find("</html>"), std::string::npos);
    close(held);
}

TEST_F(StandProcess, TheScanFindsTheMetersOfARange) {
    start_sim({"--meters", "1:2,1:5,3:1"});
    ASSERT_EQ(poll({"--scan", "--port", link_, "--sku", "1", "--adr", "1-6", "--format", "csv"}), 0)
        << err();
    const auto rows = lines_of(out());
    ASSERT_EQ(rows.size(), 3u) << out();
    EXPECT_EQ(rows[0], "time,port,device,sku,adr,software_version,reply_hex");
    EXPECT_NE(rows[1].find("," + link_ + ",1:2,1,2,217.00.3.14,01 01 01 02 01 "), std::string::npos)
        << rows[1];
    EXPECT_NE(rows[2].find("," + link_ + ",1:5,1,5,217.00.3.14,"), std::string::npos) << rows[2];
    // The plan first; no progress lines, the error output is not a terminal.
    const auto said = lines_of(err());
    ASSERT_EQ(said.size(), 2u) << err();
    EXPECT_EQ(said[0],
              "qvt-poll: scanning 6 addresses (Sku 1, Adr 1-6) on " + link_ + ": about 0.6 s");
    EXPECT_EQ(said[1], "qvt-poll: scan done: 6 of 6 addresses, 2 meters found (1:2, 1:5)");

    // Nobody there: status 1.
    EXPECT_EQ(poll({"--scan", "--port", link_, "--sku", "2", "--adr", "1-3"}), 1) << err();
    EXPECT_EQ(out(), "");
    // Stopped by a signal, the scan found part of the line at most: the signal's status.
    for (const auto& [sig, status] :
         std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}}) {
        start_poll({"--scan", "--port", link_, "--sku", "1", "--adr", "0-255"});
        ASSERT_TRUE(wait_for([&] { return out().find(" 1:2: ") != std::string::npos; }));
        ASSERT_EQ(kill(poll_.pid, sig), 0);
        EXPECT_EQ(poll_.wait_exit(), status) << err();
        EXPECT_NE(err().find("qvt-poll: scan stopped after "), std::string::npos) << err();
    }
}

}  // namespace

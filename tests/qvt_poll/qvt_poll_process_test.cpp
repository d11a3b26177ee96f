// The real qvt-poll against the real meter-sim on a pseudo-terminal: exit statuses, records
// complete in the file, Ctrl+C, a port that fails, and a device that comes back.
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::stringstream s(line);
    std::string item;
    while (std::getline(s, item, sep)) out.push_back(item);
    if (!line.empty() && line.back() == sep) out.emplace_back();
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
    EXPECT_EQ(err(), "qvt-poll: --port: missing (the serial port to poll)\nTry 'qvt-poll --help'.\n");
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
        start_poll({"--port", link_, "--service", "100,99", "--interval", "50", "--format",
                    "jsonl", "--output", "run.jsonl", "--plot", "run.svg"});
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
    start_poll({"--port", link_, "--service", "100", "--interval", "100", "--reconnect",
                "--format", "csv", "--output", "run.csv"});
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

}  // namespace

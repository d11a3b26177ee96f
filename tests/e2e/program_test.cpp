// The program as a process: its console lines, and the start-up failures that end it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Holds what run_program gathers from one launch: each stream as read until its pipe closed, and
// how the process ended. A stop by signal and an exit code can go together, since a program may
// catch SIGTERM and exit normally.
struct Finished {
    std::string out;
    std::string err;
    int exit_code = -1;  // -1 when it ended by a signal
    bool stopped_by_us = false;
};

// Says what to start and how. A dir has to be set: chdir to an empty path fails, and the child
// then exits with 120.
struct Launch {
    fs::path program = QVT_PROGRAM;
    fs::path dir;
    std::map<std::string, std::string> env;  // set; an empty value unsets
    bool unprivileged = false;               // run as nobody (uid/gid 65534)
    std::function<bool()> stop_when;         // SIGTERM once this holds
};

// Forks, applies the launch settings in the child only, and collects both streams until they
// close. Codes 120 to 122 mark a child that never got as far as running the program, so tests can
// tell them from the program's own codes.
Finished run_program(const Launch& launch) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (chdir(launch.dir.c_str()) != 0) _exit(120);
        for (const auto& [name, value] : launch.env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        // Groups and gid go before uid, because once the uid is 65534 the process no longer has
        // the right to change the other two.
        if (launch.unprivileged &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(121);
        // execl returns only on failure. _exit then skips the exit handlers and stdio buffers
        // inherited from the test process.
        execl(launch.program.c_str(), launch.program.c_str(), static_cast<char*>(nullptr));
        _exit(122);
    }
    // With its own write ends left open, the parent would never see end of file on the pipes, even
    // after the child is gone.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Finished result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int open_pipes = 2;
    while (open_pipes > 0) {
        // Asked again on each turn of the loop, about every 20 ms while the program is silent. The
        // flag keeps the signal to one, and reading goes on afterwards to collect the last output.
        if (launch.stop_when && !result.stopped_by_us && launch.stop_when()) {
            kill(pid, SIGTERM);
            result.stopped_by_us = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "program did not end in time";
            break;
        }
        // A timeout or an interrupted poll leads back to the stop and deadline checks, so a silent
        // program cannot hold up either.
        if (poll(fds, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; it must still be read to reach the
            // end of file that ends the loop.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                // poll ignores a negative descriptor, so the finished stream drops out while the
                // other one is still read.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // Reaps the child after the killed case too. A death by signal is not WIFEXITED and leaves
    // exit_code at -1.
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

// Used as a stop condition while the program is running, so a missing or still empty logs
// directory gives an empty text, and the caller simply asks again.
std::string first_log_text(const fs::path& dir) {
    if (!fs::is_directory(dir / "logs")) return {};
    for (const auto& entry : fs::directory_iterator(dir / "logs")) {
        std::ifstream in(entry.path());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return {};
}

// "Qt 6.4.2 (GCC 12.2.0)": Qt's version, then the compiler in brackets.
bool is_runtime_line(const std::string& line) {
    std::size_t i = 3;
    if (line.rfind("Qt ", 0) != 0) return false;
    int dots = 0;
    bool digit = false;
    for (; i < line.size() && line[i] != ' '; ++i) {
        if (line[i] == '.') {
            // A dot needs a digit before it, so "6..2" fails here; "6.4." fails at the end, where
            // digit is false again.
            if (!digit) return false;
            ++dots;
            digit = false;
        } else if (line[i] >= '0' && line[i] <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    // For "Qt 6.4.2" the index equals the length, which substr accepts: the rest is empty and
    // fails the compiler check.
    const std::string rest = line.substr(i);
    return dots == 2 && digit && (rest.rfind(" (GCC ", 0) == 0 || rest.rfind(" (Clang ", 0) == 0) &&
           rest.size() > 8 && rest.back() == ')';
}

std::string expected_first_line() {
    utsname name{};
    uname(&name);
    return std::string("Запуск на ") + name.sysname + " " + name.release;
}

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array. The
        // directory starts with mode 0700.
        char pattern[] = "/tmp/qvt-e2e-XXXXXX";
        dir_ = mkdtemp(pattern);
        launch_.dir = dir_;
        launch_.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::vector<std::string> out_lines(const Finished& f) {
        std::vector<std::string> lines;
        std::istringstream in(f.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    fs::path dir_;
    Launch launch_;
};

TEST_F(ProgramTest, WritesTwoConsoleLinesThenRunsUntilClosed) {
    // SIGTERM waits for this log line, so the test also shows that start-up got past creating the
    // log. A program that ends earlier leaves stopped_by_us false.
    launch_.stop_when = [this] {
        return first_log_text(dir_).find("Лог-файл создан: logs/") != std::string::npos;
    };
    const Finished f = run_program(launch_);
    EXPECT_TRUE(f.stopped_by_us) << f.err;
    const auto lines = out_lines(f);
    ASSERT_EQ(lines.size(), 2u) << f.out;
    EXPECT_EQ(lines[0], expected_first_line());
    EXPECT_TRUE(is_runtime_line(lines[1])) << lines[1];
}

TEST_F(ProgramTest, ALogFileThatCannotBeCreatedEndsStartUp) {
    // A regular file takes the name of the directory. The temporary stream is closed at the end of
    // this statement, before the program starts.
    std::ofstream(dir_ / "logs") << "in the way\n";
    const Finished f = run_program(launch_);
    EXPECT_FALSE(f.stopped_by_us);
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_EQ(out_lines(f).size(), 2u);
    EXPECT_NE(f.err.find("logs"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("Not a directory"), std::string::npos) << f.err;
}

// A copy of the program in a directory of its own under /tmp, for a user who may not reach
// the build tree (a checkout under root's home, mode 700). The program needs nothing else
// of the build tree: its own libraries are linked in, the rest are the system's.
class ProgramCopy {
  public:
    ProgramCopy() {
        char pattern[] = "/tmp/qvt-e2e-bin-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        // mkdtemp lets only the owner in; another uid needs these read and search rights to reach
        // the copy.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        path_ = dir_ / fs::path(QVT_PROGRAM).filename();
        fs::copy_file(QVT_PROGRAM, path_);
    }
    ~ProgramCopy() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Two objects with the same dir_ would each remove it, the first while the other still needs
    // the program.
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path dir_;
    fs::path path_;
};

TEST_F(ProgramTest, AReadOnlyWorkingDirectoryEndsStartUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as an unprivileged user";
    chmod(dir_.c_str(), 0755);  // root's, so nobody may not write there
    const ProgramCopy copy;
    launch_.program = copy.path();
    launch_.unprivileged = true;
    // The empty value unsets the variable, which could otherwise name a runtime directory of the
    // user running the tests.
    launch_.env["XDG_RUNTIME_DIR"] = "";
    const Finished f = run_program(launch_);
    ASSERT_NE(f.exit_code, 121) << "could not drop privileges";
    ASSERT_NE(f.exit_code, 122) << "nobody could not execute " << copy.path();
    EXPECT_EQ(f.exit_code, 1) << f.err;
    EXPECT_EQ(out_lines(f).size(), 2u);
    EXPECT_NE(f.err.find("Permission denied"), std::string::npos) << f.err;
    EXPECT_FALSE(fs::exists(dir_ / "logs"));
}

TEST_F(ProgramTest, NoDisplayEndsAfterTheConsoleLines) {
    // Replaces the whole map, so the offscreen setting from SetUp is gone and xcb finds no display
    // to connect to.
    launch_.env = {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    const Finished f = run_program(launch_);
    EXPECT_FALSE(f.stopped_by_us);
    // A code of 1 means an orderly exit; an abort would show as -1.
    EXPECT_EQ(f.exit_code, 1);
    const auto lines = out_lines(f);
    ASSERT_EQ(lines.size(), 2u) << f.out;
    EXPECT_EQ(lines[0], expected_first_line());
    EXPECT_FALSE(f.err.empty());
    EXPECT_FALSE(fs::exists(dir_ / "logs"));
}

}  // namespace

// The serial-port facility against real pseudo-terminals: the test holds the master side
// (the "device") and opens the slave side by its path, the way the application opens a
// port by name.
#include "serial_link/serial_port.h"
#include "support/translated_locale.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qvt {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string os_text(int err) {
    return std::system_category().message(err);
}

// What the application passes on Linux: the device's line with all flow control off.
serial_settings linux_settings(const std::string& path) {
    serial_settings s;
    s.port = path;
    s.xonxoff = false;
    s.rtscts = false;
    s.dsrdtr = false;
    return s;
}

// What it passes elsewhere: no flow-control switches at all.
serial_settings plain_settings(const std::string& path) {
    serial_settings s;
    s.port = path;
    return s;
}

Bytes every_byte_value() {
    Bytes bytes(256);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// Reads `count` bytes from `fd`, waiting for them up to a generous limit so that a fault
// shows as a short result rather than a hung test.
Bytes read_from(int fd, std::size_t count) {
    Bytes got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::uint8_t> chunk(65536);
    while (got.size() < count && std::chrono::steady_clock::now() < give_up) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), count - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    return got;
}

// What the port gives within a generous limit, once `count` bytes have come.
Bytes read_from_port(SerialPort& port, std::size_t count) {
    Bytes got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < count && std::chrono::steady_clock::now() < give_up) {
        const Bytes more = port.read_waiting();
        got.insert(got.end(), more.begin(), more.end());
        if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
}

void write_to(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

class PtyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0) << os_text(errno);
        path_ = name;
    }
    void TearDown() override {
        close_master();
        if (slave_ >= 0) ::close(slave_);
    }
    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    // The line settings as the terminal driver holds them (shared by every descriptor of
    // the terminal, so the slave descriptor that openpty gave us sees them too).
    termios line() const {
        termios tio{};
        EXPECT_EQ(::tcgetattr(slave_, &tio), 0) << os_text(errno);
        return tio;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

TEST_F(PtyTest, OpensAtTheDeviceLineSettingsRaw) {
    for (const auto& settings : {linux_settings(path_), plain_settings(path_)}) {
        SCOPED_TRACE(settings.xonxoff ? "flow control switched off" : "flow control not given");
        // Start from the cooked line that a fresh terminal has, so every check can fail.
        termios cooked{};
        ASSERT_EQ(::tcgetattr(slave_, &cooked), 0);
        cooked.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP | INLCR;
        cooked.c_oflag |= OPOST | ONLCR;
        cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS;
        cfsetispeed(&cooked, B9600);
        cfsetospeed(&cooked, B9600);
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &cooked), 0);

        auto port = SerialPort::open(settings);
        ASSERT_TRUE(port->is_open());
        EXPECT_EQ(port->name(), path_);

        const termios tio = line();
        EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B4800));
        EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B4800));
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY), 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
    }
}

TEST_F(PtyTest, FlowControlSwitchesOnWhenAsked) {
    auto settings = linux_settings(path_);
    settings.xonxoff = true;
    settings.rtscts = true;
    auto port = SerialPort::open(settings);
    const termios tio = line();
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(tio.c_cflag & CRTSCTS, static_cast<tcflag_t>(CRTSCTS));
}

TEST_F(PtyTest, EveryByteValueCrossesUnchangedBothWays) {
    auto port = SerialPort::open(linux_settings(path_));
    const Bytes all = every_byte_value();

    // Device to port: CR, LF, XON/XOFF, ^C, DEL and the eighth bit all arrive as sent,
    // and one read takes everything that is waiting, though the driver hands it out in
    // pieces of at most 4 KiB.
    Bytes sent;
    for (int i = 0; i < 40; ++i) sent.insert(sent.end(), all.begin(), all.end());
    write_to(master_, sent);
    pollfd pfd{slave_, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    const Bytes got = port->read_waiting();
    EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";
    EXPECT_EQ(port->read_waiting(), Bytes{});

    // Port to device: no CR added before LF, nothing dropped, nothing added.
    port->write_all(all);
    EXPECT_EQ(read_from(master_, all.size()), all);
    ASSERT_EQ(::fcntl(master_, F_SETFL, O_NONBLOCK), 0);
    std::uint8_t extra = 0;
    EXPECT_EQ(::read(master_, &extra, 1), -1) << "extra byte " << int{extra};
}

TEST_F(PtyTest, ReadWithNothingWaitingGivesNothing) {
    auto port = SerialPort::open(linux_settings(path_));
    EXPECT_EQ(port->read_waiting(), Bytes{});
    EXPECT_TRUE(port->is_open());
}

TEST_F(PtyTest, DiscardDropsWhatWaitsAndKeepsWhatComesAfter) {
    auto port = SerialPort::open(linux_settings(path_));
    write_to(master_, Bytes{0x01, 0x02, 0x03});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the bytes reach the port
    port->discard_input();
    EXPECT_EQ(port->read_waiting(), Bytes{});
    write_to(master_, Bytes{0x04});
    EXPECT_EQ(read_from_port(*port, 1), Bytes{0x04});
    port->close();
    EXPECT_THROW(port->discard_input(), SerialFailure);
}

TEST_F(PtyTest, LargeWriteContinuesUntilEveryByteIsTaken) {
    auto port = SerialPort::open(linux_settings(path_));
    // Far more than the terminal buffers hold, so the driver takes it piecewise.
    Bytes big(512 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    Bytes got;
    std::thread device([&] { got = read_from(master_, big.size()); });
    EXPECT_NO_THROW(port->write_all(big));
    device.join();
    EXPECT_TRUE(got == big) << "got " << got.size() << " of " << big.size() << " bytes";
}

TEST_F(PtyTest, StalledWriteGivesUpAndThePortStaysUsable) {
    auto port = SerialPort::open(linux_settings(path_));
    ASSERT_EQ(::tcflow(slave_, TCOOFF), 0) << os_text(errno);  // output suspended
    const Bytes frame{0x01, 0x01, 0x01, 0x01, 0x64, 0x68};
    EXPECT_THROW(port->write_all(frame), SerialFailure);

    ASSERT_EQ(::tcflow(slave_, TCOON), 0) << os_text(errno);
    port->write_all(frame);
    EXPECT_EQ(read_from(master_, frame.size()), frame);

    // A stall shorter than the time-out is waited out: the writer finds the line stopped,
    // and the test starts it again well within the second that the writer waits.
    ASSERT_EQ(::tcflow(slave_, TCOOFF), 0) << os_text(errno);
    std::thread writer([&] { EXPECT_NO_THROW(port->write_all(frame)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(::tcflow(slave_, TCOON), 0) << os_text(errno);
    writer.join();
    EXPECT_EQ(read_from(master_, frame.size()), frame);
}

TEST_F(PtyTest, DeviceSideGoneIsAnOsErrorOnReadAndWrite) {
    auto port = SerialPort::open(linux_settings(path_));
    close_master();
    // The slave is hung up now: read() alone would report "nothing waiting" for ever.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            port->read_waiting();
            ADD_FAILURE() << "read_waiting returned on a hung-up line";
        } catch (const PortError& e) {
            EXPECT_EQ(std::string(e.what()), os_text(EIO));
        }
    }
    try {
        port->write_all(Bytes{0x01});
        ADD_FAILURE() << "write_all returned on a hung-up line";
    } catch (const PortError& e) {
        EXPECT_EQ(std::string(e.what()), os_text(EIO));
    }
    EXPECT_TRUE(port->is_open());
    port->close();
    EXPECT_FALSE(port->is_open());
}

// How many of this process's descriptors are open on the terminal `device` (by device
// number: a hung-up pseudo-terminal's name is gone from /dev/pts).
int descriptors_on(dev_t device) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
            ++count;
        }
    }
    return count;
}

// A hang-up frees the device at once (a USB adapter plugged in again gets its old name
// only when no descriptor holds the old one), while the handle goes on reporting the
// same error and counting as open until it is closed, whichever call found it.
TEST_F(PtyTest, HangUpLetsGoOfTheDeviceAndKeepsReportingIt) {
    struct Case {
        const char* found_by;
        void (*use)(SerialPort&);
    };
    const Case cases[] = {
        {"read", [](SerialPort& p) { p.read_waiting(); }},
        {"write",
         [](SerialPort& p) {
             p.write_all(Bytes{0x01, 0x01, 0x01, 0x01, 0x64, 0x68});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("found by a ") + c.found_by);
        TearDown();
        SetUp();
        struct stat st {};
        ASSERT_EQ(::stat(path_.c_str(), &st), 0) << os_text(errno);
        const dev_t device = st.st_rdev;
        auto port = SerialPort::open(linux_settings(path_));
        ASSERT_EQ(descriptors_on(device), 2);  // openpty's slave and the port's
        close_master();
        for (const auto& use : {c.use, cases[0].use, cases[1].use}) {
            try {
                use(*port);
                ADD_FAILURE() << "no failure on a hung-up line";
            } catch (const PortError& e) {
                EXPECT_EQ(std::string(e.what()), os_text(EIO));
            }
            EXPECT_EQ(descriptors_on(device), 1) << "the port still holds the device";
            EXPECT_TRUE(port->is_open());
        }
        EXPECT_NO_THROW(port->close());
        EXPECT_FALSE(port->is_open());
        EXPECT_THROW(port->read_waiting(), SerialFailure);
        EXPECT_NO_THROW(port->close());
    }
}

TEST_F(PtyTest, ClosedHandleRefusesWorkAndClosesOnlyOnce) {
    auto port = SerialPort::open(linux_settings(path_));
    port->close();
    EXPECT_FALSE(port->is_open());
    EXPECT_THROW(port->write_all(Bytes{0x01}), SerialFailure);
    EXPECT_THROW(port->read_waiting(), SerialFailure);
    EXPECT_NO_THROW(port->close());
    EXPECT_FALSE(port->is_open());

    // The descriptor really went: with the port closed, the slave descriptor that openpty
    // gave us is the terminal's last, and closing it too leaves the master reading EIO.
    ::close(slave_);
    slave_ = -1;
    ASSERT_EQ(::fcntl(master_, F_SETFL, O_NONBLOCK), 0);  // a leaked descriptor: EAGAIN
    std::uint8_t byte = 0;
    EXPECT_EQ(::read(master_, &byte, 1), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(PtyTest, ReopeningAfterCloseWorks) {
    auto first = SerialPort::open(linux_settings(path_));
    first->close();
    auto second = SerialPort::open(linux_settings(path_));
    write_to(master_, Bytes{0x42});
    pollfd pfd{slave_, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    EXPECT_EQ(second->read_waiting(), Bytes{0x42});
}

TEST_F(PtyTest, UnsupportedLineSettingsAreOurOwnFailure) {
    struct Case {
        const char* what;
        void (*change)(serial_settings&);
    };
    const Case cases[] = {
        {"baud 4801", [](serial_settings& s) { s.baud_rate = 4801; }},
        {"baud 0", [](serial_settings& s) { s.baud_rate = 0; }},
        {"baud -4800", [](serial_settings& s) { s.baud_rate = -4800; }},
        {"9 data bits", [](serial_settings& s) { s.data_bits = 9; }},
        {"4 data bits", [](serial_settings& s) { s.data_bits = 4; }},
        {"0 stop bits", [](serial_settings& s) { s.stop_bits = 0; }},
        {"3 stop bits", [](serial_settings& s) { s.stop_bits = 3; }},
        {"DSR/DTR flow control", [](serial_settings& s) { s.dsrdtr = true; }},
        {"a zero byte in the name", [](serial_settings& s) { s.port.push_back('\0'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serial_settings settings = linux_settings(path_);
        c.change(settings);
        EXPECT_THROW(SerialPort::open(settings), SerialFailure);
    }
    // Other standard rates and framings are accepted...
    serial_settings other = linux_settings(path_);
    other.baud_rate = 115200;
    other.stop_bits = 2;
    auto port = SerialPort::open(other);
    const termios tio = line();
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & (CSIZE | CSTOPB), static_cast<tcflag_t>(CS8 | CSTOPB));
    port->close();

    // ...as far as the driver takes them: a pseudo-terminal keeps 8 data bits whatever it
    // is told, and a line that would silently run at the wrong framing is not handed out.
    // Which of the two failures it is depends on the C library: glibc's tcsetattr itself
    // reports some of these changes as EINVAL, the read-back check catches the others.
    other.data_bits = 7;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            SerialPort::open(other);
            ADD_FAILURE() << "opened with 7 data bits on a line that keeps 8";
        } catch (const PortError&) {  // either failure is right here
        } catch (const SerialFailure&) {
        }
    }
}

class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvt_serial_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr) << os_text(errno);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::remove((dir_ + "/plain").c_str());
        ::rmdir((dir_ + "/sub").c_str());
        ::rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(ScratchDir, OpenFailuresCarryTheSystemsOwnText) {
    std::FILE* f = std::fopen((dir_ + "/plain").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);

    struct Case {
        std::string name;
        int err;
    };
    const Case cases[] = {
        {dir_ + "/ttyUSB0", ENOENT}, {"", ENOENT}, {"   ", ENOENT},
        {dir_ + "/plain", ENOTTY},  // opens, but is no terminal
        {dir_ + "/sub", EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("port \"" + c.name + "\"");
        try {
            SerialPort::open(linux_settings(c.name));
            ADD_FAILURE() << "opened";
        } catch (const PortError& e) {
            EXPECT_EQ(std::string(e.what()), os_text(c.err));
        }
    }
}

// Opens `path` in a child process that has given up root, and returns what it reports.
std::string run_unprivileged(const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe: " + os_text(errno);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            report = "cannot drop root: " + os_text(errno);
        } else {
            try {
                SerialPort::open(linux_settings(path));
                report = "opened";
            } catch (const PortError& e) {
                report = std::string("PortError: ") + e.what();
            } catch (const SerialFailure& e) {
                report = std::string("SerialFailure: ") + e.what();
            }
        }
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return report;
}

// What opening the terminal reports when the system refuses access; empty with a reason
// in `skip` when the refusal cannot be arranged.
std::string refused_open_report(const std::string& path, std::string& skip) {
    if (::chmod(path.c_str(), 0600) != 0) return "chmod: " + os_text(errno);
    if (::geteuid() == 0) {
        // Root is refused nothing, so the attempt runs as "nobody" on a root-owned node.
        if (::chown(path.c_str(), 0, 0) != 0) return "chown: " + os_text(errno);
        std::string report = run_unprivileged(path);
        if (report.starts_with("cannot drop root")) skip = report;
        return report;
    }
    // Our own node with no permission bits left refuses its owner.
    if (::chmod(path.c_str(), 0000) != 0) return "chmod: " + os_text(errno);
    try {
        SerialPort::open(linux_settings(path));
        return "opened";
    } catch (const PortError& e) {
        return std::string("PortError: ") + e.what();
    }
}

TEST_F(PtyTest, RefusedAccessSaysPermissionDenied) {
    std::string skip;
    const std::string report = refused_open_report(path_, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(report, "PortError: " + os_text(EACCES));
    EXPECT_NE(report.find("Permission denied"), std::string::npos);
}

// The window's toolkit puts the process in the desktop's locale; the system's texts, and
// with them the test for "Permission denied", stay English.
TEST_F(PtyTest, RefusedAccessSaysPermissionDeniedUnderARussianLocale) {
    test::TranslatedLocale russian;
    if (!russian.unavailable().empty()) GTEST_SKIP() << russian.unavailable();
    std::string skip;
    const std::string report = refused_open_report(path_, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(report, "PortError: Permission denied");
}

TEST_F(ScratchDir, OpenFailuresAreEnglishUnderARussianLocale) {
    test::TranslatedLocale russian;
    if (!russian.unavailable().empty()) GTEST_SKIP() << russian.unavailable();
    try {
        SerialPort::open(linux_settings(dir_ + "/ttyUSB0"));
        ADD_FAILURE() << "opened";
    } catch (const PortError& e) {
        EXPECT_EQ(std::string(e.what()), "No such file or directory");
    }
}

// A port belongs to one program: a second opener, unprivileged (the window of another
// user, a terminal program) or root (our own tools run by root), is told it is busy, and
// the port is free again once closed. Root is exempt from the terminal's exclusive mode,
// so the unprivileged case runs in a child that has given up root.
TEST_F(PtyTest, SecondOpenWhileOpenIsBusy) {
    const std::string busy = "PortError: " + os_text(EBUSY);
    ASSERT_EQ(busy, "PortError: Device or resource busy");
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0) << os_text(errno);  // no refusal for "nobody"
    auto port = SerialPort::open(linux_settings(path_));

    try {
        SerialPort::open(linux_settings(path_));
        ADD_FAILURE() << "opened a second time in the same process";
    } catch (const PortError& e) {
        EXPECT_EQ("PortError: " + std::string(e.what()), busy);
    }
    if (::geteuid() == 0) {
        const std::string report = run_unprivileged(path_);
        if (report.starts_with("cannot drop root")) GTEST_SKIP() << report;
        EXPECT_EQ(report, busy) << "as an unprivileged user";
    }

    // The first holder is untouched by the refusals.
    write_to(master_, Bytes{0x42});
    pollfd pfd{slave_, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    EXPECT_EQ(port->read_waiting(), Bytes{0x42});

    port->close();
    if (::geteuid() == 0) {
        EXPECT_EQ(run_unprivileged(path_), "opened") << "after the close";
    }
    EXPECT_NO_THROW(SerialPort::open(linux_settings(path_))) << "after the close";
}

// A failed open leaves no claim on the port behind.
TEST_F(PtyTest, FailedOpenLeavesThePortFree) {
    auto settings = linux_settings(path_);
    settings.data_bits = 7;  // a pseudo-terminal keeps 8
    EXPECT_ANY_THROW(SerialPort::open(settings));
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0) << os_text(errno);
    if (::geteuid() == 0) {
        const std::string report = run_unprivileged(path_);
        if (report.starts_with("cannot drop root")) GTEST_SKIP() << report;
        EXPECT_EQ(report, "opened");
    }
    EXPECT_NO_THROW(SerialPort::open(linux_settings(path_)));
}

// Serial drivers are asked to deliver without their latency timer; a terminal that has no
// such setting, as a pseudo-terminal has not, refuses, and the port opens and works all
// the same.
TEST_F(PtyTest, LowLatencyRefusalDoesNotFailTheOpen) {
    serial_struct serial{};
    ASSERT_NE(::ioctl(slave_, TIOCGSERIAL, &serial), 0)
        << "this terminal knows the low-latency setting, so no refusal is shown here";
    auto port = SerialPort::open(linux_settings(path_));
    ASSERT_TRUE(port->is_open());
    port->write_all(Bytes{0x01, 0x01, 0x01, 0x01, 0x64, 0x68});
    EXPECT_EQ(read_from(master_, 6), (Bytes{0x01, 0x01, 0x01, 0x01, 0x64, 0x68}));
}

// A real port with its TX and RX pins joined (a jumper on an adapter): a 21-byte reply's
// worth of bytes written comes back whole within the request cycle's 100 ms window. The
// adapter's latency timer and the USB schedule are in that time, which no pseudo-terminal
// shows.
TEST(LoopbackPort, TwentyOneBytesComeBackWithinTheReplyWindow) {
    const char* name = std::getenv("QVT_TEST_LOOPBACK_PORT");
    if (name == nullptr || *name == '\0') {
        GTEST_SKIP() << "no real port to test: set QVT_TEST_LOOPBACK_PORT to a serial port "
                        "whose TX and RX pins are joined (e.g. /dev/ttyUSB0 with a jumper)";
    }
    auto port = SerialPort::open(linux_settings(name));
    (void)port->read_waiting();  // whatever the line held before
    Bytes sent(21);
    std::iota(sent.begin(), sent.end(), std::uint8_t{0x30});
    port->write_all(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(port->read_waiting(), sent) << "on " << name;
}
}  // namespace
}  // namespace qvt

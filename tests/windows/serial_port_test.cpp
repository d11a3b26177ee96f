// The Win32 serial facility against a device behind a COM port. Under wine the device is
// pty_peer.py on a pseudo-terminal (with-pty-peer.sh sets it up and names it in
// QVT_TEST_COM and QVT_TEST_PEER_DIR): it echoes every byte, keeps what it received, and
// reports the line settings that the port was given. Where no such device is named (a
// plain run on Windows), the tests that need one are skipped.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serial_link/serial_port.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::string env(const char* name) {
    char value[1024] = {};
    const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// What the application passes on Windows: the port and the line, no flow-control switch.
serial_settings windows_settings(const std::string& port) {
    serial_settings s;
    s.port = port;
    return s;
}

Bytes every_byte_value() {
    Bytes bytes(256);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// Polls `done` until it holds or a generous limit runs out; a fault shows as a failed
// expectation afterwards, never as a hung test.
template <typename Done>
bool wait_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = env("QVT_TEST_COM");
        peer_dir_ = env("QVT_TEST_PEER_DIR");
        if (port_.empty() || peer_dir_.empty()) {
            GTEST_SKIP() << "no device behind a COM port (run through with-pty-peer.sh)";
        }
    }

    // The line settings as the device side sees them ("speed" -> "4800", ...).
    std::map<std::string, std::string> line() const {
        std::istringstream words(read_text(peer_dir_ / "line.txt"));
        std::map<std::string, std::string> settings;
        for (std::string word; words >> word;) {
            const auto eq = word.find('=');
            if (eq != std::string::npos) settings[word.substr(0, eq)] = word.substr(eq + 1);
        }
        return settings;
    }

    Bytes received_by_device() const {
        const std::string text = read_text(peer_dir_ / "received.bin");
        return Bytes(text.begin(), text.end());
    }

    void touch(const char* name) const { std::ofstream(peer_dir_ / name) << ""; }

    // Reads until `count` bytes came back or the limit ran out.
    static Bytes read_back(SerialPort& port, std::size_t count) {
        Bytes got;
        wait_until([&] {
            const Bytes more = port.read_waiting();
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= count;
        });
        return got;
    }

    std::string port_;
    fs::path peer_dir_;
};

TEST_F(PeerTest, OpensTheNameWithOrWithoutTheDeviceNamespacePrefix) {
    // The peer's port is COM10 or above, which Windows knows only as \\.\COM10.
    ASSERT_GE(std::stoi(port_.substr(3)), 10) << port_;
    for (const std::string& name : {port_, "\\\\.\\" + port_}) {
        SCOPED_TRACE(name);
        auto port = SerialPort::open(windows_settings(name));
        EXPECT_TRUE(port->is_open());
        EXPECT_EQ(port->name(), name);
        port->close();
    }
}

TEST_F(PeerTest, GivesTheLineTheDeviceSettingsWithoutFlowControl) {
    // The peer starts the line at 9600 baud, two stop bits, every flow control and
    // terminal processing on.
    auto port = SerialPort::open(windows_settings(port_));
    ASSERT_TRUE(wait_until([&] { return line()["speed"] == "4800"; }))
        << read_text(peer_dir_ / "line.txt");
    auto settings = line();
    EXPECT_EQ(settings["csize"], "8");
    EXPECT_EQ(settings["parenb"], "0");
    EXPECT_EQ(settings["cstopb"], "0");
    for (const char* flow : {"crtscts", "ixon", "ixoff"}) EXPECT_EQ(settings[flow], "0") << flow;
    // Binary: nothing translated, stripped, echoed or taken as a control character.
    for (const char* processing :
         {"icrnl", "inlcr", "igncr", "istrip", "opost", "icanon", "echo", "isig"}) {
        EXPECT_EQ(settings[processing], "0") << processing;
    }
}

TEST_F(PeerTest, FlowControlSwitchesReachTheLineWhenGiven) {
    serial_settings s = windows_settings(port_);
    s.xonxoff = true;
    s.rtscts = true;
    // The line starts with them on: first it must be set at all, then keep them.
    auto port = SerialPort::open(s);
    ASSERT_TRUE(wait_until([&] { return line()["speed"] == "4800"; }))
        << read_text(peer_dir_ / "line.txt");
    auto settings = line();
    EXPECT_EQ(settings["crtscts"], "1");
    EXPECT_EQ(settings["ixon"], "1");
    EXPECT_EQ(settings["ixoff"], "1");
    EXPECT_EQ(settings["cstopb"], "0");
}

TEST_F(PeerTest, EveryByteValueCrossesUnchangedBothWays) {
    auto port = SerialPort::open(windows_settings(port_));
    const Bytes sent = every_byte_value();
    const std::size_t before = received_by_device().size();
    port->write_all(sent);

    EXPECT_EQ(read_back(*port, sent.size()), sent) << "the echo as the port read it";
    wait_until([&] { return received_by_device().size() >= before + sent.size(); });
    const Bytes at_device = received_by_device();
    ASSERT_GE(at_device.size(), before);
    EXPECT_EQ(Bytes(at_device.begin() + static_cast<std::ptrdiff_t>(before), at_device.end()), sent)
        << "what the device received";
}

TEST_F(PeerTest, ReadTakesEverythingWaitingInOneCallAndNeverWaits) {
    auto port = SerialPort::open(windows_settings(port_));
    EXPECT_TRUE(port->read_waiting().empty());

    const Bytes sent = every_byte_value();
    const std::size_t before = received_by_device().size();
    port->write_all(sent);
    // The device echoes before it records, so once it has recorded everything the echo is
    // on its way; a moment later it is all waiting at the port.
    ASSERT_TRUE(wait_until([&] { return received_by_device().size() >= before + sent.size(); }));
    std::this_thread::sleep_for(500ms);

    EXPECT_EQ(port->read_waiting(), sent);
    EXPECT_TRUE(port->read_waiting().empty());
}

TEST_F(PeerTest, DiscardDropsWhatWaitsAndKeepsWhatComesAfter) {
    auto port = SerialPort::open(windows_settings(port_));
    const Bytes stale = {0x01, 0x02, 0x03};
    const std::size_t before = received_by_device().size();
    port->write_all(stale);
    ASSERT_TRUE(wait_until([&] { return received_by_device().size() >= before + stale.size(); }));
    std::this_thread::sleep_for(500ms);  // the echo is waiting at the port

    port->discard_input();
    EXPECT_TRUE(port->read_waiting().empty());
    port->write_all(Bytes{0x04});
    EXPECT_EQ(read_back(*port, 1), Bytes{0x04});
    port->close();
    EXPECT_THROW(port->discard_input(), SerialFailure);
}

TEST_F(PeerTest, AClosedPortRefusesReadAndWriteAndIsFreeAgain) {
    auto port = SerialPort::open(windows_settings(port_));
    port->close();
    EXPECT_FALSE(port->is_open());
    EXPECT_THROW(port->write_all(every_byte_value()), SerialFailure);
    EXPECT_THROW(port->read_waiting(), SerialFailure);
    EXPECT_NO_THROW(port->close());

    // The handle was really released: the same port opens again, and works.
    auto again = SerialPort::open(windows_settings(port_));
    const Bytes frame = {0x01, 0x01, 0x01, 0x01, 0x64, 0x68};
    again->write_all(frame);
    EXPECT_EQ(read_back(*again, frame.size()), frame);
}

TEST_F(PeerTest, AStalledLineEndsTheWriteWithAFailureOfItsOwn) {
    auto port = SerialPort::open(windows_settings(port_));
    touch("pause");  // the device stops reading; the line fills up
    const Bytes lots(1 << 20, 0x55);
    try {
        port->write_all(lots);
        FAIL() << "a megabyte went into a line that nobody reads";
    } catch (const SerialFailure& failure) {
        EXPECT_STREQ(failure.what(), "the port does not take data: the write timed out");
    }
    fs::remove(peer_dir_ / "pause");
}

TEST_F(PeerTest, ADeviceThatIsGoneGivesThePortErrorOfTheSystem) {
    auto port = SerialPort::open(windows_settings(port_));
    touch("hangup");  // the device closes its side, as an adapter that is pulled out
    bool failed = false;
    std::string text;
    wait_until([&] {
        try {
            port->read_waiting();
            return false;
        } catch (const PortError& error) {
            failed = true;
            text = error.what();
            return true;
        }
    });
    EXPECT_TRUE(failed) << "read_waiting went on reporting nothing waiting";
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(port->is_open()) << "a failed read does not close the port";
}

// Once the device is gone the port lets go of it (the adapter may come back) and goes on
// reporting the same failure, to reads and writes, until it is closed.
TEST_F(PeerTest, AGoneDeviceKeepsItsFailureUntilTheClose) {
    auto port = SerialPort::open(windows_settings(port_));
    touch("hangup");
    std::string first;
    ASSERT_TRUE(wait_until([&] {
        try {
            port->read_waiting();
            return false;
        } catch (const PortError& error) {
            first = error.what();
            return true;
        }
    }));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            port->read_waiting();
            ADD_FAILURE() << "a read after the device went";
        } catch (const PortError& error) {
            EXPECT_EQ(error.what(), first);
        }
        try {
            port->write_all(Bytes{0x01, 0x01, 0x01, 0x01, 0x64, 0x68});
            ADD_FAILURE() << "a write after the device went";
        } catch (const PortError& error) {
            EXPECT_EQ(error.what(), first);
        }
        EXPECT_TRUE(port->is_open());
    }
    EXPECT_NO_THROW(port->close());
    EXPECT_FALSE(port->is_open());
    EXPECT_THROW(port->read_waiting(), SerialFailure);
}

// A real port with its TX and RX pins joined (a jumper on an adapter): a 21-byte reply's
// worth of bytes written comes back whole within the request cycle's 100 ms window, with
// the adapter's latency timer and the USB schedule in that time.
TEST(LoopbackPort, TwentyOneBytesComeBackWithinTheReplyWindow) {
    const std::string name = env("QVT_TEST_LOOPBACK_PORT");
    if (name.empty()) {
        GTEST_SKIP() << "no real port to test: set QVT_TEST_LOOPBACK_PORT to a COM port "
                        "whose TX and RX pins are joined (e.g. COM5 with a jumper)";
    }
    auto port = SerialPort::open(windows_settings(name));
    (void)port->read_waiting();  // whatever the line held before
    Bytes sent(21);
    std::iota(sent.begin(), sent.end(), std::uint8_t{0x30});
    port->write_all(sent);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(port->read_waiting(), sent) << "on " << name;
}

// --- failures that need no device ---

std::string system_text(DWORD code) {
    wchar_t buffer[512] = {};
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, buffer, 512, nullptr);
    std::wstring text(buffer, n);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                          nullptr, nullptr);
    return utf8;
}

TEST(SerialPortErrors, AMissingPortIsAPortErrorInTheSystemsWords) {
    try {
        SerialPort::open(windows_settings("COM250"));
        FAIL() << "opened a port that does not exist";
    } catch (const PortError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text, system_text(ERROR_FILE_NOT_FOUND));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    }
}

TEST(SerialPortErrors, ADeviceThatIsNoSerialPortIsAPortError) {
    EXPECT_THROW(SerialPort::open(windows_settings("\\\\.\\NUL")), PortError);
}

TEST(SerialPortErrors, NamesAndSettingsTheFacilityCannotUseAreFailuresOfItsOwn) {
    struct Case {
        const char* what;
        serial_settings settings;
    };
    auto with = [](auto change) {
        serial_settings s = windows_settings("COM250");
        change(s);
        return s;
    };
    const Case cases[] = {
        {"zero byte in the name",
         with([](serial_settings& s) { s.port = std::string("COM1\0COM2", 9); })},
        {"name not UTF-8", with([](serial_settings& s) { s.port = "COM\xff"; })},
        {"data bits", with([](serial_settings& s) { s.data_bits = 9; })},
        {"stop bits", with([](serial_settings& s) { s.stop_bits = 3; })},
        {"baud rate", with([](serial_settings& s) { s.baud_rate = 0; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Decided before the name is looked up: COM250 does not exist either, and that
        // would be a PortError.
        EXPECT_THROW(SerialPort::open(c.settings), SerialFailure);
    }
}

}  // namespace
}  // namespace qvt

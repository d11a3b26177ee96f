// Our own small serial-port facility: open with the device's line settings, write,
// test, read what is waiting, close. Safe to use from several threads as long as the
// caller serialises the calls (the application does so with its port lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvt {

// The line settings passed when a port is opened. The three flow-control switches are
// only set where the application passes them (Linux); unset means the facility's
// default, which is "off".
struct serial_settings {
    std::string port;  // used unchanged, never trimmed
    int baud_rate = 4800;
    int data_bits = 8;
    int stop_bits = 1;
    std::chrono::milliseconds read_timeout{1000};
    std::optional<bool> xonxoff;
    std::optional<bool> rtscts;
    std::optional<bool> dsrdtr;
};

// A call into the operating system failed; what() is the system's own description
// ("Permission denied", "No such file or directory", "Input/output error", ...).
class PortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any other failure of the facility, with a text of its own.
class SerialFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SerialPort {
public:
    // Opens the port or throws PortError / SerialFailure.
    static std::unique_ptr<SerialPort> open(const serial_settings& settings);

    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Writes every byte (short writes are continued); throws PortError on failure,
    // SerialFailure when the handle is closed.
    void write_all(std::span<const std::uint8_t> data);

    bool is_open() const;

    // Every byte now waiting in the input buffer; empty at once when none is waiting.
    // Throws PortError on failure, SerialFailure when the handle is closed.
    std::vector<std::uint8_t> read_waiting();

    // Drops every byte received and not yet read, so what the next read finds came after
    // this call. Throws PortError on failure, SerialFailure when the handle is closed.
    void discard_input();

    // Closes the handle; throws PortError when the system reports a failure (the handle
    // counts as closed all the same). Closing a closed handle does nothing.
    void close();

    const std::string& name() const { return name_; }

private:
    struct Impl;
    SerialPort(std::string name, std::unique_ptr<Impl> impl);

    std::string name_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvt

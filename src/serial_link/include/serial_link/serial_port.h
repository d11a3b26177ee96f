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
#include <system_error>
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
    std::optional<bool> xonxoff;
    std::optional<bool> rtscts;
    std::optional<bool> dsrdtr;
};

// What the facility was doing when the system refused: opening the device, giving it the
// line settings, or using the open port.
enum class PortStep { open, line_settings, use };

// A call into the operating system failed. code() is the system's own code (errno, or
// GetLastError on Windows, in std::system_category); what() is the system's own description
// of it ("Permission denied", "No such file or directory", "Input/output error", ...).
class PortError : public std::runtime_error {
  public:
    PortError(std::error_code code, const std::string& text, PortStep step = PortStep::use)
        : std::runtime_error(text), code_(code), step_(step) {}

    const std::error_code& code() const { return code_; }
    PortStep step() const { return step_; }

  private:
    std::error_code code_;
    PortStep step_;
};

// Any other failure of the facility: a setting it cannot give, a closed handle, a line that
// stalled. what() is an English text; kind() and value() let a front end word it its own way.
class SerialFailure : public std::runtime_error {
  public:
    enum class Kind {
        zero_in_name,        // the name holds a zero byte
        name_not_utf8,       // Windows: the name is not UTF-8
        baud_rate,           // value(): the rate asked for
        data_bits,           // value(): the number asked for
        stop_bits,           // value(): the number asked for
        dsrdtr,              // DSR/DTR flow control asked for where there is none
        settings_not_taken,  // the device kept other line settings
        closed,              // the handle is closed
        write_stalled,       // the device took nothing within the write's time
        not_responding,      // Windows: the driver does not end its operations
    };

    explicit SerialFailure(Kind kind, long value = 0);

    Kind kind() const { return kind_; }
    long value() const { return value_; }

  private:
    Kind kind_;
    long value_;
};

class SerialPort {
  public:
    // Opens the port for this program alone or throws PortError (step open or
    // line_settings) / SerialFailure (a port that another program has open: "Device or
    // resource busy" on Linux, "Access is denied." on Windows).
    static std::unique_ptr<SerialPort> open(const serial_settings& settings);

    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Writes every byte (short writes are continued); throws PortError on failure,
    // SerialFailure when the handle is closed.
    void write_all(std::span<const std::uint8_t> data);

    // True from the open to the close. A device that went away (a USB adapter pulled out)
    // is let go of at once, so that it comes back under its old name, but the handle still
    // counts as open and every write and read reports that failure again until the close.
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

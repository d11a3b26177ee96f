// The polling run: rounds of request cycles on a schedule, each cycle the window's request
// cycle (write, the 100 ms reply window, read what is waiting), with the port reopened after
// a failure when asked.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cycle_record.h"
#include "poll_options.h"
#include "serial_link/reader.h"
#include "serial_link/serial_port.h"
#include "session/request_cycle.h"

namespace qvt::poll {

struct PollerEnvironment {
    // Opens the port with the device's line settings; throws as SerialPort::open does.
    std::function<std::unique_ptr<SerialPort>(const std::string& port)> open_port;
    // Each completed cycle, in order. Throwing ends the run (the record could not be kept).
    std::function<void(const CycleRecord&)> record;
    // The window's connection messages ("Подключение установлено"), for the log file.
    std::function<void(const std::string&)> message;
    std::chrono::milliseconds reply_window = qvt::reply_window;
    // Between two attempts to open a port that went away.
    std::chrono::milliseconds reopen_every{1000};
};

struct PollResult {
    std::uint64_t cycles = 0;
    std::uint64_t ok = 0;
    bool port_failed = false;  // ended by a port failure (no --reconnect)
};

// Runs until the count, the duration, a stop request or (without --reconnect) a port
// failure. `port` is the handle opened at start.
PollResult run_poll(const PollOptions& options, std::unique_ptr<SerialPort> port,
                    const PollerEnvironment& env);

}  // namespace qvt::poll

// The port state shared by the GUI thread and the reader tasks, and the reader task's body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serial_link/serial_port.h"

namespace qvt {

// Owned through std::shared_ptr by the application and by every reader task, so a task
// that wakes after the window is gone touches only memory it co-owns.
struct PortState {
    std::mutex port_lock;             // guards ser and every operation on the port
    std::unique_ptr<SerialPort> ser;  // none until the first successful connect
};

struct ReadOutcome {
    enum class Kind { received, nothing_received, port_not_open, port_error, other_failure };
    Kind kind = Kind::nothing_received;
    std::vector<std::uint8_t> bytes;  // received: one or more
    std::string error;                // port_error, other_failure
};

// Reader task body: sleeps `window` on a steady clock, then, holding port_lock, tests
// the handle, reads every byte waiting and calls hand_over with the outcome, still
// holding the lock. hand_over must not block on the GUI thread.
void read_response(const std::shared_ptr<PortState>& state, std::chrono::milliseconds window,
                   const std::function<void(ReadOutcome)>& hand_over);

}  // namespace qvt

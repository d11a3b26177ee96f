// The window's port state, shared by the GUI thread and the reader tasks, and the reader
// task's body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "serial_link/serial_port.h"
#include "session/request_cycle.h"

namespace qvt {

// Owned through std::shared_ptr by the application and by every reader task, so a task
// that wakes after the window is gone touches only memory it co-owns.
struct PortState {
    std::mutex port_lock;             // guards ser and every operation on the port
    std::unique_ptr<SerialPort> ser;  // none until the first successful connect
};

// Reader task body: sleeps `window` on a steady clock, then, holding port_lock, tests
// the handle, reads every byte waiting and calls hand_over with the outcome (a failure in the
// window's words), still holding the lock. hand_over must not block on the GUI thread.
void read_response(const std::shared_ptr<PortState>& state, std::chrono::milliseconds window,
                   const std::function<void(ReadOutcome)>& hand_over);

}  // namespace qvt

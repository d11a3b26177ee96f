/*
 * Makes one delayed read and turns its result into a ReadOutcome, so a port failure reaches the
 * receiver as data instead of an exception on the reader thread.
 */
#include "app/reader_task.h"

#include <exception>
#include <thread>

#include "session/connection_texts.h"

namespace qvt {

namespace {

ReadOutcome read_outcome(PortState& state) {
    ReadOutcome outcome;
    try {
        // A disconnect during the sleep leaves a closed handle, which becomes port_not_open here
        // rather than a read failure.
        if (!state.ser || !state.ser->is_open()) {
            outcome.kind = ReadOutcome::Kind::port_not_open;
            return outcome;
        }
        outcome.bytes = state.ser->read_waiting();
        outcome.kind = outcome.bytes.empty() ? ReadOutcome::Kind::nothing_received
                                             : ReadOutcome::Kind::received;
    } catch (const PortError& e) {
        outcome = {ReadOutcome::Kind::port_error, {}, e.what()};
    } catch (const std::exception& e) {
        outcome = {ReadOutcome::Kind::other_failure, {}, window_failure_text(e)};
    }
    return outcome;
}

}  // namespace

void read_response(const std::shared_ptr<PortState>& state, std::chrono::milliseconds window,
                   const std::function<void(ReadOutcome)>& hand_over) {
    // sleep_for measures on a steady clock: setting the wall clock cannot stretch the window.
    std::this_thread::sleep_for(window);
    // Locked only after the sleep, so a send or disconnect need not wait out the window.
    std::lock_guard lock(state->port_lock);
    hand_over(read_outcome(*state));
}

}  // namespace qvt

// Ctrl+C (SIGINT, SIGTERM, SIGHUP; the console's Ctrl+C and close events on Windows) as a
// request to stop that the poller can wait on: no busy waiting between rounds, and no work in
// a signal handler. A second signal ends the process at once.
#pragma once

#include <chrono>

namespace qvt::poll {

// Installs the handling once, before any other thread starts (on POSIX the signals are
// blocked in every thread and taken by one waiting thread of its own, which also wakes a
// main thread blocked in a write or an open, so that a stop is never held up by a reader
// that does not read).
void install_stop_signal();

bool stop_requested();

// A stop was requested more than a second ago: a write still blocked then gives up.
bool stop_overdue();

// The exit status that a stop by signal stands for (130 for SIGINT, 143 for SIGTERM and
// SIGHUP); 0 when no signal asked to stop.
int stop_signal_status();

// Sleeps until `deadline` or a stop request; true when stop was requested.
bool wait_for_stop_until(std::chrono::steady_clock::time_point deadline);

// For tests and for the end of a run: asks to stop as a signal would (no status of its own).
void request_stop();

// The run has ended and left its output complete. Closing the console window on Windows ends
// the process as soon as the handler returns, so the handler waits for this (a few seconds
// at most) before it lets the system go on.
void mark_run_finished();

}  // namespace qvt::poll

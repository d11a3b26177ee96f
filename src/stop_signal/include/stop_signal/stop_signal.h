// Ctrl+C (SIGINT, SIGTERM, SIGHUP; the console's Ctrl+C and close events on Windows) as a
// stop request on the run's stop source: no work in a signal handler. A second signal ends
// the process at once.
#pragma once

#include <stop_token>

namespace qvt {

// Installs the handling once, before any other thread starts: a signal requests a stop on
// `stop`. On POSIX the signals are blocked in every thread and taken by one waiting thread
// of its own, which also wakes the main thread from an open that waits (a FIFO with no
// reader), so that a stop is never held up by a reader that does not come.
void install_stop_signal(std::stop_source stop);

// Called on a second signal, just before the process ends at once (from a thread of the
// handling's, never from a signal handler): what must not outlive the program is ended, and
// the person told what is left. Set once, before install_stop_signal; none by default.
void set_second_signal_hook(void (*hook)());

// The exit status that a stop by signal stands for (130 for SIGINT, 143 for SIGTERM and
// SIGHUP); 0 when no signal asked to stop.
int stop_signal_status();

// The run has ended and left its output complete. Closing the console window on Windows ends
// the process as soon as the handler returns, so the handler waits for this (a few seconds
// at most) before it lets the system go on.
void mark_run_finished();

}  // namespace qvt

#include "stop_signal.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace qvt::poll {

namespace {

// Never destroyed: the console handler's thread may still be waiting on them while the
// process ends.
std::mutex& stop_mutex = *new std::mutex;
std::condition_variable& stop_changed = *new std::condition_variable;
std::atomic<bool> stop_flag{false};
bool run_finished = false;  // guarded by stop_mutex

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
    // Runs on a thread of its own, so it may take the lock like any other thread. After
    // Ctrl+C the process goes on and the poller returns from main on its own; after a close,
    // log-off or shut-down it ends when this returns, so the run is given time to finish
    // (the system allows about five seconds).
    request_stop();
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    std::unique_lock lock(stop_mutex);
    stop_changed.wait_for(lock, std::chrono::seconds(4), [] { return run_finished; });
    return TRUE;
}
#endif

}  // namespace

void install_stop_signal() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The waiting thread lives until the process ends; it holds nothing that needs releasing.
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) request_stop();
        }
    }).detach();
#endif
}

bool stop_requested() {
    return stop_flag.load();
}

bool wait_for_stop_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(stop_mutex);
    return stop_changed.wait_until(lock, deadline, [] { return stop_flag.load(); });
}

void mark_run_finished() {
    {
        std::lock_guard lock(stop_mutex);
        run_finished = true;
    }
    stop_changed.notify_all();
}

void request_stop() {
    {
        std::lock_guard lock(stop_mutex);
        stop_flag.store(true);
    }
    stop_changed.notify_all();
}

}  // namespace qvt::poll

#include "stop_signal/stop_signal.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

namespace qvt {

namespace {

// Never destroyed: the console handler's thread may still be waiting on them while the
// process ends.
std::mutex& stop_mutex = *new std::mutex;
std::condition_variable& stop_changed = *new std::condition_variable;
std::stop_source& run_stop = *new std::stop_source(std::nostopstate);
std::atomic<int> stop_status{0};
bool run_finished = false;  // guarded by stop_mutex

std::atomic<void (*)()> second_signal_hook{nullptr};

// A second signal: the run is not waited for any longer.
[[noreturn]] void end_at_once(int status) {
    if (auto hook = second_signal_hook.load()) hook();
    std::_Exit(status);
}

std::atomic<int> signals_seen{0};

void note_signal(int status) {
    if (signals_seen.fetch_add(1) > 0)
        end_at_once(stop_status.load() ? stop_status.load() : status);
    stop_status.store(status);
    run_stop.request_stop();
}

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
    // Runs on a thread of its own, so it may take the lock like any other thread. After
    // Ctrl+C the process goes on and the poller returns from main on its own; after a close,
    // log-off or shut-down it ends when this returns, so the run is given time to finish
    // (the system allows about five seconds).
    note_signal(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 143);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    std::unique_lock lock(stop_mutex);
    stop_changed.wait_for(lock, std::chrono::seconds(4), [] { return run_finished; });
    return TRUE;
}
#endif

}  // namespace

void install_stop_signal(std::stop_source stop) {
    run_stop = std::move(stop);
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    // The wake-up signal interrupts a blocked call (no SA_RESTART) and does nothing else.
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;
    sigaction(SIGUSR1, &wake, nullptr);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const pthread_t main_thread = pthread_self();
    // The waiting thread lives until the process ends; it holds nothing that needs releasing.
    std::thread([set, main_thread] {
        sigset_t own = set;
        sigaddset(&own, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &own, nullptr);
        const timespec tick{0, 100 * 1000 * 1000};
        for (;;) {
            const int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig > 0) note_signal(sig == SIGINT ? 130 : 143);
            if (!run_stop.stop_requested()) continue;
            // Until the run has ended, the main thread is woken from an open that waits for a
            // reader; a wake-up that comes just before such a call is followed by the next one
            // a tenth of a second later.
            bool finished = false;
            {
                std::lock_guard lock(stop_mutex);
                finished = run_finished;
            }
            if (!finished) pthread_kill(main_thread, SIGUSR1);
        }
    }).detach();
#endif
}

void set_second_signal_hook(void (*hook)()) {
    second_signal_hook.store(hook);
}

int stop_signal_status() {
    return stop_status.load();
}

void mark_run_finished() {
    {
        std::lock_guard lock(stop_mutex);
        run_finished = true;
    }
    stop_changed.notify_all();
}

}  // namespace qvt

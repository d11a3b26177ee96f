#include "stop_signal.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace qvt::poll {

namespace {

std::mutex stop_mutex;
std::condition_variable stop_changed;
std::atomic<bool> stop_flag{false};

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD) {
    // Runs on a thread of its own, so it may take the lock like any other thread. The
    // process is given time to end its cycle: the poller returns from main on its own.
    request_stop();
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

void request_stop() {
    {
        std::lock_guard lock(stop_mutex);
        stop_flag.store(true);
    }
    stop_changed.notify_all();
}

}  // namespace qvt::poll

// Every wait of the program that a stop ends (a port's read window, the log writer, the
// results' forwarding, the stand window's questions) leans on std::stop_callback: the stop
// request runs the callback on the requesting thread, and a callback removed meanwhile, by
// a wait that ends at that moment, waits until the callback has run. That wait must end.
// With libstdc++ 12's atomic wait on a system without futexes (Windows) its wake-up could be
// lost, and the thread that ended its wait hung for ever: a poll that never stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

namespace {

// Runs `round` `rounds` times; a round that has not come back within 10 s is a hang, which
// cannot be undone from inside: the process then ends with the reason.
template <class Round>
void rounds_without_a_hang(int rounds, const char* what, Round round) {
    std::atomic<int> done{0};
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        int seen = -1;
        auto since = std::chrono::steady_clock::now();
        while (!finished.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int now_done = done.load();
            if (now_done != seen) {
                seen = now_done;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(10)) {
                std::fprintf(stderr, "FAIL: %s: round %d of %d never came back\n", what,
                             now_done + 1, rounds);
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    });
    for (int i = 0; i < rounds; ++i) {
        round(i);
        done.store(i + 1);
    }
    finished.store(true);
    watchdog.join();
}

TEST(StopWait, ACallbackRemovedWhileTheStopRunsItAlwaysComesBack) {
    rounds_without_a_hang(2000, "a stop_callback removed while the stop ran it", [](int i) {
        std::stop_source source;
        std::atomic<int> stage{0};
        std::atomic<int> spun{0};
        const int work = i % 400;  // the callback's length sweeps over the remover's spinning
        std::thread stopper([&] {
            while (stage.load() == 0) {
            }
            source.request_stop();
        });
        {
            std::stop_callback callback(source.get_token(), [&] {
                stage.store(2);
                for (int k = 0; k < work; ++k) spun.fetch_add(1, std::memory_order_relaxed);
            });
            stage.store(1);
            while (stage.load() != 2) {
            }
        }  // removed while the stopper runs it
        stopper.join();
    });
}

// The same through the wait the program uses: a condition_variable_any that a stop wakes,
// its time running out as the stop comes.
TEST(StopWait, AWaitThatEndsAsTheStopComesAlwaysComesBack) {
    rounds_without_a_hang(800, "a wait ending at a stop request", [](int i) {
        std::stop_source source;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(50 + i % 200));
            source.request_stop();
        });
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_until(lock, source.get_token(),
                         std::chrono::steady_clock::now() + std::chrono::microseconds(i % 300),
                         [] { return false; });
        lock.unlock();
        stopper.join();
    });
}

}  // namespace

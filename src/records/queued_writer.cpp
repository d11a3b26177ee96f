#include "records/queued_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <signal.h>
#endif

namespace qvt::poll {

// Shared by the owner and the writer's thread, so a thread given up on touches only what it
// co-owns.
struct QueuedWriter::State {
    std::unique_ptr<RecordWriter> writer;
    std::function<void(const std::string&)> on_failure;
    std::size_t limit = 0;

    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;  // in `queue` and in the write under way
    bool writing = false;
    bool closing = false;
    bool abandoned = false;  // the owner stopped waiting: no more calls out
    std::string failure;
    std::stop_source give_up;
    std::thread thread;
};

namespace {

void write_queued(const std::shared_ptr<QueuedWriter::State>& shared);

}  // namespace

QueuedWriter::QueuedWriter(std::unique_ptr<RecordWriter> writer,
                           std::function<void(const std::string&)> on_failure, std::size_t limit)
    : state_(std::make_shared<State>()) {
    state_->writer = std::move(writer);
    state_->on_failure = std::move(on_failure);
    state_->limit = limit;
    state_->thread = std::thread(write_queued, state_);
}

QueuedWriter::~QueuedWriter() {
    if (!finished_) finish();
}

bool QueuedWriter::write(std::string text) {
    std::function<void(const std::string&)> report;
    std::string failure;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->failure.empty() || state_->closing) return false;
        if (state_->queued_bytes + text.size() > state_->limit) {
            state_->failure = "cannot write " + state_->writer->name() +
                              ": the output does not keep up with the records";
            state_->queue.clear();
            failure = state_->failure;
            report = state_->on_failure;
        } else {
            state_->queued_bytes += text.size();
            state_->queue.push_back(std::move(text));
        }
    }
    state_->changed.notify_all();
    if (report) report(failure);
    return failure.empty();
}

std::string QueuedWriter::finish(std::stop_token stop, std::chrono::milliseconds grace) {
    finished_ = true;
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.closing = true;
    s.changed.notify_all();
    const auto idle = [&] { return s.queue.empty() && !s.writing; };
    const auto settled = [&] { return idle() || !s.failure.empty(); };
    s.changed.wait(lock, stop, settled);
    if (!settled()) s.changed.wait_for(lock, grace, settled);
    if (idle()) {
        // Nothing is being written: the thread ends at once.
        lock.unlock();
        s.thread.join();
        return s.failure;
    }
    // A write that is still blocked is given up on; the thread ends when the system lets
    // it go, touching only what it co-owns.
    if (s.failure.empty()) {
        s.failure = "cannot write " + s.writer->name() +
                    ": the write was blocked when the run was stopped";
    }
    s.abandoned = true;
    s.give_up.request_stop();
    const std::string failure = s.failure;
    lock.unlock();
    s.thread.detach();
    return failure;
}

namespace {

void write_queued(const std::shared_ptr<QueuedWriter::State>& shared) {
#ifndef _WIN32
    // A reader that went away is a failed write (EPIPE), reported, whatever the process does
    // with SIGPIPE: the signal stays pending on this thread and goes with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
#endif
    QueuedWriter::State& s = *shared;
    for (;;) {
        std::string text;
        {
            std::unique_lock lock(s.mutex);
            s.changed.wait(lock, [&] { return !s.queue.empty() || s.closing; });
            if (s.queue.empty() || !s.failure.empty()) return;
            text = std::move(s.queue.front());
            s.queue.pop_front();
            s.writing = true;
        }
        std::string failure;
        try {
            s.writer->write(text, s.give_up.get_token());
        } catch (const OutputError& e) {
            failure = e.what();
        }
        std::function<void(const std::string&)> report;
        {
            std::lock_guard lock(s.mutex);
            s.writing = false;
            s.queued_bytes -= text.size();
            if (!failure.empty() && s.failure.empty()) {
                s.failure = failure;
                s.queue.clear();
                if (!s.abandoned) report = s.on_failure;
            }
        }
        s.changed.notify_all();
        if (report) report(failure);
        if (!failure.empty()) return;
    }
}

}  // namespace

}  // namespace qvt::poll

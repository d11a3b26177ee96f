#include "results_store/forwarding_store.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

namespace qvt::results {

// What the writing thread, the sender and a front end asking for the status share. The
// mutex guards the counters and the state only: no call to a store is made under it.
struct ForwardingResultsStore::Impl {
    std::shared_ptr<ResultsStore> local;
    std::shared_ptr<Outbox> outbox;
    ServerConnector connect;
    ForwardingOptions options;

    std::mutex mutex;
    std::condition_variable_any changed;
    std::uint64_t writes = 0;    // local writes made: they wake a sender that has nothing to do
    std::uint64_t syncs = 0;     // sync() asked: it wakes a sender waiting to retry, too
    std::uint64_t attempts = 0;  // rounds of sending ended, well or not: sync() waits on them
    bool reachable = false;
    std::string last_error;
    // What waits to be sent, kept here as writes are noted and sent: read from the outbox
    // once, so that a look at the status never queries the store behind a run's writes.
    // Signed: the sender may take a record off before its write's count is added.
    long long unsent_records = 0;
    long long unsent_results = 0;

    std::jthread sender;  // started last, stopped and joined first

    void wrote(long long results = 0) {
        {
            std::lock_guard lock(mutex);
            ++writes;
            ++unsent_records;
            unsent_results += results;
        }
        changed.notify_all();
    }
    void send(std::stop_token stop);
    bool send_noted(std::unique_ptr<ResultsStore>& server, const std::stop_token& stop);
};

void ForwardingResultsStore::Impl::send(std::stop_token stop) {
    std::unique_ptr<ResultsStore> server;
    while (!stop.stop_requested()) {
        std::uint64_t writes_seen = 0;
        std::uint64_t syncs_seen = 0;
        {
            std::lock_guard lock(mutex);
            writes_seen = writes;
            syncs_seen = syncs;
        }
        const bool sent = send_noted(server, stop);
        std::unique_lock lock(mutex);
        ++attempts;
        changed.notify_all();
        // Nothing left: until a write or retry_after (a look at the outbox now and then).
        // After a failure: retry_after, unless sync() asks sooner. A stop ends either wait.
        changed.wait_for(lock, stop, options.retry_after,
                         [&] { return syncs != syncs_seen || (sent && writes != writes_seen); });
    }
}

// One round: connects when there is no connection, then sends the noted writes oldest first
// until none is left. False after a failure, which is recorded and drops the connection.
bool ForwardingResultsStore::Impl::send_noted(std::unique_ptr<ResultsStore>& server,
                                              const std::stop_token& stop) {
    std::optional<PendingRecord> pending;
    bool on_server = false;  // the failure, if any, is the server's
    try {
        if (!server) {
            on_server = true;
            server = connect(stop);
            if (!server) throw StoreError("the server's store could not be opened");
            std::lock_guard lock(mutex);
            reachable = true;
        }
        for (;;) {
            on_server = false;
            if (stop.stop_requested()) return true;
            pending = outbox->next_unsent();
            if (!pending) break;
            on_server = true;
            replay(*pending, *server);
            on_server = false;
            {
                // Cleared before the record leaves the outbox: whoever finds the outbox
                // empty finds no failure of before.
                std::lock_guard lock(mutex);
                last_error.clear();
            }
            outbox->mark_sent(pending->seq);
            std::lock_guard lock(mutex);
            --unsent_records;
            if (const auto* point = std::get_if<PointStored>(&pending->record)) {
                unsent_results -= static_cast<long long>(point->point.results.size());
            }
        }
        std::lock_guard lock(mutex);
        last_error.clear();
        return true;
    } catch (const std::exception& e) {
        // Whatever failed, and however (a StoreError, or anything else a connector or a
        // store throws): the record stays noted and is sent again at the next round.
        server.reset();
        if (stop.stop_requested()) return false;  // given up on purpose: nothing to report
        std::lock_guard lock(mutex);
        if (!on_server) {
            last_error = e.what();  // the stand's own store
        } else if (pending) {
            reachable = false;
            last_error = "the server refused record " + std::to_string(pending->seq) + " (" +
                         describe(*pending) + "): " + e.what();
        } else {
            reachable = false;
            last_error = e.what();
        }
        return false;
    }
}

ForwardingResultsStore::ForwardingResultsStore(std::shared_ptr<ResultsStore> local,
                                               std::shared_ptr<Outbox> outbox,
                                               ServerConnector connect, ForwardingOptions options)
    : impl_(std::make_unique<Impl>()) {
    if (!local || !outbox || !connect)
        throw std::invalid_argument("a forwarding store needs its local store, outbox and server");
    impl_->local = std::move(local);
    impl_->outbox = std::move(outbox);
    impl_->connect = std::move(connect);
    impl_->options = options;
    impl_->unsent_records = static_cast<long long>(impl_->outbox->unsent_count());
    impl_->unsent_results = static_cast<long long>(impl_->outbox->unsent_results());
    impl_->sender = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->send(stop); });
}

ForwardingResultsStore::~ForwardingResultsStore() {
    // The stop ends the sender's wait, and the connection or statement under way (the
    // connector and the server's store honour the token).
    impl_->sender.request_stop();
    impl_->sender.join();
}

void ForwardingResultsStore::begin_run(const RunRecord& run) {
    impl_->local->begin_run(run);
    impl_->wrote();
}

void ForwardingResultsStore::add_meters(std::string_view run_id,
                                        const std::vector<MeterRecord>& meters) {
    impl_->local->add_meters(run_id, meters);
    impl_->wrote();
}

void ForwardingResultsStore::store_point(std::string_view run_id, const PointRecord& point) {
    impl_->local->store_point(run_id, point);
    impl_->wrote(static_cast<long long>(point.results.size()));
}

void ForwardingResultsStore::finish_run(std::string_view run_id, TimePoint ended_at,
                                        const std::vector<MeterOutcome>& outcomes) {
    impl_->local->finish_run(run_id, ended_at, outcomes);
    impl_->wrote();
}

void ForwardingResultsStore::abort_run(std::string_view run_id, TimePoint ended_at,
                                       std::string_view reason) {
    impl_->local->abort_run(run_id, ended_at, reason);
    impl_->wrote();
}

void ForwardingResultsStore::note_certificate(std::string_view run_id, int meter_no,
                                              std::string_view path) {
    impl_->local->note_certificate(run_id, meter_no, path);
}

std::vector<HistoryEntry> ForwardingResultsStore::history(std::string_view serial) {
    return history_with_source(serial).entries;
}

HistoryAnswer ForwardingResultsStore::history_with_source(std::string_view serial) {
    HistoryAnswer answer;
    try {
        // A connection of its own, for this question only: the sender's stays the sender's.
        std::stop_source own;
        const std::unique_ptr<ResultsStore> server = impl_->connect(own.get_token());
        if (!server) throw StoreError("the server's store could not be opened");
        answer.entries = server->history(serial);
        answer.from_server = true;
    } catch (const StoreError& e) {
        answer.why_local = e.what();
    }
    std::vector<HistoryEntry> local = impl_->local->history(serial);
    if (!answer.from_server) {
        answer.entries = std::move(local);
        return answer;
    }
    // This stand's runs as its own store has them: what is not yet sent (a run whose end is
    // still on its way) shows too, and a run on both shows once.
    std::set<std::string> runs_here;
    for (const HistoryEntry& entry : local) runs_here.insert(entry.run.run_id);
    for (HistoryEntry& entry : answer.entries) {
        if (!runs_here.count(entry.run.run_id)) local.push_back(std::move(entry));
    }
    std::stable_sort(local.begin(), local.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
        return a.run.started_at < b.run.started_at;
    });
    answer.entries = std::move(local);
    return answer;
}

ForwardingStatus ForwardingResultsStore::status() {
    ForwardingStatus status;
    std::lock_guard lock(impl_->mutex);
    status.unsent_records = static_cast<std::size_t>(std::max(0LL, impl_->unsent_records));
    status.unsent_results = static_cast<std::size_t>(std::max(0LL, impl_->unsent_results));
    status.server_reachable = impl_->reachable;
    status.last_error = impl_->last_error;
    return status;
}

void ForwardingResultsStore::sync(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint64_t attempts_seen = 0;
    {
        std::lock_guard lock(s.mutex);
        ++s.syncs;
        attempts_seen = s.attempts;
    }
    s.changed.notify_all();
    // Each round of the sender ends with a look at the outbox here; the time limits the wait.
    for (;;) {
        if (s.outbox->unsent_count() == 0) return;
        std::unique_lock lock(s.mutex);
        if (!s.changed.wait_until(lock, deadline, [&] { return s.attempts != attempts_seen; }))
            break;
        attempts_seen = s.attempts;
    }
    const std::size_t records = s.outbox->unsent_count();
    if (records == 0) return;
    const std::size_t results = s.outbox->unsent_results();
    std::string why;
    {
        std::lock_guard lock(s.mutex);
        why = s.last_error.empty() ? "the server did not answer in time" : s.last_error;
    }
    throw StoreError("not everything was sent to the server within " +
                     std::to_string(timeout.count()) + " ms (" + std::to_string(records) +
                     " records, " + std::to_string(results) + " results not yet sent): " + why);
}

}  // namespace qvt::results

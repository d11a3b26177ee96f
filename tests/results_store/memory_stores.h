// Stores in memory for store and forward: a stand's store that notes its writes as the SQLite
// store does (in the same call; a record it already has is neither stored nor noted again),
// and a site's server that keeps records by key as the real ones do and can be told to fail:
// refuse connections, fail a write before or after storing it (a lost acknowledgement),
// refuse some records for good, or hold a connection attempt or a write until its stop token
// is stopped.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "results_store/forwarding_store.h"
#include "results_store/outbox.h"
#include "results_store/results_store.h"

namespace qvt::results::testing {

// The records by key, with the keys in the order they were first stored ("run R",
// "meter R/N", "point R/INDEX/REPEAT", "finished R", "aborted R"). Not locked: its owner is.
class KeyedRecords {
  public:
    // Each write refuses what the real stores refuse and returns whether it stored anything.
    bool begin_run(const RunRecord& run) {
        if (runs_.count(run.run_id)) return false;
        RunRecord stored = run;
        stored.status = RunStatus::Open;
        stored.ended_at.reset();
        stored.end_reason.clear();
        runs_[run.run_id] = stored;
        order_.push_back("run " + run.run_id);
        return true;
    }
    bool add_meters(const std::string& run_id, const std::vector<MeterRecord>& meters) {
        open_run(run_id);
        bool any = false;
        for (const MeterRecord& m : meters) {
            if (meters_.count({run_id, m.meter_no})) continue;
            meters_[{run_id, m.meter_no}] = m;
            order_.push_back("meter " + run_id + "/" + std::to_string(m.meter_no));
            any = true;
        }
        return any;
    }
    bool store_point(const std::string& run_id, const PointRecord& point) {
        open_run(run_id);
        for (const PointResult& r : point.results) {
            if (!meters_.count({run_id, r.meter_no}))
                throw StoreError("meter " + std::to_string(r.meter_no) + " is not in the run");
        }
        const auto key = std::make_tuple(run_id, point.point_index, point.repeat);
        if (points_.count(key)) return false;
        points_[key] = point;
        order_.push_back("point " + run_id + "/" + std::to_string(point.point_index) + "/" +
                         std::to_string(point.repeat));
        return true;
    }
    bool finish_run(const std::string& run_id, TimePoint ended_at,
                    const std::vector<MeterOutcome>& outcomes) {
        RunRecord& run = known_run(run_id);
        if (run.status == RunStatus::Finished) return false;
        open_run(run_id);
        for (const MeterOutcome& o : outcomes) {
            const auto meter = meters_.find({run_id, o.meter_no});
            if (meter == meters_.end())
                throw StoreError("meter " + std::to_string(o.meter_no) + " is not in the run");
            meter->second.verdict = o.verdict;
            meter->second.reason = o.reason;
        }
        run.status = RunStatus::Finished;
        run.ended_at = ended_at;
        order_.push_back("finished " + run_id);
        return true;
    }
    bool abort_run(const std::string& run_id, TimePoint ended_at, std::string_view reason) {
        RunRecord& run = known_run(run_id);
        if (run.status == RunStatus::Aborted) return false;
        if (run.status == RunStatus::Finished)
            throw StoreError("run " + run_id + " is finished: it cannot be aborted");
        run.status = RunStatus::Aborted;
        run.ended_at = ended_at;
        run.end_reason = std::string(reason);
        order_.push_back("aborted " + run_id);
        return true;
    }

    std::vector<HistoryEntry> history(std::string_view serial) const {
        std::vector<HistoryEntry> entries;
        for (const auto& [key, meter] : meters_) {
            if (meter.serial != serial) continue;
            HistoryEntry entry{runs_.at(key.first), meter, {}, {}};
            entry.run.plan_text.clear();
            for (const auto& [point_key, point] : points_) {
                if (std::get<0>(point_key) != key.first) continue;
                for (const PointResult& r : point.results) {
                    if (r.meter_no == meter.meter_no)
                        entry.points.push_back({point.point_index, point.repeat, r});
                }
            }
            entries.push_back(std::move(entry));
        }
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.run.started_at < b.run.started_at;
        });
        return entries;
    }

    const std::vector<std::string>& order() const { return order_; }

  private:
    RunRecord& known_run(const std::string& run_id) {
        const auto run = runs_.find(run_id);
        if (run == runs_.end()) throw StoreError("there is no run " + run_id);
        return run->second;
    }
    void open_run(const std::string& run_id) {
        if (known_run(run_id).status != RunStatus::Open)
            throw StoreError("run " + run_id + " is not open");
    }

    std::map<std::string, RunRecord> runs_;
    std::map<std::pair<std::string, int>, MeterRecord> meters_;
    std::map<std::tuple<std::string, int, int>, PointRecord> points_;
    std::vector<std::string> order_;
};

// The stand's store: each write and its note in one step, under one lock; safe from any
// thread, as the SQLite store is.
class MemoryLocalStore final : public ResultsStore, public Outbox {
  public:
    // How often the noted writes were counted (unsent_count, unsent_results).
    std::atomic<int> count_queries{0};

    void begin_run(const RunRecord& run) override {
        std::lock_guard lock(mutex_);
        if (records_.begin_run(run)) note(run.run_id, RunBegun{run});
    }
    void add_meters(std::string_view run_id, const std::vector<MeterRecord>& meters) override {
        std::lock_guard lock(mutex_);
        if (records_.add_meters(std::string(run_id), meters))
            note(std::string(run_id), MetersAdded{meters});
    }
    void store_point(std::string_view run_id, const PointRecord& point) override {
        std::lock_guard lock(mutex_);
        if (records_.store_point(std::string(run_id), point))
            note(std::string(run_id), PointStored{point});
    }
    void finish_run(std::string_view run_id, TimePoint ended_at,
                    const std::vector<MeterOutcome>& outcomes) override {
        std::lock_guard lock(mutex_);
        if (records_.finish_run(std::string(run_id), ended_at, outcomes))
            note(std::string(run_id), RunFinished{ended_at, outcomes});
    }
    void abort_run(std::string_view run_id, TimePoint ended_at, std::string_view reason) override {
        std::lock_guard lock(mutex_);
        if (records_.abort_run(std::string(run_id), ended_at, reason))
            note(std::string(run_id), RunAborted{ended_at, std::string(reason)});
    }
    std::vector<HistoryEntry> history(std::string_view serial) override {
        std::lock_guard lock(mutex_);
        return records_.history(serial);
    }

    std::size_t unsent_count() override {
        std::lock_guard lock(mutex_);
        ++count_queries;
        return unsent_.size();
    }
    std::size_t unsent_results() override {
        std::lock_guard lock(mutex_);
        ++count_queries;
        std::size_t results = 0;
        for (const PendingRecord& p : unsent_) {
            if (const auto* point = std::get_if<PointStored>(&p.record))
                results += point->point.results.size();
        }
        return results;
    }
    std::optional<PendingRecord> next_unsent() override {
        std::lock_guard lock(mutex_);
        if (unsent_.empty()) return std::nullopt;
        return unsent_.front();
    }
    void mark_sent(long long seq) override {
        std::lock_guard lock(mutex_);
        std::erase_if(unsent_, [&](const PendingRecord& p) { return p.seq == seq; });
    }

  private:
    template <class Record>
    void note(std::string run_id, Record record) {
        unsent_.push_back(PendingRecord{++last_seq_, std::move(run_id), std::move(record)});
    }

    std::mutex mutex_;
    KeyedRecords records_;
    std::vector<PendingRecord> unsent_;
    long long last_seq_ = 0;
};

// The site's server. connector() makes connections to it, as open_server_store does.
class FakeServer : public std::enable_shared_from_this<FakeServer> {
  public:
    static inline const std::string kRefused =
        "could not connect to the server: Connection refused";
    static inline const std::string kLost = "server closed the connection unexpectedly";

    static std::shared_ptr<FakeServer> make() { return std::make_shared<FakeServer>(); }

    ServerConnector connector() {
        return [server = shared_from_this()](std::stop_token stop) {
            return server->connect(std::move(stop));
        };
    }

    // Down: connecting fails with kRefused, and a connection made before fails its next
    // write with kLost. Up again: connections are made again (the ones before stay lost).
    void set_down(bool down) {
        std::lock_guard lock(mutex_);
        down_ = down;
        if (down) ++epoch_;
    }
    // Connection attempts (or writes) wait until their stop token is stopped, then fail.
    void hold_connects(bool hold) {
        {
            std::lock_guard lock(mutex_);
            hold_connects_ = hold;
        }
        changed_.notify_all();
    }
    void hold_writes(bool hold) {
        {
            std::lock_guard lock(mutex_);
            hold_writes_ = hold;
        }
        changed_.notify_all();
    }
    // The n-th write from now (1: the next) fails with kLost, before storing anything or,
    // when `after_storing`, once stored: the acknowledgement is lost.
    void fail_write(int n, bool after_storing) {
        std::lock_guard lock(mutex_);
        fail_in_ = n;
        fail_after_storing_ = after_storing;
    }
    // Every write whose key starts with `prefix` is refused with `reason`, for good (an empty
    // prefix lifts it). A write's key: "run R", "meters R", "point R/INDEX/REPEAT",
    // "finished R", "aborted R".
    void refuse(std::string prefix, std::string reason) {
        std::lock_guard lock(mutex_);
        refused_prefix_ = std::move(prefix);
        refusal_ = std::move(reason);
    }

    // Another stand's writes, straight into the server's records.
    template <class Write>
    void seed(Write write) {
        std::lock_guard lock(mutex_);
        write(records_);
    }

    std::vector<std::string> stored() {
        std::lock_guard lock(mutex_);
        return records_.order();
    }
    int write_calls() {
        std::lock_guard lock(mutex_);
        return write_calls_;
    }
    int connections_made() {
        std::lock_guard lock(mutex_);
        return connections_made_;
    }
    // Connection attempts or writes waiting in hold_connects / hold_writes now.
    int held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

  private:
    class Connection;

    std::unique_ptr<ResultsStore> connect(std::stop_token stop);

    // One write on a connection made in `epoch`: `key` names the record, `apply` stores it.
    void write(int epoch, const std::stop_token& stop, const std::string& key,
               const std::function<void(KeyedRecords&)>& apply) {
        std::unique_lock lock(mutex_);
        ++write_calls_;
        hold(lock, stop, hold_writes_, "the statement was cancelled");
        if (down_ || epoch != epoch_) throw StoreError(kLost);
        if (!refused_prefix_.empty() && key.rfind(refused_prefix_, 0) == 0)
            throw StoreError(refusal_);
        const bool fail = fail_in_ > 0 && --fail_in_ == 0;
        if (fail && !fail_after_storing_) throw StoreError(kLost);
        apply(records_);
        if (fail) throw StoreError(kLost);
    }
    std::vector<HistoryEntry> history(int epoch, std::string_view serial) {
        std::lock_guard lock(mutex_);
        if (down_ || epoch != epoch_) throw StoreError(kLost);
        return records_.history(serial);
    }

    void hold(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, const bool& holding,
              const char* given_up) {
        if (!holding) return;
        ++held_;
        changed_.wait(lock, stop, [&] { return !holding; });
        --held_;
        if (stop.stop_requested()) throw StoreError(given_up);
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    KeyedRecords records_;
    bool down_ = false;
    int epoch_ = 0;
    bool hold_connects_ = false;
    bool hold_writes_ = false;
    int fail_in_ = 0;
    bool fail_after_storing_ = false;
    std::string refused_prefix_;
    std::string refusal_;
    int write_calls_ = 0;
    int connections_made_ = 0;
    int held_ = 0;
};

class FakeServer::Connection final : public ResultsStore {
  public:
    Connection(std::shared_ptr<FakeServer> server, int epoch, std::stop_token stop)
        : server_(std::move(server)), epoch_(epoch), stop_(std::move(stop)) {}

    void begin_run(const RunRecord& run) override {
        write("run " + run.run_id, [&](KeyedRecords& r) { r.begin_run(run); });
    }
    void add_meters(std::string_view run_id, const std::vector<MeterRecord>& meters) override {
        const std::string id(run_id);
        write("meters " + id, [&](KeyedRecords& r) { r.add_meters(id, meters); });
    }
    void store_point(std::string_view run_id, const PointRecord& point) override {
        const std::string id(run_id);
        write("point " + id + "/" + std::to_string(point.point_index) + "/" +
                  std::to_string(point.repeat),
              [&](KeyedRecords& r) { r.store_point(id, point); });
    }
    void finish_run(std::string_view run_id, TimePoint ended_at,
                    const std::vector<MeterOutcome>& outcomes) override {
        const std::string id(run_id);
        write("finished " + id, [&](KeyedRecords& r) { r.finish_run(id, ended_at, outcomes); });
    }
    void abort_run(std::string_view run_id, TimePoint ended_at, std::string_view reason) override {
        const std::string id(run_id);
        write("aborted " + id, [&](KeyedRecords& r) { r.abort_run(id, ended_at, reason); });
    }
    std::vector<HistoryEntry> history(std::string_view serial) override {
        return server_->history(epoch_, serial);
    }

  private:
    void write(const std::string& key, const std::function<void(KeyedRecords&)>& apply) {
        server_->write(epoch_, stop_, key, apply);
    }

    std::shared_ptr<FakeServer> server_;
    int epoch_;
    std::stop_token stop_;
};

inline std::unique_ptr<ResultsStore> FakeServer::connect(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    hold(lock, stop, hold_connects_, "the connection attempt was given up");
    if (down_) throw StoreError(kRefused);
    ++connections_made_;
    return std::make_unique<Connection>(shared_from_this(), epoch_, std::move(stop));
}

}  // namespace qvt::results::testing

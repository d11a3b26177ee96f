#include "polling/poller.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/os_error.h"
#include "session/connection_texts.h"

namespace qvt::poll {

namespace {

class SerialPollLink : public PollLink {
  public:
    explicit SerialPollLink(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {}
    void discard_input() override { port_->discard_input(); }
    void write_all(std::span<const std::uint8_t> data) override { port_->write_all(data); }
    std::vector<std::uint8_t> read_waiting() override { return port_->read_waiting(); }
    void close() override { port_->close(); }

  private:
    std::unique_ptr<SerialPort> port_;
};

}  // namespace

std::unique_ptr<PollLink> serial_poll_link(std::unique_ptr<SerialPort> port) {
    return std::make_unique<SerialPollLink>(std::move(port));
}

PollClock real_clock(std::stop_token stop) {
    PollClock clock;
    clock.now = [] { return Steady::now(); };
    clock.wall_now = [] { return std::chrono::system_clock::now(); };
    // sleep_until measures on the steady clock: setting the wall clock cannot stretch it.
    clock.sleep_until = [](Steady::time_point t) { std::this_thread::sleep_until(t); };
    // Each wait has its own lock and condition: the stop request wakes it through the token.
    clock.wait_until = [stop](Steady::time_point t) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        return woken.wait_until(lock, stop, t, [] { return false; }) || stop.stop_requested();
    };
    clock.stop_requested = [stop] { return stop.stop_requested(); };
    return clock;
}

MeterLine::MeterLine(std::unique_ptr<PollLink> link, const PollClock& clock, CycleTiming timing)
    : link_(std::move(link)), clock_(clock), timing_(timing) {}

void MeterLine::settle() {
    const auto limit = clock_.now() + timing_.settle_limit;
    for (;;) {
        const auto now = clock_.now();
        if (now >= limit) break;
        clock_.sleep_until(std::min(now + timing_.settle, limit));
        if (link_->read_waiting().empty()) break;
    }
    unsettled_ = false;
}

CycleRecord MeterLine::cycle(std::uint8_t service, const FieldTexts& fields) {
    CycleRecord r;
    r.service = service;
    r.window = timing_.reply_window;
    // The fields were checked at start, so the frame is always built.
    r.request = build_request(service, fields);
    Steady::time_point written_at{};
    try {
        if (unsettled_) settle();
        link_->discard_input();
        written_at = clock_.now();
        link_->write_all(r.request);
        r.written = true;
    } catch (const PortError& e) {
        r.send_error = e.what();
        r.outcome = Outcome::port_error;
    } catch (const std::exception& e) {
        r.send_error = e.what();
        r.outcome = Outcome::send_error;
    }
    r.sent_at = clock_.wall_now();
    r.read_at = r.sent_at;
    if (!r.written) {
        unsettled_ = true;
        return r;
    }
    read_window(r);
    r.read_at = clock_.wall_now();
    check_reply(r, timing_.checksum);
    if (r.outcome == Outcome::ok) check_timing(r, written_at);
    unsettled_ = r.outcome != Outcome::ok;
    return r;
}

void MeterLine::read_window(CycleRecord& r) {
    // The reply window counts from the moment the write returned.
    const auto deadline = clock_.now() + timing_.reply_window;
    arrivals_.clear();
    try {
        for (;;) {
            const auto next = std::min(clock_.now() + timing_.read_every, deadline);
            clock_.sleep_until(next);
            const auto got = link_->read_waiting();
            if (!got.empty()) {
                r.read.bytes.insert(r.read.bytes.end(), got.begin(), got.end());
                arrivals_.push_back({r.read.bytes.size(), clock_.now()});
            }
            if (next >= deadline) break;
        }
        r.read.kind = r.read.bytes.empty() ? ReadOutcome::Kind::nothing_received
                                           : ReadOutcome::Kind::received;
    } catch (const PortError& e) {
        r.read = {ReadOutcome::Kind::port_error, {}, e.what()};
    } catch (const std::exception& e) {
        r.read = {ReadOutcome::Kind::other_failure, {}, e.what()};
    }
}

void MeterLine::check_timing(CycleRecord& r, Steady::time_point written_at) const {
    using Ms = std::chrono::duration<double, std::milli>;
    const double ms_per_byte = 10.0 * 1000.0 / timing_.baud_rate;
    const std::size_t echo = r.echo ? r.request.size() : 0;
    const std::size_t first = echo + r.frame->offset;
    const std::size_t last = first + r.frame->length - 1;
    // When the frame's bytes were first seen. Only a frame seen to cross the line at its
    // speed is judged: in three reads or more, none bringing more than the line could carry
    // since the read before it. A frame delivered at once (a pseudo-terminal, a simulator
    // without line timing, an adapter that holds bytes back) tells nothing of when it was
    // sent.
    Steady::time_point last_seen{};
    Steady::time_point previous = written_at;
    std::size_t before = 0;  // bytes of the frame seen so far
    int reads = 0;
    for (const Arrival& a : arrivals_) {
        const std::size_t seen =
            std::min(a.end, last + 1) > first ? std::min(a.end, last + 1) - first : 0;
        if (seen > before) {
            ++reads;
            // One byte's grace on either side: a byte may straddle a read.
            const double carried = Ms(a.seen - previous).count() / ms_per_byte + 2;
            if (static_cast<double>(seen - before) > carried) return;
            before = seen;
        }
        previous = a.seen;
        if (a.end > last) {
            last_seen = a.seen;
            break;
        }
    }
    if (reads < 3) return;
    // The request has to cross the line before the meter can answer, and the answer has to
    // cross it back: a frame whole before then was sent before the request was heard.
    const double earliest = ms_per_byte * static_cast<double>(r.request.size() + r.frame->length);
    const double seen = Ms(last_seen - written_at).count();
    if (seen + ms_per_byte >= earliest) return;
    r.outcome = Outcome::early_reply;
    r.reply = {};
    r.frame.reset();
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "the reply was whole %.0f ms after the request began, before the request "
                  "could have crossed the line at %d baud and been answered (%.0f ms): a copy "
                  "of an earlier reply",
                  seen, timing_.baud_rate, earliest);
    r.detail = buf;
}

void MeterLine::drop(const std::function<void(const std::string&)>& report) {
    if (!link_) return;
    try {
        link_->close();
    } catch (const std::exception& e) {
        report(close_failure_message(e.what()));
    }
    link_.reset();
}

namespace {

class Run {
  public:
    Run(const PollPlan& options, std::unique_ptr<PollLink> port, const PollerEnvironment& env)
        : options_(options), env_(env), clock_(env.clock) {
        line_.emplace(std::move(port), clock_, env_.timing);
        // The devices on this port, polled one after another within a round.
        for (const DeviceSpec& d : options.devices) {
            if (d.port == options.port) devices_.push_back(d);
        }
        if (devices_.empty()) {
            const auto sku = parse_field_number(options.fields.sku);
            const auto adr = parse_field_number(options.fields.adr);
            devices_.push_back({options.port, sku ? sku->byte : std::uint8_t{1},
                                adr ? adr->byte : std::uint8_t{1}});
        }
    }

    PollResult run() {
        const auto start = clock_.now();
        const bool planned = options_.count || options_.duration;
        std::uint64_t& rounds = result_.rounds;
        std::uint64_t slot = 0;  // the round now due is due at start + slot x interval
        for (;;) {
            if (clock_.stop_requested()) {
                result_.cut_short = planned;
                break;
            }
            if (options_.count && rounds >= *options_.count) break;
            const auto round_start = clock_.now();
            if (options_.duration && round_start - start >= *options_.duration) break;

            bool whole = true;
            for (const DeviceSpec& device : devices_) {
                FieldTexts fields = options_.fields;
                fields.sku = std::to_string(device.sku);
                fields.adr = std::to_string(device.adr);
                for (std::uint8_t service : options_.services) {
                    if (clock_.stop_requested()) {
                        whole = false;
                        break;
                    }
                    CycleRecord record = cycle(service, fields);
                    record.port = options_.port;
                    record.device = device.pair();
                    ++result_.cycles;
                    if (record.outcome == Outcome::ok) ++result_.ok;
                    env_.record(record);
                    if (away() && !options_.reconnect) {
                        result_.port_failed = true;
                        return result_;
                    }
                }
            }
            if (!whole) continue;  // stopped within the round: said at the loop's top
            ++rounds;
            if (options_.count && rounds >= *options_.count) break;

            auto next = next_round(start, round_start, slot);
            if (options_.duration) next = std::min(next, start + *options_.duration);
            if (wait_until(next)) {
                result_.cut_short = planned;
                break;
            }
        }
        return result_;
    }

  private:
    bool away() const { return !line_ || line_->failed(); }

    // The next slot of the fixed schedule; after an overrun, at once. While the port is away
    // the rounds come no faster than the attempts to reopen it, so a back-to-back run does
    // not flood its output with 'disconnected'.
    Steady::time_point next_round(Steady::time_point start, Steady::time_point round_start,
                                  std::uint64_t& slot) {
        const auto interval = options_.interval;
        auto earliest = clock_.now();
        if (away()) earliest = std::max(earliest, round_start + env_.reopen_every);
        if (interval.count() == 0) return earliest;
        ++slot;
        auto due = start + slot * interval;
        if (due >= earliest) return due;
        if (!away()) {
            // Overran: this round starts now; the following one at the first slot after now.
            slot = static_cast<std::uint64_t>((earliest - start) / interval);
            return earliest;
        }
        slot = static_cast<std::uint64_t>((earliest - start + interval - Steady::duration(1)) /
                                          interval);
        return start + slot * interval;
    }

    // Sleeps until the next round; a port that is away is tried again meanwhile. True when
    // a stop was requested.
    bool wait_until(Steady::time_point next) {
        while (away() && last_attempt_ + env_.reopen_every < next) {
            if (clock_.wait_until(last_attempt_ + env_.reopen_every)) return true;
            try_reopen();
        }
        return clock_.wait_until(next);
    }

    void try_reopen() {
        last_attempt_ = clock_.now();
        std::unique_ptr<PollLink> link;
        try {
            link = env_.open_port(options_.port);
        } catch (const std::exception& e) {
            // Still away: the cycles say so, and why; the next attempt follows.
            reopen_failure_ = "cannot reopen " + options_.port + ": " + open_failure_reason(e);
            return;
        }
        reopen_failure_.clear();
        line_.emplace(std::move(link), clock_, env_.timing);
        env_.message(std::string(connected_message));
    }

    CycleRecord cycle(std::uint8_t service, const FieldTexts& fields) {
        if (away() && clock_.now() - last_attempt_ >= env_.reopen_every) try_reopen();
        if (away()) {
            CycleRecord r;
            r.service = service;
            r.sent_at = clock_.wall_now();
            r.read_at = r.sent_at;
            r.outcome = Outcome::disconnected;
            r.send_error = reopen_failure_;
            return r;
        }
        CycleRecord r = line_->cycle(service, fields);
        if (r.outcome == Outcome::port_error) {
            line_->drop(env_.message);
            last_attempt_ = clock_.now();
        }
        return r;
    }

    const PollPlan& options_;
    const PollerEnvironment& env_;
    const PollClock& clock_;
    std::optional<MeterLine> line_;
    Steady::time_point last_attempt_{};
    std::string reopen_failure_;  // why the last attempt to reopen the port failed
    PollResult result_;
    std::vector<DeviceSpec> devices_;
};

}  // namespace

PollResult run_poll(const PollPlan& options, std::unique_ptr<PollLink> port,
                    const PollerEnvironment& env) {
    return Run(options, std::move(port), env).run();
}

}  // namespace qvt::poll
